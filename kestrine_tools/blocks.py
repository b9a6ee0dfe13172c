"""Long recordings: archives written and read a block at a time.

Each channel is cut into blocks of consecutive samples (`DEFAULT_BLOCK`),
each stored as a signal record of its own, so that

- compressing reads the input a window of blocks at a time and appends the
  records to the output as they finish: memory depends on the block size,
  not on the recording's length;
- blocks are independent, so they are compressed and decoded on every core
  (`parallel.Workers`), and the bytes written do not depend on how many;
- the archive's index (offset and sample count of every block) lets a
  reader decode only the blocks a range of samples needs (`read_range`).

A quality target (`Request.goal`) applies to the whole file: the settings
are searched on a few stretches of each channel, every block is then
compressed with them, and the result is measured over the whole file from
each block's round trip. A per-block bound (max error) is checked on every
block and a block that misses gets settings of its own; a whole-file SNR
that misses tightens the target and compresses the file again.
"""
from __future__ import annotations

import math
from dataclasses import dataclass, field, replace
from decimal import Decimal

import numpy as np

from . import residual
from .formats import INTEGER_FORMATS, Source, as_written
from .frame import (ARCHIVE_MAGIC, ARCHIVE_VERSION, Archive, BlockRef, FrameError, archive_head, archive_tail,
                    compress_record, encode_record, prepare, read_archive, read_block_record, read_head, read_index, read_record,
                    read_trailer, trailer_size)
from .parallel import Workers
from .settings import METHODS, Settings
from .tune import Measurement, mean_of, options_for, power, snr_of

DEFAULT_BLOCK = 1 << 20
# the channels of one window go to a worker together until they hold this many samples
_JOB_SAMPLES = 1 << 16
# round-trip errors are measured this many samples at a time
_MEASURE = 1 << 16
# samples of all channels held at once when the block size is the default
_WINDOW_SAMPLES = 1 << 24
_MIN_DEFAULT_BLOCK = 1 << 16
# quality targets: the settings are searched on this many stretches of this length per channel
_SAMPLE_STRETCHES = 4
_STRETCH = 1 << 16
# asked on top of a whole-file SNR target when the search saw only part of the file
_SNR_MARGIN = 0.1
_SNR_PASSES = 3


@dataclass
class Stats:
    """Error of a round trip over the finite samples: their count, mean and
    sum of squared deviations (for the signal power), the sum of squared
    errors and the largest error. Blocks merge into a channel."""
    count: int = 0
    mean: float = 0.0
    m2: Decimal = Decimal(0)  # Decimal: a patched 1e200 would overflow a float
    noise: Decimal = Decimal(0)
    max_error: float = 0.0

    def __post_init__(self) -> None:
        self.m2, self.noise = Decimal(self.m2), Decimal(self.noise)

    def merge(self, other: Stats) -> None:
        total = self.count + other.count
        if other.count:
            delta = other.mean - self.mean
            self.m2 += other.m2 + Decimal(delta) ** 2 * self.count * other.count / total
            self.mean += delta * other.count / total
        self.count, self.noise = total, self.noise + other.noise
        self.max_error = max(self.max_error, other.max_error)

    def measurement(self) -> Measurement:
        """The figures `tune.measure` gives for the same samples."""
        return Measurement(self.max_error, snr_of(self.m2, self.noise))


def round_trip(record: bytes, column: np.ndarray, sample_format: str) -> Stats:
    """Error of what a decompress of `record` writes back, against the input."""
    decoded = decode(read_record(record), sample_format)
    total = Stats()
    for start in range(0, column.size, _MEASURE):  # a stretch at a time: float64 copies of a block add up
        total.merge(_error(column[start:start + _MEASURE], decoded[start:start + _MEASURE], sample_format))
    return total


def _error(column: np.ndarray, decoded: np.ndarray, sample_format: str) -> Stats:
    finite = np.isfinite(column)
    x = np.asarray(column[finite], np.float64)
    if not x.size:
        return Stats()
    error = as_written(decoded, sample_format)[finite] - x
    mean = mean_of(x)
    return Stats(x.size, mean, power(x - mean), power(error), float(np.max(np.abs(error))))


def decode(record, sample_format: str) -> np.ndarray:
    """A record's samples as the archive's sample format holds them."""
    if sample_format in INTEGER_FORMATS:
        return record.decompress(sample_format)
    return record.decompress(np.float32 if sample_format == "float32" else np.float64)


# --- what each channel's blocks are made with -------------------------------

@dataclass(frozen=True)
class Plan:
    settings: Settings
    fill: float | None = None
    max_error: float | None = None  # checked on every block
    methods: tuple = METHODS
    coder: str | None = None
    bound: float | None = None  # met exactly by the residual layer (0: lossless)


