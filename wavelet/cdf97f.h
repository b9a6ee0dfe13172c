// CDF 9/7 lifting transform, and the lifting steps and multi-level operations it
// shares with the 5/3 transform (wavelet/cdf53f.h).
//
// Naming: the signal x has N samples; the approximation s has E = ceil(N/2) entries
// (s[j] starts as x[2j]), the detail d has D = floor(N/2) (d[i] starts as x[2i+1]).
// Borders mirror without repeating the edge sample, so a missing neighbour is the
// sample itself counted twice.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

#include "wavelet/dwt_executor.h"

namespace kestrine::wavelet {

// The steps work on a range of their output, [lo, hi), so that a level can be
// lifted block by block (for_each_lifting_block); a range ending at the band's
// end takes in its border case.
//
// Update step with coefficient c on s[lo, hi) (E >= 2, D >= 1, E - D in {0, 1}):
//   s[0]   = s[0]   + (d[0]   + d[0])   * c
//   s[k+1] = s[k+1] + (d[k]   + d[k+1]) * c
//   s[E-1] = s[E-1] + (d[E-2] + d[D-1]) * c
void dwt97_forward_update_even(std::span<float> s, std::span<const float> d, std::size_t lo,
                               std::size_t hi, float c);

// Predict step with coefficient c on out[lo, hi); out may be d itself:
//   out[k]   = d[k]   + (s[k]   + s[k+1]) * c
//   out[D-1] = d[D-1] + (s[E-1] + s[E-1]) * c   when E == D
void dwt97_predict_odd(std::span<const float> s, std::span<const float> d, std::span<float> out,
                       std::size_t lo, std::size_t hi, float c);

// Split and first predict in one pass over x (N >= 3), for the pairs [lo, hi);
// the unpaired last even sample is copied with the last pair:
//   s[j] = x[2j]
//   d[i] = x[2i+1] + (x[2i] + x[2i+2]) * c   with x[N] taken as x[N-2]
void split_predict_odd(std::span<const float> x, std::span<float> s, std::span<float> d,
                       std::size_t lo, std::size_t hi, float c);

// Calls step(end, last) for end = 2048, 4096, ... pairs and last for the final
// block, which ends at `pairs`. Lifting a level block by block keeps a block in
// L1 through all its steps instead of streaming the level once per step; each
// step must stop where what it reads is not final yet.
template <class Step>
void for_each_lifting_block(std::size_t pairs, Step&& step) {
    constexpr std::size_t kBlock = 2048;
    for (std::size_t end = std::min(kBlock, pairs);; end = std::min(end + kBlock, pairs)) {
        const bool last = end == pairs;
        step(end, last);
        if (last) {
            return;
        }
    }
}

// x[2k] = s[k], x[2k+1] = d[k], and x[N-1] = s[E-1] when N is odd. d may be
// x[E .. N) itself: the merge never writes past what it has read.
void merge_even_odd(std::span<const float> s, std::span<const float> d, std::span<float> x);

// The whole-signal operations of both lifting transforms; they differ only in the
// single-level steps and in the shortest input they accept.
class LiftingDwtExecutor : public DwtExecutor {
  public:
    DwtResult<> execute_forward(std::span<const float> input, std::span<float> approximation,
                                std::span<float> details) const final;
    DwtResult<> execute_forward_with_scratch(std::span<const float> input,
                                             std::span<float> approximation,
                                             std::span<float> details,
                                             std::span<float> scratch) const final;
    std::size_t required_scratch_size(std::size_t input_length) const final;
    DwtResult<> execute_inverse(std::span<const float> approximation,
                                std::span<const float> details,
                                std::span<float> output) const final;

    DwtResult<Dwt> dwt(std::span<const float> input, std::size_t level) const final;
    DwtResult<MultiDwt> multi_dwt(std::span<const float> input, std::size_t levels) const final;
    DwtResult<std::vector<float>> idwt(const DwtView& view) const final;
    DwtResult<std::vector<float>> multi_idwt(const MultiDwtView& view) const final;
    DwtResult<> multi_dwt_bands(std::span<float> input, std::size_t levels,
                                std::span<float> bands) const final;

  protected:
    LiftingDwtExecutor(std::size_t minimum_length, std::size_t minimum_details)
        : minimum_length_(minimum_length), minimum_details_(minimum_details) {}

    // One checked forward level; s may be the first E samples of x itself.
    virtual void forward_steps(std::span<const float> x, std::span<float> s,
                               std::span<float> d) const = 0;
    // One checked inverse level up to the merge: s from the approximation (which
    // may be s itself), d, the odd samples, from the details.
    virtual void inverse_steps(std::span<const float> approximation, std::span<float> s,
                               std::span<const float> details, std::span<float> d) const = 0;

  private:
    DwtResult<std::vector<float>> multi_idwt_by_level(const MultiDwtView& view) const;

    std::size_t minimum_length_;
    std::size_t minimum_details_;
};

class Cdf97 final : public LiftingDwtExecutor {
  public:
    Cdf97() : LiftingDwtExecutor(4, 2) {}

    DwtSize dwt_size(std::size_t input_length) const override;
    std::size_t idwt_size(std::size_t approximation_length,
                          std::size_t details_length) const override;
    std::size_t filter_length() const override { return 10; }

  private:
    void forward_steps(std::span<const float> x, std::span<float> s,
                       std::span<float> d) const override;
    void inverse_steps(std::span<const float> approximation, std::span<float> s,
                       std::span<const float> details, std::span<float> d) const override;
};

namespace detail {

// Checks the band buffers of a forward level of N samples against E and D.
DwtResult<> check_lifting_forward(std::size_t n, std::size_t minimum, std::size_t approximation,
                                  std::size_t details);
// Checks an inverse level: E + D must be N, and E, D at least their minimums.
DwtResult<> check_lifting_inverse(std::size_t approximation, std::size_t details, std::size_t n,
                                  std::size_t minimum_details);
// max(a + b, floor), saturating at the 32-bit maximum so every platform agrees.
std::size_t lifting_idwt_size(std::size_t a, std::size_t b, std::size_t floor);

}  // namespace detail

}  // namespace kestrine::wavelet
