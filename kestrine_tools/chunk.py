"""The chunk frame shared by the numcodecs codec and the Zarr v3 codec.

The container knows neither dtype nor shape, so every encoded chunk starts
with a small frame. A chunk is compressed lane by lane: every 1-D run of
samples along the *time axis* is a signal of its own (a (N, 12) chunk of
twelve ECG leads is twelve signals of N samples), so channels are never
interleaved.

Frame, version 3 (4 when its records carry residual sections, written only
for an error bound or lossless storage; the layout is the same):

    0   3 bytes   magic "KSZ"
    3   u8        version (3 or 4; 1 and 2 are still read)
    4   u8        dtype: 1 float32, 2 float64, 3 int8, 4 uint8, 5 int16,
                  6 uint16, 7 int32, 8 uint32
    5   u8        memory order of the decoded array: 0 C, 1 Fortran
    6   u8        ndim (0..64)
    7   u8        time axis (0 for a 0-d chunk)
    8   ndim x u64  shape
    ... u32 CRC-32 of the bytes above
    ... one signal record (see kestrine_tools.frame) per lane, none when the
        chunk has no elements. Lanes follow the C order of the other axes;
        each holds shape[axis] samples (1 for a 0-d chunk).

Versions 1 and 2 (read only) have no axis byte (version 1 no CRC either) and
a single record: the chunk flattened in its memory order. Only float32 and
float64 exist there.

Integers are little-endian. Integer samples come back rounded to the nearest
integer and clipped to their dtype; NaN, infinities, the fill value and
outliers far outside the bulk of a lane come back exactly.
"""
from __future__ import annotations

import struct

import numpy as np

from .frame import compress_record, crc, read_record

MAGIC = b"KSZ"
VERSION = 3
BOUNDED_VERSION = 4  # records may carry a residual section
_HEAD_V2 = struct.Struct("<3sBBBB")  # magic, version, dtype, order, ndim
_HEAD = struct.Struct("<3sBBBBB")  # ... and the time axis
_U32 = struct.Struct("<I")
DTYPES = {1: np.dtype("<f4"), 2: np.dtype("<f8"), 3: np.dtype("i1"), 4: np.dtype("u1"), 5: np.dtype("<i2"),
          6: np.dtype("<u2"), 7: np.dtype("<i4"), 8: np.dtype("<u4")}
_DTYPE_CODES = {dtype.newbyteorder("="): code for code, dtype in DTYPES.items()}
MAX_NDIM = 64
# the shortest record (version 1): u64 patch count, u64 container length, a container header
_MIN_RECORD = 8 + 8 + 52


def supported(dtype) -> bool:
    return np.dtype(dtype).newbyteorder("=") in _DTYPE_CODES


def time_axis(shape: tuple[int, ...], axis: int | None) -> int:
    """The axis the lanes run along: `axis` (negative counts from the end),
    else the longest axis, the last one on a tie."""
    ndim = len(shape)
    if ndim == 0:
        return 0
    if axis is None:
        return max(range(ndim), key=lambda i: (shape[i], i))
    if not -ndim <= axis < ndim:
        raise ValueError(f"time axis {axis} is out of range for a chunk of {ndim} dimension(s)")
    return axis % ndim


def encode_chunk(array: np.ndarray, options, fill_value: float | None = None, axis: int | None = None,
                 max_error: float | None = None, method: str = "cdf97") -> bytes:
    """The frame of `array`; with `max_error` (0: lossless) every sample
    comes back within it, and the frame is version 4."""
    code = _DTYPE_CODES.get(array.dtype.newbyteorder("="))
    if code is None:
        raise TypeError(f"Kestrine codec encodes float32, float64 or 8- to 32-bit integer data only, "
                        f"got dtype {array.dtype}")
    if array.ndim > MAX_NDIM:
        raise ValueError(f"Kestrine codec supports at most {MAX_NDIM} dimensions, got {array.ndim}")
    axis = time_axis(array.shape, axis)
    fortran = array.ndim > 1 and array.flags.f_contiguous and not array.flags.c_contiguous
    version = VERSION if max_error is None else BOUNDED_VERSION
    head = _HEAD.pack(MAGIC, version, code, int(fortran), array.ndim, axis)
    head += struct.pack(f"<{array.ndim}Q", *array.shape)
    parts = [head, _U32.pack(crc(head))]
    if array.size:
        lanes = np.moveaxis(array, axis, -1).reshape(-1, array.shape[axis]) if array.ndim else array.reshape(1, 1)
        parts.extend(compress_record(lane, options, fill_value, max_error=max_error, method=method)
                     for lane in lanes)
    return b"".join(parts)


