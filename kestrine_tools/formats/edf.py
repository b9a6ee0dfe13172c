"""EDF, EDF+ and BDF files through pyedflib. The digital values are what
these files store: they are the samples compressed (counts), and the scaling
to physical units is kept beside them."""
from __future__ import annotations

import os
import shutil
import tempfile
from pathlib import Path

import numpy as np

from ..errors import DamagedError, OutputError, UnsupportedError, UsageError
from ..signal.prepare import to_integers
from .base import MemorySource, Signal, library, plain

KINDS = ("edf", "bdf")
EXTENSIONS = {".edf": "edf", ".bdf": "bdf"}
STREAMED = False


def open_path(path, kind: str, raw: str | None, time_axis: int | None) -> MemorySource:
    Path(path).stat()  # a missing file is an OSError like any other
    return MemorySource(read_edf(path, kind))


def files(path, signal: Signal, kind: str, raw: str | None = None) -> dict[str, bytes]:
    return {str(path): edf_bytes(path, signal, kind)}


def read_edf(path, kind: str) -> Signal:
    pyedflib = library("pyedflib")
    try:
        reader = pyedflib.EdfReader(str(path))
    except OSError as exc:
        raise DamagedError(f"not a readable {kind.upper()} file ({exc})") from None
    try:
        count = reader.signals_in_file
        headers = [{k: plain(v) for k, v in h.items()} for h in reader.getSignalHeaders()]
        columns = [np.asarray(reader.readSignal(i, digital=True)) for i in range(count)]
        header = {k: plain(v) for k, v in reader.getHeader().items()}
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


def edf_bytes(path, signal: Signal, kind: str) -> bytes:
    info = signal.meta.get("edf")
    if signal.kind not in ("edf", "bdf") or not info or not isinstance(info.get("signals"), list) or \
            len(info["signals"]) != signal.channels:
        raise UsageError(f"{kind.upper()} output needs an archive made from an EDF or BDF file")
    if not (all(isinstance(h, dict) for h in info["signals"]) and isinstance(info.get("header"), dict)
            and {"file_type", "record_duration", "annotations"} <= info.keys()):
        raise UnsupportedError(f"cannot write {kind.upper()}: the archive's EDF header is damaged")
    pyedflib = library("pyedflib")
    file_type = info["file_type"]
    if (kind == "bdf") != (signal.kind == "bdf"):
        raise UsageError(f"this archive holds {signal.kind.upper()} samples: write a .{signal.kind} file")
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
        raise OutputError(f"cannot write {kind.upper()} ({exc})") from None
    finally:
        shutil.rmtree(folder, ignore_errors=True)
