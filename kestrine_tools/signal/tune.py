"""Choosing settings that meet an error target on a given signal.

`options_for` measures every candidate on the actual round trip, so the
result's promise holds exactly for the signal it was given. Cost, in trial
compressions (each one compress and one decompress of the whole signal):

- per wavelet, a bisection for the lowest scale in 6..12 that meets the
  target with cutoff "low": 3 trials, 12 for the four wavelets;
- on the smallest of those: "medium" and "high" cutoffs at that scale
  (2 trials, only from scale 8 up, where the dead zone exists);
- a bisection of an explicit quantisation multiplier between 2^(scale-1)
  and 2^scale (3 trials, not at scale 6);
- the two other coders for the settings found (2 trials).

At most 19 trials. The error does not always fall as the scale grows
(coefficients saturate at 16 bits on long signals at high scales), so the
bisection may miss a smaller setting; it never returns one that misses the
target.
"""
from __future__ import annotations

import math
from dataclasses import dataclass, field, replace

import kestrine
import numpy as np

from ..errors import UnsupportedError, UsageError
from . import codec, residual
from .quality import Measurement, measure
from .record import compress_record, read_record
from .settings import METHODS, Settings


@dataclass
class TuneResult:
    """What `options_for` chose: the options and settings, the container's
    size, the error and SNR it reached on the signal, and how many trials it
    took."""
    options: kestrine.CompressionOptions
    settings: Settings
    size: int
    max_error: float
    snr: float
    trials: int
    container: bytes = field(repr=False)
    # Set for an error bound when a signal record (kestrine_tools.signal.record,
    # wavelet base and residual, chosen by the rule the command-line tool and
    # the codecs use) meets it in fewer bytes than any container, or when no
    # container does; `size`, `max_error` and `snr` are then the record's.
    # `container` and `options` stay the best container meeting the target
    # alone when there is one (so `compress_signal(x, result.options)` still
    # meets it), else they are the record's wavelet base (empty and the
    # defaults when it has none) and do not meet the target on their own.
    record: bytes | None = field(default=None, repr=False)


@dataclass
class _Trial:
    settings: Settings
    container: bytes
    measurement: Measurement


