// Context-model coder speed on wavelet-like bands, beside a plain copy of the same data.
//
// The bands imitate a 10-level decomposition of ~1M samples quantised at a fine scale:
// one wide approximation band, then detail bands from the finest (many small,
// Laplacian-like values, width ~4) to the coarsest (few large ones, width ~12).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <span>
#include <vector>

#include "src/cmodel.h"

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
// Only x86 builds define this, and ticks() checks it. Elsewhere ticks() returns 0, and
// set_counters then leaves out the tsc/decision counter.
#define KESTRINE_HAVE_TSC 1
#endif

namespace {

using kestrine::cmodel::decode_coeffs;
using kestrine::cmodel::decode_coeffs_into;
using kestrine::cmodel::encode_coeffs;

// Fixture built once and shared by every benchmark. views are spans into the vectors held in
// bands, so bands must not change once the views exist. lengths and flat list the bands in the
// same order: lengths is what the decoders need, and flat is the reference that decoded output is
// compared against. stream is encoded once for the decode benchmarks. decisions is the total of
// count_decisions over all bands.
struct Corpus {
    std::vector<std::vector<int16_t>> bands;
    std::vector<std::span<const int16_t>> views;
    std::vector<std::size_t> lengths;
    std::vector<int16_t> flat;
    std::vector<uint8_t> stream;
    double decisions = 0;
};

// Each magnitude is an exponential draw with mean scale, floored and capped at 32767, and gets a
// random sign. With scale 1.1, P(value 0) = 1 − e^(−1/1.1) ≈ 0.60, so the finest band is mostly
// zeros.
std::vector<int16_t> laplacian(std::mt19937& rng, std::size_t n, double scale) {
    std::exponential_distribution<double> mag(1.0 / scale);
    std::bernoulli_distribution neg(0.5);
    std::vector<int16_t> band(n);
    for (int16_t& c : band) {
        const double v = std::min(std::floor(mag(rng)), 32767.0);
        c = static_cast<int16_t>(neg(rng) ? -v : v);
    }
    return band;
}

// Decisions the coder makes: one zero flag per value, sign and w bits per non-zero.
double count_decisions(const std::vector<int16_t>& band) {
    // w is the bit width of the largest magnitude in the whole band, not of each value. Example:
    // band {0, 5, −2, 0} has largest 5, so w = 3, and decisions = 4 + 2·(1+3) = 12.
    uint32_t largest = 0;
    double nonzero = 0;
    for (int16_t c : band) {
        largest = std::max(largest, static_cast<uint32_t>(std::abs(int32_t{c})));
        nonzero += c != 0;
    }
    // An all-zero band gets w = 1, but nonzero is 0 then, so it counts one decision per value.
    const uint32_t w = largest == 0 ? 1 : static_cast<uint32_t>(std::bit_width(largest));
    return static_cast<double>(band.size()) + nonzero * (1 + w);
}

// Built on the first call only. The approximation has 2^20>>10 = 1024 Gaussian samples, rounded
// and clamped to int16. Detail level L has 2^20>>L samples at scale 1.1·2^(L−1): level 1 has
// 524288 values at scale 1.1, and level 10 has 1024 values at scale 563.2. Altogether 1024 + (2^20
// − 1024) = 2^20 coefficients.
const Corpus& corpus() {
    static const Corpus c = [] {
        Corpus k;
        std::mt19937 rng(2024);
        constexpr int kLevels = 10;
        constexpr std::size_t kSamples = 1 << 20;
        std::normal_distribution<double> approx(0.0, 3000.0);
        std::vector<int16_t> a(kSamples >> kLevels);
        for (int16_t& v : a) {
            v = static_cast<int16_t>(std::clamp(std::round(approx(rng)), -32768.0, 32767.0));
        }
        k.bands.push_back(std::move(a));
        for (int level = 1; level <= kLevels; ++level) {
            k.bands.push_back(laplacian(rng, kSamples >> level, 1.1 * std::ldexp(1.0, level - 1)));
        }
        for (const auto& band : k.bands) {
            k.views.emplace_back(band);
            k.lengths.push_back(band.size());
            k.flat.insert(k.flat.end(), band.begin(), band.end());
            k.decisions += count_decisions(band);
        }
        // Encoded once here, so the decode benchmarks time decoding only.
        k.stream = encode_coeffs(k.views).value();
        return k;
    }();
    return c;
}

// Throughput counters shared by every benchmark: decisions/s and input MB/s.
void set_counters(benchmark::State& state, const Corpus& c, uint64_t tsc) {
    // kIsRate divides the total decisions over all iterations by the elapsed time. The tick delta
    // covers the whole loop, so tsc/decision is that delta over the same total.
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["decisions/s"] =
        benchmark::Counter(c.decisions * iterations, benchmark::Counter::kIsRate);
    state.counters["decisions/coef"] = c.decisions / static_cast<double>(c.flat.size());
    state.counters["stream_bytes"] = static_cast<double>(c.stream.size());
    state.SetBytesProcessed(state.iterations() *
                            static_cast<int64_t>(c.flat.size() * sizeof(int16_t)));
    if (tsc != 0) {
        state.counters["tsc/decision"] = static_cast<double>(tsc) / (c.decisions * iterations);
    }
}

uint64_t ticks() {
#ifdef KESTRINE_HAVE_TSC
    return __rdtsc();
#else
    return 0;
#endif
}

// A new stream is allocated on every iteration, so allocation is part of the encode time.
void BM_Encode(benchmark::State& state) {
    const Corpus& c = corpus();
    const uint64_t start = ticks();
    for (auto _ : state) {
        auto stream = encode_coeffs(c.views).value();
        benchmark::DoNotOptimize(stream.data());
    }
    set_counters(state, c, ticks() - start);
}

// Decodes into one buffer allocated before the loop, so no allocation is timed.
void BM_DecodeInto(benchmark::State& state) {
    const Corpus& c = corpus();
    std::vector<int16_t> out(c.flat.size());
    const uint64_t start = ticks();
    for (auto _ : state) {
        auto result = decode_coeffs_into(c.stream, c.lengths, out);
        benchmark::DoNotOptimize(result);
        benchmark::DoNotOptimize(out.data());
    }
    set_counters(state, c, ticks() - start);
    // The check runs after the loop so it is not timed, and it covers only the last iteration's
    // output.
    if (out != c.flat) {
        state.SkipWithError("decoded coefficients differ");
    }
}

// Lets the decoder allocate its own result on each iteration. The output is not checked against
// flat.
void BM_DecodeNested(benchmark::State& state) {
    const Corpus& c = corpus();
    const uint64_t start = ticks();
    for (auto _ : state) {
        auto result = decode_coeffs(c.stream, c.lengths);
        benchmark::DoNotOptimize(result);
    }
    set_counters(state, c, ticks() - start);
}

// Memory baseline: it reports bytes only, with no decision or tick counters. ClobberMemory keeps
// the copy from being dropped as dead stores.
void BM_Copy(benchmark::State& state) {
    const Corpus& c = corpus();
    std::vector<int16_t> out(c.flat.size());
    for (auto _ : state) {
        std::memcpy(out.data(), c.flat.data(), c.flat.size() * sizeof(int16_t));
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() *
                            static_cast<int64_t>(c.flat.size() * sizeof(int16_t)));
}

// On a shared machine the best of several short runs is the figure that means
// something: report the minimum (times) and the maximum (rates) of the repetitions.
void configure(benchmark::internal::Benchmark* b) {
    // Each of the 5 repetitions runs for at least 0.2 s. Only the aggregates are printed: the
    // library's defaults plus the min and max added below.
    b->MinTime(0.2)->Repetitions(5)->ReportAggregatesOnly(true);
    b->ComputeStatistics(
        "min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
    b->ComputeStatistics(
        "max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); });
}

BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond)->Apply(configure);
BENCHMARK(BM_DecodeInto)->Unit(benchmark::kMillisecond)->Apply(configure);
BENCHMARK(BM_DecodeNested)->Unit(benchmark::kMillisecond)->Apply(configure);
// Microseconds, because the copy is far faster than the coder runs above it.
BENCHMARK(BM_Copy)->Unit(benchmark::kMicrosecond)->Apply(configure);

}  // namespace

BENCHMARK_MAIN();
