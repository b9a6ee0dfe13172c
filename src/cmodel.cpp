// Context-model coefficient coder.
//
// How it works
// ------------
// Binarisation.  Every band has its own 2^w + 3 adaptive contexts, w being the bit
// length of the band's largest magnitude (1 for an all-zero or empty band).  A
// coefficient c becomes one to 2 + w binary decisions:
//   zero flag  c != 0        context 0 after a zero (or at the band start), 1 after a non-zero
//   sign       c < 0         context 2                                    (only if c != 0)
//   magnitude  |c| - 1       w bits, most significant first, context 3 + node, where
//                            node = 1 and node = 2 * node + bit after each bit (only if c != 0)
// A context holds p = P(decision = 0) in 1/4096ths; after each decision p moves 1/16 of
// the way towards it.
//
// rANS.  Decision 0 owns [0, p) and decision 1 owns [p, 4096) of a 12-bit range, so a
// decision has frequency f and start s = (p, 0) or (4096 - p, p).  With the state x:
//   encode  x' = (x div f) * 4096 + (x mod f) + s
//   decode  q = x mod 4096,  x = f * (x div 4096) + q - s,  decision = (q >= p)
// rANS is a stack: the decoder meets the decisions in the reverse of their encoding
// order.  The encoder therefore models forward (recording each decision) and packs the
// records backward, last one first, so the decoder reads them forward.  To keep the
// records small it does so a chunk at a time, from the last chunk of the last band to the
// first, restarting the model of each chunk from contexts saved by a first pass.
//
// Invariant: between decisions x lies in [2^16, 2^32).  Renormalisation moves 16 bits
// at a time: the decoder refills x = (x << 16) | word while x < 2^16; the encoder, before
// encoding with f, emits the low 16 bits of x and shifts while x >= f * 2^20, which keeps
// x' below 2^32.  A shift maps [f * 2^20, 2^32) into [f * 2^4, 2^16), where encoding gives
// x' >= 2^16, so every decision moves at most one word either way.
//
// Stream: B, the B widths, the final encoder state (the decoder's start state, 32-bit
// little-endian), then the 16-bit little-endian words in the order the decoder reads them.
#include "src/cmodel.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <utility>

#include "common/platform.h"

#if KESTRINE_SSE2
#include <emmintrin.h>
#endif

#include "common/le_bytes.h"
#include "common/limits.h"
#include "src/allocation.h"
#include "src/rans_bits.h"
#include "src/rans_reciprocal.h"

namespace kestrine::cmodel {
namespace {

using rans::kProbBits;
using rans::kProbScale;
using rans::kStateLow;

constexpr uint32_t kFixedContexts = 3;  // zero flag after a zero, after a non-zero; sign
constexpr uint32_t kMaxWidth = 16;
constexpr std::size_t kMaxBands = 255;
constexpr std::size_t kStateBytes = 4;
constexpr uint32_t kBitShift = 12;  // a record is p | bit << 12
// Each decision reads at most one word; a coefficient is at most 2 + 16 decisions.
constexpr std::size_t kMaxCoeffBytes = 2 * (2 + kMaxWidth);
// Coefficients per encoder chunk, at the least: the chunk's decisions are recorded in
// one buffer reused for every chunk.  Shorter chunks save memory but model more of each
// band twice; 2^16 measured slower than recording every decision at once, 2^18 not.
constexpr std::size_t kMinChunk = std::size_t{1} << 18;
// Free slots between the record pass and the packing it follows, at the start of a
// chunk: enough for a few hundred coefficients before the two have to wait for each other.
constexpr std::size_t kRecordSlack = std::size_t{1} << 12;
// Records packed per coefficient of the first pass that runs alongside (3 to 6 measured
// alike, 2 slower: the pair then runs out of issue slots rather than waiting on x).
constexpr std::size_t kRecordsPerAhead = 3;

using rans::pick_ge;  // coded-bit choices as conditional moves
using rans::select;

using rans::adapt0;  // the unclamped adaptation steps (cells stay in 1..4095)
using rans::adapt1;

inline uint32_t magnitude(int16_t c) {
    const int32_t v = c;
    return static_cast<uint32_t>(v < 0 ? -v : v);
}

// Adds with overflow detection so that 32-bit and 64-bit size types give one answer.
inline bool add_within(uint64_t& sum, uint64_t value, uint64_t limit) {
    if (value > limit || sum > limit - value) {
        return false;
    }
    sum += value;
    return true;
}

struct BandStats {
    uint32_t width = 1;
    uint64_t decisions = 0;
};

// w = bit_width(max |c|), 1 for an all-zero band; decisions = n + nonzero * (1 + w)
// (every coefficient has a zero flag; a non-zero one adds its sign and w bits).
// bit_width(max |c|) = bit_width(|c_0| | |c_1| | ...), and an OR vectorises where a max
// of unsigned 16-bit lanes does not (SSE2); |c| is taken modulo 2^16, so -32768 -> 32768.
BandStats band_stats(std::span<const int16_t> band) {
    uint16_t bits = 0;
    std::size_t zeros = 0;
    std::size_t i = 0;
#if KESTRINE_SSE2
    // 8 lanes at a time; the per-lane zero counts are 16-bit, so they are folded into
    // `zeros` at least every 65535 vectors.
    constexpr std::size_t kLanes = 8;
    constexpr std::size_t kFold = 0xFFFF * kLanes;
    __m128i any = _mm_setzero_si128();
    while (band.size() - i >= kLanes) {
        const std::size_t end = i + std::min(kFold, (band.size() - i) / kLanes * kLanes);
        __m128i count = _mm_setzero_si128();
        for (; i < end; i += kLanes) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(band.data() + i));
            const __m128i sign = _mm_srai_epi16(v, 15);
            any = _mm_or_si128(any, _mm_sub_epi16(_mm_xor_si128(v, sign), sign));
            count = _mm_sub_epi16(count, _mm_cmpeq_epi16(v, _mm_setzero_si128()));
        }
        alignas(16) uint16_t lanes[kLanes];
        _mm_store_si128(reinterpret_cast<__m128i*>(lanes), count);
        for (const uint16_t lane : lanes) {
            zeros += lane;
        }
    }
    alignas(16) uint16_t lanes[kLanes];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), any);
    for (const uint16_t lane : lanes) {
        bits |= lane;
    }
