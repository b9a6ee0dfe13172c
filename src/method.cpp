/*
 * Maps each compression method to the wavelet executor built for it, with wrap borders for the
 * Daubechies and symlet methods, and returns null for any other value.
 */
#include "src/method.h"

#include "wavelet/vadavu.h"

namespace kestrine {

wavelet::SharedDwtExecutor make_executor(WaveletMethod method) {
    using wavelet::Vadavu;
    switch (method) {
        case WaveletMethod::Cdf53:
            return Vadavu::make_cdf53_f32();
        case WaveletMethod::Cdf97:
            return Vadavu::make_cdf97_f32();
        case WaveletMethod::Db4:
            return Vadavu::make_daubechies_f32(wavelet::DaubechiesFamily{3},
                                               wavelet::BorderMode::Wrap);
        case WaveletMethod::Sym4:
            return Vadavu::make_symlet_f32(wavelet::SymletFamily{2}, wavelet::BorderMode::Wrap);
    }
    // Reached only when the enum holds a value outside the four cases above.
    return nullptr;
}

}  // namespace kestrine
