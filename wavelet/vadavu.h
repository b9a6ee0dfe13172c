// The one place the codec obtains a wavelet executor.
#pragma once

#include "wavelet/dwt_executor.h"
#include "wavelet/dwt_factory.h"

namespace kestrine::wavelet {

class Vadavu {
  public:
    static SharedDwtExecutor make_cdf53_f32();
    static SharedDwtExecutor make_cdf97_f32();
    static SharedDwtExecutor make_daubechies_f32(DaubechiesFamily member, BorderMode mode);
    static SharedDwtExecutor make_symlet_f32(SymletFamily member, BorderMode mode);
};

}  // namespace kestrine::wavelet
