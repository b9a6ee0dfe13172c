"""Output files that never replace an input and never end up half written."""
from __future__ import annotations

import contextlib
import os
import tempfile


class OutputError(Exception):
    pass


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
    """Write `data` to a temporary file in the same folder, flush it to disk,
    then rename it over `path` (or the file a link there points to), so an
    interrupted or failed write leaves any old file whole."""
    target = os.path.realpath(path)
    folder = os.path.dirname(target)
    try:
        fd, temporary = tempfile.mkstemp(dir=folder, prefix=f".{os.path.basename(target)}.", suffix=".tmp")
    except OSError as exc:
        raise OutputError(f"{path}: cannot write here ({exc.strerror or exc})") from None
    try:
        with os.fdopen(fd, "wb") as out:
            out.write(data)
            out.flush()
            os.fsync(out.fileno())
        try:
            mode = os.stat(target).st_mode & 0o7777
        except FileNotFoundError:
            mode = 0o666 & ~_umask()
        os.chmod(temporary, mode)
        os.replace(temporary, target)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise
    with contextlib.suppress(OSError):  # the rename itself is durable once the folder is synced
        dir_fd = os.open(folder, os.O_RDONLY)
        try:
            os.fsync(dir_fd)
        finally:
            os.close(dir_fd)


def _umask() -> int:
    mask = os.umask(0o022)
    os.umask(mask)
    return mask
