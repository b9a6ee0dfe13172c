"""WFDB records (a `.hea` header and its signal files) through wfdb.

One segment at a time (a multi-segment header is refused in one line). The
header's ADC resolution and zero come back as they were; a written record is
read back and compared before it is handed on (wfdb loses the error of its
last write on a full disk); a record cut out of a longer one (`sliced`)
starts at its own base time."""
from __future__ import annotations

import re
import shutil
import tempfile
import warnings
from pathlib import Path

import numpy as np

from ..errors import DamagedError, OutputError, UnsupportedError, UsageError
from .base import MemorySource, Signal, library, plain

KINDS = ("wfdb",)
EXTENSIONS = {".hea": "wfdb"}
STREAMED = False


def open_path(path, kind: str, raw: str | None, time_axis: int | None) -> MemorySource:
    Path(path).stat()  # a missing file is an OSError like any other
    return MemorySource(read_wfdb(path))


def companions(path, source) -> list[Path]:
    """The record's signal files, beside its header."""
    return [Path(path).with_name(name) for name in source.meta.get("wfdb", {}).get("files", [])]


def files(path, signal: Signal, kind: str, raw: str | None = None, notes: list | None = None) -> dict[str, bytes]:
    return wfdb_files(path, signal)


def sliced(signal: Signal, start: int, stop: int) -> Signal:
    """The record from sample `start` on: its base time moves on with it."""
    info = signal.meta.get("wfdb")
    if not start or not isinstance(info, dict) or not info.get("base_time") or not signal.rate:
        return signal
    from datetime import date, datetime, time, timedelta
    try:
        day = date.fromisoformat(info["base_date"]) if info.get("base_date") else date(2000, 1, 1)
        moved = datetime.combine(day, time.fromisoformat(info["base_time"])) + timedelta(seconds=start / signal.rate)
    except (TypeError, ValueError, OverflowError):
        return signal
    info = {**info, "base_time": moved.time().isoformat(),
            "base_date": moved.date().isoformat() if info.get("base_date") else None}
    return Signal(signal.columns, signal.kind, signal.sample_format, signal.rate, {**signal.meta, "wfdb": info},
                  signal.exact)


# the digital range of each WFDB storage format; its lowest value marks a missing sample
_WFDB_BITS = {"8": 8, "16": 16, "24": 24, "32": 32, "61": 16, "80": 8, "160": 16, "212": 12, "310": 10, "311": 10,
              "508": 8, "516": 16, "524": 24}


def read_wfdb(path) -> Signal:
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the library's own deprecations are no news to a user
        return _read_wfdb(path)


def _read_wfdb(path) -> Signal:
    wfdb = library("wfdb")
    base = str(Path(path).with_suffix(""))
    try:
        header = wfdb.rdheader(base)
    except Exception as exc:  # wfdb reports bad records through many exception types
        raise DamagedError(f"not a readable WFDB record ({type(exc).__name__}: {exc})") from None
    if getattr(header, "seg_name", None) is not None:
        raise UnsupportedError("multi-segment WFDB records are not supported: give the header of one segment")
    try:
        record = wfdb.rdrecord(base, physical=False)
    except Exception as exc:  # wfdb reports bad records through many exception types
        raise DamagedError(f"not a readable WFDB record ({type(exc).__name__}: {exc})") from None
    if record.d_signal is None or record.n_sig == 0:
        raise DamagedError("the WFDB record has no signals")
    if any(s != 1 for s in (record.samps_per_frame or [1])):
        raise UnsupportedError("multi-frequency WFDB records (several samples per frame) are not supported")
    digital = np.asarray(record.d_signal)
    gains, baselines = list(map(float, record.adc_gain)), list(map(int, record.baseline))
    info = {"record_name": record.record_name, "files": sorted(set(record.file_name)), "fmt": list(record.fmt), "adc_gain": gains, "baseline": baselines,
            "comments": list(record.comments or []),
            "base_time": plain(record.base_time) if record.base_time is not None else None,
            "base_date": plain(record.base_date) if record.base_date is not None else None}
    # kept where they are not what wfdb writes by itself
    resolutions = [int(r) if r is not None else 0 for r in (record.adc_res or [0] * record.n_sig)]
    zeros = [int(z) if z is not None else 0 for z in (record.adc_zero or [0] * record.n_sig)]
    if resolutions != [_WFDB_BITS.get(str(f), 0) for f in record.fmt]:  # what wfdb writes by itself
        info["adc_res"] = resolutions
    if any(zeros):
        info["adc_zero"] = zeros
    fs = float(record.fs)
    meta = {"names": list(record.sig_name), "units": list(record.units), "rates": [fs] * record.n_sig,
            "physical": [[1 / g if g else 1.0, -b / g if g else 0.0] for g, b in zip(gains, baselines)],
            "wfdb": info}
    return Signal([digital[:, c].astype(np.int32) for c in range(record.n_sig)], "wfdb", "int32", fs, meta)


