"""Output files that never replace an input, never end up half written and,
without --force, never replace a file that appeared while the command ran.

An output is written to a temporary file in its folder and given its name
only when complete. Without --force that last step refuses a name that
exists by then (a rename that does not replace, or a hard link): two runs
with one output name, or a file a user saved meanwhile, are never
overwritten. Character devices and named pipes (`-o /dev/null`, a FIFO) are
written into directly with --force: nothing can be replaced there, and a
reader may be waiting on them."""
from __future__ import annotations

import contextlib
import ctypes
import errno
import os
import stat
import sys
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
    special = _special(target)
    if not force:
        if special:
            raise OutputError(f"{target}: exists and is a {special} (use --force to write into it)")
        raise OutputError(f"{target}: the file exists (use --force to replace it)")


def write_files(files: dict[str, bytes], replace: bool = False) -> None:
    """Write files that belong together (a record's header and signal files)
    in place of their names (see `AtomicOutput`): all are written before any
    is published, and without `replace` a failure to publish one removes
    those this call published, so no record is left half there."""
    outputs = []
    try:
        with contextlib.ExitStack() as stack:
            for name, data in files.items():
                outputs.append(stack.enter_context(AtomicOutput(name, replace)))
                outputs[-1].write(data)
    except BaseException:
        for out in outputs:
            if out.published and not replace:
                with contextlib.suppress(OSError):
                    os.unlink(out.target)
        raise


class AtomicOutput:
    """A file that appears at `path` (or the file a link there points to)
    only when the block it is opened in ends without an exception: it is
    written to a temporary file in the same folder, flushed to disk and
    renamed to `path`, so an interrupted or failed write leaves any old
    file whole and no partial output. Without `replace`, a file that exists
    at `path` by then is kept and the output is refused.

    A character device or named pipe at `path` is written directly (with
    `replace`; refused without it); block devices and sockets are refused."""

    def __init__(self, path: str, replace: bool = False):
        self.path, self.replace = path, replace
        self.target = os.path.realpath(path)
        self.folder = os.path.dirname(self.target)
        self._stack = contextlib.ExitStack()
        self.position = 0
        self.temporary = None
        self.published = False

    def __enter__(self) -> "AtomicOutput":
        special = _special(self.path)
        if special:
            if not self.replace:
                raise OutputError(f"{self.path}: exists and is a {special} (use --force to write into it)")
            try:
                self.file = self._stack.enter_context(open(self.path, "wb"))
            except OSError as exc:
                raise OutputError(f"cannot write ({exc.strerror or exc})", where=self.path) from None
            return self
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
        with self._failures():
            self.file.write(data)
        self.position += memoryview(data).nbytes

    def seek(self, offset: int) -> None:
        if offset != self.position:
            with self._failures():
                self.file.seek(offset)
            self.position = offset

    def tell(self) -> int:
        return self.position

    def truncate(self, size: int) -> None:
        """Drop what was written past `size` bytes (a pass that is done again)."""
        with self._failures():
            if size != self.position:
                self.file.seek(size)
            self.file.truncate(size)
        self.position = size

    def __exit__(self, kind, value, traceback) -> None:
        if kind is not None:
            self._discard()
            return
        if self.temporary is None:  # a device or pipe, written directly
            with self._failures():
                self._stack.close()
            return
        try:
            with self._failures():
                self.file.flush()
                os.fsync(self.file.fileno())
                self._stack.close()
            try:
                mode = os.stat(self.target).st_mode & 0o7777
            except FileNotFoundError:
                mode = 0o666 & ~_umask()
            os.chmod(self.temporary, mode)
            if self.replace:
                os.replace(self.temporary, self.target)
            else:
                try:
                    _rename_new(self.temporary, self.target)
                except FileExistsError:
                    raise OutputError(f"{self.path}: the file exists (it appeared while this command ran; "
                                      f"use --force to replace it)") from None
            self.published = True
        except BaseException:
            if not self.published:
                self._discard()
            raise
        with contextlib.suppress(OSError):  # the rename itself is durable once the folder is synced
            dir_fd = os.open(self.folder, os.O_RDONLY)
            try:
                os.fsync(dir_fd)
            finally:
                os.close(dir_fd)

    @contextlib.contextmanager
    def _failures(self):
        """A failed write (a full disk, a pipe that cannot seek) as one error naming the output."""
        try:
            yield
        except OSError as exc:
            if exc.errno == errno.ESPIPE:
                raise OutputError("this output is written out of order and needs a file, not a pipe",
                                  where=self.path) from None
            raise OutputError(f"cannot write ({exc.strerror or exc})", where=self.path) from None

    def _discard(self) -> None:
        with contextlib.suppress(Exception):
            self._stack.close()
        if self.temporary is not None:
            with contextlib.suppress(OSError):
                os.unlink(self.temporary)


def _special(path: str) -> str | None:
    """What a non-regular file at `path` (links followed) is, or None for a regular or no file;
    refuses the kinds nothing is written into."""
    try:
        mode = os.stat(path).st_mode
    except OSError:
        return None
    if stat.S_ISCHR(mode):
        return "character device"
    if stat.S_ISFIFO(mode):
        return "named pipe"
    if stat.S_ISBLK(mode) or stat.S_ISSOCK(mode):
        kind = "block device" if stat.S_ISBLK(mode) else "socket"
        raise OutputError(f"{path}: is a {kind}; write to a file (or a pipe) instead")
    return None


def _rename_new(source: str, target: str) -> None:
    """Rename `source` to `target` unless a file has that name (FileExistsError): in one step where the
    system can, else by a hard link and unlinking `source`."""
    if _renameat2 is not None:
        if _renameat2(_AT_FDCWD, os.fsencode(source), _AT_FDCWD, os.fsencode(target), _RENAME_NOREPLACE) == 0:
            return
        code = ctypes.get_errno()
        if code == errno.EEXIST:
            raise FileExistsError(code, os.strerror(code), target)
        if code not in (errno.EINVAL, errno.ENOSYS, errno.EOPNOTSUPP, errno.ENOTSUP):
            raise OSError(code, os.strerror(code), target)
    try:
        os.link(source, target)
    except FileExistsError:
        raise
    except OSError as exc:
        if exc.errno not in (errno.EPERM, errno.EOPNOTSUPP, errno.ENOTSUP, errno.ENOSYS, errno.EMLINK):
            raise
        # a file system with neither: check and rename, which leaves only a short race
        if os.path.lexists(target):
            raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST), target) from None
        os.rename(source, target)
        return
    with contextlib.suppress(OSError):
        os.unlink(source)


def _load_renameat2():
    if not sys.platform.startswith("linux"):
        return None
    try:
        function = ctypes.CDLL(None, use_errno=True).renameat2
    except (OSError, AttributeError):  # a C library without it (older glibc, some musl)
        return None
    function.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_uint]
    function.restype = ctypes.c_int
    return function


_AT_FDCWD, _RENAME_NOREPLACE = -100, 1
_renameat2 = _load_renameat2()


def _umask() -> int:
    mask = os.umask(0o022)
    os.umask(mask)
    return mask
