"""The archive the command-line tool writes, version 4:

    0   4 bytes   magic "KSTM"
    4   u8        version (4; 1, 2 and 3 are still read)
    5   u8        source kind: 0 npy, 1 wav, 2 raw, 3 csv, 4 edf, 5 bdf, 6 wfdb
    6   u8        sample format: 1 float32, 2 float64, 3 pcm8, 4 pcm16,
                  5 pcm24, 6 pcm32, 7 int8, 8 uint8, 9 int16, 10 uint16,
                  11 int32, 12 uint32
    7   u8        version of the signal records inside (3: records may carry a
                  residual section; 2 is still read)
    8   u32       channel count (at least 1)
    12  f64       sample rate in Hz (0 when unknown; may be fractional)
    20  u32       CRC-32 of bytes 0..19
    24  block     metadata: a UTF-8 JSON object (see below)
    ... block     exact columns (see `pack_exact`)
    ... the signal records, one per block of a channel, each channel cut
        into blocks of consecutive samples; in the order they were written
        (block k of every channel before block k + 1), no gaps between them
    ... block     index: u64 offset of the first record, then per channel
                  u64 K, the number of its blocks, and K x (u64 offset of
                  the block's record, u64 its sample count), in time order
    -16 u64       offset of the index block
    -8  u32       CRC-32 of those 8 bytes
    -4  4 bytes   magic "KSTI"

A record ends where the next one (by offset) begins, the last where the
index begins. Version 3 is version 4 without the index and trailer, with a
reserved 0 at 7 and one version-2 record per channel after the exact
columns.

A block is u64 length B, u32 CRC-32 of the body, B body bytes. The metadata
keys are all optional: "names", "units" and "rates" (one per channel),
"physical" (per channel [scale, offset]: physical = stored x scale + offset,
for files that store integer counts), and one object named after the source
kind with what its writer needs to give the file back ("csv", "edf",
"wfdb", "npy"). Channels may differ in length (EDF channels with their own
sample rates).

Version 2 has a u32 sample rate at 12, its CRC at 16, no blocks and formats
1-6 and kinds 0-3 only; version 1 is version 2 without the CRC and with
version-1 records. All integers are little-endian.
"""
from __future__ import annotations

import json
import math
import struct
import sys
import zlib
from dataclasses import dataclass, field

import numpy as np

from ..errors import DamagedError, UnsupportedError
from . import versions
from .framing import BLOCK, U32, U64, crc, pack_block, read_block

_HEAD_V2 = struct.Struct("<4sBBBBII")
_HEAD = struct.Struct("<4sBBBBId")
_TRAILER = struct.Struct("<QI4s")  # index offset, its CRC, magic
_EXACT = struct.Struct("<QddQ")  # count, start, step, compressed length
TRAILER_SIZE = _TRAILER.size
FIXED_SIZE = _HEAD.size + U32.size  # a current head before its blocks

SOURCE_KINDS = ("npy", "wav", "raw", "csv", "edf", "bdf", "wfdb")
SAMPLE_FORMATS = {1: "float32", 2: "float64", 3: "pcm8", 4: "pcm16", 5: "pcm24", 6: "pcm32", 7: "int8", 8: "uint8",
                  9: "int16", 10: "uint16", 11: "int32", 12: "uint32"}
FORMAT_CODES = {name: code for code, name in SAMPLE_FORMATS.items()}
_OLD_KINDS, _OLD_FORMATS = 4, 6  # what archives without blocks may name


def is_archive(data: bytes) -> bool:
    return data[:4] == versions.ARCHIVE_MAGIC


def peek_version(start: bytes) -> int | None:
    """The version an archive's first bytes name, when they hold a whole current head."""
    return start[4] if is_archive(start) and len(start) >= FIXED_SIZE else None


