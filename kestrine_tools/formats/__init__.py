"""The signal files the command-line tool reads and writes.

One module per format behind one small contract, and this registry:

- `KINDS`, `EXTENSIONS` (suffix to kind) and `STREAMED` (written a block
  at a time through `sink.SampleSink`);
- reading: `open_file(file, size, path, kind, raw, time_axis)` for formats
  read a stretch at a time from an open file, or `open_path(path, kind, raw,
  time_axis)` for formats a library reads whole; either gives a `Source`,
  whose `paths` are the file named and, where a format has them,
  `companions(path, source)`: the other files it read (WFDB signal files);
- writing (formats that are not streamed): `files(path, signal, kind, raw)`,
  each file's name with its bytes, in the order to write them.
"""
from __future__ import annotations

import os
from pathlib import Path

from ..errors import DamagedError, UsageError
from . import csv, edf, npy, raw, sink, wav, wfdb
from .base import INTEGER_FORMATS, MemorySource, Signal, Source, as_written, full_scale, is_pcm, to_physical
from .csv import drop_columns, exact_values
from .raw import RAW_TYPES
from .sink import SampleSink
from .wfdb import wfdb_fill_values

__all__ = ["INTEGER_FORMATS", "RAW_TYPES", "STREAMED_KINDS", "MemorySource", "SampleSink", "Signal", "Source",
           "as_written", "drop_columns", "exact_values", "full_scale", "is_pcm", "kind_of", "open_source",
           "read_signal", "signal_files", "sliced", "to_physical", "wfdb_fill_values"]

_MODULES = (npy, wav, raw, csv, edf, wfdb)
FORMATS = {kind: module for module in _MODULES for kind in module.KINDS}
EXTENSIONS = {suffix: kind for module in _MODULES for suffix, kind in module.EXTENSIONS.items()}
STREAMED_KINDS = tuple(kind for kind, module in FORMATS.items() if module.STREAMED)


def kind_of(path: str | Path, raw_type: str | None = None) -> str | None:
    if raw_type is not None:
        return "raw"
    return EXTENSIONS.get(Path(path).suffix.lower())


def open_source(path: str | Path, raw_type: str | None = None, time_axis: int | None = None) -> Source:
    """The signal in `path`, read block by block where its format allows."""
    kind = kind_of(path, raw_type)
    if kind is None:
        raise UsageError("unknown input type (use .npy, .wav, .csv, .tsv, .edf, .bdf, .hea, or raw samples "
                         "with --raw f32|f64)")
    module = FORMATS[kind]
    if not hasattr(module, "open_file"):
        return _checked(module.open_path(path, kind, raw_type, time_axis), kind, path)
    file = open(path, "rb")
    try:
        size = os.fstat(file.fileno()).st_size
        if not size:
            raise DamagedError("the file is empty (no samples)")
        return _checked(module.open_file(file, size, path, kind, raw_type, time_axis), kind, path)
    except BaseException:
        file.close()
        raise


def _checked(source: Source, kind: str, path) -> Source:
    if not source.lengths or source.frames == 0:
        source.close()
        raise DamagedError("no samples" if kind != "npy" else "the array is empty (no samples)")
    source.paths = [str(path)] + [str(p) for p in getattr(FORMATS[kind], "companions", _none)(path, source)]
    return source


def _none(path, source: Source) -> list:
    return []


def read_signal(path: str | Path, raw_type: str | None = None, time_axis: int | None = None) -> Signal:
    with open_source(path, raw_type, time_axis) as source:
        return source.signal()


def signal_files(path: str | Path, signal: Signal, kind: str, raw_type: str | None = None,
                 notes: list | None = None) -> dict[str, bytes]:
    """The files holding `signal` as `kind` at `path` (WFDB: the header and its
    signal files), each name with its bytes, in the order to write them.
    What the file cannot keep as it was is added to `notes`, a line each."""
    module = FORMATS[kind]
    if module.STREAMED:
        return sink.files(path, signal, kind, raw_type)
    return module.files(path, signal, kind, raw_type, notes)


def sliced(signal: Signal, start: int, stop: int) -> Signal:
    """`signal`, holding samples [start, stop) of a recording, with the
    metadata of a file of its own: a start time `start` samples later and
    its annotations moved with it, those outside dropped (EDF, WFDB)."""
    module = FORMATS.get(signal.kind)
    return module.sliced(signal, start, stop) if hasattr(module, "sliced") else signal
