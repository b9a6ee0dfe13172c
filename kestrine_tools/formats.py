"""Reading and writing the signal files the command-line tool handles.

Every reader returns a `Signal`: one 1-D array per channel, the sample
format they came in, the sample rate where the file has one, metadata the
archive keeps (channel names, units, per-channel rates, what the writer
needs to give the file back) and, for CSV, the columns stored exactly (a
time column). PCM samples are scaled to [-1, 1) (divided by 2^(bits-1)) and
scaled back on writing; integer samples (int8 to uint32 `.npy`, integer CSV,
the digital values of EDF, BDF and WFDB) stay integers, rounded on writing.
Messages of FormatError do not name the file: the caller does, once.
"""
from __future__ import annotations

import csv
import io
import math
import os
import re
import shutil
import struct
import tempfile
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

from .frame import to_integers


class FormatError(ValueError):
    pass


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
            raise FormatError("the channels differ in length (they have their own sample rates): "
                              "write EDF or BDF instead")
        return np.stack(self.columns, axis=1)


RAW_TYPES = {"f32": np.dtype("<f4"), "f64": np.dtype("<f8")}
# interleaved samples are read and written this many bytes at a time
_CHUNK_BYTES = 1 << 22
INTEGER_FORMATS = ("int8", "uint8", "int16", "uint16", "int32", "uint32")
_EXTENSIONS = {".npy": "npy", ".wav": "wav", ".wave": "wav", ".csv": "csv", ".tsv": "csv",
               ".raw": "raw", ".bin": "raw", ".f32": "raw", ".f64": "raw", ".edf": "edf", ".bdf": "bdf",
               ".hea": "wfdb"}
_INSTALL = "pip install 'kestrine[formats]' (from a checkout: pip install '.[formats]')"


def kind_of(path: str | Path, raw: str | None = None) -> str | None:
    if raw is not None:
        return "raw"
    return _EXTENSIONS.get(Path(path).suffix.lower())


def raw_type_of(path: str | Path, raw: str | None) -> str:
    if raw is not None:
        return raw
    suffix = Path(path).suffix.lower()
    if suffix in (".f32", ".f64"):
        return suffix[1:]
    raise FormatError("raw samples need --raw f32 or --raw f64")


def read_signal(path: str | Path, raw: str | None = None, time_axis: int | None = None) -> Signal:
    with open_source(path, raw, time_axis) as source:
        return source.signal()


class Source:
    """A signal file read a stretch at a time: `read(start, stop)` gives each
    channel's samples in [start, stop) (fewer for a shorter channel), so a
    long recording never has to fit in memory."""

    def __init__(self, kind: str, sample_format: str, lengths: list[int], rate: float = 0.0,
                 meta: dict | None = None, exact: list | None = None):
        self.kind, self.sample_format, self.lengths, self.rate = kind, sample_format, lengths, rate
        self.meta, self.exact = meta if meta is not None else {}, exact if exact is not None else []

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