@dataclass
class Request:
    """What the user asked for: fixed settings, or one quality target."""
    settings: Settings = field(default_factory=Settings)
    goal: str | None = None  # "max_error", "max_relative_error" or "snr"
    wanted: float = 0.0
    methods: tuple = METHODS
    coder: str | None = None
    fills: list = field(default_factory=list)  # per channel


def encode_block(samples: np.ndarray, plan: Plan, sample_format: str) -> tuple[bytes, Stats, str]:
    """One block's record and its round-trip error. With a per-block max
    error the round trip is checked, and a block that misses it gets its own
    search (the note says so). With a bound, the residual layer meets it
    exactly."""
    if plan.bound is not None:
        record = bounded_record(samples, sample_format, plan.fill, plan.bound, plan.settings.method)
        stats = round_trip(record, samples, sample_format)
        if not stats.max_error <= plan.bound:
            raise ValueError(f"internal error: a block misses max error {plan.bound:.4g} ({stats.max_error:.4g})")
        return record, stats, ""
    record = compress_record(samples, plan.settings.options(), plan.fill)
    stats = round_trip(record, samples, sample_format)
    if plan.max_error is None or stats.max_error <= plan.max_error:
        return record, stats, ""
    record, settings, trials = tune_signal(samples, sample_format, "max_error", plan.max_error, plan.methods,
                                           plan.coder, plan.fill)
    return record, round_trip(record, samples, sample_format), settings.describe()


def bounded_record(samples: np.ndarray, sample_format: str, fill: float | None, bound: float,
                   method: str) -> bytes:
    """A record meeting `bound` on the samples as the output file holds them:
    PCM as counts of its full scale, integers in counts, floats in their type."""
    unit = None
    if sample_format.startswith("pcm"):
        unit = float(1 << (int(sample_format[3:]) - 1))
        samples = np.asarray(samples, np.float64)
    elif sample_format == "float32":
        samples = samples.astype(np.float32, copy=False)
    return compress_record(samples, fill_value=fill, max_error=bound, unit=unit, method=method)


def tune_signal(column: np.ndarray, sample_format: str, goal: str, wanted: float, methods, coder,
                fill: float | None) -> tuple[bytes, Settings, int]:
    """The smallest record found meeting `goal` ("max_error" or "snr") on
    `column` as written back: (record, its settings, trials)."""
    prepared = prepare(column, fill)
    # PCM and integers are rounded on writing: an error below n + 1/2 steps
    # rounds to at most n steps, so that is what the codec has to reach
    target = wanted
    if goal == "max_error" and (sample_format.startswith("pcm") or sample_format in INTEGER_FORMATS):
        full = float(1 << (int(sample_format[3:]) - 1)) if sample_format.startswith("pcm") else 1.0
        target = (math.floor(wanted * full) + 0.5) / full * (1 - 2.0 ** -20)
    for _ in range(4):
        codec_target = math.ldexp(target, -prepared.exponent) if goal == "max_error" else target
        result = options_for(prepared.clean, methods=methods, coder=coder, **{goal: codec_target})
        record = encode_record(result.container, prepared)
        achieved = round_trip(record, column, sample_format).measurement()
        if goal == "max_error" and achieved.max_error > wanted:
            target *= 0.9  # float rounding on the way out: ask the codec for a little more
        elif goal == "snr" and achieved.snr < wanted:
            target += wanted - achieved.snr + 0.01
        else:
            return record, result.settings, result.trials
    shown = f"max error {wanted:.4g}" if goal == "max_error" else f"SNR {wanted:.4g} dB"
    raise ValueError(f"no setting meets {shown} on the file as written (rounding to its sample format included)")


def default_block(channels: int) -> int:
    """The block size when none is given: 2^20 samples, smaller for many
    channels (a window of blocks, one per channel, is held in memory; down
    to 2^16 samples a block)."""
    fit = _WINDOW_SAMPLES // max(channels, 1)
    return max(_MIN_DEFAULT_BLOCK, min(DEFAULT_BLOCK, 1 << (fit.bit_length() - 1) if fit else 0))


def _stretch_starts(frames: int, block: int) -> tuple[list[int], int]:
    """Where the stretches a quality target is searched on start, and their
    length: a few, at most a block each, spread over the file (the whole
    file when it is that short)."""
    length = min(_STRETCH, block, frames)
    starts = sorted(set(np.linspace(0, frames - length, _SAMPLE_STRETCHES).astype(np.int64).tolist()))
    if len(starts) * length >= frames:
        return [0], frames
    return starts, length


