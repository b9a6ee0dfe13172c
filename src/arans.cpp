// Adaptive binary rANS over two byte planes.
//
// How it works
//
// A byte is 8 binary decisions, top bit first, down a tree whose node (1..255)
// and the top c bits of the previous byte of the same plane pick a cell
// p = 4096 * P(bit = 0).  A 0 has frequency f = p and start b = 0, a 1 has
// f = 4096 - p and b = p.  After each decision the cell adapts towards the bit.
//
// rANS is a stack: the decoder pops decisions in the reverse of the order the
// encoder pushed them.  So the encoder runs the model forward, recording every
// decision, then pushes the records last to first (a chunk at a time, see the
// encoder); what it emits comes out backwards and is stored reversed, so the
// decoder reads its input forwards.
//
//   push:  x' = (x div f) * 4096 + (x mod f) + b
//   pop:   s = x mod 4096,  bit = [s >= p],  x' = f * (x div 4096) + s - b
//
// Invariant: between decisions 2^16 <= x < 2^32.
// Renormalisation, 16 bits at a time, keeps it:
//   encoder, before a push: if x >= f * 2^20, emit x mod 2^16, x = x div 2^16
//     (afterwards x < f * 2^20, so x' < 2^32; and x >= 16 f, so x' >= 2^16);
//   decoder, after a pop:   while x < 2^16, x = x * 2^16 + next word.
// Both sides pass through the same states, so the words emitted are exactly the
// words read.  From a valid state one pop leaves x >= 16, so one word restores
// the invariant: at most one word per decision either way.
//
// Plane stream: the final encoder state (32-bit LE), then the words (16-bit LE)
// in the order the decoder reads them.

#include "src/arans.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "common/le_bytes.h"
#include "src/allocation.h"
#include "src/rans_bits.h"
#include "src/rans_reciprocal.h"

