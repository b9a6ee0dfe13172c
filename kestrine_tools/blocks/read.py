"""Archives on disk read a block at a time: only the blocks a range of
samples needs are read and decoded."""
from __future__ import annotations

import math
from dataclasses import dataclass, field

import numpy as np

from ..errors import DamagedError, KestrineToolsError, UsageError
from ..formats import INTEGER_FORMATS, as_written, is_pcm, wfdb_fill_values
from ..layout import versions
from ..layout.archive import (
    FIXED_SIZE,
    TRAILER_SIZE,
    ArchiveHead,
    BlockRef,
    index_data_start,
    peek_version,
    read_head,
    read_index,
    read_trailer,
)
from ..layout.residual import MODE_INT
from ..layout.residual import read_head as read_section_head
from .archive import read_archive, read_block_record, where
from .workers import JOB_SAMPLES, Workers


def decode(record, sample_format: str) -> np.ndarray:
    """A record's samples as the archive's sample format holds them."""
    if sample_format in INTEGER_FORMATS:
        return record.decompress(sample_format)
    return record.decompress(np.float32 if sample_format == "float32" else np.float64)


class ArchiveFile:
    """An archive on disk, read a block at a time (version 4) or whole
    (versions 1 to 3, one block per channel)."""

    def __init__(self, path):
        self.path = path
        self.damaged = []  # (place, message, missing value) of the blocks a salvage filled in
        self.file = open(path, "rb")
        try:
            self._open()
        except BaseException:
            self.file.close()
            raise

    def _open(self) -> None:
        size = self.file.seek(0, 2)
        self.file.seek(0)
        start = self.file.read(FIXED_SIZE)
        version = peek_version(start)
        if version is not None and versions.newer(version, versions.ARCHIVE_VERSIONS):
            read_head(start)  # names the version it cannot read
        if version is not None and versions.archive_has_index(version):
            index_offset = read_trailer(self._read(max(size - TRAILER_SIZE, 0), size), size)
            tail = self._read(index_offset, size)
            data_start = index_data_start(tail)
            if not 0 < data_start <= index_offset:
                raise DamagedError("corrupt archive: the index disagrees with the archive's layout")
            self.head = read_head(self._read(0, data_start))
            self.refs = read_index(memoryview(tail), index_offset, self.head.channels, self.head.end)
            self._records = None
        else:
            archive = read_archive(self._read(0, size))
            self.head, self._records = archive.head, archive.blocks
            self.refs = [[BlockRef(0, 0, 0, r.sample_count)] for r, in self._records]
        self.lengths = [sum(r.count for r in refs) for refs in self.refs]

    def _read(self, start: int, stop: int) -> bytes:
        self.file.seek(start)
        return self.file.read(stop - start)

    @property
    def channels(self) -> int:
        return len(self.refs)

    def record_bytes(self, channel: int, number: int):
        """What a worker needs to decode one block."""
        if self._records is not None:
            return self._records[channel][number]
        ref = self.refs[channel][number]
        return ref, self._read(ref.offset, ref.end)

    def record(self, channel: int, number: int):
        held = self.record_bytes(channel, number)
        if not isinstance(held, tuple):
            return held
        return read_block_record(memoryview(held[1]), held[0], self.head.record_version, self.where(channel, number))

    def where(self, channel: int, number: int) -> str:
        return where(channel, number, len(self.refs[channel]))

    def summary(self, channel: int) -> ChannelSummary:
        """What one channel's blocks hold, read a record at a time (memory
        stays one block's, whatever the archive's size)."""
        summary = ChannelSummary(self.lengths[channel], len(self.refs[channel]))
        for number, ref in enumerate(self.refs[channel]):
            record = self.record(channel, number)
            summary.add(record, ref.end - ref.offset if self._records is None else None)
        return summary

    def decoded(self, start: int, stop: int, workers: Workers, *, salvage: bool = False, only=None):
        """Lists of (channel, first sample, samples) covering [start, stop)
        of every channel, a row of blocks (block k of each channel) at a
        time, in order. With `salvage` a damaged block does not stop the
        reading: its samples are the missing value (`missing_value`) and
        `self.damaged` names it with what was wrong. `only`: these channels
        alone."""
        self.damaged = []
        fills = [missing_value(self.head, channel) for channel in range(self.channels)]
        for results in workers.ordered(_decode_job, self._decode_jobs(start, stop, salvage, only)):
            for index, (channel, first, samples) in enumerate(results):
                if isinstance(samples, _Damaged):
                    self.damaged.append((samples.place, samples.message, fills[channel]))
                    results[index] = (channel, first, np.full(samples.count, fills[channel],
                                                              _empty_dtype(self.head)))
            yield results

    def blocks_in(self, start: int, stop: int) -> int:
        return sum(r.start < stop and r.start + r.count > start for refs in self.refs for r in refs)

    def _decode_jobs(self, start: int, stop: int, salvage: bool = False, only=None):
        fmt, version = self.head.sample_format, self.head.record_version
        for number in range(max(map(len, self.refs))):
            job, held = [], 0
            for channel, refs in enumerate(self.refs):
                if number >= len(refs) or (only is not None and channel not in only):
                    continue
                ref = refs[number]
                lo, hi = max(start, ref.start), min(stop, ref.start + ref.count)
                if lo >= hi:
                    continue
                job.append((channel, self.where(channel, number), self.record_bytes(channel, number),
                            lo - ref.start, hi - ref.start, lo))
                held += ref.count
                if held >= JOB_SAMPLES:
                    yield fmt, version, job, salvage
                    job, held = [], 0
            if job:
                yield fmt, version, job, salvage

    def close(self) -> None:
        self.file.close()

    def __enter__(self) -> ArchiveFile:
        return self

    def __exit__(self, *exc) -> None:
        self.close()


