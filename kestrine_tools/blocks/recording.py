"""Archives from Python: `open_archive(path)` says what an archive holds
(channels, rates, names, units, the scaling to physical units, EDF+
annotations) and reads any range of it, in samples or seconds, decoding only
the blocks the range needs; `save_archive(path, columns, ...)` writes one
from arrays and metadata, as `kestrine compress` would."""
from __future__ import annotations

import contextlib
import math
import os
import tempfile
from dataclasses import dataclass

import numpy as np

from ..errors import UsageError
from ..formats import INTEGER_FORMATS, MemorySource, Signal
from ..signal.settings import Settings, error_bound
from .plan import DEFAULT_BLOCK, Request
from .read import ArchiveFile, physical_values, span_bounds
from .workers import Workers
from .write import compress_file


@dataclass(frozen=True)
class ChannelInfo:
    index: int
    name: str | None
    unit: str | None
    rate: float | None  # samples per second, None when the archive does not say
    samples: int
    scale: float | None = None  # physical = stored x scale + offset (EDF, BDF, WFDB counts); None: stored values
    offset: float | None = None


@dataclass(frozen=True)
class Annotation:
    onset: float  # seconds from the start of the recording
    duration: float  # seconds; -1 or 0 when the file gives none
    text: str


class Recording:
    """An archive on disk, open for reading (use as a context manager, or `close()`)."""

    def __init__(self, path):
        self.path = path
        self._file = ArchiveFile(path)
        head = self._file.head
        self.version, self.source, self.sample_format = head.version, head.source, head.sample_format
        self.rate = float(head.rate) or None
        self.meta = head.meta
        self.exact = list(head.exact)  # columns stored bit for bit (a CSV time column)
        names, units, rates, physical = (head.meta.get(key, []) for key in ("names", "units", "rates", "physical"))
        self.channels = [ChannelInfo(
            index,
            names[index] if index < len(names) else None,
            units[index] if index < len(units) else None,
            float(rates[index]) if index < len(rates) else self.rate,
            length,
            *(map(float, physical[index]) if index < len(physical) else (None, None)),
        ) for index, length in enumerate(self._file.lengths)]

    @property
    def annotations(self) -> list[Annotation]:
        """EDF+ annotations (onset and duration in seconds, text); empty for other files."""
        edf = self.meta.get("edf")
        found = edf.get("annotations", []) if isinstance(edf, dict) else []
        return [Annotation(float(a[0]), float(a[1]), str(a[2])) for a in found
                if isinstance(a, list) and len(a) == 3 and all(isinstance(v, (int, float)) for v in a[:2])]

    def read(self, start=None, stop=None, *, seconds: bool = False, physical: bool = True,
             jobs: int = 1) -> list[np.ndarray]:
        """Samples [start, stop) of every channel, one array each.

        `start` and `stop` are sample numbers, or seconds with `seconds=True`
        (or as strings such as "10s"); negative counts from the end, None is
        the start or the end. Channels with their own rates (EDF) are each
        cut at their own sample numbers: the same times in seconds.

        With `physical` (the default) the values are what the file means:
        PCM rounded to its grid (k / 2^(bits - 1)), counts with a scaling
        (EDF, BDF, WFDB) in physical units as float64, other integers as
        integers, floats as stored. `physical=False` gives what the archive
        stores (as `read_range` does): counts as integers, PCM unrounded."""
        if seconds:
            start, stop = (None if p is None else f"{float(p)!r}s" for p in (start, stop))
        lengths = self._file.lengths
        if len(set(lengths)) == 1:
            groups = {span_bounds(start, stop, lengths[0], self.rate or 0.0): list(range(len(lengths)))}
        else:  # channels with their own rates: each its own bounds (seconds mean the same time)
            groups = {}
            for ch in self.channels:
                groups.setdefault(span_bounds(start, stop, ch.samples, ch.rate or 0.0), []).append(ch.index)
        parts = [[] for _ in self.channels]
        with Workers(jobs) as workers:
            for (first, last), group in groups.items():
                for results in self._file.decoded(first, last, workers, only=set(group)):
                    for channel, _first, samples in results:
                        parts[channel].append(samples)
        columns = [np.concatenate(p) for p in parts]
        return [physical_values(c, self.sample_format, (ch.scale, ch.offset) if ch.scale is not None else None)
                if physical else c for c, ch in zip(columns, self.channels)]

    def close(self) -> None:
        self._file.close()

    def __enter__(self) -> Recording:
        return self

    def __exit__(self, *exc) -> None:
        self.close()