def options_for(signal, max_error=None, snr=None, max_relative_error=None, *,
                methods=METHODS, coder=None) -> TuneResult:
    """Smallest container meeting exactly one target on `signal`.

    `max_error`: largest absolute error allowed; `snr`: lowest signal-to-noise
    ratio in dB (mean-removed signal power over error power, see `measure`);
    `max_relative_error`: largest error as a fraction of the signal's range
    (max - min). `methods` limits
    the wavelets tried; `coder` fixes the coder instead of trying all three.

    For an error bound (`max_error`, `max_relative_error`) the result is a
    signal record (`result.record`, wavelet base plus residual, see
    `compress_record`) whenever that is smaller than the best container, or
    no container meets the bound; where pcodec is missing, containers only.
    NaN and infinities are accepted as the codecs accept them: the settings
    are measured on the other samples (a record stores them exactly; a bare
    container cannot hold them).

    Raises ValueError for a bad target or signal, or when no setting meets
    the target."""
    targets = {"max_error": max_error, "snr": snr, "max_relative_error": max_relative_error}
    given = {name: value for name, value in targets.items() if value is not None}
    if len(given) != 1:
        raise UsageError("give exactly one target: max_error, snr or max_relative_error")
    (name, target), = given.items()
    target = float(target)
    if math.isnan(target) or (name != "snr" and target < 0) or (name == "snr" and math.isinf(target)):
        raise UsageError(f"{name} must be a {'finite number' if name == 'snr' else 'non-negative number'}, "
                         f"got {target}")
    original = _as_signal(signal)
    x = _filled(original)
    if name == "max_relative_error":
        name, target = "max_error", target * (float(x.max()) - float(x.min()))
    if not methods:
        raise UsageError("no methods to try")

    def meets(m: Measurement) -> bool:
        return m.max_error <= target if name == "max_error" else m.snr >= target

    cache: dict[Settings, _Trial] = {}
    closest: list[_Trial] = []

    def trial(settings: Settings) -> _Trial:
        if settings not in cache:
            container = codec.compress(x, settings.options())
            t = _Trial(settings, container, measure(x, codec.decompress(container)))
            cache[settings] = t
            if not closest or _better(t.measurement, closest[0].measurement, name):
                closest[:] = [t]
        return cache[settings]

    def smaller(a: _Trial | None, b: _Trial) -> _Trial:
        return b if meets(b.measurement) and (a is None or len(b.container) < len(a.container)) else a

    best = None
    for method in methods:
        lo, hi, found = 6, 12, None
        while lo <= hi:
            mid = (lo + hi) // 2
            t = trial(Settings(method, mid, "low", coder))
            if meets(t.measurement):
                found, hi = t, mid - 1
            else:
                lo = mid + 1
        if found is not None:
            best = smaller(best, found)
    if best is None and name == "max_error":
        return _bounded(original, x, target, len(cache))
    if best is None:
        reached = closest[0]
        shown = (f"max error {reached.measurement.max_error:.4g}" if name == "max_error"
                 else f"SNR {reached.measurement.snr:.4g} dB")
        raise UnsupportedError(f"no setting meets {'max error' if name == 'max_error' else 'SNR'} {target:.4g} on this "
                         f"signal: the closest was {shown} ({reached.settings.describe()})")

    scale = best.settings.scale
    if scale >= 8:
        for cutoff in ("medium", "high"):
            best = smaller(best, trial(replace(best.settings, cutoff=cutoff)))
    if scale > 6:
        # scale s meets the target and s - 1 does not: try multipliers in between
        lo, hi = scale - 1.0, float(scale)
        for _ in range(3):
            mid = (lo + hi) / 2
            t = trial(replace(best.settings, quant_multiplier=float(np.float32(2.0 ** mid))))
            if meets(t.measurement):
                best, hi = smaller(best, t), mid
            else:
                lo = mid
    if coder is None:
        for other in ("deflate", "arans"):
            best = smaller(best, trial(replace(best.settings, coder=other)))
    m = best.measurement
    if name == "max_error" and residual.available():
        # a record (wavelet and residual) may meet the bound in fewer bytes than the best container alone
        bounded = _bounded(original, x, target, len(cache))
        if bounded.size < len(best.container):
            # the record, with the best container beside it: options that meet the bound alone stay usable
            return replace(bounded, options=best.settings.options(), settings=best.settings,
                           container=best.container)
    return TuneResult(best.settings.options(), best.settings, len(best.container), m.max_error, m.snr,
                      len(cache) + (name == "max_error" and residual.available()), best.container)


def _bounded(original: np.ndarray, x: np.ndarray, bound: float, trials: int) -> TuneResult:
    """A record meeting `bound` on `original` (NaN and infinities stored exactly)."""
    record = compress_record(original, max_error=bound)
    parsed = read_record(record)
    finite = np.isfinite(original)
    m = measure(x[finite], parsed.decompress()[finite])
    settings = Settings(scale=parsed.header.scale) if parsed.header is not None else Settings()
    return TuneResult(settings.options(), settings, len(record), m.max_error, m.snr, trials + 1,
                      parsed.container, record)


def _better(a: Measurement, b: Measurement, name: str) -> bool:
    return a.max_error < b.max_error if name == "max_error" else a.snr > b.snr


def _as_signal(signal) -> np.ndarray:
    x = np.asarray(signal)
    if x.dtype.kind in "iub" or (x.dtype.kind == "f" and x.dtype.itemsize < 4):
        x = x.astype(np.float32 if x.dtype.itemsize <= 2 else np.float64)
    if x.dtype not in (np.float32, np.float64) or x.ndim != 1:
        raise UsageError(f"expected a 1-D float32 or float64 signal, got {x.dtype} with shape {x.shape}")
    if x.size == 0:
        raise UsageError("the signal is empty")
    return np.ascontiguousarray(x)


def _filled(x: np.ndarray) -> np.ndarray:
    """`x` with NaN and infinities filled in from their neighbours, as the
    codecs do before the wavelet (they store those samples exactly): the
    settings are measured on the samples the wavelet sees."""
    finite = np.isfinite(x)
    if finite.all():
        return x
    if not finite.any():
        raise UsageError("the signal holds no finite samples: nothing to tune on")
    good = np.flatnonzero(finite)
    filled = x.copy()
    filled[~finite] = np.interp(np.flatnonzero(~finite), good, x[good].astype(np.float64))
    return filled