#endif
    for (const int16_t c : band.subspan(i)) {
        const auto u = static_cast<uint16_t>(c);
        const auto sign = static_cast<uint16_t>(c >> 15);
        bits |= static_cast<uint16_t>((u ^ sign) - sign);
        zeros += c == 0;
    }
    BandStats stats;
    stats.width = bits == 0 ? 1 : static_cast<uint32_t>(std::bit_width(bits));
    stats.decisions = band.size() + uint64_t{band.size() - zeros} * (1 + stats.width);
    return stats;
}

// ---------------------------------------------------------------------------------------
// Encoder

// The encoder's model step as one lookup: kNextP[p | bit << 12] = p after coding `bit`
// with p.  The index is also the decision's record, so recording and adapting cost a
// store and a load.
constexpr auto kNextP = rans::adaptation_table<2 * kProbScale>(
    [](uint32_t p, uint32_t bit) { return p | bit << kBitShift; });

// A model's contexts while it runs over a band: `ctx` the band's cells, the first three
// of which live in the other fields meanwhile, and the zero-flag predecessor.
struct Cells {
    uint16_t* ctx = nullptr;
    uint32_t zero_after_zero = 0;
    uint32_t zero_after_nonzero = 0;
    uint32_t sign = 0;
    uint32_t prev = 0;

    // Models one coefficient of width W, handing each decision's record to emit(record)
    // in coding order, with branches on the coefficient: alone, cheaper than walk.
    template <uint32_t W, class Emit>
    [[gnu::always_inline]] void branch(int16_t c, Emit emit) {
        uint16_t* const tree = ctx + kFixedContexts;
        const uint32_t nonzero = c != 0;
        // Codes `bit` with p and returns the adapted p.
        const auto put = [&emit](uint32_t p, uint32_t bit) __attribute__((always_inline)) {
            const uint32_t record = p | (bit << kBitShift);
            emit(record);
            return kNextP[record];
        };
        // Zero flag in the context `cell`.  On a run of zeros each cell feeds the next, so
        // it adapts by arithmetic (shorter than the table's load).
        const auto zero_flag = [&](uint32_t& cell) __attribute__((always_inline)) {
            const uint32_t p = cell;
            emit(p | (nonzero << kBitShift));
            cell = select(nonzero, adapt1(p), adapt0(p));
        };
        // Branching on the previous zero test is predicted from that test's own branch.
        if (prev) {
            zero_flag(zero_after_nonzero);
        } else {
            zero_flag(zero_after_zero);
        }
        prev = nonzero;
        if (!nonzero) {
            return;
        }
        sign = put(sign, c < 0);
        const uint32_t m = magnitude(c) - 1;
        uint32_t node = 1;
        // Forced inline: left to itself g++ keeps this as a call at the widest widths.
        const auto step = [&](uint32_t bit) __attribute__((always_inline)) {
            tree[node] = static_cast<uint16_t>(put(tree[node], bit));
            node = 2 * node + bit;
        };
        // Bits W-1 .. 0 of m, unrolled.
        [&]<uint32_t... K>(std::integer_sequence<uint32_t, K...>) {
            (step((m >> (W - 1 - K)) & 1), ...);
        }(std::make_integer_sequence<uint32_t, W>{});
    }

    // Models one coefficient of width W without a branch on it, handing each decision's
    // record to emit(slot, record): slot 0 the zero flag, 1 the sign, 2 + k the magnitude
    // bit k (from the top); a zero coefficient's slots past 0 carry nothing.  Returns
    // whether the coefficient is non-zero.  On narrow bands walking the magnitude tree for
    // every coefficient is cheaper than mispredicting which ones are zero, and a branch
    // would also stall the packing this runs beside.  A zero coefficient walks along
    // m = 0 and writes what it computes to tree cell 0, which no decision uses (nodes start
    // at 1): its loads feed nothing, so it stays off the chains through the live cells.
    template <uint32_t W, class Emit>
    [[gnu::always_inline]] uint32_t walk(int16_t c, Emit emit) {
        uint16_t* const tree = ctx + kFixedContexts;
        const uint32_t nonzero = c != 0;
        const uint32_t p = select(prev, zero_after_nonzero, zero_after_zero);
        emit(0, p | (nonzero << kBitShift));
        const uint32_t next = select(nonzero, adapt1(p), adapt0(p));
        zero_after_nonzero = select(prev, next, zero_after_nonzero);
        zero_after_zero = select(prev, zero_after_zero, next);
        prev = nonzero;
        const uint32_t negative = static_cast<uint32_t>(int32_t{c}) >> 31;
        const uint32_t signed_record = sign | (negative << kBitShift);
        emit(1, signed_record);
        sign = select(nonzero, kNextP[signed_record], sign);
        const uint32_t keep = 0u - nonzero;
        const uint32_t m = (magnitude(c) - 1) & keep;
        uint32_t node = 1;
        const auto step = [&](std::size_t slot, uint32_t bit) __attribute__((always_inline)) {
            const uint32_t record = tree[node] | (bit << kBitShift);
            emit(slot, record);
            tree[node & keep] = kNextP[record];
            node = 2 * node + bit;
        };
        [&]<uint32_t... K>(std::integer_sequence<uint32_t, K...>) {
            (step(2 + K, (m >> (W - 1 - K)) & 1), ...);
        }(std::make_integer_sequence<uint32_t, W>{});
        return nonzero;
    }
};

// The record pass over one chunk: `ctx` its contexts (the first three live in the other
// fields meanwhile), `pos` the next coefficient, `end` the chunk's end, `at` where the
// next record goes, `prev` the zero-flag predecessor.
struct Recorder : Cells {
    const int16_t* pos = nullptr;
    const int16_t* end = nullptr;
    uint16_t* at = nullptr;