def open_archive(path) -> Recording:
    """The archive at `path`, open for reading: `channels` (name, unit, rate,
    samples, physical scaling), `annotations`, `read(start, stop)`."""
    return Recording(path)


_FORMATS = {np.dtype(np.float32): "float32", np.dtype(np.float64): "float64",
            **{np.dtype(name): name for name in INTEGER_FORMATS}}


def save_archive(path, columns, *, rate: float = 0.0, names=None, units=None, physical=None,
                 max_error: float | None = None, lossless: bool = False, settings: Settings | None = None,
                 block: int = DEFAULT_BLOCK, jobs: int = 1) -> None:
    """Write `columns` (one 1-D array per channel, or a 2-D (samples,
    channels) array) as an archive at `path`, as `kestrine compress` writes a
    `.npy`: float32, float64 or 8- to 32-bit integers (one dtype for all);
    `names`, `units` (one per channel) and `physical` (per channel (scale,
    offset): physical = stored x scale + offset) are kept; `max_error` (in
    counts for integers; 0 or `lossless` for exact) bounds every sample,
    else `settings` (default: cdf97, scale 11) apply. The file appears
    whole or not at all (an existing one is replaced)."""
    if isinstance(columns, np.ndarray) and columns.ndim == 2:
        columns = [columns[:, c] for c in range(columns.shape[1])]
    columns = [np.ascontiguousarray(c) for c in columns]
    if not columns or any(c.ndim != 1 or not c.size for c in columns):
        raise UsageError("expected one non-empty 1-D array per channel")
    dtypes = {c.dtype.newbyteorder("=") for c in columns}
    if len(dtypes) != 1 or next(iter(dtypes)) not in _FORMATS:
        raise UsageError(f"the channels need one dtype of float32, float64 or 8- to 32-bit integers, got "
                         f"{sorted(str(d) for d in dtypes)}")
    if not (math.isfinite(rate) and rate >= 0):
        raise UsageError(f"rate must be a finite number of at least 0, got {rate!r}")
    meta = {}
    for key, values in (("names", names), ("units", units)):
        if values is not None:
            if len(values) != len(columns) or not all(isinstance(v, str) for v in values):
                raise UsageError(f"{key} needs one string per channel")
            meta[key] = list(values)
    if physical is not None:
        if len(physical) != len(columns):
            raise UsageError("physical needs one (scale, offset) per channel")
        meta["physical"] = [[float(s), float(o)] for s, o in physical]
    bound = error_bound(max_error, lossless)
    request = Request(settings or Settings())
    if bound is not None:
        request.goal, request.wanted, request.methods = "max_error", bound, (request.settings.method,)
    source = MemorySource(Signal([c.astype(c.dtype.newbyteorder("="), copy=False) for c in columns], "npy",
                                 _FORMATS[next(iter(dtypes))], float(rate), meta))
    target = os.path.realpath(path)
    fd, temporary = tempfile.mkstemp(dir=os.path.dirname(target), prefix=f".{os.path.basename(target)}.",
                                     suffix=".tmp")
    try:
        with os.fdopen(fd, "w+b") as out:
            compress_file(source, out, request, jobs=jobs, block=block)
            out.flush()
            os.fsync(out.fileno())
        mask = os.umask(0o022)
        os.umask(mask)
        os.chmod(temporary, 0o666 & ~mask)
        os.replace(temporary, target)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise
