"""Signal records and the multi-signal archive.

The codec stores only finite float32 samples, and its error scales with the
signal's range (max - min). A *signal record* therefore keeps beside the
container, exactly, the samples that would wreck the rest: NaN and infinities,
a given fill value, and outliers far outside the bulk of the signal (see
`prepare`). It also carries an offset and a power-of-two scale, so float64
data with a large offset keeps its precision and a range beyond float32 still
stores.

Record, version 2 (archive version 2, codec frame version 2):

    u64 B                 body length
    u32 C                 CRC-32 (zlib's polynomial) of the B body bytes
    body:
      f64 offset          added to the decoded samples (0: none)
      i16 exponent        decoded samples are scaled by 2^exponent first
      u16 reserved (0)
      u64 P               number of patched samples
      P x u64             their positions, ascending
      P x f64             their original values
      u64 L               container length
      L bytes             the container, compressed from
                          (x - offset) * 2^-exponent as float32, with the
                          patched positions filled in from their neighbours

Record, version 3: version 2 with the reserved field holding flags. Flag 1:
the record meets an error bound (or is lossless) with a residual section
(see `kestrine_tools.residual`) after the container:

      u64 R               residual section length (at least 1)
      R bytes             the section, taking what the rest of the record
                          decodes to (in the section's dtype) to the samples

and the container may then be empty (L = 0: the residual is taken against
zeros; the section holds the sample count). A reader of version 2 refuses
such a record as damaged, never misreads it; records without flags are
version 2 byte for byte.

Record, version 1: the body alone, without offset, exponent and reserved
fields, and without B and C.

The *archive* written by the command-line tool, version 4:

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
version-1 records.

All integers are little-endian.
"""
from __future__ import annotations

import json
import math
import struct
import sys
import zlib
from dataclasses import dataclass, field

import numpy as np

import kestrine

from .container import ContainerError, Header, read_header

ARCHIVE_MAGIC = b"KSTM"
ARCHIVE_VERSION = 4
# the records inside archives of each version before 4 (version 4 names its own)
_OLD_RECORD_VERSIONS = {1: 1, 2: 2, 3: 2}
TRAILER_MAGIC = b"KSTI"
_TRAILER = struct.Struct("<QI4s")  # index offset, its CRC, magic
RECORD_VERSION = 3  # 3: version 2 plus flags (a residual section)
_ARCHIVE_V2 = struct.Struct("<4sBBBBII")
_ARCHIVE = struct.Struct("<4sBBBBId")
_BLOCK = struct.Struct("<QI")  # body length, CRC
_EXACT = struct.Struct("<QddQ")  # count, start, step, compressed length
_U64 = struct.Struct("<Q")
_U32 = struct.Struct("<I")
_RECORD_PREFIX = struct.Struct("<QI")  # body length, CRC
_RECORD_HEAD = struct.Struct("<dhHQ")  # offset, exponent, flags, patched count
FLAG_RESIDUAL = 1

SOURCE_KINDS = ("npy", "wav", "raw", "csv", "edf", "bdf", "wfdb")
SAMPLE_FORMATS = {1: "float32", 2: "float64", 3: "pcm8", 4: "pcm16", 5: "pcm24", 6: "pcm32", 7: "int8", 8: "uint8",
                  9: "int16", 10: "uint16", 11: "int32", 12: "uint32"}
FORMAT_CODES = {name: code for code, name in SAMPLE_FORMATS.items()}
_F32_MAX = float(np.finfo(np.float32).max)

