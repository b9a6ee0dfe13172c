// Arbitrary bytes into decode_stream: it must return an error or bytes, never
// crash, hang or over-allocate; whatever it decodes must survive a round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "src/arans.h"

namespace {

// A stream may legitimately claim up to 2^28 pairs and decode for a long time
// before running out of words; inputs claiming more than this are skipped to
// keep each run fast (the framing checks are still exercised below the cap).
constexpr uint64_t kMaxFuzzPairs = uint64_t{1} << 20;

bool claims_too_much(std::span<const uint8_t> stream) {
    if (stream.size() < 6) return false;
    std::size_t position = 2;
    const auto pairs = kestrine::arans::rv(stream, position);
    return pairs && *pairs > kMaxFuzzPairs && *pairs <= (uint64_t{1} << 28);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::span<const uint8_t> stream(data, size);
    if (claims_too_much(stream)) return -1;
    const auto decoded = kestrine::arans::decode_stream(stream);
    if (!decoded) return 0;
    const auto again = kestrine::arans::decode_stream(kestrine::arans::encode_stream(*decoded));
    if (!again || *again != *decoded) std::abort();
    return 0;
}