namespace kestrine::arans {
namespace {

using rans::kProbBits;
using rans::kProbScale;
using rans::kStateLow;

constexpr std::size_t kRawLimit = 6;
constexpr std::size_t kSmallInput = 16384;
constexpr unsigned kSmallContextBits = 3;
constexpr unsigned kMaxContextBits = 8;
constexpr uint64_t kMaxPairs = uint64_t{1} << 28;
// Stream positions are checked against a 32-bit size type on every platform.
constexpr uint64_t kMaxSizeType32 = 0xFFFFFFFF;
constexpr uint32_t kProbMask = kProbScale - 1;
// From x >= 2^16 a byte reads at most 8 words (one per decision), so the fast
// path needs 8 readable words to go unchecked.
constexpr std::ptrdiff_t kFastBytes = 16;
// First chunk of a decoded output; it grows as decoding succeeds, so a stream
// that claims many bytes but is cut short never makes us reserve them all.
constexpr std::size_t kFirstChunk = std::size_t{1} << 16;

// Calls f(lane) for the compile-time lane indices 0..N-1, so per-lane state kept
// in small arrays stays in registers.
template <class F, std::size_t... L>
[[gnu::always_inline]] inline void each_lane_of(F& f, std::index_sequence<L...>) {
    (f(std::integral_constant<std::size_t, L>{}), ...);
}

template <std::size_t N, class F>
[[gnu::always_inline]] inline void each_lane(F&& f) {
    each_lane_of(f, std::make_index_sequence<N>{});
}

// The adaptation step without a branch on the bit: the bits are data, and a
// branch on them would be mispredicted half the time. Both cases are one step
// 1/16 of the way to a target t, rounded down:
//   0: t = 4096, p + (4096 - p) >> 4;
//   1: t = 15,   p + floor((15 - p) / 16) = p - floor(p / 16)  (p = 16a + r, 0 <= r < 16).
constexpr uint32_t adapt_to(uint32_t p, int32_t target) {
    const auto pi = static_cast<int32_t>(p);
    return static_cast<uint32_t>(pi + ((target - pi) >> rans::kAdaptShift));
}

constexpr std::array<int32_t, 2> kTarget{kProbScale, 15};

static_assert([] {
    for (uint32_t p = 1; p < kProbScale; ++p) {
        if (adapt_to(p, kTarget[0]) != rans::adapt0(p) ||
            adapt_to(p, kTarget[1]) != rans::adapt1(p)) {
            return false;
        }
    }
    return true;
}());

// kAdapted[2p + bit] = the cell p after coding `bit`.  The index is also the
// encoder's record of the decision, so recording and adapting cost a store and a
// load; the decoder forms it with one add from the bit it holds as a flag.
constexpr auto kAdapted =
    rans::adaptation_table<2 * kProbScale>([](uint32_t p, uint32_t bit) { return 2 * p + bit; });

// The coding pass's view of a record 2p + bit: (f, b) = (p, 0) for a 0 and
// (4096 - p, p) for a 1, and g = 4096 - f, which equals b for a 1.
struct CodingStep {
    uint16_t f;
    uint16_t g;
};

constexpr auto kCoding = [] {
    std::array<CodingStep, 2 * kProbScale> table{};
    for (uint32_t p = 1; p < kProbScale; ++p) {
        table[2 * p] = {static_cast<uint16_t>(p), static_cast<uint16_t>(kProbScale - p)};
        table[2 * p + 1] = {static_cast<uint16_t>(kProbScale - p), static_cast<uint16_t>(p)};
    }
    return table;
}();

// More than 8 context bits cannot select more than the 8 bits a byte has.
unsigned context_shift(unsigned context_bits) {
    return kMaxContextBits - std::min(context_bits, kMaxContextBits);
}

std::vector<uint16_t> fresh_cells(unsigned shift) {
    return std::vector<uint16_t>(std::size_t{256} << (kMaxContextBits - shift), rans::kProbInit);
}

// Row of cells for the byte after `prev`: cell = (prev >> (8 - c)) * 256 + node.
// With c = 0 the shift is 8 and every byte uses row 0.
inline uint16_t* context_row(uint16_t* cells, uint32_t prev, unsigned shift) {
    return cells + ((prev >> shift) << 8);
}

// ---------------------------------------------------------------- encoder
//
// Chunks.  Recording every decision of a plane before packing it would cost 16
// bytes per input byte.  The model is deterministic and its context is only the
// previous byte of the same plane, so a chunk's records can be rebuilt from the
// cells at the chunk's start.  A first pass runs the model without recording and
// keeps a copy of the cells at the start of every chunk but the first (fresh
// cells) and the last (recorded right away).  Then, last chunk first, each chunk
// is re-modelled into one reused record buffer and packed, continuing the same
// state x: the words come out exactly as from one long record array.

struct EncodeLane {
    const uint8_t* src;  // the plane's bytes, `stride` apart
    uint16_t* records;   // 8 per byte of the current chunk; reused for its words
    std::vector<uint16_t> cells;
    uint32_t x = kStateLow;
    std::size_t words_begin = 0;  // the chunk's words are records[words_begin, 8 * chunk bytes)
    // Words of the chunks packed before the one in `records`, in packing order
    // (the stream holds them in the reverse order).
    std::vector<std::vector<uint16_t>> later_words;
};

// Bytes per plane in a chunk: the copy of the cells (2^c rows of 256 cells) kept
// per chunk stays at most 1/16 of the records it saves, and the record buffer
// at 16 bytes per byte stays within a few MiB.
std::size_t chunk_bytes(unsigned shift) {
    constexpr std::size_t kMinChunk = std::size_t{1} << 13;
    return std::max(kMinChunk, std::size_t{2} << (kMaxContextBits - shift) << 8);
}

// Modelling pass over bytes [first, last): with `Record`, one record per decision
// in coding order into `records`, 2p + bit with p the cell's value; the coding
// pass looks f and g up by it (kCoding).
template <bool Record, std::size_t Lanes>
void model(std::array<EncodeLane, Lanes>& lanes, std::size_t stride, std::size_t first,
           std::size_t last, unsigned shift) {
    std::array<uint32_t, Lanes> prev{};
    if (first > 0) {
        for (std::size_t l = 0; l < Lanes; ++l) prev[l] = lanes[l].src[(first - 1) * stride];
    }
    for (std::size_t k = first; k < last; ++k) {
        each_lane<Lanes>([&](auto l) __attribute__((always_inline)) {
            EncodeLane& lane = lanes[l];
            const uint32_t byte = lane.src[k * stride];
            uint16_t* row = context_row(lane.cells.data(), prev[l], shift);
            uint16_t* rec = lane.records + 8 * (k - first);
            // The node before bit i (0 = top) is the byte's top i bits below a leading 1.
            const uint32_t path = byte | 0x100;
#pragma GCC unroll 8
            for (int i = 0; i < 8; ++i) {
                const uint32_t node = path >> (8 - i);
                const uint32_t record = 2 * row[node] + ((path >> (7 - i)) & 1);
                if constexpr (Record) rec[i] = static_cast<uint16_t>(record);
                row[node] = kAdapted[record];
            }
            prev[l] = byte;
        });
    }
}

// Coding pass over `count` records, last first.  The k-th word emitted is stored
// at records[count - k]; while record i is coded at most count - 1 - i words
// precede it, so that slot is i or later and already consumed: the records
// buffer doubles as the (backwards-written, exactly sized) output.
template <std::size_t Lanes>
void code(std::array<EncodeLane, Lanes>& lanes, std::size_t count) {
    std::array<uint32_t, Lanes> x;
    std::array<uint16_t*, Lanes> out;
    std::array<const uint16_t*, Lanes> rec;
    each_lane<Lanes>([&](auto l) {
        x[l] = lanes[l].x;
        out[l] = lanes[l].records + count;
        rec[l] = lanes[l].records + count;
    });
    for (std::size_t i = count; i-- > 0;) {
        each_lane<Lanes>([&](auto l) __attribute__((always_inline)) {
            const uint32_t r = *--rec[l];
            const uint32_t bit = r & 1;
            const uint32_t f = kCoding[r].f;
            const uint32_t g = kCoding[r].g;
            // if x >= f * 2^20: emit x mod 2^16, x = x div 2^16.  That happens
            // about once per 16 bits of output, so the branch is predicted and the
            // state's chain is multiply, shift, multiply, add.
            const uint32_t limit = f << 20;
            uint32_t xr = x[l];
            if (xr >= limit) [[unlikely]] {
                *--out[l] = static_cast<uint16_t>(xr);
                xr >>= 16;
            }
            // x' = q * 4096 + (x - q f) + b = x + q g + b, q = x div f; and b is
            // g for a 1, 0 for a 0, added before the product arrives
            const uint32_t q = rans::div_by_freq(xr, f);
            x[l] = (xr + (g & (0u - bit))) + q * g;
        });
    }
    each_lane<Lanes>([&](auto l) {
        lanes[l].x = x[l];
        lanes[l].words_begin = static_cast<std::size_t>(out[l] - lanes[l].records);
    });
}

// Plane bytes [first, last) of every lane: model with records, then pack.
template <std::size_t Lanes>
void encode_chunk(std::array<EncodeLane, Lanes>& lanes, std::size_t stride, std::size_t first,
                  std::size_t last, unsigned shift) {
    model<true>(lanes, stride, first, last, shift);
    code(lanes, 8 * (last - first));
}

// The plane's words once every chunk is packed: chunk 0's, in `records`, and
// then those of the later chunks.
std::size_t plane_word_count(const EncodeLane& lane, std::size_t first_chunk_bytes) {
    std::size_t count = 8 * first_chunk_bytes - lane.words_begin;
    for (const auto& words : lane.later_words) count += words.size();
    return count;
}

std::size_t plane_stream_size(const EncodeLane& lane, std::size_t n, std::size_t chunk) {
    return n == 0 ? 0 : 4 + 2 * plane_word_count(lane, std::min(n, chunk));
}

uint8_t* write_words(uint8_t* dst, const uint16_t* words, std::size_t count) {
    // A chunk that emitted nothing has no storage: memcpy must not see its null.
    if (count == 0) return dst;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(dst, words, 2 * count);
    } else {
        for (std::size_t j = 0; j < count; ++j) {
            dst[2 * j] = static_cast<uint8_t>(words[j]);
            dst[2 * j + 1] = static_cast<uint8_t>(words[j] >> 8);
        }
    }
    return dst + 2 * count;
}

// The plane stream: final state, then the words, last emitted first.
void write_plane_stream(const EncodeLane& lane, std::size_t n, std::size_t chunk, uint8_t* dst) {
    if (n == 0) return;
    store_le32(dst, lane.x);
    dst += 4;
    dst = write_words(dst, lane.records + lane.words_begin,
                      8 * std::min(n, chunk) - lane.words_begin);
    for (auto it = lane.later_words.rbegin(); it != lane.later_words.rend(); ++it) {
        dst = write_words(dst, it->data(), it->size());
    }
}

// Encodes `Lanes` planes of n bytes each, interleaved `stride` apart from `src`,
// in chunks of `chunk` bytes; record storage is owned by `storage`.
template <std::size_t Lanes>
std::array<EncodeLane, Lanes> encode_lanes(
    const uint8_t* src, std::size_t stride, std::size_t n, unsigned context_bits, std::size_t chunk,
    std::array<std::unique_ptr<uint16_t[]>, Lanes>& storage) {
    const unsigned shift = context_shift(context_bits);
    // A plane's stream can reach 16 bytes per byte (a word per decision): refused
    // before anything is done if that could not be held.
    if (n > kMaxSize32 / (8 * sizeof(uint16_t))) throw std::bad_alloc();
    const std::size_t chunks = n == 0 ? 0 : (n - 1) / chunk + 1;
    std::array<EncodeLane, Lanes> lanes;
    for (std::size_t l = 0; l < Lanes; ++l) {
        // Every record is written before it is read: no need to clear them.
        storage[l] = make_uninitialized<uint16_t>(8 * std::min(n, chunk));
        lanes[l].src = src + l;
        lanes[l].records = storage[l].get();
        lanes[l].cells = fresh_cells(shift);
        lanes[l].later_words.reserve(chunks);
    }
    if (n == 0) return lanes;

    // Cells at the start of chunks 1 .. chunks - 2, lane after lane.
    const std::size_t cell_count = lanes[0].cells.size();
    const std::size_t saved = chunks > 2 ? chunks - 2 : 0;
    if (saved > kMaxSize32 / sizeof(uint16_t) / Lanes / cell_count) throw std::bad_alloc();
    const auto snapshots = make_uninitialized<uint16_t>(saved * Lanes * cell_count);
    auto snapshot = [&](std::size_t c, std::size_t l) {
        return snapshots.get() + ((c - 1) * Lanes + l) * cell_count;
    };

    for (std::size_t c = 0; c + 1 < chunks; ++c) {
        if (c > 0) {
            for (std::size_t l = 0; l < Lanes; ++l) {
                std::ranges::copy(lanes[l].cells, snapshot(c, l));
            }
        }
        model<false>(lanes, stride, c * chunk, (c + 1) * chunk, shift);
    }
    encode_chunk(lanes, stride, (chunks - 1) * chunk, n, shift);
    for (std::size_t c = chunks - 1; c-- > 0;) {
        for (std::size_t l = 0; l < Lanes; ++l) {
            EncodeLane& lane = lanes[l];
            const std::size_t count = 8 * (std::min(n, (c + 2) * chunk) - (c + 1) * chunk);
            lane.later_words.emplace_back(lane.records + lane.words_begin, lane.records + count);
            if (c == 0) {
                std::ranges::fill(lane.cells, rans::kProbInit);
            } else {
                std::copy_n(snapshot(c, l), cell_count, lane.cells.data());
            }
        }
        encode_chunk(lanes, stride, c * chunk, (c + 1) * chunk, shift);
    }
    return lanes;
}

std::size_t leb128_size(uint64_t v) {
    std::size_t size = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++size;
    }
    return size;
}

