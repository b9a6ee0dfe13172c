"""Archives on disk read a block at a time: only the blocks a range of
samples needs are read and decoded."""
from __future__ import annotations

import numpy as np

from ..errors import DamagedError, KestrineToolsError, UsageError
from ..formats import INTEGER_FORMATS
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

    def decoded(self, start: int, stop: int, workers: Workers):
        """Lists of (channel, first sample, samples) covering [start, stop)
        of every channel, a row of blocks (block k of each channel) at a
        time, in order."""
        return workers.ordered(_decode_job, self._decode_jobs(start, stop))

    def blocks_in(self, start: int, stop: int) -> int:
        return sum(r.start < stop and r.start + r.count > start for refs in self.refs for r in refs)

    def _decode_jobs(self, start: int, stop: int):
        fmt, version = self.head.sample_format, self.head.record_version
        for number in range(max(map(len, self.refs))):
            job, held = [], 0
            for channel, refs in enumerate(self.refs):
                if number >= len(refs):
                    continue
                ref = refs[number]
                lo, hi = max(start, ref.start), min(stop, ref.start + ref.count)
                if lo >= hi:
                    continue
                job.append((channel, self.where(channel, number), self.record_bytes(channel, number),
                            lo - ref.start, hi - ref.start, lo))
                held += ref.count
                if held >= JOB_SAMPLES:
                    yield fmt, version, job
                    job, held = [], 0
            if job:
                yield fmt, version, job

    def close(self) -> None:
        self.file.close()

    def __enter__(self) -> ArchiveFile:
        return self

    def __exit__(self, *exc) -> None:
        self.close()


def _decode_job(work) -> list:
    fmt, version, job = work
    out = []
    for channel, place, held, lo, hi, first in job:
        if isinstance(held, tuple):
            ref, data = held
            record = read_block_record(memoryview(data), ref, version, place)
        else:
            record = held
        try:
            samples = decode(record, fmt)
        except KestrineToolsError as exc:
            raise exc.within(place) from None
        except MemoryError:
            raise DamagedError(f"the record claims {record.sample_count} samples, more than can be decoded here",
                               where=place) from None
        out.append((channel, first, samples[lo:hi]))
    return out


def read_range(path, start: int = 0, stop: int | None = None, *, jobs: int = 1) -> list[np.ndarray]:
    """Samples [start, stop) of every channel of the archive at `path`,
    decoding only the blocks they lie in: one array per channel, in the
    archive's sample format (float32 or float64; integer formats as their
    integers; PCM as float in [-1, 1)). `stop` None is the end; a channel
    shorter than `stop` gives what it has."""
    with ArchiveFile(path) as archive, Workers(jobs) as workers:
        frames = max(archive.lengths)
        stop = frames if stop is None else min(stop, frames)
        if not 0 <= start <= stop:
            raise UsageError(f"range {start}:{stop} is not inside the archive's {frames} samples")
        parts = [[] for _ in range(archive.channels)]
        for results in archive.decoded(start, stop, workers):
            for channel, _first, samples in results:
                parts[channel].append(samples)
        return [np.concatenate(p) if p else np.empty(0, _empty_dtype(archive.head)) for p in parts]


def _empty_dtype(head: ArchiveHead):
    fmt = head.sample_format
    return fmt if fmt in INTEGER_FORMATS else np.float32 if fmt == "float32" else np.float64
