#!/usr/bin/env python3
"""Kestrine at an error bound, side by side with the error-bounded and lossless
compressors a user could pick instead, in one run.

For every signal and every bound (1e-1 ... 1e-7 of the signal's range) this
measures bits per sample, the maximum absolute error actually reached, and
compress and decompress throughput (MB/s of float32 input, best of a few
runs) for Kestrine's error-bounded records (`compress_record(max_error=...)`),
SZ3 in absolute-error mode (`pysz`) and zfp in fixed-accuracy mode (`zfpy`);
then, on the signals as 16-bit integers, lossless Kestrine against FLAC
(`flac-numcodecs`), pcodec and zstd. A codec that does not import is skipped.

    python bench/compare_bounded.py               # 1,000,000 samples, plot in docs/
    python bench/compare_bounded.py --quick       # 100,000 samples, no plot
    python bench/compare_bounded.py --json out.json
"""
from __future__ import annotations

import argparse
import json
import pathlib
import sys
import time

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent))
import signals as sigmod  # noqa: E402

from kestrine_tools.signal.record import compress_record, read_record  # noqa: E402

RELATIVE_BOUNDS = [1e-1, 1e-2, 1e-3, 1e-4, 1e-5, 1e-6, 1e-7]
SIGNALS = ["ecg", "speech", "random_walk", "chirp_noise", "sines"]


def _optional(name, importer):
    try:
        return importer()
    except Exception as exc:
        print(f"skipping {name}: {type(exc).__name__}: {exc}")
        return None


pysz = _optional("SZ3 (pysz)", lambda: __import__("pysz"))
zfpy = _optional("zfp (zfpy)", lambda: __import__("zfpy"))
pcodec = _optional("pcodec", lambda: __import__("pcodec.standalone").standalone)
zstandard = _optional("zstd (zstandard)", lambda: __import__("zstandard"))
Flac = _optional("FLAC (flac-numcodecs)", lambda: __import__("flac_numcodecs").Flac)


def best_time(fn, repeats):
    times, result = [], None
    for _ in range(repeats):
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
    return min(times), result


def kestrine_bounded(x, bound):
    return (lambda: compress_record(x, max_error=bound)), (lambda blob: read_record(blob).decompress())


def sz3(x, bound):
    def config():
        c = pysz.szConfig()
        c.errorBoundMode = pysz.szErrorBoundMode.ABS
        c.absErrorBound = bound
        c.setDims(x.shape)
        return c

    def encode():
        compressed, _ratio = pysz.sz.compress(x, config())
        return compressed

    def decode(blob):
        return pysz.sz.decompress(blob, x.dtype, x.shape)[0]

    return encode, decode


def zfp(x, bound):
    return (lambda: zfpy.compress_numpy(x, tolerance=bound)), (lambda blob: zfpy.decompress_numpy(blob))


def size_of(blob):
    return blob.nbytes if isinstance(blob, np.ndarray) else len(blob)


def measure(encode, decode, x, repeats):
    t_enc, blob = best_time(encode, repeats)
    t_dec, y = best_time(lambda: decode(blob), repeats)
    y = np.asarray(y).reshape(x.shape)
    error = float(np.max(np.abs(y.astype(np.float64) - x.astype(np.float64))))
    mb = x.size * 4 / 1e6
    return {"bits": 8 * size_of(blob) / x.size, "max_error": error, "comp": mb / t_enc, "dec": mb / t_dec}


def lossy_speed(name, x, repeats):
    """Kestrine's plain lossy path at default options: the speed the bounded one is measured against."""
    import kestrine
    row = measure(lambda: kestrine.compress_signal(x), kestrine.decompress_signal, x, repeats)
    row.update(signal=name, codec="kestrine-lossy")
    return row


def bounded_rows(name, x, repeats):
    span = float(np.ptp(x))
    codecs = {"kestrine": kestrine_bounded}
    if pysz is not None:
        codecs["sz3"] = sz3
    if zfpy is not None:
        codecs["zfp"] = zfp
    rows = []
    for relative in RELATIVE_BOUNDS:
        bound = relative * span
        for codec, make in codecs.items():
            try:
                row = measure(*make(x, bound), x, repeats)
            except Exception as exc:  # a codec's own failure is a result, not a crash
                print(f"{name} {codec} {relative:g}: {type(exc).__name__}: {exc}")
                continue
            row.update(signal=name, codec=codec, relative=relative, bound=bound,
                       holds=row["max_error"] <= bound)
            rows.append(row)
    return rows


