from typing import Literal, final

import numpy as np
import numpy.typing as npt

__all__ = ["CompressionOptions", "compress_signal", "decompress_signal"]

@final
class CompressionOptions:
    def __new__(
        cls,
        method: Literal["cdf97", "cdf53", "db4", "sym4"] = "cdf97",
        scale: int = 11,
        cutoff: Literal["low", "medium", "high"] = "low",
        coder: Literal["auto", "deflate", "arans", "cmodel"] | None = None,
        quant_multiplier: float | None = None,
    ) -> CompressionOptions: ...

def compress_signal(
    data: npt.NDArray[np.float32] | npt.NDArray[np.float64],
    options: CompressionOptions | None = None,
) -> bytes:
    """Compress a 1-D float32 **or** float64 NumPy array into Kestrine `bytes`.

    float64 input is downcast to float32 before compression (the codec works in
    f32 internally and always reconstructs f32 on decompress)."""

def decompress_signal(data: bytes) -> npt.NDArray[np.float32]:
    """Decompress a Kestrine bytes object into a 1-D float32 NumPy array."""
