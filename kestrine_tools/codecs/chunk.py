"""A chunk compressed lane by lane: every 1-D run of samples along the
*time axis* is a signal of its own (a (N, 12) chunk of twelve ECG leads is
twelve signals of N samples), so channels are never interleaved. The frame's
bytes are `kestrine_tools.layout.chunk`'s.

Integer samples come back rounded to the nearest integer and clipped to
their dtype; NaN, infinities, the fill value and outliers far outside the
bulk of a lane come back exactly.
"""
from __future__ import annotations

import numpy as np

from ..errors import DamagedError, KestrineToolsError, UnsupportedError, UnsupportedTypeError, UsageError
from ..layout import versions
from ..layout.chunk import MAX_NDIM, ChunkHead, is_big_endian, read_head, supported
from ..layout.record import MIN_SIZE
from ..signal.record import compress_record, read_record

__all__ = ["decode_chunk", "encode_chunk", "supported", "time_axis"]


def time_axis(shape: tuple[int, ...], axis: int | None) -> int:
    """The axis the lanes run along: `axis` (negative counts from the end),
    else the longest axis, the last one on a tie."""
    ndim = len(shape)
    if ndim == 0:
        return 0
    if axis is None:
        return max(range(ndim), key=lambda i: (shape[i], i))
    if not -ndim <= axis < ndim:
        raise UsageError(f"time axis {axis} is out of range for a chunk of {ndim} dimension(s)")
    return axis % ndim


def encode_chunk(array: np.ndarray, options, fill_value: float | None = None, axis: int | None = None,
                 max_error: float | None = None, method: str = "cdf97") -> bytes:
    """The frame of `array`; with `max_error` (0: lossless) every sample
    comes back within it, and the frame is version 4."""
    if not supported(array.dtype):
        raise UnsupportedTypeError(f"Kestrine codec encodes float32, float64 or 8- to 32-bit integer data only, "
                                   f"got dtype {array.dtype}")
    if array.ndim > MAX_NDIM:
        raise UnsupportedError(f"Kestrine codec supports at most {MAX_NDIM} dimensions, got {array.ndim}")
    axis = time_axis(array.shape, axis)
    fortran = array.ndim > 1 and array.flags.f_contiguous and not array.flags.c_contiguous
    big = is_big_endian(array.dtype)
    head = ChunkHead(versions.chunk_version(max_error is not None, big), array.dtype, fortran, array.shape, axis,
                     big_endian=big)
    parts = [head.pack()]
    if array.size:
        lanes = np.moveaxis(array, axis, -1).reshape(-1, array.shape[axis]) if array.ndim else array.reshape(1, 1)
        parts.extend(compress_record(lane, options, fill_value, max_error=max_error, method=method)
                     for lane in lanes)
    return b"".join(parts)


def decode_chunk(buf) -> np.ndarray:
    """The array a frame holds, in the byte order it was given in; errors name dtype and shape where known."""
    data = memoryview(buf).cast("B")
    head = read_head(data)
    array = _decode(data, head)
    if head.big_endian:
        return array.astype(array.dtype.newbyteorder(">"), order="K")
    return array


def _decode(data: memoryview, head: ChunkHead) -> np.ndarray:
    shape, dtype, end = head.shape, head.dtype, head.end
    size = int(np.prod(shape, dtype=object))
    place = f"Kestrine chunk ({dtype.name}, shape {shape})"
    order = "F" if head.fortran else "C"
    if size == 0:
        if len(data) != end:
            raise DamagedError(f"corrupt {place}: data after an empty chunk")
        try:
            return np.empty(shape, dtype, order=order)
        except ValueError:  # the other axes, multiplied, pass what an array may have
            raise DamagedError(f"corrupt {place}: no array has that shape") from None
    if not head.lanes:  # one record, the chunk flattened in its memory order
        samples = _read_lanes(data, end, head.record_version, 1, size, dtype, place)
        return samples.reshape(shape, order=order)
    axis = head.axis
    length = shape[axis] if shape else 1
    lanes = _read_lanes(data, end, head.record_version, size // length, length, dtype, place)
    if not shape:
        return lanes.reshape(())
    moved = lanes.reshape(shape[:axis] + shape[axis + 1:] + (length,))
    result = np.moveaxis(moved, -1, axis)
    return np.asfortranarray(result) if head.fortran else np.ascontiguousarray(result)


def _read_lanes(data: memoryview, offset: int, version: int, count: int, length: int, dtype: np.dtype,
               place: str) -> np.ndarray:
    """`count` records of `length` samples each, as rows of a (count, length) array."""
    if count > (len(data) - offset) // MIN_SIZE:
        raise DamagedError(f"corrupt {place}: {count} lanes cannot fit in {len(data) - offset} bytes")
    out = None
    for lane in range(count):
        try:
            record = read_record(data, offset, version)
        except KestrineToolsError as exc:
            raise exc.within(place) from None
        if record.sample_count != length:
            raise DamagedError(f"corrupt {place}: the frame holds {length} values per lane, "
                               f"the container {record.sample_count}")
        if out is None:  # allocated once a record has shown the frame's lengths are real
            out = np.empty((count, length), dtype)
        try:
            out[lane] = record.decompress(dtype)
        except KestrineToolsError as exc:
            raise exc.within(place) from None
        offset = record.end
    if offset != len(data):
        raise DamagedError(f"corrupt {place}: data after the last lane")
    return out