    void open(std::span<const int16_t> chunk, uint32_t prev_nonzero, uint16_t* contexts,
              uint16_t* write_at) {
        ctx = contexts;
        pos = chunk.data();
        end = pos + chunk.size();
        at = write_at;
        zero_after_zero = ctx[0];
        zero_after_nonzero = ctx[1];
        sign = ctx[2];
        prev = prev_nonzero;
    }

    void close() const {
        ctx[0] = static_cast<uint16_t>(zero_after_zero);
        ctx[1] = static_cast<uint16_t>(zero_after_nonzero);
        ctx[2] = static_cast<uint16_t>(sign);
    }

    // Binarises the next coefficient (of a band of width W) into records.
    template <uint32_t W, bool Up>
    [[gnu::always_inline]] void model() {
        branch<W>(*pos++, [this](uint32_t record) __attribute__((always_inline)) {
            if constexpr (Up) {
                *at++ = static_cast<uint16_t>(record);
            } else {
                *--at = static_cast<uint16_t>(record);
            }
        });
    }

    // The same without a branch on the coefficient, for the loop beside packing: it
    // writes all 2 + W slots (the recorder has room for them) and keeps the ones used.
    template <uint32_t W, bool Up>
    [[gnu::always_inline]] void model_flat() {
        uint16_t* const a = at;
        const uint32_t nonzero = walk<W>(*pos++, [a](std::size_t slot, uint32_t record) {
            if constexpr (Up) {
                a[slot] = static_cast<uint16_t>(record);
            } else {
                *(a - 1 - slot) = static_cast<uint16_t>(record);
            }
        });
        const std::size_t used = select(nonzero, 2 + W, 1);
        at = Up ? a + used : a - used;
    }
};

// Everything a record r = p | bit << 12 contributes to its rANS step, looked up at once
// rather than derived per decision: frequency f, g = 4096 - f, start s (for a 0: f = p,
// s = 0; for a 1: f = 4096 - p, s = p = g), f's reciprocal and the bound f * 2^20 at
// which the state shifts out a word first.
struct PackStep {
    uint64_t reciprocal;  // ceil(2^44 / f)
    uint32_t bound;
    uint16_t g;
    uint16_t s;
};

constexpr auto kPackStep = [] {
    std::array<PackStep, 2 * kProbScale> table{};
    for (uint32_t p = 1; p < kProbScale; ++p) {
        for (uint32_t bit = 0; bit < 2; ++bit) {
            const uint32_t f = bit ? kProbScale - p : p;
            table[p | (bit << kBitShift)] =
                PackStep{rans::kReciprocal[f], f << 20, static_cast<uint16_t>(kProbScale - f),
                         static_cast<uint16_t>(bit ? p : 0)};
        }
    }
    return table;
}();

// One rANS step, with f, g and s from the record:
//   x' = (x div f) * 4096 + (x mod f) + s = x + s + (x div f) * g
// with x div f by the exact reciprocal (src/rans_reciprocal.h).  A word is shifted out
// (downward at o) first when x >= f * 2^20, about once per 16 bits of output: a branch
// that is rarely taken, so predicted, and the state's chain is multiply, shift,
// multiply, add.
[[gnu::always_inline]] inline void pack_one(uint32_t r, uint32_t& x, uint16_t*& o) {
    const PackStep& step = kPackStep[r];
    if (x >= step.bound) [[unlikely]] {
        *--o = static_cast<uint16_t>(x);
        x >>= 16;
    }
    const auto q = static_cast<uint32_t>((uint64_t{x} * step.reciprocal) >> rans::kReciprocalShift);
    x = (x + step.s) + q * step.g;
}

// The packing of one chunk's records, last first: `rd` the next record (read below it
// when packing down, at it when packing up), `left` the records still to pack, x the
// state and `out` the words written so far (downward).
struct Packer {
    const uint16_t* rd = nullptr;
    std::size_t left = 0;
    uint32_t x = kStateLow;
    uint16_t* out = nullptr;

    template <bool Up>
    [[gnu::always_inline]] void next() {
        const uint32_t r = Up ? *rd++ : *--rd;
        pack_one(r, x, out);
    }
};

inline std::size_t context_count(uint32_t width) {
    return (std::size_t{1} << width) + kFixedContexts;
}

// Chunk length of a band of n coefficients: long enough that a context snapshot per chunk
// stays small beside the chunk (at most 1/2 byte per coefficient).  The band packed first
// (the last one) is one chunk: its first pass would have no packing to run beside, and
// it is the coarsest detail band, the smallest, when the bands come from the pipeline.
inline std::size_t chunk_length(uint32_t width, std::size_t n, bool packed_first) {
    if (packed_first) {
        return std::max<std::size_t>(n, 1);
    }
    return std::max(kMinChunk, 4 * context_count(width));
}
// The decisions must be packed last first, but the model only runs forward.  Rather
// than record a whole band, a first pass models it without recording and keeps its
// contexts at every chunk start; then each chunk, from the last to the first, is
// modelled again from its snapshot, recorded and packed.
//
// The first passes run, one band at a time from the last, beside whatever packing the
// record pass leaves over (packing waits on its state's chain most of the time, and a
// first pass fills those cycles); what is not done by the time the band's last chunk is
// to be recorded is done alone, with branches (Cells::branch).  `Ahead`
// is that pass's progress: `ctx` the snapshot being advanced (its first three cells live
// in the other fields meanwhile), `pos` the next coefficient, `stop` the end of its chunk,
// `end` the start of the last chunk (whose end state nobody needs).
struct Ahead : Cells {
    const int16_t* pos = nullptr;
    const int16_t* stop = nullptr;
    const int16_t* end = nullptr;
    std::size_t cells = 0;
    std::size_t length = 0;

