"""Work spread over every core, results in order.

The extension module holds the interpreter lock during a call on ordinary
CPython, so threads would take turns: there the work goes to processes. On
a build that runs without the lock, threads share the work directly. Results
come back in the order the work was given, whatever finishes first, so what
is written never depends on the number of workers.
"""
from __future__ import annotations

import ctypes
import multiprocessing
import os
import select
import signal
import sys
import threading
import time
from collections import deque
from concurrent.futures import BrokenExecutor, ProcessPoolExecutor, ThreadPoolExecutor
from typing import Callable, Iterable, Iterator

from ..errors import UnsupportedError

# a worker gets the blocks of a few channels at once, until they hold this many samples
JOB_SAMPLES = 1 << 16


def default_jobs() -> int:
    """The cores this process may use."""
    if hasattr(os, "process_cpu_count"):  # 3.13+
        count = os.process_cpu_count()
    elif hasattr(os, "sched_getaffinity"):
        count = len(os.sched_getaffinity(0))
    else:
        count = os.cpu_count()
    return max(1, count or 1)


def threads_run_in_parallel() -> bool:
    return not getattr(sys, "_is_gil_enabled", lambda: True)()


def _start_method() -> str:
    """fork while this process has one thread (workers start at once, with
    the codec already loaded); otherwise a fork server, as forking a process
    whose other threads may hold locks is not safe."""
    methods = multiprocessing.get_all_start_methods()
    if "fork" in methods and threading.active_count() == 1:
        return "fork"
    return "forkserver" if "forkserver" in methods else "spawn"


def _start_worker(owner: int) -> None:
    """Set up a worker process of the pool `owner` (a process id) made: it
    ignores Ctrl-C (which reaches the whole process group: the owner decides
    what stops), takes the default action on SIGTERM and SIGHUP (a fork
    inherits the owner's handlers), and ends when the owner ends, however
    that ends (a SIGKILL runs no clean-up), so that no worker outlives the
    command holding its pipes."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    for number in (signal.SIGTERM, getattr(signal, "SIGHUP", None)):
        if number is not None and callable(signal.getsignal(number)):
            signal.signal(number, signal.SIG_DFL)
    direct = os.getppid() == owner  # not so when a fork server started it
    if not (direct and _die_with_parent()):
        threading.Thread(target=_watch, args=(owner, direct), name="owner watchdog", daemon=True).start()
    if direct and os.getppid() != owner:  # the owner ended before the lines above took effect
        os._exit(1)


def _die_with_parent() -> bool:
    """Have the kernel kill this process when its parent ends (Linux)."""
    if not sys.platform.startswith("linux"):
        return False
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        return libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0) == 0
    except (OSError, AttributeError):
        return False


def _watch(owner: int, direct: bool) -> None:
    """End this process when `owner` has ended. A fork server's workers
    hold the pipe whose end would stop the server, so they watch the owner
    itself: through a process descriptor where there is one, else by asking
    for it every half second."""
    if not direct and hasattr(os, "pidfd_open"):
        try:
            descriptor = os.pidfd_open(owner)
        except OSError:
            os._exit(1)  # gone already
        select.select([descriptor], [], [])  # readable once the owner has ended
        os._exit(1)
    while os.getppid() == owner if direct else _exists(owner):
        time.sleep(_WATCH_SECONDS)
    os._exit(1)


def _exists(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass
    return True


_PR_SET_PDEATHSIG = 1
_WATCH_SECONDS = 0.5


class Workers:
    """`jobs` workers for `ordered`; none are started for one job or one piece of work."""

    def __init__(self, jobs: int):
        self.jobs = max(1, jobs)
        self._executor = None

    def _pool(self, fn: Callable):
        if self._executor is None:
            if threads_run_in_parallel():
                self._executor = ThreadPoolExecutor(self.jobs)
            else:
                context = multiprocessing.get_context(_start_method())
                if context.get_start_method() == "forkserver":
                    # imported once in the server, shared by every worker it forks
                    context.set_forkserver_preload(["numpy", "kestrine", fn.__module__])
                self._executor = ProcessPoolExecutor(self.jobs, mp_context=context, initializer=_start_worker,
                                                     initargs=(os.getpid(),))
        return self._executor

    def ordered(self, fn: Callable, items: Iterable) -> Iterator:
        """fn(item) for every item, in the items' order, with at most twice
        as many in flight as there are workers (so memory stays bounded)."""
        items = iter(items)
        if self.jobs == 1:
            for item in items:
                yield fn(item)
            return
        first = next(items, _END)
        second = next(items, _END) if first is not _END else _END
        if second is _END:
            if first is not _END:
                yield fn(first)
            return
        pool, pending = self._pool(fn), deque()
        try:
            for item in _chain(first, second, items):
                pending.append(pool.submit(fn, item))
                while len(pending) >= 2 * self.jobs:
                    yield pending.popleft().result()
            while pending:
                yield pending.popleft().result()
        except BrokenExecutor:
            # a worker was killed (most often by the system, for memory): its work is lost
            raise UnsupportedError(f"a worker process ended abruptly (killed, perhaps for lack of memory); "
                                   f"try fewer parallel jobs (this run had {self.jobs})") from None
        finally:
            for future in pending:
                future.cancel()

    def close(self) -> None:
        """Stop the workers: what runs finishes (at most one piece each), what waits is dropped."""
        if self._executor is not None:
            self._executor.shutdown(wait=True, cancel_futures=True)
            self._executor = None

    def __enter__(self) -> Workers:
        return self

    def __exit__(self, *exc) -> None:
        self.close()


_END = object()


def _chain(first, second, rest):
    yield first
    yield second
    yield from rest
