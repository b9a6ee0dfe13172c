// Magnitude-class coefficient coder.
//
// How it works
// ------------
// Symbols.  A coefficient c of class k = bit_width(|c|) (0..16, |c| <= 32768) becomes one
// symbol s in 0..31 and its raw bits (none for 0, the sign alone for 1, k - 1 above):
//   c = 0              s = 0
//   |c| = 1            s = 1,            then the sign
//   |c| in [2^(k-1), 2^k), k >= 2:
//                      s = 2k - 2 + t,   t = bit k - 2 of |c| (the half of the octave),
//                                        then the sign and the k - 2 bits below t
// so a coefficient costs one rANS step and one read of raw bits (against 2 + w binary
// decisions in a bit-plane binarisation); the decoder rebuilds
//   |c| = base(s) + low,  base(s) = 2^(k-1) + t * 2^(k-2)  (s >> 1 = k - 1, s & 1 = t).
//
// Contexts.  The bands are coded in the order approximation, coarsest detail, ...,
// finest detail, so that a detail band's parent (the next coarser band, at half the rate)
// is decoded before it.  The approximation is coded as the differences of neighbours
// (modulo 2^16).  Symbol s[i] is coded with the table chosen by
//   row     s[i-1] >> 1                (k - 1 of the coefficient before; 0 at the start)
//   column  class of parent[i / 2], kept if it lies among the top kParents - 1 classes of
//           the parent band, else 0 (and 0 for the bands without a parent)
// Every band starts from fresh tables.
//
// Tables.  A table is a cumulative frequency over 2^15: b[0] = 0 <= b[1] <= ... <= b[31]
// <= b[32] = 2^15, symbol s owning [b[s], b[s+1]).  The decoder finds s as the number of
// b[1..31] at or below q (four SSE2 compares of eight lanes).  After coding s each
// boundary moves a 2^-r part of the way to its target:
//   b[j] += (target_j - b[j]) >> r,   target_j = j * M               for j <= s,
//                                     target_j = 2^15 - (32 - j) * M  for j > s
// (arithmetic shift: floor).  Neighbouring targets are M apart and each step is a convex
// move, floored, so b[j+1] - b[j] >= M, once true, stays true: every symbol keeps a
// frequency of at least M.  A band of class 8 or less (7 with runs) has no symbol past 15:
// its tables take an alphabet of 16, b[16] = 2^15, and half the vector work.  r grows
// with the table's use (4, then 5 after 16 uses, 6 after 64): quick to learn, then
// steadier.  A coefficient's update is applied after the next coefficient is coded, so
// that the next lookup need not wait for its store; encoder and decoder do the same.
//
// rANS.  A step with frequency f and start a over 2^15, state x:
//   encode  x' = (x div f) * 2^15 + (x mod f) + a = x + a + (x div f) * (2^15 - f)
//   decode  q = x mod 2^15,  x = f * (x div 2^15) + q - a
// Between steps x lies in [2^16, 2^32).  The encoder emits the low 16 bits and shifts
// when x >= f * 2^17 (which keeps x' < 2^32), the decoder refills x = x * 2^16 + word
// when x < 2^16 (once is enough: the step leaves x >= 2f >= 2).  Steps alternate
// between two states (even steps of a block on one, odd on the other), so that their
// chains overlap.  rANS is a stack: each block of kBlock steps is modelled forward into
// records (start | frequency << 16) and packed backward, and the decoder meets the words
// in the order it needs them.
//
// Zero runs.  In a band that is mostly zeros one more symbol stands for a run of zeros
// (see kRunLength), so such a band takes fewer steps than coefficients.
//
// Stream: B, the B band bytes (the class K, the bit_width of the band's largest
// magnitude after the differences for the approximation, 0 for an all-zero band, which
// codes nothing; 0x80 set for a band with runs), the number of steps, the length of the
// rANS section (both 32-bit little-endian), the rANS section, the raw bits.  The rANS
// section holds the blocks of kBlock steps, each the two final encoder states (32-bit
// little-endian, even steps first) and then 16-bit little-endian words in the order the
// decoder reads them.  A block decodes back to both states at 2^16, which the decoder
// checks.  Raw bits fill each byte from its least significant bit up.
#include "src/mclass.h"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <memory>
#include <new>

#include "common/le_bytes.h"
#include "common/limits.h"
#include "common/platform.h"
#include "src/allocation.h"
#include "src/rans_bits.h"

#if KESTRINE_SSE2
#include <emmintrin.h>
#endif

