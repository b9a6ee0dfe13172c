#!/usr/bin/env python3
"""Kestrine side by side with the tools a user would pick instead.

For every signal (synthetic ones from bench/signals.py, plus any --input files)
and every codec this measures, in one run: compression ratio, bits per sample,
SNR, maximum absolute error relative to the signal's range, and compress and
decompress throughput in MB/s of float32 input (median of several timed runs
after one warm-up). It then tunes each lossy alternative until it reaches
Kestrine's SNR at default options and compares ratio and speed at that quality,
draws the plots (docs/ for a full run) and prints the project's speed targets.
SNR is the mean-removed signal's power over the error's power, in dB.

Alternatives are optional: one that does not import is skipped with a message.

    python bench/compare.py --quick            # under two minutes, 100,000 samples
    python bench/compare.py --json out.json    # full run, 1,000,000 samples
    python bench/compare.py --replot out.json  # redraw docs/*.png from saved figures
    python bench/compare.py --input a.wav b.npy --no-synthetic
"""

from __future__ import annotations

import argparse
import dataclasses
import json
import math
import pathlib
import platform
import statistics
import struct
import sys
import time
import warnings
import zlib
from typing import Callable

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import signals as sigmod  # noqa: E402


def _optional(name: str, importer: Callable[[], object]):
    try:
        return importer()
    except Exception as exc:  # any failure just means the codec is skipped
        print(f"skipping {name}: {type(exc).__name__}: {exc}")
        return None


def _import_numcodecs():
    # numcodecs 0.16 parses zfpy's version as integers and fails to import at all
    # next to a "1.0.1.post0" zfpy; hiding its optional zfpy wrapper (which we do
    # not use) lets the rest load.
    hidden = "numcodecs.zfpy" not in sys.modules
    if hidden:
        sys.modules["numcodecs.zfpy"] = None
    try:
        import numcodecs
        from numcodecs import BitRound, Quantize, Zlib, Zstd  # noqa: F401
    finally:
        if hidden and sys.modules.get("numcodecs.zfpy") is None:
            del sys.modules["numcodecs.zfpy"]
    return numcodecs


kestrine = _optional("kestrine", lambda: __import__("kestrine"))
zfpy = _optional("zfp (zfpy)", lambda: __import__("zfpy"))
pywt = _optional("PyWavelets (pywt)", lambda: __import__("pywt"))
numcodecs = _optional("numcodecs", _import_numcodecs)

# A user's tiny file asks PyWavelets for more levels than it likes; that is fine.
warnings.filterwarnings("ignore", message="Level value of", category=UserWarning)

MB = 1e6
KESTRINE_SCALES = list(range(6, 13))
CUTOFFS = ["low", "medium", "high"]
METHODS = ["cdf97", "cdf53", "db4", "sym4"]
# The PyWavelets filter that matches each Kestrine method, and the filter length
# Kestrine uses to choose its number of levels.
PYWT_WAVELET = {"cdf97": "bior4.4", "cdf53": "bior2.2", "db4": "db4", "sym4": "sym4"}
FILTER_LENGTH = {"cdf53": 6, "cdf97": 10, "db4": 8, "sym4": 8}


# ---------------------------------------------------------------- metrics

def snr_db(x: np.ndarray, y: np.ndarray) -> float:
    """Power of the mean-removed signal over the power of the error, in dB (inf
    when exact). Removing the mean keeps a DC offset from inflating the figure."""
    x64 = x.astype(np.float64)
    err = np.sum((x64 - y.astype(np.float64)) ** 2)
    sig = np.sum((x64 - x64.mean()) ** 2)
    if err == 0:
        return math.inf
    if sig == 0:
        return -math.inf
    return 10 * math.log10(sig / err)


def max_rel_error(x: np.ndarray, y: np.ndarray) -> float:
    rng = float(x.max()) - float(x.min())
    err = float(np.max(np.abs(x.astype(np.float64) - y.astype(np.float64))))
    return err / rng if rng > 0 else err


# ---------------------------------------------------------------- codecs

@dataclasses.dataclass
class Codec:
    name: str
    family: str
    param: object
    compress: Callable[[np.ndarray], bytes]
    decompress: Callable[[bytes], np.ndarray]


@dataclasses.dataclass
class Family:
    """A lossy alternative with one quality knob q (larger q = better quality),
    searched over [lo, hi] when matching SNR; `integer` knobs are searched over
    whole numbers."""
    name: str
    make: Callable[[np.ndarray, float], Codec]
    lo: float
    hi: float
    integer: bool
    curve: list  # q values drawn in the rate-distortion plot


