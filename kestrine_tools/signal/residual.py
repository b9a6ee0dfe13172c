"""The residual layer: what makes a record meet any error bound, down to exact.

The wavelet container's error stops near 1e-3 of the signal's range. Beside
it a record may carry the residual x - approx, where approx is what the record
decodes to without it, quantised uniformly so that every sample lands within
the bound:

    bound > 0, float samples    q = rint((x - approx) / (2 bound)),
                                y = approx + q * 2 bound          (in float64,
                                then rounded to the samples' dtype)
    bound >= 0, integer samples k = floor(bound), r = x - approx,
                                q = floor((r + k) / (2k + 1)),
                                y = approx + q (2k + 1)           (exact; k = 0 is lossless)
    bound = 0, float samples    the difference of the samples' bit patterns,
                                ordered as integers: exact, NaN payloads and -0.0
                                included

Samples that are integer counts of a unit u held as floats (PCM audio, whose
samples are k / 2^(bits-1)) are quantised as the integers x u, so that a
lossless record gives back the very counts.

Rounding to float32 (or float64) after the float64 sum can still push a
sample past the bound when the bound is below the samples' own resolution;
the encoder decodes what it wrote and stores such samples exactly ("fixes").
The integers q are coded with pcodec, made for numeric sequences (measured
against zstd on wavelet residuals: 30-50 % smaller and faster).

The section's layout is `kestrine_tools.layout.residual`.
"""
from __future__ import annotations

import math

import numpy as np

from ..errors import DamagedError, UnsupportedError, UsageError
from ..layout.container import MAX_SAMPLES
from ..layout.residual import MODE_BITS, MODE_FLOAT, MODE_INT, pack_section, read_head, read_section

_F32_MAX = float(np.finfo(np.float32).max)


def available() -> bool:
    """Whether this machine can write and read residual sections."""
    try:
        _pcodec()
    except UnsupportedError:
        return False
    return True


def _pcodec():
    try:
        import pcodec
        from pcodec import standalone
    except ImportError as exc:  # pragma: no cover - depends on the environment
        raise UnsupportedError("error bounds below the wavelet's and lossless storage need pcodec "
                            "(pip install pcodec)") from exc
    return pcodec, standalone


def _ordered(bits: np.ndarray) -> np.ndarray:
    """Float bit patterns as integers in the floats' order (negatives reversed)."""
    signed = bits.view(np.int32 if bits.dtype.itemsize == 4 else np.int64)
    wide = signed.astype(np.int64)
    mask = np.int64(0x7FFFFFFF if bits.dtype.itemsize == 4 else 0x7FFFFFFFFFFFFFFF)
    return np.where(wide < 0, wide ^ mask, wide)


def _from_ordered(keys: np.ndarray, dtype: np.dtype) -> np.ndarray:
    mask = np.int64(0x7FFFFFFF if dtype.itemsize == 4 else 0x7FFFFFFFFFFFFFFF)
    signed = np.where(keys < 0, keys ^ mask, keys)
    if dtype.itemsize == 4:
        return signed.astype(np.int32).view(dtype)
    return signed.view(dtype)


def _bits_difference(x: np.ndarray, approx: np.ndarray) -> np.ndarray:
    """x's ordered bits minus approx's, modulo 2^64 for float64 (so always invertible)."""
    if x.dtype.itemsize == 4:
        return _ordered(x.view(np.uint32)) - _ordered(approx.view(np.uint32))
    with np.errstate(over="ignore"):
        return (_ordered(x.view(np.uint64)).view(np.uint64) - _ordered(approx.view(np.uint64)).view(np.uint64)).view(np.int64)


def _apply_bits(approx: np.ndarray, q: np.ndarray) -> np.ndarray:
    if approx.dtype.itemsize == 4:
        return _from_ordered(_ordered(approx.view(np.uint32)) + q, approx.dtype)
    with np.errstate(over="ignore"):
        keys = (_ordered(approx.view(np.uint64)).view(np.uint64) + q.view(np.uint64)).view(np.int64)
    return _from_ordered(keys, approx.dtype)


def _int_limits(dtype: np.dtype) -> tuple[int, int]:
    info = np.iinfo(dtype)
    return int(info.min), int(info.max)


def _reconstruct(mode: int, approx: np.ndarray, q: np.ndarray, step: float) -> np.ndarray:
    """What a decoder makes of approx and q, before fixes."""
    if mode == MODE_BITS:
        return _apply_bits(approx, q)
    if mode == MODE_INT:
        lo, hi = _int_limits(approx.dtype)
        wide = approx.astype(np.int64) + q * np.int64(int(step))
        return np.clip(wide, lo, hi).astype(approx.dtype)
    return _reconstruct_float(approx, q, step)


