// Laplacian-like coefficient bands for the coefficient coders' tests.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

// n magnitudes of the given mean, floored and clamped to int16, with random signs.
inline std::vector<int16_t> laplacian(std::mt19937& rng, std::size_t n, double scale) {
    std::exponential_distribution<double> mag(1.0 / scale);
    std::bernoulli_distribution neg(0.5);
    std::vector<int16_t> band(n);
    for (int16_t& c : band) {
        const double v = std::min(std::floor(mag(rng)), 32767.0);
        c = static_cast<int16_t>(neg(rng) ? -v : v);
    }
    return band;
}
