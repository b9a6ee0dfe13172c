"""The record engine: signal records, residual sections and chunk frames in
C++, run without the interpreter lock (declared free-threading safe).

Samples and arrays are anything with the buffer protocol in native byte
order (NumPy arrays: float32, float64, 8- to 64-bit integers). Options are
those of `kestrine.CompressionOptions`, by value. Errors are ValueError with
the tools' texts; MemoryError when a buffer cannot be had. Residual payloads
are coded outside the engine: `payload_encoder(q)` gets the int64 values as
bytes and returns the payload (it may be called from several threads at
once); `payload_decoder(payload, n)` returns n int32 or int64 values.
"""
from collections.abc import Callable

from typing_extensions import Buffer

PayloadEncoder = Callable[[bytes], Buffer]
PayloadDecoder = Callable[[bytes, int], Buffer]

def prepare(samples: Buffer, fill_value: float | None = None) -> tuple[bytes, bytes, bytes, float, int]:
    """(clean float32, patched positions u64, patched values f64, offset, exponent), as bytes."""

def encode_record(samples: Buffer, *, method: str = "cdf97", scale: int = 11, cutoff: str = "low",
                  coder: str | None = None, quant_multiplier: float | None = None,
                  fill_value: float | None = None) -> bytes: ...

def encode_bounded_record(samples: Buffer, max_error: float, payload_encoder: PayloadEncoder, *,
                          unit: float | None = None, fill_value: float | None = None,
                          method: str = "cdf97") -> bytes: ...

def decode_record(buffer: Buffer, offset: int = 0, *, version: int = 3, dtype: str | None = None,
                  payload_decoder: PayloadDecoder | None = None) -> tuple[bytearray, str, int]:
    """(samples, dtype name, offset just past the record)."""

def compress_reconstructed(samples: Buffer, *, method: str = "cdf97", scale: int = 11, cutoff: str = "low",
                           coder: str | None = None, quant_multiplier: float | None = None) -> tuple[bytes, bytes]:
    """(container, what it decodes to as float32 bytes), without decoding."""

def encode_chunk(array: Buffer, *, method: str = "cdf97", scale: int = 11, cutoff: str = "low",
                 coder: str | None = None, quant_multiplier: float | None = None, fill_value: float | None = None,
                 axis: int | None = None, fortran: bool = False, threads: int = 1, max_error: float | None = None,
                 payload_encoder: PayloadEncoder | None = None) -> bytes: ...

def decode_chunk(frame: Buffer, *, threads: int = 1,
                 payload_decoder: PayloadDecoder | None = None) -> tuple[bytearray, str, tuple[int, ...], bool]:
    """(samples in the frame's memory order, dtype name, shape, Fortran order)."""

def quantize(x: Buffer, approx: Buffer, bound: float) -> tuple[int, float, bytes, bytes] | None:
    """(mode, step, q as int64 bytes, fixed positions as uint64 bytes), or None where approx meets the bound."""

def encode_section(x: Buffer, mode: int, step: float, fixed: Buffer, unit: float, payload: Buffer) -> bytes: ...
