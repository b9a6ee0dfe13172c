"""The command line read into one settings object per command; the
commands act on those, never on argparse's namespace."""
from __future__ import annotations

import argparse
import math
from dataclasses import dataclass, field

from .. import __version__
from ..blocks.plan import DEFAULT_BLOCK, Request
from ..blocks.workers import default_jobs
from ..formats import RAW_TYPES, kind_of
from ..signal.settings import CODERS, CUTOFFS, METHODS, SCALE_METAVAR, SCALES, Settings


@dataclass(frozen=True)
class Compress:
    input: str
    output: str
    request: Request
    raw: str | None = None
    quiet: bool = False
    force: bool = False
    fill_value: float | None = None
    rate: float | None = None
    time_axis: int | None = None
    drop_columns: list[str] = field(default_factory=list)
    block: int | None = None
    jobs: int = 1


@dataclass(frozen=True)
class Decompress:
    input: str
    output: str
    raw: str | None = None
    quiet: bool = False
    force: bool = False
    rate: int | None = None
    span: tuple[int, int | None] | None = None
    jobs: int = 1


@dataclass(frozen=True)
class Verify:
    file: str
    jobs: int = 1


@dataclass(frozen=True)
class Info:
    file: str


@dataclass(frozen=True)
class Bench:
    file: str
    raw: str | None = None
    quiet: bool = False
    scale: int = 11
    cutoff: str = "low"
    repeat: int = 1


@dataclass(frozen=True)
class Invocation:
    command: Compress | Decompress | Verify | Info | Bench
    debug: bool = False


class _Parser(argparse.ArgumentParser):
    def error(self, message):  # one line, where argparse would print the usage too
        self.exit(2, f"kestrine: error: {message}\n")