@dataclass
class ArchiveHead:
    """Everything an archive holds before its first record."""
    source: str
    sample_format: str
    rate: float
    channels: int = 1
    version: int = versions.ARCHIVE_VERSION
    record_version: int = versions.RECORD_VERSION
    meta: dict = field(default_factory=dict)
    exact: list[np.ndarray] = field(default_factory=list)
    end: int = 0  # offset just past the head in the file

    def pack(self) -> bytes:
        """The head of a current-version archive."""
        if self.channels < 1:
            raise UnsupportedError("an archive needs at least one channel")
        head = _HEAD.pack(versions.ARCHIVE_MAGIC, versions.ARCHIVE_VERSION, SOURCE_KINDS.index(self.source),
                          FORMAT_CODES[self.sample_format], versions.RECORD_VERSION, self.channels, float(self.rate))
        try:
            text = json.dumps(self.meta or {}, allow_nan=False, ensure_ascii=False, separators=(",", ":"))
        except ValueError:
            raise UnsupportedError("the file's metadata holds a number that is not finite") from None
        columns = U32.pack(len(self.exact)) + b"".join(pack_exact(c) for c in self.exact)
        return b"".join((head, U32.pack(crc(head)), pack_block(text.encode()), pack_block(columns)))


def read_head(data: bytes) -> ArchiveHead:
    """The archive's head, metadata and exact columns, checked."""
    if len(data) < _HEAD_V2.size:
        raise DamagedError(f"truncated archive: {len(data)} bytes, the header alone is {_HEAD_V2.size}")
    magic, version = data[:4], data[4]
    if magic != versions.ARCHIVE_MAGIC:
        raise DamagedError(f"not an archive: magic is {magic!r}")
    if version not in versions.ARCHIVE_VERSIONS:
        newer = versions.newer(version, versions.ARCHIVE_VERSIONS)
        raise (UnsupportedError if newer else DamagedError)(
            f"unsupported archive version {version}" + (": written by a newer version" if newer else ""))
    layout = _HEAD if versions.archive_has_blocks(version) else _HEAD_V2
    offset = layout.size
    checked = versions.archive_is_checked(version)
    if len(data) < offset + (U32.size if checked else 0):
        raise DamagedError("truncated archive header")
    _magic, _version, source, fmt, record_version, channels, rate = layout.unpack_from(data)
    if checked:
        if crc(memoryview(data)[:offset]) != U32.unpack_from(data, offset)[0]:
            raise DamagedError("checksum mismatch: the archive header is damaged")
        offset += U32.size
    kinds, formats = ((len(SOURCE_KINDS), max(SAMPLE_FORMATS)) if versions.archive_has_blocks(version)
                      else (_OLD_KINDS, _OLD_FORMATS))
    if source >= kinds or fmt not in SAMPLE_FORMATS or fmt > formats or not (math.isfinite(rate) and rate >= 0):
        raise DamagedError(f"corrupt archive: unknown source kind {source}, sample format {fmt} or rate {rate}")
    if channels == 0:
        raise DamagedError("corrupt archive: no channels")
    if not versions.archive_has_index(version):
        record_version = versions.archive_record_version(version)
    elif not versions.archive_may_hold(record_version):
        raise (UnsupportedError if versions.newer(record_version, versions.RECORD_VERSIONS) else DamagedError)(
            f"unsupported signal record version {record_version} (this version reads up to "
            f"{versions.RECORD_VERSION})")
    head = ArchiveHead(SOURCE_KINDS[source], SAMPLE_FORMATS[fmt], rate, channels, version, record_version)
    if versions.archive_has_blocks(version):
        buf = memoryview(data)
        meta, offset = read_block(buf, offset, "metadata")
        try:
            head.meta = json.loads(bytes(meta).decode())
        except (UnicodeDecodeError, ValueError) as exc:
            raise DamagedError(f"corrupt archive metadata ({exc})") from None
        if not isinstance(head.meta, dict):
            raise DamagedError("corrupt archive metadata: not an object")
        check_meta(head.meta)
        columns, offset = read_block(buf, offset, "exact columns")
        if len(columns) < 4:
            raise DamagedError("corrupt archive: truncated exact columns")
        at = 4
        for _ in range(U32.unpack_from(columns)[0]):
            column, at = unpack_exact(columns, at)
            head.exact.append(column)
        if at != len(columns):
            raise DamagedError("corrupt archive: exact columns disagree with their length")
    head.end = offset
    return head