namespace kestrine::mclass {
namespace {

constexpr uint32_t kClasses = 17;
constexpr uint32_t kMaxClass = kClasses - 1;
constexpr uint32_t kSymbols = 32;
constexpr uint32_t kScaleBits = 15;
constexpr uint32_t kScale = 1u << kScaleBits;
constexpr uint32_t kStateLow = 1u << 16;
constexpr uint32_t kMinFreq = 1;  // M
constexpr std::size_t kMaxBands = 255;
constexpr std::size_t kBlock = std::size_t{1} << 16;
constexpr std::size_t kHeadFixed = 1 + 4 + 4;  // band count, steps, rANS section length

// Contexts: kRows rows (s >> 1 of the coefficient before) times kParents parent columns.
constexpr uint32_t kRows = kSymbols / 2;
constexpr uint32_t kParents = 6;
constexpr uint32_t kTables = kRows * kParents;

// bit_width(|c|) as the top bit of 2|c| + 1, which is never 0: no branch for c = 0.
inline uint32_t class_of(int16_t c) {
    const int32_t v = c;
    const auto m = static_cast<uint32_t>(v < 0 ? -v : v);
    return static_cast<uint32_t>(31 - __builtin_clz(2 * m + 1));
}

// The largest symbol of a class.
constexpr uint32_t top_symbol(uint32_t k) {
    return k < 2 ? k : 2 * k - 1;
}

// Per symbol: base(s), and the raw bits that follow it (the sign and the bits below t).
struct SymbolTables {
    std::array<uint32_t, kSymbols> base{};
    std::array<uint8_t, kSymbols> raw{};
};

constexpr SymbolTables kSymbol = [] {
    SymbolTables t{};
    t.base[1] = 1;
    t.raw[1] = 1;
    for (uint32_t s = 2; s < kSymbols; ++s) {
        const uint32_t k = (s + 2) / 2;
        t.base[s] = (1u << (k - 1)) + (s & 1) * (1u << (k - 2));
        t.raw[s] = static_cast<uint8_t>(k - 1);
    }
    return t;
}();

// The adaptation rate of a table used `uses` times.
inline uint32_t rate(uint32_t uses) {
    return 4 + (uses >= 16) + (uses >= 64);
}
constexpr uint16_t kMaxUses = 64;

// A table: b[0..32] as above and its use count (saturating at kMaxUses), placed so that
// b[1..32] are four aligned vectors.
struct alignas(64) Cdf {
    uint16_t pad[7];
    uint16_t b[kSymbols + 1];
    uint16_t uses;
};

// A band whose class is at most 8 has symbols 0..15 only: its tables use V = 2 vectors
// (an alphabet of 16), the others V = 4 (32).  The last lane of the alphabet, b[8V], is
// pinned at 2^15 (its target is itself), so the search and the update stay in 8V lanes.
// A band with runs keeps its alphabet's last symbol for the run, so its tables are the
// narrow ones only up to class 7.
constexpr uint32_t vectors_for(uint32_t K, bool runs) {
    return K <= (runs ? 7u : 8u) ? 2 : 4;
}

// Zero runs.  A band of which runs would cover three quarters (the encoder's choice,
// flagged in its class byte) has one more symbol, the last of its alphabet, 8V - 1 (past
// every class the band can hold): kRunLength zero coefficients in one step.  The encoder
// codes it wherever kRunLength zeros follow; the decoder stops a run at the band's end.
// After a run the context row is the run's own (s >> 1 of 8V - 1, a row no class of such
// a band uses).  Measured: runs of 16 beat 4 and 8 in size and speed; a band whose zeros
// come in shorter stretches grew (its zeros then compete with the run symbol).
constexpr std::size_t kRunLength = 16;
constexpr uint8_t kRunsFlag = 0x80;

template <uint32_t V>
constexpr uint32_t kRun = 8 * V - 1;

template <uint32_t V>
struct Targets {
    static constexpr uint32_t kAlphabet = 8 * V;
    alignas(16) std::array<uint16_t, kAlphabet> low;
    alignas(16) std::array<uint16_t, kAlphabet> gap;   // high - low
    alignas(16) std::array<uint16_t, kAlphabet> lane;  // j for lane j - 1
};

template <uint32_t V>
constexpr Targets<V> kTargets = [] {
    Targets<V> t{};
    constexpr uint32_t A = Targets<V>::kAlphabet;
    for (uint32_t j = 1; j < A; ++j) {
        t.low[j - 1] = static_cast<uint16_t>(j * kMinFreq);
        t.gap[j - 1] = static_cast<uint16_t>(kScale - A * kMinFreq);
        t.lane[j - 1] = static_cast<uint16_t>(j);
    }
    t.low[A - 1] = static_cast<uint16_t>(kScale);
    t.lane[A - 1] = static_cast<uint16_t>(A);
    return t;
}();

// A fresh table for a band of class K: its symbols 0..top_symbol(K) share the range
// evenly, the rest of the alphabet (which the band never holds) keep M each.
template <uint32_t V>
Cdf fresh_cdf(uint32_t K) {
    constexpr uint32_t A = 8 * V;
    Cdf t{};
    const uint32_t top = top_symbol(K);
    const uint32_t spread = kScale - (A - 1 - top) * kMinFreq;
    for (uint32_t j = 0; j <= A; ++j) {
        t.b[j] = static_cast<uint16_t>(j <= top + 1 ? j * spread / (top + 1)
                                                    : spread + (j - top - 1) * kMinFreq);
    }
    return t;
}

// b[j] += (target_j - b[j]) >> r for j = 1..8V-1, the targets as coded symbol s decides:
// target_j = low_j + (j > s ? gap : 0).
template <uint32_t V>
[[gnu::always_inline]] inline void update(Cdf& t, uint32_t s) {
    const uint32_t r = rate(t.uses);
    t.uses = static_cast<uint16_t>(t.uses + (t.uses < kMaxUses));
    const Targets<V>& c = kTargets<V>;
#if KESTRINE_SSE2
    const __m128i sv = _mm_set1_epi16(static_cast<int16_t>(s));
    const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(r));
#pragma GCC unroll 4
    for (uint32_t v = 0; v < V; ++v) {
        auto* at = reinterpret_cast<__m128i*>(t.b + 1 + 8 * v);
        const auto* lane = reinterpret_cast<const __m128i*>(c.lane.data() + 8 * v);
        const auto* low = reinterpret_cast<const __m128i*>(c.low.data() + 8 * v);
        const auto* gap = reinterpret_cast<const __m128i*>(c.gap.data() + 8 * v);
        const __m128i b = _mm_load_si128(at);
        const __m128i above = _mm_cmpgt_epi16(_mm_load_si128(lane), sv);
        const __m128i target =
            _mm_add_epi16(_mm_load_si128(low), _mm_and_si128(above, _mm_load_si128(gap)));
        _mm_store_si128(at, _mm_add_epi16(b, _mm_sra_epi16(_mm_sub_epi16(target, b), shift)));
    }
#else
    for (uint32_t j = 1; j < 8 * V; ++j) {
        const int32_t target = c.low[j - 1] + (j > s ? c.gap[j - 1] : 0);
        const int32_t b = t.b[j];
        t.b[j] = static_cast<uint16_t>(b + ((target - b) >> r));
    }
#endif
}

// The symbol owning q in 0..2^15-1: the number of b[1..8V-1] at or below q.
template <uint32_t V>
[[gnu::always_inline]] inline uint32_t find(const Cdf& t, uint32_t q) {
#if KESTRINE_SSE2
    const __m128i qv = _mm_set1_epi16(static_cast<int16_t>(q));
    const auto* v = reinterpret_cast<const __m128i*>(t.b + 1);
    auto above = static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(
        _mm_cmpgt_epi16(_mm_load_si128(v), qv), _mm_cmpgt_epi16(_mm_load_si128(v + 1), qv))));
    if constexpr (V == 4) {
        above |= static_cast<uint32_t>(
                     _mm_movemask_epi8(_mm_packs_epi16(_mm_cmpgt_epi16(_mm_load_si128(v + 2), qv),
                                                       _mm_cmpgt_epi16(_mm_load_si128(v + 3), qv))))
                 << 16;
    }
    // The last lane (b[8V] = 2^15, negative as a signed lane) is forced to "above".
    return static_cast<uint32_t>(std::countr_zero(above | 1u << (8 * V - 1)));