def _argument(convert, check, words):
    """An argparse type: `convert` the text, then require `check` of the value."""
    def parse(text: str):
        try:
            value = convert(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{text!r} is not {'a whole number' if convert is int else 'a number'}") \
                from None
        if not check(value):
            raise argparse.ArgumentTypeError(f"must be {words}, got {text}")
        return value
    return parse


def _number(check, words):
    return _argument(float, check, words)


def _whole(low, high):
    return _argument(int, lambda v: low <= v <= high, f"from {low} to {high}")


_NON_NEGATIVE = _number(lambda v: v >= 0 and math.isfinite(v), "a non-negative number")


def _span(text: str) -> tuple[int, int | None]:
    start, colon, stop = text.partition(":")
    try:
        first = int(start) if start.strip() else 0
        last = int(stop) if stop.strip() else None
    except ValueError:
        first = last = -1
    if not colon or first < 0 or (last is not None and last <= first):
        raise argparse.ArgumentTypeError(f"expected START:STOP with 0 <= START < STOP (sample numbers), got {text!r}")
    return first, last


def build() -> argparse.ArgumentParser:
    parser = _Parser(prog="kestrine", description="Lossy compression of sampled signals.")
    parser.add_argument("--version", action="version", version=f"kestrine {__version__}")
    parser.add_argument("--debug", action="store_true",
                        help="show the traceback of an internal error (also: KESTRINE_DEBUG=1)")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND", parser_class=_Parser)

    def common(p: argparse.ArgumentParser) -> None:
        p.add_argument("--raw", choices=sorted(RAW_TYPES), help="raw little-endian samples of this type")
        p.add_argument("-q", "--quiet", action="store_true", help="no progress bar or summary")

    def jobs(p: argparse.ArgumentParser) -> None:
        p.add_argument("-j", "--jobs", type=_whole(1, 1024), metavar="N",
                       help=f"blocks worked on at once (default: the cores here, {default_jobs()})")

    p = commands.add_parser("compress", help="compress a .npy, .wav, .csv, .tsv, .edf, .bdf, .hea or raw file")
    p.add_argument("input", metavar="IN")
    p.add_argument("output", metavar="OUT")
    common(p)
    p.add_argument("-f", "--force", action="store_true",
                   help="replace OUT if it exists (a device or named pipe at OUT is written into)")
    p.add_argument("--fill-value", type=_number(lambda v: True, "a number"), metavar="V",
                   help="samples equal to V are stored exactly and left out of the range")
    p.add_argument("--rate", type=_number(lambda v: 0 < v < math.inf, "a positive number"), metavar="HZ",
                   help="sample rate of a .npy, raw or CSV input (kept in the archive)")
    p.add_argument("--time-axis", type=_whole(-2, 1), metavar="AXIS",
                   help="the time axis of a 2-D .npy (default: the longer one)")
    p.add_argument("--drop-column", action="append", default=[], metavar="NAME|N",
                   help="leave out this CSV column (header name or number from 1); may be repeated")
    p.add_argument("--block", type=_whole(1024, 1 << 30), metavar="N",
                   help=f"samples per block of each channel (default {DEFAULT_BLOCK}; for more than "
                        f"{(1 << 24) // DEFAULT_BLOCK} channels less, down to 65536)")
    jobs(p)
    fixed = p.add_argument_group("settings (defaults: cdf97, scale 11, cutoff low, coder auto)")
    fixed.add_argument("--method", choices=METHODS)
    fixed.add_argument("--scale", type=int, choices=SCALES, metavar=SCALE_METAVAR)
    fixed.add_argument("--cutoff", choices=CUTOFFS)
    fixed.add_argument("--coder", choices=CODERS)
    fixed.add_argument("--quant-multiplier", type=_number(lambda v: v > 0 and math.isfinite(v), "a positive number"),
                       metavar="M")
    target = p.add_argument_group("quality target (picks the settings; --method and --coder narrow the search)")
    goal = target.add_mutually_exclusive_group()
    goal.add_argument("--max-error", type=_NON_NEGATIVE, metavar="E",
                      help="largest absolute error in the written file, any bound down to 0 (counts for "
                           "integer samples); met exactly, with a residual beside the wavelet where needed")
    goal.add_argument("--max-relative-error", type=_NON_NEGATIVE, metavar="R", help="largest error / signal range")
    goal.add_argument("--lossless", action="store_true",
                      help="every sample exactly as in the input (bit for bit, NaN and -0.0 included)")
    goal.add_argument("--snr", type=_number(math.isfinite, "a finite number"), metavar="DB",
                      help="lowest signal-to-noise ratio in dB (mean-removed signal power over error power)")

    p = commands.add_parser("decompress", help="restore a compressed file")
    p.add_argument("input", metavar="IN")
    p.add_argument("output", metavar="OUT", help="type from the extension, else the original type")
    common(p)
    p.add_argument("-f", "--force", action="store_true",
                   help="replace OUT if it exists (a device or named pipe at OUT is written into)")
    p.add_argument("--rate", type=_whole(1, (1 << 32) - 1), metavar="HZ", help="sample rate for WAV output")
    p.add_argument("--range", type=_span, metavar="START:STOP",
                   help="only samples START to STOP - 1 of every channel (either may be left out)")
    jobs(p)

    p = commands.add_parser("verify", help="check the checksums and decode every channel")
    p.add_argument("file", metavar="FILE")
    jobs(p)

    p = commands.add_parser("info", help="show the container header fields")
    p.add_argument("file", metavar="FILE")

    p = commands.add_parser("bench", help="ratio, error and speed for every method and coder")
    p.add_argument("file", metavar="FILE")
    common(p)
    p.add_argument("--scale", type=int, choices=SCALES, default=11, metavar=SCALE_METAVAR)
    p.add_argument("--cutoff", choices=CUTOFFS, default="low")
    p.add_argument("--repeat", type=_whole(1, 1000), default=1, metavar="N", help="best of N timings (default 1)")
    return parser


def _check_compress_args(parser: argparse.ArgumentParser, args: argparse.Namespace) -> None:
    targeted = any(v is not None for v in (args.max_error, args.max_relative_error, args.snr)) or args.lossless
    if targeted and any(v is not None for v in (args.scale, args.cutoff, args.quant_multiplier)):
        parser.error("--scale, --cutoff and --quant-multiplier cannot be combined with a quality target")
    kind = kind_of(args.input, args.raw)
    for option, value, kinds in (("--rate", args.rate, ("npy", "raw", "csv")), ("--time-axis", args.time_axis, ("npy",)),
                                 ("--drop-column", args.drop_column, ("csv",))):
        if value not in (None, []) and kind not in kinds:
            parser.error(f"{option} applies to {', '.join(kinds)} input only")


def parse(argv: list[str] | None = None) -> Invocation:
    """The command and its settings; a usage error exits with status 2."""
    parser = build()
    args = parser.parse_args(argv)
    for name in ("input", "output", "file"):
        if getattr(args, name, None) == "":
            parser.error(f"the {name} file name is empty")
    jobs = getattr(args, "jobs", None)
    jobs = jobs if jobs is not None else default_jobs()
    if args.command == "compress":
        _check_compress_args(parser, args)
        command = Compress(args.input, args.output, _request(args), args.raw, args.quiet, args.force,
                           args.fill_value, args.rate, args.time_axis, list(args.drop_column), args.block, jobs)
    elif args.command == "decompress":
        command = Decompress(args.input, args.output, args.raw, args.quiet, args.force, args.rate, args.range, jobs)
    elif args.command == "verify":
        command = Verify(args.file, jobs)
    elif args.command == "info":
        command = Info(args.file)
    else:
        command = Bench(args.file, args.raw, args.quiet, args.scale, args.cutoff, args.repeat)
    return Invocation(command, args.debug)


def _request(args: argparse.Namespace) -> Request:
    """What a compress is asked for: fixed settings, or one quality target."""
    request = Request(Settings(args.method or "cdf97", 11 if args.scale is None else args.scale,
                               args.cutoff or "low", args.coder, args.quant_multiplier))
    for goal in ("max_error", "max_relative_error", "snr"):
        if getattr(args, goal) is not None:
            request.goal, request.wanted = goal, getattr(args, goal)
            request.methods = (args.method,) if args.method else METHODS
            request.coder = args.coder
    if args.lossless:
        request.goal, request.wanted, request.methods = "max_error", 0.0, (args.method or "cdf97",)
    return request
