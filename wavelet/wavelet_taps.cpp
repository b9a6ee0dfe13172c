// The fixed tap counts the factory hands out, compiled once.
#include "wavelet/wavelet_taps.h"

namespace kestrine::wavelet {

template class WaveletTaps<2>;
template class WaveletTaps<4>;
template class WaveletTaps<6>;
template class WaveletTaps<8>;
template class WaveletTaps<10>;
template class WaveletTaps<12>;
template class WaveletTaps<16>;

}  // namespace kestrine::wavelet