class _FileSource(Source):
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
            raise FormatError(f"the file is shorter than its header says ({self.kind})")
        return data

    def read(self, start: int, stop: int) -> list[np.ndarray]:
        stop = min(stop, self.frames)
        n, width, channels = max(stop - start, 0), self.dtype.itemsize, self.channels
        if self.planar:
            return [np.ascontiguousarray(self._decode(self._bytes(self.offset + (c * self.frames + start) * width,
                                                                  n * width), n, 1)[:, 0]) for c in range(channels)]
        columns = None
        step = max(1, _CHUNK_BYTES // (channels * width))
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


def open_source(path: str | Path, raw: str | None = None, time_axis: int | None = None) -> Source:
    """The signal in `path`, read block by block for .npy, WAV and raw files."""
    kind = kind_of(path, raw)
    if kind is None:
        raise FormatError("unknown input type (use .npy, .wav, .csv, .tsv, .edf, .bdf, .hea, or raw samples "
                          "with --raw f32|f64)")
    if kind in ("edf", "bdf", "wfdb"):
        Path(path).stat()  # a missing file is an OSError like any other
        return _checked(MemorySource(_read_edf(path, kind) if kind != "wfdb" else _read_wfdb(path)), kind)
    if kind == "csv":
        data = Path(path).read_bytes()
        if not data:
            raise FormatError("the file is empty (no samples)")
        return _checked(MemorySource(_read_csv(data, Path(path).suffix.lower() == ".tsv")), kind)
    file = open(path, "rb")
    try:
        size = os.fstat(file.fileno()).st_size
        if not size:
            raise FormatError("the file is empty (no samples)")
        if kind == "npy":
            source = _open_npy(file, size, time_axis)
        elif kind == "wav":
            source = _open_wav(file, size)
        else:
            source = _open_raw(file, size, raw_type_of(path, raw))
        return _checked(source, kind)
    except BaseException:
        file.close()
        raise


def _checked(source: Source, kind: str) -> Source:
    if not source.lengths or source.frames == 0:
        source.close()
        raise FormatError("no samples" if kind != "npy" else "the array is empty (no samples)")
    return source


def signal_files(path: str | Path, signal: Signal, kind: str, raw: str | None = None) -> dict[str, bytes]:
    """The files holding `signal` as `kind` at `path` (WFDB: the header and its
    signal file), each name with its bytes, in the order to write them."""
    if kind == "wfdb":
        return _wfdb_files(path, signal)
    return {str(path): signal_bytes(path, signal, kind, raw)}


def signal_bytes(path: str | Path, signal: Signal, kind: str, raw: str | None = None) -> bytes:
    """The file `path` as `kind` holding `signal` (the path only picks the raw type)."""
    if kind == "csv":
        return _csv_bytes(signal)
    if kind in ("edf", "bdf"):
        return _edf_bytes(path, signal, kind)
    samples = signal.samples
    buf = io.BytesIO()
    sink = SampleSink(buf, path, kind, signal.sample_format, signal.channels, len(samples), signal.rate, signal.meta,
                      raw)
    sink.write(0, [samples[:, c] for c in range(signal.channels)])
    sink.finish()
    return buf.getvalue()


STREAMED_KINDS = ("npy", "raw", "wav")


class SampleSink:
    """A .npy, WAV or raw file of `frames` frames written to `out` (an
    object with write and seek) a block of frames at a time, in any order."""

    def __init__(self, out, path: str | Path, kind: str, sample_format: str, channels: int, frames: int,
                 rate: float = 0.0, meta: dict | None = None, raw: str | None = None):
        self.out, self.kind, self.sample_format = out, kind, sample_format
        self.channels, self.frames, self.planar = channels, frames, False
        if kind == "npy":
            self.dtype = _dtype(sample_format)
            layout = (meta or {}).get("npy", {})
            shape = (frames,) if channels == 1 and layout.get("ndim", 1) == 1 else (frames, channels)
            if len(shape) == 2 and layout.get("time_axis") == 1:
                shape, self.planar = (channels, frames), True
            header = _npy_header(self.dtype, shape)
        elif kind == "wav":
            header, self.dtype = _wav_header(sample_format, channels, rate, frames)
        else:
            header, self.dtype = b"", RAW_TYPES[raw_type_of(path, raw)]
        self.start = len(header)
        self.size = self.start + frames * channels * self.dtype.itemsize
        out.seek(0)
        out.write(header)

    def write(self, start: int, columns: list[np.ndarray]) -> None:
        """Frames from `start` on: one array per channel, all of one length."""
        width = self.dtype.itemsize
        if self.planar:
            for c, column in enumerate(columns):
                self.out.seek(self.start + (c * self.frames + start) * width)
                self.out.write(np.ascontiguousarray(column, self.dtype).tobytes())
            return
        self.out.seek(self.start + start * self.channels * width)
        step = max(1, _CHUNK_BYTES // (self.channels * width))
        for first in range(0, len(columns[0]), step):  # interleaved a stretch at a time
            table = np.stack([np.asarray(c[first:first + step]) for c in columns], axis=1)
            if self.kind == "wav" and self.sample_format.startswith("pcm"):
                self.out.write(_float_to_pcm(table, 8 * width))
            else:
                self.out.write(np.ascontiguousarray(table, self.dtype).tobytes())

    def finish(self) -> None:
        self.out.seek(self.size)
        if self.kind == "wav" and self.size & 1:
            self.out.write(b"\0")  # RIFF chunks end on an even offset


def _npy_header(dtype: np.dtype, shape: tuple) -> bytes:
    header = {"descr": np.lib.format.dtype_to_descr(dtype), "fortran_order": False, "shape": shape}
    buf = io.BytesIO()
    try:
        np.lib.format.write_array_header_1_0(buf, header)
    except ValueError:  # a header too long for version 1.0
        buf = io.BytesIO()
        np.lib.format.write_array_header_2_0(buf, header)
    return buf.getvalue()


def as_written(samples: np.ndarray, sample_format: str) -> np.ndarray:
    """The values a file of `sample_format` holds for `samples`, as float64:
    PCM and integers are rounded and clipped to their integers, float32
    rounded to float32."""
    if sample_format.startswith("pcm"):
        full = float(1 << (int(sample_format[3:]) - 1))
        return _pcm_ints(samples, full) / full
    if sample_format in INTEGER_FORMATS:
        return to_integers(samples, sample_format).astype(np.float64)
    if sample_format == "float32":
        limit = float(np.finfo(np.float32).max)
        finite = np.isfinite(samples)
        clipped = np.where(finite, np.clip(samples, -limit, limit), samples)
        return clipped.astype(np.float32).astype(np.float64)
    return np.asarray(samples, np.float64)


def to_physical(signal: Signal) -> Signal:
    """The channels in physical units, as float64, for files that store
    integer counts with a scale (EDF, BDF, WFDB); others unchanged."""
    scaling = signal.meta.get("physical")
    if not scaling:
        return signal
    columns = [np.asarray(c, np.float64) * scale + offset for c, (scale, offset) in zip(signal.columns, scaling)]
    meta = {k: v for k, v in signal.meta.items() if k in ("names", "units", "rates")}
    return Signal(columns, signal.kind, "float64", signal.rate, meta)


def _pcm_ints(samples: np.ndarray, full: float) -> np.ndarray:
    return np.clip(np.rint(np.nan_to_num(samples.astype(np.float64)) * full), -full, full - 1)


def _dtype(sample_format: str) -> np.dtype:
    if sample_format in INTEGER_FORMATS:
        return np.dtype(sample_format)
    return np.dtype(np.float64 if sample_format == "float64" else np.float32)


def _open_npy(file, size: int, time_axis: int | None) -> Source:
    try:
        version = np.lib.format.read_magic(file)
        if version == (1, 0):
            shape, fortran, dtype = np.lib.format.read_array_header_1_0(file)
        elif version == (2, 0):
            shape, fortran, dtype = np.lib.format.read_array_header_2_0(file)
        else:
            raise ValueError(f"format version {version} is not read here (1.0 and 2.0 are)")
    except Exception as exc:  # numpy reports bad files through several exception types
        raise FormatError(f"not a readable .npy file ({exc})") from None
    name = dtype.newbyteorder("=").name if dtype.kind in "fiu" else ""
    if not (name in ("float32", "float64") or name in INTEGER_FORMATS):
        raise FormatError(f"expected a float32, float64 or 8- to 32-bit integer array, got {dtype}")
    if len(shape) not in (1, 2):
        raise FormatError(f"expected a 1-D array (or 2-D, channels along one axis), got shape {shape}")
    count = math.prod(shape)
    if count == 0:
        raise FormatError(f"the array is empty (shape {shape}, no samples)")
    offset = file.tell()
    if size - offset < count * dtype.itemsize:
        raise FormatError(f"not a readable .npy file (the data of shape {shape} is cut short)")
    if time_axis is not None and not -len(shape) <= time_axis < len(shape):
        raise FormatError(f"--time-axis {time_axis} is out of range for an array of shape {shape}")
    axis = 0
    if len(shape) == 2:
        # the longest axis is time (a tie keeps the frames x channels layout)
        axis = time_axis % 2 if time_axis is not None else int(shape[1] > shape[0])
    frames = shape[axis]
    channels = count // frames
    # in memory order: C order with time first, or Fortran order with time last, interleaves the channels
    planar = len(shape) == 2 and (axis == 1) != fortran
    return _FileSource(file, offset, dtype, frames, channels, planar, "npy", name,
                       meta={"npy": {"ndim": len(shape), "time_axis": axis}})


def _open_raw(file, size: int, raw: str) -> Source:
    dtype = RAW_TYPES[raw]
    if size % dtype.itemsize:
        raise FormatError(f"size {size} is not a multiple of {dtype.itemsize} bytes ({raw} samples)")
    return _FileSource(file, 0, dtype, size // dtype.itemsize, 1, False, "raw",
                       "float32" if raw == "f32" else "float64")


# --- CSV -----------------------------------------------------------------

_DELIMITERS = ",;\t"
_TIME_NAME = re.compile(r"^\s*(time|t|times|timestamp|seconds|secs?|s|ms|elapsed|elapsed time)\s*(\(.*\)|\[.*\])?\s*$",
                        re.I)
_INTEGER = re.compile(r"^[+-]?\d+$")


def _sniff(text: str, tab: bool) -> str:
    if tab:
        return "\t"
    sample = "\n".join(text.splitlines()[:20])
    try:
        return csv.Sniffer().sniff(sample, delimiters=_DELIMITERS).delimiter
    except csv.Error:
        first = next((line for line in text.splitlines() if line.strip()), "")
        counts = {d: first.count(d) for d in _DELIMITERS}
        best = max(counts, key=counts.get)
        return best if counts[best] else ","


def _read_csv(data: bytes, tab: bool = False) -> Signal:
    try:
        text = data.decode("utf-8-sig")
    except UnicodeDecodeError:
        raise FormatError("not a text file (invalid UTF-8)") from None
    delimiter = _sniff(text, tab)
    # "1,5;2,25": semicolon files from locales that write a decimal comma
    decimal = "," if delimiter == ";" and re.search(r"\d,\d", text) else "."
    header, rows, width, integers = None, [], None, True
    for number, row in enumerate(csv.reader(io.StringIO(text), delimiter=delimiter), start=1):
        cells = [cell.strip() for cell in row]
        if not any(cells):
            continue
        try:
            values = [float(cell.replace(",", ".") if decimal == "," else cell) for cell in cells]
        except ValueError:
            if not rows and header is None:
                header = cells  # a column header
                continue
            raise FormatError(f"line {number}: not a number in {row!r}") from None
        if width is None:
            width = len(values)
            if header is not None and len(header) != width:
                raise FormatError(f"line {number}: {width} columns, the header names {len(header)}")
        elif len(values) != width:
            raise FormatError(f"line {number}: {len(values)} columns, expected {width}")
        integers = integers and all(_INTEGER.match(cell) for cell in cells)
        rows.append(values)
    if not rows:
        return Signal([], "csv", "float64")
    table = np.array(rows, np.float64)
    time = _time_columns(table, header)
    layout, columns, exact = [], [], []
    for index in range(width):
        if index in time:
            layout.append(["time", len(exact)])
            exact.append(table[:, index])
        else:
            layout.append(["channel", len(columns)])
            columns.append(table[:, index])
    if not columns:
        raise FormatError("no signal columns: every column is a time column")
    fmt = "float64"
    if integers and all(np.abs(c).max() < 2 ** 31 for c in columns):
        fmt = "int32"
    meta = {"csv": {"delimiter": delimiter, "decimal": decimal, "header": header, "layout": layout}}
    if header is not None:
        meta["names"] = [header[i] for i in range(width) if i not in time]
    rate = 0.0
    if time:
        steps = np.diff(exact[0])
        if steps.size and np.ptp(steps) <= 1e-6 * steps.mean():
            rate = float(1.0 / steps.mean())
    return Signal(columns, "csv", fmt, rate, meta, exact)


def drop_columns(signal: Signal, specs: list[str]) -> Signal:
    """`signal` without the CSV columns named (header name, or number from 1)."""
    options = signal.meta.get("csv", {})
    layout, header = options.get("layout", []), options.get("header")
    drop = set()
    for spec in specs:
        if header is not None and spec in header:
            drop.add(header.index(spec))
        elif spec.isdigit() and 1 <= int(spec) <= len(layout):
            drop.add(int(spec) - 1)
        else:
            raise FormatError(f"--drop-column {spec}: no such column (names: {', '.join(header or [])}; "
                              f"numbers 1 to {len(layout)})")
    keep = [i for i in range(len(layout)) if i not in drop]
    columns, exact, kept = [], [], []
    for i in keep:
        kind, index = layout[i]
        if kind == "time":
            kept.append(["time", len(exact)])
            exact.append(signal.exact[index])
        else:
            kept.append(["channel", len(columns)])
            columns.append(signal.columns[index])
    if not columns:
        raise FormatError("no signal columns are left")
    meta = dict(signal.meta)
    meta["csv"] = {**options, "layout": kept, "header": None if header is None else [header[i] for i in keep]}
    if header is not None:
        meta["names"] = [header[i] for i in keep if layout[i][0] == "channel"]
    return Signal(columns, signal.kind, signal.sample_format, signal.rate, meta, exact)


def _time_columns(table: np.ndarray, header: list[str] | None) -> set[int]:
    """Columns holding time stamps: strictly increasing, and either named
    like time or the first of several columns."""
    if table.shape[0] < 2 or table.shape[1] < 2:
        return set()
    found = set()
    for index in range(table.shape[1]):
        named = header is not None and _TIME_NAME.match(header[index])
        if not (named or (index == 0 and header is None)):
            continue
        column = table[:, index]
        if np.all(np.isfinite(column)) and np.all(np.diff(column) > 0):
            found.add(index)
    return found


def _shortest(values: np.ndarray, sample_format: str) -> list[str]:
    """Each value as the shortest text that reads back to the same value: as
    float32 when the value is one (what the codec gives back), else as
    float64; integers as integers; NaN and infinities as nan, inf, -inf."""
    if sample_format in INTEGER_FORMATS:
        return [str(v) for v in values.astype(np.int64).tolist()]
    values = np.asarray(values, np.float64)
    single = values.astype(np.float32)
    with np.errstate(invalid="ignore"):
        narrow = bool(np.all((single.astype(np.float64) == values) | ~np.isfinite(values)))
    if not narrow:
        return [repr(v) for v in values.tolist()]
    text = [None] * values.size
    todo = np.arange(values.size)
    floats = values.tolist()
    # %g drops trailing zeros, and a float32 lies so close to its shortest
    # text that 6 digits give any text of up to 6; 9 digits always suffice
    for digits in range(6, 10):
        tried = [f"{floats[i]:.{digits}g}" for i in todo]
        back = np.array(tried, np.float64).astype(np.float32)
        with np.errstate(invalid="ignore"):
            same = (back == single[todo]) | (np.isnan(back) & np.isnan(single[todo]))
        for position in np.flatnonzero(same):
            text[todo[position]] = tried[position]
        todo = todo[~same]
        if not todo.size:
            break
    return [t.replace("e+", "e") for t in text]


def _csv_bytes(signal: Signal) -> bytes:
    options = signal.meta.get("csv", {})
    delimiter, decimal = options.get("delimiter", ","), options.get("decimal", ".")
    layout = options.get("layout")
    exact = signal.exact
    # a layout that does not name every channel and time column once is not used
    if not layout or sorted(i for kind, i in layout if kind == "channel") != list(range(signal.channels)) or \
            sorted(i for kind, i in layout if kind == "time") != list(range(len(exact))):
        layout, exact = [["channel", c] for c in range(signal.channels)], []
    length = len(signal.columns[0])
    if any(len(c) != length for c in list(signal.columns) + list(exact)):
        raise FormatError("the columns differ in length: a CSV file needs one length")
    texts = []
    for kind, index in layout:
        if kind == "time":
            texts.append([repr(v) for v in np.asarray(exact[index], np.float64).tolist()])
        else:
            texts.append(_shortest(np.asarray(signal.columns[index]), signal.sample_format))
    if decimal == ",":
        texts = [[t.replace(".", ",") for t in column] for column in texts]
    buf = io.StringIO()
    writer = csv.writer(buf, delimiter=delimiter, lineterminator="\n")
    header = options.get("header") if options.get("layout") == layout else signal.meta.get("names")
    if header:
        writer.writerow(header)
    writer.writerows(zip(*texts))
    return buf.getvalue().encode()


# --- WAV -----------------------------------------------------------------

_PCM, _FLOAT, _EXTENSIBLE = 1, 3, 0xFFFE


def _chunks(file, size: int) -> dict[bytes, tuple[int, int]]:
    """The top-level chunks of a RIFF/WAVE file (first of each id): where each body starts and its size."""
    file.seek(0)
    head = file.read(12)
    if len(head) < 12 or head[:4] != b"RIFF" or head[8:12] != b"WAVE":
        raise FormatError("not a WAV file (no RIFF/WAVE header)")
    chunks, offset = {}, 12
    while offset + 8 <= size:
        file.seek(offset)
        cid, length = struct.unpack("<4sI", file.read(8))
        left = size - offset - 8
        if left < length:
            raise FormatError(f"truncated WAV: chunk {cid!r} needs {length} bytes, {left} left")
        chunks.setdefault(cid, (offset + 8, length))
        offset += 8 + length + (length & 1)
    for needed in (b"fmt ", b"data"):
        if needed not in chunks:
            raise FormatError(f"WAV file has no {needed.decode().strip()!r} chunk")
    return chunks


def _open_wav(file, size: int) -> Source:
    chunks = _chunks(file, size)
    at, length = chunks[b"fmt "]
    file.seek(at)
    fmt = file.read(length)
    if len(fmt) < 16:
        raise FormatError("WAV 'fmt' chunk is too short")
    tag, channels, rate, _byte_rate, align, bits = struct.unpack_from("<HHIIHH", fmt)
    plain_pcm = tag == _PCM
    if tag == _EXTENSIBLE:
        if len(fmt) < 26:
            raise FormatError("WAV extensible 'fmt' chunk is too short")
        tag = struct.unpack_from("<H", fmt, 24)[0]  # first field of the sub-format GUID
    if channels == 0:
        raise FormatError("WAV file declares 0 channels")
    width = bits // 8
    # plain PCM frames are channels x width bytes whatever the block align says
    if not (plain_pcm and bits in (8, 16, 24, 32)) and (
            tag not in (_PCM, _FLOAT) or bits % 8 or align != channels * width or
            (tag == _FLOAT and bits not in (32, 64)) or (tag == _PCM and bits not in (8, 16, 24, 32))):
        raise FormatError(f"unsupported WAV encoding (format {tag}, {bits} bits, block align {align})")
    at, length = chunks[b"data"]
    frames = length // (channels * width)
    if tag == _FLOAT:
        return _FileSource(file, at, np.dtype(f"<f{width}"), frames, channels, False, "wav",
                           "float32" if bits == 32 else "float64", float(rate))
    return _FileSource(file, at, np.dtype(f"V{width}"), frames, channels, False, "wav", f"pcm{bits}", float(rate),
                       convert=_pcm_to_float)


def _pcm_to_float(raw: bytes, width: int, frames: int, channels: int) -> np.ndarray:
    if width == 1:
        ints = np.frombuffer(raw, np.uint8).astype(np.int32) - 128
    elif width == 3:
        b = np.frombuffer(raw, np.uint8).reshape(-1, 3).astype(np.int32)
        ints = b[:, 0] | (b[:, 1] << 8) | (b[:, 2] << 16)
        ints = np.where(ints >= 1 << 23, ints - (1 << 24), ints)
    else:
        ints = np.frombuffer(raw, f"<i{width}")
    return (ints.astype(np.float64) / float(1 << (8 * width - 1))).reshape(frames, channels)


def _float_to_pcm(samples: np.ndarray, bits: int) -> bytes:
    ints = _pcm_ints(samples, float(1 << (bits - 1))).astype(np.int64)
    if bits == 8:
        return (ints + 128).astype(np.uint8).tobytes()
    if bits == 24:
        u = ints.astype("<i4").view(np.uint8).reshape(-1, 4)[:, :3]
        return np.ascontiguousarray(u).tobytes()
    return ints.astype(f"<i{bits // 8}").tobytes()


def _wav_header(fmt: str, channels: int, rate: float, frames: int) -> tuple[bytes, np.dtype]:
    """The bytes before the samples of a WAV file, and the type of one sample there."""
    if not 0 < rate < 1 << 32:
        raise FormatError("a sample rate is needed to write WAV (give --rate)")
    if rate != int(rate):
        raise FormatError(f"WAV holds whole sample rates only, this signal has {rate:g} Hz (give --rate)")
    rate = int(rate)
    if fmt in INTEGER_FORMATS:
        raise FormatError(f"WAV does not hold {fmt} samples: write .npy, .csv or raw")
    width = int(fmt[3:]) // 8 if fmt.startswith("pcm") else 8 if fmt == "float64" else 4
    if rate * channels * width >= 1 << 32:
        raise FormatError(f"a sample rate of {rate} Hz is too high for a WAV file of {channels} "
                          f"channel(s) of {8 * width} bits (the byte rate must fit 32 bits)")
    align = width * channels
    length = frames * align
    if fmt.startswith("pcm"):
        chunks = [b"fmt ", struct.pack("<IHHIIHH", 16, _PCM, channels, rate, rate * align, align, 8 * width)]
        dtype = np.dtype(f"V{width}")
    else:
        chunks = [b"fmt ", struct.pack("<IHHIIHHH", 18, _FLOAT, channels, rate, rate * align, align, 8 * width, 0),
                  b"fact", struct.pack("<II", 4, frames)]
        dtype = np.dtype(f"<f{width}")
    chunks += [b"data", struct.pack("<I", length)]
    content = 4 + sum(map(len, chunks)) + length + (length & 1)
    if content >= 1 << 32:
        raise FormatError("too much data for a WAV file")
    return b"RIFF" + struct.pack("<I", content) + b"WAVE" + b"".join(chunks), dtype


# --- EDF, EDF+, BDF (pyedflib) and WFDB (wfdb) -----------------------------
# The digital values are what these files store: they are the samples
# compressed (counts), and the scaling to physical units is kept beside them.

def _library(name: str):
    try:
        return __import__(name)
    except ImportError:
        raise FormatError(f"this file type needs the {name} package: {_INSTALL}") from None


def _plain(value):
    """A header value as JSON can hold it."""
    if hasattr(value, "isoformat"):
        return value.isoformat()
    if isinstance(value, bytes):
        return value.decode("latin-1")
    if isinstance(value, (np.integer, np.floating)):
        return value.item()
    return value


def _read_edf(path, kind: str) -> Signal:
    pyedflib = _library("pyedflib")
    try:
        reader = pyedflib.EdfReader(str(path))
    except OSError as exc:
        raise FormatError(f"not a readable {kind.upper()} file ({exc})") from None
    try:
        count = reader.signals_in_file
        headers = [{k: _plain(v) for k, v in h.items()} for h in reader.getSignalHeaders()]
        columns = [np.asarray(reader.readSignal(i, digital=True)) for i in range(count)]
        header = {k: _plain(v) for k, v in reader.getHeader().items()}
        onsets, durations, texts = reader.readAnnotations()
        annotations = [[float(o), float(d), str(t)] for o, d, t in zip(onsets, durations, texts)]
        info = {"file_type": int(reader.filetype), "record_duration": float(reader.datarecord_duration),
                "header": header, "signals": headers, "annotations": annotations}
    finally:
        reader.close()
    rates = [float(h.get("sample_frequency", h.get("sample_rate"))) for h in headers]
    physical = []
    for h in headers:
        scale = (h["physical_max"] - h["physical_min"]) / (h["digital_max"] - h["digital_min"])
        physical.append([scale, h["physical_min"] - h["digital_min"] * scale])
    fmt = "int16" if kind == "edf" else "int32"
    meta = {"names": [h["label"] for h in headers], "units": [h["dimension"] for h in headers], "rates": rates,
            "physical": physical, "edf": info}
    rate = rates[0] if rates and len(set(rates)) == 1 else 0.0
    return Signal([to_integers(c, fmt) for c in columns], kind, fmt, rate, meta)


def _edf_bytes(path, signal: Signal, kind: str) -> bytes:
    info = signal.meta.get("edf")
    if signal.kind not in ("edf", "bdf") or not info or not isinstance(info.get("signals"), list) or \
            len(info["signals"]) != signal.channels:
        raise FormatError(f"{kind.upper()} output needs an archive made from an EDF or BDF file")
    if not (all(isinstance(h, dict) for h in info["signals"]) and isinstance(info.get("header"), dict)
            and {"file_type", "record_duration", "annotations"} <= info.keys()):
        raise FormatError(f"cannot write {kind.upper()}: the archive's EDF header is damaged")
    pyedflib = _library("pyedflib")
    file_type = info["file_type"]
    if (kind == "bdf") != (signal.kind == "bdf"):
        raise FormatError(f"this archive holds {signal.kind.upper()} samples: write a .{signal.kind} file")
    from datetime import datetime
    header = dict(info["header"])
    for key in ("startdate", "birthdate"):
        if isinstance(header.get(key), str) and header[key]:
            try:
                header[key] = datetime.fromisoformat(header[key])
            except ValueError:
                pass
    folder = tempfile.mkdtemp(prefix=".kestrine-", dir=os.path.dirname(os.path.abspath(path)))
    try:
        name = os.path.join(folder, "out." + kind)
        writer = pyedflib.EdfWriter(name, signal.channels, file_type=file_type)
        try:
            writer.setSignalHeaders([dict(h) for h in info["signals"]])
            writer.setHeader(header)
            writer.setDatarecordDuration(info["record_duration"])
            for onset, duration, text in info["annotations"]:
                writer.writeAnnotation(onset, duration, text)
            limits = [(h["digital_min"], h["digital_max"]) for h in info["signals"]]
            writer.writeSamples([np.clip(np.asarray(c, np.int32), lo, hi) for c, (lo, hi) in
                                 zip(signal.columns, limits)], digital=True)
        finally:
            writer.close()
        return Path(name).read_bytes()
    except (OSError, ValueError, TypeError, KeyError) as exc:
        raise FormatError(f"cannot write {kind.upper()} ({exc})") from None
    finally:
        shutil.rmtree(folder, ignore_errors=True)


# the digital range of each WFDB storage format; its lowest value marks a missing sample
_WFDB_BITS = {"8": 8, "16": 16, "24": 24, "32": 32, "61": 16, "80": 8, "160": 16, "212": 12, "310": 10, "311": 10,
              "508": 8, "516": 16, "524": 24}


def _read_wfdb(path) -> Signal:
    wfdb = _library("wfdb")
    base = str(Path(path).with_suffix(""))
    try:
        record = wfdb.rdrecord(base, physical=False)
    except Exception as exc:  # wfdb reports bad records through many exception types
        raise FormatError(f"not a readable WFDB record ({type(exc).__name__}: {exc})") from None
    if record.d_signal is None or record.n_sig == 0:
        raise FormatError("the WFDB record has no signals")
    if any(s != 1 for s in (record.samps_per_frame or [1])):
        raise FormatError("multi-frequency WFDB records (several samples per frame) are not supported")
    digital = np.asarray(record.d_signal)
    gains, baselines = list(map(float, record.adc_gain)), list(map(int, record.baseline))
    info = {"record_name": record.record_name, "files": sorted(set(record.file_name)), "fmt": list(record.fmt), "adc_gain": gains, "baseline": baselines,
            "comments": list(record.comments or []),
            "base_time": _plain(record.base_time) if record.base_time is not None else None,
            "base_date": _plain(record.base_date) if record.base_date is not None else None}
    fs = float(record.fs)
    meta = {"names": list(record.sig_name), "units": list(record.units), "rates": [fs] * record.n_sig,
            "physical": [[1 / g if g else 1.0, -b / g if g else 0.0] for g, b in zip(gains, baselines)],
            "wfdb": info}
    return Signal([digital[:, c].astype(np.int32) for c in range(record.n_sig)], "wfdb", "int32", fs, meta)


def _wfdb_files(path, signal: Signal) -> dict[str, bytes]:
    info = signal.meta.get("wfdb")
    if signal.kind != "wfdb" or not info or not isinstance(info.get("fmt"), list) or len(info["fmt"]) != signal.channels:
        raise FormatError("WFDB output needs an archive made from a WFDB record")
    wfdb = _library("wfdb")
    target = Path(path)
    name = target.stem
    if not re.fullmatch(r"[-\w]+", name):
        raise FormatError(f"{name!r} is not a WFDB record name (letters, digits, - and _)")
    from datetime import date, time
    digital = []
    for column, fmt in zip(signal.columns, info["fmt"]):
        bits = _WFDB_BITS.get(str(fmt), 32)
        low, high = -(1 << (bits - 1)), (1 << (bits - 1)) - 1
        column = np.asarray(column, np.int64)
        missing = column == low  # kept exactly (stored as the fill value): still missing
        digital.append(np.where(missing, low, np.clip(column, low + 1, high)))
    folder = tempfile.mkdtemp(prefix=".kestrine-", dir=str(target.parent.resolve()))
    try:
        wfdb.wrsamp(name, fs=signal.rate, units=signal.meta["units"], sig_name=signal.meta["names"],
                    d_signal=np.stack(digital, axis=1).astype(np.int32), fmt=list(info["fmt"]),
                    adc_gain=info["adc_gain"], baseline=info["baseline"], comments=info["comments"] or None,
                    base_time=time.fromisoformat(info["base_time"]) if info["base_time"] else None,
                    base_date=date.fromisoformat(info["base_date"]) if info["base_date"] else None,
                    write_dir=folder)
        written = sorted(Path(folder).iterdir(), key=lambda p: p.suffix == ".hea")  # the header last
        return {str(target.with_name(p.name)): p.read_bytes() for p in written}
    except Exception as exc:  # wfdb reports what it cannot write through many exception types
        raise FormatError(f"cannot write WFDB ({type(exc).__name__}: {exc})") from None
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def wfdb_fill_values(signal: Signal) -> list[float | None]:
    """Per channel, the digital value that marks a missing sample in a WFDB record (kept exact)."""
    info = signal.meta.get("wfdb") if signal.kind == "wfdb" else None
    if not info:
        return [None] * signal.channels
    return [float(-(1 << (_WFDB_BITS.get(str(f), 32) - 1))) for f in info["fmt"]]
