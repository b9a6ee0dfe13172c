"""A signal made ready for the codec: the samples kept exactly (NaN,
infinities, a fill value, outliers), the float32 input the codec gets, and
the offset and power-of-two scale that keep float64 data's precision and
range; and the rounding of samples to integer types, used wherever samples
become integers again.

The codec stores only finite float32 samples, and its error scales with the
signal's range (max - min): samples that would wreck the rest are kept beside
the container instead (see `prepare`).
"""
from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np

_F32_MAX = float(np.finfo(np.float32).max)

# The outlier rule. The bulk is the subsample between the ranks _TAIL from
# each end; a sample further than _MARGIN bulk widths beyond it is an
# outlier. Gaussian, Laplacian and ECG-like data stay far inside these fences,
# so ordinary signals are left alone; a fill value or a glitch is patched.
_SUBSAMPLE = 4096
_TAIL = 0.005
_MARGIN = 4.0
_MIN_BULK = 8
# At most this fraction of a signal is patched as outliers: beyond that the
# "outliers" are the signal's own tails and the range has to hold them.
_MAX_OUTLIER_FRACTION = 1 / 1000
# Outside [2^-100, 2^100] the codec's single-precision arithmetic loses range
# or resolution, so the samples are scaled by a power of two (exact) first.
_SCALE_ABOVE, _SCALE_BELOW = 2.0 ** 100, 2.0 ** -100
# float64 data whose magnitude passes this many ranges loses precision as
# float32: the midpoint is subtracted in float64 first.
_OFFSET_RATIO = 16.0


@dataclass
class Prepared:
    """A signal made ready for the codec: `clean` is the float32 codec input."""
    clean: np.ndarray
    positions: np.ndarray  # u64, ascending
    originals: np.ndarray  # f64
    offset: float = 0.0
    exponent: int = 0

    def restore(self, decoded: np.ndarray) -> np.ndarray:
        """Samples in the signal's units from a decoding of `clean` (patched positions not restored)."""
        return unscale(decoded, self.offset, self.exponent)


def prepare(signal: np.ndarray, fill_value: float | None = None) -> Prepared:
    """Split a 1-D signal into the codec's float32 input and the samples to store exactly.

    Patched: NaN and infinities, samples equal to `fill_value`, and (at most
    a thousandth of the samples, at least 2) samples far outside the bulk
    or beyond float32. Patched positions are filled in by linear
    interpolation of their neighbours, so they neither stretch the range nor
    put an edge into the transform."""
    values = np.ascontiguousarray(signal).reshape(-1)
    if values.dtype not in (np.float32, np.float64):
        values = values.astype(np.float64 if values.dtype.itemsize > 4 or values.dtype.kind != "f" else np.float32)
    lo, hi = (float(values.min()), float(values.max())) if values.size else (0.0, 0.0)
    patch = _patch_mask(values, lo, hi, fill_value)
    if patch is None:
        work, positions, originals = values, np.empty(0, np.uint64), np.empty(0, np.float64)
    else:
        positions = np.flatnonzero(patch)
        with np.errstate(invalid="ignore"):  # a signalling NaN is quieted on the way, and warns
            originals = values[positions].astype(np.float64)
            work = values.astype(np.float64)
        good = np.flatnonzero(~patch)
        if good.size:
            work[positions] = np.interp(positions, good, work[good])
            lo, hi = float(work[good].min()), float(work[good].max())
        else:
            work[:] = 0.0
            lo = hi = 0.0
        positions = positions.astype(np.uint64)
    offset = 0.0
    if values.dtype == np.float64 and abs(lo + hi) / 2 > _OFFSET_RATIO * (hi - lo):
        offset = lo / 2 + hi / 2  # halves first: the sum may overflow
    magnitude = max(abs(lo - offset), abs(hi - offset))
    exponent = math.frexp(magnitude)[1] if magnitude > _SCALE_ABOVE or 0 < magnitude < _SCALE_BELOW else 0
    if offset or exponent:
        clean = np.ldexp(work - offset, -exponent).astype(np.float32)
    else:
        clean = work.astype(np.float32, copy=False)
    return Prepared(clean, positions, originals, offset, exponent)


def _patch_mask(values: np.ndarray, lo: float, hi: float, fill_value: float | None) -> np.ndarray | None:
    """The samples to store exactly, or None when there are none.

    Cheap for ordinary signals: two reductions and a partition of a
    subsample; the full comparison runs only when the extremes pass a fence."""
    special = None
    if not (math.isfinite(lo) and math.isfinite(hi)):
        special = ~np.isfinite(values)
    if fill_value is not None and not math.isnan(fill_value):
        filled = values == fill_value
        if filled.any():
            special = filled if special is None else special | filled
    stride = max(1, values.size // _SUBSAMPLE)
    sub = values[::stride]
    keep = np.isfinite(sub)
    if fill_value is not None:
        keep &= sub != fill_value
    sub = sub[keep]
    low_fence, high_fence = -_F32_MAX, _F32_MAX
    if sub.size >= _MIN_BULK:
        k = max(1, int(sub.size * _TAIL))
        ends = np.partition(sub, (k, sub.size - 1 - k))
        q_lo, q_hi = float(ends[k]), float(ends[sub.size - 1 - k])
        width = q_hi - q_lo
        low_fence, high_fence = max(q_lo - _MARGIN * width, -_F32_MAX), min(q_hi + _MARGIN * width, _F32_MAX)
    if special is None and low_fence <= lo and hi <= high_fence:
        return None
    with np.errstate(invalid="ignore"):
        outside = (values < low_fence) | (values > high_fence)
    if special is not None:
        outside &= ~special
    count = int(np.count_nonzero(outside))
    if 0 < count <= max(2, int(values.size * _MAX_OUTLIER_FRACTION)):
        return outside if special is None else special | outside
    return special


def unscale(decoded: np.ndarray, offset: float, exponent: int) -> np.ndarray:
    if not (offset or exponent):
        return decoded
    with np.errstate(over="ignore"):
        samples = np.ldexp(decoded.astype(np.float64), exponent) + offset
    limit = np.finfo(np.float64).max
    return np.clip(samples, -limit, limit, out=samples)


def to_integers(samples: np.ndarray, dtype) -> np.ndarray:
    """`samples` rounded to the nearest integer and clipped to `dtype`'s range (NaN becomes 0)."""
    info = np.iinfo(dtype)
    samples = np.asarray(samples)
    if samples.dtype != np.float32 or np.dtype(dtype).itemsize > 2:
        # float32 holds the limits of the narrow types exactly, not those of the wide ones
        samples = samples.astype(np.float64, copy=False)
    # The largest float not above the type's maximum: 2^63 - 1 rounds up to
    # 2^63, which no int64 holds, and CPUs disagree on what casting it gives.
    highest = float(info.max)
    if int(highest) > info.max:
        highest = float(np.nextafter(highest, 0.0))
    rounded = np.rint(samples)
    if rounded.size and not (info.min <= rounded.min() and rounded.max() <= highest):  # NaN fails too
        rounded = np.clip(np.nan_to_num(rounded, nan=0.0), info.min, highest)
    return rounded.astype(dtype)


def needs_f64(originals: np.ndarray) -> bool:
    finite = originals[np.isfinite(originals)]
    return bool(finite.size) and bool(np.any(np.abs(finite) > _F32_MAX))
