"""CSV and TSV tables: one channel a column, a header where the file has
one, time columns stored exactly, the delimiter and decimal mark given back.

Columns are typed one by one: a column of whole numbers is integers (int64
while read, so 2^53 and beyond stay exact) whatever the other columns hold.
The archive's sample format is int32 when every channel fits it, else
float64; integer channels of a float64 archive come back as integers where
their values are whole. An integer time column is stored exactly too, as
its 64-bit integers where float64 cannot hold them. What cannot be kept
exactly is refused: an integer channel beyond 2^53 (float64 holds no more),
or an integer beyond 64 bits.

Missing values (empty cells, NA, N/A, null, in any case) are NaN, and come
back as the text they had. Line ends may be LF, CRLF or CR. A file of more
than `MAX_COLUMNS` columns is refused before it is parsed (a signal written
as one long row: write it one value a line)."""
from __future__ import annotations

import csv
import io
import re
from pathlib import Path

import numpy as np

from ..errors import DamagedError, OutputError, UnsupportedError, UsageError
from .base import INTEGER_FORMATS, MemorySource, Signal

KINDS = ("csv",)
EXTENSIONS = {".csv": "csv", ".tsv": "csv"}
STREAMED = False

# one channel a column: a table wider than this is refused before it is parsed
MAX_COLUMNS = 1 << 16
# cells parsed at a time: Python's cells of one stretch of rows, not the file's, are in memory at once
_CELLS = 1 << 18
_FLOAT_EXACT = 1 << 53  # float64 holds every integer up to here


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
_MISSING = {"", "na", "n/a", "null"}


def _missing(cell: str) -> bool:
    return cell.lower() in _MISSING


def _sniff(text: str, tab: bool) -> str:
    if tab:
        return "\t"
    sample = "\n".join(text[:1 << 16].splitlines()[:20])
    try:
        return csv.Sniffer().sniff(sample, delimiters=_DELIMITERS).delimiter
    except csv.Error:
        first = next((line for line in text[:1 << 16].splitlines() if line.strip()), "")
        counts = {d: first.count(d) for d in _DELIMITERS}
        best = max(counts, key=counts.get)
        return best if counts[best] else ","


def _number(cell: str, decimal: str) -> bool:
    try:
        float(cell.replace(",", ".") if decimal == "," else cell)
    except ValueError:
        return False
    return True


class _NotNumbers(Exception):
    pass


class _Column:
    """One column's cells, parsed a stretch of rows at a time."""

    def __init__(self, where: str):
        self.where, self.parts = where, []
        self.integers = True  # every present cell a whole number
        self.missing: dict[int, str] = {}  # row -> the text of a missing value (NaN cells included)

    def add(self, cells: list[str], first: int, decimal: str) -> None:
        """The column's next cells (`first`: the row of the first), as read."""
        try:
            values = self._parse(cells, first, decimal, None)
        except _NotNumbers:  # missing values, or cells with spaces around: the slower way
            cells = [cell.strip() for cell in cells]
            gaps = [i for i, cell in enumerate(cells) if _missing(cell)]
            if not gaps:
                values = self._parse(cells, first, decimal, None)
            else:
                skip = set(gaps)
                rows = [i for i in range(len(cells)) if i not in skip]
                present = self._parse([cells[i] for i in rows], first, decimal, rows)
                self.missing.update((first + i, cells[i]) for i in gaps)
                values = np.zeros(len(cells), present.dtype)
                values[rows] = present
        self.parts.append(values)

    def _parse(self, cells: list[str], first: int, decimal: str, rows: list[int] | None) -> np.ndarray:
        """Whole numbers as int64 while the column holds only them, else
        float64 (`rows`: where each cell lies, when some are left out)."""
        if self.integers:
            try:
                whole = [int(cell) for cell in cells]  # Python's own parsers: faster than numpy's on text
            except ValueError:
                pass
            else:
                try:
                    return np.array(whole, np.int64)
                except OverflowError:
                    raise UnsupportedError(f"{self.where}: an integer beyond 64 bits, which no sample holds "
                                           f"exactly") from None
        texts = [cell.replace(",", ".") for cell in cells] if decimal == "," else cells
        try:
            values = np.array([float(text) for text in texts], np.float64)
        except ValueError:
            raise _NotNumbers() from None
        for i in np.flatnonzero(np.isinf(values)):
            if "inf" not in texts[i].lower():
                raise UnsupportedError(f"{self.where}: {texts[i].strip()[:40]!r} is beyond float64's range")
        for i in np.flatnonzero(np.isnan(values)):  # NaN written as such: its text comes back too
            self.missing[first + (int(i) if rows is None else rows[i])] = cells[i].strip()
        if self.integers:
            self.integers = False
            self.parts = [self._exact_floats(part) for part in self.parts]
        return values

    def _exact_floats(self, part: np.ndarray) -> np.ndarray:
        if part.dtype == np.int64 and part.size and np.abs(part).max() > _FLOAT_EXACT:
            raise UnsupportedError(f"{self.where}: integers beyond 2^53 beside fractions or missing values, "
                                   f"which float64 does not hold exactly")
        return part.astype(np.float64)

    def values(self) -> np.ndarray:
        """int64 for whole numbers without gaps, else float64 with NaN where values are missing."""
        joined = np.concatenate(self.parts) if self.parts else np.empty(0)
        if self.missing:
            joined = self._exact_floats(joined)
            joined[np.fromiter(self.missing, np.int64, len(self.missing))] = np.nan
        return joined