#else
    uint32_t s = 0;
    for (uint32_t j = 1; j < 8 * V; ++j) {
        s += t.b[j] <= q;
    }
    return s;
#endif
}

// One band's tables, and the update still to apply.
template <uint32_t V>
struct Model {
    std::array<Cdf, kTables> cdf;
    Cdf* pending = nullptr;
    uint32_t pending_symbol = 0;

    void reset(uint32_t K, bool runs) {
        cdf.fill(fresh_cdf<V>(runs ? (kRun<V> + 1) / 2 : K));
        pending = nullptr;
    }

    // Applies the previous coefficient's update and queues this one's.
    [[gnu::always_inline]] void defer(Cdf& t, uint32_t s) {
        if (pending != nullptr) {
            update<V>(*pending, pending_symbol);
        }
        pending = &t;
        pending_symbol = s;
    }
};

// The bands in coding order, and each one's parent (or -1).
struct Order {
    std::array<uint8_t, kMaxBands> band{};
    std::array<int16_t, kMaxBands> parent{};
};

Order coding_order(std::size_t bands) {
    Order o;
    if (bands == 0) {
        return o;
    }
    o.parent[0] = -1;
    for (std::size_t i = 1; i < bands; ++i) {
        const std::size_t b = bands - i;
        o.band[i] = static_cast<uint8_t>(b);
        o.parent[i] = static_cast<int16_t>(b + 1 < bands ? b + 1 : -1);
    }
    return o;
}

// A band's view of its parent: its coefficients (empty: none) and the column of each
// parent class, the parent band's top kParents - 1 classes apart and the rest as 0
// (a lookup: as arithmetic the compiler branches on it).
struct Parent {
    std::span<const int16_t> band;
    std::array<uint8_t, kClasses> column_of{};

    Parent(std::span<const int16_t> parent, uint32_t parent_class) : band(parent) {
        const uint32_t floor = parent_class >= kParents ? parent_class - (kParents - 1) : 0;
        for (uint32_t k = 0; k < kClasses; ++k) {
            column_of[k] = static_cast<uint8_t>(std::min(k > floor ? k - floor : 0, kParents - 1));
        }
    }

    // The columns of positions first .. first + n - 1, into out.  Worked out ahead of the
    // coder's loop, which has no registers to spare for them.
    void columns(std::size_t first, std::size_t n, uint8_t* out) const {
        if (band.empty()) {
            std::fill_n(out, n, uint8_t{0});
            return;
        }
        const std::size_t last = band.size() - 1;
        for (std::size_t i = 0; i < n; ++i) {
            out[i] = column_of[class_of(band[std::min((first + i) >> 1, last)])];
        }
    }
};

// Coefficients whose parent columns are worked out at a time.
constexpr std::size_t kColumnRun = 256;

// The columns of positions first .. first + n - 1 for a loop that skips ahead.
class Columns {
  public:
    Columns(const Parent& parent, std::size_t first, std::size_t n)
        : parent_(parent), first_(first), n_(n) {}