# The outlier rule. The bulk is the subsample between the ranks _TAIL from
# each end; a sample further than _MARGIN bulk widths beyond it is an
# outlier. Gaussian, Laplacian and ECG-like data stay far inside these fences,
# so ordinary signals are left alone; a fill value or a glitch is patched.
_SUBSAMPLE = 4096
_TAIL = 0.005
_MARGIN = 4.0
_MIN_BULK = 8
# At most this fraction of a signal is patched as outliers: beyond that the
# "outliers" are the signal's own tails and the range has to hold them.
_MAX_OUTLIER_FRACTION = 1 / 1000
# Outside [2^-100, 2^100] the codec's single-precision arithmetic loses range
# or resolution, so the samples are scaled by a power of two (exact) first.
_SCALE_ABOVE, _SCALE_BELOW = 2.0 ** 100, 2.0 ** -100
# float64 data whose magnitude passes this many ranges loses precision as
# float32: the midpoint is subtracted in float64 first.
_OFFSET_RATIO = 16.0


class FrameError(ValueError):
    pass


def crc(data, value: int = 0) -> int:
    return zlib.crc32(data, value)


@dataclass
class Prepared:
    """A signal made ready for the codec: `clean` is the float32 codec input."""
    clean: np.ndarray
    positions: np.ndarray  # u64, ascending
    originals: np.ndarray  # f64
    offset: float = 0.0
    exponent: int = 0

    def restore(self, decoded: np.ndarray) -> np.ndarray:
        """Samples in the signal's units from a decoding of `clean` (patched positions not restored)."""
        return _unscale(decoded, self.offset, self.exponent)


def prepare(signal: np.ndarray, fill_value: float | None = None) -> Prepared:
    """Split a 1-D signal into the codec's float32 input and the samples to store exactly.

    Patched: NaN and infinities, samples equal to `fill_value`, and (at most
    a thousandth of the samples, at least 2) samples far outside the bulk
    or beyond float32. Patched positions are filled in by linear
    interpolation of their neighbours, so they neither stretch the range nor
    put an edge into the transform."""
    values = np.ascontiguousarray(signal).reshape(-1)
    if values.dtype not in (np.float32, np.float64):
        values = values.astype(np.float64 if values.dtype.itemsize > 4 or values.dtype.kind != "f" else np.float32)
    lo, hi = (float(values.min()), float(values.max())) if values.size else (0.0, 0.0)
    patch = _patch_mask(values, lo, hi, fill_value)
    if patch is None:
        work, positions, originals = values, np.empty(0, np.uint64), np.empty(0, np.float64)
    else:
        positions = np.flatnonzero(patch)
        with np.errstate(invalid="ignore"):  # a signalling NaN is quieted on the way, and warns
            originals = values[positions].astype(np.float64)
            work = values.astype(np.float64)
        good = np.flatnonzero(~patch)
        if good.size:
            work[positions] = np.interp(positions, good, work[good])
            lo, hi = float(work[good].min()), float(work[good].max())
        else:
            work[:] = 0.0
            lo = hi = 0.0
        positions = positions.astype(np.uint64)
    offset = 0.0
    if values.dtype == np.float64 and abs(lo + hi) / 2 > _OFFSET_RATIO * (hi - lo):
        offset = lo / 2 + hi / 2  # halves first: the sum may overflow
    magnitude = max(abs(lo - offset), abs(hi - offset))
    exponent = math.frexp(magnitude)[1] if magnitude > _SCALE_ABOVE or 0 < magnitude < _SCALE_BELOW else 0
    if offset or exponent:
        clean = np.ldexp(work - offset, -exponent).astype(np.float32)
    else:
        clean = work.astype(np.float32, copy=False)
    return Prepared(clean, positions, originals, offset, exponent)