@dataclass
class ChannelSummary:
    """A channel's blocks added up: sizes, the bases the wavelet used, and
    the error bound the residual sections guarantee."""
    samples: int
    blocks: int
    bytes: int = 0
    residual_bytes: int = 0
    stored_exactly: int = 0
    bases: dict = field(default_factory=dict)  # (method, scale, coder, multiplier) -> blocks
    bounds: list = field(default_factory=list)  # per bounded block: (bound, unit), 0 for lossless
    wavelet_only: int = 0  # blocks without a residual: no bound stored
    first: object = None  # the first block's record

    def add(self, record, size: int | None = None) -> None:
        if self.first is None:
            self.first = record
        self.bytes += size if size is not None else len(record.container) + len(record.residual) + \
            16 * record.positions.size
        self.residual_bytes += len(record.residual)
        self.stored_exactly += record.positions.size
        h = record.header
        base = (h.method, h.scale, h.coder, h.effective_multiplier) if h is not None else None
        self.bases[base] = self.bases.get(base, 0) + 1
        if not record.residual:
            self.wavelet_only += 1
            return
        head = read_section_head(record.residual)
        if head.lossless:
            self.bounds.append(0.0)
        elif head.mode == MODE_INT:
            k = int(head.step - 1) // 2
            self.bounds.append(k / head.unit if head.unit else float(k))
        else:
            self.bounds.append(head.step / 2)

    @property
    def lossless(self) -> bool:
        return not self.wavelet_only and all(b == 0 for b in self.bounds)

    @property
    def bound(self) -> float | None:
        """The largest error any sample may have, or None when some block has no bound."""
        return None if self.wavelet_only else max(self.bounds, default=0.0)


@dataclass
class _Damaged:
    """A block that could not be decoded (salvage): where, why, and how many samples it covers."""
    place: str
    message: str
    count: int


def missing_value(head: ArchiveHead, channel: int):
    """What stands for a sample that is lost: NaN, or for integer samples the
    format's missing value (a WFDB record's), else 0."""
    if head.sample_format not in INTEGER_FORMATS:
        return np.nan
    wfdb = head.meta.get("wfdb") if head.source == "wfdb" else None
    if isinstance(wfdb, dict) and isinstance(wfdb.get("fmt"), list) and channel < len(wfdb["fmt"]):
        value = wfdb_fill_values(_Layout(head.source, head.meta, head.channels))[channel]
        info = np.iinfo(head.sample_format)
        if value is not None and info.min <= value <= info.max:
            return int(value)
    return 0


@dataclass
class _Layout:
    """What `wfdb_fill_values` asks of a signal, from an archive's head."""
    kind: str
    meta: dict
    channels: int


def _decode_job(work) -> list:
    fmt, version, job, salvage = work
    out = []
    for channel, place, held, lo, hi, first in job:
        try:
            out.append((channel, first, _decode_block(held, version, place, fmt)[lo:hi]))
        except KestrineToolsError as exc:
            if not salvage:
                raise
            out.append((channel, first, _Damaged(place, exc.message, hi - lo)))
    return out