uint8_t* write_leb128(uint8_t* dst, uint64_t v) {
    while (v >= 0x80) {
        *dst++ = static_cast<uint8_t>(v | 0x80);
        v >>= 7;
    }
    *dst++ = static_cast<uint8_t>(v);
    return dst;
}

// ---------------------------------------------------------------- decoder

struct DecodeLane {
    const uint8_t* pos;
    const uint8_t* end;
    std::vector<uint16_t> cells;
    uint32_t x = 0;
    uint32_t prev = 0;
};

// One pop, checked: s = x mod 4096, bit = [s >= p], x' = f * (x div 4096) + s - b,
// then words are read while x < 2^16 (any initial state, any input).
inline bool pop_checked(DecodeLane& lane, uint16_t* row, uint32_t& node) {
    const uint32_t p = row[node];
    uint32_t x = lane.x;
    const uint32_t s = x & kProbMask;
    const uint32_t bit = s >= p;
    const uint32_t f = bit ? kProbScale - p : p;
    const uint32_t b = bit ? p : 0;
    x = f * (x >> kProbBits) + s - b;
    while (x < kStateLow) {
        if (lane.end - lane.pos < 2) return false;
        x = (x << 16) | load_le16(lane.pos);
        lane.pos += 2;
    }
    lane.x = x;
    row[node] = static_cast<uint16_t>(adapt_to(p, kTarget[bit]));
    node = 2 * node + bit;
    return true;
}