def _stretches(source: Source, block: int, channels: list[int]) -> dict[int, np.ndarray]:
    """The stretches of each of `channels`, joined."""
    starts, length = _stretch_starts(source.frames, block)
    parts = {c: [] for c in channels}
    for start in starts:
        window = source.read(start, start + length)
        for c in channels:
            if window[c].size:
                parts[c].append(window[c])
    return {c: np.concatenate(p) for c, p in parts.items()}


def _bulk_ranges(source: Source, block: int, fills: list) -> list[float]:
    """Per channel, max - min of the samples not stored exactly (the range
    a relative error is relative to)."""
    low, high = [math.inf] * source.channels, [-math.inf] * source.channels
    for start in range(0, source.frames, block):
        for c, column in enumerate(source.read(start, start + block)):
            if column.size:
                prepared = prepare(column, fills[c])
                bulk = prepared.restore(prepared.clean)
                low[c], high[c] = min(low[c], float(bulk.min())), max(high[c], float(bulk.max()))
    return [h - lo for lo, h in zip(low, high)]


@dataclass
class ChannelResult:
    stats: Stats
    chosen: str = ""  # the settings a quality target picked, and what they cost
    searched: int = 0  # blocks that missed a max error with them and got settings of their own


@dataclass
class Result:
    channels: list[ChannelResult]
    size: int
    passes: int = 1


