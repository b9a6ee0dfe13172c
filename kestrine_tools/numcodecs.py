"""A numcodecs codec, so Zarr (format 2) and Dask can store chunks with Kestrine.

Chunks are framed as described in `kestrine_tools.layout.chunk`: every lane along
the time axis is compressed as its own signal. For Zarr format 3 use
`kestrine_tools.zarr3.Kestrine`, which writes the same bytes.
"""
from __future__ import annotations

import numcodecs
import numpy as np
from numcodecs.abc import Codec
from numcodecs.compat import ensure_contiguous_ndarray_like, ndarray_copy

from .codecs.options import CodecOptions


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
    misses (it needs pcodec). The scale is then chosen for the bound.

    Every option is checked for type and range when the codec is built (a
    UsageError, a ValueError, names it). Arrays of either byte order are
    stored; a big-endian array decodes big-endian, as Zarr format 2 needs
    (such frames are version 5, which older releases refuse as written by a
    newer version)."""

    codec_id = "kestrine"

    def __init__(self, method="cdf97", scale=11, cutoff="low", coder=None, quant_multiplier=None, fill_value=None,
                 axis=None, max_error=None, lossless=False):
        self._opts = CodecOptions.of(method, scale, cutoff, coder, quant_multiplier, fill_value, axis, max_error,
                                     lossless)

    def _config(self) -> dict:
        o = self._opts
        config = o.settings.as_dict()
        if o.fill_value is not None:
            config["fill_value"] = o.fill_value
        if o.axis is not None:
            config["axis"] = o.axis
        if o.lossless:
            config["lossless"] = True
        elif o.max_error is not None:
            config["max_error"] = o.max_error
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
        return self._opts.encode(np.asarray(buf))

    def decode(self, buf, out=None):
        return ndarray_copy(self._opts.decode(ensure_contiguous_ndarray_like(buf)), out)


numcodecs.register_codec(Kestrine)