// The same pop for a state x >= 2^16 with a word readable: one word at most
// restores the invariant.  The bit is never branched on (a coin toss); the refill
// is, as it comes about once per 16 bits of input and is predicted.
// With q = x mod 4096 and m = p * (x div 4096) both successors share m:
//   0:  x0 = p * (x div 4096) + q                = m + q
//   1:  x1 = (4096 - p) * (x div 4096) + q - p   = x - m - p
// so one multiply starts before the bit is known and a move picks the result.
// The children of the node are loaded early for the same reason (`Last` marks
// the eighth decision, whose node has no children).
struct HotLane {
    uint32_t x;
    const uint8_t* pos;
    uint16_t* row;
    std::size_t node;  // pointer-sized, so the children are one addressing mode away
    uint32_t p;        // row[node]
};

template <bool Last>
[[gnu::always_inline]] inline void pop_fast(HotLane& h) {
    using rans::pick_ge;
    const uint32_t p = h.p;
    const uint32_t q = h.x & kProbMask;
    const uint32_t m = p * (h.x >> kProbBits);
    h.x = pick_ge(q, p, h.x - m - p, m + q);
    if (h.x < kStateLow) [[unlikely]] {
        h.x = (h.x << 16) | load_le16(h.pos);
        h.pos += 2;
    }
    uint32_t child0 = 0, child1 = 0;
    if constexpr (!Last) {
        child0 = h.row[2 * h.node];
        child1 = h.row[2 * h.node + 1];
    }
    const uint32_t bit = q >= p;
    h.row[h.node] = kAdapted[2 * p + bit];
    h.node = 2 * h.node + static_cast<std::size_t>(bit);
    if constexpr (!Last) h.p = pick_ge(q, p, child1, child0);
}

