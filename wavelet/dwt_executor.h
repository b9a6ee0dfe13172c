// The wavelet layer's shared vocabulary: executor interfaces, results, views,
// border modes and the error type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace kestrine::wavelet {

enum class VadavuErrorKind : uint8_t {
    AllocationFailed = 0,
    UnexpectedBandSize = 1,
    ApproxDetailsMismatch = 2,
    InputNotDivisible = 3,
    Overflow = 4,
    OutputSizeMismatch = 5,
    InputTooShort = 6,
    InputOutputSizeMismatch = 7,
    InvalidWaveletLength = 8,
    FilterCenterTooLarge = 9,
    LevelTooDeep = 10,
    ApproximationSizeMismatch = 11,
    DetailsSizeMismatch = 12,
    ZeroSizedInput = 13,
    InputSizeMismatch = 14,
    ScratchTooSmall = 15,
};

// A variant and up to two counts, formatted into the variant's fixed message.
struct VadavuError {
    VadavuErrorKind kind;
    std::size_t first = 0;
    std::size_t second = 0;

    std::string message() const;
    friend bool operator==(const VadavuError&, const VadavuError&) = default;
};

template <class T = void>
using DwtResult = std::expected<T, VadavuError>;

enum class BorderMode : uint8_t { Clamp = 0, Wrap = 1, Symmetric = 2, Reflect = 3, Zeros = 4 };

struct DwtSize {
    std::size_t approximation;
    std::size_t details;
    friend bool operator==(const DwtSize&, const DwtSize&) = default;
};

struct Dwt {
    std::vector<float> approximation;
    std::vector<float> details;
};

// levels[0] is the finest level; the last entry holds the coarsest approximation.
struct MultiDwt {
    std::vector<Dwt> levels;
};

struct DwtView {
    std::span<const float> approximation;
    std::span<const float> details;
};

// details: finest level first; approximation: the coarsest level's.
struct MultiDwtView {
    std::span<const std::span<const float>> details;
    std::span<const float> approximation;
};

class DwtForwardExecutor {
  public:
    virtual ~DwtForwardExecutor() = default;
    virtual DwtResult<> execute_forward(std::span<const float> input,
                                        std::span<float> approximation,
                                        std::span<float> details) const = 0;
    virtual DwtResult<> execute_forward_with_scratch(std::span<const float> input,
                                                     std::span<float> approximation,
                                                     std::span<float> details,
                                                     std::span<float> scratch) const = 0;
    virtual std::size_t required_scratch_size(std::size_t input_length) const = 0;
    virtual DwtSize dwt_size(std::size_t input_length) const = 0;
};

class DwtInverseExecutor {
  public:
    virtual ~DwtInverseExecutor() = default;
    virtual DwtResult<> execute_inverse(std::span<const float> approximation,
                                        std::span<const float> details,
                                        std::span<float> output) const = 0;
    virtual std::size_t idwt_size(std::size_t approximation_length,
                                  std::size_t details_length) const = 0;
};

class IncompleteDwtExecutor : public DwtForwardExecutor, public DwtInverseExecutor {
  public:
    virtual std::size_t filter_length() const = 0;
};

class DwtExecutor : public IncompleteDwtExecutor {
  public:
    virtual DwtResult<Dwt> dwt(std::span<const float> input, std::size_t level) const = 0;
    virtual DwtResult<MultiDwt> multi_dwt(std::span<const float> input,
                                          std::size_t levels) const = 0;
    virtual DwtResult<std::vector<float>> idwt(const DwtView& view) const = 0;
    virtual DwtResult<std::vector<float>> multi_idwt(const MultiDwtView& view) const = 0;

    // multi_dwt written straight into `bands` in band order: the coarsest
    // approximation, then the details finest first. `input` is working space and
    // its contents are lost. Same values and errors as multi_dwt; `bands` must hold
    // exactly the bands' total length (InputSizeMismatch otherwise). The default
    // copies out of multi_dwt; executors override it to skip the per-level buffers.
    virtual DwtResult<> multi_dwt_bands(std::span<float> input, std::size_t levels,
                                        std::span<float> bands) const;
};

// Executors are immutable; handles are shared and may cross threads.
using SharedIncompleteExecutor = std::shared_ptr<const IncompleteDwtExecutor>;
using SharedDwtExecutor = std::shared_ptr<const DwtExecutor>;

}  // namespace kestrine::wavelet
