// The wavelet executor behind each compression method, the same on both sides.
#pragma once

#include "src/compressor.h"
#include "wavelet/dwt_executor.h"

namespace kestrine {

// Null for a code outside 0..3.
wavelet::SharedDwtExecutor make_executor(WaveletMethod method);

}  // namespace kestrine
