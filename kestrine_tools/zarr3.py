"""The Zarr format 3 codec.

Kestrine turns an array into bytes, so in Zarr 3 it is an array-to-bytes
codec: it takes the place of the default "bytes" codec, as the array's
`serializer`. Its name in the array metadata is "kestrine" and its
configuration holds the settings, so any interpreter with `kestrine`
installed opens the array from the metadata alone (the codec is registered
through Zarr's "zarr.codecs" entry point). The chunks are the frames of
`kestrine_tools.layout.chunk`, the same bytes the numcodecs codec writes.

    import zarr
    from kestrine_tools.zarr3 import Kestrine
    z = zarr.create_array(store, shape=(100_000, 12), chunks=(10_000, 12), dtype="int16",
                          serializer=Kestrine(scale=11))
"""
from __future__ import annotations

from dataclasses import dataclass, field, fields
from typing import Any

import numpy as np
from zarr.abc.codec import ArrayBytesCodec
from zarr.core.buffer import Buffer, NDBuffer
from zarr.core.common import parse_named_configuration
from zarr.registry import register_codec

from .codecs.chunk import supported, time_axis
from .codecs.options import CodecOptions
from .errors import DamagedError, UnsupportedError

NAME = "kestrine"


@dataclass(frozen=True)
class Kestrine(ArrayBytesCodec):
    """Array-to-bytes codec for float32/float64 and 8- to 32-bit integer arrays.

    The arguments are those of `kestrine_tools.numcodecs.Kestrine`: the
    settings of `kestrine.CompressionOptions`, `fill_value` (stored exactly)
    and `axis`, the time axis (default: the longest axis of the chunk, the
    last on a tie), `max_error` and `lossless`. A configuration read from
    metadata is checked whole when the codec is built: an option of the
    wrong type or range is a UsageError, an unknown one an UnsupportedError."""

    is_fixed_size = False

    method: str = "cdf97"
    scale: int = 11
    cutoff: str = "low"
    coder: str | None = None
    quant_multiplier: float | None = None
    fill_value: float | None = None
    axis: int | None = None
    max_error: float | None = None
    lossless: bool = False
    _opts: Any = field(init=False, repr=False, compare=False, hash=False)

    def __post_init__(self) -> None:
        opts = CodecOptions.of(self.method, self.scale, self.cutoff, self.coder, self.quant_multiplier,
                               self.fill_value, self.axis, self.max_error, self.lossless)
        object.__setattr__(self, "quant_multiplier", opts.settings.quant_multiplier)
        object.__setattr__(self, "fill_value", opts.fill_value)
        object.__setattr__(self, "axis", opts.axis)
        object.__setattr__(self, "lossless", opts.lossless)
        object.__setattr__(self, "max_error", opts.max_error)
        object.__setattr__(self, "_opts", opts)

    @classmethod
    def from_dict(cls, data: dict[str, Any]) -> Kestrine:
        _, configuration = parse_named_configuration(data, NAME, require_configuration=False)
        configuration = configuration or {}
        unknown = sorted(set(configuration) - {f.name for f in fields(cls) if f.init})
        if unknown:
            raise UnsupportedError(f"the kestrine codec has no option {', '.join(map(repr, unknown))} "
                                   f"(written by a newer version?)")
        return cls(**configuration)

    def to_dict(self) -> dict[str, Any]:
        config = {"method": self.method, "scale": self.scale, "cutoff": self.cutoff}
        for key in ("coder", "quant_multiplier", "fill_value", "axis", "max_error"):
            if getattr(self, key) is not None:
                config[key] = getattr(self, key)
        if self.lossless:
            config["lossless"] = True
        return {"name": NAME, "configuration": config}

    def __reduce__(self):  # the options object does not pickle: rebuild it from the settings (Dask ships codecs)
        return type(self).from_dict, (self.to_dict(),)

    def validate(self, *, shape, dtype, chunk_grid) -> None:
        native = dtype.to_native_dtype()
        if not supported(native):
            raise UnsupportedError(f"the kestrine codec stores float32, float64 or 8- to 32-bit integer arrays, "
                             f"not {native}")
        time_axis(shape, self.axis)

    def compute_encoded_size(self, input_byte_length: int, chunk_spec) -> int:
        raise NotImplementedError  # the size depends on the data

    def _encode_sync(self, chunk_array: NDBuffer, chunk_spec) -> Buffer | None:
        array = np.asarray(chunk_array.as_numpy_array())
        return chunk_spec.prototype.buffer.from_bytes(self._opts.encode(array))

    def _decode_sync(self, chunk_bytes: Buffer, chunk_spec) -> NDBuffer:
        array = self._opts.decode(chunk_bytes.as_numpy_array())
        if array.shape != tuple(chunk_spec.shape):
            raise DamagedError(f"Kestrine chunk holds shape {array.shape}, the array's chunks are "
                             f"{tuple(chunk_spec.shape)}")
        wanted = chunk_spec.dtype.to_native_dtype()
        if array.dtype.newbyteorder("=") != wanted.newbyteorder("="):  # either byte order: Zarr converts
            raise DamagedError(f"Kestrine chunk holds {array.dtype}, the array is {wanted}")
        return chunk_spec.prototype.nd_buffer.from_numpy_array(array)

    async def _encode_single(self, chunk_array: NDBuffer, chunk_spec) -> Buffer | None:
        return self._encode_sync(chunk_array, chunk_spec)

    async def _decode_single(self, chunk_bytes: Buffer, chunk_spec) -> NDBuffer:
        return self._decode_sync(chunk_bytes, chunk_spec)


register_codec(NAME, Kestrine)
