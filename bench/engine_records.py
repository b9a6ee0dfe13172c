"""The record engine (kestrine_tools._engine) against the tools' Python path,
ratios in one run.

Times, on the bench signals: a signal record (`record.compress_record`
against `_engine.encode_record`), a chunk frame of 12 lanes encoded and
decoded (`chunk.encode_chunk` / `decode_chunk` against the engine at 1 and
2 threads), the overhead of a record over a bare `compress_signal`, and
error-bounded records (residuals still coded by pcodec from Python) at
bounds from 1e-1 to 1e-6 of the range, as a fraction of the lossy record's
speed in the same run.
Runs alternate old and new and keep the best of each, so load on the shared
machine hits both alike; compare ratios, not times across runs.

    python bench/engine_records.py [--samples N] [--runs N]
"""
from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path

import numpy as np

import kestrine

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from kestrine_tools import _engine as engine  # noqa: E402
from kestrine_tools.codecs import chunk  # noqa: E402
from kestrine_tools.signal import record  # noqa: E402
from signals import ecg, random_walk, speech  # noqa: E402


def best(fns, runs: int) -> list[float]:
    """Best time of each callable, run in turn `runs` times."""
    for fn in fns:
        fn()  # warm-up
    times = [[] for _ in fns]
    for _ in range(runs):
        for i, fn in enumerate(fns):
            start = time.perf_counter()
            fn()
            times[i].append(time.perf_counter() - start)
    return [min(t) for t in times]


def engine_decode(data: bytes, threads: int) -> np.ndarray:
    buf, dtype, shape, fortran = engine.decode_chunk(data, threads=threads)
    return np.frombuffer(buf, dtype).reshape(shape, order="F" if fortran else "C")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--samples", type=int, default=1_000_000)
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--bounded", action="store_true", help="also time error-bounded records")
    args = parser.parse_args()
    n = args.samples
    options = kestrine.CompressionOptions()
    print(f"{n} samples per record, {n // 12} per lane of a 12-lane chunk; best of {args.runs} alternating runs")
    print(f"{'signal':<10} {'dtype':<8} {'bare ms':>8} {'python ms':>10} {'engine ms':>10} {'speed-up':>9} "
          f"{'overhead':>9}")
    for name, make in (("ECG", ecg), ("speech", speech), ("walk", random_walk)):
        for dtype in (np.float32, np.float64):
            x = make(n).astype(dtype)
            assert engine.encode_record(x) == record.compress_record(x, options)
            bare, python, ours = best([lambda: kestrine.compress_signal(x), lambda: record.compress_record(x, options),
                                       lambda: engine.encode_record(x)], args.runs)
            print(f"{name:<10} {np.dtype(dtype).name:<8} {bare * 1e3:8.1f} {python * 1e3:10.1f} {ours * 1e3:10.1f} "
                  f"{python / ours:8.2f}x {ours / bare - 1:+8.1%}")
    print()
    print(f"{'chunk (12 lanes)':<20} {'python ms':>10} {'engine 1t':>10} {'engine 2t':>10} {'1t speed-up':>12} "
          f"{'2t / 1t':>8}")
    lanes = np.stack([ecg(n // 12 + k)[:n // 12] for k in range(12)], axis=1).astype(np.float32)
    data = chunk.encode_chunk(lanes, options)
    assert engine.encode_chunk(lanes, threads=2) == data
    python, one, two = best([lambda: chunk.encode_chunk(lanes, options), lambda: engine.encode_chunk(lanes, threads=1),
                             lambda: engine.encode_chunk(lanes, threads=2)], args.runs)
    print(f"{'encode':<20} {python * 1e3:10.1f} {one * 1e3:10.1f} {two * 1e3:10.1f} {python / one:11.2f}x "
          f"{one / two:7.2f}x")
    python, one, two = best([lambda: chunk.decode_chunk(data), lambda: engine_decode(data, 1),
                             lambda: engine_decode(data, 2)], args.runs)
    print(f"{'decode':<20} {python * 1e3:10.1f} {one * 1e3:10.1f} {two * 1e3:10.1f} {python / one:11.2f}x "
          f"{one / two:7.2f}x")
    callers(lanes, args.runs)
    if args.bounded:
        bounded(n, args.runs)


def callers(lanes: np.ndarray, runs: int) -> None:
    """Two Python threads encoding and decoding chunks at once (as Zarr's
    thread pool does) against one thread doing the same work: the engine
    releases the interpreter lock, so the pair should take about half."""
    import threading

    chunks = [np.ascontiguousarray(lanes[:, k:k + 6]) for k in (0, 6)]
    frames = [engine.encode_chunk(c) for c in chunks]

    def both(work):
        threads = [threading.Thread(target=work, args=(i,)) for i in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    def encode(i):
        engine.encode_chunk(chunks[i])

    def decode(i):
        engine_decode(frames[i], 1)

    print()
    print(f"{'two callers':<20} {'1 thread ms':>12} {'2 threads ms':>13} {'speed-up':>9}")
    for name, work in (("encode", encode), ("decode", decode)):
        one, two = best([lambda: (work(0), work(1)), lambda: both(work)], runs)
        print(f"{name:<20} {one * 1e3:12.1f} {two * 1e3:13.1f} {one / two:8.2f}x")


def bounded(n: int, runs: int) -> None:
    from kestrine_tools.signal import residual

    def code(q):
        return residual._code(np.frombuffer(q, np.int64))

    print()
    print(f"{'bounded record':<16} {'bound':>6} {'lossy ms':>9} {'python ms':>10} {'engine ms':>10} "
          f"{'speed-up':>9} {'vs lossy':>9}")
    for name, make in (("ECG", ecg), ("speech", speech), ("walk", random_walk)):
        x = make(n).astype(np.float32)
        span = float(np.ptp(x))
        for relative in (1e-1, 1e-2, 1e-3, 1e-4, 1e-5, 1e-6):
            bound = relative * span
            assert engine.encode_bounded_record(x, bound, code) == record.compress_record(x, max_error=bound)
            lossy, python, ours = best([lambda: engine.encode_record(x),
                                        lambda: record.compress_record(x, max_error=bound),
                                        lambda: engine.encode_bounded_record(x, bound, code)], runs)
            print(f"{name:<16} {relative:6.0e} {lossy * 1e3:9.1f} {python * 1e3:10.1f} {ours * 1e3:10.1f} "
                  f"{python / ours:8.2f}x {lossy / ours:8.2f}x")


if __name__ == "__main__":
    main()