def wfdb_files(path, signal: Signal) -> dict[str, bytes]:
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the library's own deprecations are no news to a user
        return _wfdb_files(path, signal)


def _wfdb_files(path, signal: Signal) -> dict[str, bytes]:
    info = signal.meta.get("wfdb")
    if signal.kind != "wfdb" or not info or not isinstance(info.get("fmt"), list) or len(info["fmt"]) != signal.channels:
        raise UnsupportedError("WFDB output needs an archive made from a WFDB record")
    wfdb = library("wfdb")
    target = Path(path)
    name = target.stem
    if not re.fullmatch(r"[-\w]+", name):
        raise UsageError(f"{name!r} is not a WFDB record name (letters, digits, - and _)")
    from datetime import date, time
    digital = []
    for column, fmt in zip(signal.columns, info["fmt"]):
        bits = _WFDB_BITS.get(str(fmt), 32)
        low, high = -(1 << (bits - 1)), (1 << (bits - 1)) - 1
        column = np.asarray(column, np.int64)
        missing = column == low  # kept exactly (stored as the fill value): still missing
        digital.append(np.where(missing, low, np.clip(column, low + 1, high)))
    frame = np.stack(digital, axis=1).astype(np.int32)
    folder = tempfile.mkdtemp(prefix=".kestrine-", dir=str(target.parent.resolve()))
    try:
        record = wfdb.Record(record_name=name, n_sig=signal.channels, fs=signal.rate, units=signal.meta["units"],
                             sig_name=signal.meta["names"], d_signal=frame, fmt=list(info["fmt"]),
                             adc_gain=info["adc_gain"], baseline=info["baseline"],
                             adc_res=info.get("adc_res"), adc_zero=info.get("adc_zero"),
                             comments=info["comments"] or None,
                             base_time=time.fromisoformat(info["base_time"]) if info["base_time"] else None,
                             base_date=date.fromisoformat(info["base_date"]) if info["base_date"] else None)
        record.set_d_features()
        record.set_defaults()
        record.wrsamp(write_dir=folder)
        # wfdb loses the error of its last write: what is on disk is what counts
        try:
            back = wfdb.rdrecord(str(Path(folder) / name), physical=False).d_signal
        except Exception:  # a short signal file fails to load in several ways
            back = None
        if back is None or not np.array_equal(np.asarray(back, np.int64), frame):
            raise OutputError("the WFDB signal files came out cut short or changed (is the disk full?)")
        written = sorted(Path(folder).iterdir(), key=lambda p: p.suffix == ".hea")  # the header last
        return {str(target.with_name(p.name)): p.read_bytes() for p in written}
    except OutputError:
        raise
    except Exception as exc:  # wfdb reports what it cannot write through many exception types
        # name the output, not the folder it is made in
        message = str(exc).replace(folder, str(target.parent))
        raise OutputError(f"cannot write WFDB ({type(exc).__name__}: {message})") from None
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def wfdb_fill_values(signal: Signal) -> list[float | None]:
    """Per channel, the digital value that marks a missing sample in a WFDB record (kept exact)."""
    info = signal.meta.get("wfdb") if signal.kind == "wfdb" else None
    if not info:
        return [None] * signal.channels
    return [float(-(1 << (_WFDB_BITS.get(str(f), 32) - 1))) for f in info["fmt"]]
