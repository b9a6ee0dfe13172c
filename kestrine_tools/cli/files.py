"""Output files that never replace an input and never end up half written."""
from __future__ import annotations

import contextlib
import os
import tempfile

from ..errors import OutputError


def check_output(source: str, target: str, force: bool) -> None:
    """Refuse an output that is the input (through any path or link) or, without `force`, one that exists."""
    if not target:
        raise OutputError("the output file name is empty")
    if os.path.isdir(target):
        raise OutputError(f"{target}: is a directory")
    if not os.path.lexists(target):
        return
    with contextlib.suppress(OSError):
        if os.path.samefile(source, target):
            raise OutputError(f"{target}: the output is the input file; choose another output name")
    if not force:
        raise OutputError(f"{target}: the file exists (use --force to replace it)")


def write_atomically(path: str, data: bytes) -> None:
    """Write `data` in place of `path` (see `AtomicOutput`)."""
    with AtomicOutput(path) as out:
        out.write(data)


class AtomicOutput:
    """A file that appears at `path` (or the file a link there points to)
    only when the block it is opened in ends without an exception: it is
    written to a temporary file in the same folder, flushed to disk and
    renamed over `path`, so an interrupted or failed write leaves any old
    file whole and no partial output."""

    def __init__(self, path: str):
        self.path = path
        self.target = os.path.realpath(path)
        self.folder = os.path.dirname(self.target)
        self._stack = contextlib.ExitStack()
        self.position = 0

    def __enter__(self) -> "AtomicOutput":
        try:
            fd, self.temporary = tempfile.mkstemp(dir=self.folder, prefix=f".{os.path.basename(self.target)}.",
                                                  suffix=".tmp")
        except OSError as exc:
            raise OutputError(f"{self.path}: cannot write here ({exc.strerror or exc})") from None
        try:
            self.file = self._stack.enter_context(os.fdopen(fd, "wb"))
        except BaseException:
            os.close(fd)
            self._discard()
            raise
        return self

    def write(self, data) -> None:
        self.file.write(data)
        self.position += memoryview(data).nbytes

    def seek(self, offset: int) -> None:
        if offset != self.position:
            self.file.seek(offset)
            self.position = offset

    def tell(self) -> int:
        return self.position

    def truncate(self, size: int) -> None:
        """Drop what was written past `size` bytes (a pass that is done again)."""
        if size != self.position:
            self.file.seek(size)
        self.file.truncate(size)
        self.position = size

    def __exit__(self, kind, value, traceback) -> None:
        if kind is not None:
            self._discard()
            return
        try:
            self.file.flush()
            os.fsync(self.file.fileno())
            self._stack.close()
            try:
                mode = os.stat(self.target).st_mode & 0o7777
            except FileNotFoundError:
                mode = 0o666 & ~_umask()
            os.chmod(self.temporary, mode)
            os.replace(self.temporary, self.target)
        except BaseException:
            self._discard()
            raise
        with contextlib.suppress(OSError):  # the rename itself is durable once the folder is synced
            dir_fd = os.open(self.folder, os.O_RDONLY)
            try:
                os.fsync(dir_fd)
            finally:
                os.close(dir_fd)

    def _discard(self) -> None:
        with contextlib.suppress(Exception):
            self._stack.close()
        with contextlib.suppress(OSError):
            os.unlink(self.temporary)


def _umask() -> int:
    mask = os.umask(0o022)
    os.umask(mask)
    return mask