def _patch_mask(values: np.ndarray, lo: float, hi: float, fill_value: float | None) -> np.ndarray | None:
    """The samples to store exactly, or None when there are none.

    Cheap for ordinary signals: two reductions and a partition of a
    subsample; the full comparison runs only when the extremes pass a fence."""
    special = None
    if not (math.isfinite(lo) and math.isfinite(hi)):
        special = ~np.isfinite(values)
    if fill_value is not None and not math.isnan(fill_value):
        filled = values == fill_value
        if filled.any():
            special = filled if special is None else special | filled
    stride = max(1, values.size // _SUBSAMPLE)
    sub = values[::stride]
    keep = np.isfinite(sub)
    if fill_value is not None:
        keep &= sub != fill_value
    sub = sub[keep]
    low_fence, high_fence = -_F32_MAX, _F32_MAX
    if sub.size >= _MIN_BULK:
        k = max(1, int(sub.size * _TAIL))
        ends = np.partition(sub, (k, sub.size - 1 - k))
        q_lo, q_hi = float(ends[k]), float(ends[sub.size - 1 - k])
        width = q_hi - q_lo
        low_fence, high_fence = max(q_lo - _MARGIN * width, -_F32_MAX), min(q_hi + _MARGIN * width, _F32_MAX)
    if special is None and low_fence <= lo and hi <= high_fence:
        return None
    with np.errstate(invalid="ignore"):
        outside = (values < low_fence) | (values > high_fence)
    if special is not None:
        outside &= ~special
    count = int(np.count_nonzero(outside))
    if 0 < count <= max(2, int(values.size * _MAX_OUTLIER_FRACTION)):
        return outside if special is None else special | outside
    return special


def _unscale(decoded: np.ndarray, offset: float, exponent: int) -> np.ndarray:
    if not (offset or exponent):
        return decoded
    with np.errstate(over="ignore"):
        samples = np.ldexp(decoded.astype(np.float64), exponent) + offset
    limit = np.finfo(np.float64).max
    return np.clip(samples, -limit, limit, out=samples)


def encode_record(container: bytes, prepared: Prepared, residual_section: bytes = b"") -> bytes:
    head = b"".join((
        _RECORD_HEAD.pack(prepared.offset, prepared.exponent, FLAG_RESIDUAL if residual_section else 0,
                          prepared.positions.size),
        prepared.positions.astype("<u8").tobytes(),
        prepared.originals.astype("<f8").tobytes(),
        _U64.pack(len(container)),
    ))
    tail = _U64.pack(len(residual_section)) + residual_section if residual_section else b""
    body_crc = crc(tail, crc(container, crc(head)))
    return b"".join((_RECORD_PREFIX.pack(len(head) + len(container) + len(tail), body_crc), head, container, tail))


def compress_record(signal: np.ndarray, options: kestrine.CompressionOptions | None = None,
                    fill_value: float | None = None, max_error: float | None = None,
                    unit: float | None = None, method: str = "cdf97") -> bytes:
    """Compress one 1-D signal into a signal record.

    With `max_error` (0 for lossless) every sample comes back within it, in
    the signal's own dtype (counts for integers): the wavelet container is
    chosen for the bound (its scale, or none at all; `options` are not used)
    and a residual section makes up the rest. With `unit`, the float64
    samples are counts of 1 / unit (PCM audio) and come back exactly on them."""
    prepared = prepare(signal, fill_value)
    if max_error is None:
        return encode_record(kestrine.compress_signal(prepared.clean, options), prepared)
    from . import bounded  # the residual layer needs pcodec, loaded only here
    return bounded.compress(np.ascontiguousarray(signal).reshape(-1), prepared, max_error, unit, method)


@dataclass
class Record:
    container: bytes
    positions: np.ndarray
    originals: np.ndarray
    end: int  # offset just past the record in the buffer it came from
    header: Header | None  # None when the record has no container
    offset: float = 0.0
    exponent: int = 0
    residual: bytes = b""
    count: int = -1  # the sample count; from the header when -1

    @property
    def sample_count(self) -> int:
        return self.header.sample_count if self.count < 0 else self.count

    def decompress(self, dtype=None) -> np.ndarray:
        """The samples; as `dtype` if given (values clipped to its finite
        range; integer types rounded to the nearest integer), else float32
        unless the offset, scale or a patched value needs float64. A record
        with a residual gives its samples in the residual's dtype by default."""
        if not self.residual:
            return self.approximation(dtype)
        from .residual import apply, target
        wanted, _unit, _n = target(self.residual)
        samples = apply(self.residual, self.approximation(wanted))
        if dtype is None or samples.dtype == np.dtype(dtype):
            return samples
        if np.dtype(dtype).kind in "iu":
            return to_integers(samples, dtype)
        limit = float(np.finfo(dtype).max)
        finite = np.isfinite(samples)
        return np.where(finite, np.clip(samples, -limit, limit), samples).astype(dtype)

    def approximation(self, dtype=None) -> np.ndarray:
        """What the record decodes to without its residual (all of it, when it has none)."""
        if self.header is None:
            samples = np.zeros(self.sample_count, np.float64)
        else:
            samples = _unscale(kestrine.decompress_signal(self.container), self.offset, self.exponent)
        if dtype is not None and np.dtype(dtype).kind in "iu":
            # Rounding is elementwise: the patched values are rounded on their own,
            # in float64, and the rest in the dtype they were decoded in.
            integers = to_integers(samples, dtype)
            if self.positions.size:
                integers[self.positions.astype(np.intp)] = to_integers(self.originals, dtype)
            return integers
        if dtype is None and self.positions.size and _needs_f64(self.originals):
            dtype = np.float64
        if dtype is not None and samples.dtype != np.dtype(dtype):
            limit = float(np.finfo(dtype).max)
            if samples.dtype == np.float64 and limit < np.finfo(np.float64).max:
                samples = np.clip(samples, -limit, limit)
            samples = samples.astype(dtype)
        if self.positions.size:
            samples[self.positions.astype(np.intp)] = self.originals
        return samples


def to_integers(samples: np.ndarray, dtype) -> np.ndarray:
    """`samples` rounded to the nearest integer and clipped to `dtype`'s range (NaN becomes 0)."""
    info = np.iinfo(dtype)
    samples = np.asarray(samples)
    if samples.dtype != np.float32 or np.dtype(dtype).itemsize > 2:
        # float32 holds the limits of the narrow types exactly, not those of the wide ones
        samples = samples.astype(np.float64, copy=False)
    # The largest float not above the type's maximum: 2^63 - 1 rounds up to
    # 2^63, which no int64 holds, and CPUs disagree on what casting it gives.
    highest = float(info.max)
    if int(highest) > info.max:
        highest = float(np.nextafter(highest, 0.0))
    rounded = np.rint(samples)
    if rounded.size and not (info.min <= rounded.min() and rounded.max() <= highest):  # NaN fails too
        rounded = np.clip(np.nan_to_num(rounded, nan=0.0), info.min, highest)
    return rounded.astype(dtype)


def _needs_f64(originals: np.ndarray) -> bool:
    finite = originals[np.isfinite(originals)]
    return bool(finite.size) and bool(np.any(np.abs(finite) > _F32_MAX))


def read_record(buf: memoryview | bytes, offset: int = 0, version: int = RECORD_VERSION) -> Record:
    """Parse (and, from version 2, verify) the record at `offset`; raises
    FrameError or ContainerError."""
    buf = memoryview(buf)

    def take(n: int, what: str) -> memoryview:
        nonlocal offset
        if n > len(buf) - offset:
            raise FrameError(f"truncated {what}: needs {n} bytes at offset {offset}, {len(buf) - offset} left")
        piece = buf[offset:offset + n]
        offset += n
        return piece

    shift, exponent = 0.0, 0
    if version >= 2:
        length, stored = _RECORD_PREFIX.unpack(take(_RECORD_PREFIX.size, "record"))
        body = take(length, "record")
        if crc(body) != stored:
            raise FrameError("checksum mismatch: the record is damaged")
        end, buf, offset = offset, body, 0
        shift, exponent, flags, count = _RECORD_HEAD.unpack(take(_RECORD_HEAD.size, "record"))
        if flags & ~FLAG_RESIDUAL:
            raise FrameError(f"unsupported record (flags {flags:#x}): written by a newer version")
    else:
        (count,) = _U64.unpack(take(8, "record"))
        flags = 0
    if count > (len(buf) - offset) // 16:
        raise FrameError(f"corrupt record: {count} patched samples cannot fit in {len(buf) - offset} bytes")
    positions = np.frombuffer(take(8 * count, "positions"), "<u8").astype(np.uint64)
    originals = np.frombuffer(take(8 * count, "patched values"), "<f8").astype(np.float64)
    (length,) = _U64.unpack(take(8, "record"))
    container = bytes(take(length, "container"))
    section = b""
    if flags & FLAG_RESIDUAL:
        (size,) = _U64.unpack(take(8, "record"))
        section = bytes(take(size, "residual"))
        from .residual import ResidualError, target
        try:
            _dtype, _unit, samples = target(section)
        except ResidualError as exc:
            raise FrameError(str(exc)) from None
    header = read_header(container) if container or not section else None
    if header is not None:
        samples = header.sample_count
        if section and samples != target(section)[2]:
            raise FrameError("corrupt record: the residual and the container disagree on the sample count")
    # compared as unsigned: a position of 2^63 or more must not wrap to a negative index
    if count and (np.any(positions[1:] <= positions[:-1]) or int(positions[-1]) >= samples):
        raise FrameError("corrupt record: patched positions are not ascending positions inside the signal")
    if version >= 2:
        if offset != len(buf):
            raise FrameError("corrupt record: its length disagrees with its contents")
        if not math.isfinite(shift):
            raise FrameError("corrupt record: the offset is not finite")
        offset = end
    return Record(container, positions, originals, offset, header, shift, exponent, section, samples)


@dataclass
class Archive:
    source: str
    sample_format: str
    rate: float
    version: int = ARCHIVE_VERSION
    records: list[Record] = field(default_factory=list)  # every block of every channel, channel by channel
    meta: dict = field(default_factory=dict)
    exact: list[np.ndarray] = field(default_factory=list)
    blocks: list[list[Record]] = field(default_factory=list)  # per channel, its blocks in time order
    record_version: int = RECORD_VERSION

    @property
    def channels(self) -> int:
        return len(self.blocks)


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
        raise FrameError("truncated exact column")
    n, start, step, length = _EXACT.unpack_from(buf, offset)
    offset += _EXACT.size
    if length > len(buf) - offset:
        raise FrameError("truncated exact column")
    if 8 * n + 1 > sys.maxsize:  # no buffer holds that many; zlib would refuse the bound itself
        raise FrameError(f"corrupt exact column: {n} values")
    try:
        raw = zlib.decompressobj().decompress(bytes(buf[offset:offset + length]), 8 * n + 1)
    except zlib.error as exc:
        raise FrameError(f"corrupt exact column ({exc})") from None
    if len(raw) != 8 * n:
        raise FrameError(f"corrupt exact column: {len(raw)} bytes for {n} values")
    deltas = np.frombuffer(raw, "<u8").astype(np.uint64)
    return (_line(n, start, step).view(np.uint64) + deltas).view(np.float64), offset + length


def _block(body: bytes) -> bytes:
    return _BLOCK.pack(len(body), crc(body)) + body


def archive_head(source: str, sample_format: str, rate: float, channels: int, meta: dict | None = None,
                 exact: list[np.ndarray] = ()) -> bytes:
    """Everything a version-4 archive holds before its first record."""
    if channels < 1:
        raise FrameError("an archive needs at least one channel")
    head = _ARCHIVE.pack(ARCHIVE_MAGIC, ARCHIVE_VERSION, SOURCE_KINDS.index(source), FORMAT_CODES[sample_format],
                         RECORD_VERSION, channels, float(rate))
    try:
        text = json.dumps(meta or {}, allow_nan=False, ensure_ascii=False, separators=(",", ":"))
    except ValueError:
        raise FrameError("the file's metadata holds a number that is not finite") from None
    columns = _U32.pack(len(exact)) + b"".join(pack_exact(c) for c in exact)
    return b"".join((head, _U32.pack(crc(head)), _block(text.encode()), _block(columns)))


def archive_tail(data_start: int, index_offset: int, blocks: list[list[tuple[int, int]]]) -> bytes:
    """The index block and trailer that end a version-4 archive: `blocks`
    holds per channel (record offset, sample count) in time order."""
    parts = [_U64.pack(data_start)]
    for channel in blocks:
        parts.append(_U64.pack(len(channel)))
        parts.append(np.asarray(channel, "<u8").reshape(-1, 2).tobytes())
    offset = _U64.pack(index_offset)
    return _block(b"".join(parts)) + _TRAILER.pack(index_offset, crc(offset), TRAILER_MAGIC)


@dataclass
class BlockRef:
    """Where one block's record lies in a version-4 archive."""
    offset: int
    end: int
    start: int  # first sample of the block in its channel
    count: int


def trailer_size() -> int:
    return _TRAILER.size


def read_trailer(tail: bytes, size: int) -> int:
    """The index offset from an archive's last bytes (`size` is the file size)."""
    if len(tail) < _TRAILER.size:
        raise FrameError("truncated archive: no room for its index")
    index_offset, stored, magic = _TRAILER.unpack(tail[-_TRAILER.size:])
    if magic != TRAILER_MAGIC or crc(_U64.pack(index_offset)) != stored:
        raise FrameError("corrupt archive: its end is not an index trailer (cut short, padded or damaged)")
    if index_offset > size - _TRAILER.size - _BLOCK.size:
        raise FrameError("corrupt archive: the index lies outside the file")
    return index_offset


def read_index(buf: memoryview, index_offset: int, channels: int, head_end: int) -> list[list[BlockRef]]:
    """Parse and check the index block at the start of `buf` (the archive's
    bytes from `index_offset` to the end): every record between the head and
    the index, and no byte between them unclaimed."""
    body, end = _read_block(buf, 0, "index")
    if end != len(buf) - _TRAILER.size:
        raise FrameError("corrupt archive: the index disagrees with its length")
    if len(body) < 8:
        raise FrameError("corrupt archive: truncated index")
    (data_start,) = _U64.unpack_from(body)
    at, table = 8, []
    for index in range(channels):
        if len(body) - at < 8:
            raise FrameError("corrupt archive: truncated index")
        (count,) = _U64.unpack_from(body, at)
        at += 8
        if count > (len(body) - at) // 16:
            raise FrameError(f"corrupt archive: channel {index} claims {count} blocks, more than the index holds")
        pairs = np.frombuffer(body[at:at + 16 * count], "<u8").reshape(-1, 2).astype(np.int64)
        at += 16 * count
        table.append(pairs)
    if at != len(body) or data_start != head_end:
        raise FrameError("corrupt archive: the index disagrees with the archive's layout")
    offsets = np.sort(np.concatenate([pairs[:, 0] for pairs in table] + [np.array([index_offset], np.int64)]))
    if offsets.size > 1 and (offsets[0] != data_start or np.any(np.diff(offsets) <= 0)):
        raise FrameError("corrupt archive: the index's records overlap or leave gaps")
    if offsets[-1] != index_offset:
        raise FrameError("corrupt archive: the index names a record at or past the index itself")
    if offsets.size == 1 and index_offset != data_start:
        raise FrameError("corrupt archive: bytes between the head and the index belong to no record")
    ends = dict(zip(offsets[:-1].tolist(), offsets[1:].tolist()))
    result = []
    for index, pairs in enumerate(table):
        if np.any(pairs[:, 1] <= 0):
            raise FrameError(f"corrupt archive: channel {index} has an empty block")
        starts = np.concatenate(([0], np.cumsum(pairs[:, 1])[:-1]))
        result.append([BlockRef(o, ends[o], s, c) for (o, c), s in zip(pairs.tolist(), starts.tolist())])
    return result


def write_archive(source: str, sample_format: str, rate: float, records: list[bytes], meta: dict | None = None,
                  exact: list[np.ndarray] = ()) -> bytes:
    """An archive of one record per channel, in memory."""
    head = archive_head(source, sample_format, rate, len(records), meta, exact)
    blocks, at = [], len(head)
    for record in records:
        count = read_record(record).sample_count
        blocks.append([(at, count)] if count else [])
        at += len(record)
    return b"".join((head, *records, archive_tail(len(head), at, blocks)))


def is_archive(data: bytes) -> bool:
    return data[:4] == ARCHIVE_MAGIC


def read_head(data: bytes) -> tuple[Archive, int, int]:
    """The archive's header, metadata and exact columns: (archive without
    records, channel count, offset just past them)."""
    if len(data) < _ARCHIVE_V2.size:
        raise FrameError(f"truncated archive: {len(data)} bytes, the header alone is {_ARCHIVE_V2.size}")
    magic, version = data[:4], data[4]
    if magic != ARCHIVE_MAGIC:
        raise FrameError(f"not an archive: magic is {magic!r}")
    if version not in (1, 2, 3, 4):
        raise FrameError(f"unsupported archive version {version}")
    layout = _ARCHIVE if version >= 3 else _ARCHIVE_V2
    offset = layout.size
    if len(data) < offset + (4 if version >= 2 else 0):
        raise FrameError("truncated archive header")
    _magic, _version, source, fmt, record_version, channels, rate = layout.unpack_from(data)
    if version >= 2:
        if crc(memoryview(data)[:offset]) != _U32.unpack_from(data, offset)[0]:
            raise FrameError("checksum mismatch: the archive header is damaged")
        offset += 4
    kinds, formats = (len(SOURCE_KINDS), max(SAMPLE_FORMATS)) if version >= 3 else (4, 6)
    if source >= kinds or fmt not in SAMPLE_FORMATS or fmt > formats or not (math.isfinite(rate) and rate >= 0):
        raise FrameError(f"corrupt archive: unknown source kind {source}, sample format {fmt} or rate {rate}")
    if channels == 0:
        raise FrameError("corrupt archive: no channels")
    if version < 4:
        record_version = _OLD_RECORD_VERSIONS[version]
    elif not 2 <= record_version <= RECORD_VERSION:
        raise FrameError(f"unsupported signal record version {record_version} (this version reads up to "
                         f"{RECORD_VERSION})")
    archive = Archive(SOURCE_KINDS[source], SAMPLE_FORMATS[fmt], rate, version, record_version=record_version)
    buf = memoryview(data)
    if version >= 3:
        meta, offset = _read_block(buf, offset, "metadata")
        try:
            archive.meta = json.loads(bytes(meta).decode())
        except (UnicodeDecodeError, ValueError) as exc:
            raise FrameError(f"corrupt archive metadata ({exc})") from None
        if not isinstance(archive.meta, dict):
            raise FrameError("corrupt archive metadata: not an object")
        _check_meta(archive.meta)
        columns, offset = _read_block(buf, offset, "exact columns")
        if len(columns) < 4:
            raise FrameError("corrupt archive: truncated exact columns")
        at = 4
        for _ in range(_U32.unpack_from(columns)[0]):
            column, at = unpack_exact(columns, at)
            archive.exact.append(column)
        if at != len(columns):
            raise FrameError("corrupt archive: exact columns disagree with their length")
    return archive, channels, offset


def _check_meta(meta: dict) -> None:
    """Refuse metadata whose shared keys have other types than the writers
    give them: `info` and the output writers use them as they are."""
    def number(v) -> bool:
        return isinstance(v, (int, float)) and not isinstance(v, bool) and math.isfinite(v)

    def strings(v) -> bool:
        return isinstance(v, list) and all(isinstance(x, str) for x in v)

    checks = {
        # a WFDB header may leave a signal's name or units out: None
        "names": lambda v: isinstance(v, list) and all(x is None or isinstance(x, str) for x in v),
        "units": lambda v: isinstance(v, list) and all(x is None or isinstance(x, str) for x in v),
        "rates": lambda v: isinstance(v, list) and all(number(x) for x in v),
        "physical": lambda v: isinstance(v, list) and all(
            isinstance(x, list) and len(x) == 2 and all(number(y) for y in x) for x in v),
        **{kind: lambda v: isinstance(v, dict) for kind in SOURCE_KINDS},
    }
    for key, valid in checks.items():
        if key in meta and not valid(meta[key]):
            raise FrameError(f"corrupt archive metadata: {key!r} is not what this tool writes there")
    csv = meta.get("csv", {})
    for key in ("delimiter", "decimal"):
        if key in csv and not (isinstance(csv[key], str) and len(csv[key]) == 1):
            raise FrameError(f"corrupt archive metadata: the CSV {key} is not one character")
    if csv.get("header") is not None and not strings(csv["header"]):
        raise FrameError("corrupt archive metadata: the CSV header is not a list of names")
    if "layout" in csv and not (isinstance(csv["layout"], list) and all(
            isinstance(x, list) and len(x) == 2 and x[0] in ("time", "channel") and isinstance(x[1], int)
            for x in csv["layout"])):
        raise FrameError("corrupt archive metadata: the CSV column layout is not a list of [kind, index]")


def read_block_record(buf, ref: BlockRef, version: int, where: str) -> Record:
    """The record of one block, checked against the index (`buf` holds the archive from `ref.offset`)."""
    try:
        record = read_record(buf, 0, version)
    except (FrameError, ContainerError) as exc:
        raise FrameError(f"{where}: {exc}") from None
    if record.end != ref.end - ref.offset or record.sample_count != ref.count:
        raise FrameError(f"{where}: the record disagrees with the archive's index")
    return record


def read_archive(data: bytes) -> Archive:
    """Parse and verify an archive (version 1 to 4); errors name the channel."""
    archive, channels, offset = read_head(data)
    if archive.version >= 4:
        index_offset = read_trailer(data, len(data))
        buf = memoryview(data)
        table = read_index(buf[index_offset:], index_offset, channels, offset)
        for index, refs in enumerate(table):
            blocks = []
            for number, ref in enumerate(refs):
                where = f"channel {index}" + (f", block {number}" if len(refs) > 1 else "")
                blocks.append(read_block_record(buf[ref.offset:ref.end], ref, archive.record_version, where))
            archive.blocks.append(blocks)
            archive.records.extend(blocks)
        return archive
    for index in range(channels):
        try:
            record = read_record(data, offset, archive.record_version)
        except (FrameError, ContainerError) as exc:
            raise FrameError(f"channel {index}: {exc}") from None
        archive.records.append(record)
        archive.blocks.append([record])
        offset = record.end
    if offset != len(data):
        raise FrameError(f"corrupt archive: {len(data) - offset} unexpected bytes after the last channel")
    return archive


def _read_block(buf: memoryview, offset: int, what: str) -> tuple[memoryview, int]:
    if len(buf) - offset < _BLOCK.size:
        raise FrameError(f"truncated archive: no room for its {what}")
    length, stored = _BLOCK.unpack_from(buf, offset)
    offset += _BLOCK.size
    if length > len(buf) - offset:
        raise FrameError(f"truncated archive {what}: needs {length} bytes, {len(buf) - offset} left")
    body = buf[offset:offset + length]
    if crc(body) != stored:
        raise FrameError(f"checksum mismatch: the archive's {what} block is damaged")
    return body, offset + length
