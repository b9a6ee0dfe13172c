"""Compress a few realistic signals with every wavelet and coder and show
ratio, signal-to-noise ratio, worst error and speed."""
import time

import numpy as np

import kestrine

RATE = 1000.0  # samples per second
N = 200_000


def sine_mixture(t):
    return (np.sin(2 * np.pi * 5 * t) + 0.6 * np.sin(2 * np.pi * 13.3 * t + 1.0)
            + 0.3 * np.sin(2 * np.pi * 41 * t + 0.5))


def synthetic_ecg(t, rng):
    """P wave, QRS complex and T wave as Gaussian bumps, 72 beats a minute,
    with baseline wander and a little mains hum and noise."""
    period = 60.0 / 72.0
    phase = (t % period) / period
    beat = (0.12 * np.exp(-((phase - 0.20) / 0.025) ** 2)
            - 0.15 * np.exp(-((phase - 0.36) / 0.008) ** 2)
            + 1.20 * np.exp(-((phase - 0.38) / 0.010) ** 2)
            - 0.25 * np.exp(-((phase - 0.40) / 0.010) ** 2)
            + 0.30 * np.exp(-((phase - 0.65) / 0.050) ** 2))
    wander = 0.1 * np.sin(2 * np.pi * 0.3 * t)
    hum = 0.02 * np.sin(2 * np.pi * 50 * t)
    return beat + wander + hum + 0.01 * rng.standard_normal(t.size)


def noisy_chirp(t, rng):
    f0, f1 = 1.0, 200.0
    sweep = f0 + (f1 - f0) * t / t[-1]
    return np.sin(2 * np.pi * np.cumsum(sweep) / RATE) + 0.1 * rng.standard_normal(t.size)


def best_of(fn, repeats=3):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return result, best


def main():
    rng = np.random.default_rng(7)
    t = np.arange(N) / RATE
    signals = {
        "sine mixture": sine_mixture(t).astype(np.float32),
        "synthetic ECG": synthetic_ecg(t, rng).astype(np.float32),
        "noisy chirp": noisy_chirp(t, rng).astype(np.float32),
    }
    megabytes = N * 4 / 1e6
    header = (f"{'signal':<14} {'method':<6} {'coder':<8} {'ratio':>7} {'SNR dB':>7} "
              f"{'max err':>9} {'comp MB/s':>10} {'decomp MB/s':>12}")
    print(f"{N} float32 samples per signal ({megabytes:.1f} MB)\n")
    print(header)
    print("-" * len(header))
    for name, data in signals.items():
        power = float(np.mean(data.astype(np.float64) ** 2))
        for method in ["cdf97", "cdf53", "db4", "sym4"]:
            for coder in ["deflate", "arans", "cmodel"]:
                options = kestrine.CompressionOptions(method=method, coder=coder)
                container, t_comp = best_of(lambda: kestrine.compress_signal(data, options))
                restored, t_dec = best_of(lambda: kestrine.decompress_signal(container))
                error = restored.astype(np.float64) - data
                noise = float(np.mean(error ** 2))
                snr = 10 * np.log10(power / noise) if noise > 0 else float("inf")
                print(f"{name:<14} {method:<6} {coder:<8} {data.nbytes / len(container):>7.2f} "
                      f"{snr:>7.1f} {np.max(np.abs(error)):>9.2e} "
                      f"{megabytes / t_comp:>10.1f} {megabytes / t_dec:>12.1f}")
        print()


if __name__ == "__main__":
    main()