    // The column of position first + i.
    [[gnu::always_inline]] uint32_t at(std::size_t i) {
        if (i - base_ >= kColumnRun) {
            base_ = i;
            parent_.columns(first_ + i, std::min(kColumnRun, n_ - i), columns_.data());
        }
        return columns_[i - base_];
    }

  private:
    const Parent& parent_;
    std::size_t first_;
    std::size_t n_;
    std::size_t base_ = 0 - kColumnRun;
    std::array<uint8_t, kColumnRun> columns_{};
};

inline bool zero_run(const int16_t* c) {
    uint64_t words[kRunLength / 4];
    std::copy_n(reinterpret_cast<const uint8_t*>(c), sizeof words,
                reinterpret_cast<uint8_t*>(words));
    return (words[0] | words[1] | words[2] | words[3]) == 0;
}

// The coefficients that runs would cover, run by run from the band's start as the encoder
// codes them.
inline std::size_t run_cover(std::span<const int16_t> band) {
    std::size_t covered = 0;
    for (std::size_t i = 0; i < band.size();) {
        if (band.size() - i >= kRunLength && zero_run(band.data() + i)) {
            covered += kRunLength;
            i += kRunLength;
        } else {
            ++i;
        }
    }
    return covered;
}

// Calls step(i, columns[i - base]) for i in 0..n-1, the columns of positions first + i.
template <class Step>
[[gnu::always_inline]] inline void with_columns(const Parent& parent, std::size_t first,
                                                std::size_t n, Step step) {
    std::array<uint8_t, kColumnRun> columns;
    for (std::size_t base = 0; base < n; base += kColumnRun) {
        const std::size_t m = std::min(kColumnRun, n - base);
        parent.columns(first + base, m, columns.data());
        for (std::size_t i = 0; i < m; ++i) {
            step(base + i, columns[i]);
        }
    }
}

// ---------------------------------------------------------------------------------------
// Encoder

// x div f by a multiplication: with r = ceil(2^47 / f) = 2^47 / f + e (0 <= e < 1),
//   x * r / 2^47 = x / f + x * e / 2^47,  and  x * e / 2^47 < x / 2^47 < 1 / f
// because the step only meets x < f * 2^17 <= 2^47 / f (f <= 2^15).  The fraction of x / f
// is at most (f - 1) / f, so the floor is x div f exactly.  The product fits 64 bits:
// x * r <= (f * 2^17 - 1)(2^47 + f - 1) / f < 2^64 while f * (f - 1) < 2^30.
constexpr uint32_t kReciprocalShift = 47;
constexpr auto kReciprocal = [] {
    std::array<uint64_t, kScale + 1> r{};
    for (uint64_t f = 1; f <= kScale; ++f) {
        r[f] = ((uint64_t{1} << kReciprocalShift) + f - 1) / f;
    }
    return r;
}();

// x = C(s, x) for the record start | frequency << 16, after shifting out a word if
// x >= f * 2^17 (a branch: measured faster than moves, the chain being the multiplies).
[[gnu::always_inline]] inline void put(uint32_t& x, uint32_t rec, uint16_t*& out) {
    const uint32_t start = rec & 0xFFFF;
    const uint32_t freq = rec >> 16;
    if (x >= freq << 17) {
        *--out = static_cast<uint16_t>(x);
        x >>= 16;
    }
    const auto q = static_cast<uint32_t>((uint64_t{x} * kReciprocal[freq]) >> kReciprocalShift);
    x = x + start + q * (kScale - freq);
}

// Raw bits into a buffer of the worst case (16 bits a coefficient, and 8 spare bytes), of
// which only the pages written are touched.  Each put stores the whole buffer and keeps
// its last partial byte: no branch on when a word fills, which is every few coefficients
// at random.
struct BitWriter {
    std::unique_ptr<uint8_t[]> bytes;
    std::size_t size = 0;  // whole bytes written
    uint64_t buffer = 0;   // the bits not yet whole bytes, from bit 0
    uint32_t count = 0;    // 0..7

    // Appends the n <= 16 low bits of v.
    [[gnu::always_inline]] void put(uint32_t v, uint32_t n) {
        buffer |= uint64_t{v} << count;
        count += n;
        store_le32(bytes.get() + size, static_cast<uint32_t>(buffer));
        size += count >> 3;
        buffer >>= count & ~7u;
        count &= 7;
    }

    void finish() {
        if (count != 0) {
            bytes[size++] = static_cast<uint8_t>(buffer);
            count = 0;
        }
    }
};

struct Encoder {
    std::unique_ptr<uint32_t[]> records;  // one per coefficient of a block
    std::unique_ptr<uint16_t[]> words;    // the block's words, written downward
    std::size_t filled = 0;               // coefficients recorded in the block
    std::vector<uint8_t> rans;
    BitWriter raw;
    uint64_t steps = 0;

    // Packs the block's records, last first, and appends the block.
    void flush_block() {
        if (filled == 0) {
            return;
        }
        uint16_t* const end = words.get() + kBlock;
        uint16_t* out = end;
        // x is the state of the position being packed, y the other.
        uint32_t x = kStateLow;
        uint32_t y = kStateLow;
        for (std::size_t i = filled; i-- > 0;) {
            put(x, records[i], out);
            std::swap(x, y);
        }
        // After the last swap y holds the state of position 0 (even), x that of 1.
        const std::size_t at = rans.size();
        const auto count = static_cast<std::size_t>(end - out);
        rans.resize(at + 8 + 2 * count);
        store_le32(rans.data() + at, y);
        store_le32(rans.data() + at + 4, x);
        uint8_t* o = rans.data() + at + 8;
        for (std::size_t i = 0; i < count; ++i) {
            store_le16(o + 2 * i, out[i]);
        }
        filled = 0;
    }

