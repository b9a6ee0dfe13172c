"""A signal file written as an archive, a window of blocks at a time."""
from __future__ import annotations

import math
from dataclasses import dataclass, replace

import numpy as np

from ..errors import KestrineToolsError, UnsupportedError
from ..formats import INTEGER_FORMATS, Source, is_pcm
from ..layout.archive import ArchiveHead, pack_tail
from ..signal import residual
from ..signal.prepare import prepare
from ..signal.quality import Stats
from .plan import DEFAULT_BLOCK, WINDOW_SAMPLES, Plan, Request, encode_block, tune_signal
from .workers import JOB_SAMPLES, Workers

# quality targets: the settings are searched on this many stretches of this length per channel
_SAMPLE_STRETCHES = 4
_STRETCH = 1 << 16
# asked on top of a whole-file SNR target when the search saw only part of the file
_SNR_MARGIN = 0.1
_SNR_PASSES = 3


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


def _bound_for_snr(sample: np.ndarray, snr: float) -> float:
    """The error bound whose uniform error (power bound^2 / 3) gives `snr`
    dB on `sample`; a whole-file pass that falls short asks for more."""
    x = np.asarray(sample, np.float64)
    x = x[np.isfinite(x)]
    if not x.size:
        return 0.0
    signal_power = float(np.mean((x - x.mean()) ** 2))
    return math.sqrt(3 * signal_power / 10 ** (snr / 10)) if signal_power > 0 else 0.0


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
    span: float = 0.0  # max - min of the channel's finite samples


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
        except UnsupportedError as exc:
            if goal != "snr" or not residual.available():
                raise exc.within(f"channel {c}" if channels > 1 else None) from None
            # beyond what the wavelet reaches: the residual layer holds a bound that gives the SNR
            bound = _bound_for_snr(sample, asked[c])
            plans[c] = Plan(replace(request.settings, method=request.methods[0]), fills[c], bound=bound)
            chosen[c] = f"wavelet + residual, max error {bound:.4g} for SNR {wanted[c]:.4g} dB"
            return
        except KestrineToolsError as exc:
            raise exc.within(f"channel {c}" if channels > 1 else None) from None
        plans[c] = Plan(settings, fills[c], wanted[c] if goal == "max_error" else None, request.methods,
                        request.coder)
        chosen[c] = f"{settings.describe()} ({trials} trials on {sample.size} samples)"

    def search_all(chosen_channels: list[int]) -> None:
        # a few channels at a time: the stretches of hundreds of channels add up
        per = max(1, WINDOW_SAMPLES // (_SAMPLE_STRETCHES * min(_STRETCH, block)))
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
    elif request.exact_if_smaller and residual.available() and (fmt in INTEGER_FORMATS or is_pcm(fmt)):
        # integer samples: never larger than lossless (a block takes the exact record when that is smaller)
        plans = [replace(p, exact_if_smaller=True) for p in plans]
    head = ArchiveHead(source.kind, fmt, source.rate, channels, meta=source.meta, exact=source.exact).pack()
    base = out.tell()
    with Workers(jobs) as workers:
        for passes in range(1, _SNR_PASSES + 1):
            if passes > 1:
                out.truncate(base)
            stats, searched, spans, size = _write_blocks(source, out, head, plans, workers, block, progress)
            missed = [c for c in range(channels) if goal == "snr" and stats[c].measurement().snr < wanted[c]]
            if not missed:
                return Result([ChannelResult(*c) for c in zip(stats, chosen, searched, spans)], size, passes)
            if passes == _SNR_PASSES:
                break
            if progress is not None:
                progress.total += block_count(source, block)
            for c in missed:  # the stretches were easier than the whole file: ask them for the difference
                asked[c] += wanted[c] - stats[c].measurement().snr + 0.05
            search_all(missed)
    worst = min(missed, key=lambda c: stats[c].measurement().snr - wanted[c])
    raise UnsupportedError(f"no setting found meets SNR {wanted[worst]:.4g} dB over the whole file (reached "
                     f"{stats[worst].measurement().snr:.4g} dB)",
                           where=f"channel {worst}" if channels > 1 else None)


def _write_blocks(source: Source, out, head: bytes, plans: list[Plan], workers: Workers, block: int,
                  progress) -> tuple[list[Stats], list[int], list[float], int]:
    start = out.tell()
    out.write(head)
    at = data_start = start + len(head)
    index = [[] for _ in plans]
    stats = [Stats() for _ in plans]
    searched = [0] * len(plans)
    low, high = [math.inf] * len(plans), [-math.inf] * len(plans)
    for results in workers.ordered(_encode_job, _jobs(source, plans, block)):
        for channel, record, block_stats, note, count, (lo, hi) in results:
            low[channel], high[channel] = min(low[channel], lo), max(high[channel], hi)
            out.write(record)
            searched[channel] += bool(note)
            index[channel].append((at - start, count))
            at += len(record)
            stats[channel].merge(block_stats)
            if progress is not None:
                progress.advance()
    out.write(pack_tail(data_start - start, at - start, index))
    spans = [max(h - lo, 0.0) for lo, h in zip(low, high)]
    return stats, searched, spans, out.tell() - start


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
            if held >= JOB_SAMPLES:
                yield fmt, job
                job, held = [], 0
        if job:
            yield fmt, job


def _encode_job(work) -> list:
    fmt, job = work
    return [(channel, *encode_block(column, plan, fmt), column.size, _extent(column)) for channel, column, plan in job]


def _extent(column: np.ndarray) -> tuple[float, float]:
    """(min, max) of the finite samples; (inf, -inf) when there are none."""
    if column.dtype.kind == "f":
        column = column[np.isfinite(column)]
    if not column.size:
        return math.inf, -math.inf
    return float(column.min()), float(column.max())


def block_count(source: Source, block: int) -> int:
    return sum(-(-length // block) for length in source.lengths)
