/*
 * Builds shared executors held as const. The CDF kernels are constructed directly, while
 * Daubechies and Symlet members go through the orthogonal factory for the chosen border mode.
 */
#include "wavelet/vadavu.h"

#include <memory>

#include "wavelet/cdf53f.h"
#include "wavelet/cdf97f.h"
#include "wavelet/completed_dwt_executor.h"

namespace kestrine::wavelet {

SharedDwtExecutor Vadavu::make_cdf53_f32() {
    return std::make_shared<const Cdf53>();
}

SharedDwtExecutor Vadavu::make_cdf97_f32() {
    return std::make_shared<const Cdf97>();
}

// The factory result is passed to a CompletedDwtExecutor before being shared, and the symlet
// variant below does the same.
SharedDwtExecutor Vadavu::make_daubechies_f32(DaubechiesFamily member, BorderMode mode) {
    return std::make_shared<const CompletedDwtExecutor>(
        make_orthogonal_executor(get_wavelet(member), mode));
}

SharedDwtExecutor Vadavu::make_symlet_f32(SymletFamily member, BorderMode mode) {
    return std::make_shared<const CompletedDwtExecutor>(
        make_orthogonal_executor(get_wavelet(member), mode));
}

}  // namespace kestrine::wavelet