def read_csv(data: bytes, tab: bool = False) -> Signal:
    try:
        text = data.decode("utf-8-sig")
    except UnicodeDecodeError:
        raise DamagedError("not a text file (invalid UTF-8)") from None
    delimiter = _sniff(text, tab)
    first_line = next((line for line in text[:1 << 20].splitlines() if line.strip()), text[:1 << 20])
    if first_line.count(delimiter) >= MAX_COLUMNS:
        raise UnsupportedError(f"line 1 has more than {MAX_COLUMNS} columns (one channel a column): a signal "
                               f"written as one row? write it one value a line")
    # "1,5;2,25": semicolon files from locales that write a decimal comma
    decimal = "," if delimiter == ";" and re.search(r"\d,\d", text) else "."
    limit = csv.field_size_limit()
    csv.field_size_limit(max(limit, len(text) + 1))  # a long field is no error; the whole text bounds it
    try:
        header, columns, width, rows = _parse(text, delimiter, decimal)
    finally:
        csv.field_size_limit(limit)
    if not rows:
        return Signal([], "csv", "float64")
    return _signal(header, columns, width, delimiter, decimal)


def _parse(text: str, delimiter: str, decimal: str):
    reader = csv.reader(io.StringIO(text, newline=None), delimiter=delimiter)  # LF, CRLF or CR
    header, columns, width, rows, batch, numbers = None, [], None, 0, [], []
    line = 0

    def flush() -> None:
        nonlocal rows
        for index, column in enumerate(columns):
            try:
                column.add([row[index] for row in batch], rows, decimal)
            except _NotNumbers:
                for number, row in zip(numbers, batch):
                    if not (_missing(row[index].strip()) or _number(row[index], decimal)):
                        raise DamagedError(f"line {number}: not a number in {row!r}"[:200]) from None
                raise DamagedError(f"column {index + 1}: not a number") from None
        rows += len(batch)
        batch.clear()
        numbers.clear()

    for cells in reader:  # not stripped here: the numbers' parsers skip spaces themselves
        line = reader.line_num
        if len(cells) <= 1 and not (cells and cells[0].strip()):
            continue  # a blank line
        if width is None:
            stripped = [cell.strip() for cell in cells]
            if header is None and not all(_missing(c) or _number(c, decimal) for c in stripped):
                header = stripped  # a column header
                continue
            width = len(cells)
            if width > MAX_COLUMNS:
                raise UnsupportedError(f"line {line}: {width} columns, more than {MAX_COLUMNS} (one channel a column)")
            if header is not None and len(header) != width:
                raise DamagedError(f"line {line}: {width} columns, the header names {len(header)}")
            columns = [_Column(f"column {i + 1}") for i in range(width)]
        elif len(cells) != width:
            raise DamagedError(f"line {line}: {len(cells)} columns, expected {width}")
        batch.append(cells)
        numbers.append(line)
        if len(batch) * width >= _CELLS:
            flush()
    if batch:
        flush()
    return header, columns, width, rows


