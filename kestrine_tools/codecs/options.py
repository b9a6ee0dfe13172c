"""The options both codecs take, checked in one place."""
from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any

import numpy as np

from ..errors import UsageError
from ..signal.settings import SCALES, Settings, error_bound
from . import chunk

_F32_MAX = float(np.finfo(np.float32).max)
_F32_TINY = 1 / _F32_MAX  # a multiplier's reciprocal must be a finite float32 too


def _whole(value) -> bool:
    return isinstance(value, (int, np.integer)) and not isinstance(value, (bool, np.bool_))


def _number(name: str, value) -> float | None:
    """A real number or None; text, booleans and the like are refused, not converted."""
    if value is None:
        return None
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise UsageError(f"{name} must be a number, got {value!r}")
    return float(value)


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
        """The options, every one checked for type and range here (they may come from an array's
        metadata, written by anyone): a bad one is a UsageError now, not a failure on the first write."""
        for name, value in (("method", method), ("cutoff", cutoff), ("coder", coder)):
            if not (isinstance(value, str) or (name == "coder" and value is None)):
                raise UsageError(f"{name} must be a name, got {value!r}")
        if not _whole(scale) or scale not in SCALES:
            raise UsageError(f"scale must be a whole number from {SCALES[0]} to {SCALES[-1]}, got {scale!r}")
        quant_multiplier = _number("quant_multiplier", quant_multiplier)
        if quant_multiplier is not None and not _F32_TINY <= quant_multiplier <= _F32_MAX:
            raise UsageError(f"quant_multiplier must be positive, with it and its reciprocal within the float32 "
                             f"range, got {quant_multiplier!r}")
        if axis is not None and not _whole(axis):
            raise UsageError(f"axis must be a whole number or None, got {axis!r}")
        if not isinstance(lossless, (bool, np.bool_)):
            raise UsageError(f"lossless must be true or false, got {lossless!r}")
        settings = Settings(method, int(scale), cutoff, coder, quant_multiplier)
        return cls(settings, _number("fill_value", fill_value), None if axis is None else int(axis),
                   error_bound(_number("max_error", max_error), bool(lossless)), settings.options())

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
