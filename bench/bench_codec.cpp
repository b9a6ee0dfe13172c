// Whole-codec throughput per method x coder on 1e6-sample signals, and the
// time of each pipeline stage on its own. Throughput is float32 input bytes.
// BM_File* run the defaults (and the records' coder) on the float32 files named in
// KESTRINE_BENCH_FILES (separated by ':'), for bench/compare_records.py.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_signals.h"
#include "src/arans.h"
#include "src/cmodel.h"
#include "src/compressor.h"
#include "src/decompressor.h"
#include "src/format.h"
#include "src/normalize.h"
#include "src/quantize.h"

namespace {

using namespace kestrine;

using bench::ecg_like;
using bench::kSamples;
using bench::smooth_noise;
using bench::speech_like;

// The three signals are built together on the first call, in the order of kSignalNames. which must
// be 0, 1 or 2.
const std::vector<float>& signal(int which) {
    static const std::vector<float> signals[] = {smooth_noise(), ecg_like(), speech_like()};
    return signals[which];
}

// These arrays are indexed by the same range values that options() casts to the enums, so each
// array's order has to follow its enum's order for the labels to be right.
const char* kSignalNames[] = {"smooth", "ecg", "speech"};
const char* kMethodNames[] = {"cdf53", "cdf97", "db4", "sym4"};
const char* kCoderNames[] = {"deflate", "arans", "cmodel", "mclass"};

// Coder value 2 selects CoderChoice::Auto instead of a direct cast, yet label() still prints
// "cmodel" for it. Example: args {1, 1, 2} run cdf97 with Auto under the label "ecg/cdf97/cmodel".
// Coder values 0, 1 and 3 are cast directly.
CodecOptions options(int64_t method, int64_t coder) {
    CodecOptions o;
    o.method = static_cast<WaveletMethod>(method);
    o.coder = coder == 2 ? CoderChoice::Auto : static_cast<CoderChoice>(coder);
    return o;
}

// Every coder's containers, the records' coder included.
constexpr CoderSet kAnyCoder = CoderSet::Record;

// Example: ranges {1, 2, 3} give "ecg/db4/mclass".
void label(benchmark::State& state) {
    state.SetLabel(std::string(kSignalNames[state.range(0)]) + "/" + kMethodNames[state.range(1)] +
                   "/" + kCoderNames[state.range(2)]);
}

// size keeps the container size from the last iteration. The ratio is float32 input bytes over
// container bytes: 1e6 samples = 4,000,000 bytes, and a 400,000-byte container gives ratio 10.
void BM_Compress(benchmark::State& state) {
    const auto& in = signal(static_cast<int>(state.range(0)));
    const auto o = options(state.range(1), state.range(2));
    std::size_t size = 0;
    for (auto _ : state) {
        auto c = compress(in, o);
        size = c->size();
        benchmark::DoNotOptimize(c);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size() * 4));
    state.counters["ratio"] = static_cast<double>(in.size() * 4) / static_cast<double>(size);
    label(state);
}

// The container is made once before the loop, and only decompress is timed.
void BM_Decompress(benchmark::State& state) {
    const auto& in = signal(static_cast<int>(state.range(0)));
    const auto container = *compress(in, options(state.range(1), state.range(2)));
    for (auto _ : state) {
        auto out = decompress(container, kAnyCoder);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size() * 4));
    label(state);
}

// 3 signals × 4 methods × 4 coders = 48 argument sets for each of the two benchmarks.
void codec_args(benchmark::internal::Benchmark* b) {
    for (int s = 0; s < 3; ++s) {
        for (int m = 0; m < 4; ++m) {
            for (int c = 0; c < 4; ++c) b->Args({s, m, c});
        }
    }
    b->Unit(benchmark::kMillisecond)->MinTime(0.1);
}

BENCHMARK(BM_Compress)->Apply(codec_args);
BENCHMARK(BM_Decompress)->Apply(codec_args);

// --- Files named in KESTRINE_BENCH_FILES, at the defaults (cdf97, scale 11, low), with
// cmodel (what the module writes) and mclass (what records write).

std::vector<std::string> bench_files() {
    // Splits on ':'. "a.f32:b.f32" gives {"a.f32", "b.f32"}, and an unset variable gives none. A
    // trailing colon adds no entry ("a:" gives {"a"}), but an empty middle or leading field is
    // kept ("a::b" gives {"a", "", "b"}).
    std::vector<std::string> files;
    const char* list = std::getenv("KESTRINE_BENCH_FILES");
    std::string rest = list ? list : "";
    while (!rest.empty()) {
        const std::size_t colon = rest.find(':');
        files.push_back(rest.substr(0, colon));
        rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
    }
    return files;
}