    // The symbol of c; its raw bits go out at once.
    [[gnu::always_inline]] uint32_t symbol(int16_t c) {
        const int32_t v = c;
        const auto mag = static_cast<uint32_t>(v < 0 ? -v : v);
        const uint32_t k = class_of(c);
        const uint32_t below = k < 2 ? 0 : k - 2;  // bits below t
        const uint32_t s = k < 2 ? k : 2 * k - 2 + ((mag >> below) & 1);
        const uint32_t sign = static_cast<uint32_t>(v) >> 31;
        raw.put(sign | (mag & ((1u << below) - 1)) << 1, kSymbol.raw[s]);
        return s;
    }

    // Records symbol s of table t, packing the block when it is full.
    template <uint32_t V>
    [[gnu::always_inline]] void step(Cdf& t, uint32_t s, Model<V>& m) {
        const uint32_t start = t.b[s];
        records[filled] = start | (t.b[s + 1] - start) << 16;
        m.defer(t, s);
        if (++filled == kBlock) {
            flush_block();
        }
    }

    template <uint32_t V>
    void code_band(std::span<const int16_t> band, const Parent& parent, Model<V>& m) {
        uint32_t prev = 0;
        steps += band.size();
        with_columns(parent, 0, band.size(), [&](std::size_t i, uint32_t column) {
            const uint32_t s = symbol(band[i]);
            step(m.cdf[(prev >> 1) * kParents + column], s, m);
            prev = s;
        });
    }

    // The same for a band with runs.
    template <uint32_t V>
    void code_runs(std::span<const int16_t> band, const Parent& parent, Model<V>& m) {
        Columns columns(parent, 0, band.size());
        uint32_t prev = 0;
        for (std::size_t i = 0; i < band.size(); ++steps) {
            Cdf& t = m.cdf[(prev >> 1) * kParents + columns.at(i)];
            const bool run = band.size() - i >= kRunLength && zero_run(band.data() + i);
            const uint32_t s = run ? kRun<V> : symbol(band[i]);
            i += run ? kRunLength : 1;
            step(t, s, m);
            prev = s;
        }
    }
};

// ---------------------------------------------------------------------------------------
// Decoder

struct BitReader {
    uint64_t buffer = 0;
    uint32_t count = 0;
    const uint8_t* pos = nullptr;
    const uint8_t* begin = nullptr;
    const uint8_t* end = nullptr;
    bool overrun = false;

    // Keeps at least 16 bits in the buffer, zeros past the end (flagged when used).
    [[gnu::always_inline]] void refill() {
        if (end - pos >= 8) {
            buffer |= (load_le32(pos) | uint64_t{load_le32(pos + 4)} << 32) << count;
            pos += (63 - count) >> 3;
            count |= 56;
            return;
        }
        while (count <= 56 && pos != end) {
            buffer |= uint64_t{*pos++} << count;
            count += 8;
        }
    }

    // The next n <= 16 bits, with 8 bytes readable at pos: refills without a branch (the
    // bits past `count` that the load brings are loaded again, the same, next time).
    [[gnu::always_inline]] uint32_t get_fast(uint32_t n) {
        buffer |= (load_le32(pos) | uint64_t{load_le32(pos + 4)} << 32) << count;
        pos += (63 - count) >> 3;
        count |= 56;
        const auto v = static_cast<uint32_t>(buffer & ((uint64_t{1} << n) - 1));
        buffer >>= n;
        count -= n;
        return v;
    }

    // The next n <= 16 bits.
    [[gnu::always_inline]] uint32_t get(uint32_t n) {
        if (count < n) [[unlikely]] {
            refill();
            if (count < n) {
                overrun = true;
                count = n;
            }
        }
        const auto v = static_cast<uint32_t>(buffer & ((uint64_t{1} << n) - 1));
        buffer >>= n;
        count -= n;
        return v;
    }

    // Bytes holding the bits read.
    std::size_t used() const { return (static_cast<std::size_t>(pos - begin) * 8 - count + 7) / 8; }
};

struct RansReader {
    const uint8_t* pos = nullptr;
    const uint8_t* end = nullptr;
    bool overrun = false;

    // The same with 2 bytes readable at pos, without a branch: the refill is about one
    // step in eight, at random, so a branch on it would be mispredicted often.
    [[gnu::always_inline]] void refill_fast(uint32_t& x) {
        const uint32_t need = x < kStateLow;
        x = rans::select(need, (x << 16) | load_le16(pos), x);
        pos += 2 * need;
    }

    // x = x * 2^16 + the next word, once x has fallen below 2^16.
    [[gnu::always_inline]] void refill(uint32_t& x) {
        if (x < kStateLow) [[unlikely]] {
            uint32_t word = 0;
            if (end - pos >= 2) {
                word = load_le16(pos);
                pos += 2;
            } else {
                overrun = true;
            }
            x = (x << 16) | word;
        }
    }
};

