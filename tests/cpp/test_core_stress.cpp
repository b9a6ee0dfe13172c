// Concurrency: eight threads compress and decompress different signals, and run
// transforms on executors they all share, and get exactly the serial results.
// Also built under ThreadSanitizer (make tsan-stress), which checks the
// once-initialised state of the wavelet layer for races.
#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "src/compressor.h"
#include "src/decompressor.h"
#include "src/format.h"

namespace kestrine {
namespace {

// Number of threads that on_threads starts together, and the number of result lists the tests
// keep.
constexpr std::size_t kThreads = 8;
// Each thread repeats its job sequence this many times, so the same job runs again after other
// work has been done.
constexpr int kRounds = 3;

struct Job {
    std::vector<float> samples;
    CodecOptions options;
};

// The defaulted == compares the container bytes and then the decoded floats element by element.
struct Outcome {
    std::vector<uint8_t> container;
    std::vector<float> decoded;
    friend bool operator==(const Outcome&, const Outcome&) = default;
};

// Deterministic signals of varied length (short ones are lengthened to the
// filter, long ones use the deepest levels), with the odd non-finite sample.
std::vector<Job> make_jobs() {
    constexpr CoderChoice kCoders[] = {CoderChoice::Deflate, CoderChoice::Arans,
                                       CoderChoice::Cmodel, CoderChoice::Auto};
    std::vector<Job> jobs;
    uint32_t state = 12345;
    for (std::size_t i = 0; i < 48; ++i) {
        // Every sixth job is very short: 1 + i % 9 samples, so i=0 gives 1, i=6 gives 7 and i=12
        // gives 4. The others grow as 100 + 383i, up to 18101 samples at i=47.
        const std::size_t n = (i % 6 == 0) ? 1 + i % 9 : 100 + 383 * i;
        Job job;
        job.samples.resize(n);
        for (std::size_t k = 0; k < n; ++k) {
            state = state * 1664525u + 1013904223u;
            const float noise = static_cast<float>(state >> 8) * 0x1p-24f - 0.5f;
            // The sine's frequency grows with the job index, and the noise from the 24-bit LCG
            // output adds at most ±0.05.
            job.samples[k] = std::sin(0.01f * static_cast<float>(k * (i + 1))) + 0.1f * noise;
        }
        // Jobs 3, 10, 17 and so on put a NaN in their middle sample.
        if (i % 7 == 3) {
            job.samples[n / 2] = NAN;
        }
        // The method cycles every job and the coder every four jobs. The scale runs from 6 to 12
        // and the cutoff takes three values, so options vary from job to job.
        job.options.method = static_cast<WaveletMethod>(i % 4);
        job.options.coder = kCoders[(i / 4) % 4];
        job.options.scale = static_cast<uint8_t>(6 + i % 7);
        job.options.cutoff = static_cast<Cutoff>(i % 3);
        jobs.push_back(std::move(job));
    }
    return jobs;
}

// Reports a failure and returns an empty Outcome if either step fails. The comparison that follows
// then still sees a result.
Outcome run(const Job& job) {
    auto container = compress(job.samples, job.options);
    if (!container) {
        ADD_FAILURE() << container.error().display();
        return {};
    }
    auto decoded = decompress(*container);
    if (!decoded) {
        ADD_FAILURE() << decoded.error().display();
        return {};
    }
    return {std::move(*container), std::move(*decoded)};
}

// Runs body(thread index) on kThreads threads released together.
template <class Body>
void on_threads(Body body) {
    // The barrier waits for all kThreads arrivals, so no body starts before every thread exists.
    std::barrier start(static_cast<std::ptrdiff_t>(kThreads));
    // jthreads join when this vector is destroyed at the end of the function. on_threads therefore
    // returns only after every body has finished, and results can be read right after.
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < kThreads; ++t) {
        // t is copied into each lambda. body and the barrier are captured by reference and stay
        // alive until the join.
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            body(t);
        });
    }
}