def _same(a: np.ndarray, b: np.ndarray) -> np.ndarray:
    """Elementwise bit equality."""
    if a.dtype.kind == "f":
        width = np.uint32 if a.dtype.itemsize == 4 else np.uint64
        return a.view(width) == b.view(width)
    return a == b


def _within(x: np.ndarray, y: np.ndarray, bound: float) -> np.ndarray:
    """Samples of y that stand for x within the bound (non-finite x only by its exact bits)."""
    if x.dtype.kind != "f":
        if x.dtype.itemsize < 8:
            return np.abs(x.astype(np.int64) - y.astype(np.int64)) <= bound
        # The larger minus the smaller, modulo 2^64, is the exact distance
        # (a plain int64 difference wraps and could pass a far sample).
        distance = np.maximum(x, y).view(np.uint64) - np.minimum(x, y).view(np.uint64)
        return distance <= np.uint64(min(math.floor(bound), 2 ** 64 - 1))
    if bound == 0:  # lossless means the bits: -0.0 is not 0.0
        return _same(x, y)
    with np.errstate(over="ignore", invalid="ignore"):
        ok = np.abs(x.astype(np.float64) - y.astype(np.float64)) <= bound
    special = ~np.isfinite(x)
    if special.any():
        ok[special] = _same(x[special], y[special])
    return ok


def quantize(x: np.ndarray, approx: np.ndarray, bound: float) -> tuple[int, float, np.ndarray]:
    """The mode, step and integers q that take approx to x within the bound,
    for integer samples and for exact floats (float bounds > 0: _encode_float)."""
    if x.dtype.kind in "iu":
        k = math.floor(bound)
        step = 2 * k + 1
        if x.dtype == np.uint64:
            raise UnsupportedError("uint64 samples are not supported")
        wide = np.int32 if x.dtype.itemsize <= 2 else np.int64
        r = np.subtract(x, approx, dtype=wide)
        return MODE_INT, float(step), r if step == 1 else np.floor_divide(r + k, step, out=r)
    return MODE_BITS, 0.0, _bits_difference(x, approx)


def _code(q: np.ndarray) -> bytes:
    if not q.any():
        return b""
    pcodec, standalone = _pcodec()
    narrow = q.min() >= -(2 ** 31) and q.max() < 2 ** 31
    # A residual of a wavelet container is close to white noise: pcodec's
    # search for a predictor (delta encoding) and its modes only costs time
    # there (a fifth of it, for the same bytes). Samples coded without a
    # container are not white, and get the search.
    head = q[:65_536].astype(np.float64)
    white = head.size < 2 or np.var(np.diff(head)) >= np.var(head)
    config = (pcodec.ChunkConfig(delta_spec=pcodec.DeltaSpec.no_op(), mode_spec=pcodec.ModeSpec.classic())
              if white else pcodec.ChunkConfig())
    return standalone.simple_compress(q.astype(np.int32, copy=False) if narrow else q, config)


def _section(x: np.ndarray, mode: int, step: float, q: np.ndarray, fixed: np.ndarray,
             unit: float = 0.0) -> bytes:
    return pack_section(mode, x.dtype, step, unit, x.size, fixed, x[fixed], _code(q))


def counts(values: np.ndarray, unit: float) -> np.ndarray:
    """Float64 samples as integer counts of 1 / unit."""
    with np.errstate(invalid="ignore", over="ignore"):
        scaled = np.rint(np.nan_to_num(np.asarray(values, np.float64)) * unit)
    return np.clip(scaled, -(2.0 ** 62), 2.0 ** 62).astype(np.int64)