def check_meta(meta: dict) -> None:
    """Refuse metadata whose shared keys have other types than the writers
    give them: `info` and the output writers use them as they are."""
    def number(v) -> bool:
        return isinstance(v, (int, float)) and not isinstance(v, bool) and math.isfinite(v)

    def strings(v) -> bool:
        return isinstance(v, list) and all(isinstance(x, str) for x in v)

    def names(v) -> bool:  # a WFDB header may leave a signal's name or units out: None
        return isinstance(v, list) and all(x is None or isinstance(x, str) for x in v)

    checks = {
        "names": names,
        "units": names,
        "rates": lambda v: isinstance(v, list) and all(number(x) for x in v),
        "physical": lambda v: isinstance(v, list) and all(
            isinstance(x, list) and len(x) == 2 and all(number(y) for y in x) for x in v),
        **{kind: lambda v: isinstance(v, dict) for kind in SOURCE_KINDS},
    }
    for key, valid in checks.items():
        if key in meta and not valid(meta[key]):
            raise DamagedError(f"corrupt archive metadata: {key!r} is not what this tool writes there")
    csv = meta.get("csv", {})
    for key in ("delimiter", "decimal"):
        if key in csv and not (isinstance(csv[key], str) and len(csv[key]) == 1):
            raise DamagedError(f"corrupt archive metadata: the CSV {key} is not one character")
    if csv.get("header") is not None and not strings(csv["header"]):
        raise DamagedError("corrupt archive metadata: the CSV header is not a list of names")
    if "layout" in csv and not (isinstance(csv["layout"], list) and all(
            isinstance(x, list) and len(x) == 2 and x[0] in ("time", "channel") and isinstance(x[1], int)
            for x in csv["layout"])):
        raise DamagedError("corrupt archive metadata: the CSV column layout is not a list of [kind, index]")


# --- exact columns ----------------------------------------------------------

def pack_exact(column: np.ndarray) -> bytes:
    """A float64 column stored bit for bit, small when it is close to a line
    (a time column): u64 count, f64 start, f64 step, u64 Z, then Z bytes of
    zlib-compressed i64 differences between the column's bit patterns and
    those of start + k * step. Integer arithmetic on the bits makes it exact
    for any values, NaN included."""
    values = np.ascontiguousarray(column, np.float64)
    n = values.size
    start = float(values[0]) if n and math.isfinite(values[0]) else 0.0
    end = float(values[-1]) if n else 0.0
    step = (end - start) / (n - 1) if n > 1 and math.isfinite(end - start) else 0.0
    deltas = values.view(np.uint64) - _line(n, start, step).view(np.uint64)  # wraps: exact both ways
    packed = zlib.compress(deltas.astype("<u8").tobytes(), 9)
    return _EXACT.pack(n, start, step, len(packed)) + packed


def _line(n: int, start: float, step: float) -> np.ndarray:
    with np.errstate(over="ignore", invalid="ignore"):
        return start + np.arange(n, dtype=np.float64) * step


def unpack_exact(buf: memoryview, offset: int) -> tuple[np.ndarray, int]:
    if len(buf) - offset < _EXACT.size:
        raise DamagedError("truncated exact column")
    n, start, step, length = _EXACT.unpack_from(buf, offset)
    offset += _EXACT.size
    if length > len(buf) - offset:
        raise DamagedError("truncated exact column")
    if 8 * n + 1 > sys.maxsize:  # no buffer holds that many; zlib would refuse the bound itself
        raise DamagedError(f"corrupt exact column: {n} values")
    try:
        raw = zlib.decompressobj().decompress(bytes(buf[offset:offset + length]), 8 * n + 1)
    except zlib.error as exc:
        raise DamagedError(f"corrupt exact column ({exc})") from None
    if len(raw) != 8 * n:
        raise DamagedError(f"corrupt exact column: {len(raw)} bytes for {n} values")
    deltas = np.frombuffer(raw, "<u8").astype(np.uint64)
    return (_line(n, start, step).view(np.uint64) + deltas).view(np.float64), offset + length