// Opening at the end lets tellg give the file size. Whole floats only, in host byte order: a
// 10-byte file gives 2 floats, and its last 2 bytes are not read.
std::vector<float> read_f32(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::vector<float> v(static_cast<std::size_t>(in.tellg()) / 4);
    in.seekg(0);
    in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * 4));
    return v;
}

// Signal-to-noise ratio of y against x, mean removed, in dB.
double snr_db(const std::vector<float>& x, const std::vector<float>& y) {
    // Only x's mean is removed, and y is read at every index of x. Example: signal energy 100 and
    // noise energy 1 give 10·log10(100) = 20 dB. Identical x and y make noise 0, and the ratio is
    // infinite.
    double mean = 0.0;
    for (float v : x) mean += v;
    mean /= static_cast<double>(x.size());
    double signal = 0.0;
    double noise = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        signal += (x[i] - mean) * (x[i] - mean);
        noise += (static_cast<double>(x[i]) - y[i]) * (static_cast<double>(x[i]) - y[i]);
    }
    return 10.0 * std::log10(signal / noise);
}

// Only the coder is set, and every other field keeps the CodecOptions default.
CodecOptions file_options(CoderChoice coder) {
    CodecOptions o;
    o.coder = coder;
    return o;
}

// Runs after the timing loop. The SNR comes from one extra, untimed decompress of the last
// container.
void file_counters(benchmark::State& state, const std::vector<float>& in,
                   const std::vector<uint8_t>& container) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size() * 4));
    state.counters["bytes"] = static_cast<double>(container.size());
    state.counters["snr_db"] = snr_db(in, *decompress(container, kAnyCoder));
}

// The file is read outside the loop. container keeps the last iteration's output for
// file_counters.
void BM_FileCompress(benchmark::State& state, std::string path, CoderChoice coder) {
    const auto in = read_f32(path);
    std::vector<uint8_t> container;
    for (auto _ : state) {
        container = *compress(in, file_options(coder));
        benchmark::DoNotOptimize(container.data());
    }
    file_counters(state, in, container);
}

void BM_FileDecompress(benchmark::State& state, std::string path, CoderChoice coder) {
    const auto in = read_f32(path);
    const auto container = *compress(in, file_options(coder));
    for (auto _ : state) {
        auto out = decompress(container, kAnyCoder);
        benchmark::DoNotOptimize(out);
    }
    file_counters(state, in, container);
}

