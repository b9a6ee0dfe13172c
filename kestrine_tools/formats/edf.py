"""EDF, EDF+ and BDF files through pyedflib. The digital values are what
these files store: they are the samples compressed (counts), and the scaling
to physical units is kept beside them.

The sample width comes from the file (a BDF file named .edf is BDF). The
header's text is kept as written (`-12.0500` stays `-12.0500`): pyedflib
formats numbers its own way, so the header it writes takes back every field
of the original that the output does not change on purpose (start and
record count of a slice). pyedflib's warnings stay out of the output; what a
writer cannot keep is said in one line (`notes`). A written file is checked
against the size its header promises before it is handed on: pyedflib loses
the error of its last flush on a full disk."""
from __future__ import annotations

import os
import re
import shutil
import tempfile
import warnings
from datetime import datetime, timedelta
from pathlib import Path

import numpy as np

from ..errors import DamagedError, OutputError, UnsupportedError, UsageError
from ..signal.prepare import to_integers
from .base import MemorySource, Signal, library, plain

KINDS = ("edf", "bdf")
EXTENSIONS = {".edf": "edf", ".bdf": "bdf"}
STREAMED = False

# pyedflib's file types: EDF, EDF+, BDF, BDF+
_BDF_TYPES = (2, 3)
_WIDTH = {"edf": 2, "bdf": 3}
_EDF_LIMITS = (-32768, 32767)


def open_path(path, kind: str, raw: str | None, time_axis: int | None) -> MemorySource:
    Path(path).stat()  # a missing file is an OSError like any other
    return MemorySource(read_edf(path, kind))


def files(path, signal: Signal, kind: str, raw: str | None = None, notes: list | None = None) -> dict[str, bytes]:
    return {str(path): edf_bytes(path, signal, kind, notes)}


def sliced(signal: Signal, start: int, stop: int) -> Signal:
    """The recording's samples [start, stop) as a file of their own: it starts
    `start` samples later (EDF+ to the sub-second), its annotations move with
    it and those outside the slice are dropped."""
    info = signal.meta.get("edf")
    if not isinstance(info, dict) or not signal.rate or not isinstance(info.get("header"), dict):
        return signal
    offset, length = start / signal.rate, (stop - start) / signal.rate
    header = dict(info["header"])
    if start and isinstance(header.get("startdate"), str):
        try:
            header["startdate"] = (datetime.fromisoformat(header["startdate"]) + timedelta(seconds=offset)).isoformat()
        except (ValueError, OverflowError):
            pass
    try:
        annotations = [[onset - offset, duration, text] for onset, duration, text in info.get("annotations", [])
                       if 0 <= onset - offset < length]
    except (TypeError, ValueError):  # a damaged list: the writer refuses it in one line
        return signal
    info = {**info, "header": header, "annotations": annotations, "sliced": True}
    return Signal(signal.columns, signal.kind, signal.sample_format, signal.rate, {**signal.meta, "edf": info},
                  signal.exact)