TEST(CoreStress, ThreadsMatchSerialResults) {
    const std::vector<Job> jobs = make_jobs();
    std::vector<Outcome> serial;
    for (const Job& job : jobs) {
        serial.push_back(run(job));
    }
    // Each thread starts at a different job, so different signals and options
    // are in flight at once.
    std::vector<std::vector<Outcome>> results(kThreads);
    on_threads([&](std::size_t t) {
        for (int round = 0; round < kRounds; ++round) {
            // Steps by two, so each round runs 24 of the 48 jobs. The start is shifted by 5t, so
            // thread 1 begins at job 5 and thread 2 at job 10.
            for (std::size_t k = 0; k < jobs.size(); k += 2) {
                // Each thread appends only to its own results[t], so no vector is written by two
                // threads.
                results[t].push_back(run(jobs[(k + 5 * t) % jobs.size()]));
            }
        }
    });
    for (std::size_t t = 0; t < kThreads; ++t) {
        // at replays the same order of indices the thread used, so each result lines up with the
        // serial outcome of its job.
        std::size_t at = 0;
        for (int round = 0; round < kRounds; ++round) {
            for (std::size_t k = 0; k < jobs.size(); k += 2) {
                const std::size_t j = (k + 5 * t) % jobs.size();
                ASSERT_TRUE(results[t][at++] == serial[j]) << "thread " << t << " job " << j;
            }
        }
    }
}

TEST(CoreStress, SharedExecutorsMatchSerialResults) {
    constexpr WaveletMethod kMethods[] = {WaveletMethod::Cdf53, WaveletMethod::Cdf97,
                                          WaveletMethod::Db4, WaveletMethod::Sym4};
    // One executor per method, built once and then used by all eight threads at the same time.
    std::vector<wavelet::SharedDwtExecutor> executors;
    for (WaveletMethod m : kMethods) {
        executors.push_back(make_executor(m));
    }
    const std::vector<Job> jobs = make_jobs();
    // Replaces NaNs with 0, since a NaN would make == fail. Inputs shorter than the filter are
    // padded with 0.5. The function then runs a forward transform at pick_levels depth and inverts
    // it from the detail spans and the deepest approximation.
    const auto transform = [&](std::size_t e, const std::vector<float>& signal) {
        std::vector<float> padded = signal;
        std::replace_if(padded.begin(), padded.end(), [](float v) { return std::isnan(v); }, 0.0f);
        // The max means resize only ever grows the signal; longer inputs keep their length.
        padded.resize(std::max(signal.size(), executors[e]->filter_length()), 0.5f);
        auto dwt = executors[e]->multi_dwt(padded, pick_levels(padded.size(), kMethods[e]));
        if (!dwt) {
            ADD_FAILURE() << dwt.error().message();
            return std::vector<float>{};
        }
        std::vector<std::span<const float>> details;
        for (const auto& level : dwt->levels) {
            details.emplace_back(level.details);
        }
        // The view holds spans into dwt, so dwt must outlive multi_idwt.
        const wavelet::MultiDwtView view{details, dwt->levels.back().approximation};
        auto back = executors[e]->multi_idwt(view);
        if (!back) {
            ADD_FAILURE() << back.error().message();
            return std::vector<float>{};
        }
        return *back;
    };
    std::vector<std::vector<float>> serial;
    for (std::size_t j = 0; j < jobs.size(); ++j) {
        // Executor j % 4 handles job j, both in this serial pass and in the threaded pass, so the
        // results can be compared.
        serial.push_back(transform(j % 4, jobs[j].samples));
    }
    std::vector<std::vector<std::vector<float>>> results(kThreads);
    on_threads([&](std::size_t t) {
        for (std::size_t k = 0; k < jobs.size(); ++k) {
            // A start offset of 3t means the threads are on different jobs, and different
            // executors, at the same moment.
            const std::size_t j = (k + 3 * t) % jobs.size();
            results[t].push_back(transform(j % 4, jobs[j].samples));
        }
    });
    for (std::size_t t = 0; t < kThreads; ++t) {
        for (std::size_t k = 0; k < jobs.size(); ++k) {
            const std::size_t j = (k + 3 * t) % jobs.size();
            // NaN is replaced above, so == is exact equality.
            ASSERT_EQ(results[t][k], serial[j]) << "thread " << t << " job " << j;
        }
    }
}

}  // namespace
}  // namespace kestrine
