"""The options both codecs take, checked in one place."""
from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any

import numpy as np

from ..errors import UsageError
from ..signal.settings import Settings, error_bound
from . import chunk


@dataclass(frozen=True)
class CodecOptions:
    settings: Settings
    fill_value: float | None = None
    axis: int | None = None
    bound: float | None = None  # None: the wavelet alone; 0: lossless
    # built once: it validates the settings and is safe to share between threads
    options: Any = field(default=None, repr=False, compare=False)

    @classmethod
    def of(cls, method="cdf97", scale=11, cutoff="low", coder=None, quant_multiplier=None, fill_value=None,
           axis=None, max_error=None, lossless=False) -> CodecOptions:
        settings = Settings(method, scale, cutoff, coder, None if quant_multiplier is None else float(quant_multiplier))
        if axis is not None and (isinstance(axis, bool) or int(axis) != axis):
            raise UsageError(f"axis must be a whole number or None, got {axis!r}")
        return cls(settings, None if fill_value is None else float(fill_value), None if axis is None else int(axis),
                   error_bound(max_error, lossless), settings.options())

    @property
    def lossless(self) -> bool:
        return self.bound == 0

    @property
    def max_error(self) -> float | None:
        """The bound when it is not lossless."""
        return None if self.bound in (None, 0) else self.bound

    def encode(self, array: np.ndarray) -> bytes:
        return chunk.encode_chunk(array, self.options, self.fill_value, self.axis, self.bound, self.settings.method)

    @staticmethod
    def decode(buf) -> np.ndarray:
        return chunk.decode_chunk(buf)