def _decode_block(held, version: int, place: str, fmt: str) -> np.ndarray:
    if isinstance(held, tuple):
        ref, data = held
        record = read_block_record(memoryview(data), ref, version, place)
    else:
        record = held
    try:
        return decode(record, fmt)
    except KestrineToolsError as exc:
        raise exc.within(place) from None
    except MemoryError:
        raise DamagedError(f"the record claims {record.sample_count} samples, more than can be decoded here",
                           where=place) from None


def position(point, frames: int, rate: float) -> int:
    """A sample number from a position: an int is a sample number, a str
    ending in "s" is seconds ("10s", "2.5s"); either counts from the end
    when negative ("-1000", "-10s"). Not clamped."""
    if isinstance(point, str) and point.strip().lower().endswith("s"):
        try:
            seconds = float(point.strip()[:-1])
        except ValueError:
            raise UsageError(f"range position {point!r} is not a time in seconds (such as 10s or 2.5s)") from None
        if not math.isfinite(seconds):
            raise UsageError(f"range position {point!r} is not a time in seconds")
        if not rate > 0:
            raise UsageError(f"range position {point!r} is in seconds, but the archive has no sample rate: give sample numbers")
        point = round(seconds * rate)
        if seconds < 0 and point == 0:
            point = -1  # some time before the end is at least the last sample
    elif isinstance(point, str):
        try:
            point = int(point)
        except ValueError:
            raise UsageError(f"range position {point!r} is not a sample number or a time in seconds (such as 10s)") from None
    elif isinstance(point, (bool, float)) or not isinstance(point, (int, np.integer)):
        raise UsageError(f"range position {point!r} is neither a whole sample number nor a time such as '10s'")
    point = int(point)
    return frames + point if point < 0 else point


def span_bounds(start, stop, frames: int, rate: float) -> tuple[int, int]:
    """[first, last) of `frames` samples for a range given by `position`s
    (None: the start or the end). Stop is clamped to the end; a range that
    selects nothing is an error."""
    first = 0 if start is None else max(position(start, frames, rate), 0)
    last = frames if stop is None else min(position(stop, frames, rate), frames)
    shown = f"{'' if start is None else start}:{'' if stop is None else stop}"
    if first >= frames:
        raise UsageError(f"range {shown} starts past the end ({frames} samples)")
    if last <= first:
        raise UsageError(f"range {shown} selects no samples (samples {first} to {last} of {frames})")
    return first, last


def read_range(path, start: int = 0, stop: int | None = None, *, jobs: int = 1,
               physical: bool = False) -> list[np.ndarray]:
    """Samples [start, stop) of every channel of the archive at `path`,
    decoding only the blocks they lie in: one array per channel, in the
    archive's sample format (float32 or float64; integer formats as their
    integers; PCM as float in [-1, 1), not rounded). `stop` None is the end;
    a channel shorter than `stop` gives what it has.

    `physical=True` gives the values as the file means them instead: PCM
    rounded to its grid (k / 2^(bits - 1)), and counts with a scaling (EDF,
    BDF, WFDB) in physical units, as float64 (see `physical_values`;
    `kestrine_tools.open_archive` reads that way by default)."""
    with ArchiveFile(path) as archive, Workers(jobs) as workers:
        frames = max(archive.lengths)
        stop = frames if stop is None else min(stop, frames)
        if not 0 <= start <= stop:
            raise UsageError(f"range {start}:{stop} is not inside the archive's {frames} samples")
        parts = [[] for _ in range(archive.channels)]
        for results in archive.decoded(start, stop, workers):
            for channel, _first, samples in results:
                parts[channel].append(samples)
        columns = [np.concatenate(p) if p else np.empty(0, _empty_dtype(archive.head)) for p in parts]
        if not physical:
            return columns
        scaling = archive.head.meta.get("physical", [])
        return [physical_values(c, archive.head.sample_format, scaling[i] if i < len(scaling) else None)
                for i, c in enumerate(columns)]


def physical_values(column: np.ndarray, sample_format: str, scaling=None) -> np.ndarray:
    """A channel's samples as its file means them: PCM rounded to its grid,
    counts with a `scaling` (scale, offset) in physical units (float64),
    anything else as stored."""
    if is_pcm(sample_format):
        return as_written(column, sample_format)
    if scaling is not None:
        return np.asarray(column, np.float64) * float(scaling[0]) + float(scaling[1])
    return column


def _empty_dtype(head: ArchiveHead):
    fmt = head.sample_format
    return fmt if fmt in INTEGER_FORMATS else np.float32 if fmt == "float32" else np.float64