// The most a coefficient reads: one word, and 15 raw bits.
constexpr std::size_t kRansPerCoefficient = 2;
constexpr std::size_t kRawPerCoefficient = 2;

struct Decoder {
    RansReader in;
    BitReader raw;
    uint32_t x = 0;             // the state of the next coefficient
    uint32_t y = 0;             // the other
    std::size_t left = 0;       // steps left in the block
    std::size_t remaining = 0;  // steps left in the stream
    bool bad_state = false;

    bool open_block() {
        if (remaining == 0) {
            bad_state = true;
            return false;
        }
        if (in.end - in.pos < 8) {
            in.overrun = true;
            return false;
        }
        x = load_le32(in.pos);
        y = load_le32(in.pos + 4);
        in.pos += 8;
        left = std::min(kBlock, remaining);
        bad_state |= x < kStateLow || y < kStateLow;
        return true;
    }

    void close_block() {
        // Both states are back where the encoder started them.
        bad_state |= x != kStateLow || y != kStateLow;
    }

    // Decodes n coefficients of a band (within one block), from position `first`, `prev`
    // the symbol before.  Checked: any stream; unchecked: at least
    // kRansPerCoefficient * n + 2 bytes of words and kRawPerCoefficient * n + 8 bytes of
    // raw bits left.
    // One step: the symbol of table t, with state x.
    template <bool Checked, uint32_t V>
    [[gnu::always_inline]] static uint32_t symbol(Cdf& t, uint32_t& x, RansReader& r, Model<V>& m) {
        const uint32_t q = x & (kScale - 1);
        const uint32_t s = find<V>(t, q);
        const uint32_t start = t.b[s];
        x = (t.b[s + 1] - start) * (x >> kScaleBits) + q - start;
        if constexpr (Checked) {
            r.refill(x);
        } else {
            r.refill_fast(x);
        }
        m.defer(t, s);
        return s;
    }

    // The coefficient of symbol s (not a run), from its raw bits.  The encoder never
    // writes +32768, but a stream may: it wraps modulo 2^16.
    template <bool Checked>
    [[gnu::always_inline]] static int16_t coefficient(uint32_t s, BitReader& b) {
        const uint32_t n_raw = kSymbol.raw[s];
        const uint32_t bits = Checked ? b.get(n_raw) : b.get_fast(n_raw);
        const uint32_t mag = kSymbol.base[s] + (bits >> 1);
        const uint32_t sign = bits & 1;
        return static_cast<int16_t>(static_cast<uint16_t>((mag ^ (0u - sign)) + sign));
    }

    template <bool Checked, uint32_t V>
    void run(int16_t* out, std::size_t n, const Parent& parent, std::size_t first, uint32_t& prev,
             Model<V>& m) {
        RansReader r = in;
        BitReader b = raw;
        uint32_t xa = x;
        uint32_t xb = y;
        uint32_t s = prev;
        with_columns(parent, first, n, [&](std::size_t i, uint32_t column) {
            s = symbol<Checked>(m.cdf[(s >> 1) * kParents + column], xa, r, m);
            out[i] = coefficient<Checked>(s, b);
            std::swap(xa, xb);
        });
        in = r;
        raw = b;
        x = xa;
        y = xb;
        prev = s;
    }

    // Runs unchecked while the bytes left allow, then checked.
    template <uint32_t V>
    void run_any(int16_t* out, std::size_t n, const Parent& parent, std::size_t first,
                 uint32_t& prev, Model<V>& m) {
        std::size_t done = 0;
        for (;;) {
            const auto words = static_cast<std::size_t>(in.end - in.pos);
            const auto bytes = static_cast<std::size_t>(raw.end - raw.pos);
            std::size_t fast = 0;
            if (words >= 2 && bytes >= 8) {
                fast = std::min({n - done, (words - 2) / kRansPerCoefficient,
                                 (bytes - 8) / kRawPerCoefficient});
            }
            if (fast < 16) {
                break;
            }
            run<false, V>(out + done, fast, parent, first + done, prev, m);
            done += fast;
        }
        run<true, V>(out + done, n - done, parent, first + done, prev, m);
    }

    // Decodes up to n coefficients of a band with runs, from position `first`, in at most
    // `most` steps; returns the coefficients and the steps.  Unchecked: at least
    // kRansPerCoefficient * most + 2 bytes of words and kRawPerCoefficient * most + 8
    // bytes of raw bits left.
    template <bool Checked, uint32_t V>
    std::pair<std::size_t, std::size_t> run_runs(int16_t* out, std::size_t n, std::size_t most,
                                                 const Parent& parent, std::size_t first,
                                                 uint32_t& prev, Model<V>& m) {
        RansReader r = in;
        BitReader b = raw;
        uint32_t xa = x;
        uint32_t xb = y;
        uint32_t s = prev;
        Columns columns(parent, first, n);
        std::size_t i = 0;
        std::size_t steps = 0;
        for (; i < n && steps < most; ++steps) {
            s = symbol<Checked>(m.cdf[(s >> 1) * kParents + columns.at(i)], xa, r, m);
            std::swap(xa, xb);
            if (s == kRun<V>) {
                const std::size_t zeros = std::min(kRunLength, n - i);
                std::fill_n(out + i, zeros, int16_t{0});
                i += zeros;
            } else {
                out[i++] = coefficient<Checked>(s, b);
            }
        }
        in = r;
        raw = b;
        x = xa;
        y = xb;
        prev = s;
        return {i, steps};
    }

