"""`-` as a file name: standard input or output, for every command.

The formats read and write files (they seek, and EDF and WFDB go through
libraries that take paths), so standard input is first copied to a file in
a private temporary folder, named with the extension of its format (from
`--format`, else sniffed from its first bytes), and an output is written to
such a file and copied to standard output once it is complete: a failed run
writes nothing there. While an output goes to standard output, what the
command prints (the summary) goes to standard error instead.
"""
from __future__ import annotations

import contextlib
import os
import shutil
import sys
import tempfile

from ..errors import KestrineToolsError, UsageError
from ..layout import versions

STDIO = "-"
STDIN_NAME, STDOUT_NAME = "<stdin>", "<stdout>"
# what --format names, as the extension the formats know it by
FORMATS = {"npy": ".npy", "wav": ".wav", "csv": ".csv", "tsv": ".tsv", "edf": ".edf", "bdf": ".bdf",
           "f32": ".f32", "f64": ".f64", "kst": ".kst"}
_COPY = 1 << 20


def sniff(start: bytes, raw: str | None = None) -> str:
    """The extension for a file that begins with `start`."""
    if raw is not None:
        return ".raw"
    if start.startswith(b"\x93NUMPY"):
        return ".npy"
    if start[:4] in (b"RIFF", b"RF64") and start[8:12] == b"WAVE":
        return ".wav"
    if start.startswith(b"\xffBIOSEMI"):
        return ".bdf"
    if start.startswith(b"0       "):
        return ".edf"
    if start.startswith((versions.ARCHIVE_MAGIC, versions.CONTAINER_MAGIC, versions.CHUNK_MAGIC)):
        return ".kst"
    try:
        start.decode("utf-8")
    except UnicodeDecodeError as exc:
        if exc.start < len(start) - 4:  # not just a character cut at the end of what was read
            raise UsageError("standard input is not a format the tool recognises: give --format") from None
    return ".tsv" if b"\t" in start.split(b"\n", 1)[0] else ".csv"


@contextlib.contextmanager
def _renamed(local: str, shown: str):
    """Errors name `shown` where they would name the temporary file."""
    try:
        yield
    except KestrineToolsError as exc:
        if exc.where and local in exc.where:
            raise type(exc)(exc.message, where=exc.where.replace(local, shown)) from None
        raise


@contextlib.contextmanager
def input_file(path: str, fmt: str | None = None, raw: str | None = None):
    """A path to read `path` from: itself, or for `-` a copy of standard input."""
    if path != STDIO:
        yield path
        return
    with tempfile.TemporaryDirectory(prefix="kestrine-stdin-") as folder:
        source = sys.stdin.buffer
        start = source.read(_COPY)
        if not start:
            raise UsageError("standard input is empty", where=STDIN_NAME)
        suffix = FORMATS[fmt] if fmt else sniff(start[:4096], raw)
        local = os.path.join(folder, "stdin" + suffix)
        with open(local, "wb") as file:
            file.write(start)
            shutil.copyfileobj(source, file, _COPY)
        with _renamed(local, STDIN_NAME):
            yield local


@contextlib.contextmanager
def output_file(path: str, fmt: str | None = None):
    """A path to write `path` at: itself, or for `-` a temporary file copied to
    standard output when the block ends without an error (printing goes to
    standard error meanwhile). Binary output is refused on a terminal."""
    if path != STDIO:
        yield path
        return
    stdout = sys.stdout
    if fmt not in ("csv", "tsv") and stdout.isatty():
        raise UsageError("standard output is a terminal: redirect it to a file or a pipe (or name the output)")
    with tempfile.TemporaryDirectory(prefix="kestrine-stdout-") as folder:
        local = os.path.join(folder, "stdout" + (FORMATS[fmt] if fmt else ""))
        with _renamed(local, STDOUT_NAME), contextlib.redirect_stdout(sys.stderr):
            yield local
        written = sorted(os.listdir(folder))
        if len(written) != 1:
            raise UsageError("this output is several files (a WFDB record): give it a name, not -")
        stdout.flush()
        with open(os.path.join(folder, written[0]), "rb") as file:
            shutil.copyfileobj(file, stdout.buffer, _COPY)
        stdout.buffer.flush()


def shown(path: str, local: str) -> str:
    """The name a message gives a file: `<stdin>`/`<stdout>` for `-`."""
    return path if path != STDIO else (STDIN_NAME if "stdin" in os.path.basename(local) else STDOUT_NAME)