def lossless_rows(name, x, repeats):
    ints = np.round(x / np.max(np.abs(x)) * 20_000).astype(np.int16)
    codecs = {"kestrine": ((lambda: compress_record(ints, max_error=0)), (lambda b: read_record(b).decompress()))}
    if Flac is not None:
        flac = Flac(level=8)
        codecs["flac"] = ((lambda: flac.encode(ints)), (lambda b: flac.decode(b)))
    if pcodec is not None:
        codecs["pcodec"] = ((lambda: pcodec.simple_compress(ints, __import__("pcodec").ChunkConfig())),
                            (lambda b: pcodec.simple_decompress(b)))
    if zstandard is not None:
        codecs["zstd-19"] = ((lambda: zstandard.ZstdCompressor(level=19).compress(ints.tobytes())),
                             (lambda b: np.frombuffer(zstandard.ZstdDecompressor().decompress(b), np.int16)))
    rows = []
    for codec, (encode, decode) in codecs.items():
        row = measure(encode, decode, ints, repeats)
        row["bits"] = row["bits"]  # per int16 sample
        row.update(signal=name, codec=codec, exact=row["max_error"] == 0)
        rows.append(row)
    return rows


def print_tables(bounded, lossless, lossy):
    print("\nError-bounded: bits per sample (compress / decompress MB/s); * = bound missed")
    codecs = sorted({r["codec"] for r in bounded}, key=["kestrine", "sz3", "zfp"].index)
    for name in dict.fromkeys(r["signal"] for r in bounded):
        print(f"\n{name}")
        print("  bound/range " + "".join(f"{c:>24s}" for c in codecs) + "   kestrine/sz3")
        for relative in RELATIVE_BOUNDS:
            cells, by = [], {}
            for c in codecs:
                r = next((r for r in bounded if r["signal"] == name and r["codec"] == c
                          and r["relative"] == relative), None)
                by[c] = r
                cells.append("" if r is None else
                             f"{r['bits']:6.2f}{'' if r['holds'] else '*'} ({r['comp']:5.0f}/{r['dec']:5.0f})")
            ratio = (f"{by['kestrine']['bits'] / by['sz3']['bits']:.3f}" if by.get("sz3") and by.get("kestrine")
                     else "")
            print(f"  {relative:10.0e} " + "".join(f"{c:>24s}" for c in cells) + f"   {ratio}")
        plain = next((r for r in lossy if r["signal"] == name), None)
        ours = [r for r in bounded if r["signal"] == name and r["codec"] == "kestrine"]
        if plain and ours:
            comp = sorted(r["comp"] / plain["comp"] for r in ours)
            dec = sorted(r["dec"] / plain["dec"] for r in ours)
            print(f"  speed against the lossy path ({plain['comp']:.0f}/{plain['dec']:.0f} MB/s): compress "
                  f"{comp[0]:.2f}-{comp[-1]:.2f}x, decompress {dec[0]:.2f}-{dec[-1]:.2f}x")
    print("\nLossless, the signals as int16: bits per sample (compress / decompress MB/s of int16)")
    for name in dict.fromkeys(r["signal"] for r in lossless):
        cells = [f"{r['codec']} {r['bits']:.2f}{'' if r['exact'] else '!'} ({r['comp']:.0f}/{r['dec']:.0f})"
                 for r in lossless if r["signal"] == name]
        print(f"  {name:12s} " + "   ".join(cells))


def plot(bounded, lossless, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    names = list(dict.fromkeys(r["signal"] for r in bounded))
    fig, axes = plt.subplots(1, len(names), figsize=(4 * len(names), 3.6), sharey=True)
    styles = {"kestrine": ("C0", "o"), "sz3": ("C1", "s"), "zfp": ("C2", "^")}
    for ax, name in zip(np.atleast_1d(axes), names):
        for codec, (color, marker) in styles.items():
            rows = [r for r in bounded if r["signal"] == name and r["codec"] == codec]
            if rows:
                ax.plot([r["relative"] for r in rows], [r["bits"] for r in rows], marker=marker, color=color,
                        label=codec)
        ax.set_xscale("log")
        ax.invert_xaxis()
        ax.set_title(name)
        ax.set_xlabel("max error / range")
        ax.grid(alpha=0.3)
    np.atleast_1d(axes)[0].set_ylabel("bits per sample")
    np.atleast_1d(axes)[0].legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    print(f"wrote {path}")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="100,000 samples, one timing, no plot")
    parser.add_argument("--samples", type=int, default=None)
    parser.add_argument("--json", type=pathlib.Path)
    args = parser.parse_args(argv)
    n = args.samples or (100_000 if args.quick else 1_000_000)
    repeats = 1 if args.quick else 3
    bounded, lossless, lossy = [], [], []
    for name in SIGNALS:
        x = getattr(sigmod, name)(n).astype(np.float32)
        lossy.append(lossy_speed(name, x, repeats))
        bounded += bounded_rows(name, x, repeats)
        if name in ("ecg", "speech"):
            lossless += lossless_rows(name, x, repeats)
    print_tables(bounded, lossless, lossy)
    if args.json:
        args.json.write_text(json.dumps({"samples": n, "bounded": bounded, "lossless": lossless, "lossy": lossy},
                                        indent=1))
    if not args.quick:
        plot(bounded, lossless, HERE.parent / "docs" / "compare_bounded.png")
    missed = [r for r in bounded if r["codec"] == "kestrine" and not r["holds"]]
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
