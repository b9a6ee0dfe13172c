"""What each channel's blocks are made with, and one block made: its
record and the error of its round trip, as the output file will hold it."""
from __future__ import annotations

import math
from dataclasses import dataclass, field

import numpy as np

from ..errors import UnsupportedError
from ..formats import INTEGER_FORMATS, as_written, full_scale, is_pcm
from ..signal.prepare import prepare
from ..signal.quality import Stats, mean_of, power
from ..signal.record import compress_record, encode_record, read_record
from ..signal.settings import METHODS, Settings
from ..signal.tune import options_for
from .read import decode

DEFAULT_BLOCK = 1 << 20
# round-trip errors are measured this many samples at a time
_MEASURE = 1 << 16
# samples of all channels held at once when the block size is the default
WINDOW_SAMPLES = 1 << 24
_MIN_DEFAULT_BLOCK = 1 << 16


def round_trip(record: bytes, column: np.ndarray, sample_format: str) -> Stats:
    """Error of what a decompress of `record` writes back, against the input."""
    return error_of(column, decode(read_record(record), sample_format), sample_format)


def error_of(column: np.ndarray, decoded: np.ndarray, sample_format: str) -> Stats:
    """Error of `decoded` written as `sample_format`, against `column` (its finite samples)."""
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


@dataclass(frozen=True)
class Plan:
    settings: Settings
    fill: float | None = None
    max_error: float | None = None  # checked on every block
    methods: tuple = METHODS
    coder: str | None = None
    bound: float | None = None  # met exactly by the residual layer (0: lossless)
    exact_if_smaller: bool = False  # integer samples: a lossless record where that is smaller


@dataclass
class Request:
    """What the user asked for: fixed settings, or one quality target."""
    settings: Settings = field(default_factory=Settings)
    goal: str | None = None  # "max_error", "max_relative_error" or "snr"
    wanted: float = 0.0
    methods: tuple = METHODS
    coder: str | None = None
    fills: list = field(default_factory=list)  # per channel
    # Integer and PCM samples with fixed settings: a block takes a lossless
    # record where that is smaller than the wavelet's, so the default never
    # stores more than lossless would.
    exact_if_smaller: bool = True


def encode_block(samples: np.ndarray, plan: Plan, sample_format: str) -> tuple[bytes, Stats, str]:
    """One block's record and its round-trip error. With a per-block max
    error the round trip is checked, and a block that misses it gets its own
    search (the note says so). With a bound, the residual layer meets it
    exactly."""
    if plan.bound is not None:
        record = bounded_record(samples, sample_format, plan.fill, plan.bound, plan.settings.method)
        stats = round_trip(record, samples, sample_format)
        if not stats.max_error <= plan.bound:
            raise RuntimeError(f"a block misses max error {plan.bound:.4g} ({stats.max_error:.4g})")
        return record, stats, ""
    record = compress_record(samples, plan.settings.options(), plan.fill)
    if plan.exact_if_smaller and _fine_against_counts(samples, sample_format, plan.settings):
        exact = bounded_record(samples, sample_format, plan.fill, 0.0, plan.settings.method)
        if len(exact) <= len(record):
            return exact, round_trip(exact, samples, sample_format), ""
    stats = round_trip(record, samples, sample_format)
    if plan.max_error is None or stats.max_error <= plan.max_error:
        return record, stats, ""
    record, settings, trials = tune_signal(samples, sample_format, "max_error", plan.max_error, plan.methods,
                                           plan.coder, plan.fill)
    return record, round_trip(record, samples, sample_format), settings.describe()


def _fine_against_counts(samples: np.ndarray, sample_format: str, settings: Settings) -> bool:
    """Whether the wavelet's step is finer than two counts of these integer
    samples: only then does it spend bits on detail below the counts, and a
    lossless record stand a chance of being smaller. Where the step is
    coarser (full-scale audio, most EDF) the lossless try is skipped: it
    would cost a second compression of every block for nothing."""
    finite = samples[np.isfinite(samples)] if samples.dtype.kind == "f" else samples
    if not finite.size:
        return True
    counts = (float(finite.max()) - float(finite.min())) * (full_scale(sample_format) if is_pcm(sample_format) else 1)
    multiplier = settings.quant_multiplier or float(1 << settings.scale)
    return counts <= 2 * multiplier


def bounded_record(samples: np.ndarray, sample_format: str, fill: float | None, bound: float,
                   method: str) -> bytes:
    """A record meeting `bound` on the samples as the output file holds them:
    PCM as counts of its full scale, integers in counts, floats in their type."""
    unit = None
    if is_pcm(sample_format):
        unit = full_scale(sample_format)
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
    if goal == "max_error" and (is_pcm(sample_format) or sample_format in INTEGER_FORMATS):
        full = full_scale(sample_format) if is_pcm(sample_format) else 1.0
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
    raise UnsupportedError(f"no setting meets {shown} on the file as written (rounding to its sample format included)")


def default_block(channels: int) -> int:
    """The block size when none is given: 2^20 samples, smaller for many
    channels (a window of blocks, one per channel, is held in memory; down
    to 2^16 samples a block)."""
    fit = WINDOW_SAMPLES // max(channels, 1)
    return max(_MIN_DEFAULT_BLOCK, min(DEFAULT_BLOCK, 1 << (fit.bit_length() - 1) if fit else 0))
