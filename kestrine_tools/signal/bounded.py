"""Records that meet an error bound: the wavelet container chosen for the
bound, and the residual layer (kestrine_tools.signal.residual) for the rest.

Which container serves a bound best depends on the signal: far below the
wavelet's own error its residual is close to white noise whatever the scale,
and no container at all (the residual then codes the samples themselves, which
pcodec predicts from their neighbours) can be smallest; near the wavelet's
error a coarse container leaves a residual that is mostly zero. The wavelet's
error is about range / multiplier, so the candidates are the multipliers
2^k around range / bound (k from log2(range / bound) - 3 to + 1, within
2^1 .. 2^12; below 2^6 coarser than any scale; scales 6, 8 and 10 as well
for bounds below the finest) and no container at all. The
choice among them is made from measurements on a probe: two windows of 16,384
samples (a quarter and three quarters in), compressed with a candidate and its
residual, sizes summed without the fixed headers (which would weigh far more
in a window than in the whole signal and favour no container on smooth
signals at coarse bounds). The probe's size is close to unimodal in the
exponent, so rather than every candidate it measures no container and walks
downhill from the likely best exponent: usually three or four candidates
instead of seven. The best base is then used
for the whole signal in one round trip, whose result is exact by construction
(the residual is computed from what a decoder gets). Signals no longer than
the probe use the probe's own record.
"""
from __future__ import annotations

import math

import numpy as np

from ..errors import UnsupportedError
from ..layout.container import HEADER_SIZE, read_header
from ..layout.record import StoredRecord
from ..layout.residual import HEAD_SIZE
from . import codec, residual
from .approximation import approximation
from .prepare import Prepared

LOWEST, HIGHEST = 1, 12  # multiplier exponents tried
WINDOW = 16_384
WINDOWS = 2


def _target(signal: np.ndarray, unit: float | None) -> tuple[np.ndarray, np.dtype]:
    """The samples the residual must reach, and the dtype it works in."""
    if unit:
        return np.asarray(signal, np.float64), np.dtype(np.float64)
    if signal.dtype.kind in "iu" or signal.dtype in (np.float32, np.float64):
        return signal, signal.dtype
    raise UnsupportedError(f"error-bounded records hold float32, float64 or integer samples, not {signal.dtype}")


def _window(prepared: Prepared, start: int, stop: int) -> Prepared:
    inside = (prepared.positions >= start) & (prepared.positions < stop)
    return Prepared(prepared.clean[start:stop], prepared.positions[inside] - np.uint64(start),
                    prepared.originals[inside], prepared.offset, prepared.exponent)


def _approximation(container: bytes, prepared: Prepared, dtype: np.dtype) -> np.ndarray:
    """What a record of `container` and `prepared` decodes to without a residual."""
    header = read_header(container) if container else None
    record = StoredRecord(container, prepared.positions, prepared.originals, 0, header, prepared.offset,
                          prepared.exponent, b"", -1 if header else prepared.clean.size)
    return approximation(record, dtype)


def _container(clean: np.ndarray, k: int | None, method: str, span: float | None = None) -> bytes:
    """The wavelet container with multiplier 2^k (the scale's own at 6..12).
    With `span`, the range of the whole signal `clean` is a window of, the
    multiplier keeps the whole signal's step: the codec's step follows each
    signal's own range, and a window spans less than the signal (a random
    walk's far less), which would price every container too fine."""
    if k is None:
        return b""
    scale = min(max(k, 6), 12)
    multiplier = None if k == scale else float(2 ** k)
    if span:
        local = float(clean.max()) - float(clean.min())
        if 0 < local < span:
            multiplier = math.ldexp(local / span, k)
    return codec.compress(clean, codec.options(method=method, scale=scale, quant_multiplier=multiplier))


def _bases(clean: np.ndarray, bound: float, exponent: int, unit: float | None) -> tuple[list[int], int]:
    """The multiplier exponents worth trying for the bound, ascending, and the
    one the search starts from: measured on the bench signals, the best sits
    at the fine end of the range around range / bound, and near scale 8 when
    the bound lies below every scale's error."""
    span = float(clean.max()) - float(clean.min()) if clean.size else 0.0
    if span <= 0:
        return [HIGHEST], 0
    bound = bound / unit if unit else bound
    # in logarithms: the bound in the codec's units (divided by 2^exponent)
    # overflows for subnormal signals, and span / bound for bounds near 0
    if bound <= 0 or math.isinf(bound):
        centre = HIGHEST if bound <= 0 else LOWEST
    else:
        centre = round(math.log2(span) - math.log2(bound) + exponent)
    ks = {min(max(k, LOWEST), HIGHEST) for k in range(centre - 3, centre + 2)}
    if centre > HIGHEST:
        # Far below the wavelet's error every scale leaves noise to code, and
        # which one leaves the least depends on the signal.
        ks |= {6, 8, 10}
        ks = sorted(ks)
        return ks, ks.index(8)
    ks = sorted(ks)
    return ks, min(1, len(ks) - 1)


def _build(target: np.ndarray, prepared: Prepared, dtype: np.dtype, bound: float, unit: float | None,
           scale: int | None, method: str, span: float | None = None) -> tuple[bytes, bytes]:
    container = _container(prepared.clean, scale, method, span)
    approx = _approximation(container, prepared, dtype)
    return container, residual.encode(target, approx, bound, unit)


def _windows(n: int) -> list[tuple[int, int]]:
    if n <= WINDOW * (WINDOWS + 1):
        return [(0, n)]
    starts = [round(n * (2 * i + 1) / (2 * WINDOWS)) - WINDOW // 2 for i in range(WINDOWS)]
    return [(a, a + WINDOW) for a in starts]


def _payload(container: bytes, section: bytes) -> int:
    """Bytes that grow with the samples: the container and section headers left out."""
    return max(len(container) - HEADER_SIZE, 0) + max(len(section) - HEAD_SIZE, 0)


def compress(signal: np.ndarray, prepared: Prepared, bound: float, unit: float | None,
             method: str) -> tuple[bytes, bytes]:
    """The container and residual section of a record meeting `bound`."""
    target, dtype = _target(signal, unit)
    windows = _windows(target.size)
    clean = prepared.clean
    span = float(clean.max()) - float(clean.min()) if clean.size else 0.0
    measured = {}

    def size(base):
        if base not in measured:
            parts = [_build(target[a:b], _window(prepared, a, b), dtype, bound, unit, base, method, span)
                     for a, b in windows]
            measured[base] = (sum(_payload(c, r) for c, r in parts), parts)
        return measured[base][0]

    # The probe's size is close to unimodal in the exponent: walk downhill
    # from the likely best instead of measuring every candidate.
    bases, at = _bases(prepared.clean, bound, prepared.exponent, unit)
    for step in (-1, 1):
        moved = at
        while 0 <= moved + step < len(bases) and size(bases[moved + step]) < size(bases[moved]):
            moved += step
        if moved != at:
            at = moved
            break
    scale = min((None, bases[at]), key=size)
    parts = measured[scale][1]
    if windows == [(0, target.size)]:
        container, section = parts[0]
    else:
        container, section = _build(target, prepared, dtype, bound, unit, scale, method)
    if not container and not section:
        # Every sample within the bound of 0: the section still records the length.
        section = residual.zeros(target, bound, unit)
    return container, section
