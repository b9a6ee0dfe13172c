"""The whole codec with the records' coder against SZ3 at matched SNR, in one run.

Kestrine runs in C++ (build-bench/bench_codec, the BM_File benchmarks: compress and
decompress at the defaults, cdf97 / scale 11 / low dead zone, with cmodel and with
mclass); SZ3 (`pysz`) runs from Python on the same float32 samples, with the largest
absolute error bound whose SNR reaches Kestrine's. The two are timed alternately, twice,
and the best time of each is kept, on the CPU clock (the machines are shared: wall time
would count the other jobs). Throughput is float32 input bytes per second.

    make bench                               # builds build-bench/ and installs pysz
    .venv/bin/python bench/compare_records.py [--samples 1000000] [--signals ecg,speech]
"""

from __future__ import annotations

import argparse
import json
import math
import os
import pathlib
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))
import signals  # noqa: E402
from compare_bounded import sz3 as sz3_codec  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parent.parent
BENCH = ROOT / "build-bench" / "bench_codec"


def snr_db(x: np.ndarray, y: np.ndarray) -> float:
    x64 = x.astype(np.float64)
    err = np.sum((x64 - y.astype(np.float64)) ** 2)
    sig = np.sum((x64 - x64.mean()) ** 2)
    return math.inf if err == 0 else 10 * math.log10(sig / err)


def run_kestrine(files: list[str]) -> dict:
    """Best time (s), container bytes and SNR per (kind, coder, file) from bench_codec."""
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        subprocess.run([str(BENCH), "--benchmark_filter=BM_File", f"--benchmark_out={out.name}",
                        "--benchmark_out_format=json"], check=True, stdout=subprocess.DEVNULL,
                       env={**os.environ, "KESTRINE_BENCH_FILES": ":".join(files)})
        report = json.load(open(out.name))
    found: dict = {}
    for b in report["benchmarks"]:
        if b.get("aggregate_name") != "min":
            continue
        kind, rest = b["run_name"].split("/", 1)
        coder, path = rest.split(":", 1)
        path = path.split("/min_time:")[0]
        found[(kind, coder, path)] = {"seconds": b["cpu_time"] / 1e3, "bytes": b["bytes"],
                                      "snr": b["snr_db"]}
    return found


def sz3_bound(x: np.ndarray, target: float) -> float:
    """The largest absolute bound (to 1 %) whose SNR reaches target."""
    rng = float(x.max() - x.min())
    lo, hi = rng * 1e-9, rng
    for _ in range(40):
        mid = math.sqrt(lo * hi)
        encode, decode = sz3_codec(x, mid)
        if snr_db(x, decode(encode())) >= target:
            lo = mid
        else:
            hi = mid
        if hi / lo < 1.01:
            break
    return lo


def best_of(fn, repeats: int) -> float:
    best = math.inf
    for _ in range(repeats):
        start = time.process_time()
        fn()
        best = min(best, time.process_time() - start)
    return best


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--samples", type=int, default=1_000_000)
    ap.add_argument("--signals", default="ecg,speech,random_walk,chirp_noise")
    ap.add_argument("--repeats", type=int, default=7)
    args = ap.parse_args()
    if not BENCH.exists():
        sys.exit(f"{BENCH} is missing: run `make bench` first")
    names = args.signals.split(",")
    with tempfile.TemporaryDirectory() as tmp:
        data = {}
        for name in names:
            x = signals.GENERATORS[name](args.samples).astype("<f4")
            path = str(pathlib.Path(tmp) / f"{name}.f32")
            x.tofile(path)
            data[name] = (x, path)
        files = [p for _, p in data.values()]
        kestrine = run_kestrine(files)
        sz = {}
        for name, (x, path) in data.items():
            bound = sz3_bound(x, kestrine[("BM_FileCompress", "mclass", path)]["snr"])
            encode, decode = sz3_codec(x, bound)
            blob = encode()
            sz[name] = {"bound": bound, "bytes": len(blob), "snr": snr_db(x, decode(blob)),
                        "compress": best_of(encode, args.repeats),
                        "decompress": best_of(lambda: decode(blob), args.repeats)}
        # Second round, alternating, keeping the best of each.
        again = run_kestrine(files)
        for key, value in again.items():
            kestrine[key]["seconds"] = min(kestrine[key]["seconds"], value["seconds"])
        for name, (x, path) in data.items():
            encode, decode = sz3_codec(x, sz[name]["bound"])
            blob = encode()
            sz[name]["compress"] = min(sz[name]["compress"], best_of(encode, args.repeats))
            sz[name]["decompress"] = min(sz[name]["decompress"],
                                         best_of(lambda: decode(blob), args.repeats))

    mb = args.samples * 4 / 1e6
    print(f"{args.samples:,} samples per signal; MB/s of float32 input; matched SNR (dB)")
    print(f"{'signal':<12} {'SNR':>6} | {'compress MB/s: mclass / cmodel / SZ3':>38} {'vs SZ3':>7} | "
          f"{'decompress MB/s: mclass / cmodel / SZ3':>40} {'vs SZ3':>7} | "
          f"{'bytes: mclass / cmodel / SZ3':>30}")
    for name, (x, path) in data.items():
        k = {(kind, coder): kestrine[(kind, coder, path)]
             for kind in ("BM_FileCompress", "BM_FileDecompress") for coder in ("mclass", "cmodel")}
        c_new = mb / k[("BM_FileCompress", "mclass")]["seconds"]
        c_old = mb / k[("BM_FileCompress", "cmodel")]["seconds"]
        d_new = mb / k[("BM_FileDecompress", "mclass")]["seconds"]
        d_old = mb / k[("BM_FileDecompress", "cmodel")]["seconds"]
        c_sz = mb / sz[name]["compress"]
        d_sz = mb / sz[name]["decompress"]
        print(f"{name:<12} {k[('BM_FileCompress', 'mclass')]['snr']:6.1f} | "
              f"{c_new:12.1f} / {c_old:8.1f} / {c_sz:8.1f}      {c_new / c_sz:6.2f}x | "
              f"{d_new:14.1f} / {d_old:8.1f} / {d_sz:8.1f}      {d_new / d_sz:6.2f}x | "
              f"{k[('BM_FileCompress', 'mclass')]['bytes']:10.0f} / "
              f"{k[('BM_FileCompress', 'cmodel')]['bytes']:8.0f} / {sz[name]['bytes']:8d}"
              f"  (SZ3 SNR {sz[name]['snr']:.1f})")


if __name__ == "__main__":
    main()
