// The synthetic signals the C++ benchmarks share: float arithmetic and one LCG, so a
// signal is the same on every run.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrine::bench {

inline constexpr std::size_t kSamples = 1000000;

struct Noise {
    uint32_t state;
    float next() {
        state = state * 1664525u + 1013904223u;
        return static_cast<float>(state >> 8) / 16777216.0f - 0.5f;
    }
};

inline std::vector<float> smooth_noise(std::size_t n = kSamples) {
    std::vector<float> s(n);
    Noise noise{1};
    for (std::size_t i = 0; i < n; ++i) {
        const float t = static_cast<float>(i);
        s[i] = std::sin(t * 0.001f) * 2.0f + std::sin(t * 0.0173f) * 0.5f + 0.05f * noise.next();
    }
    return s;
}

// Heartbeats at ~72/min sampled at 360 Hz: P wave, sharp QRS, T wave,
// baseline wander and a little noise.
inline std::vector<float> ecg_like(std::size_t n = kSamples) {
    std::vector<float> s(n);
    Noise noise{7};
    auto bump = [](float t, float centre, float width, float height) {
        const float d = (t - centre) / width;
        return height * std::exp(-d * d);
    };
    for (std::size_t i = 0; i < n; ++i) {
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
inline std::vector<float> speech_like(std::size_t n = kSamples) {
    std::vector<float> s(n);
    Noise noise{99};
    float phase = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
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

// Uniform white noise in [-0.5, 0.5): the incompressible case.
inline std::vector<float> white_noise(std::size_t n = kSamples) {
    std::vector<float> s(n);
    Noise noise{2026};
    for (float& v : s) {
        v = noise.next();
    }
    return s;
}

}  // namespace kestrine::bench
