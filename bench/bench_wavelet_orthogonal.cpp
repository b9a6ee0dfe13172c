// Single-level db4 analysis and synthesis on one million samples; the
// figure to watch is ns per sample (items per second).
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "wavelet/dwt_factory.h"

namespace {

using namespace kestrine::wavelet;

// A slow sine (period about 628 samples, since 2π / 0.01 ≈ 628) plus a quarter-amplitude sine at
// one radian per sample, so the transform sees both coarse and fine detail.
std::vector<float> signal(std::size_t n) {
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i) {
        x[i] = std::sin(static_cast<float>(i) * 0.01f) + 0.25f * std::sin(static_cast<float>(i));
    }
    return x;
}

// Returns the executor these benchmarks call db4, built from DaubechiesFamily{3} with the given
// border mode; each benchmark below uses BorderMode::Wrap.
SharedIncompleteExecutor db4(BorderMode mode) {
    return make_orthogonal_executor(get_wavelet(DaubechiesFamily{3}), mode);
}

// The coefficient buffers are sized once by dwt_size, outside the timed loop, so each iteration
// measures only execute_forward; ClobberMemory keeps the writes to a and d from being optimised
// away, and items processed is iterations times input length, so items per second reads as samples
// per second.
void BM_Db4Forward(benchmark::State& state) {
    const auto e = db4(BorderMode::Wrap);
    const std::vector<float> x = signal(static_cast<std::size_t>(state.range(0)));
    const DwtSize size = e->dwt_size(x.size());
    std::vector<float> a(size.approximation), d(size.details);
    for (auto _ : state) {
        benchmark::DoNotOptimize(e->execute_forward(x, a, d));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The forward transform runs once before the loop so the inverse has real coefficients to rebuild
// from; y is sized by idwt_size from the two coefficient lengths.
void BM_Db4Inverse(benchmark::State& state) {
    const auto e = db4(BorderMode::Wrap);
    const std::vector<float> x = signal(static_cast<std::size_t>(state.range(0)));
    const DwtSize size = e->dwt_size(x.size());
    std::vector<float> a(size.approximation), d(size.details);
    (void)e->execute_forward(x, a, d);
    std::vector<float> y(e->idwt_size(a.size(), d.size()));
    for (auto _ : state) {
        // The output accumulates, so it starts from zeros as the adapter hands it over.
        std::fill(y.begin(), y.end(), 0.0f);
        benchmark::DoNotOptimize(e->execute_inverse(a, d, y));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The generic executor (db7, 14 taps), for comparison with the fixed ones.
void BM_Db7ForwardGeneric(benchmark::State& state) {
    // Built from DaubechiesFamily{6} at the same length and border mode as BM_Db4Forward, so the
    // two timings compare directly.
    const auto e = make_orthogonal_executor(get_wavelet(DaubechiesFamily{6}), BorderMode::Wrap);
    const std::vector<float> x = signal(static_cast<std::size_t>(state.range(0)));
    const DwtSize size = e->dwt_size(x.size());
    std::vector<float> a(size.approximation), d(size.details);
    for (auto _ : state) {
        benchmark::DoNotOptimize(e->execute_forward(x, a, d));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Each benchmark runs at the listed sample counts (10,000 and 1,000,000 here), reported in
// microseconds.
BENCHMARK(BM_Db4Forward)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Db4Inverse)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Db7ForwardGeneric)->Arg(1000000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
