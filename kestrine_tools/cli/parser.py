"""The command line read into one settings object per command; the
commands act on those, never on argparse's namespace."""
from __future__ import annotations

import argparse
import math
import re
from dataclasses import dataclass, field

from .. import __version__
from ..blocks.plan import DEFAULT_BLOCK, Request
from ..blocks.workers import default_jobs
from ..formats import RAW_TYPES, kind_of
from ..signal.settings import CODERS, CUTOFFS, METHODS, SCALE_METAVAR, SCALES, Settings
from .pipes import FORMATS as PIPE_FORMATS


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
    verbose: bool = False
    format: str | None = None


@dataclass(frozen=True)
class Decompress:
    input: str
    output: str
    raw: str | None = None
    quiet: bool = False
    force: bool = False
    rate: int | None = None
    span: tuple[str | None, str | None] | None = None
    jobs: int = 1
    format: str | None = None
    salvage: bool = False


@dataclass(frozen=True)
class Verify:
    file: str
    jobs: int = 1


@dataclass(frozen=True)
class Info:
    file: str
    json: bool = False


@dataclass(frozen=True)
class Bench:
    file: str
    raw: str | None = None
    quiet: bool = False
    scale: int = 11
    cutoff: str = "low"
    repeat: int = 1
    format: str | None = None


@dataclass(frozen=True)
class Compare:
    original: str
    archive: str
    raw: str | None = None
    plot: str | None = None
    channel: int | None = None
    span: tuple[str | None, str | None] | None = None
    force: bool = False
    jobs: int = 1
    format: str | None = None


@dataclass(frozen=True)
class Invocation:
    command: Compress | Decompress | Verify | Info | Bench | Compare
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


def _point(text: str) -> tuple[float, bool] | None:
    """(value, in seconds) of one end of a --range, or None when it is not one."""
    text = text.strip()
    seconds = text.lower().endswith("s")
    try:
        value = float(text[:-1]) if seconds else int(text)
    except ValueError:
        return None
    return (value, seconds) if math.isfinite(value) else None


def _span(text: str) -> tuple[str | None, str | None]:
    """START:STOP, each a sample number or seconds ("10s"), negative from the
    end; either may be left out. Resolved against the archive later."""
    start, colon, stop = text.partition(":")
    ends = [_point(t) if t.strip() else () for t in (start, stop)]
    if not colon or None in ends:
        raise argparse.ArgumentTypeError(f"expected START:STOP (sample numbers, or seconds such as 10s:20s; "
                                         f"negative counts from the end), got {text!r}")
    (first, last) = ends
    if first and last and first[1] == last[1] and (first[0] >= 0) == (last[0] >= 0) and last[0] <= first[0]:
        raise argparse.ArgumentTypeError(f"STOP must come after START, got {text!r}")
    return (start.strip() or None), (stop.strip() or None)


# `--range -1000:` (from the end) is a value, not an option
_FROM_THE_END = re.compile(r"^-\d[\d.]*s?(:.*)?$|^-\.\d")