    // Decodes a band of class K, block by block; false if the stream ends first.
    template <uint32_t V>
    bool band(std::span<int16_t> out, const Parent& parent, uint32_t K, bool runs, Model<V>& m) {
        m.reset(K, runs);
        if (runs) {
            return band_runs(out, parent, m);
        }
        uint32_t prev = 0;
        std::size_t done = 0;
        while (done < out.size()) {
            if (left == 0 && !open_block()) {
                return false;
            }
            const std::size_t n = std::min(left, out.size() - done);
            run_any(out.data() + done, n, parent, done, prev, m);
            done += n;
            left -= n;
            remaining -= n;
            if (left == 0) {
                close_block();
            }
        }
        return true;
    }

    template <uint32_t V>
    bool band_runs(std::span<int16_t> out, const Parent& parent, Model<V>& m) {
        uint32_t prev = 0;
        std::size_t done = 0;
        while (done < out.size()) {
            if (left == 0 && !open_block()) {
                return false;
            }
            const auto words = static_cast<std::size_t>(in.end - in.pos);
            const auto bytes = static_cast<std::size_t>(raw.end - raw.pos);
            std::size_t fast = 0;
            if (words >= 2 && bytes >= 8) {
                fast = std::min(
                    {left, (words - 2) / kRansPerCoefficient, (bytes - 8) / kRawPerCoefficient});
            }
            const auto [coefficients, steps] =
                fast >= 16 ? run_runs<false, V>(out.data() + done, out.size() - done, fast, parent,
                                                done, prev, m)
                           : run_runs<true, V>(out.data() + done, out.size() - done, left, parent,
                                               done, prev, m);
            done += coefficients;
            left -= steps;
            remaining -= steps;
            if (left == 0) {
                close_block();
            }
        }
        return true;
    }
};

struct Head {
    std::array<uint32_t, kMaxBands> classes{};
    std::array<bool, kMaxBands> runs{};
    std::size_t steps = 0;
    std::size_t rans_at = 0;
    std::size_t rans_length = 0;
};

std::expected<Head, MclassError> read_head(std::span<const uint8_t> stream, std::size_t bands) {
    if (stream.empty()) {
        return std::unexpected(MclassError::StreamTruncated);
    }
    if (stream[0] != bands) {
        return std::unexpected(MclassError::InconsistentLength);
    }
    if (stream.size() < kHeadFixed + bands) {
        return std::unexpected(MclassError::StreamTruncated);
    }
    Head head;
    for (std::size_t b = 0; b < bands; ++b) {
        head.classes[b] = stream[1 + b] & ~kRunsFlag;
        head.runs[b] = (stream[1 + b] & kRunsFlag) != 0;
        if (head.classes[b] > kMaxClass) {
            return std::unexpected(MclassError::CorruptStream);
        }
    }
    head.steps = load_le32(stream.data() + 1 + bands);
    head.rans_at = 1 + bands + 8;
    head.rans_length = load_le32(stream.data() + 1 + bands + 4);
    if (head.rans_length > stream.size() - head.rans_at) {
        return std::unexpected(MclassError::StreamTruncated);
    }
    return head;
}

}  // namespace

std::string_view message(MclassError error) noexcept {
    static constexpr std::array<std::string_view, 4> kTexts = {
        "Stream truncated",                           // StreamTruncated
        "Inconsistent length in coefficient stream",  // InconsistentLength
        "More than 255 bands",                        // TooManyBands
        "Corrupt coefficient stream",                 // CorruptStream
    };
    return rans::error_text(error, kTexts);
}

