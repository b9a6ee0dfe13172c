"""Readable compression settings.

`kestrine.CompressionOptions` is opaque once built, so the tools keep the
settings they chose in this record and build the options object from it.
"""
from __future__ import annotations

from dataclasses import asdict, dataclass

import kestrine

from ..errors import UsageError
from ..layout.container import CODER_NAMES, METHOD_TAGS, SCALES  # noqa: F401 (SCALES re-exported)
from . import codec

# The default first; the rest in the order the format numbers them.
METHODS = ("cdf97",) + tuple(m for m in METHOD_TAGS.values() if m != "cdf97")
CUTOFFS = ("low", "medium", "high")
CODERS = ("auto",) + tuple(CODER_NAMES.values())
SCALE_METAVAR = f"{{{SCALES[0]}..{SCALES[-1]}}}"


@dataclass(frozen=True)
class Settings:
    """The codec's settings, readable: `options()` builds the module's
    `CompressionOptions` from them, `describe()` words them."""
    method: str = "cdf97"
    scale: int = 11
    cutoff: str = "low"
    coder: str | None = None
    quant_multiplier: float | None = None

    def options(self) -> kestrine.CompressionOptions:
        return codec.options(**asdict(self))

    def as_dict(self) -> dict:
        return asdict(self)

    def describe(self) -> str:
        text = f"method={self.method} scale={self.scale} cutoff={self.cutoff} coder={self.coder or 'auto'}"
        if self.quant_multiplier is not None:
            text += f" quant_multiplier={self.quant_multiplier:g}"
        return text


def error_bound(max_error, lossless: bool = False) -> float | None:
    """The bound a record is held to: None (the wavelet alone), 0 (lossless) or max_error."""
    if lossless:
        if max_error not in (None, 0):
            raise UsageError("lossless=True stores every sample exactly: leave max_error unset")
        return 0.0
    if max_error is None:
        return None
    if isinstance(max_error, bool):
        raise UsageError(f"max_error must be a number, got {max_error!r}")
    bound = float(max_error)
    if not (bound >= 0 and bound < float("inf")):
        raise UsageError(f"max_error must be finite and at least 0, got {max_error!r}")
    return bound
