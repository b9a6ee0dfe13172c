"""Signal records and the multi-signal archive.

The codec stores only finite float32 samples (it turns NaN into 0 and
infinities into 1 or 0, and those stand-ins also stretch the range that the
error scales with). A *signal record* therefore carries the samples the codec
cannot hold, exactly, beside the container:

    u64 P                 number of patched samples
    P x u64               their positions, ascending
    P x f64               their original values
    u64 L                 container length
    L bytes               the container (compressed with the patched
                          positions filled in from their finite neighbours)

The *archive* written by the command-line tool holds one record per channel:

    0   4 bytes   magic "KSTM"
    4   u8        version (1)
    5   u8        source kind: 0 npy, 1 wav, 2 raw, 3 csv
    6   u8        sample format: 1 float32, 2 float64, 3 pcm8, 4 pcm16,
                  5 pcm24, 6 pcm32
    7   u8        reserved (0)
    8   u32       channel count (at least 1)
    12  u32       sample rate in Hz (0 when unknown)
    16  ...       one signal record per channel, nothing after the last

All integers are little-endian.
"""
from __future__ import annotations

import struct
from dataclasses import dataclass, field

import numpy as np

import kestrine

from .container import ContainerError, read_header

ARCHIVE_MAGIC = b"KSTM"
_ARCHIVE = struct.Struct("<4sBBBBII")
_U64 = struct.Struct("<Q")

SOURCE_KINDS = ("npy", "wav", "raw", "csv")
SAMPLE_FORMATS = {1: "float32", 2: "float64", 3: "pcm8", 4: "pcm16", 5: "pcm24", 6: "pcm32"}
FORMAT_CODES = {name: code for code, name in SAMPLE_FORMATS.items()}
_F32_MAX = float(np.finfo(np.float32).max)


class FrameError(ValueError):
    pass


def split_unstorable(signal: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Return (codec input as float32, patched positions, their values).

    Samples that are not finite after conversion to float32 (NaN, infinities,
    float64 values beyond the float32 range) are replaced by a linear
    interpolation of their finite neighbours, so they neither stretch the
    range nor put an edge into the transform."""
    values = np.ascontiguousarray(signal).reshape(-1)
    with np.errstate(over="ignore"):
        clean = values.astype(np.float32)
    bad = ~np.isfinite(clean)
    if not bad.any():
        return clean, np.empty(0, np.uint64), np.empty(0, np.float64)
    positions = np.flatnonzero(bad)
    originals = values[positions].astype(np.float64)
    good = np.flatnonzero(~bad)
    if good.size:
        clean[positions] = np.interp(positions, good, clean[good].astype(np.float64)).astype(np.float32)
    else:
        clean[:] = 0.0
    return clean, positions.astype(np.uint64), originals


def encode_record(container: bytes, positions: np.ndarray, originals: np.ndarray) -> bytes:
    return b"".join((
        _U64.pack(positions.size),
        positions.astype("<u8").tobytes(),
        originals.astype("<f8").tobytes(),
        _U64.pack(len(container)),
        container,
    ))


def compress_record(signal: np.ndarray, options: kestrine.CompressionOptions | None = None,
                    container: bytes | None = None) -> bytes:
    """Compress one 1-D signal into a signal record (`container` may be given
    when the caller has already compressed the cleaned signal)."""
    clean, positions, originals = split_unstorable(signal)
    if container is None:
        container = kestrine.compress_signal(clean, options)
    return encode_record(container, positions, originals)


@dataclass
class Record:
    container: bytes
    positions: np.ndarray
    originals: np.ndarray
    end: int  # offset just past the record in the buffer it came from

    def decompress(self) -> np.ndarray:
        samples = kestrine.decompress_signal(self.container)
        if self.positions.size:
            # float32 cannot hold every original value; the caller widens if needed
            samples = samples.astype(np.float64) if _needs_f64(self.originals) else samples
            samples[self.positions.astype(np.intp)] = self.originals
        return samples


def _needs_f64(originals: np.ndarray) -> bool:
    finite = originals[np.isfinite(originals)]
    return bool(finite.size) and bool(np.any(np.abs(finite) > _F32_MAX))


def read_record(buf: memoryview | bytes, offset: int = 0) -> Record:
    buf = memoryview(buf)

    def take(n: int, what: str) -> memoryview:
        nonlocal offset
        if n > len(buf) - offset:
            raise FrameError(f"truncated {what}: needs {n} bytes at offset {offset}, {len(buf) - offset} left")
        piece = buf[offset:offset + n]
        offset += n
        return piece

    (count,) = _U64.unpack(take(8, "record"))
    if count > (len(buf) - offset) // 16:
        raise FrameError(f"corrupt record: {count} patched samples cannot fit in {len(buf) - offset} bytes")
    positions = np.frombuffer(take(8 * count, "positions"), "<u8").astype(np.uint64)
    originals = np.frombuffer(take(8 * count, "patched values"), "<f8").astype(np.float64)
    (length,) = _U64.unpack(take(8, "record"))
    container = bytes(take(length, "container"))
    header = read_header(container)
    if count and (np.any(np.diff(positions.astype(np.int64)) <= 0) or int(positions[-1]) >= header.sample_count):
        raise FrameError("corrupt record: patched positions are not ascending positions inside the signal")
    return Record(container, positions, originals, offset)


@dataclass
class Archive:
    source: str
    sample_format: str
    rate: int
    records: list[Record] = field(default_factory=list)

    @property
    def channels(self) -> int:
        return len(self.records)


def write_archive(source: str, sample_format: str, rate: int, records: list[bytes]) -> bytes:
    if not records:
        raise FrameError("an archive needs at least one channel")
    head = _ARCHIVE.pack(ARCHIVE_MAGIC, 1, SOURCE_KINDS.index(source), FORMAT_CODES[sample_format], 0,
                         len(records), rate)
    return head + b"".join(records)


def is_archive(data: bytes) -> bool:
    return data[:4] == ARCHIVE_MAGIC


def read_archive(data: bytes) -> Archive:
    if len(data) < _ARCHIVE.size:
        raise FrameError(f"truncated archive: {len(data)} bytes, the header alone is {_ARCHIVE.size}")
    magic, version, source, fmt, _reserved, channels, rate = _ARCHIVE.unpack_from(data)
    if magic != ARCHIVE_MAGIC:
        raise FrameError(f"not an archive: magic is {magic!r}")
    if version != 1:
        raise FrameError(f"unsupported archive version {version}")
    if source >= len(SOURCE_KINDS) or fmt not in SAMPLE_FORMATS:
        raise FrameError(f"corrupt archive: unknown source kind {source} or sample format {fmt}")
    if channels == 0:
        raise FrameError("corrupt archive: no channels")
    archive = Archive(SOURCE_KINDS[source], SAMPLE_FORMATS[fmt], rate)
    offset = _ARCHIVE.size
    for index in range(channels):
        try:
            record = read_record(data, offset)
        except ContainerError as exc:
            raise FrameError(f"channel {index}: {exc}") from None
        archive.records.append(record)
        offset = record.end
    if offset != len(data):
        raise FrameError(f"corrupt archive: {len(data) - offset} unexpected bytes after the last channel")
    return archive