// Decodes whole bytes in lockstep on the fast path from byte k while every lane
// holds a valid state and 16 readable bytes (8 words, the most a byte reads from
// a valid state); returns the first byte it did not decode.
template <std::size_t Lanes>
std::size_t decode_fast(std::array<DecodeLane, Lanes>& lanes, uint8_t* out, std::size_t k,
                        std::size_t last, unsigned shift) {
    std::array<HotLane, Lanes> h;
    std::array<uint32_t, Lanes> prev;
    each_lane<Lanes>([&](auto l) {
        h[l].x = lanes[l].x;
        h[l].pos = lanes[l].pos;
        prev[l] = lanes[l].prev;
    });
    for (; k < last; ++k) {
        bool ready = true;
        each_lane<Lanes>([&](auto l) __attribute__((always_inline)) {
            ready &= h[l].x >= kStateLow && lanes[l].end - h[l].pos >= kFastBytes;
            h[l].row = context_row(lanes[l].cells.data(), prev[l], shift);
            h[l].node = 1;
            h[l].p = h[l].row[1];
        });
        if (!ready) break;
        // The lanes are independent chains; stepping them together lets them overlap.
#pragma GCC unroll 7
        for (int i = 0; i < 7; ++i) {
            each_lane<Lanes>([&](auto l) __attribute__((always_inline)) { pop_fast<false>(h[l]); });
        }
        each_lane<Lanes>([&](auto l) __attribute__((always_inline)) {
            pop_fast<true>(h[l]);
            prev[l] = static_cast<uint32_t>(h[l].node & 0xFF);
            out[k * Lanes + l] = static_cast<uint8_t>(prev[l]);
        });
    }
    each_lane<Lanes>([&](auto l) {
        lanes[l].x = h[l].x;
        lanes[l].pos = h[l].pos;
        lanes[l].prev = prev[l];
    });
    return k;
}