// The best of the repetitions, the figure that means something on a shared machine.
void best_of_three(benchmark::internal::Benchmark* b) {
    // Adds only a min statistic, since the time is the one figure compared here.
    b->Unit(benchmark::kMillisecond)->MinTime(0.3)->Repetitions(3)->ReportAggregatesOnly(true);
    b->ComputeStatistics(
        "min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
}

// Initialising this namespace-scope constant runs the lambda before main, so these benchmarks are
// registered before BENCHMARK_MAIN parses flags and runs them. Each path gets four: compress and
// decompress, each with cmodel and mclass, named for example "BM_FileCompress/cmodel:" followed by
// the path. path and coder are passed on to the function as extra arguments. The value 0 exists
// only so the lambda has something to initialise.
const int kFileBenchmarks = [] {
    for (const std::string& path : bench_files()) {
        for (const auto& [name, coder] :
             {std::pair{"cmodel", CoderChoice::Cmodel}, std::pair{"mclass", CoderChoice::Mclass}}) {
            const std::string tag = std::string(name) + ":" + path;
            benchmark::RegisterBenchmark(("BM_FileCompress/" + tag).c_str(), BM_FileCompress, path,
                                         coder)
                ->Apply(best_of_three);
            benchmark::RegisterBenchmark(("BM_FileDecompress/" + tag).c_str(), BM_FileDecompress,
                                         path, coder)
                ->Apply(best_of_three);
        }
    }
    return 0;
}();

// --- Stages, on the ECG-like signal with the defaults (cdf97, scale 11, low, auto).

void per_sample(benchmark::State& state) {
    // Counts kSamples per iteration, which matches the default-length ECG signal these stages use.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kSamples));
}

// Writes the cleaned samples into out and returns their Range, which the next benchmarks use for
// normalising.
void BM_StageSanitize(benchmark::State& state) {
    const auto& in = signal(1);
    std::vector<float> out(in.size());
    for (auto _ : state) {
        auto r = sanitize(in, out);
        benchmark::DoNotOptimize(r);
    }
    per_sample(state);
}

// normalize works in place, so work is reset from the raw input with timing paused. Otherwise
// every iteration after the first would normalise data already normalised. The offset and span
// come from the sanitised range, r.minimum and r.maximum − r.minimum.
void BM_StageNormalize(benchmark::State& state) {
    const auto& in = signal(1);
    std::vector<float> work(in.size());
    const Range r = sanitize(in, work);
    for (auto _ : state) {
        state.PauseTiming();
        work = in;
        state.ResumeTiming();
        benchmark::DoNotOptimize(normalize(work, r.minimum, r.maximum - r.minimum, 0x1p-14f));
    }
    per_sample(state);
}

// Shared input for the later stages. Each benchmark rebuilds it once, outside its timing loop.
std::vector<float> normalized_ecg() {
    const auto& in = signal(1);
    std::vector<float> work(in.size());
    const Range r = sanitize(in, work);
    normalize(work, r.minimum, r.maximum - r.minimum, 0x1p-14f);
    return work;
}

// Uses the level count pick_levels chooses here, while the stages below use a fixed 8 levels.
void BM_StageForwardTransform(benchmark::State& state) {
    const auto work = normalized_ecg();
    const auto executor = make_executor(WaveletMethod::Cdf97);
    const unsigned levels = pick_levels(work.size(), WaveletMethod::Cdf97);
    for (auto _ : state) {
        auto d = executor->multi_dwt(work, levels);
        benchmark::DoNotOptimize(d);
    }
    per_sample(state);
}

// Band 0 holds the deepest approximation, and details follow in the order of MultiDwt::levels.
// lengths gives each band's size in that order.
struct Quantised {
    std::vector<int16_t> values;
    std::vector<std::size_t> lengths;
};

// Band b takes the approximation of the last level when b = 0, and otherwise details of
// levels[b−1]. All bands use scale 2048, with third argument 0 for the approximation and 2 for
// details. Example: lengths {4, 16, 8, 4} give total 32, and band 2 is written at offset 20.
Quantised quantise_all(const wavelet::MultiDwt& d) {
    Quantised q;
    q.lengths.push_back(d.levels.back().approximation.size());
    for (const auto& l : d.levels) q.lengths.push_back(l.details.size());
    std::size_t total = 0;
    for (auto n : q.lengths) total += n;
    q.values.resize(total);
    std::size_t offset = 0;
    for (std::size_t b = 0; b < q.lengths.size(); ++b) {
        const auto& src = b == 0 ? d.levels.back().approximation : d.levels[b - 1].details;
        quantize_band(src, 2048.0f, b == 0 ? 0 : 2,
                      std::span(q.values).subspan(offset, src.size()));
        offset += src.size();
    }
    return q;
}

// Each iteration allocates a new Quantised, so allocation is timed along with quantisation.
void BM_StageQuantize(benchmark::State& state) {
    const auto work = normalized_ecg();
    const auto d = *make_executor(WaveletMethod::Cdf97)->multi_dwt(work, 8);
    for (auto _ : state) {
        auto q = quantise_all(d);
        benchmark::DoNotOptimize(q);
    }
    per_sample(state);
}

// The band spans point into q.values, which stays const and unresized for the rest of the
// function.
void BM_StageEncodeCmodel(benchmark::State& state) {
    const auto d = *make_executor(WaveletMethod::Cdf97)->multi_dwt(normalized_ecg(), 8);
    const auto q = quantise_all(d);
    std::vector<std::span<const int16_t>> bands;
    std::size_t offset = 0;
    for (auto n : q.lengths) {
        bands.push_back(std::span(q.values).subspan(offset, n));
        offset += n;
    }
    for (auto _ : state) {
        auto bytes = cmodel::encode_coeffs(bands).value();
        benchmark::DoNotOptimize(bytes);
    }
    per_sample(state);
}

// Encoded once, then decoded into a buffer allocated outside the loop.
void BM_StageDecodeCmodel(benchmark::State& state) {
    const auto d = *make_executor(WaveletMethod::Cdf97)->multi_dwt(normalized_ecg(), 8);
    const auto q = quantise_all(d);
    std::vector<std::span<const int16_t>> bands;
    std::size_t offset = 0;
    for (auto n : q.lengths) {
        bands.push_back(std::span(q.values).subspan(offset, n));
        offset += n;
    }
    const auto bytes = cmodel::encode_coeffs(bands).value();
    std::vector<int16_t> out(q.values.size());
    for (auto _ : state) {
        auto r = cmodel::decode_coeffs_into(bytes, q.lengths, out);
        benchmark::DoNotOptimize(r);
    }
    per_sample(state);
}

// Views the int16 values as 2·n bytes in the host's byte order. The span borrows q's storage, so q
// must outlive it.
std::span<const uint8_t> le_bytes(const Quantised& q) {
    return {reinterpret_cast<const uint8_t*>(q.values.data()), q.values.size() * 2};
}

// Codes the raw coefficient bytes as one flat stream with no band boundaries.
void BM_StageEncodeArans(benchmark::State& state) {
    const auto q =
        quantise_all(*make_executor(WaveletMethod::Cdf97)->multi_dwt(normalized_ecg(), 8));
    for (auto _ : state) {
        auto bytes = arans::encode_stream(le_bytes(q));
        benchmark::DoNotOptimize(bytes);
    }
    per_sample(state);
}

void BM_StageDecodeArans(benchmark::State& state) {
    const auto q =
        quantise_all(*make_executor(WaveletMethod::Cdf97)->multi_dwt(normalized_ecg(), 8));
    const auto stream = arans::encode_stream(le_bytes(q));
    for (auto _ : state) {
        auto bytes = arans::decode_stream(stream);
        benchmark::DoNotOptimize(bytes);
    }
    per_sample(state);
}

// The step 1/2048 is the reciprocal of quantise_all's scale. out is allocated inside the loop, so
// its allocation is timed.
void BM_StageDequantize(benchmark::State& state) {
    const auto d = *make_executor(WaveletMethod::Cdf97)->multi_dwt(normalized_ecg(), 8);
    const auto q = quantise_all(d);
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(q.values.data()),
                                         q.values.size() * 2);
    for (auto _ : state) {
        std::vector<float> out(q.values.size());
        dequantize(bytes, 1.0f / 2048.0f, out);
        benchmark::DoNotOptimize(out);
    }
    per_sample(state);
}

