"""A numcodecs codec, so Zarr and Dask can store float chunks with Kestrine.

The container knows neither dtype nor shape, so every encoded chunk starts
with a small frame:

    0   3 bytes   magic "KSZ"
    3   u8        version (2; 1 is still read)
    4   u8        dtype: 1 float32, 2 float64
    5   u8        memory order: 0 C, 1 Fortran
    6   u8        ndim (0..64)
    7   ndim x u64  shape
    ... u32 CRC-32 of the bytes above (absent in version 1)
    ... one signal record (see kestrine_tools.frame; version 1 in a version-1
        frame), absent when the chunk has no elements

Integers are little-endian. The chunk is flattened in its memory order
(C order for anything that is not Fortran-contiguous) and comes back in that
order, with its dtype and shape; NaN, infinities, the fill value and outliers
far outside the bulk of the chunk come back exactly.
"""
from __future__ import annotations

import struct

import numcodecs
import numpy as np
from numcodecs.abc import Codec
from numcodecs.compat import ensure_contiguous_ndarray_like, ndarray_copy

from .frame import compress_record, crc, read_record
from .settings import Settings

_MAGIC = b"KSZ"
_VERSION = 2
_HEAD = struct.Struct("<3sBBBB")
_U32 = struct.Struct("<I")
_DTYPES = {1: np.dtype("<f4"), 2: np.dtype("<f8")}
_DTYPE_CODES = {np.dtype(np.float32): 1, np.dtype(np.float64): 2}
_MAX_NDIM = 64


class Kestrine(Codec):
    """Lossy codec for float32/float64 chunks.

    The options are those of `kestrine.CompressionOptions`; the reconstruction
    error of a chunk is about (max - min) * 2^-scale, where the range leaves
    out the samples stored exactly (NaN, infinities, `fill_value`, outliers).
    Every frame carries a checksum: a damaged chunk raises ValueError."""

    codec_id = "kestrine"

    def __init__(self, method="cdf97", scale=11, cutoff="low", coder=None, quant_multiplier=None, fill_value=None):
        self._settings = Settings(method, scale, cutoff, coder,
                                  None if quant_multiplier is None else float(quant_multiplier))
        self._fill_value = None if fill_value is None else float(fill_value)
        # built once: it validates the settings and is safe to share between threads
        self._options = self._settings.options()

    def _config(self) -> dict:
        config = self._settings.as_dict()
        if self._fill_value is not None:
            config["fill_value"] = self._fill_value
        return config

    def get_config(self):
        return {"id": self.codec_id, **self._config()}

    def __getstate__(self):
        return self._config()

    def __setstate__(self, state):
        self.__init__(**state)

    def __repr__(self):
        args = ", ".join(f"{k}={v!r}" for k, v in self._config().items())
        return f"Kestrine({args})"

    def encode(self, buf):
        array = np.asarray(buf)
        code = _DTYPE_CODES.get(array.dtype.newbyteorder("="))
        if code is None:
            raise TypeError(f"Kestrine codec encodes float32 or float64 data only, got dtype {array.dtype}")
        if array.ndim > _MAX_NDIM:
            raise ValueError(f"Kestrine codec supports at most {_MAX_NDIM} dimensions, got {array.ndim}")
        fortran = array.ndim > 1 and array.flags.f_contiguous and not array.flags.c_contiguous
        flat = array.ravel(order="F" if fortran else "C")
        head = _HEAD.pack(_MAGIC, _VERSION, code, int(fortran), array.ndim) + struct.pack(f"<{array.ndim}Q",
                                                                                          *array.shape)
        head += _U32.pack(crc(head))
        if flat.size == 0:
            return head
        return head + compress_record(flat, self._options, self._fill_value)

    def decode(self, buf, out=None):
        data = memoryview(ensure_contiguous_ndarray_like(buf)).cast("B")
        if len(data) < _HEAD.size:
            raise ValueError(f"Kestrine chunk is truncated: {len(data)} bytes")
        magic, version, code, fortran, ndim = _HEAD.unpack_from(data)
        if magic != _MAGIC or version not in (1, _VERSION):
            raise ValueError("not a Kestrine chunk (bad magic or version)")
        end = _HEAD.size + 8 * min(ndim, _MAX_NDIM) + (4 if version >= 2 else 0)
        if len(data) < end:
            raise ValueError("Kestrine chunk is truncated")
        if version >= 2 and crc(data[:end - 4]) != _U32.unpack_from(data, end - 4)[0]:
            raise ValueError("Kestrine chunk: checksum mismatch: the frame header is damaged")
        if code not in _DTYPES or fortran > 1 or ndim > _MAX_NDIM:
            raise ValueError("corrupt Kestrine chunk frame")
        shape = struct.unpack_from(f"<{ndim}Q", data, _HEAD.size)
        size = int(np.prod(shape, dtype=object))
        dtype = _DTYPES[code]
        where = f"Kestrine chunk ({dtype.name}, shape {shape})"
        if size == 0:
            if len(data) != end:
                raise ValueError(f"corrupt {where}: data after an empty chunk")
            result = np.empty(shape, dtype)
        else:
            try:
                record = read_record(data, end, version)
            except ValueError as exc:
                raise ValueError(f"{where}: {exc}") from None
            if record.end != len(data):
                raise ValueError(f"corrupt {where}: data after the container")
            if record.header.sample_count != size:
                raise ValueError(f"corrupt {where}: the frame holds {size} values, "
                                 f"the container {record.header.sample_count}")
            samples = record.decompress(dtype.newbyteorder("="))
            result = samples.reshape(shape, order="F" if fortran else "C")
        return ndarray_copy(result, out)


numcodecs.register_codec(Kestrine)