# --- index and trailer --------------------------------------------------------

@dataclass
class BlockRef:
    """Where one block's record lies in an archive."""
    offset: int
    end: int
    start: int  # first sample of the block in its channel
    count: int


def pack_tail(data_start: int, index_offset: int, blocks: list[list[tuple[int, int]]]) -> bytes:
    """The index block and trailer that end an archive: `blocks` holds per
    channel (record offset, sample count) in time order."""
    parts = [U64.pack(data_start)]
    for channel in blocks:
        parts.append(U64.pack(len(channel)))
        parts.append(np.asarray(channel, "<u8").reshape(-1, 2).tobytes())
    offset = U64.pack(index_offset)
    return pack_block(b"".join(parts)) + _TRAILER.pack(index_offset, crc(offset), versions.TRAILER_MAGIC)


def read_trailer(tail: bytes, size: int) -> int:
    """The index offset from an archive's last bytes (`size` is the file size)."""
    if len(tail) < _TRAILER.size:
        raise DamagedError("truncated archive: no room for its index")
    index_offset, stored, magic = _TRAILER.unpack(tail[-_TRAILER.size:])
    if magic != versions.TRAILER_MAGIC or crc(U64.pack(index_offset)) != stored:
        raise DamagedError("corrupt archive: its end is not an index trailer (cut short, padded or damaged)")
    if index_offset > size - _TRAILER.size - BLOCK.size:
        raise DamagedError("corrupt archive: the index lies outside the file")
    return index_offset


def index_data_start(tail: bytes) -> int:
    """Where the records begin, as the index (the first bytes of `tail`) says,
    before the index is checked: how much of the file the head may take."""
    at = BLOCK.size
    return U64.unpack_from(tail, at)[0] if len(tail) >= at + U64.size else 0


def read_index(buf: memoryview, index_offset: int, channels: int, head_end: int) -> list[list[BlockRef]]:
    """Parse and check the index block at the start of `buf` (the archive's
    bytes from `index_offset` to the end): every record between the head and
    the index, and no byte between them unclaimed."""
    body, end = read_block(buf, 0, "index")
    if end != len(buf) - _TRAILER.size:
        raise DamagedError("corrupt archive: the index disagrees with its length")
    if len(body) < 8:
        raise DamagedError("corrupt archive: truncated index")
    (data_start,) = U64.unpack_from(body)
    at, table = 8, []
    for index in range(channels):
        if len(body) - at < 8:
            raise DamagedError("corrupt archive: truncated index")
        (count,) = U64.unpack_from(body, at)
        at += 8
        if count > (len(body) - at) // 16:
            raise DamagedError(f"corrupt archive: channel {index} claims {count} blocks, more than the index holds")
        pairs = np.frombuffer(body[at:at + 16 * count], "<u8").reshape(-1, 2).astype(np.int64)
        at += 16 * count
        table.append(pairs)
    if at != len(body) or data_start != head_end:
        raise DamagedError("corrupt archive: the index disagrees with the archive's layout")
    offsets = np.sort(np.concatenate([pairs[:, 0] for pairs in table] + [np.array([index_offset], np.int64)]))
    if offsets.size > 1 and (offsets[0] != data_start or np.any(np.diff(offsets) <= 0)):
        raise DamagedError("corrupt archive: the index's records overlap or leave gaps")
    if offsets[-1] != index_offset:
        raise DamagedError("corrupt archive: the index names a record at or past the index itself")
    if offsets.size == 1 and index_offset != data_start:
        raise DamagedError("corrupt archive: bytes between the head and the index belong to no record")
    ends = dict(zip(offsets[:-1].tolist(), offsets[1:].tolist()))
    result = []
    for index, pairs in enumerate(table):
        if np.any(pairs[:, 1] <= 0):
            raise DamagedError(f"corrupt archive: channel {index} has an empty block")
        starts = np.concatenate(([0], np.cumsum(pairs[:, 1])[:-1]))
        result.append([BlockRef(o, ends[o], s, c) for (o, c), s in zip(pairs.tolist(), starts.tolist())])
    return result
