// Whole-codec throughput per method x coder on 1e6-sample signals, and the
// time of each pipeline stage on its own. Throughput is float32 input bytes.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "src/arans.h"
#include "src/cmodel.h"
#include "src/compressor.h"
#include "src/decompressor.h"
#include "src/format.h"
#include "src/normalize.h"
#include "src/quantize.h"

namespace {

using namespace kestrine;

constexpr std::size_t kSamples = 1000000;

struct Noise {
    uint32_t state;
    float next() {
        state = state * 1664525u + 1013904223u;
        return static_cast<float>(state >> 8) / 16777216.0f - 0.5f;
    }
};

std::vector<float> smooth_noise() {
    std::vector<float> s(kSamples);
    Noise noise{1};
    for (std::size_t i = 0; i < kSamples; ++i) {
        const float t = static_cast<float>(i);
        s[i] = std::sin(t * 0.001f) * 2.0f + std::sin(t * 0.0173f) * 0.5f + 0.05f * noise.next();
    }
    return s;
}

// Heartbeats at ~72/min sampled at 360 Hz: P wave, sharp QRS, T wave,
// baseline wander and a little noise.
std::vector<float> ecg_like() {
    std::vector<float> s(kSamples);
    Noise noise{7};
    auto bump = [](float t, float centre, float width, float height) {
        const float d = (t - centre) / width;
        return height * std::exp(-d * d);
    };
    for (std::size_t i = 0; i < kSamples; ++i) {
        const float beat = 300.0f;
        const float t = std::fmod(static_cast<float>(i), beat);
        float v = bump(t, 60.0f, 10.0f, 0.15f) - bump(t, 95.0f, 3.0f, 0.1f) +
                  bump(t, 100.0f, 3.5f, 1.2f) - bump(t, 106.0f, 3.0f, 0.25f) +
                  bump(t, 170.0f, 18.0f, 0.3f);
        v += 0.2f * std::sin(static_cast<float>(i) * 0.0009f) + 0.01f * noise.next();
        s[i] = v;
    }
    return s;
}

// Voiced segments (harmonics of a gliding pitch under a syllable envelope)
// alternating with noisy consonants and pauses, at 16 kHz.
std::vector<float> speech_like() {
    std::vector<float> s(kSamples);
    Noise noise{99};
    float phase = 0.0f;
    for (std::size_t i = 0; i < kSamples; ++i) {
        const float t = static_cast<float>(i) / 16000.0f;
        const float syllable = std::fmod(t, 0.25f) / 0.25f;
        const float envelope = std::sin(syllable * 3.14159265f);
        const float pitch = 120.0f + 30.0f * std::sin(t * 2.1f);
        phase += 2.0f * 3.14159265f * pitch / 16000.0f;
        if (phase > 6.2831853f) phase -= 6.2831853f;
        float v = 0.0f;
        for (int h = 1; h <= 6; ++h) {
            v += std::sin(phase * static_cast<float>(h)) / static_cast<float>(h);
        }
        const bool consonant = std::fmod(t, 1.0f) > 0.85f;
        const bool pause = std::fmod(t, 3.0f) > 2.7f;
        v = consonant ? 0.3f * noise.next() : v * envelope;
        s[i] = pause ? 0.002f * noise.next() : 0.5f * v;
    }
    return s;
}

const std::vector<float>& signal(int which) {
    static const std::vector<float> signals[] = {smooth_noise(), ecg_like(), speech_like()};
    return signals[which];
}

const char* kSignalNames[] = {"smooth", "ecg", "speech"};
const char* kMethodNames[] = {"cdf53", "cdf97", "db4", "sym4"};
const char* kCoderNames[] = {"deflate", "arans", "cmodel"};

CodecOptions options(int64_t method, int64_t coder) {
    CodecOptions o;
    o.method = static_cast<WaveletMethod>(method);
    o.coder = coder == 2 ? CoderChoice::Auto : static_cast<CoderChoice>(coder);
    return o;
}

void label(benchmark::State& state) {
    state.SetLabel(std::string(kSignalNames[state.range(0)]) + "/" + kMethodNames[state.range(1)] +
                   "/" + kCoderNames[state.range(2)]);
}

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

void BM_Decompress(benchmark::State& state) {
    const auto& in = signal(static_cast<int>(state.range(0)));
    const auto container = *compress(in, options(state.range(1), state.range(2)));
    for (auto _ : state) {
        auto out = decompress(container);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size() * 4));
    label(state);
}

void codec_args(benchmark::internal::Benchmark* b) {
    for (int s = 0; s < 3; ++s) {
        for (int m = 0; m < 4; ++m) {
            for (int c = 0; c < 3; ++c) b->Args({s, m, c});
        }
    }
    b->Unit(benchmark::kMillisecond)->MinTime(0.1);
}

BENCHMARK(BM_Compress)->Apply(codec_args);
BENCHMARK(BM_Decompress)->Apply(codec_args);

// --- Stages, on the ECG-like signal with the defaults (cdf97, scale 11, low, auto).

void per_sample(benchmark::State& state) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kSamples));
}

void BM_StageSanitize(benchmark::State& state) {
    const auto& in = signal(1);
    std::vector<float> out(in.size());
    for (auto _ : state) {
        auto r = sanitize(in, out);
        benchmark::DoNotOptimize(r);
    }
    per_sample(state);
}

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

std::vector<float> normalized_ecg() {
    const auto& in = signal(1);
    std::vector<float> work(in.size());
    const Range r = sanitize(in, work);
    normalize(work, r.minimum, r.maximum - r.minimum, 0x1p-14f);
    return work;
}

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

struct Quantised {
    std::vector<int16_t> values;
    std::vector<std::size_t> lengths;
};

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

void BM_StageQuantize(benchmark::State& state) {
    const auto work = normalized_ecg();
    const auto d = *make_executor(WaveletMethod::Cdf97)->multi_dwt(work, 8);
    for (auto _ : state) {
        auto q = quantise_all(d);
        benchmark::DoNotOptimize(q);
    }
    per_sample(state);
}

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

std::span<const uint8_t> le_bytes(const Quantised& q) {
    return {reinterpret_cast<const uint8_t*>(q.values.data()), q.values.size() * 2};
}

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

void BM_StageDenormalize(benchmark::State& state) {
    auto work = normalized_ecg();
    for (auto _ : state) {
        denormalize(work, -0.5f, 1.5f, 0.01f);
        benchmark::DoNotOptimize(work.data());
    }
    per_sample(state);
}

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
