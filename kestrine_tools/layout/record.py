"""The signal record: one signal's container and the samples kept beside it.
Chunk frames and archives both embed it.

Version 2:

    u64 B                 body length
    u32 C                 CRC-32 (zlib's polynomial) of the B body bytes
    body:
      f64 offset          added to the decoded samples (0: none)
      i16 exponent        decoded samples are scaled by 2^exponent first
      u16 flags           (version 2: reserved, 0)
      u64 P               number of patched samples
      P x u64             their positions, ascending
      P x f64             their original values
      u64 L               container length
      L bytes             the container, compressed from
                          (x - offset) * 2^-exponent as float32, with the
                          patched positions filled in from their neighbours

Version 3: version 2 with the flags. Flag 1: the record meets an error bound
(or is lossless) with a residual section (`layout.residual`) after the
container:

      u64 R               residual section length (at least 1)
      R bytes             the section, taking what the rest of the record
                          decodes to (in the section's dtype) to the samples

and the container may then be empty (L = 0: the residual is taken against
zeros; the section holds the sample count). A reader of version 2 refuses
such a record as damaged, never misreads it; records without flags are
version 2 byte for byte.

Version 1: the body alone, without offset, exponent and flags, and without
B and C. All integers little-endian.
"""
from __future__ import annotations

import math
import struct
from dataclasses import dataclass

import numpy as np

from ..errors import DamagedError, UnsupportedError
from . import residual, versions
from .container import Header, read_header
from .framing import BLOCK, U64, crc

_HEAD = struct.Struct("<dhHQ")  # offset, exponent, flags, patched count
FLAG_RESIDUAL = 1
# the shortest record (version 1): u64 patch count, u64 container length, a container header
MIN_SIZE = 8 + 8 + 52


@dataclass
class StoredRecord:
    """A record's fields as stored, checked against each other."""
    container: bytes
    positions: np.ndarray  # u64, ascending
    originals: np.ndarray  # f64
    end: int  # offset just past the record in the buffer it came from
    header: Header | None  # None when the record has no container
    offset: float = 0.0
    exponent: int = 0
    residual: bytes = b""
    count: int = -1  # the sample count; from the header when -1

    @property
    def sample_count(self) -> int:
        return self.header.sample_count if self.count < 0 else self.count


def pack_record(container: bytes, positions: np.ndarray, originals: np.ndarray, offset: float = 0.0,
                exponent: int = 0, residual_section: bytes = b"") -> bytes:
    """A record of the current version (version 2 bytes when it has no residual)."""
    head = b"".join((
        _HEAD.pack(offset, exponent, FLAG_RESIDUAL if residual_section else 0, positions.size),
        positions.astype("<u8").tobytes(),
        originals.astype("<f8").tobytes(),
        U64.pack(len(container)),
    ))
    tail = U64.pack(len(residual_section)) + residual_section if residual_section else b""
    body_crc = crc(tail, crc(container, crc(head)))
    return b"".join((BLOCK.pack(len(head) + len(container) + len(tail), body_crc), head, container, tail))


def read_record(buf, offset: int = 0, version: int = versions.RECORD_VERSION) -> StoredRecord:
    """Parse (and, from version 2, verify) the record at `offset`."""
    buf = memoryview(buf)

    def take(n: int, what: str) -> memoryview:
        nonlocal offset
        if n > len(buf) - offset:
            raise DamagedError(f"truncated {what}: needs {n} bytes at offset {offset}, {len(buf) - offset} left")
        piece = buf[offset:offset + n]
        offset += n
        return piece

    shift, exponent, flags = 0.0, 0, 0
    if versions.record_is_checked(version):
        length, stored = BLOCK.unpack(take(BLOCK.size, "record"))
        body = take(length, "record")
        if crc(body) != stored:
            raise DamagedError("checksum mismatch: the record is damaged")
        end, buf, offset = offset, body, 0
        shift, exponent, flags, count = _HEAD.unpack(take(_HEAD.size, "record"))
        if flags & ~FLAG_RESIDUAL:
            raise UnsupportedError(f"unsupported record (flags {flags:#x}): written by a newer version")
    else:
        (count,) = U64.unpack(take(8, "record"))
    if count > (len(buf) - offset) // 16:
        raise DamagedError(f"corrupt record: {count} patched samples cannot fit in {len(buf) - offset} bytes")
    positions = np.frombuffer(take(8 * count, "positions"), "<u8").astype(np.uint64)
    originals = np.frombuffer(take(8 * count, "patched values"), "<f8").astype(np.float64)
    (length,) = U64.unpack(take(8, "record"))
    container = bytes(take(length, "container"))
    section, samples = b"", -1
    if flags & FLAG_RESIDUAL:
        (size,) = U64.unpack(take(8, "record"))
        section = bytes(take(size, "residual"))
        samples = residual.read_head(section).n
    header = read_header(container) if container or not section else None
    if header is not None:
        if section and samples != header.sample_count:
            raise DamagedError("corrupt record: the residual and the container disagree on the sample count")
        samples = header.sample_count
    # compared as unsigned: a position of 2^63 or more must not wrap to a negative index
    if count and (np.any(positions[1:] <= positions[:-1]) or int(positions[-1]) >= samples):
        raise DamagedError("corrupt record: patched positions are not ascending positions inside the signal")
    if versions.record_is_checked(version):
        if offset != len(buf):
            raise DamagedError("corrupt record: its length disagrees with its contents")
        if not math.isfinite(shift):
            raise DamagedError("corrupt record: the offset is not finite")
        offset = end
    return StoredRecord(container, positions, originals, offset, header, shift, exponent, section, samples)
