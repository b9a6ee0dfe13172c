"""Times db4 forward + inverse over 8 levels on a float32 1e6-sample signal with
PyWavelets and with our benchmark binary, and prints both in ns per sample.

PyWavelets' mode 'periodic' is the one that matches our transform: the signal is
extended by wrapping and fully convolved, giving floor((n + 7) / 2) coefficients
per band. 'periodization' is a different (critically sampled) transform.

PyWavelets is only needed for this script (pip install pywavelets); it is never a
build dependency.

Usage: python bench/compare_pywt.py [path/to/bench_wavelet]
"""

import json
import pathlib
import subprocess
import sys
import time

import numpy as np
import pywt

SAMPLES = 1_000_000
LEVELS = 8  # the codec's choice for 8 taps at this length
REPEATS = 7


def pywt_ns_per_sample() -> float:
    rng = np.random.default_rng(1)
    x = (np.sin(np.arange(SAMPLES, dtype=np.float32) * 0.001)
         + rng.normal(0, 0.1, SAMPLES)).astype(np.float32)
    best = float("inf")
    for _ in range(REPEATS):
        start = time.perf_counter()
        coeffs = pywt.wavedec(x, "db4", mode="periodic", level=LEVELS)
        y = pywt.waverec(coeffs, "db4", mode="periodic")
        best = min(best, time.perf_counter() - start)
    assert y.dtype == np.float32 and np.max(np.abs(y[:SAMPLES] - x)) < 1e-3
    return best * 1e9 / SAMPLES


def ours_ns_per_sample(binary: pathlib.Path) -> float:
    out = subprocess.run(
        [str(binary), "--benchmark_filter=BM_multi_i?dwt/method:2$",
         "--benchmark_format=json", f"--benchmark_repetitions={REPEATS}",
         "--benchmark_min_time=0.2"],
        check=True, capture_output=True, text=True).stdout
    runs = [b for b in json.loads(out)["benchmarks"] if b.get("run_type") == "iteration"]
    best = {}
    for run in runs:
        name = run["run_name"]
        # Wall time, as measured for PyWavelets.
        scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[run["time_unit"]]
        wall = run["real_time"] * scale / SAMPLES
        best[name] = min(best.get(name, float("inf")), wall)
    return sum(best.values())


def main() -> None:
    root = pathlib.Path(__file__).resolve().parent.parent
    default = next(iter(sorted(root.glob("build*/bench_wavelet"))), None)
    binary = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else default
    if binary is None or not binary.exists():
        sys.exit("bench_wavelet not found: configure with -DKESTRINE_BENCH=ON and build it")
    theirs = pywt_ns_per_sample()
    ours = ours_ns_per_sample(binary)
    print(f"db4, {SAMPLES} float32 samples, {LEVELS} levels, forward + inverse (best of {REPEATS})")
    print(f"  PyWavelets (mode='periodic'): {theirs:8.2f} ns/sample")
    print(f"  kestrine (Wrap):              {ours:8.2f} ns/sample")
    print(f"  speed-up: {theirs / ours:.2f}x")


if __name__ == "__main__":
    main()