std::expected<std::vector<uint8_t>, MclassError> encode_coeffs(
    std::span<const std::span<const int16_t>> bands) {
    const std::size_t count = bands.size();
    if (count > kMaxBands) {
        return std::unexpected(MclassError::TooManyBands);
    }
    // The approximation is coded as differences (modulo 2^16) of neighbours.
    std::vector<int16_t> steps;
    std::array<std::span<const int16_t>, kMaxBands> coded;
    std::copy(bands.begin(), bands.end(), coded.begin());
    if (count != 0) {
        steps.resize(bands[0].size());
        uint16_t last = 0;
        for (std::size_t i = 0; i < steps.size(); ++i) {
            const auto c = static_cast<uint16_t>(bands[0][i]);
            steps[i] = static_cast<int16_t>(static_cast<uint16_t>(c - last));
            last = c;
        }
        coded[0] = steps;
    }
    std::array<uint32_t, kMaxBands> classes{};
    std::array<bool, kMaxBands> runs{};
    uint64_t total = 0;
    for (std::size_t b = 0; b < count; ++b) {
        uint32_t bits = 0;
        std::size_t zeros = 0;
        for (const int16_t c : coded[b]) {
            const int32_t v = c;
            bits |= static_cast<uint32_t>(v < 0 ? -v : v);
            zeros += c == 0;
        }
        classes[b] = static_cast<uint32_t>(std::bit_width(bits));
        runs[b] = classes[b] != 0 && 4 * zeros >= 3 * coded[b].size() &&
                  4 * run_cover(coded[b]) >= 3 * coded[b].size();
        if (classes[b] != 0) {
            total += coded[b].size();
        }
    }
    if (total > kMaxSize32 / 2) {
        throw std::bad_alloc();
    }
    Encoder enc;
    enc.raw.bytes =
        std::make_unique_for_overwrite<uint8_t[]>(static_cast<std::size_t>(2 * total + 8));
    const std::size_t block = static_cast<std::size_t>(std::min<uint64_t>(total, kBlock));
    enc.records = std::make_unique_for_overwrite<uint32_t[]>(std::max<std::size_t>(block, 1));
    enc.words = std::make_unique_for_overwrite<uint16_t[]>(kBlock);
    auto narrow = std::make_unique<Model<2>>();
    auto wide = std::make_unique<Model<4>>();
    const Order order = coding_order(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t b = order.band[i];
        if (classes[b] == 0) {
            continue;
        }
        const int p = order.parent[i];
        const Parent parent = p < 0 ? Parent({}, 0) : Parent(coded[p], classes[p]);
        const auto code = [&](auto& model) {
            model.reset(classes[b], runs[b]);
            if (runs[b]) {
                enc.code_runs(coded[b], parent, model);
            } else {
                enc.code_band(coded[b], parent, model);
            }
        };
        if (vectors_for(classes[b], runs[b]) == 2) {
            code(*narrow);
        } else {
            code(*wide);
        }
    }
    enc.flush_block();
    enc.raw.finish();
    const uint64_t size = kHeadFixed + count + enc.rans.size() + enc.raw.size;
    if (size > kMaxSize32) {
        throw std::bad_alloc();
    }
    std::vector<uint8_t> stream(static_cast<std::size_t>(size));
    uint8_t* o = stream.data();
    *o++ = static_cast<uint8_t>(count);
    for (std::size_t b = 0; b < count; ++b) {
        *o++ = static_cast<uint8_t>(classes[b] | (runs[b] ? kRunsFlag : 0));
    }
    store_le32(o, static_cast<uint32_t>(enc.steps));
    o += 4;
    store_le32(o, static_cast<uint32_t>(enc.rans.size()));
    o += 4;
    o = std::copy(enc.rans.begin(), enc.rans.end(), o);
    std::copy_n(enc.raw.bytes.get(), enc.raw.size, o);
    return stream;
}

std::expected<void, MclassError> decode_coeffs_into(std::span<const uint8_t> stream,
                                                    std::span<const std::size_t> band_lengths,
                                                    std::span<int16_t> out) {
    uint64_t total = 0;
    for (const std::size_t n : band_lengths) {
        if (n > out.size() || total + n > out.size()) {
            return std::unexpected(MclassError::InconsistentLength);
        }
        total += n;
    }
    if (total != out.size()) {
        return std::unexpected(MclassError::InconsistentLength);
    }
    const std::size_t count = band_lengths.size();
    auto head = read_head(stream, count);
    if (!head) {
        return std::unexpected(head.error());
    }
    std::array<std::span<int16_t>, kMaxBands> spans;
    std::size_t at = 0;
    std::size_t coded = 0;
    for (std::size_t b = 0; b < count; ++b) {
        spans[b] = out.subspan(at, band_lengths[b]);
        at += band_lengths[b];
        coded += head->classes[b] != 0 ? band_lengths[b] : 0;
    }

    Decoder dec;
    dec.in.pos = stream.data() + head->rans_at;
    dec.in.end = dec.in.pos + head->rans_length;
    dec.raw.begin = dec.raw.pos = dec.in.end;
    dec.raw.end = stream.data() + stream.size();
    // Every step codes one coefficient or more.
    if (head->steps > coded) {
        return std::unexpected(MclassError::CorruptStream);
    }
    dec.remaining = head->steps;
    auto narrow = std::make_unique<Model<2>>();
    auto wide = std::make_unique<Model<4>>();
    const Order order = coding_order(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t b = order.band[i];
        const std::span<int16_t> band = spans[b];
        if (head->classes[b] == 0) {
            std::fill(band.begin(), band.end(), int16_t{0});
            continue;
        }
        const int p = order.parent[i];
        const Parent parent = p < 0 ? Parent({}, 0) : Parent(spans[p], head->classes[p]);
        const uint32_t K = head->classes[b];
        const bool runs = head->runs[b];
        const bool complete = vectors_for(K, runs) == 2 ? dec.band(band, parent, K, runs, *narrow)
                                                        : dec.band(band, parent, K, runs, *wide);
        if (!complete) {
            return std::unexpected(dec.in.overrun ? MclassError::StreamTruncated
                                                  : MclassError::CorruptStream);
        }
        if (b == 0) {
            uint16_t last = 0;
            for (int16_t& c : band) {
                last = static_cast<uint16_t>(last + static_cast<uint16_t>(c));
                c = static_cast<int16_t>(last);
            }
        }
    }
    if (dec.in.overrun || dec.raw.overrun) {
        return std::unexpected(MclassError::StreamTruncated);
    }
    // The encoder leaves nothing over: a stream with words or bytes to spare is not its.
    if (dec.bad_state || dec.remaining != 0 || dec.in.pos != dec.in.end ||
        dec.raw.used() != static_cast<std::size_t>(dec.raw.end - dec.raw.begin)) {
        return std::unexpected(MclassError::CorruptStream);
    }
    return {};
}

}  // namespace kestrine::mclass