def _signal(header, columns: list[_Column], width: int, delimiter: str, decimal: str) -> Signal:
    table = [column.values() for column in columns]
    time = _time_columns(table, [not c.missing for c in columns], header)
    layout, channels, exact = [], [], []
    integers, bits, missing = [], [], {}
    for index, (column, values) in enumerate(zip(columns, table)):
        if column.integers:
            integers.append(index)
        if index in time:
            layout.append(["time", len(exact)])
            if values.dtype == np.int64 and np.abs(values).max() > _FLOAT_EXACT:
                bits.append(len(exact))
                exact.append(values.view(np.float64))  # the integers' own 64 bits, kept bit for bit
            else:
                exact.append(values.astype(np.float64))
            continue
        if values.dtype == np.int64 and values.size and np.abs(values).max() > _FLOAT_EXACT:
            raise UnsupportedError(f"column {index + 1}: integers beyond 2^53, which no sample format holds "
                                   f"exactly (a time column is kept exactly: name it time)")
        if column.missing:
            missing[str(index)] = _missing_texts(column.missing)
        layout.append(["channel", len(channels)])
        channels.append(values)
    if not channels:
        raise DamagedError("no signal columns: every column is a time column")
    whole = [values for index, values in enumerate(table) if index not in time]
    fmt = "float64"
    if all(v.dtype == np.int64 for v in whole) and all(v.size == 0 or np.abs(v).max() < 2 ** 31 for v in whole):
        fmt = "int32"
    channels = [v.astype(np.float64) if v.dtype == np.int64 else v for v in channels]
    options = {"delimiter": delimiter, "decimal": decimal, "header": header, "layout": layout}
    # only where the defaults would not give the file back (archives of plain tables stay as they were)
    if fmt != "int32" and any(layout[i][0] == "channel" for i in integers):
        options["integers"] = [i for i in integers if layout[i][0] == "channel"]
    if any(layout[i][0] == "time" for i in integers):
        options["integer_time"] = [layout[i][1] for i in integers if layout[i][0] == "time"]
    if bits:
        options["time_bits"] = bits
    if missing:
        options["missing"] = missing
    meta = {"csv": options}
    if header is not None:
        meta["names"] = [header[i] for i in range(width) if i not in time]
    rate = 0.0
    if time:
        first = table[min(time)]
        steps = np.diff(first).astype(np.float64)
        if steps.size and np.ptp(steps) <= 1e-6 * steps.mean():
            rate = float(1.0 / steps.mean())
    return Signal(channels, "csv", fmt, rate, meta, exact)


def _missing_texts(cells: dict[int, str]) -> list:
    """The texts of a column's missing values: the most common, then [row, text] for the others."""
    texts = list(cells.values())
    common = max(set(texts), key=texts.count)
    return [common, [[row, text] for row, text in sorted(cells.items()) if text != common]]


def _remap(options: dict, keep: list[int]) -> dict:
    """The column-keyed CSV options for the columns `keep` (old positions, in order)."""
    moved = {old: new for new, old in enumerate(keep)}
    out = dict(options)
    if "integers" in out:
        out["integers"] = [moved[i] for i in out["integers"] if i in moved]
    if "missing" in out:
        out["missing"] = {str(moved[int(i)]): v for i, v in out["missing"].items() if int(i) in moved}
    return out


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
    columns, exact, kept, exact_map = [], [], [], {}
    for i in keep:
        kind, index = layout[i]
        if kind == "time":
            exact_map[index] = len(exact)
            kept.append(["time", len(exact)])
            exact.append(signal.exact[index])
        else:
            kept.append(["channel", len(columns)])
            columns.append(signal.columns[index])
    if not columns:
        raise UsageError("no signal columns are left")
    meta = dict(signal.meta)
    changed = _remap(options, keep)
    for key in ("integer_time", "time_bits"):
        if key in changed:
            changed[key] = [exact_map[i] for i in changed[key] if i in exact_map]
    meta["csv"] = {**changed, "layout": kept, "header": None if header is None else [header[i] for i in keep]}
    if header is not None:
        meta["names"] = [header[i] for i in keep if layout[i][0] == "channel"]
    return Signal(columns, signal.kind, signal.sample_format, signal.rate, meta, exact)


def sliced(signal: Signal, start: int, stop: int) -> Signal:
    """Rows [start, stop) of the table: the missing values' rows move with them."""
    options = signal.meta.get("csv")
    if not isinstance(options, dict) or not isinstance(options.get("missing"), dict):
        return signal
    missing = {key: [common, [[row - start, text] for row, text in rows if start <= row < stop]]
               for key, (common, rows) in options["missing"].items()}
    return Signal(signal.columns, signal.kind, signal.sample_format, signal.rate,
                  {**signal.meta, "csv": {**options, "missing": missing}}, signal.exact)


