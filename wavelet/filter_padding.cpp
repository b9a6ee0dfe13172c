/*
 * Fills a padded working arena with the signal in the middle and left and right pads sampled
 * through BorderRule under the chosen mode. The writer is handed out as a function pointer that a
 * once_flag publishes, so concurrent first callers all get the same pointer.
 */
#include "wavelet/filter_padding.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace kestrine::wavelet {

namespace {

struct ArenaDispatch {
    std::once_flag once;
    ArenaWriter1d writer = nullptr;
};

ArenaDispatch MAKE_ARENA_1D_DISPATCH;

// Reached only when the arena and pad counts disagree; it prints and aborts, so this case never
// appears as a DwtResult error.
[[noreturn]] void arena_configuration_fault() {
    std::fputs(
        "internal error: entered unreachable code: This is an internal configuration error. "
        "Please, report it.\n",
        stderr);
    std::abort();
}

}  // namespace

DwtResult<> write_arena_1d_impl(std::span<const float> signal, std::span<float> arena,
                                std::size_t left, std::size_t right, BorderMode mode) {
    const std::size_t n = signal.size();
    // Compared piecewise so that huge pad counts cannot wrap into a match.
    if (arena.size() < n || arena.size() - n < left || arena.size() - n - left != right) {
        arena_configuration_fault();
    }
    std::copy(signal.begin(), signal.end(), arena.begin() + static_cast<std::ptrdiff_t>(left));

    const BorderRule rule(n, mode);
    // Left pads run outward from the signal: p = 1 fills arena[left - 1] from position -1, so
    // under Clamp every left pad copies signal[0].
    for (std::size_t p = 1; p <= left; ++p) {
        arena[left - p] = rule.sample(signal, -static_cast<std::ptrdiff_t>(p));
    }
    const std::ptrdiff_t end = static_cast<std::ptrdiff_t>(n);
    // Right pads continue past the end from position n; under Wrap, arena[left + n] takes
    // signal[0].
    for (std::size_t p = 0; p < right; ++p) {
        arena[left + n + p] = rule.sample(signal, end + static_cast<std::ptrdiff_t>(p));
    }
    return {};
}

ArenaWriter1d MakeArenaFactoryProvider::make_arena_writer_1d_executor() {
    std::call_once(MAKE_ARENA_1D_DISPATCH.once,
                   [] { MAKE_ARENA_1D_DISPATCH.writer = &write_arena_1d_impl; });
    return MAKE_ARENA_1D_DISPATCH.writer;
}

}  // namespace kestrine::wavelet
