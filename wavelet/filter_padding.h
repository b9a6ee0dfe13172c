// The border writer: extends a signal past its ends by a BorderMode before
// filtering, plus the per-position rule the fixed-tap executors apply inline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "wavelet/dwt_executor.h"
#include "wavelet/util.h"

namespace kestrine::wavelet {

// Maps any position j to the index of the signal sample that stands there
// under a border mode, or to -1 when the position holds a zero.
class BorderRule {
  public:
    BorderRule(std::size_t length, BorderMode mode)
        : length_(static_cast<std::ptrdiff_t>(length)),
          period_(period_of(length_, mode)),
          mode_(mode),
          divider_(fits_i32(period_) && period_ > 0 ? static_cast<int32_t>(period_) : 1) {}

    std::ptrdiff_t index(std::ptrdiff_t j) const {
        if (j >= 0 && j < length_) {
            return j;
        }
        if (length_ == 0) {
            return -1;
        }
        switch (mode_) {
            case BorderMode::Clamp:
                return j < 0 ? 0 : length_ - 1;
            case BorderMode::Wrap:
                return wrap(j);
            case BorderMode::Symmetric: {
                const std::ptrdiff_t r = wrap(j);
                return r < length_ ? r : 2 * length_ - 1 - r;
            }
            case BorderMode::Reflect: {
                if (length_ == 1) {
                    return 0;
                }
                const std::ptrdiff_t r = wrap(j);
                return r < length_ ? r : 2 * length_ - 2 - r;
            }
            case BorderMode::Zeros:
                return -1;
        }
        return -1;
    }

    float sample(std::span<const float> signal, std::ptrdiff_t j) const {
        const std::ptrdiff_t at = index(j);
        return at < 0 ? 0.0f : signal[static_cast<std::size_t>(at)];
    }

  private:
    // Symmetric repeats the edge sample, so it repeats every 2n; Reflect
    // does not, so every 2n - 2.
    static std::ptrdiff_t period_of(std::ptrdiff_t length, BorderMode mode) {
        switch (mode) {
            case BorderMode::Wrap:
                return length;
            case BorderMode::Symmetric:
                return 2 * length;
            case BorderMode::Reflect:
                return 2 * length - 2;
            default:
                return 0;
        }
    }

    // Widened first so the test is not constant-folded away on 32-bit targets.
    static bool fits_i32(std::ptrdiff_t v) {
        const int64_t wide = v;
        return wide > INT32_MIN && wide <= INT32_MAX;
    }

    // Non-negative remainder of j by the period. The executors only ask
    // within one period of the signal, which needs no division at all.
    std::ptrdiff_t wrap(std::ptrdiff_t j) const {
        if (j >= -period_ && j < 0) {
            return j + period_;
        }
        if (j >= period_ && j < 2 * period_) {
            return j - period_;
        }
        if (j >= 0 && j < period_) {
            return j;
        }
        if (fits_i32(period_) && fits_i32(j)) {
            return divider_.remainder(static_cast<int32_t>(j));
        }
        const std::ptrdiff_t r = j % period_;
        return r < 0 ? r + period_ : r;
    }

    std::ptrdiff_t length_;
    std::ptrdiff_t period_;
    BorderMode mode_;
    DividerI32 divider_;
};

// (signal, arena, left pad count, right pad count, mode): the arena receives
// the left pad, the signal, then the right pad.
using ArenaWriter1d = DwtResult<> (*)(std::span<const float> signal, std::span<float> arena,
                                      std::size_t left, std::size_t right, BorderMode mode);

// The arena must be exactly left + signal + right long; anything else is a
// caller's fault and stops the program.
DwtResult<> write_arena_1d_impl(std::span<const float> signal, std::span<float> arena,
                                std::size_t left, std::size_t right, BorderMode mode);

struct MakeArenaFactoryProvider {
    // Resolved once per process; every thread gets the same writer.
    static ArenaWriter1d make_arena_writer_1d_executor();
};

}  // namespace kestrine::wavelet
