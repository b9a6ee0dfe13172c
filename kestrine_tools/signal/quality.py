"""How close a reconstruction is: the largest error and the SNR used
everywhere in the tools, for one array (`measure`) or merged block by block
over a file (`Stats`)."""
from __future__ import annotations

import math
from dataclasses import dataclass
from decimal import Decimal

import numpy as np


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
    with np.errstate(over="ignore", invalid="ignore"):  # partial sums past the float range: done again below
        mean = float(values.mean())
    if not math.isfinite(mean) and np.isfinite(values).all():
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
class Stats:
    """Error of a round trip over the finite samples: their count, mean and
    sum of squared deviations (for the signal power), the sum of squared
    errors and the largest error. Blocks merge into a channel."""
    count: int = 0
    mean: float = 0.0
    m2: Decimal = Decimal(0)  # Decimal: a patched 1e200 would overflow a float
    noise: Decimal = Decimal(0)
    max_error: float = 0.0

    def __post_init__(self) -> None:
        self.m2, self.noise = Decimal(self.m2), Decimal(self.noise)

    def merge(self, other: Stats) -> None:
        total = self.count + other.count
        if other.count:
            delta = other.mean - self.mean
            self.m2 += other.m2 + Decimal(delta) ** 2 * self.count * other.count / total
            self.mean += delta * (other.count / total)  # the weight first: delta * count may overflow
        self.count, self.noise = total, self.noise + other.noise
        self.max_error = max(self.max_error, other.max_error)

    def measurement(self) -> Measurement:
        """The figures `tune.measure` gives for the same samples."""
        return Measurement(self.max_error, snr_of(self.m2, self.noise))
