"""The 52-byte container header, read without decoding the payload.

The format's rules as the tools need them (header layout, method tags, coder
codes, scale range) live here and only here; tests/python/test_format_mirror.py
holds them against the module itself."""
from __future__ import annotations

import math
import struct
from dataclasses import dataclass

from ..errors import DamagedError, UnsupportedError
from .versions import CONTAINER_MAGIC as MAGIC
from .versions import CONTAINER_MAJOR

HEADER_SIZE = 52
_LAYOUT = struct.Struct("<4sBB2s4sBBBBIfffIf12s")

METHOD_TAGS = {b"cf53": "cdf53", b"cf97": "cdf97", b"db04": "db4", b"sym4": "sym4"}
CODER_NAMES = {0: "deflate", 1: "arans", 2: "cmodel"}
SCALES = range(6, 13)
MAX_SAMPLES = 2 ** 31 - 1  # the most samples a container (and so a record) holds


@dataclass(frozen=True)
class Header:
    version: tuple[int, int]
    method: str
    levels: int
    scale: int
    coder: str
    sample_count: int
    minimum: float
    maximum: float
    mean: float
    payload_length: int
    multiplier: float

    @property
    def container_size(self) -> int:
        return HEADER_SIZE + self.payload_length

    @property
    def effective_multiplier(self) -> float:
        """The multiplier a decoder applies: a stored one that is not a
        positive finite number falls back to 2^scale."""
        m = self.multiplier
        return m if math.isfinite(m) and m > 0 else float(1 << self.scale)

    @property
    def ratio(self) -> float:
        """Size of the samples as float32 over the container size."""
        return 4 * self.sample_count / self.container_size


def read_header(data: bytes, *, require_payload: bool = True) -> Header:
    """Parse and check a container header; with `require_payload`, also check
    that the payload the header announces is present."""
    if len(data) < HEADER_SIZE:
        raise DamagedError(f"too short for a container: {len(data)} bytes, the header alone is {HEADER_SIZE}")
    (magic, major, minor, tag, method_tag, levels, scale, coder, _reserved, count,
     minimum, maximum, mean, payload, multiplier, _words) = _LAYOUT.unpack_from(data)
    if magic != MAGIC:
        raise DamagedError(f"not a container: magic is {magic!r}, expected {MAGIC!r}")
    if major != CONTAINER_MAJOR:
        raise UnsupportedError(f"unsupported container version {major}.{minor}")
    if tag != b"f3":
        raise DamagedError(f"unknown format tag {tag!r}")
    if method_tag not in METHOD_TAGS:
        raise DamagedError(f"unknown wavelet tag {method_tag!r}")
    if scale not in SCALES:
        raise DamagedError(f"scale {scale} is outside {SCALES[0]}..{SCALES[-1]}")
    if coder not in CODER_NAMES:
        raise DamagedError(f"unknown coder code {coder}")
    if not all(math.isfinite(v) for v in (minimum, maximum, mean)):
        raise DamagedError("minimum, maximum or mean is not finite")
    if require_payload and len(data) < HEADER_SIZE + payload:
        raise DamagedError(
            f"truncated: the header announces {payload} payload bytes, only {len(data) - HEADER_SIZE} follow")
    return Header((major, minor), METHOD_TAGS[method_tag], levels, scale, CODER_NAMES[coder],
                  count, minimum, maximum, mean, payload, multiplier)

