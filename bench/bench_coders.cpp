// The two coefficient coders side by side: cmodel (what the module writes) and mclass
// (what records write), on the quantised coefficients of the bench signals at the default
// settings (cdf97, scale 11, low dead zone).
//
// Each iteration runs both coders on the same coefficients, one after the other, each
// timed on the thread's CPU clock; the counters are the best time of each over the run
// (the machines are shared: the best of many alternating runs is the figure that means
// something) and their ratio, "speedup" = cmodel / mclass.  Sizes: stream bytes of each.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "bench/bench_signals.h"
#include "src/cmodel.h"
#include "src/compressor.h"
#include "src/format.h"
#include "src/mclass.h"

namespace {

using namespace kestrine;

// The quantised bands of a signal at the default settings, as the codec makes them.
struct Coefficients {
    std::vector<int16_t> flat;
    std::vector<std::size_t> lengths;
    std::vector<std::span<const int16_t>> bands;
};

Coefficients quantised(const std::vector<float>& signal) {
    CodecOptions o;
    o.coder = CoderChoice::Cmodel;
    const auto core = compress_core(signal, o, pick_levels(signal.size(), o.method)).value();
    Coefficients c;
    c.lengths = band_layout(*make_executor(o.method), signal.size(), core.levels).lengths;
    std::size_t total = 0;
    for (const std::size_t n : c.lengths) total += n;
    c.flat.resize(total);
    cmodel::decode_coeffs_into(core.payload, c.lengths, c.flat).value();
    std::size_t offset = 0;
    for (const std::size_t n : c.lengths) {
        c.bands.push_back(std::span<const int16_t>(c.flat).subspan(offset, n));
        offset += n;
    }
    return c;
}

const Coefficients& corpus(int which) {
    static const Coefficients c[] = {
        quantised(bench::ecg_like()),        quantised(bench::speech_like()),
        quantised(bench::smooth_noise()),    quantised(bench::white_noise()),
        quantised(bench::ecg_like(4000000)),
    };
    return c[which];
}

const char* kNames[] = {"ecg", "speech", "smooth", "noise", "ecg_4m"};

double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

template <class F>
double timed(F f) {
    const double start = cpu_seconds();
    f();
    return cpu_seconds() - start;
}

void report(benchmark::State& state, const Coefficients& c, double old_best, double new_best,
            std::size_t old_bytes, std::size_t new_bytes) {
    const double n = static_cast<double>(c.flat.size());
    state.counters["cmodel_Mcoef/s"] = n / old_best / 1e6;
    state.counters["mclass_Mcoef/s"] = n / new_best / 1e6;
    state.counters["speedup"] = old_best / new_best;
    state.counters["cmodel_bytes"] = static_cast<double>(old_bytes);
    state.counters["mclass_bytes"] = static_cast<double>(new_bytes);
    state.counters["size_ratio"] = static_cast<double>(new_bytes) / static_cast<double>(old_bytes);
    state.SetLabel(kNames[state.range(0)]);
}

void BM_Encode(benchmark::State& state) {
    const Coefficients& c = corpus(static_cast<int>(state.range(0)));
    double old_best = std::numeric_limits<double>::infinity();
    double new_best = old_best;
    std::size_t old_bytes = 0;
    std::size_t new_bytes = 0;
    for (auto _ : state) {
        const double old_time = timed([&] { old_bytes = cmodel::encode_coeffs(c.bands)->size(); });
        const double new_time = timed([&] { new_bytes = mclass::encode_coeffs(c.bands)->size(); });
        old_best = std::min(old_best, old_time);
        new_best = std::min(new_best, new_time);
        state.SetIterationTime(new_time);
    }
    report(state, c, old_best, new_best, old_bytes, new_bytes);
}

void BM_Decode(benchmark::State& state) {
    const Coefficients& c = corpus(static_cast<int>(state.range(0)));
    const auto old_stream = cmodel::encode_coeffs(c.bands).value();
    const auto new_stream = mclass::encode_coeffs(c.bands).value();
    std::vector<int16_t> out(c.flat.size());
    double old_best = std::numeric_limits<double>::infinity();
    double new_best = old_best;
    for (auto _ : state) {
        const double old_time = timed([&] {
            benchmark::DoNotOptimize(cmodel::decode_coeffs_into(old_stream, c.lengths, out));
        });
        const double new_time = timed([&] {
            benchmark::DoNotOptimize(mclass::decode_coeffs_into(new_stream, c.lengths, out));
        });
        old_best = std::min(old_best, old_time);
        new_best = std::min(new_best, new_time);
        state.SetIterationTime(new_time);
    }
    if (out != c.flat) {
        state.SkipWithError("decoded coefficients differ");
    }
    report(state, c, old_best, new_best, old_stream.size(), new_stream.size());
}

void signals(benchmark::internal::Benchmark* b) {
    for (int s = 0; s < 5; ++s) b->Arg(s);
    b->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
}

BENCHMARK(BM_Encode)->Apply(signals);
BENCHMARK(BM_Decode)->Apply(signals);

}  // namespace

BENCHMARK_MAIN();
