"""A numcodecs codec, so Zarr (format 2) and Dask can store chunks with Kestrine.

Chunks are framed as described in `kestrine_tools.chunk`: every lane along
the time axis is compressed as its own signal. For Zarr format 3 use
`kestrine_tools.zarr3.Kestrine`, which writes the same bytes.
"""
from __future__ import annotations

import numcodecs
import numpy as np
from numcodecs.abc import Codec
from numcodecs.compat import ensure_contiguous_ndarray_like, ndarray_copy

from .chunk import decode_chunk, encode_chunk
from .settings import Settings, error_bound


class Kestrine(Codec):
    """Lossy codec for float32/float64 and 8- to 32-bit integer chunks.

    The options are those of `kestrine.CompressionOptions`. `axis` is the
    time axis (default: the longest axis of each chunk, the last on a tie);
    every lane along it is compressed as its own signal. The reconstruction
    error of a lane is about (max - min) * 2^-scale, where the range leaves
    out the samples stored exactly (NaN, infinities, `fill_value`,
    outliers); integer samples are rounded to the nearest integer, so the
    error is in counts. Every frame carries a checksum: a damaged chunk
    raises ValueError.

    `max_error` bounds every sample's error exactly, any bound down to 0,
    and `lossless=True` stores every sample bit for bit (integers exactly):
    a residual beside the wavelet container makes up what the wavelet
    misses (it needs pcodec). The scale is then chosen for the bound."""

    codec_id = "kestrine"

    def __init__(self, method="cdf97", scale=11, cutoff="low", coder=None, quant_multiplier=None, fill_value=None,
                 axis=None, max_error=None, lossless=False):
        self._settings = Settings(method, scale, cutoff, coder,
                                  None if quant_multiplier is None else float(quant_multiplier))
        self._fill_value = None if fill_value is None else float(fill_value)
        if axis is not None and (isinstance(axis, bool) or int(axis) != axis):
            raise ValueError(f"axis must be a whole number or None, got {axis!r}")
        self._axis = None if axis is None else int(axis)
        self._max_error = error_bound(max_error, lossless)
        # built once: it validates the settings and is safe to share between threads
        self._options = self._settings.options()

    def _config(self) -> dict:
        config = self._settings.as_dict()
        if self._fill_value is not None:
            config["fill_value"] = self._fill_value
        if self._axis is not None:
            config["axis"] = self._axis
        if self._max_error == 0:
            config["lossless"] = True
        elif self._max_error is not None:
            config["max_error"] = self._max_error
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
        return encode_chunk(np.asarray(buf), self._options, self._fill_value, self._axis, self._max_error,
                            self._settings.method)

    def decode(self, buf, out=None):
        return ndarray_copy(decode_chunk(ensure_contiguous_ndarray_like(buf)), out)


numcodecs.register_codec(Kestrine)
