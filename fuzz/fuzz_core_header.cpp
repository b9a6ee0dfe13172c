// Any bytes given to the header parser yield a header or an error value, read
// nothing past byte 52, and a parsed header writes back the bytes it came from.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "src/header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    // An exact-size copy of at most the header, so any read beyond it is caught.
    const std::vector<uint8_t> bytes(data, data + std::min(size, kestrine::kHeaderSize));
    const auto header = kestrine::KestrineHeader::from_bytes(bytes);
    if (!header) {
        // Formatting walks the raw-byte payloads; it must cope with any of them.
        if (header.error().display().empty()) {
            std::abort();
        }
        return 0;
    }
    if (bytes.size() != kestrine::kHeaderSize) {
        std::abort();
    }
    const auto written = header->to_bytes();
    if (!std::equal(written.begin(), written.end(), bytes.begin())) {
        std::abort();
    }
    return 0;
}