def build() -> argparse.ArgumentParser:
    parser = _Parser(prog="kestrine", description="Lossy compression of sampled signals.")
    parser.add_argument("--version", action="version", version=f"kestrine {__version__}")
    parser.add_argument("--debug", action="store_true",
                        help="show the traceback of an internal error (also: KESTRINE_DEBUG=1)")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND", parser_class=_Parser)

    def common(p: argparse.ArgumentParser) -> None:
        p.add_argument("--raw", choices=sorted(RAW_TYPES), help="raw little-endian samples of this type")
        p.add_argument("-q", "--quiet", action="store_true", help="no progress bar or summary")

    def piped(p: argparse.ArgumentParser, what: str, otherwise: str = "recognised by its first bytes") -> None:
        p.add_argument("--format", choices=sorted(k for k in PIPE_FORMATS if k != "kst"),
                       help=f"the type of {what} when it is - (standard input or output); without it "
                            f"{otherwise}")

    def jobs(p: argparse.ArgumentParser) -> None:
        p.add_argument("-j", "--jobs", type=_whole(1, 1024), metavar="N",
                       help=f"blocks worked on at once (default: the cores here, {default_jobs()})")

    p = commands.add_parser("compress", help="compress a .npy, .wav, .csv, .tsv, .edf, .bdf, .hea or raw file")
    p.add_argument("input", metavar="IN", help="the signal file; - reads standard input")
    p.add_argument("output", metavar="OUT", help="the archive; - writes standard output (the summary then goes "
                                                 "to standard error)")
    common(p)
    piped(p, "IN")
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
    p.add_argument("-v", "--verbose", action="store_true",
                   help="a summary line for every channel (above 8 channels the summary names the worst one)")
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
                      help="largest absolute error in the written file, any bound down to 0 (in counts for "
                           "integer and PCM samples, such as a 16-bit WAV's); met exactly, with a residual beside "
                           "the wavelet where needed; warns when larger than the signal's range")
    goal.add_argument("--max-relative-error", type=_NON_NEGATIVE, metavar="R", help="largest error / signal range")
    goal.add_argument("--lossless", action="store_true",
                      help="every sample exactly as in the input (bit for bit, NaN and -0.0 included)")
    goal.add_argument("--snr", type=_number(math.isfinite, "a finite number"), metavar="DB",
                      help="lowest signal-to-noise ratio in dB (mean-removed signal power over error power); above "
                           "what the wavelet reaches, a residual beside it makes up the rest")

    p = commands.add_parser("decompress", help="restore a compressed file")
    p._negative_number_matcher = _FROM_THE_END
    p.add_argument("input", metavar="IN", help="the archive; - reads standard input")
    p.add_argument("output", metavar="OUT", help="type from the extension (or --format), else the original type; "
                                                 "- writes standard output")
    common(p)
    piped(p, "OUT", "the original file's type")
    p.add_argument("--salvage", action="store_true",
                   help="write every undamaged block and fill damaged ones with NaN (or the format's missing "
                        "value), naming each on standard error, and exit with 1; without it a damaged block fails the "
                        "command and writes nothing")
    p.add_argument("-f", "--force", action="store_true",
                   help="replace OUT if it exists (a device or named pipe at OUT is written into)")
    p.add_argument("--rate", type=_whole(1, (1 << 32) - 1), metavar="HZ", help="sample rate for WAV output")
    p.add_argument("--range", type=_span, metavar="START:STOP",
                   help="only samples START to STOP - 1 of every channel (either may be left out); in seconds "
                        "with an s (10s:20s); negative counts from the end (-1000: is the last 1000 samples)")
    jobs(p)

    p = commands.add_parser("verify", help="check the checksums and decode every channel")
    p.add_argument("file", metavar="FILE", help="- reads standard input")
    jobs(p)

    p = commands.add_parser("info", help="what an archive holds: channels, names, units, rates, the error bound "
                                         "or lossless, the wavelet bases, the residual's size")
    p.add_argument("file", metavar="FILE", help="- reads standard input")
    p.add_argument("--json", action="store_true", help="the same as one JSON object, for scripts")

    p = commands.add_parser("bench", help="ratio, error and speed for every method and coder")
    p.add_argument("file", metavar="FILE", help="- reads standard input")
    common(p)
    piped(p, "FILE")
    p.add_argument("--scale", type=int, choices=SCALES, default=11, metavar=SCALE_METAVAR)
    p.add_argument("--cutoff", choices=CUTOFFS, default="low")
    p.add_argument("--repeat", type=_whole(1, 1000), default=1, metavar="N", help="best of N timings (default 1)")

    p = commands.add_parser("compare", help="max and RMS error, SNR and PRDN per channel of an archive against "
                                            "the file it was made from; --plot draws them")
    p._negative_number_matcher = _FROM_THE_END
    p.add_argument("original", metavar="ORIGINAL", help="the file compressed; - reads standard input")
    p.add_argument("archive", metavar="ARCHIVE")
    p.add_argument("--raw", choices=sorted(RAW_TYPES), help="ORIGINAL holds raw little-endian samples of this type")
    piped(p, "ORIGINAL")
    p.add_argument("--plot", metavar="PNG", help="draw the signal and its reconstruction, the error and both "
                                                 "spectra (needs matplotlib: pip install 'kestrine[plot]')")
    p.add_argument("--channel", type=_whole(0, (1 << 24) - 1), metavar="N",
                   help="the channel to draw (default: the one with the largest error)")
    p.add_argument("--range", type=_span, metavar="START:STOP",
                   help="compare only these samples (as decompress --range); the plot shows at most 65536 of them")
    p.add_argument("-f", "--force", action="store_true", help="replace PNG if it exists")
    jobs(p)
    return parser


def _check_compress_args(parser: argparse.ArgumentParser, args: argparse.Namespace) -> None:
    targeted = any(v is not None for v in (args.max_error, args.max_relative_error, args.snr)) or args.lossless
    if targeted and any(v is not None for v in (args.scale, args.cutoff, args.quant_multiplier)):
        parser.error("--scale, --cutoff and --quant-multiplier cannot be combined with a quality target")
    kind = kind_of(args.input if args.input != "-" else "-" + PIPE_FORMATS.get(args.format or "", ""), args.raw)
    if kind is None:
        return  # standard input of a type found later
    for option, value, kinds in (("--rate", args.rate, ("npy", "raw", "csv")), ("--time-axis", args.time_axis, ("npy",)),
                                 ("--drop-column", args.drop_column, ("csv",))):
        if value not in (None, []) and kind not in kinds:
            parser.error(f"{option} applies to {', '.join(kinds)} input only")


def parse(argv: list[str] | None = None) -> Invocation:
    """The command and its settings; a usage error exits with status 2."""
    parser = build()
    args = parser.parse_args(argv)
    for name in ("input", "output", "file", "original", "archive", "plot"):
        if getattr(args, name, None) == "":
            parser.error(f"the {name} file name is empty")
    jobs = getattr(args, "jobs", None)
    jobs = jobs if jobs is not None else default_jobs()
    if args.command == "compress":
        _check_compress_args(parser, args)
        command = Compress(args.input, args.output, _request(args), args.raw, args.quiet, args.force,
                           args.fill_value, args.rate, args.time_axis, list(args.drop_column), args.block, jobs,
                           args.verbose, args.format)
    elif args.command == "decompress":
        command = Decompress(args.input, args.output, args.raw, args.quiet, args.force, args.rate, args.range, jobs,
                             args.format, args.salvage)
    elif args.command == "verify":
        command = Verify(args.file, jobs)
    elif args.command == "info":
        command = Info(args.file, args.json)
    elif args.command == "compare":
        command = Compare(args.original, args.archive, args.raw, args.plot, args.channel, args.range, args.force, jobs,
                          args.format)
    else:
        command = Bench(args.file, args.raw, args.quiet, args.scale, args.cutoff, args.repeat, args.format)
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
