"""The chunk frame of the numcodecs and Zarr 3 codecs: a small head giving
dtype and shape (the container knows neither), then signal records.

Version 3 (4 when its records carry residual sections, written only for an
error bound or lossless storage; 5, records as in 4, only for an array of
big-endian samples, which the order byte flags; the layout is the same):

    0   3 bytes   magic "KSZ"
    3   u8        version (3 or 4; 1 and 2 are still read)
    4   u8        dtype: 1 float32, 2 float64, 3 int8, 4 uint8, 5 int16,
                  6 uint16, 7 int32, 8 uint32
    5   u8        memory order of the decoded array: 0 C, 1 Fortran; in
                  version 5, plus 2 when its samples are big-endian
    6   u8        ndim (0..64)
    7   u8        time axis (0 for a 0-d chunk)
    8   ndim x u64  shape
    ... u32 CRC-32 of the bytes above
    ... one signal record (`layout.record`) per lane, none when the chunk has
        no elements. Lanes follow the C order of the other axes; each holds
        shape[axis] samples (1 for a 0-d chunk).

Versions 1 and 2 (read only) have no axis byte (version 1 no CRC either) and
a single record: the chunk flattened in its memory order. Only float32 and
float64 exist there. Integers are little-endian. The records hold values,
not bytes: the byte order flag only says which order the decoded array has
(what Zarr format 2, which views a decoded chunk as the array's bytes,
needs).
"""
from __future__ import annotations

import struct
from dataclasses import dataclass

import numpy as np

from ..errors import DamagedError, UnsupportedError
from . import versions
from .framing import U32, crc

_HEAD_V2 = struct.Struct("<3sBBBB")  # magic, version, dtype, order, ndim
_HEAD = struct.Struct("<3sBBBBB")  # ... and the time axis
DTYPES = {1: np.dtype("<f4"), 2: np.dtype("<f8"), 3: np.dtype("i1"), 4: np.dtype("u1"), 5: np.dtype("<i2"),
          6: np.dtype("<u2"), 7: np.dtype("<i4"), 8: np.dtype("<u4")}
_DTYPE_CODES = {dtype.newbyteorder("="): code for code, dtype in DTYPES.items()}
_FLOAT_CODES = (1, 2)  # all that versions 1 and 2 hold
MAX_NDIM = 64
_BIG_ENDIAN = 2  # in the order byte


def is_big_endian(dtype) -> bool:
    """Samples of more than one byte, most significant first."""
    dtype = np.dtype(dtype)
    return dtype != dtype.newbyteorder("<")


def supported(dtype) -> bool:
    return np.dtype(dtype).newbyteorder("=") in _DTYPE_CODES


@dataclass(frozen=True)
class ChunkHead:
    version: int
    dtype: np.dtype  # native byte order
    fortran: bool
    shape: tuple[int, ...]
    axis: int
    end: int = 0  # where the records start
    big_endian: bool = False  # the decoded array's samples (version 5)

    @property
    def record_version(self) -> int:
        return versions.chunk_record_version(self.version)

    @property
    def lanes(self) -> bool:
        return versions.chunk_has_lanes(self.version)

    def pack(self) -> bytes:
        order = int(self.fortran) | (_BIG_ENDIAN if self.big_endian else 0)
        head = _HEAD.pack(versions.CHUNK_MAGIC, self.version, _DTYPE_CODES[self.dtype.newbyteorder("=")],
                          order, len(self.shape), self.axis)
        head += struct.pack(f"<{len(self.shape)}Q", *self.shape)
        return head + U32.pack(crc(head))


def read_head(data: memoryview) -> ChunkHead:
    if len(data) < _HEAD_V2.size:
        raise DamagedError(f"Kestrine chunk is truncated: {len(data)} bytes")
    magic, version, code, order, ndim = _HEAD_V2.unpack_from(data)
    if magic != versions.CHUNK_MAGIC:
        raise DamagedError("not a Kestrine chunk (bad magic or version)")
    if versions.newer(version, versions.CHUNK_VERSIONS):
        raise UnsupportedError(f"Kestrine chunk version {version}: written by a newer version")
    if version not in versions.CHUNK_VERSIONS:
        raise DamagedError("not a Kestrine chunk (bad magic or version)")
    start = _HEAD.size if versions.chunk_has_lanes(version) else _HEAD_V2.size
    end = start + 8 * min(ndim, MAX_NDIM) + (U32.size if versions.chunk_is_checked(version) else 0)
    if len(data) < end:
        raise DamagedError("Kestrine chunk is truncated")
    if versions.chunk_is_checked(version) and crc(data[:end - U32.size]) != U32.unpack_from(data, end - U32.size)[0]:
        raise DamagedError("Kestrine chunk: checksum mismatch: the frame header is damaged")
    axis = data[_HEAD_V2.size] if versions.chunk_has_lanes(version) else 0
    orders = 4 if versions.chunk_has_byte_order(version) else 2
    if code not in DTYPES or (not versions.chunk_has_lanes(version) and code not in _FLOAT_CODES) or \
            order >= orders or ndim > MAX_NDIM or axis >= max(ndim, 1):
        raise DamagedError("corrupt Kestrine chunk frame")
    shape = struct.unpack_from(f"<{ndim}Q", data, start)
    return ChunkHead(version, DTYPES[code].newbyteorder("="), bool(order & 1), shape, axis, end,
                     bool(order & _BIG_ENDIAN))