// Decodes bytes [first, last) of every lane into out[k * Lanes + l].
template <std::size_t Lanes>
bool decode_range(std::array<DecodeLane, Lanes>& lanes, uint8_t* out, std::size_t first,
                  std::size_t last, unsigned shift) {
    for (std::size_t k = first; k < last; ++k) {
        k = decode_fast(lanes, out, k, last, shift);
        if (k == last) break;
        for (std::size_t l = 0; l < Lanes; ++l) {
            DecodeLane& lane = lanes[l];
            uint16_t* row = context_row(lane.cells.data(), lane.prev, shift);
            uint32_t node = 1;
            for (int i = 0; i < 8; ++i) {
                if (!pop_checked(lane, row, node)) return false;
            }
            lane.prev = node & 0xFF;
            out[k * Lanes + l] = static_cast<uint8_t>(lane.prev);
        }
    }
    return true;
}

// Decodes n bytes per lane, interleaved, into `result` (which ends up with
// Lanes * n bytes plus `extra` unset bytes at the end).  The output grows in
// doubling chunks as decoding succeeds.
template <std::size_t Lanes>
std::expected<void, AransError> decode_lanes(std::array<DecodeLane, Lanes>& lanes, std::size_t n,
                                             std::size_t extra, unsigned shift,
                                             std::vector<uint8_t>& result) {
    std::size_t done = 0;
    std::size_t chunk = kFirstChunk;
    while (done < n) {
        const std::size_t next = n - done > chunk ? done + chunk : n;
        result.resize(Lanes * next + (next == n ? extra : 0));
        if (!decode_range(lanes, result.data(), done, next, shift)) {
            return std::unexpected(AransError::StreamTruncated);
        }
        done = next;
        chunk *= 2;
    }
    if (n == 0) result.resize(extra);
    return {};
}

// Reads the initial state of a plane of n > 0 bytes from [begin, end).
// (A plain bool: some compilers cannot yet destroy an expected of a class type.)
bool open_lane(DecodeLane& lane, const uint8_t* begin, const uint8_t* end, unsigned shift) {
    if (end - begin < 4) return false;
    lane.x = load_le32(begin);
    lane.pos = begin + 4;
    lane.end = end;
    lane.cells = fresh_cells(shift);
    return true;
}

}  // namespace

std::string_view message(AransError error) noexcept {
    static constexpr std::array<std::string_view, 2> kTexts = {
        "Stream truncated",                            // StreamTruncated
        "Inconsistent or oversized length in stream",  // InconsistentLength
    };
    return rans::error_text(error, kTexts);
}

std::expected<uint64_t, AransError> rv(std::span<const uint8_t> stream, std::size_t& position) {
    uint64_t value = 0;
    std::size_t pos = position;
    for (unsigned i = 0;; ++i) {
        if (pos >= stream.size()) return std::unexpected(AransError::StreamTruncated);
        const uint8_t byte = stream[pos++];
        if (i == 9) {
            // Bit 63 is all a tenth byte can add; a continuation past it is malformed.
            if (byte & 0x80) return std::unexpected(AransError::InconsistentLength);
            value |= uint64_t{byte & 1u} << 63;
            break;
        }
        value |= uint64_t{byte & 0x7Fu} << (7 * i);
        if (!(byte & 0x80)) break;
    }
    position = pos;
    return value;
}

std::vector<uint8_t> encode_plane(std::span<const uint8_t> plane, unsigned context_bits) {
    const std::size_t chunk = chunk_bytes(context_shift(context_bits));
    std::array<std::unique_ptr<uint16_t[]>, 1> storage;
    const auto lanes = encode_lanes<1>(plane.data(), 1, plane.size(), context_bits, chunk, storage);
    std::vector<uint8_t> out(plane_stream_size(lanes[0], plane.size(), chunk));
    write_plane_stream(lanes[0], plane.size(), chunk, out.data());
    return out;
}

