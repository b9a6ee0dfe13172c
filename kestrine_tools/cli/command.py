"""The `kestrine` command-line tool: compress, decompress, verify, info, bench, compare.

Exit codes: 0 success, 1 a data error (bad, unreadable or unwritable file,
an output that exists or is the input), 2 a usage error, 130 interrupted
(Ctrl-C), 128 + the signal's number when stopped by SIGTERM or SIGHUP (143,
129). Interrupted or stopped, the command leaves no temporary file and no
worker process behind. Every error is one line on stderr; no input makes a
traceback. An internal error (a fault of ours) is one line too; `--debug` or
KESTRINE_DEBUG=1 adds its traceback, for a report.
"""
from __future__ import annotations

import contextlib
import os
import signal
import sys
import threading
import traceback

from ..errors import KestrineToolsError
from . import bench, compare, compress, decompress, inspect
from .parser import Bench, Compare, Compress, Decompress, Info, Verify, parse

# The exit status of each kind of error. 2 stays the parser's own (a command
# line that does not parse); options that do not fit the file at hand are
# found while working and exit with 1, as scripts already rely on.
EXIT_CODES = {"damaged": 1, "unsupported": 1, "output": 1, "usage": 1}
EXIT_INTERNAL = 1
EXIT_INTERRUPTED = 130
_RUN = {Compress: compress.run, Decompress: decompress.run, Verify: inspect.verify, Info: inspect.info,
        Bench: bench.run, Compare: compare.run}


def main(argv: list[str] | None = None) -> int:
    debug = os.environ.get("KESTRINE_DEBUG", "") not in ("", "0")
    with _stop_signals_raise():
        return _main(argv, debug)


def _main(argv: list[str] | None, debug: bool) -> int:
    try:
        invocation = parse(argv)
        debug = debug or invocation.debug
        _RUN[type(invocation.command)](invocation.command)
        sys.stdout.flush()
    except BrokenPipeError:
        # the reader went away (`kestrine info x | head -1`): stop quietly
        _silence_stdout()
        return 0
    except KestrineToolsError as exc:
        return _fail(str(exc), EXIT_CODES[exc.kind])
    except OSError as exc:
        return _fail(f"{exc.filename}: {exc.strerror}" if exc.filename and exc.strerror else str(exc))
    except MemoryError:
        return _fail("not enough memory for this file")
    except KeyboardInterrupt:
        return _fail("interrupted", EXIT_INTERRUPTED)
    except Stopped as stop:
        return _fail(f"stopped by {signal.Signals(stop.signal).name}", 128 + stop.signal)
    except Exception as exc:  # a fault of ours: still one line, with what it was
        if debug:
            traceback.print_exc()
        return _fail(f"internal error: {type(exc).__name__}: {exc}" +
                     ("" if debug else " (run with --debug for the traceback)"), EXIT_INTERNAL)
    return 0


class Stopped(BaseException):
    """A SIGTERM or SIGHUP, raised where the command is, so that it stops as
    Ctrl-C stops it: outputs discarded, workers stopped. A BaseException, so
    no handler of errors catches it."""

    def __init__(self, signal_number: int):
        super().__init__(signal_number)
        self.signal = signal_number


@contextlib.contextmanager
def _stop_signals_raise():
    """SIGTERM and SIGHUP raise `Stopped` for the time of a command, where
    they would kill it as they are (an ignored one, as under nohup, stays
    ignored)."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    before = {}
    for number in (signal.SIGTERM, getattr(signal, "SIGHUP", None)):
        if number is not None and signal.getsignal(number) is signal.SIG_DFL:
            before[number] = signal.signal(number, _raise_stopped)
    try:
        yield
    finally:
        for number, handler in before.items():
            signal.signal(number, handler)


def _raise_stopped(number, _frame):
    raise Stopped(number)


def _fail(message: str, code: int = 1) -> int:
    print(f"kestrine: error: {' '.join(message.split())}", file=sys.stderr)
    return code


def _silence_stdout() -> None:
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError):
        pass
