/*
 * Turns a VadavuError into readable text. Each error kind maps to a template with "{}"
 * placeholders and a count of how many of the error's two numbers it shows. message() then fills
 * those numbers in order.
 */
#include <string>
#include <string_view>

#include "wavelet/dwt_executor.h"

namespace kestrine::wavelet {

namespace {

// Pairs a message pattern with how many placeholders get filled. Every kind uses 0, 1 or 2,
// matching the two numbers an error carries.
struct Template {
    std::string_view text;
    int values;  // how many of the counts the text shows, in order
};

// Each template's values must equal its "{}" count, because message() fills exactly that many
// placeholders and copies the rest of the text unchanged.
Template template_of(VadavuErrorKind kind) {
    switch (kind) {
        case VadavuErrorKind::AllocationFailed:
            return {"Cannot allocate {} bytes to vector", 1};
        case VadavuErrorKind::UnexpectedBandSize:
            return {
                "Approximation and details expected to be half of original signal length but "
                "it was {}",
                1};
        case VadavuErrorKind::ApproxDetailsMismatch:
            return {"Approx and details must match, but they don't {}x{}", 2};
        case VadavuErrorKind::InputNotDivisible:
            return {"Input must be divisible by {}", 1};
        case VadavuErrorKind::Overflow:
            return {"Overflow is happened", 0};
        case VadavuErrorKind::OutputSizeMismatch:
            return {"Output size should be {}, but it was {}", 2};
        case VadavuErrorKind::InputTooShort:
            return {"Input size {} can't be less than {}", 2};
        case VadavuErrorKind::InputOutputSizeMismatch:
            return {"Input size {} does not match output size {}", 2};
        case VadavuErrorKind::InvalidWaveletLength:
            return {"Zero or odd sized wavelet", 0};
        case VadavuErrorKind::FilterCenterTooLarge:
            return {"Filter center {} was larger than filter size {}", 2};
        case VadavuErrorKind::LevelTooDeep:
            return {"Buffer was too small for provided level", 0};
        case VadavuErrorKind::ApproximationSizeMismatch:
            return {"Approximate size {} does not match required size {}", 2};
        case VadavuErrorKind::DetailsSizeMismatch:
            return {"Details size {} does not match required size {}", 2};
        case VadavuErrorKind::ZeroSizedInput:
            return {"Zero sized input is not supported", 0};
        case VadavuErrorKind::InputSizeMismatch:
            return {"Input size expected to be {} but it was {}", 2};
        case VadavuErrorKind::ScratchTooSmall:
            return {"Scratch size expected to be {} but it was {}", 2};
    }
    // Only a corrupted value lies outside the enumeration.
    return {"Unknown wavelet error", 0};
}

}  // namespace

std::string VadavuError::message() const {
    const Template t = template_of(kind);
    // Numbers are used first, then second, so a one-value template such as InputNotDivisible shows
    // only first.
    const std::size_t counts[] = {first, second};
    std::string out;
    std::size_t next = 0;
    std::string_view rest = t.text;
    // For OutputSizeMismatch with first 8 and second 6, the first pass emits "Output size should
    // be 8", the second ", but it was 6", and the empty remainder is appended.
    for (int i = 0; i < t.values; ++i) {
        const std::size_t at = rest.find("{}");
        out.append(rest.substr(0, at));
        out.append(std::to_string(counts[next++]));
        // Skips the two placeholder characters so the next search starts after this one.
        rest.remove_prefix(at + 2);
    }
    out.append(rest);
    return out;
}

}  // namespace kestrine::wavelet