    // Sets up the first pass of `band`, in chunks of `chunk`, with its snapshots in `snaps`.
    void start(std::span<const int16_t> band, uint32_t width, std::size_t chunk,
               std::vector<uint16_t>& snaps) {
        cells = context_count(width);
        length = chunk;
        const std::size_t chunks = (band.size() + length - 1) / length;
        snaps.resize(std::max<std::size_t>(chunks, 1) * cells);
        std::fill_n(snaps.begin(), cells, rans::kProbInit);
        ctx = snaps.data();
        pos = band.data();
        stop = pos;
        end = pos + (chunks > 1 ? (chunks - 1) * length : 0);
        zero_after_zero = zero_after_nonzero = sign = rans::kProbInit;
        prev = 0;
    }

    // At a chunk end: true when the pass is over (then ctx is null), else the next
    // snapshot starts as a copy of the contexts here.
    bool next_chunk() {
        if (ctx == nullptr) {
            return true;
        }
        ctx[0] = static_cast<uint16_t>(zero_after_zero);
        ctx[1] = static_cast<uint16_t>(zero_after_nonzero);
        ctx[2] = static_cast<uint16_t>(sign);
        if (pos == end) {
            ctx = nullptr;
            return true;
        }
        std::copy_n(ctx, cells, ctx + cells);
        ctx += cells;
        stop += length;
        return false;
    }

    template <uint32_t W>
    [[gnu::always_inline]] void model(int16_t c) {
        walk<W>(c, [](std::size_t, uint32_t) {});
    }
};

// Packs packer.left records, advancing `ahead` (a band of width W) by one coefficient per
// kRecordsPerAhead records, until the records or the pass run out; fewer than
// kRecordsPerAhead records are left to the caller.  With no records it completes the
// pass alone.
template <uint32_t W, bool Up>
void pack_ahead(Packer& packer, Ahead& ahead) {
    Packer p = packer;
    Ahead a = ahead;
    const bool alone = p.left == 0;
    for (;;) {
        if (a.pos == a.stop && a.next_chunk()) {
            break;
        }
        if (alone) {
            for (; a.pos != a.stop; ++a.pos) {
                a.template branch<W>(*a.pos, [](uint32_t) {});
            }
            continue;
        }
        if (p.left < kRecordsPerAhead) {
            break;
        }
        const std::size_t k =
            std::min(static_cast<std::size_t>(a.stop - a.pos), p.left / kRecordsPerAhead);
        const int16_t* const stop = a.pos + k;
        p.left -= k * kRecordsPerAhead;
        for (; a.pos != stop; ++a.pos) {
            a.template model<W>(*a.pos);
            [&]<std::size_t... K>(std::index_sequence<K...>) {
                ((static_cast<void>(K), p.template next<Up>()), ...);
            }(std::make_index_sequence<kRecordsPerAhead>{});
        }
    }
    ahead = a;
    packer = p;
}

// Packs the records left.  Kept apart from the loops that run a model beside packing,
// whose register pressure would otherwise spill this chain's values.
template <bool Up>
[[gnu::noinline]] void pack_rest(Packer& packer) {
    Packer p = packer;
    for (; p.left != 0; --p.left) {
        p.template next<Up>();
    }
    packer = p;
}

// Records what is left of the recorder's chunk, alone.
template <uint32_t W, bool Up>
void record_rest(Recorder& recorder) {
    Recorder r = recorder;
    while (r.pos != r.end) {
        r.template model<W, Up>();
    }
    recorder = r;
}

// Packs one chunk while the next is recorded into the slots its packing frees (see encode_bands;
// both move in direction Up), about `per` records packed per coefficient recorded, with
// `per` set so that both end together.  Returns when either is done.
template <uint32_t W, bool Up>
void pack_record(Packer& packer, Recorder& recorder) {
    Packer p = packer;
    Recorder r = recorder;
    constexpr std::size_t kMost = 2 + W;  // records one coefficient writes at the most
    for (;;) {
        const auto coefficients = static_cast<std::size_t>(r.end - r.pos);
        if (coefficients == 0 || p.left == 0) {
            break;
        }
        const std::size_t per = (p.left + coefficients - 1) / coefficients;
        // The recorder may not write into records not yet packed.  Before each step it
        // needs kMost free slots, and a step takes away at most kMost - per of them.
        const auto room = static_cast<std::size_t>(Up ? p.rd - r.at : r.at - p.rd);
        std::size_t steps = std::min(coefficients, p.left / per);
        if (kMost > per) {
            steps = room < kMost ? 0 : std::min(steps, (room - kMost) / (kMost - per) + 1);
        }
        if (steps == 0) {
            // Pack alone until the recorder has room again.
            p.left -= per;
            for (std::size_t i = 0; i < per; ++i) {
                p.template next<Up>();
            }
            continue;
        }
        p.left -= steps * per;
        for (; steps != 0; --steps) {
            r.template model_flat<W, Up>();
            for (std::size_t i = 0; i < per; ++i) {
                p.template next<Up>();
            }
        }
    }
    packer = p;
    recorder = r;
}

// Tables of the width- and direction-specialised loops: kFor<F>[Up][W] = F::run<W, Up>.
template <class F, std::size_t... W>
constexpr auto by_width_and_direction(std::index_sequence<W...>) {
    using Fn = decltype(&F::template run<0, false>);
    return std::array<std::array<Fn, sizeof...(W)>, 2>{
        {{&F::template run<W, false>...}, {&F::template run<W, true>...}}};
}

template <class F>
constexpr auto kFor = by_width_and_direction<F>(std::make_index_sequence<kMaxWidth + 1>{});

struct PackAhead {
    template <uint32_t W, bool Up>
    static void run(Packer& p, Ahead& a) {
        pack_ahead<W, Up>(p, a);
    }
};
struct PackRecord {
    template <uint32_t W, bool Up>
    static void run(Packer& p, Recorder& r) {
        pack_record<W, Up>(p, r);
    }
};
struct RecordRest {
    template <uint32_t W, bool Up>
    static void run(Recorder& r) {
        record_rest<W, Up>(r);
    }
};

