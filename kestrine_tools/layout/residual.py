"""The residual section of a signal record (see `kestrine_tools.signal.residual`
for what its integers mean). All integers little-endian:

    u8   mode            1 float steps, 2 float bits, 3 integer steps
    u8   dtype code      the samples' dtype (DTYPES); int64 with a unit
    u16  reserved (0)
    f64  step            2 bound (mode 1), 2k + 1 (mode 3), 0 (mode 2)
    f64  unit            0, or u: the samples are float64 counts k / u
    u64  n               sample count
    u64  F               fixed samples
    F x u64              their positions, ascending
    F x itemsize         their exact values, in the samples' dtype
    u64  L               payload length (0: every q is 0)
    L bytes              the q values, int32 or int64, coded with pcodec
"""
from __future__ import annotations

import math
import struct
from dataclasses import dataclass

import numpy as np

from ..errors import DamagedError
from .container import MAX_SAMPLES
from .framing import U64

MODE_FLOAT, MODE_BITS, MODE_INT = 1, 2, 3
DTYPES = ("float32", "float64", "int8", "uint8", "int16", "uint16", "int32", "uint32", "int64", "uint64")
_HEAD = struct.Struct("<BBHddQQ")
HEAD_SIZE = _HEAD.size + 8  # a section's size before its fixes and payload


@dataclass(frozen=True)
class SectionHead:
    mode: int
    dtype: np.dtype  # the samples' dtype as stored (int64 counts with a unit)
    step: float
    unit: float
    n: int
    fixed: int

    @property
    def target(self) -> np.dtype:
        """The dtype the section takes its approximation in, and gives samples in."""
        return np.dtype(np.float64) if self.unit else self.dtype

    @property
    def lossless(self) -> bool:
        return self.mode == MODE_BITS or (self.mode == MODE_INT and self.step == 1)


@dataclass
class Section:
    head: SectionHead
    positions: np.ndarray  # u64, ascending, below n
    values: np.ndarray  # the fixed samples, in head.dtype
    payload: bytes


def pack_section(mode: int, dtype: np.dtype, step: float, unit: float, n: int, positions: np.ndarray,
                 values: np.ndarray, payload: bytes) -> bytes:
    return b"".join((
        _HEAD.pack(mode, DTYPES.index(np.dtype(dtype).name), 0, step, unit, n, positions.size),
        positions.astype("<u8").tobytes(),
        np.asarray(values, np.dtype(dtype).newbyteorder("<")).tobytes(),
        U64.pack(len(payload)),
        payload,
    ))


def read_head(section) -> SectionHead:
    """The section's head, checked: enough to size a record without its payload."""
    buf = memoryview(section)
    if len(buf) < _HEAD.size:
        raise DamagedError("truncated residual")
    mode, code, _reserved, step, unit, n, count = _HEAD.unpack_from(buf)
    if n > MAX_SAMPLES:
        raise DamagedError(f"corrupt residual: {n} samples is more than a record holds")
    if mode not in (MODE_FLOAT, MODE_BITS, MODE_INT) or code >= len(DTYPES) or \
            not (unit == 0 or (math.isfinite(unit) and unit > 0 and DTYPES[code] == "int64")) or \
            (mode == MODE_INT) != (np.dtype(DTYPES[code]).kind in "iu") or \
            not (math.isfinite(step) and step >= 0) or (mode == MODE_INT and step >= 2.0 ** 63):
        raise DamagedError(f"corrupt residual: mode {mode}, dtype {code}, unit {unit}, step {step}")
    return SectionHead(mode, np.dtype(DTYPES[code]), step, unit, n, count)


def read_section(section) -> Section:
    """The whole section, checked against its own counts and length."""
    buf = memoryview(section)
    head = read_head(buf)
    dtype, count, at = head.dtype, head.fixed, _HEAD.size
    if count > (len(buf) - at) // (8 + dtype.itemsize):
        raise DamagedError("corrupt residual: more fixed samples than bytes")
    positions = np.frombuffer(buf[at:at + 8 * count], "<u8")
    at += 8 * count
    values = np.frombuffer(buf[at:at + dtype.itemsize * count], dtype.newbyteorder("<")).astype(dtype)
    at += dtype.itemsize * count
    if len(buf) < at + 8:
        raise DamagedError("truncated residual")
    (length,) = U64.unpack_from(buf, at)
    at += 8
    if length != len(buf) - at:
        raise DamagedError("corrupt residual: its length disagrees with its contents")
    # checked unsigned, before they become indices: 2^63 and up would wrap to negative ones
    if count and (np.any(positions[1:] <= positions[:-1]) or int(positions[-1]) >= head.n):
        raise DamagedError("corrupt residual: fixed positions are not ascending positions inside the signal")
    return Section(head, positions, values, bytes(buf[at:]))
