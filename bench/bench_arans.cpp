// Throughput of the byte-plane coder on ~2 MB of wavelet-detail-like
// coefficients, beside a plain copy of the same bytes as the memory baseline.
// Rates: bytes/s, and "decisions/s" (8 binary decisions per byte).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "src/arans.h"

namespace {

constexpr std::size_t kCoefficients = 1 << 20;  // 2 MiB of int16

// Little-endian int16 of Laplacian-like detail values: mostly small, signed.
const std::vector<uint8_t>& coefficients() {
    static const std::vector<uint8_t> bytes = [] {
        std::mt19937 rng(2024);
        std::exponential_distribution<double> magnitude(1.0 / 6.0);
        std::vector<uint8_t> out;
        out.reserve(2 * kCoefficients);
        for (std::size_t i = 0; i < kCoefficients; ++i) {
            const double m = std::floor(magnitude(rng));
            const auto v = static_cast<uint16_t>(static_cast<int16_t>((rng() & 1) ? m : -m));
            out.push_back(static_cast<uint8_t>(v));
            out.push_back(static_cast<uint8_t>(v >> 8));
        }
        return out;
    }();
    return bytes;
}

void report(benchmark::State& state, std::size_t bytes) {
    const auto total = static_cast<double>(bytes) * static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(total));
    state.counters["decisions/s"] = benchmark::Counter(8 * total, benchmark::Counter::kIsRate);
}

void BM_Memcpy(benchmark::State& state) {
    const auto& input = coefficients();
    std::vector<uint8_t> out(input.size());
    for (auto _ : state) {
        std::memcpy(out.data(), input.data(), input.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    report(state, input.size());
}

void BM_Encode(benchmark::State& state) {
    const auto& input = coefficients();
    std::size_t size = 0;
    for (auto _ : state) {
        auto stream = kestrine::arans::encode_stream(input);
        size = stream.size();
        benchmark::DoNotOptimize(stream.data());
    }
    report(state, input.size());
    state.counters["ratio"] = static_cast<double>(input.size()) / static_cast<double>(size);
}

void BM_Decode(benchmark::State& state) {
    const auto& input = coefficients();
    const auto stream = kestrine::arans::encode_stream(input);
    for (auto _ : state) {
        auto out = kestrine::arans::decode_stream(stream);
        if (!out || *out != input) state.SkipWithError("decode mismatch");
        benchmark::DoNotOptimize(out->data());
    }
    report(state, input.size());
}

// On a shared machine the best of several short runs is the figure that means
// something: report the minimum (times) and the maximum (rates) of the repetitions.
void configure(benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->MinTime(0.2)->Repetitions(5)->ReportAggregatesOnly(true);
    b->ComputeStatistics(
        "min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
    b->ComputeStatistics(
        "max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); });
}

BENCHMARK(BM_Memcpy)->Apply(configure);
BENCHMARK(BM_Encode)->Apply(configure);
BENCHMARK(BM_Decode)->Apply(configure);

}  // namespace

BENCHMARK_MAIN();