def compress_file(source: Source, out, request: Request, *, jobs: int = 1, block: int = DEFAULT_BLOCK,
                  progress=None) -> Result:
    """Write `source` as a version-4 archive to `out` (write, tell and
    truncate), a window of blocks at a time."""
    fmt, channels = source.sample_format, source.channels
    fills = request.fills or [None] * channels
    plans = [Plan(request.settings, fills[c]) for c in range(channels)]
    chosen = [""] * channels
    wanted = [request.wanted] * channels
    goal = request.goal
    if goal == "max_relative_error":
        wanted = [request.wanted * span for span in _bulk_ranges(source, block, fills)]
        goal = "max_error"
    whole = _stretch_starts(source.frames, block)[1] == source.frames
    asked = list(wanted)
    if goal == "snr" and not whole:
        asked = [w + _SNR_MARGIN for w in wanted]

    def search(c: int, sample: np.ndarray) -> None:
        try:
            _record, settings, trials = tune_signal(sample, fmt, goal, asked[c], request.methods, request.coder,
                                                    fills[c])
        except ValueError as exc:
            raise ValueError(f"channel {c}: {exc}" if channels > 1 else str(exc)) from None
        plans[c] = Plan(settings, fills[c], wanted[c] if goal == "max_error" else None, request.methods,
                        request.coder)
        chosen[c] = f"{settings.describe()} ({trials} trials on {sample.size} samples)"

    def search_all(chosen_channels: list[int]) -> None:
        # a few channels at a time: the stretches of hundreds of channels add up
        per = max(1, _WINDOW_SAMPLES // (_SAMPLE_STRETCHES * min(_STRETCH, block)))
        for first in range(0, len(chosen_channels), per):
            group = chosen_channels[first:first + per]
            samples = _stretches(source, block, group)
            for c in group:
                search(c, samples[c])

    if goal == "max_error" and (residual.available() or max(wanted, default=1.0) == 0):
        # The residual layer meets any bound exactly: no search, no re-runs.
        method = request.methods[0] if len(request.methods) == 1 else "cdf97"
        plans = [Plan(replace(request.settings, method=method), fills[c], bound=wanted[c]) for c in range(channels)]
        chosen = ["lossless" if w == 0 else "wavelet + residual" for w in wanted]
        goal = None
    if goal:
        search_all(list(range(channels)))
    head = archive_head(source.kind, fmt, source.rate, channels, source.meta, source.exact)
    base = out.tell()
    with Workers(jobs) as workers:
        for passes in range(1, _SNR_PASSES + 1):
            if passes > 1:
                out.truncate(base)
            stats, searched, size = _write_blocks(source, out, head, plans, workers, block, progress)
            missed = [c for c in range(channels) if goal == "snr" and stats[c].measurement().snr < wanted[c]]
            if not missed:
                return Result([ChannelResult(*c) for c in zip(stats, chosen, searched)], size, passes)
            if passes == _SNR_PASSES:
                break
            if progress is not None:
                progress.total += block_count(source, block)
            for c in missed:  # the stretches were easier than the whole file: ask them for the difference
                asked[c] += wanted[c] - stats[c].measurement().snr + 0.05
            search_all(missed)
    worst = min(missed, key=lambda c: stats[c].measurement().snr - wanted[c])
    where = f"channel {worst}: " if channels > 1 else ""
    raise ValueError(f"{where}no setting found meets SNR {wanted[worst]:.4g} dB over the whole file (reached "
                     f"{stats[worst].measurement().snr:.4g} dB)")


def _write_blocks(source: Source, out, head: bytes, plans: list[Plan], workers: Workers, block: int,
                  progress) -> tuple[list[Stats], int]:
    start = out.tell()
    out.write(head)
    at = data_start = start + len(head)
    index = [[] for _ in plans]
    stats = [Stats() for _ in plans]
    searched = [0] * len(plans)
    for results in workers.ordered(_encode_job, _jobs(source, plans, block)):
        for channel, record, block_stats, note, count in results:
            out.write(record)
            searched[channel] += bool(note)
            index[channel].append((at - start, count))
            at += len(record)
            stats[channel].merge(block_stats)
            if progress is not None:
                progress.advance()
    out.write(archive_tail(data_start - start, at - start, index))
    return stats, searched, out.tell() - start


def _jobs(source: Source, plans: list[Plan], block: int):
    """Work for the workers: the blocks of one window, a few channels at a time."""
    fmt = source.sample_format
    for start in range(0, source.frames, block):
        job, held = [], 0
        for channel, column in enumerate(source.read(start, start + block)):
            if not column.size:
                continue
            job.append((channel, column, plans[channel]))
            held += column.size
            if held >= _JOB_SAMPLES:
                yield fmt, job
                job, held = [], 0
        if job:
            yield fmt, job


def _encode_job(work) -> list:
    fmt, job = work
    return [(channel, *encode_block(column, plan, fmt), column.size) for channel, column, plan in job]


def block_count(source: Source, block: int) -> int:
    return sum(-(-length // block) for length in source.lengths)


# --- reading ------------------------------------------------------------------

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
        start = self.file.read(24)
        if start[:4] == ARCHIVE_MAGIC and len(start) == 24 and start[4] > ARCHIVE_VERSION:
            read_head(start)  # names the version it cannot read
        if start[:4] == ARCHIVE_MAGIC and len(start) == 24 and start[4] == ARCHIVE_VERSION:
            index_offset = read_trailer(self._read(max(size - trailer_size(), 0), size), size)
            tail = self._read(index_offset, size)
            data_start = int.from_bytes(tail[12:20], "little") if len(tail) >= 20 else 0
            if not 0 < data_start <= index_offset:
                raise FrameError("corrupt archive: the index disagrees with the archive's layout")
            self.archive, channels, head_end = read_head(self._read(0, data_start))
            self.refs = read_index(memoryview(tail), index_offset, channels, head_end)
            self._records = None
        else:
            self.archive = read_archive(self._read(0, size))
            self._records = self.archive.blocks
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
        return read_block_record(memoryview(held[1]), held[0], self.archive.record_version, self.where(channel, number))

    def where(self, channel: int, number: int) -> str:
        return f"channel {channel}" + (f", block {number}" if len(self.refs[channel]) > 1 else "")

    def decoded(self, start: int, stop: int, workers: Workers):
        """Lists of (channel, first sample, samples) covering [start, stop)
        of every channel, a row of blocks (block k of each channel) at a
        time, in order."""
        return workers.ordered(_decode_job, self._decode_jobs(start, stop))

    def blocks_in(self, start: int, stop: int) -> int:
        return sum(r.start < stop and r.start + r.count > start for refs in self.refs for r in refs)

    def _decode_jobs(self, start: int, stop: int):
        fmt, version = self.archive.sample_format, self.archive.record_version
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
                if held >= _JOB_SAMPLES:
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
    for channel, where, held, lo, hi, first in job:
        if isinstance(held, tuple):
            ref, data = held
            record = read_block_record(memoryview(data), ref, version, where)
        else:
            record = held
        try:
            samples = decode(record, fmt)
        except (ValueError, MemoryError) as exc:
            if isinstance(exc, MemoryError):
                exc = f"the record claims {record.sample_count} samples, more than can be decoded here"
            raise FrameError(f"{where}: {exc}") from None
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
            raise ValueError(f"range {start}:{stop} is not inside the archive's {frames} samples")
        parts = [[] for _ in range(archive.channels)]
        for results in archive.decoded(start, stop, workers):
            for channel, _first, samples in results:
                parts[channel].append(samples)
        return [np.concatenate(p) if p else np.empty(0, _empty_dtype(archive.archive)) for p in parts]


def _empty_dtype(archive: Archive):
    fmt = archive.sample_format
    return fmt if fmt in INTEGER_FORMATS else np.float32 if fmt == "float32" else np.float64

