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
from decimal import Decimal

import numpy as np

import kestrine

from .settings import METHODS, Settings


@dataclass(frozen=True)
class Measurement:
    max_error: float
    snr: float  # dB, see `measure`


def measure(signal: np.ndarray, restored: np.ndarray) -> Measurement:
    """Largest absolute error and the SNR used everywhere in the tools:
    10 log10(sum (x - mean x)^2 / sum (y - x)^2) in dB, the power of the
    mean-removed signal over the power of the error, so a DC offset does not
    count as signal; inf for an exact result."""
    x = np.asarray(signal, np.float64).reshape(-1)
    error = np.asarray(restored, np.float64).reshape(-1) - x
    return Measurement(float(np.max(np.abs(error))) if error.size else 0.0,
                       snr_of(power(x - mean_of(x)), power(error)))


def snr_of(signal_power: Decimal, noise_power: Decimal) -> float:
    if noise_power == 0:
        return math.inf
    if signal_power == 0:
        return -math.inf
    return 10 * float((signal_power / noise_power).log10())


def mean_of(values: np.ndarray) -> float:
    """The mean, also of values whose float sum would overflow."""
    if not values.size:
        return 0.0
    mean = float(values.mean())
    if math.isinf(mean) and np.isfinite(values).all():
        exponent = math.frexp(float(np.max(np.abs(values))))[1]
        mean = math.ldexp(float(np.ldexp(values, -exponent).mean()), exponent)
    return mean


# Float sums of squares between these are exact enough as they are; outside
# them a square may have overflowed or underflowed.
_PLAIN = (1e-280, 1e280)


def power(values: np.ndarray) -> Decimal:
    """Σ v², as a Decimal so that a sample of 1e200 (a patched outlier, a
    fill value) or a signal in units of 1e-200 gives a true sum rather than
    inf or 0: such values are summed scaled by a power of two."""
    total = sum_of_squares(values)
    if _PLAIN[0] < total < _PLAIN[1] or (total == 0 and not values.any()):
        return Decimal(total)
    top = float(np.max(np.abs(values)))
    if not math.isfinite(top):
        return Decimal(top)  # inf, or NaN: what the plain sum gives
    exponent = math.frexp(top)[1]
    return Decimal(sum_of_squares(np.ldexp(values, -exponent))) * Decimal(2) ** (2 * exponent)


def sum_of_squares(values: np.ndarray) -> float:
    """Σ v² without BLAS: a BLAS dot product may start threads that spin on
    every core, which slows this and every other worker several times."""
    with np.errstate(over="ignore"):
        return float(np.einsum("i,i->", values, values))


@dataclass
class TuneResult:
    options: kestrine.CompressionOptions
    settings: Settings
    size: int
    max_error: float
    snr: float
    trials: int
    container: bytes = field(repr=False)
    # Set when no wavelet setting alone meets a max_error target: a signal
    # record (kestrine_tools.frame) whose residual meets it exactly, chosen by
    # the rule the command-line tool and the codecs use. `container` and
    # `options` are then its wavelet base (empty and the defaults when it has
    # none) and do not meet the target on their own.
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
    Raises ValueError for a bad target or signal, or when no setting meets
    the target."""
    targets = {"max_error": max_error, "snr": snr, "max_relative_error": max_relative_error}
    given = {name: value for name, value in targets.items() if value is not None}
    if len(given) != 1:
        raise ValueError("give exactly one target: max_error, snr or max_relative_error")
    (name, target), = given.items()
    target = float(target)
    if math.isnan(target) or (name != "snr" and target < 0) or (name == "snr" and math.isinf(target)):
        raise ValueError(f"{name} must be a {'finite number' if name == 'snr' else 'non-negative number'}, "
                         f"got {target}")
    x = _as_signal(signal)
    if name == "max_relative_error":
        name, target = "max_error", target * (float(x.max()) - float(x.min()))
    if not methods:
        raise ValueError("no methods to try")

    def meets(m: Measurement) -> bool:
        return m.max_error <= target if name == "max_error" else m.snr >= target

    cache: dict[Settings, _Trial] = {}
    closest: list[_Trial] = []

    def trial(settings: Settings) -> _Trial:
        if settings not in cache:
            container = kestrine.compress_signal(x, settings.options())
            t = _Trial(settings, container, measure(x, kestrine.decompress_signal(container)))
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
        return _bounded(x, target, len(cache))
    if best is None:
        reached = closest[0]
        shown = (f"max error {reached.measurement.max_error:.4g}" if name == "max_error"
                 else f"SNR {reached.measurement.snr:.4g} dB")
        raise ValueError(f"no setting meets {'max error' if name == 'max_error' else 'SNR'} {target:.4g} on this "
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
    return TuneResult(best.settings.options(), best.settings, len(best.container), m.max_error, m.snr,
                      len(cache), best.container)


def _bounded(x: np.ndarray, bound: float, trials: int) -> TuneResult:
    from .frame import compress_record, read_record

    record = compress_record(x, max_error=bound)
    parsed = read_record(record)
    m = measure(x, parsed.decompress())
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
        raise ValueError(f"expected a 1-D float32 or float64 signal, got {x.dtype} with shape {x.shape}")
    if x.size == 0:
        raise ValueError("the signal is empty")
    if not np.all(np.isfinite(x)):
        raise ValueError("the signal holds NaN or infinite samples: the codec cannot reproduce them")
    return np.ascontiguousarray(x)
