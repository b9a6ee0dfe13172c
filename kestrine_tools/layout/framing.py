"""What every layout shares: the CRC-32 and the checksummed block
(u64 body length, u32 CRC-32 of the body, the body)."""
from __future__ import annotations

import struct
import zlib

from ..errors import DamagedError

BLOCK = struct.Struct("<QI")
U64 = struct.Struct("<Q")
U32 = struct.Struct("<I")


def crc(data, value: int = 0) -> int:
    return zlib.crc32(data, value)


def pack_block(body: bytes) -> bytes:
    return BLOCK.pack(len(body), crc(body)) + body


def read_block(buf: memoryview, offset: int, what: str) -> tuple[memoryview, int]:
    """The body of the block at `offset`, checked, and the offset past it."""
    if len(buf) - offset < BLOCK.size:
        raise DamagedError(f"truncated archive: no room for its {what}")
    length, stored = BLOCK.unpack_from(buf, offset)
    offset += BLOCK.size
    if length > len(buf) - offset:
        raise DamagedError(f"truncated archive {what}: needs {length} bytes, {len(buf) - offset} left")
    body = buf[offset:offset + length]
    if crc(body) != stored:
        raise DamagedError(f"checksum mismatch: the archive's {what} block is damaged")
    return body, offset + length