// The first passes still to run: one band at a time, from the last band with more than
// one chunk to the first, each band's snapshots in its own vector until it is recorded.
struct Passes {
    std::span<const std::span<const int16_t>> bands;
    std::span<const uint32_t> widths;
    std::span<const std::size_t> lengths;
    std::vector<std::vector<uint16_t>>& snaps;
    Ahead ahead;
    std::size_t band = 0;  // the band whose pass is under way, when ahead.ctx is set

    bool busy() const { return ahead.ctx != nullptr; }

    // Starts the pass of the last band before `below` that has more than one chunk.
    void start_below(std::size_t below) {
        for (std::size_t b = below; b-- > 0;) {
            if (bands[b].size() > lengths[b]) {
                band = b;
                ahead.start(bands[b], widths[b], lengths[b], snaps[b]);
                return;
            }
        }
    }

    // Packs the records left beside the passes still to run.
    void pack_beside(Packer& p, bool up) {
        while (busy() && p.left >= kRecordsPerAhead) {
            kFor<PackAhead>[up][widths[band]](p, ahead);
            if (!busy()) {
                start_below(band);
            }
        }
        if (up) {
            pack_rest<true>(p);
        } else {
            pack_rest<false>(p);
        }
    }

    // Completes band b's pass, alone, if it is still under way.
    void finish(std::size_t b) {
        if (busy() && band == b) {
            Packer none;
            kFor<PackAhead>[0][widths[b]](none, ahead);
            start_below(b);
        }
    }
};

// The encoder's buffers: `probs` the contexts of a chunk without a snapshot (a band of
// one chunk), `snaps` each band's snapshots, `symbols` the records of two chunks in
// coding order (p | bit << 12: 2 bytes instead of a (frequency, start) pair), sharing
// the slots (see encode_bands).
struct BinEnc {
    std::vector<uint16_t> probs;
    std::vector<std::vector<uint16_t>> snaps;
    std::unique_ptr<uint16_t[]> symbols;
    std::size_t capacity = 0;  // of symbols
};

// The chunks are packed one after the other, the last band's last chunk first,
// and each is recorded while the one before it in that order is packed.  Both use one
// buffer: a chunk recorded upward from the bottom is packed downward, from its top,
// freeing slots at the top, where the next chunk is recorded downward; that one is
// packed upward, freeing slots at the bottom for the next, and so on.  The recorder
// trails the packing by at least kRecordSlack slots at the start and never overtakes it,
// so the buffer holds the largest chunk's records and the slack.
uint32_t encode_bands(BinEnc& enc, std::span<const std::span<const int16_t>> bands,
                      std::span<const uint32_t> widths, uint16_t*& out) {
    const std::size_t count = bands.size();
    if (count == 0) {
        return kStateLow;
    }
    std::array<std::size_t, kMaxBands> lengths{};
    for (std::size_t b = 0; b < count; ++b) {
        lengths[b] = chunk_length(widths[b], bands[b].size(), b + 1 == count);
    }
    const auto chunks_of = [&](std::size_t b) {
        return std::max<std::size_t>((bands[b].size() + lengths[b] - 1) / lengths[b], 1);
    };
    enc.snaps.resize(count);
    Passes passes{bands,     widths, std::span<const std::size_t>(lengths.data(), count),
                  enc.snaps, {},     0};
    passes.start_below(count);

    // Opens the record pass of chunk j of band b at `at`, from its snapshot.
    Recorder r;
    const auto open = [&](std::size_t b, std::size_t j, uint16_t* at) {
        passes.finish(b);
        uint16_t* ctx = nullptr;
        if (chunks_of(b) > 1) {
            ctx = enc.snaps[b].data() + j * context_count(widths[b]);
        } else {
            enc.probs.assign(context_count(widths[b]), rans::kProbInit);
            ctx = enc.probs.data();
        }
        const std::span<const int16_t> band = bands[b];
        const std::size_t first = j * lengths[b];
        // A chunk's zero-flag predecessor is the band's coefficient before it.
        const uint32_t prev = first != 0 && band[first - 1] != 0;
        r.open(band.subspan(first, std::min(lengths[b], band.size() - first)), prev, ctx, at);
    };
    // Ends the record pass; a band's snapshots go once its first chunk is recorded.
    const auto close = [&](std::size_t b, std::size_t j) {
        r.close();
        if (j == 0) {
            std::vector<uint16_t>().swap(enc.snaps[b]);
        }
    };

    uint16_t* const bottom = enc.symbols.get();
    uint16_t* const top = bottom + enc.capacity;
    std::size_t b = count - 1;
    std::size_t j = chunks_of(b) - 1;
    open(b, j, bottom);
    kFor<RecordRest>[1][widths[b]](r);
    close(b, j);
    Packer p{r.at, static_cast<std::size_t>(r.at - bottom), kStateLow, out};
    bool up = false;  // the direction of the packing, and of the recording beside it
    for (;;) {
        if (j == 0 && b == 0) {
            passes.pack_beside(p, up);
            break;
        }
        if (j == 0) {
            --b;
            j = chunks_of(b);
        }
        --j;
        uint16_t* const start = up ? bottom : top;
        open(b, j, start);
        kFor<PackRecord>[up][widths[b]](p, r);
        // One of the two is done: the records left beside the passes, or the chunk's
        // last coefficients alone (the packed chunk has freed every slot by then).
        passes.pack_beside(p, up);
        kFor<RecordRest>[up][widths[b]](r);
        close(b, j);
        p.rd = r.at;
        p.left = static_cast<std::size_t>(up ? r.at - start : start - r.at);
        up = !up;
    }
    out = p.out;
    return p.x;
}

// ---------------------------------------------------------------------------------------
// Decoder

struct Cursor {
    uint32_t x;
    const uint8_t* pos;
};

// The decoder's state inside a run: x and the renormalisation words read so far.
struct Reader {
    uint32_t x;
    std::size_t read;  // words consumed from `words`
    const uint8_t* words;
};

// x = x * 2^16 + the next word, once x has fallen below 2^16.
[[gnu::always_inline]] inline void refill(Reader& r) {
    if (r.x < kStateLow) [[unlikely]] {
        r.x = (r.x << 16) | load_le16(r.words + 2 * r.read);
        ++r.read;
    }
}