def _time_columns(table: list[np.ndarray], whole: list[bool], header: list[str] | None) -> set[int]:
    """Columns holding time stamps: strictly increasing, and either named
    like time or the first of several columns."""
    if not table or table[0].size < 2 or len(table) < 2:
        return set()
    found = set()
    for index, column in enumerate(table):
        named = header is not None and _TIME_NAME.match(header[index])
        if not (named or (index == 0 and header is None)) or not whole[index]:
            continue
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


def _whole_as_integers(values: np.ndarray, texts: list[str]) -> list[str]:
    """An integer column of a float64 archive: whole values as integers
    (lossless gives them all back so), others as they are."""
    values = np.asarray(values, np.float64)
    with np.errstate(invalid="ignore"):
        whole = np.isfinite(values) & (values == np.rint(values)) & (np.abs(values) <= _FLOAT_EXACT)
    for i in np.flatnonzero(whole):
        texts[i] = str(int(values[i]))
    return texts


def _with_missing(values: np.ndarray, texts: list[str], missing) -> list[str]:
    """NaN cells as the texts they had: a column's common one, and each other where it was."""
    try:
        common, others = missing
        where = {int(row): str(text) for row, text in others}
    except (TypeError, ValueError):
        return texts
    for i in np.flatnonzero(np.isnan(np.asarray(values, np.float64))):
        texts[i] = where.get(int(i), str(common))
    return texts


def exact_values(meta: dict, exact: list[np.ndarray]) -> list[np.ndarray]:
    """An archive's exact columns as the values they stand for: the time
    columns kept as their 64-bit integers' bits (beyond 2^53) as int64."""
    bits = _positions((meta.get("csv") or {}).get("time_bits") if isinstance(meta.get("csv"), dict) else None)
    return [np.ascontiguousarray(c, np.float64).view(np.int64) if i in bits else c for i, c in enumerate(exact)]


def _time_texts(column: np.ndarray, integer: bool, stored_bits: bool) -> list[str]:
    if stored_bits:
        return [str(v) for v in np.ascontiguousarray(column, np.float64).view(np.int64).tolist()]
    values = np.asarray(column, np.float64)
    if integer:
        return [str(int(v)) for v in values.tolist()]
    return [repr(v) for v in values.tolist()]


def _positions(value) -> set[int]:
    """A list of column positions from an archive's metadata (anything else: none)."""
    if not isinstance(value, list):
        return set()
    return {v for v in value if isinstance(v, int) and not isinstance(v, bool)}


def csv_bytes(signal: Signal) -> bytes:
    options = signal.meta.get("csv", {})
    delimiter, decimal = options.get("delimiter", ","), options.get("decimal", ".")
    layout = options.get("layout")
    exact = signal.exact
    # a layout that does not name every channel and time column once is not used
    if not layout or sorted(i for kind, i in layout if kind == "channel") != list(range(signal.channels)) or \
            sorted(i for kind, i in layout if kind == "time") != list(range(len(exact))):
        layout, exact, options = [["channel", c] for c in range(signal.channels)], [], {}
    length = len(signal.columns[0])
    if any(len(c) != length for c in list(signal.columns) + list(exact)):
        raise OutputError("the columns differ in length: a CSV file needs one length")
    integers, integer_time, bits = (_positions(options.get(key)) for key in ("integers", "integer_time", "time_bits"))
    missing = options.get("missing") if isinstance(options.get("missing"), dict) else {}
    try:
        texts = []
        for position, (kind, index) in enumerate(layout):
            if kind == "time":
                texts.append(_time_texts(exact[index], index in integer_time, index in bits))
                continue
            values = np.asarray(signal.columns[index])
            column = _shortest(values, signal.sample_format)
            if position in integers and signal.sample_format not in INTEGER_FORMATS:
                column = _whole_as_integers(values, column)
            if str(position) in missing and values.dtype.kind == "f":
                column = _with_missing(values, column, missing[str(position)])
            texts.append(column)
        if decimal == ",":
            texts = [[t.replace(".", ",") for t in column] for column in texts]
        buf = io.StringIO()
        writer = csv.writer(buf, delimiter=delimiter, lineterminator="\n")
        header = options.get("header") if options.get("layout") == layout else signal.meta.get("names")
        if header:
            writer.writerow(header)
        writer.writerows(zip(*texts))
        return buf.getvalue().encode()
    except MemoryError:
        raise OutputError(f"not enough memory for the text of {length} rows x {len(layout)} columns "
                          f"(write .npy, or a --range at a time)") from None
