"""The `kestrine` command-line tool: compress, decompress, verify, info, bench, compare.

Exit codes: 0 success, 1 a data error (bad, unreadable or unwritable file,
an output that exists or is the input), 2 a usage error, 130 interrupted.
Every error is one line on stderr; no input makes a traceback. An internal
error (a fault of ours) is one line too; `--debug` or KESTRINE_DEBUG=1 adds
its traceback, for a report.
"""
from __future__ import annotations

import os
import sys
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
    invocation = parse(argv)
    debug = invocation.debug or os.environ.get("KESTRINE_DEBUG", "") not in ("", "0")
    try:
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
    except Exception as exc:  # a fault of ours: still one line, with what it was
        if debug:
            traceback.print_exc()
        return _fail(f"internal error: {type(exc).__name__}: {exc}" +
                     ("" if debug else " (run with --debug for the traceback)"), EXIT_INTERNAL)
    return 0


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