// One decision with probability p:
//   q = x mod 4096, h = x div 4096, m = p * h, decision = (q >= p)
//   0:  x0 = p * h + q                    = m + q
//   1:  x1 = (4096 - p) * h + q - p       = x - p - m
// Both are formed before the decision is known and one is moved into x: the decision is
// a coin toss, no branch.  Then x = x * 2^16 + word if it fell below 2^16, which happens
// about once per 16 bits of input: that one is a branch, predicted not taken, so the
// state's chain is shift, multiply, subtract, move.  The context is adapted through
// kNextP[p | decision << 12].
//
// decide_flag codes with the context `cell` and returns the decision.  decide_tree codes
// with p, the probability of magnitude-tree node `node`, writes the adapted value to
// `cell` (that node's cell) and walks on: node = 2 * node + decision, and p becomes the
// child's probability, p1 after a 1 and p0 after a 0 (both loaded before the decision is
// known, so the next decision's probability does not wait for a load).
#if KESTRINE_X86_64_ASM
// In assembly, where one compare serves every choice the decision makes: as plain code
// the compiler repeats the compare per choice and runs out of registers, with about a
// third more instructions per decision.
// The immediates come from the constants as operands: %[mask] = 4095 (q = x mod 4096),
// %[bits] = 12 (h = x div 4096), %c[one] = 4096 (the record p | 1 << 12, formed by an
// add, which equals the or because p < 4096).
static_assert(kBitShift == kProbBits, "a record's bit sits just above p");
#define KESTRINE_CMODEL_DECIDE           \
    "movl %[x], %[q]\n\t"                \
    "andl %[mask], %[q]\n\t"             \
    "movl %[x], %[h]\n\t"                \
    "shrl %[bits], %[h]\n\t"             \
    "imull %[p], %[h]\n\t"               \
    "subl %[p], %[x]\n\t"                \
    "subl %[h], %[x]\n\t"                \
    "leal (%q[h], %q[q]), %[h]\n\t"      \
    "leal %c[one](%q[p]), %k[index]\n\t" \
    "cmpl %[p], %[q]\n\t"                \
    "cmovbl %[h], %[x]\n\t"              \
    "cmovbl %[p], %k[index]\n\t"
#define KESTRINE_CMODEL_DECIDE_CONSTANTS \
    [mask] "i"(kProbScale - 1), [bits] "i"(kProbBits), [one] "i"(1u << kBitShift)
[[gnu::always_inline]] inline uint32_t decide_flag(Reader& r, uint32_t& cell) {
    uint32_t q, h;
    std::size_t index;
    uint32_t decision = 0;
    asm(KESTRINE_CMODEL_DECIDE
        "setae %b[decision]\n\t"
        "movzwl (%[table], %[index], 2), %[p]\n\t"
        : [x] "+&r"(r.x), [p] "+&r"(cell), [decision] "+&q"(decision), [q] "=&r"(q), [h] "=&r"(h),
          [index] "=&r"(index)
        : [table] "r"(kNextP.data()), KESTRINE_CMODEL_DECIDE_CONSTANTS
        : "cc");
    refill(r);
    return decision;
}

[[gnu::always_inline]] inline void decide_tree(Reader& r, uint32_t& p, uint32_t p0, uint32_t p1,
                                               std::size_t& node, uint16_t& cell) {
    uint32_t q, h;
    std::size_t index;
    asm(KESTRINE_CMODEL_DECIDE
        "cmovbl %[p0], %[p1]\n\t"
        "movzwl (%[table], %[index], 2), %[q]\n\t"
        "movw %w[q], %[cell]\n\t"
        "leaq 1(%[node], %[node]), %[node]\n\t"
        "sbbq $0, %[node]\n\t"
        : [x] "+&r"(r.x), [p1] "+&r"(p1), [node] "+&r"(node), [cell] "=m"(cell), [q] "=&r"(q),
          [h] "=&r"(h), [index] "=&r"(index)
        : [p] "r"(p), [p0] "r"(p0), [table] "r"(kNextP.data()), KESTRINE_CMODEL_DECIDE_CONSTANTS
        : "cc");
    p = p1;
    refill(r);
}
#undef KESTRINE_CMODEL_DECIDE
#undef KESTRINE_CMODEL_DECIDE_CONSTANTS
#else
// Returns q; the decision is q >= p.
[[gnu::always_inline]] inline uint32_t decide(Reader& r, uint32_t p) {
    const uint32_t x = r.x;
    const uint32_t q = x & (kProbScale - 1);
    const uint32_t m = p * (x >> kProbBits);
    r.x = pick_ge(q, p, x - p - m, m + q);
    refill(r);
    return q;
}

[[gnu::always_inline]] inline uint32_t decide_flag(Reader& r, uint32_t& cell) {
    const uint32_t p = cell;
    const uint32_t q = decide(r, p);
    cell = pick_ge(q, p, adapt1(p), adapt0(p));
    return q >= p;
}

[[gnu::always_inline]] inline void decide_tree(Reader& r, uint32_t& p, uint32_t p0, uint32_t p1,
                                               std::size_t& node, uint16_t& cell) {
    const uint32_t here = p;
    const uint32_t q = decide(r, here);
    cell = static_cast<uint16_t>(pick_ge(q, here, adapt1(here), adapt0(here)));
    node = 2 * node + (q >= here);
    p = pick_ge(q, here, p1, p0);
}
#endif

