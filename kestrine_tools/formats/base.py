"""The signal model every format reads into and writes from.

Every reader gives a `Source` (read a stretch at a time) or a `Signal`: one
1-D array per channel, the sample format they came in, the sample rate
where the file has one, metadata the archive keeps (channel names, units,
per-channel rates, what the writer needs to give the file back) and, for
CSV, the columns stored exactly (a time column). PCM samples are scaled to
[-1, 1) (divided by their full scale) and scaled back on writing; integer
samples (int8 to uint32 `.npy`, integer CSV, the digital values of EDF, BDF
and WFDB) stay integers, rounded on writing. Errors raised here do not name
the file: the caller places them, once (`KestrineToolsError.within`).
"""
from __future__ import annotations

from dataclasses import dataclass, field

import numpy as np

from ..errors import DamagedError, UnsupportedError, UsageError
from ..signal.prepare import to_integers

# interleaved samples are read and written this many bytes at a time
CHUNK_BYTES = 1 << 22
INTEGER_FORMATS = ("int8", "uint8", "int16", "uint16", "int32", "uint32")
_INSTALL = "pip install 'kestrine[formats]' (from a checkout: pip install '.[formats]')"


def is_pcm(sample_format: str) -> bool:
    return sample_format.startswith("pcm")


def full_scale(sample_format: str) -> float:
    """What a PCM sample is divided by to lie in [-1, 1): 2^(bits - 1)."""
    return float(1 << (int(sample_format[3:]) - 1))


@dataclass
class Signal:
    columns: list  # one 1-D array per channel; lengths differ only for EDF/BDF
    kind: str  # npy, wav, raw, csv, edf, bdf or wfdb
    sample_format: str  # float32, float64, pcm8..pcm32, int8..uint32
    rate: float = 0.0
    meta: dict = field(default_factory=dict)
    exact: list = field(default_factory=list)  # columns stored bit for bit (a CSV time column)

    @classmethod
    def of(cls, samples: np.ndarray, kind: str, sample_format: str, rate: float = 0.0, **more) -> Signal:
        """From a (frames, channels) array."""
        return cls([samples[:, c] for c in range(samples.shape[1])], kind, sample_format, rate, **more)

    @property
    def channels(self) -> int:
        return len(self.columns)

    @property
    def frames(self) -> int:
        return max(len(c) for c in self.columns)

    @property
    def samples(self) -> np.ndarray:
        """(frames, channels); only when the channels have one length."""
        if len({len(c) for c in self.columns}) != 1:
            raise UsageError("the channels differ in length (they have their own sample rates): "
                              "write EDF or BDF instead")
        return np.stack(self.columns, axis=1)


class Source:
    """A signal file read a stretch at a time: `read(start, stop)` gives each
    channel's samples in [start, stop) (fewer for a shorter channel), so a
    long recording never has to fit in memory. `paths` names every file the
    input consists of (a WFDB record: its header and signal files), so no
    output may replace any of them; `notes` says what of the file an archive
    will not keep (for the user, a line each)."""

    def __init__(self, kind: str, sample_format: str, lengths: list[int], rate: float = 0.0,
                 meta: dict | None = None, exact: list | None = None):
        self.kind, self.sample_format, self.lengths, self.rate = kind, sample_format, lengths, rate
        self.meta, self.exact = meta if meta is not None else {}, exact if exact is not None else []
        self.paths: list[str] = []
        self.notes: list[str] = []  # what the archive will not keep of the file, a line each

    @property
    def channels(self) -> int:
        return len(self.lengths)

    @property
    def frames(self) -> int:
        return max(self.lengths)

    def read(self, start: int, stop: int) -> list[np.ndarray]:
        raise NotImplementedError

    def signal(self) -> Signal:
        return Signal(self.read(0, self.frames), self.kind, self.sample_format, self.rate, self.meta, self.exact)

    def close(self) -> None:
        pass

    def __enter__(self) -> Source:
        return self

    def __exit__(self, *exc) -> None:
        self.close()


class MemorySource(Source):
    """A signal already in memory (formats read whole: CSV, EDF, BDF, WFDB)."""

    def __init__(self, signal: Signal):
        super().__init__(signal.kind, signal.sample_format, [len(c) for c in signal.columns], signal.rate,
                         signal.meta, signal.exact)
        self.columns = signal.columns

    def read(self, start: int, stop: int) -> list[np.ndarray]:
        return [np.ascontiguousarray(c[start:stop]) for c in self.columns]

    def signal(self) -> Signal:
        return Signal(self.columns, self.kind, self.sample_format, self.rate, self.meta, self.exact)