def encode(x: np.ndarray, approx: np.ndarray, bound: float, unit: float | None = None) -> bytes:
    """The residual section taking `approx` (what the record decodes to
    without it, same dtype and length as `x`) to `x` within `bound`; b"" when
    approx already meets it. With `unit`, x holds float64 counts k / unit and
    the bound is met on the counts (bound * unit of them)."""
    if x.shape != approx.shape or x.dtype != approx.dtype:
        raise UsageError("the approximation must match the samples' shape and dtype")
    if not bound >= 0 or math.isinf(bound):
        raise UsageError(f"the error bound must be finite and at least 0, not {bound}")
    if x.size > MAX_SAMPLES:
        raise UnsupportedError(f"a record holds at most {MAX_SAMPLES} samples, not {x.size}")
    if unit:
        if x.dtype != np.float64:
            raise UsageError("samples in counts of a unit must be float64")
        xi, ai = counts(x, unit), counts(approx, unit)
        if np.array_equal(ai, xi) or np.max(np.abs(ai - xi)) <= bound * unit:
            return b""
        mode, step, q = quantize(xi, ai, bound * unit)
        return _section(xi, mode, step, q, np.empty(0, np.intp), unit)
    if x.dtype.kind == "f" and bound > 0:
        return _encode_float(x, approx, bound)
    if x.dtype.kind in "iu" and x.dtype.itemsize <= 4:
        # Exact: r + k = q (2k + 1) + m with 0 <= m <= 2k puts r - q (2k + 1)
        # in [-k, k], and clipping to the dtype only moves toward x. Nothing
        # needs checking or fixing (wider integers may overflow r, below).
        mode, step, q = quantize(x, approx, bound)
        return _section(x, mode, step, q, np.empty(0, np.intp)) if q.any() else b""
    if _within(x, approx, bound).all():
        return b""
    mode, step, q = quantize(x, approx, bound)
    y = _reconstruct(mode, approx, q, step)
    fixed = np.flatnonzero(~_within(x, y, bound))
    if fixed.size:
        q[fixed] = 0  # stored exactly: their q would only cost bits
    return _section(x, mode, step, q, fixed)


# Float samples are worked in blocks small enough for the float64 buffers to
# stay in cache: the arithmetic is a dozen elementwise passes, which would
# otherwise each stream the whole signal through memory.
_BLOCK = 1 << 15
_Q_LIMIT = 2.0 ** 62
_CHOICE = 1 << 16  # samples that decide between steps and exact bits


def _encode_float(x: np.ndarray, approx: np.ndarray, bound: float) -> bytes:
    """encode for float samples and a bound > 0: quantize, _reconstruct and
    _within block by block, in buffers made once."""
    n = x.size
    step = 2.0 * bound
    q = np.empty(n, np.int32)  # widened when a block needs it
    fixes = []
    nonzero = False
    x64, work, y = (np.empty(min(n, _BLOCK)) for _ in range(3))
    rounded = np.empty(x64.size, np.float32) if x.dtype == np.float32 else None
    with np.errstate(over="ignore", invalid="ignore"):
        for a in range(0, n, _BLOCK):
            b = min(a + _BLOCK, n)
            xs, qs, ys, near = x64[:b - a], work[:b - a], y[:b - a], approx[a:b]
            xs[...] = x[a:b]
            np.rint(np.divide(np.subtract(xs, near, out=qs), step, out=qs), out=qs)
            lo, hi = float(qs.min()), float(qs.max())
            if not (-_Q_LIMIT <= lo and hi <= _Q_LIMIT):  # NaN fails this too
                qs[~np.isfinite(qs)] = 0  # non-finite samples are stored exactly
                np.clip(qs, -_Q_LIMIT, _Q_LIMIT, out=qs)
                lo, hi = float(qs.min()), float(qs.max())
            nonzero = nonzero or lo != 0 or hi != 0
            np.add(near, np.multiply(qs, step, out=ys), out=ys)
            if rounded is not None:
                decoded = rounded[:b - a]
                decoded[...] = ys  # overflow gives inf here and is settled below
            else:
                decoded = ys
            bad = np.flatnonzero(~(np.abs(np.subtract(xs, decoded, out=xs), out=xs) <= bound))
            if bad.size:
                bad = bad[~_within(x[a:b][bad], _decoded(ys[bad], x.dtype), bound)]
                fixes.append(bad + a)
            if q.dtype == np.int32 and (lo < -(2.0 ** 31) or hi >= 2.0 ** 31):
                q = q.astype(np.int64)
            q[a:b] = qs
    fixed = np.concatenate(fixes) if fixes else np.empty(0, np.intp)
    if not nonzero and not fixed.size:
        return b""
    if fixed.size:
        q[fixed] = 0  # stored exactly: their q would only cost bits
    if fixed.size * 64 <= x.size:
        return _section(x, MODE_FLOAT, step, q, fixed)
    # A bound near the samples' own resolution: the exact bits may be smaller.
    # On a long signal a stretch from the middle decides, and only the one
    # chosen is coded in full.
    def both(lo: int, hi: int, where: np.ndarray) -> tuple[bytes, bytes]:
        return (_section(x[lo:hi], MODE_FLOAT, step, q[lo:hi], where),
                _section(x[lo:hi], MODE_BITS, 0.0, _bits_difference(x[lo:hi], approx[lo:hi]), fixed[:0]))

    if x.size <= _CHOICE:
        return min(both(0, x.size, fixed), key=len)
    a = x.size // 2 - _CHOICE // 2
    steps, exact = both(a, a + _CHOICE, fixed[(fixed >= a) & (fixed < a + _CHOICE)] - a)
    if len(steps) <= len(exact):
        return _section(x, MODE_FLOAT, step, q, fixed)
    return _section(x, MODE_BITS, 0.0, _bits_difference(x, approx), fixed[:0])