def decode_chunk(buf) -> np.ndarray:
    """The array a frame holds; ValueError (naming dtype and shape where known) for anything damaged."""
    data = memoryview(buf).cast("B")
    if len(data) < _HEAD_V2.size:
        raise ValueError(f"Kestrine chunk is truncated: {len(data)} bytes")
    magic, version, code, fortran, ndim = _HEAD_V2.unpack_from(data)
    if magic != MAGIC or version not in (1, 2, VERSION, BOUNDED_VERSION):
        raise ValueError("not a Kestrine chunk (bad magic or version)")
    start = _HEAD.size if version >= 3 else _HEAD_V2.size
    end = start + 8 * min(ndim, MAX_NDIM) + (4 if version >= 2 else 0)
    if len(data) < end:
        raise ValueError("Kestrine chunk is truncated")
    if version >= 2 and crc(data[:end - 4]) != _U32.unpack_from(data, end - 4)[0]:
        raise ValueError("Kestrine chunk: checksum mismatch: the frame header is damaged")
    axis = data[_HEAD_V2.size] if version >= 3 else 0
    if code not in DTYPES or (version < 3 and code > 2) or fortran > 1 or ndim > MAX_NDIM or \
            (axis >= max(ndim, 1)):
        raise ValueError("corrupt Kestrine chunk frame")
    shape = struct.unpack_from(f"<{ndim}Q", data, start)
    size = int(np.prod(shape, dtype=object))
    dtype = DTYPES[code].newbyteorder("=")
    where = f"Kestrine chunk ({dtype.name}, shape {shape})"
    order = "F" if fortran else "C"
    if size == 0:
        if len(data) != end:
            raise ValueError(f"corrupt {where}: data after an empty chunk")
        try:
            return np.empty(shape, dtype, order=order)
        except ValueError:  # the other axes, multiplied, pass what an array may have
            raise ValueError(f"corrupt {where}: no array has that shape") from None
    if version < 3:  # one record, the chunk flattened in its memory order
        samples = _read_lanes(data, end, version, 1, size, dtype, where)
        return samples.reshape(shape, order=order)
    length = shape[axis] if ndim else 1
    lanes = _read_lanes(data, end, version, size // length, length, dtype, where)
    if ndim == 0:
        return lanes.reshape(())
    moved = lanes.reshape(shape[:axis] + shape[axis + 1:] + (length,))
    result = np.moveaxis(moved, -1, axis)
    return np.asfortranarray(result) if fortran else np.ascontiguousarray(result)


def _read_lanes(data: memoryview, offset: int, version: int, count: int, length: int, dtype: np.dtype,
                where: str) -> np.ndarray:
    """`count` records of `length` samples each, as rows of a (count, length) array."""
    if count > (len(data) - offset) // _MIN_RECORD:
        raise ValueError(f"corrupt {where}: {count} lanes cannot fit in {len(data) - offset} bytes")
    out = None
    for lane in range(count):
        try:
            record = read_record(data, offset, version)
        except ValueError as exc:
            raise ValueError(f"{where}: {exc}") from None
        if record.sample_count != length:
            raise ValueError(f"corrupt {where}: the frame holds {length} values per lane, "
                             f"the container {record.sample_count}")
        if out is None:  # allocated once a record has shown the frame's lengths are real
            out = np.empty((count, length), dtype)
        out[lane] = record.decompress(dtype)
        offset = record.end
    if offset != len(data):
        raise ValueError(f"corrupt {where}: data after the last lane")
    return out
