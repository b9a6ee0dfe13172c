"""A numcodecs codec, so Zarr and Dask can store float chunks with Kestrine.

The container knows neither dtype nor shape, so every encoded chunk starts
with a small frame:

    0   3 bytes   magic "KSZ"
    3   u8        version (1)
    4   u8        dtype: 1 float32, 2 float64
    5   u8        memory order: 0 C, 1 Fortran
    6   u8        ndim (0..64)
    7   ndim x u64  shape
    ... one signal record (see kestrine_tools.frame), absent when the chunk
        has no elements

Integers are little-endian. The chunk is flattened in its memory order
(C order for anything that is not Fortran-contiguous) and comes back in that
order, with its dtype and shape; NaN and infinite values come back exactly.
"""
from __future__ import annotations

import struct

import numcodecs
import numpy as np
from numcodecs.abc import Codec
from numcodecs.compat import ensure_contiguous_ndarray_like, ndarray_copy

from .frame import compress_record, read_record
from .settings import Settings

_MAGIC = b"KSZ"
_HEAD = struct.Struct("<3sBBBB")
_DTYPES = {1: np.dtype("<f4"), 2: np.dtype("<f8")}
_DTYPE_CODES = {np.dtype(np.float32): 1, np.dtype(np.float64): 2}
_MAX_NDIM = 64


class Kestrine(Codec):
    """Lossy codec for float32/float64 chunks.

    The options are those of `kestrine.CompressionOptions`; the reconstruction
    error of a chunk is about (max - min) * 2^-scale."""

    codec_id = "kestrine"

    def __init__(self, method="cdf97", scale=11, cutoff="low", coder=None, quant_multiplier=None):
        self._settings = Settings(method, scale, cutoff, coder,
                                  None if quant_multiplier is None else float(quant_multiplier))
        # built once: it validates the settings and is safe to share between threads
        self._options = self._settings.options()

    def get_config(self):
        return {"id": self.codec_id, **self._settings.as_dict()}

    def __getstate__(self):
        return self._settings.as_dict()

    def __setstate__(self, state):
        self.__init__(**state)

    def __repr__(self):
        args = ", ".join(f"{k}={v!r}" for k, v in self._settings.as_dict().items())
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
        head = _HEAD.pack(_MAGIC, 1, code, int(fortran), array.ndim)
        shape = struct.pack(f"<{array.ndim}Q", *array.shape)
        if flat.size == 0:
            return head + shape
        return head + shape + compress_record(flat, self._options)

    def decode(self, buf, out=None):
        data = memoryview(ensure_contiguous_ndarray_like(buf)).cast("B")
        if len(data) < _HEAD.size:
            raise ValueError("Kestrine chunk is truncated")
        magic, version, code, fortran, ndim = _HEAD.unpack_from(data)
        if magic != _MAGIC or version != 1:
            raise ValueError("not a Kestrine chunk (bad magic or version)")
        if code not in _DTYPES or fortran > 1 or ndim > _MAX_NDIM:
            raise ValueError("corrupt Kestrine chunk frame")
        end = _HEAD.size + 8 * ndim
        if len(data) < end:
            raise ValueError("Kestrine chunk is truncated")
        shape = struct.unpack_from(f"<{ndim}Q", data, _HEAD.size)
        size = int(np.prod(shape, dtype=object))
        dtype = _DTYPES[code]
        if size == 0:
            if len(data) != end:
                raise ValueError("corrupt Kestrine chunk: data after an empty chunk")
            result = np.empty(shape, dtype)
        else:
            record = read_record(data, end)
            if record.end != len(data):
                raise ValueError("corrupt Kestrine chunk: data after the container")
            samples = record.decompress()
            if samples.size != size:
                raise ValueError(f"corrupt Kestrine chunk: frame shape {shape} holds {size} values, "
                                 f"the container {samples.size}")
            result = samples.astype(dtype, copy=False).reshape(shape, order="F" if fortran else "C")
        return ndarray_copy(result, out)


numcodecs.register_codec(Kestrine)
