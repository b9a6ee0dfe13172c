"""CSV and TSV tables: one channel a column, a header where the file has
one, time columns stored exactly, the delimiter and decimal mark given back."""
from __future__ import annotations

import csv
import io
import re
from pathlib import Path

import numpy as np

from ..errors import DamagedError, OutputError, UsageError
from .base import INTEGER_FORMATS, MemorySource, Signal

KINDS = ("csv",)
EXTENSIONS = {".csv": "csv", ".tsv": "csv"}
STREAMED = False


def open_path(path, kind: str, raw: str | None, time_axis: int | None) -> MemorySource:
    data = Path(path).read_bytes()
    if not data:
        raise DamagedError("the file is empty (no samples)")
    return MemorySource(read_csv(data, Path(path).suffix.lower() == ".tsv"))


def files(path, signal: Signal, kind: str, raw: str | None = None, notes: list | None = None) -> dict[str, bytes]:
    return {str(path): csv_bytes(signal)}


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


def read_csv(data: bytes, tab: bool = False) -> Signal:
    try:
        text = data.decode("utf-8-sig")
    except UnicodeDecodeError:
        raise DamagedError("not a text file (invalid UTF-8)") from None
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
            raise DamagedError(f"line {number}: not a number in {row!r}") from None
        if width is None:
            width = len(values)
            if header is not None and len(header) != width:
                raise DamagedError(f"line {number}: {width} columns, the header names {len(header)}")
        elif len(values) != width:
            raise DamagedError(f"line {number}: {len(values)} columns, expected {width}")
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
        raise DamagedError("no signal columns: every column is a time column")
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
            raise UsageError(f"--drop-column {spec}: no such column (names: {', '.join(header or [])}; "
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
        raise UsageError("no signal columns are left")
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


def csv_bytes(signal: Signal) -> bytes:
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
        raise OutputError("the columns differ in length: a CSV file needs one length")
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
