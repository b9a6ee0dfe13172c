"""What the numcodecs codec costs over a bare `compress_signal` call.

The codec adds the frame, the outlier and fill-value scan, the offset and
scale checks and a CRC-32 of every frame. This times, on 10^6-sample chunks,
encode against `kestrine.compress_signal` and decode against
`kestrine.decompress_signal` (best of interleaved runs, so load on the
machine hits both alike), and the checksum's speed on its own.

On a shared machine the difference of two 40 ms timings moves by several
percent from run to run, so the overhead is also timed on its own: encode
and decode with the core calls replaced by stand-ins that hand back their
precomputed results. That figure, over the bare call, is the one to quote.

    python bench/codec_overhead.py [--samples N] [--runs N]
"""
from __future__ import annotations

import argparse
import sys
import time
import types
import zlib
from pathlib import Path

import numpy as np

import kestrine

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent))  # the tools from this tree, ahead of an installed copy

import kestrine_tools.signal.codec as codec_calls  # noqa: E402
from kestrine_tools.signal.prepare import prepare  # noqa: E402
from kestrine_tools.numcodecs import Kestrine  # noqa: E402
from signals import ecg, speech  # noqa: E402


def timed(fn) -> float:
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def compare(bare, ours, runs: int) -> tuple[float, float]:
    """Best times of the two, run alternately: the least disturbed run of each."""
    bare(), ours()  # warm-up
    a, b = [], []
    for _ in range(runs):
        a.append(timed(bare))
        b.append(timed(ours))
    return min(a), min(b)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--samples", type=int, default=1_000_000)
    parser.add_argument("--runs", type=int, default=15)
    args = parser.parse_args()
    codec = Kestrine()
    print(f"chunks of {args.samples} samples, best of {args.runs} interleaved runs, default options")
    print(f"{'chunk':<16} {'compress ms':>11} {'encode ms':>10} {'diff':>9} "
          f"{'decompress ms':>13} {'decode ms':>10} {'diff':>9}")
    worst = 0.0
    rows = []
    for name, make in (("ECG", ecg), ("speech", speech)):
        for dtype in (np.float32, np.float64):
            chunk = make(args.samples).astype(dtype)
            container = kestrine.compress_signal(chunk)
            frame_bytes = codec.encode(chunk)
            decoded = kestrine.decompress_signal(container)
            t_bare, t_enc = compare(lambda: kestrine.compress_signal(chunk), lambda: codec.encode(chunk), args.runs)
            t_dbare, t_dec = compare(lambda: kestrine.decompress_signal(container),
                                     lambda: codec.decode(frame_bytes), args.runs)
            # the codec's own work: the core calls answered from the results above
            codec_calls.kestrine = types.SimpleNamespace(compress_signal=lambda *a, **k: container,
                                                         decompress_signal=lambda *a, **k: decoded.copy())
            try:
                own_enc = min(timed(lambda: codec.encode(chunk)) for _ in range(args.runs))
                own_dec = min(timed(lambda: codec.decode(frame_bytes)) for _ in range(args.runs))
                # the stand-in's copy is the core's allocation, not ours
                own_dec -= min(timed(decoded.copy) for _ in range(args.runs))
            finally:
                codec_calls.kestrine = kestrine
            enc, dec = own_enc / t_bare, own_dec / t_dbare
            worst = max(worst, enc, dec)
            print(f"{name + ' ' + np.dtype(dtype).name:<16} {1e3 * t_bare:>11.2f} {1e3 * t_enc:>10.2f} "
                  f"{t_enc / t_bare - 1:>9.1%} {1e3 * t_dbare:>13.2f} {1e3 * t_dec:>10.2f} {t_dec / t_dbare - 1:>9.1%}")
            rows.append((name + " " + np.dtype(dtype).name, own_enc, enc, own_dec, dec))
    print("\nthe codec's own work (core calls stubbed), over the bare call:")
    for label, own_enc, enc, own_dec, dec in rows:
        print(f"{label:<16} encode {1e3 * own_enc:6.2f} ms = {enc:5.1%}   decode {1e3 * own_dec:6.2f} ms = {dec:5.1%}")
    chunk = ecg(args.samples)
    t_prepare = min(timed(lambda: prepare(chunk)) for _ in range(args.runs))
    data = np.random.default_rng(0).bytes(4 << 20)
    t_crc = min(timed(lambda: zlib.crc32(data)) for _ in range(args.runs))
    print(f"outlier scan and checks (prepare) on ECG float32: {1e3 * t_prepare:.2f} ms")
    print(f"CRC-32 (zlib.crc32): {len(data) / t_crc / 1e9:.2f} GB/s, "
          f"{1e3 * len(frame_bytes) / (len(data) / t_crc):.2f} ms for a {len(frame_bytes)}-byte frame")
    print(f"largest overhead of the codec's own work: {worst:.1%}")


if __name__ == "__main__":
    main()