def kestrine_codec(method="cdf97", scale=11, cutoff="low", coder=None) -> Codec:
    opts = kestrine.CompressionOptions(method=method, scale=scale, cutoff=cutoff, coder=coder)
    coder_name = coder or "auto"
    return Codec(f"kestrine {method}/{coder_name} s{scale} {cutoff}", "kestrine",
                 {"method": method, "scale": scale, "cutoff": cutoff, "coder": coder_name},
                 lambda x: kestrine.compress_signal(x, opts), kestrine.decompress_signal)


def zlib_codec() -> Codec:
    return Codec("zlib-6 (lossless)", "zlib", 6,
                 lambda x: zlib.compress(x.tobytes(), 6),
                 lambda b: np.frombuffer(zlib.decompress(b), dtype=np.float32))


def _signal_range(x: np.ndarray) -> float:
    r = float(x.max()) - float(x.min())
    return r if r > 0 else 1.0


def zfp_codec(x: np.ndarray, q: float) -> Codec:
    """zfp fixed-accuracy mode, tolerance = range * 2^-q (absolute error bound)."""
    tol = _signal_range(x) * 2.0 ** -q
    return Codec(f"zfp tol=2^-{q:.2f}*range", "zfp", q,
                 lambda a: zfpy.compress_numpy(a, tolerance=tol), zfpy.decompress_numpy)


