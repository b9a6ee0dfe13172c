// Multi-level forward and inverse transforms of the four codec wavelets on a
// 1,000,000-sample signal at the depth the codec picks. Counter ns_per_sample.
#include <benchmark/benchmark.h>

#include <bit>
#include <cmath>
#include <random>
#include <vector>

#include "wavelet/vadavu.h"

namespace {

using namespace kestrine::wavelet;

// The same count as bench::kSamples, but defined separately since this file does not include
// bench_signals.h.
constexpr std::size_t kSamples = 1'000'000;

// Arguments 0 to 3 follow the order noted in methods(), and any other value falls through to the
// symlet.
SharedDwtExecutor make(int method) {
    switch (method) {
        case 0:
            return Vadavu::make_cdf53_f32();
        case 1:
            return Vadavu::make_cdf97_f32();
        case 2:
            return Vadavu::make_daubechies_f32(DaubechiesFamily{3}, BorderMode::Wrap);
        default:
            return Vadavu::make_symlet_f32(SymletFamily{2}, BorderMode::Wrap);
    }
}

// floor(log2(n / L)) capped at 8, as the codec chooses.
std::size_t codec_levels(std::size_t n, std::size_t filter_length) {
    // Example: n = 1,000,000 and filter length 6 give q = 166666, whose bit_width is 18, so 17
    // levels, capped to 8. When n is shorter than the filter, q = 0 and there are no levels.
    const std::size_t q = n / filter_length;
    return q == 0 ? 0 : std::min<std::size_t>(std::bit_width(q) - 1, 8);
}

// The fixed seed makes the input identical on every run.
std::vector<float> signal() {
    std::mt19937 rng(1);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    std::vector<float> x(kSamples);
    for (std::size_t i = 0; i < kSamples; ++i) {
        x[i] = std::sin(static_cast<float>(i) * 0.001f) + noise(rng);
    }
    return x;
}

void set_counters(benchmark::State& state, std::size_t levels) {
    state.counters["levels"] = static_cast<double>(levels);
    // The iteration-invariant rate gives iterations·kSamples·1e-9 per second, and kInvert turns
    // that into nanoseconds per sample. Example: 5 ms per iteration gives 5e-3 / (1e6·1e-9) = 5
    // ns/sample.
    state.counters["ns_per_sample"] =
        benchmark::Counter(kSamples * 1e-9, benchmark::Counter::kIsIterationInvariantRate |
                                                benchmark::Counter::kInvert);
}

void BM_multi_dwt(benchmark::State& state) {
    const auto ex = make(static_cast<int>(state.range(0)));
    const auto x = signal();
    const std::size_t levels = codec_levels(kSamples, ex->filter_length());
    for (auto _ : state) {
        auto bands = ex->multi_dwt(x, levels);
        benchmark::DoNotOptimize(bands);
    }
    set_counters(state, levels);
}

// The codec's forward path: one band buffer, the input copy as working space
// (the copy is timed too; the codec makes it anyway while cleaning the signal).
void BM_multi_dwt_bands(benchmark::State& state) {
    const auto ex = make(static_cast<int>(state.range(0)));
    const auto x = signal();
    const std::size_t levels = codec_levels(kSamples, ex->filter_length());
    // One untimed transform sizes the flat band buffer: the deepest approximation plus every
    // level's details.
    const MultiDwt shape = ex->multi_dwt(x, levels).value();
    std::size_t total = shape.levels.back().approximation.size();
    for (const Dwt& level : shape.levels) total += level.details.size();
    for (auto _ : state) {
        std::vector<float> work = x;
        std::vector<float> bands(total);
        auto done = ex->multi_dwt_bands(work, levels, bands);
        benchmark::DoNotOptimize(done);
        benchmark::DoNotOptimize(bands.data());
    }
    set_counters(state, levels);
}

// The view holds spans into bands, which stays alive and unchanged for the whole loop.
void BM_multi_idwt(benchmark::State& state) {
    const auto ex = make(static_cast<int>(state.range(0)));
    const auto x = signal();
    const std::size_t levels = codec_levels(kSamples, ex->filter_length());
    const auto bands = ex->multi_dwt(x, levels).value();
    std::vector<std::span<const float>> details;
    for (const Dwt& level : bands.levels) details.emplace_back(level.details);
    const MultiDwtView view{details, bands.levels.back().approximation};
    for (auto _ : state) {
        auto y = ex->multi_idwt(view);
        benchmark::DoNotOptimize(y);
    }
    set_counters(state, levels);
}

// ArgNames labels each run as method:N in the output.
void methods(benchmark::internal::Benchmark* b) {
    b->ArgNames({"method"});
    for (int m = 0; m < 4; ++m) b->Arg(m);  // cdf53, cdf97, db4, sym4
    b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_multi_dwt)->Apply(methods);
BENCHMARK(BM_multi_dwt_bands)->Apply(methods);
BENCHMARK(BM_multi_idwt)->Apply(methods);

}  // namespace

BENCHMARK_MAIN();