def read_edf(path, kind: str) -> Signal:
    pyedflib = library("pyedflib")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # header decoding fallbacks: the values read are what counts
        try:
            reader = pyedflib.EdfReader(str(path))
        except OSError as exc:
            raise DamagedError(f"not a readable {kind.upper()} file ({exc})") from None
        try:
            kind = "bdf" if int(reader.filetype) in _BDF_TYPES else "edf"  # the file says, not its name
            count = reader.signals_in_file
            headers = [{k: plain(v) for k, v in h.items()} for h in reader.getSignalHeaders()]
            columns = [np.asarray(reader.readSignal(i, digital=True)) for i in range(count)]
            header = {k: plain(v) for k, v in reader.getHeader().items()}
            # the start to the sub-second (EDF+), in units of 100 ns (pyedflib's own date scales it wrongly)
            start = datetime(reader.startdate_year, reader.startdate_month, reader.startdate_day,
                             reader.starttime_hour, reader.starttime_minute, reader.starttime_second)
            header["startdate"] = (start + timedelta(microseconds=int(reader.starttime_subsecond) // 10)).isoformat()
            onsets, durations, texts = reader.readAnnotations()
            annotations = [[float(o), float(d), str(t)] for o, d, t in zip(onsets, durations, texts)]
            info = {"file_type": int(reader.filetype), "record_duration": float(reader.datarecord_duration),
                    "header": header, "signals": headers, "annotations": annotations}
        finally:
            reader.close()
    fields = _header_fields(path, kind, info, columns)
    if fields:
        info["fields"] = fields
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


def _header_fields(path, kind: str, info: dict, columns: list) -> dict[str, str]:
    """The header fields pyedflib would write otherwise than the file has
    them: a trial of the first data record, written to a scratch folder."""
    with open(path, "rb") as file:
        original = file.read(256 * 257)
    per_record = [max(1, round(rate * info["record_duration"])) for rate in
                  (float(h.get("sample_frequency", 0) or 0) for h in info["signals"])]
    first = [np.asarray(c[:n]) for c, n in zip(columns, per_record)]
    try:
        trial = _write(os.path.join(tempfile.gettempdir(), "trial"), kind, info["file_type"], info, first, None)
    except OutputError:
        return {}
    return _as_written(original, trial)


# --- the header as text -------------------------------------------------------
# The fixed part: (name, width); then per signal, each field for every signal in turn.
_FIXED = (("version", 8), ("patient", 80), ("recording", 80), ("startdate", 8), ("starttime", 8), ("bytes", 8),
          ("reserved", 44), ("records", 8), ("duration", 8), ("signals", 4))
_PER_SIGNAL = (("label", 16), ("transducer", 80), ("dimension", 8), ("physical_min", 8), ("physical_max", 8),
               ("digital_min", 8), ("digital_max", 8), ("prefilter", 80), ("samples", 8), ("reserved", 32))
_LAYOUT = ("bytes", "duration", "signals", "samples")  # what decides where the data records' bytes lie


def _header_text(data: bytes) -> str | None:
    """A file's header (latin-1), or None when it is not whole."""
    try:
        count = int(data[252:256].decode("ascii"))
    except ValueError:
        return None
    size = 256 * (count + 1)
    return data[:size].decode("latin-1") if count > 0 and len(data) >= size else None


def _fields(text: str) -> list[tuple[str, int, int]]:
    """(name, start, end) of every field of a header text."""
    fields, at = [], 0
    for name, width in _FIXED:
        fields.append((name, at, at + width))
        at += width
    count = int(text[252:256])
    for name, width in _PER_SIGNAL:
        for _ in range(count):
            fields.append((name, at, at + width))
            at += width
    return fields


def _same_layout(one: str, other: str) -> bool:
    try:
        fields = _fields(one)
        return fields == _fields(other) and all(float(one[a:b]) == float(other[a:b]) for name, a, b in fields
                                                if name in _LAYOUT)
    except ValueError:
        return False


def _as_written(original: bytes, trial: bytes) -> dict[str, str]:
    """The header fields the file wrote otherwise than pyedflib writes them
    (by position), for records laid out alike; the record count aside."""
    text, ours = _header_text(original), _header_text(trial)
    if text is None or ours is None or not _same_layout(text, ours):
        return {}
    return {str(a): text[a:b] for name, a, b in _fields(text) if name != "records" and text[a:b] != ours[a:b]}


def _restore(written: bytes, fields: dict, keep: tuple = ()) -> bytes | None:
    """`written` with its header's fields as the original wrote them, or
    None where its records are laid out otherwise."""
    text = _header_text(written)
    if text is None:
        return None
    names = {str(a): (name, b) for name, a, b in _fields(text)}
    header = bytearray(written[:len(text)])
    for at, value in fields.items():
        name, end = names.get(at, ("", 0))
        if not name or not isinstance(value, str) or end - int(at) != len(value):
            return None
        if name not in keep:
            try:
                header[int(at):end] = value.encode("latin-1")
            except UnicodeEncodeError:
                return None
    if not _same_layout(header.decode("latin-1"), text):
        return None
    return bytes(header) + written[len(text):]


def _expected_size(data: bytes, width: int) -> int | None:
    """The size a written file's header promises: header bytes + records x record bytes."""
    text = _header_text(data)
    if text is None:
        return None
    try:
        records = int(text[236:244])
        samples = sum(int(text[a:b]) for name, a, b in _fields(text) if name == "samples")
        return int(text[184:192]) + records * samples * width if records >= 0 else None
    except ValueError:
        return None


# --- writing ------------------------------------------------------------------

def _start(header: dict) -> dict:
    header = dict(header)
    for key in ("startdate", "birthdate"):
        if isinstance(header.get(key), str) and header[key]:
            try:
                header[key] = datetime.fromisoformat(header[key])
            except ValueError:
                pass
    return header


_TIMEKEEPING = re.compile(rb"\+(\d+(?:\.\d*)?)\x14\x14")


def _subsecond_start(data: bytes, width: int, fraction: float) -> bytes | None:
    """An EDF+/BDF+ file as pyedflib wrote it, its records marked to start
    `fraction` of a second after the header's time (the first annotation of
    each record), or None where the annotation signal has no room for it."""
    text = _header_text(data)
    fields = _fields(text)
    labels = [text[a:b].strip() for name, a, b in fields if name == "label"]
    samples = [int(text[a:b]) for name, a, b in fields if name == "samples"]
    size, records = sum(samples) * width, int(text[236:244])
    out = bytearray(data)
    for index, label in enumerate(labels):
        if label not in ("EDF Annotations", "BDF Annotations"):
            continue
        at, length = len(text) + sum(samples[:index]) * width, samples[index] * width
        for record in range(records):
            start = at + record * size
            block = bytes(out[start:start + length])
            found = _TIMEKEEPING.match(block)
            if found is None:
                return None
            onset = f"+{float(found.group(1)) + fraction:.7f}".rstrip("0").rstrip(".").encode()
            grown = onset + block[found.end(1):]
            if any(grown[length:]):
                return None
            out[start:start + length] = grown[:length]
        return bytes(out)
    return None


def _write(path, kind: str, file_type: int, info: dict, columns: list, notes: list | None) -> bytes:
    """The bytes pyedflib writes for `columns` (digital values), made in a
    folder beside `path` (the same disk), its warnings kept out."""
    pyedflib = library("pyedflib")
    limits = [(h["digital_min"], h["digital_max"]) for h in info["signals"]]
    folder = tempfile.mkdtemp(prefix=".kestrine-", dir=os.path.dirname(os.path.abspath(path)))
    name = os.path.join(folder, "out." + kind)
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            writer = pyedflib.EdfWriter(name, len(columns), file_type=file_type)
            try:
                header = _start(info["header"])
                fraction = 0.0
                if isinstance(header.get("startdate"), datetime):
                    # pyedflib keeps whole seconds: the fraction goes into the records (below)
                    fraction = header["startdate"].microsecond / 1e6
                    header["startdate"] = header["startdate"].replace(microsecond=0)
                writer.setSignalHeaders([dict(h) for h in info["signals"]])
                writer.setHeader(header)
                writer.setDatarecordDuration(info["record_duration"])
                for onset, duration, text in info["annotations"]:  # onsets count from the header's time
                    writer.writeAnnotation(onset + fraction, duration, text)
                writer.writeSamples([np.clip(np.asarray(c, np.int32), lo, hi) for c, (lo, hi) in
                                     zip(columns, limits)], digital=True)
            finally:
                writer.close()
        if notes is not None:
            notes.extend(str(w.message).split("\n")[0] for w in caught if "precision" in str(w.message))
        data = Path(name).read_bytes()
    except (OSError, ValueError, TypeError, KeyError, AssertionError) as exc:
        # name the output, not the folder it was made in
        message = str(exc).replace(name, str(path)).replace(folder, os.path.dirname(os.path.abspath(path)))
        raise OutputError(f"cannot write {kind.upper()} ({message})") from None
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    if fraction and _expected_size(data, _WIDTH[kind]) == len(data):
        marked = _subsecond_start(data, _WIDTH[kind], fraction) if file_type in (1, 3) else None
        if marked is None and notes is not None:
            notes.append(f"the start's fraction of a second ({fraction:g} s) is not kept: "
                         f"{'plain ' if file_type not in (1, 3) else ''}{kind.upper()} has no room for it")
        data = marked or data
    return data


def edf_bytes(path, signal: Signal, kind: str, notes: list | None = None) -> bytes:
    """The file `path` holds for `signal` as `kind` (edf or bdf). An EDF
    archive is written as BDF as it is; a BDF archive as EDF only when every
    channel's digital range fits 16 bits."""
    info = signal.meta.get("edf")
    if signal.kind not in ("edf", "bdf") or not info or not isinstance(info.get("signals"), list) or \
            len(info["signals"]) != signal.channels:
        raise UsageError(f"{kind.upper()} output needs an archive made from an EDF or BDF file")
    if not (all(isinstance(h, dict) for h in info["signals"]) and isinstance(info.get("header"), dict)
            and {"file_type", "record_duration", "annotations"} <= info.keys()):
        raise UnsupportedError(f"cannot write {kind.upper()}: the archive's EDF header is damaged")
    limits = [(h.get("digital_min"), h.get("digital_max")) for h in info["signals"]]
    if kind == "edf" and signal.kind == "bdf" and not all(
            isinstance(lo, int) and isinstance(hi, int) and _EDF_LIMITS[0] <= lo and hi <= _EDF_LIMITS[1]
            for lo, hi in limits):
        raise UsageError("this archive holds 24-bit BDF counts, which EDF's 16 bits do not hold: "
                         "write a .bdf file")
    file_type = (2 if kind == "bdf" else 0) + (int(info["file_type"]) in (1, 3))
    header_notes = []
    data = _write(path, kind, file_type, info, signal.columns, header_notes)
    expected = _expected_size(data, _WIDTH[kind])
    if expected is None or len(data) != expected:
        raise OutputError(f"the {kind.upper()} file came out cut short ({len(data)} bytes, its header promises "
                          f"{expected if expected is not None else 'more'}): is the disk full?")
    fields = info.get("fields") if file_type == info["file_type"] else None
    if isinstance(fields, dict) and fields:
        restored = _restore(data, fields, ("startdate", "starttime") if info.get("sliced") else ())
        if restored is not None:
            return restored
    elif file_type == info["file_type"]:
        return data  # pyedflib writes the header as the file had it
    if notes is not None:
        notes.extend(header_notes)
    return data