class FileSource(Source):
    """Samples at `offset` in a file: frame by frame (channels interleaved)
    or, `planar`, each channel's samples after the previous channel's."""

    def __init__(self, file, offset: int, dtype: np.dtype, frames: int, channels: int, planar: bool,
                 kind: str, sample_format: str, rate: float = 0.0, meta: dict | None = None, convert=None):
        super().__init__(kind, sample_format, [frames] * channels, rate, meta)
        self.file, self.offset, self.dtype, self.planar, self.convert = file, offset, dtype, planar, convert

    def _bytes(self, at: int, count: int) -> bytes:
        self.file.seek(at)
        data = self.file.read(count)
        if len(data) != count:
            raise DamagedError(f"the file is shorter than its header says ({self.kind})")
        return data

    def read(self, start: int, stop: int) -> list[np.ndarray]:
        stop = min(stop, self.frames)
        n, width, channels = max(stop - start, 0), self.dtype.itemsize, self.channels
        if self.planar:
            return [np.ascontiguousarray(self._decode(self._bytes(self.offset + (c * self.frames + start) * width,
                                                                  n * width), n, 1)[:, 0]) for c in range(channels)]
        columns = None
        step = max(1, CHUNK_BYTES // (channels * width))
        # a stretch of frames at a time into one array per channel: no second copy of the whole window
        for first in range(0, n, step):
            count = min(step, n - first)
            table = self._decode(self._bytes(self.offset + (start + first) * channels * width,
                                             count * channels * width), count, channels)
            if columns is None:
                columns = [np.empty(n, table.dtype) for _ in range(channels)]
            for c in range(channels):
                columns[c][first:first + count] = table[:, c]
        return columns if columns is not None else [np.empty(0, self.dtype.newbyteorder("="))] * channels

    def _decode(self, raw: bytes, frames: int, channels: int) -> np.ndarray:
        if self.convert is not None:
            return self.convert(raw, self.dtype.itemsize, frames, channels)
        values = np.frombuffer(raw, self.dtype)
        return values.astype(self.dtype.newbyteorder("="), copy=False).reshape(frames, channels)

    def close(self) -> None:
        self.file.close()


def as_written(samples: np.ndarray, sample_format: str) -> np.ndarray:
    """The values a file of `sample_format` holds for `samples`, as float64:
    PCM and integers are rounded and clipped to their integers, float32
    rounded to float32."""
    if is_pcm(sample_format):
        full = full_scale(sample_format)
        return pcm_ints(samples, full) / full
    if sample_format in INTEGER_FORMATS:
        return to_integers(samples, sample_format).astype(np.float64)
    if sample_format == "float32":
        limit = float(np.finfo(np.float32).max)
        finite = np.isfinite(samples)
        clipped = np.where(finite, np.clip(samples, -limit, limit), samples)
        return clipped.astype(np.float32).astype(np.float64)
    return np.asarray(samples, np.float64)


# kinds that hold one another's counts with their scaling: EDF and BDF
_COUNTS_ALIKE = {"edf": "edf", "bdf": "edf"}


def to_physical(signal: Signal, kind: str | None = None) -> Signal:
    """The channels in physical units, as float64, for files that store
    integer counts with a scale (EDF, BDF, WFDB); others unchanged, and so
    is a signal written as `kind` when that kind holds its counts."""
    scaling = signal.meta.get("physical")
    if not scaling or (kind is not None and _COUNTS_ALIKE.get(kind, kind) == _COUNTS_ALIKE.get(signal.kind,
                                                                                              signal.kind)):
        return signal
    columns = [np.asarray(c, np.float64) * scale + offset for c, (scale, offset) in zip(signal.columns, scaling)]
    meta = {k: v for k, v in signal.meta.items() if k in ("names", "units", "rates")}
    return Signal(columns, signal.kind, "float64", signal.rate, meta)


def pcm_ints(samples: np.ndarray, full: float) -> np.ndarray:
    return np.clip(np.rint(np.nan_to_num(samples.astype(np.float64)) * full), -full, full - 1)


def dtype_of(sample_format: str) -> np.dtype:
    if sample_format in INTEGER_FORMATS:
        return np.dtype(sample_format)
    return np.dtype(np.float64 if sample_format == "float64" else np.float32)


def library(name: str):
    try:
        return __import__(name)
    except ImportError:
        raise UnsupportedError(f"this file type needs the {name} package: {_INSTALL}") from None


def plain(value):
    """A header value as JSON can hold it."""
    if hasattr(value, "isoformat"):
        return value.isoformat()
    if isinstance(value, bytes):
        return value.decode("latin-1")
    if isinstance(value, (np.integer, np.floating)):
        return value.item()
    return value