def _decoded(y: np.ndarray, dtype: np.dtype) -> np.ndarray:
    """approx + q * step (float64) as the decoder rounds it to the samples' dtype."""
    if dtype == np.float32:
        return np.clip(y, -_F32_MAX, _F32_MAX).astype(np.float32)
    return y


def _reconstruct_float(approx: np.ndarray, q: np.ndarray, step: float) -> np.ndarray:
    """approx + q * step in float64, rounded to approx's dtype, block by block."""
    out = np.empty_like(approx)
    y = np.empty(min(approx.size, _BLOCK))
    with np.errstate(over="ignore", invalid="ignore"):
        for a in range(0, approx.size, _BLOCK):
            b = min(a + _BLOCK, approx.size)
            ys = np.add(approx[a:b], np.multiply(q[a:b], step, out=y[:b - a]), out=y[:b - a])
            if approx.dtype == np.float32:
                np.clip(ys, -_F32_MAX, _F32_MAX, out=ys)
            out[a:b] = ys
    return out


def target(section: bytes | memoryview) -> tuple[np.dtype, float, int]:
    """The dtype `apply` wants its approximation in, the unit (0: none) and the sample count."""
    head = read_head(section)
    return head.target, head.unit, head.n


def zeros(x: np.ndarray, bound: float, unit: float | None = None) -> bytes:
    """A section that leaves its approximation as it is (every q 0), for a
    record with no container whose samples all lie within the bound of 0."""
    if unit:
        x = counts(x, unit)
        bound *= unit
    if x.dtype.kind in "iu":
        mode, step = MODE_INT, float(2 * math.floor(bound) + 1)
    else:
        mode, step = MODE_FLOAT, 2.0 * bound
    return _section(x, mode, step, np.zeros(x.size, np.int64), np.empty(0, np.intp), unit or 0.0)


def apply(section: bytes | memoryview, approx: np.ndarray) -> np.ndarray:
    """The samples a residual section makes of `approx` (in the dtype `target` names)."""
    head = read_head(section)
    if head.n != approx.size or head.target != approx.dtype:
        raise DamagedError("the residual does not match the decoded samples")
    stored = read_section(section)
    if head.unit:
        approx = counts(approx, head.unit)
    if stored.payload:
        q = _decode_payload(stored.payload, head.n)
        if head.mode != MODE_FLOAT:
            q = q.astype(np.int64)
        y = _reconstruct(head.mode, approx, q, head.step)
    else:
        y = approx.copy()
    y[stored.positions.astype(np.intp)] = stored.values
    return y / head.unit if head.unit else y


def _decode_payload(payload: bytes, n: int) -> np.ndarray:
    """The payload's n integers, decoded into an array of that size: a few
    bytes of pcodec can claim billions of zeros, and a payload that claims
    more (or fewer) than the section's count is refused before anything that
    large is made."""
    _, standalone = _pcodec()
    failure = None
    for dtype in (np.int32, np.int64):  # the encoder writes one of the two
        q = np.empty(n, dtype)
        try:
            progress = standalone.simple_decompress_into(payload, q)
        except Exception as exc:  # pcodec reports damage (and the other dtype) in its own types
            failure = exc
            continue
        if progress.n_processed != n or not progress.finished:
            raise DamagedError("corrupt residual: payload length disagrees with the sample count")
        return q
    raise DamagedError(f"corrupt residual payload: {failure}")


def summary(section: bytes | memoryview) -> str:
    """What a section guarantees, in words."""
    head = read_head(section)
    if head.lossless:
        text = "lossless"
    elif head.mode == MODE_INT:
        k = int(head.step - 1) // 2
        text = f"max error {k / head.unit:.6g} ({k} counts)" if head.unit else f"max error {k} counts"
    else:
        text = f"max error {head.step / 2:.6g}"
    return text + (f", {head.fixed} samples stored exactly" if head.fixed else "")