// The view holds spans into d's levels, so d must stay alive and unchanged while the loop runs.
void BM_StageInverseTransform(benchmark::State& state) {
    const auto executor = make_executor(WaveletMethod::Cdf97);
    const auto d = *executor->multi_dwt(normalized_ecg(), 8);
    std::vector<std::span<const float>> details;
    for (const auto& l : d.levels) details.push_back(l.details);
    const wavelet::MultiDwtView view{details, d.levels.back().approximation};
    for (auto _ : state) {
        auto out = executor->multi_idwt(view);
        benchmark::DoNotOptimize(out);
    }
    per_sample(state);
}

// work is not reset between iterations, so each run transforms the previous run's output. Only the
// time is reported.
void BM_StageDenormalize(benchmark::State& state) {
    auto work = normalized_ecg();
    for (auto _ : state) {
        denormalize(work, -0.5f, 1.5f, 0.01f);
        benchmark::DoNotOptimize(work.data());
    }
    per_sample(state);
}

// Stage benchmarks run once each for at least 0.1 s, with no repetitions or aggregates.
BENCHMARK(BM_StageSanitize)->Unit(benchmark::kMillisecond)->MinTime(0.1);
BENCHMARK(BM_StageNormalize)->Unit(benchmark::kMillisecond)->MinTime(0.1);
BENCHMARK(BM_StageForwardTransform)->Unit(benchmark::kMillisecond)->MinTime(0.1);
BENCHMARK(BM_StageQuantize)->Unit(benchmark::kMillisecond)->MinTime(0.1);
BENCHMARK(BM_StageEncodeCmodel)->Unit(benchmark::kMillisecond)->MinTime(0.1);
BENCHMARK(BM_StageDecodeCmodel)->Unit(benchmark::kMillisecond)->MinTime(0.1);
BENCHMARK(BM_StageEncodeArans)->Unit(benchmark::kMillisecond)->MinTime(0.1);
BENCHMARK(BM_StageDecodeArans)->Unit(benchmark::kMillisecond)->MinTime(0.1);
BENCHMARK(BM_StageDequantize)->Unit(benchmark::kMillisecond)->MinTime(0.1);
BENCHMARK(BM_StageInverseTransform)->Unit(benchmark::kMillisecond)->MinTime(0.1);
BENCHMARK(BM_StageDenormalize)->Unit(benchmark::kMillisecond)->MinTime(0.1);

}  // namespace

BENCHMARK_MAIN();