// Decodes n coefficients of a band of width W without bounds checks: the caller
// guarantees n * 2 * (2 + W) readable bytes at cur.pos (one word per decision at most).
template <uint32_t W>
void decode_run(Cursor& cur, uint16_t* ctx, int16_t* out, std::size_t n, uint32_t& prev_nz) {
    Reader r{cur.x, 0, cur.pos};
    // Tree cells are addressed from ctx itself, with a displacement: a second pointer
    // would cost a register the loop has not got.
    const auto tree = [ctx](std::size_t node) -> uint16_t& { return ctx[kFixedContexts + node]; };
    uint32_t prev = prev_nz;
    // The zero-flag and sign contexts stay in registers for the run.
    uint32_t zero_after_zero = ctx[0];
    uint32_t zero_after_nonzero = ctx[1];
    uint32_t sign = ctx[2];

    for (std::size_t i = 0; i < n; ++i) {
        // Two copies of the zero flag, one per context: this branch repeats the
        // previous coefficient's zero test, so it is predicted from it, and each copy
        // works on its own register with no selects.
        prev = prev ? decide_flag(r, zero_after_nonzero) : decide_flag(r, zero_after_zero);
        if (!prev) {
            out[i] = 0;
            continue;
        }
        // A width-0 band (only a stream can declare one) has no tree cells.
        uint32_t p = 0;
        if constexpr (W > 0) {
            p = tree(1);
        }
        const uint32_t negative = decide_flag(r, sign);
        std::size_t node = 1;
#pragma GCC unroll 16
        for (uint32_t k = 0; k < W; ++k) {
            // The children of the last level are never used.
            const uint32_t p0 = k + 1 < W ? tree(2 * node) : 0;
            const uint32_t p1 = k + 1 < W ? tree(2 * node + 1) : 0;
            decide_tree(r, p, p0, p1, node, tree(node));
        }
        // |c| = v + 1 with v the W magnitude bits; -(v + 1) = (v + 1) ^ ~0 + 1.  The
        // encoder never writes +32768, but a stream may: it wraps modulo 2^16.
        const auto mag = static_cast<uint32_t>(node - (std::size_t{1} << W) + 1);
        const uint32_t value = (mag ^ (0u - negative)) + negative;
        out[i] = static_cast<int16_t>(static_cast<uint16_t>(value));
    }
    ctx[0] = static_cast<uint16_t>(zero_after_zero);
    ctx[1] = static_cast<uint16_t>(zero_after_nonzero);
    ctx[2] = static_cast<uint16_t>(sign);
    cur.x = r.x;
    cur.pos += 2 * r.read;
    prev_nz = prev;
}

using RunFn = void (*)(Cursor&, uint16_t*, int16_t*, std::size_t, uint32_t&);

template <std::size_t... W>
constexpr std::array<RunFn, sizeof...(W)> run_table(std::index_sequence<W...>) {
    return {&decode_run<W>...};
}

constexpr auto kRun = run_table(std::make_index_sequence<kMaxWidth + 1>{});

struct StreamHead {
    Layout layout;
    uint32_t state = 0;
    std::size_t data_offset = 0;  // first renormalisation word
};

// The header checks, in order: empty, band count, widths present, widths <= 16, state.
std::expected<StreamHead, CModelError> read_head(std::span<const uint8_t> stream,
                                                 std::size_t bands) {
    if (stream.empty()) {
        return std::unexpected(CModelError::StreamTruncated);
    }
    if (stream[0] != bands) {
        return std::unexpected(CModelError::InconsistentLength);
    }
    if (stream.size() <= bands) {
        return std::unexpected(CModelError::StreamTruncated);
    }
    std::array<uint32_t, kMaxBands> widths{};
    for (std::size_t i = 0; i < bands; ++i) {
        widths[i] = stream[1 + i];
        if (widths[i] > kMaxWidth) {
            return std::unexpected(CModelError::InconsistentLength);
        }
    }
    StreamHead head;
    head.layout = layout(std::span<const uint32_t>(widths.data(), bands));
    const std::size_t state_at = 1 + bands;
    if (stream.size() - state_at < kStateBytes) {
        return std::unexpected(CModelError::StreamTruncated);
    }
    head.state = load_le32(stream.data() + state_at);
    head.data_offset = state_at + kStateBytes;
    return head;
}

// Decodes every band into its span.  Runs whose worst case fits in the stream go
// unchecked; the last few words are copied into a zero-padded buffer where a
// coefficient may overrun into the padding, which is detected after it and reported
// as truncation (the decisions read from the padding are discarded with the output).
std::expected<void, CModelError> decode_bands(std::span<const uint8_t> stream,
                                              const StreamHead& head,
                                              std::span<const std::span<int16_t>> bands) {
    std::vector<uint16_t> probs(std::max<uint32_t>(head.layout.total, 1), rans::kProbInit);
    Cursor cur{head.state, stream.data() + head.data_offset};
    const uint8_t* limit = stream.data() + stream.size();
    std::array<uint8_t, 2 * kMaxCoeffBytes> tail{};
    bool in_tail = false;

    for (std::size_t b = 0; b < bands.size(); ++b) {
        const uint32_t w = head.layout.bits[b];
        const RunFn run = kRun[w];
        uint16_t* const ctx = probs.data() + head.layout.offsets[b];
        int16_t* const out = bands[b].data();
        const std::size_t n = bands[b].size();
        const std::size_t worst = 2 * (2 + w);
        uint32_t prev = 0;
        std::size_t done = 0;
        while (done < n) {
            const auto avail = static_cast<std::size_t>(limit - cur.pos);
            std::size_t k = std::min(n - done, avail / worst);
            if (k == 0) {
                if (!in_tail) {
                    std::memcpy(tail.data(), cur.pos, avail);
                    cur.pos = tail.data();
                    limit = tail.data() + avail;
                    in_tail = true;
                    continue;
                }
                // avail < worst <= kMaxCoeffBytes, so this coefficient stays inside `tail`.
                k = 1;
            }
            run(cur, ctx, out + done, k, prev);
            done += k;
            if (cur.pos > limit) {
                return std::unexpected(CModelError::StreamTruncated);
            }
        }
    }
    return {};
}

}  // namespace

std::string_view message(CModelError error) noexcept {
    static constexpr std::array<std::string_view, 3> kTexts = {
        "Stream truncated",                           // StreamTruncated
        "Inconsistent length in coefficient stream",  // InconsistentLength
        "More than 255 bands",                        // TooManyBands
    };
    return rans::error_text(error, kTexts);
}

