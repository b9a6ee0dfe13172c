// Any byte string given to decompress yields samples or an error value; a
// container beyond the allocation limit may throw std::bad_alloc, nothing else.
// Record coders are accepted, so every coder's decoder is reached.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <span>

#include "src/decompressor.h"
#include "src/header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::span<const uint8_t> input(data, size);
    // Keep runs fast: huge sample counts only test the allocator.
    constexpr auto kCoders = kestrine::CoderSet::Record;
    if (auto header = kestrine::KestrineHeader::from_bytes(input, kCoders);
        header && header->sample_count > (1u << 22)) {
        return 0;
    }
    try {
        auto result = kestrine::decompress(input, kCoders);
        if (result) {
            const auto header = kestrine::KestrineHeader::from_bytes(input, kCoders);
            if (!header || result->size() != header->sample_count) {
                std::abort();
            }
        }
    } catch (const std::bad_alloc&) {
    }
    return 0;
}