def pick_levels(n: int, method: str) -> int:
    """Kestrine's own choice of levels, so both wavelet pipelines split alike."""
    for limit, levels in ((20, 1), (40, 2), (60, 3), (80, 4)):
        if n < limit:
            return levels
    length = FILTER_LENGTH[method]
    if n < length:
        return 1
    return min(max(int(math.log2(n // length)), 1), 8)


_PYWT_HEAD = struct.Struct("<IIfff")  # samples, levels, minimum, range, mean


def pywt_codec(x: np.ndarray, q: float, method: str = "cdf97") -> Codec:
    """What a user would write with PyWavelets: normalise to the range, remove the
    mean, wavedec, quantise every coefficient uniformly to int16 with step 2^-q
    (q plays Kestrine's scale), zlib level 6. Band lengths follow from n and the
    level count through PyWavelets itself."""
    wavelet = PYWT_WAVELET[method]
    levels = pick_levels(x.size, method)
    mult = np.float32(2.0 ** q)
    mode = "periodization"

    def compress(a: np.ndarray) -> bytes:
        lo = np.float32(a.min())
        rng = np.float32(a.max()) - lo
        if not rng > 0:
            rng = np.float32(1)
        y = (a - lo) / rng
        mean = np.float32(y.mean(dtype=np.float64))
        y -= mean
        coeffs = np.concatenate(pywt.wavedec(y, wavelet, mode=mode, level=levels))
        qc = np.clip(np.rint(coeffs * mult), -32768, 32767).astype("<i2")
        return _PYWT_HEAD.pack(a.size, levels, lo, rng, mean) + zlib.compress(qc.tobytes(), 6)

    def decompress(b: bytes) -> np.ndarray:
        n, lv, lo, rng, mean = _PYWT_HEAD.unpack_from(b)
        qc = np.frombuffer(zlib.decompress(b[_PYWT_HEAD.size:]), dtype="<i2")
        shapes = [pywt.dwt_coeff_len(n, pywt.Wavelet(wavelet).dec_len, mode)]
        for _ in range(lv - 1):
            shapes.append(pywt.dwt_coeff_len(shapes[-1], pywt.Wavelet(wavelet).dec_len, mode))
        lengths = [shapes[-1]] + shapes[::-1]
        parts = np.split(qc.astype(np.float32) / mult, np.cumsum(lengths)[:-1])
        y = pywt.waverec(parts, wavelet, mode=mode)[:n]
        return ((y + np.float32(mean)) * np.float32(rng) + np.float32(lo)).astype(np.float32)

    return Codec(f"pywt {wavelet}+int16+zlib q={q:.2f}", f"pywt {wavelet}", q, compress, decompress)


def quantize_codec(x: np.ndarray, q: float, backend: str = "zstd") -> Codec:
    """numcodecs Quantize (q decimal digits) then Zstd level 3 or Zlib level 6."""
    digits = int(q)
    filt = numcodecs.Quantize(digits=digits, dtype="<f4")
    comp = numcodecs.Zstd(level=3) if backend == "zstd" else numcodecs.Zlib(level=6)
    return Codec(f"Quantize({digits})+{backend}", f"quantize+{backend}", digits,
                 lambda a: comp.encode(filt.encode(a)),
                 lambda b: np.frombuffer(comp.decode(b), dtype="<f4"))


def bitround_codec(x: np.ndarray, q: float, backend: str = "zstd") -> Codec:
    """numcodecs BitRound (q mantissa bits kept) then Zstd level 3 or Zlib level 6."""
    bits = int(q)
    filt = numcodecs.BitRound(keepbits=bits)
    comp = numcodecs.Zstd(level=3) if backend == "zstd" else numcodecs.Zlib(level=6)
    return Codec(f"BitRound({bits})+{backend}", f"bitround+{backend}", bits,
                 lambda a: comp.encode(filt.encode(a)),
                 lambda b: np.frombuffer(comp.decode(b), dtype="<f4"))


def lossy_families(quick: bool) -> list[Family]:
    fams = []
    if zfpy is not None:
        fams.append(Family("zfp", zfp_codec, 2, 30, False,
                           [4, 6, 8, 10, 12, 14, 16, 18] if not quick else [4, 8, 12, 16]))
    if pywt is not None:
        # Kept to Kestrine's scale range: above it the deepest approximation band
        # overflows int16 on long signals and the SNR falls again.
        fams.append(Family("pywt bior4.4", lambda x, q: pywt_codec(x, q, "cdf97"), 2, 12, False,
                           KESTRINE_SCALES if not quick else [6, 8, 10, 12]))
    if numcodecs is not None:
        for backend in ("zstd", "zlib"):
            # Only the Zstd variants get curves: the Zlib ones have the same error.
            fams.append(Family(f"quantize+{backend}",
                               lambda x, q, b=backend: quantize_codec(x, q, b), 1, 8, True,
                               ([1, 2, 3, 4, 5, 6] if not quick else [1, 3, 5])
                               if backend == "zstd" else []))
            fams.append(Family(f"bitround+{backend}",
                               lambda x, q, b=backend: bitround_codec(x, q, b), 1, 23, True,
                               ([2, 4, 6, 8, 10, 12, 14, 16] if not quick else [4, 8, 12])
                               if backend == "zstd" else []))
    return fams


# ---------------------------------------------------------------- measuring

def measure(codec: Codec, x: np.ndarray, repeats: int) -> dict:
    """One record of figures. repeats = 0 measures size and error only."""
    comp_times, decomp_times = [], []
    blob = codec.compress(x)
    y = codec.decompress(blob)
    for _ in range(repeats):
        t0 = time.perf_counter()
        blob = codec.compress(x)
        t1 = time.perf_counter()
        y = codec.decompress(blob)
        t2 = time.perf_counter()
        comp_times.append(t1 - t0)
        decomp_times.append(t2 - t1)
    y = np.asarray(y)
    if y.shape != x.shape:
        raise ValueError(f"decoded {y.shape} samples, expected {x.shape}")
    size = len(blob)
    rec = {
        "codec": codec.name, "family": codec.family, "param": codec.param,
        "bytes": size, "ratio": x.nbytes / size, "bits_per_sample": 8 * size / x.size,
        "snr_db": snr_db(x, y), "max_rel_error": max_rel_error(x, y),
        "compress_mbps": None, "decompress_mbps": None,
    }
    if repeats:
        rec["compress_mbps"] = x.nbytes / MB / statistics.median(comp_times)
        rec["decompress_mbps"] = x.nbytes / MB / statistics.median(decomp_times)
        # The fastest run shows the cost with the least interference from other load.
        rec["compress_best_s"] = min(comp_times)
        rec["decompress_best_s"] = min(decomp_times)
    return rec


def try_measure(codec: Codec, x: np.ndarray, repeats: int, signal: str) -> dict | None:
    try:
        return measure(codec, x, repeats)
    except Exception as exc:
        print(f"  {codec.name} failed on {signal}: {type(exc).__name__}: {exc}")
        return None


def match_snr(fam: Family, x: np.ndarray, target: float) -> tuple[float | None, int]:
    """Smallest q in [lo, hi] whose SNR reaches target. Returns (q or None, trials).

    Integer knobs (numcodecs) rise monotonically and are bisected. Continuous knobs
    are first stepped up one unit at a time, because the int16 pipeline's SNR
    collapses again past the point where its coarsest band overflows; the first
    step that reaches the target is then refined by bisection."""
    trials = 0

    def snr(q):
        nonlocal trials
        trials += 1
        c = fam.make(x, q)
        return snr_db(x, np.asarray(c.decompress(c.compress(x))))

    if fam.integer:
        lo, hi = int(fam.lo), int(fam.hi)
        if snr(hi) < target:
            return None, trials
        if snr(lo) >= target:
            return lo, trials
        while hi - lo > 1:
            mid = (lo + hi) // 2
            lo, hi = (lo, mid) if snr(mid) >= target else (mid, hi)
        return hi, trials
    lo = hi = None
    q = fam.lo
    while q <= fam.hi:
        if snr(q) >= target:
            hi = q
            break
        lo, q = q, q + 1
    if hi is None:
        return None, trials
    if lo is None:
        return hi, trials
    while hi - lo > 0.02:
        mid = (lo + hi) / 2
        lo, hi = (lo, mid) if snr(mid) >= target else (mid, hi)
    return hi, trials


# ---------------------------------------------------------------- one signal

def run_signal(name: str, x: np.ndarray, args, fams: list[Family]) -> dict:
    out = {"signal": name, "samples": int(x.size), "table": [], "sweep": [], "matched": []}
    rep = args.repeats
    print(f"\n== {name}: {x.size} samples", flush=True)

    table = []
    if kestrine is not None:
        table.append(kestrine_codec())
        table += [kestrine_codec(method=m) for m in METHODS[1:]]
        table += [kestrine_codec(coder=c) for c in ("deflate", "arans")]
    table.append(zlib_codec())
    if pywt is not None:
        table.append(pywt_codec(x, 11, "cdf97"))
    if zfpy is not None:
        table.append(zfp_codec(x, 11))
    for codec in table:
        rec = try_measure(codec, x, rep, name)
        if rec:
            out["table"].append(rec)

    # Rate-distortion points: size and error only, timing them all would be slow.
    sweep = []
    if kestrine is not None:
        sweep += [kestrine_codec(scale=s, cutoff=c) for c in CUTOFFS for s in KESTRINE_SCALES]
        if not args.quick:
            sweep += [kestrine_codec(method=m, scale=s) for m in METHODS[1:] for s in KESTRINE_SCALES]
    for fam in fams:
        sweep += [fam.make(x, q) for q in fam.curve]
    for codec in sweep:
        rec = try_measure(codec, x, 0, name)
        if rec:
            out["sweep"].append(rec)

    if name in ("ecg", "speech"):
        out["stages_ms"] = stage_breakdown(x, out, rep)

    default = next((r for r in out["table"] if r["family"] == "kestrine"), None)
    if default is None or not math.isfinite(default["snr_db"]):
        return out
    target = default["snr_db"]
    for fam in fams:
        try:
            q, trials = match_snr(fam, x, target)
        except Exception as exc:
            print(f"  matching {fam.name} failed on {name}: {type(exc).__name__}: {exc}")
            continue
        if q is None:
            print(f"  {fam.name} cannot reach {target:.1f} dB on {name} ({trials} trials)")
            continue
        rec = try_measure(fam.make(x, q), x, rep, name)
        if rec:
            rec["trials"] = trials
            out["matched"].append(rec)
    return out


def _best_time(fn, repeats: int) -> float:
    fn()
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def stage_breakdown(x: np.ndarray, res: dict, repeats: int) -> dict:
    """Where compression time goes, in ms per call (fastest of the timed runs).

    Kestrine's "deflate" container holds raw DEFLATE of its int16 coefficients
    after the 52-byte header, so inflating it gives the exact bytes its zlib stage
    sees; timing zlib-6 on them separates coding from everything before it
    (cleaning, normalising, transform, quantising), which is the same for every
    coder. The PyWavelets pipeline's stages are timed directly."""
    best = lambda fn: _best_time(fn, repeats)  # noqa: E731
    out = {}
    krec = {r["param"]["coder"]: r for r in res["table"]
            if r["family"] == "kestrine" and r["param"]["method"] == "cdf97"}
    if kestrine is not None and "deflate" in krec:
        blob = kestrine.compress_signal(x, kestrine.CompressionOptions(coder="deflate"))
        raw = zlib.decompress(blob[52:], -15)

        def deflate():
            c = zlib.compressobj(6, zlib.DEFLATED, -15)
            return c.compress(raw) + c.flush()

        for coder, r in krec.items():
            out[f"kestrine compress, {coder}"] = r["compress_best_s"]
            out[f"kestrine decompress, {coder}"] = r["decompress_best_s"]
        out["raw deflate-6 of Kestrine's int16 coefficients"] = best(deflate)
        out["inflate of them"] = best(lambda: zlib.decompress(blob[52:], -15))
        front = out["kestrine compress, deflate"] - out["raw deflate-6 of Kestrine's int16 coefficients"]
        out["=> kestrine before coding (clean..quantise)"] = front
        for coder in ("auto", "arans"):
            if coder in krec:
                out[f"=> kestrine {coder} encoder"] = out[f"kestrine compress, {coder}"] - front
        back = out["kestrine decompress, deflate"] - out["inflate of them"]
        out["=> kestrine after decoding (dequantise..)"] = back
        for coder in ("auto", "arans"):
            if coder in krec:
                out[f"=> kestrine {coder} decoder"] = out[f"kestrine decompress, {coder}"] - back
    if pywt is not None:
        levels = pick_levels(x.size, "cdf97")
        lo = np.float32(x.min())
        rng = np.float32(x.max()) - lo or np.float32(1)
        y = (x - lo) / rng
        y -= np.float32(y.mean(dtype=np.float64))
        coeffs = np.concatenate(pywt.wavedec(y, "bior4.4", mode="periodization", level=levels))
        qc = np.clip(np.rint(coeffs * np.float32(2048)), -32768, 32767).astype("<i2")
        out["pywt pipeline: normalise"] = best(lambda: (x - lo) / rng)
        out["pywt pipeline: wavedec"] = best(
            lambda: pywt.wavedec(y, "bior4.4", mode="periodization", level=levels))
        out["pywt pipeline: quantise"] = best(
            lambda: np.clip(np.rint(coeffs * np.float32(2048)), -32768, 32767).astype("<i2"))
        out["pywt pipeline: zlib-6"] = best(lambda: zlib.compress(qc.tobytes(), 6))
    return {k: 1000 * v for k, v in out.items()}


# ---------------------------------------------------------------- reporting

def _fmt(v, spec):
    if v is None:
        return "-"
    if isinstance(v, float) and math.isinf(v):
        return "inf"
    return format(v, spec)


HEADER = (f"{'codec':<40} {'ratio':>7} {'bits/smp':>8} {'SNR dB':>7} {'maxerr/rng':>10} "
          f"{'comp MB/s':>9} {'dec MB/s':>9}")


def print_rows(rows: list[dict]) -> None:
    print(HEADER)
    for r in rows:
        print(f"{r['codec']:<40} {_fmt(r['ratio'], '7.2f')} {_fmt(r['bits_per_sample'], '8.3f')} "
              f"{_fmt(r['snr_db'], '7.1f')} {_fmt(r['max_rel_error'], '10.2e')} "
              f"{_fmt(r['compress_mbps'], '9.1f')} {_fmt(r['decompress_mbps'], '9.1f')}")


def print_signal(res: dict) -> None:
    print(f"\n-- {res['signal']} ({res['samples']} samples): defaults and fixed settings")
    print_rows(res["table"])
    default = next((r for r in res["table"] if r["family"] == "kestrine"), None)
    if res["matched"] and default:
        print(f"-- {res['signal']}: alternatives tuned to reach Kestrine's default "
              f"SNR {default['snr_db']:.1f} dB")
        print_rows(res["matched"])
        print(f"{'Kestrine / alternative':<40} {'ratio':>7} {'comp speed':>10} {'dec speed':>10}")
        for r in res["matched"]:
            print(f"{'  vs ' + r['family']:<40} {default['ratio'] / r['ratio']:7.2f} "
                  f"{default['compress_mbps'] / r['compress_mbps']:10.2f} "
                  f"{default['decompress_mbps'] / r['decompress_mbps']:10.2f}")


def print_stages(results: list[dict]) -> None:
    for res in results:
        if res.get("stages_ms"):
            print(f"\n-- where the time goes on {res['signal']} (ms per call, fastest run)")
            for k, v in res["stages_ms"].items():
                print(f"  {k:<50} {v:8.2f}")


def check_targets(results: list[dict]) -> list[dict]:
    """The project's speed targets on the ECG-like and speech-like signals."""
    verdicts = []
    for res in results:
        if res["signal"] not in ("ecg", "speech"):
            continue
        k = next((r for r in res["table"] if r["family"] == "kestrine"), None)
        zfp = next((r for r in res["matched"] if r["family"] == "zfp"), None)
        pw = next((r for r in res["matched"] if r["family"] == "pywt bior4.4"), None)
        pw_fixed = next((r for r in res["table"] if r["family"] == "pywt bior4.4"), None)
        if k is None:
            continue
        checks = []
        if zfp:
            checks.append(("decompress >= zfp (matched SNR)",
                           k["decompress_mbps"] / zfp["decompress_mbps"], 1.0))
            checks.append(("compress >= 0.8x zfp (matched SNR)",
                           k["compress_mbps"] / zfp["compress_mbps"], 0.8))
        for label, r in (("matched SNR", pw), ("same step 2^-11", pw_fixed)):
            if r:
                checks.append((f"compress >= 2.5x pywt pipeline ({label})",
                               k["compress_mbps"] / r["compress_mbps"], 2.5))
        for label, got, need in checks:
            verdicts.append({"signal": res["signal"], "target": label, "factor": got,
                             "needed": need, "met": got >= need})
    return verdicts


def print_targets(verdicts: list[dict]) -> None:
    if not verdicts:
        return
    print("\n-- speed targets at default options (Kestrine speed / alternative speed)")
    for v in verdicts:
        print(f"{v['signal']:<8} {v['target']:<48} {v['factor']:6.2f}x "
              f"(need {v['needed']}x)  {'met' if v['met'] else 'NOT met'}")


# ---------------------------------------------------------------- plots

FAMILY_STYLE = {
    "zfp": ("tab:orange", "s"),
    "pywt bior4.4": ("tab:green", "^"),
    "quantize+zstd": ("tab:purple", "v"),
    "bitround+zstd": ("tab:brown", "D"),
}
CUTOFF_STYLE = {"low": "-", "medium": "--", "high": ":"}


def plot_rate_distortion(results: list[dict], path: pathlib.Path, plt) -> None:
    from matplotlib import ticker
    n = len(results)
    cols = 2
    rows = (n + cols - 1) // cols
    fig, axes = plt.subplots(rows, cols, figsize=(11, 3.6 * rows), squeeze=False)
    for ax, res in zip(axes.flat, results):
        sweep = res["sweep"]
        for cut in CUTOFFS:
            pts = [r for r in sweep if r["family"] == "kestrine" and r["param"]["method"] == "cdf97"
                   and r["param"]["coder"] == "auto" and r["param"]["cutoff"] == cut]
            pts.sort(key=lambda r: r["param"]["scale"])
            if pts:
                ax.plot([r["bits_per_sample"] for r in pts], [r["snr_db"] for r in pts],
                        CUTOFF_STYLE[cut], color="tab:blue", marker="o", ms=3, lw=1.6,
                        label=f"Kestrine cdf97, cutoff {cut} (scale 6-12)")
                if cut == "low":
                    for r in pts:
                        ax.annotate(str(r["param"]["scale"]),
                                    (r["bits_per_sample"], r["snr_db"]),
                                    textcoords="offset points", xytext=(-4, 5), fontsize=6,
                                    color="tab:blue")
        for m, colour in zip(METHODS[1:], ("tab:cyan", "tab:gray", "tab:olive")):
            pts = [r for r in sweep if r["family"] == "kestrine" and r["param"]["method"] == m]
            pts.sort(key=lambda r: r["param"]["scale"])
            if pts:
                ax.plot([r["bits_per_sample"] for r in pts], [r["snr_db"] for r in pts],
                        "-", color=colour, lw=0.8, alpha=0.8, label=f"Kestrine {m}, low")
        for fam, (colour, marker) in FAMILY_STYLE.items():
            pts = [r for r in sweep if r["family"] == fam and math.isfinite(r["snr_db"])]
            pts.sort(key=lambda r: r["bits_per_sample"])
            if pts:
                ax.plot([r["bits_per_sample"] for r in pts], [r["snr_db"] for r in pts],
                        "-", color=colour, marker=marker, ms=3, lw=1.0, label=fam)
        default = next((r for r in res["table"] if r["family"] == "kestrine"), None)
        if default:
            ax.plot(default["bits_per_sample"], default["snr_db"], "*", color="red", ms=11,
                    zorder=5, label="Kestrine default")
        lossless = next((r for r in res["table"] if r["family"] == "zlib"), None)
        if lossless:
            ax.axvline(lossless["bits_per_sample"], color="k", ls="-.", lw=0.8,
                       label="zlib-6 lossless (SNR inf)")
        ax.set_xscale("log")
        left, right = ax.get_xlim()
        ax.set_xticks([t for t in (1 / 64, 1 / 32, 1 / 16, 0.125, 0.25, 0.5, 1, 2, 4, 8, 16, 32) if left <= t <= right])
        ax.xaxis.set_major_formatter(ticker.FuncFormatter(
            lambda v, _: f"{v:g}" if v >= 0.125 else f"1/{round(1 / v)}"))
        ax.xaxis.set_minor_formatter(ticker.NullFormatter())
        ax.set_xlim(left, right)
        ax.set_title(f"{res['signal']} ({res['samples']:,} samples)", fontsize=10)
        ax.set_xlabel("bits per sample (log)")
        ax.set_ylabel("SNR (dB)")
        ax.grid(True, which="both", alpha=0.3)
    for ax in list(axes.flat)[n:]:
        ax.axis("off")
    handles = {}
    for ax in axes.flat:
        for h, lab in zip(*ax.get_legend_handles_labels()):
            handles.setdefault(lab, h)
    fig.legend(list(handles.values()), list(handles.keys()), loc="lower center",
               ncol=3, fontsize=8, frameon=False)
    fig.suptitle("Rate-distortion: SNR against bits per sample (up and left is better)")
    legend_inches = 0.2 * ((len(handles) + 2) // 3) + 0.15
    fig.tight_layout(rect=(0, legend_inches / fig.get_figheight(), 1, 0.97))
    fig.savefig(path, dpi=110)
    plt.close(fig)


def plot_throughput(results: list[dict], path: pathlib.Path, plt) -> None:
    chosen = [r for r in results if r["signal"] in ("ecg", "speech")] or results[:2]
    fig, axes = plt.subplots(1, len(chosen), figsize=(6.2 * len(chosen), 4.8), squeeze=False)
    for ax, res in zip(axes.flat, chosen):
        rows = [r for r in res["table"] if r["family"] in ("kestrine", "zlib")
                and (r["family"] == "zlib" or r["param"]["method"] == "cdf97")]
        rows += res["matched"]
        labels = []
        for r in rows:
            if r["family"] == "kestrine":
                labels.append(f"Kestrine {r['param']['coder']}" +
                              (" (default)" if r["param"]["coder"] == "auto" else ""))
            elif r["family"] == "zlib":
                labels.append("zlib-6 lossless")
            else:
                labels.append(f"{r['family']} @SNR")
        y = np.arange(len(rows))
        comp = [r["compress_mbps"] for r in rows]
        dec = [r["decompress_mbps"] for r in rows]
        ax.barh(y - 0.2, comp, 0.4, label="compress", color="tab:blue")
        ax.barh(y + 0.2, dec, 0.4, label="decompress", color="tab:orange")
        for yi, c, d in zip(y, comp, dec):
            ax.text(c, yi - 0.2, f" {c:.0f}", va="center", fontsize=7)
            ax.text(d, yi + 0.2, f" {d:.0f}", va="center", fontsize=7)
        ax.set_yticks(y, labels, fontsize=8)
        ax.invert_yaxis()
        ax.set_xscale("log")
        ax.set_xlabel("MB/s of float32 input (log scale, median)")
        default = next((r for r in res["table"] if r["family"] == "kestrine"), None)
        snr = f", alternatives tuned to {default['snr_db']:.1f} dB" if default else ""
        ax.set_title(f"{res['signal']} ({res['samples']:,} samples){snr}", fontsize=9)
        ax.set_xlim(right=max(comp + dec) * 3)
        ax.grid(True, axis="x", which="both", alpha=0.3)
        ax.legend(fontsize=8, loc="upper right")
    fig.suptitle("Throughput (longer is faster)")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def plot_example(name: str, x: np.ndarray, rate: float | None, path: pathlib.Path, plt) -> None:
    """A few seconds of the signal (or 3,000 samples when its rate is unknown)."""
    blob = kestrine.compress_signal(x)
    y = kestrine.decompress_signal(blob)
    width = int(min(x.size, 3 * (rate or 1000)))
    start = min(x.size - width, int(10 * (rate or 1000)))
    t = (np.arange(start, start + width)) / (rate or 1)
    seg, rec = x[start:start + width], y[start:start + width]
    fig, (a1, a2) = plt.subplots(2, 1, figsize=(10, 5.2), sharex=True,
                                 gridspec_kw={"height_ratios": [2.2, 1]})
    a1.plot(t, seg, color="k", lw=1.6, label="original")
    a1.plot(t, rec, color="tab:red", lw=0.8, label="Kestrine, default options")
    a1.set_ylabel("amplitude (mV)" if name == "ecg" else "amplitude")
    a1.legend(fontsize=8, loc="upper right")
    a1.set_title(f"{name}: {x.nbytes / len(blob):.1f}x smaller ({8 * len(blob) / x.size:.2f} "
                 f"bits/sample), SNR {snr_db(x, y):.1f} dB, max error "
                 f"{max_rel_error(x, y):.1e} of range (whole signal)", fontsize=9)
    a2.plot(t, rec - seg, color="tab:red", lw=0.7)
    a2.set_ylabel("error")
    a2.set_xlabel("time (s)" if rate else "sample")
    for a in (a1, a2):
        a.grid(True, alpha=0.3)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def make_plots(results: list[dict], signals: dict, outdir: pathlib.Path) -> list[str]:
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except Exception as exc:
        print(f"skipping plots: {type(exc).__name__}: {exc}")
        return []
    outdir.mkdir(parents=True, exist_ok=True)
    written = []
    path = outdir / "compare_rate_distortion.png"
    plot_rate_distortion(results, path, plt)
    written.append(str(path))
    path = outdir / "compare_throughput.png"
    plot_throughput(results, path, plt)
    written.append(str(path))
    if kestrine is not None and signals:
        name = "ecg" if "ecg" in signals else next(iter(signals))
        rate = {"ecg": sigmod.ECG_RATE, "speech": sigmod.SPEECH_RATE}.get(name)
        path = outdir / "compare_example.png"
        plot_example(name, signals[name], rate, path, plt)
        written.append(str(path))
    return written


# ---------------------------------------------------------------- main

def _json_safe(v):
    if isinstance(v, float) and not math.isfinite(v):
        return None  # JSON has no infinity: a lossless SNR is written as null
    if isinstance(v, dict):
        return {k: _json_safe(x) for k, x in v.items()}
    if isinstance(v, list):
        return [_json_safe(x) for x in v]
    return v


def parse_args(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--quick", action="store_true",
                   help="fewer samples, repeats and sweep points (under two minutes)")
    p.add_argument("--samples", type=int, help="samples per synthetic signal "
                   "(default 1,000,000; 100,000 with --quick)")
    p.add_argument("--repeats", type=int, help="timed runs per codec after one warm-up "
                   "(default 5; 3 with --quick)")
    p.add_argument("--signals", nargs="+", choices=sorted(sigmod.GENERATORS),
                   help="synthetic signals to use (default: all)")
    p.add_argument("--no-synthetic", action="store_true", help="use only --input files")
    p.add_argument("--input", nargs="+", default=[], metavar="FILE",
                   help=".npy or .wav files to add (first channel of multi-channel data)")
    p.add_argument("--json", metavar="FILE", help="write every raw figure to FILE")
    p.add_argument("--plots", metavar="DIR",
                   help="directory for the PNG plots (default: docs/, or build-bench/compare/ "
                   "with --quick so a quick run never replaces the published plots)")
    p.add_argument("--no-plots", action="store_true")
    p.add_argument("--replot", metavar="JSON",
                   help="redraw the plots from a saved --json file without measuring")
    p.add_argument("--bounded", action="store_true",
                   help="compare at error bounds and lossless instead (bench/compare_bounded.py: SZ3, zfp "
                   "accuracy mode, FLAC, pcodec, zstd)")
    args, rest = p.parse_known_args(argv)
    if args.bounded:
        return args, rest
    if rest:
        p.error(f"unrecognized arguments: {' '.join(rest)}")
    if args.samples is None:
        args.samples = 100_000 if args.quick else 1_000_000
    if args.repeats is None:
        args.repeats = 3 if args.quick else 5
    if args.plots is None:
        args.plots = str(HERE.parent / ("build-bench/compare" if args.quick else "docs"))
    if args.samples < 1 or args.repeats < 1:
        p.error("--samples and --repeats must be positive")
    return args, []


def main(argv=None) -> int:
    args, rest = parse_args(argv)
    if args.bounded:
        import compare_bounded
        forwarded = rest + (["--quick"] if args.quick else []) + (["--json", args.json] if args.json else [])
        return compare_bounded.main(forwarded + (["--samples", str(args.samples)] if args.samples else []))
    started = time.perf_counter()
    if args.replot:
        doc = json.loads(pathlib.Path(args.replot).read_text())
        results = doc["results"]
        for res in results:
            for rec in res["sweep"] + res["table"] + res["matched"]:
                if rec["snr_db"] is None:
                    rec["snr_db"] = math.inf
        names = [r["signal"] for r in results if r["signal"] in sigmod.GENERATORS]
        pick = ["ecg"] if "ecg" in names else names[:1]
        signals = {n: sigmod.GENERATORS[n](doc["samples"]) for n in pick}
        for p in make_plots(results, signals, pathlib.Path(args.plots)):
            print(f"wrote {p}")
        return 0
    if kestrine is None:
        print("warning: kestrine is not importable; only the alternatives are measured")
    signals = {}
    if not args.no_synthetic:
        for name in args.signals or sigmod.GENERATORS:
            signals[name] = sigmod.GENERATORS[name](args.samples)
    for f in args.input:
        try:
            key = pathlib.Path(f).name
            signals[key if key not in signals else f] = sigmod.load_file(f)
        except (OSError, ValueError) as exc:
            print(f"error: {exc}", file=sys.stderr)
            return 2
    if not signals:
        print("error: no signals to measure", file=sys.stderr)
        return 2

    fams = lossy_families(args.quick)
    results = [run_signal(name, x, args, fams) for name, x in signals.items()]
    for res in results:
        print_signal(res)
    print_stages(results)
    verdicts = check_targets(results)
    print_targets(verdicts)

    plots = [] if args.no_plots else make_plots(results, signals, pathlib.Path(args.plots))
    elapsed = time.perf_counter() - started
    for p in plots:
        print(f"wrote {p}")
    print(f"\ntotal time {elapsed:.1f} s ({len(signals)} signals, {args.repeats} repeats"
          f"{', quick' if args.quick else ''})")

    if args.json:
        versions = {"numpy": np.__version__, "python": platform.python_version()}
        for mod in (kestrine, zfpy, pywt, numcodecs):
            if mod is not None:
                versions[mod.__name__] = getattr(mod, "__version__", "?")
        doc = {"samples": args.samples, "repeats": args.repeats, "quick": args.quick,
               "machine": platform.machine(), "versions": versions, "seconds": elapsed,
               "results": results, "targets": verdicts, "plots": plots}
        pathlib.Path(args.json).write_text(json.dumps(_json_safe(doc), indent=1))
        print(f"wrote {args.json}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