std::expected<std::vector<uint8_t>, AransError> decode_plane(std::span<const uint8_t> stream,
                                                             std::size_t n, unsigned context_bits) {
    if (n == 0) return std::vector<uint8_t>{};
    const unsigned shift = context_shift(context_bits);
    std::array<DecodeLane, 1> lanes;
    if (!open_lane(lanes[0], stream.data(), stream.data() + stream.size(), shift)) {
        return std::unexpected(AransError::StreamTruncated);
    }
    if (n > kMaxSize32) return std::unexpected(AransError::InconsistentLength);
    std::vector<uint8_t> out;
    if (auto done = decode_lanes(lanes, n, 0, shift, out); !done) {
        return std::unexpected(done.error());
    }
    return out;
}

std::vector<uint8_t> encode_stream(std::span<const uint8_t> input) {
    const std::size_t size = input.size();
    if (size < kRawLimit) return std::vector<uint8_t>(input.begin(), input.end());

    const std::size_t pairs = size / 2;
    const std::size_t odd = size & 1;
    const unsigned context_bits = size < kSmallInput ? kSmallContextBits : kMaxContextBits;
    const std::size_t chunk = chunk_bytes(context_shift(context_bits));
    std::array<std::unique_ptr<uint16_t[]>, 2> storage;
    const auto lanes = encode_lanes<2>(input.data(), 2, pairs, context_bits, chunk, storage);

    const std::size_t size_a = plane_stream_size(lanes[0], pairs, chunk);
    const std::size_t size_b = plane_stream_size(lanes[1], pairs, chunk);
    const uint64_t total =
        uint64_t{2} + leb128_size(pairs) + leb128_size(size_a) + size_a + size_b + odd;
    if (total > kMaxSize32) throw std::bad_alloc();
    std::vector<uint8_t> out(static_cast<std::size_t>(total));
    uint8_t* dst = out.data();
    *dst++ = static_cast<uint8_t>(odd);
    *dst++ = static_cast<uint8_t>(context_bits);
    dst = write_leb128(dst, pairs);
    dst = write_leb128(dst, size_a);
    write_plane_stream(lanes[0], pairs, chunk, dst);
    write_plane_stream(lanes[1], pairs, chunk, dst + size_a);
    if (odd) out.back() = input.back();
    return out;
}

std::expected<std::vector<uint8_t>, AransError> decode_stream(std::span<const uint8_t> stream,
                                                              std::size_t limit) {
    const std::size_t size = stream.size();
    if (size < kRawLimit) {
        return std::vector<uint8_t>(stream.begin(), stream.begin() + std::min(size, limit));
    }

    const std::size_t odd = stream[0] & 1;
    const unsigned context_bits = stream[1];
    if (context_bits > kMaxContextBits) return std::unexpected(AransError::InconsistentLength);

    std::size_t position = 2;
    const auto pairs = rv(stream, position);
    if (!pairs) return std::unexpected(pairs.error());
    if (*pairs > kMaxPairs) return std::unexpected(AransError::InconsistentLength);
    const auto size_a = rv(stream, position);
    if (!size_a) return std::unexpected(size_a.error());

    // Plane A's end is checked as a 32-bit size, whatever the platform's size type.
    const uint64_t q = position;
    if (*size_a > kMaxSizeType32 - q) return std::unexpected(AransError::InconsistentLength);
    const uint64_t end_a = q + *size_a;
    const std::size_t end_b = size - odd;
    if (end_a > end_b) return std::unexpected(AransError::StreamTruncated);

    // Pairs past the limit are never decoded, nor the odd byte after them.
    const auto all_pairs = static_cast<std::size_t>(*pairs);
    const std::size_t n = std::min(all_pairs, limit / 2);
    const std::size_t tail = n == all_pairs && 2 * n + odd <= limit ? odd : 0;
    std::vector<uint8_t> out;
    if (n > 0) {
        const unsigned shift = context_shift(context_bits);
        const uint8_t* base = stream.data();
        std::array<DecodeLane, 2> lanes;
        if (!open_lane(lanes[0], base + q, base + end_a, shift) ||
            !open_lane(lanes[1], base + end_a, base + end_b, shift)) {
            return std::unexpected(AransError::StreamTruncated);
        }
        if (auto done = decode_lanes(lanes, n, tail, shift, out); !done) {
            return std::unexpected(done.error());
        }
    } else {
        out.resize(tail);
    }
    if (tail) out.back() = stream.back();
    return out;
}

}  // namespace kestrine::arans