// offsets[0] = 0, offsets[i + 1] = offsets[i] + 2^w_i + 3, total = the sum of 2^w_i + 3.
// Widths above 16 never come from a stream the decoder accepts; for them the count
// saturates at 2^32 - 1 instead of wrapping, so the table can never look small.
Layout layout(std::span<const uint32_t> widths) {
    Layout out;
    out.offsets.reserve(widths.size());
    out.bits.assign(widths.begin(), widths.end());
    uint64_t total = 0;
    constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
    for (const uint32_t w : widths) {
        out.offsets.push_back(static_cast<uint32_t>(total));
        const uint64_t count = (w >= 32 ? kMax : (uint64_t{1} << w)) + kFixedContexts;
        total = std::min(total + count, kMax);
    }
    out.total = static_cast<uint32_t>(total);
    return out;
}

// A list of more than 255 bands cannot be framed (its count is one byte).
std::expected<std::vector<uint8_t>, CModelError> encode_coeffs(
    std::span<const std::span<const int16_t>> bands) {
    const std::size_t count = bands.size();
    if (count > kMaxBands) {
        return std::unexpected(CModelError::TooManyBands);
    }
    std::array<uint32_t, kMaxBands> widths{};
    uint64_t decisions = 0;
    uint64_t record_capacity = 0;  // the most decisions one chunk can hold
    for (std::size_t b = 0; b < count; ++b) {
        const BandStats stats = band_stats(bands[b]);
        widths[b] = stats.width;
        if (!add_within(decisions, stats.decisions, kMaxSize32 / sizeof(uint16_t))) {
            throw std::bad_alloc();
        }
        const uint64_t chunk_worst =
            uint64_t{chunk_length(stats.width, bands[b].size(), b + 1 == count)} *
            (2 + stats.width);
        record_capacity = std::max(record_capacity, std::min(stats.decisions, chunk_worst));
    }

    // The decoder reads the bands forward, so they are packed from the last to the
    // first.  Words go downward from the end of a worst-case buffer (one word per
    // decision); only the pages the words reach are ever touched.
    const auto capacity = static_cast<std::size_t>(decisions);
    auto words_buffer =
        std::make_unique_for_overwrite<uint16_t[]>(std::max<std::size_t>(capacity, 1));
    BinEnc enc;
    enc.capacity = static_cast<std::size_t>(record_capacity) + kRecordSlack;
    enc.symbols = std::make_unique_for_overwrite<uint16_t[]>(enc.capacity);
    uint16_t* words = words_buffer.get() + capacity;
    const uint32_t x =
        encode_bands(enc, bands, std::span<const uint32_t>(widths.data(), count), words);
    enc = {};
    const auto word_count = static_cast<std::size_t>(words_buffer.get() + capacity - words);
    const uint64_t size = 1 + count + kStateBytes + uint64_t{2} * word_count;
    if (size > kMaxSize32) {
        throw std::bad_alloc();
    }

    std::vector<uint8_t> stream(static_cast<std::size_t>(size));
    uint8_t* o = stream.data();
    *o++ = static_cast<uint8_t>(count);
    for (std::size_t b = 0; b < count; ++b) {
        *o++ = static_cast<uint8_t>(widths[b]);
    }
    for (uint32_t shift = 0; shift < 32; shift += 8) {
        *o++ = static_cast<uint8_t>(x >> shift);
    }
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(o, words, 2 * word_count);
    } else {
        for (std::size_t i = 0; i < word_count; ++i) {
            o[2 * i] = static_cast<uint8_t>(words[i]);
            o[2 * i + 1] = static_cast<uint8_t>(words[i] >> 8);
        }
    }
    return stream;
}

// The caller's size check comes first; then the stream header checks in order.
std::expected<void, CModelError> decode_coeffs_into(std::span<const uint8_t> stream,
                                                    std::span<const std::size_t> band_lengths,
                                                    std::span<int16_t> out) {
    uint64_t total = 0;
    for (const std::size_t n : band_lengths) {
        if (!add_within(total, n, std::numeric_limits<uint64_t>::max())) {
            return std::unexpected(CModelError::InconsistentLength);
        }
    }
    if (total != out.size()) {
        return std::unexpected(CModelError::InconsistentLength);
    }
    auto head = read_head(stream, band_lengths.size());
    if (!head) {
        return std::unexpected(head.error());
    }
    // read_head accepted the count, so there are at most 255 bands.
    std::array<std::span<int16_t>, kMaxBands> spans;
    std::size_t at = 0;
    for (std::size_t b = 0; b < band_lengths.size(); ++b) {
        spans[b] = out.subspan(at, band_lengths[b]);
        at += band_lengths[b];
    }
    return decode_bands(stream, *head, std::span(spans.data(), band_lengths.size()));
}

std::expected<std::vector<std::vector<int16_t>>, CModelError> decode_coeffs(
    std::span<const uint8_t> stream, std::span<const std::size_t> band_lengths) {
    uint64_t total = 0;
    for (const std::size_t n : band_lengths) {
        if (!add_within(total, n, std::numeric_limits<uint64_t>::max())) {
            return std::unexpected(CModelError::InconsistentLength);
        }
    }
    auto head = read_head(stream, band_lengths.size());
    if (!head) {
        return std::unexpected(head.error());
    }
    require_allocatable<int16_t>(static_cast<std::size_t>(
        std::min<uint64_t>(total, std::numeric_limits<std::size_t>::max())));
    std::vector<std::vector<int16_t>> result(band_lengths.size());
    std::array<std::span<int16_t>, kMaxBands> spans;
    for (std::size_t b = 0; b < band_lengths.size(); ++b) {
        result[b].resize(band_lengths[b]);
        spans[b] = result[b];
    }
    auto decoded = decode_bands(stream, *head, std::span(spans.data(), band_lengths.size()));
    if (!decoded) {
        return std::unexpected(decoded.error());
    }
    return result;
}

}  // namespace kestrine::cmodel
