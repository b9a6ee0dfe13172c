"""The `kestrine` command-line tool: compress, decompress, verify, info, bench.

Exit codes: 0 success, 1 a data error (bad, unreadable or unwritable file,
an output that exists or is the input), 2 a usage error, 130 interrupted.
Every error is one line on stderr; no input makes a traceback.
"""
from __future__ import annotations

import argparse
import math
import os
import sys
import time
from dataclasses import dataclass
from pathlib import Path

import numpy as np

import kestrine

from .blocks import DEFAULT_BLOCK, ArchiveFile, Request, block_count, compress_file, default_block
from .container import ContainerError, describe, read_header
from .files import AtomicOutput, OutputError, check_output, write_atomically
from .formats import (INTEGER_FORMATS, RAW_TYPES, STREAMED_KINDS, FormatError, MemorySource, SampleSink, Signal,
                      Source, drop_columns, kind_of, open_source, read_signal, signal_files, to_physical,
                      wfdb_fill_values)
from .frame import FrameError, Prepared, is_archive, prepare
from .parallel import Workers, default_jobs
from .progress import Progress
from .settings import CODERS, CUTOFFS, METHODS, SCALE_METAVAR, SCALES, Settings
from .tune import Measurement, measure


class ToolError(Exception):
    pass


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


def _version() -> str:
    try:
        from importlib.metadata import version
        return version("kestrine")
    except Exception:  # not installed as a distribution: running from a source tree
        return "unknown"


def _parser() -> argparse.ArgumentParser:
    parser = _Parser(prog="kestrine", description="Lossy compression of sampled signals.")
    parser.add_argument("--version", action="version", version=f"kestrine {_version()}")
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
    p.add_argument("-f", "--force", action="store_true", help="replace OUT if it exists")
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
    p.add_argument("-f", "--force", action="store_true", help="replace OUT if it exists")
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


def main(argv: list[str] | None = None) -> int:
    parser = _parser()
    args = parser.parse_args(argv)
    for name in ("input", "output", "file"):
        if getattr(args, name, None) == "":
            parser.error(f"the {name} file name is empty")
    run = {"compress": _compress, "decompress": _decompress, "verify": _verify, "info": _info,
           "bench": _bench}[args.command]
    try:
        if args.command == "compress":
            _check_compress_args(parser, args)
        run(args)
        sys.stdout.flush()
    except BrokenPipeError:
        # the reader went away (`kestrine info x | head -1`): stop quietly
        _silence_stdout()
        return 0
    except (ToolError, OutputError, FormatError, FrameError, ContainerError, ValueError) as exc:
        return _fail(str(exc))
    except OSError as exc:
        return _fail(f"{exc.filename}: {exc.strerror}" if exc.filename and exc.strerror else str(exc))
    except MemoryError:
        return _fail("not enough memory for this file")
    except KeyboardInterrupt:
        return _fail("interrupted", 130)
    except Exception as exc:  # a fault of ours: still one line, with what it was
        return _fail(f"internal error: {type(exc).__name__}: {exc}")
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


def _warn(message: str) -> None:
    print(f"kestrine: warning: {message}", file=sys.stderr)


def _check_compress_args(parser: argparse.ArgumentParser, args: argparse.Namespace) -> None:
    targeted = any(v is not None for v in (args.max_error, args.max_relative_error, args.snr)) or args.lossless
    if targeted and any(v is not None for v in (args.scale, args.cutoff, args.quant_multiplier)):
        parser.error("--scale, --cutoff and --quant-multiplier cannot be combined with a quality target")
    kind = kind_of(args.input, args.raw)
    for option, value, kinds in (("--rate", args.rate, ("npy", "raw", "csv")), ("--time-axis", args.time_axis, ("npy",)),
                                 ("--drop-column", args.drop_column, ("csv",))):
        if value not in (None, []) and kind not in kinds:
            parser.error(f"{option} applies to {', '.join(kinds)} input only")


def _open(path: str, raw: str | None, time_axis: int | None = None) -> Source:
    if not path:
        raise ToolError("the input file name is empty")
    try:
        return open_source(path, raw, time_axis)
    except FormatError as exc:
        raise ToolError(f"{path}: {exc}") from None


def _read(path: str, raw: str | None, time_axis: int | None = None) -> Signal:
    with _open(path, raw, time_axis) as source:
        return source.signal()


def _jobs(args: argparse.Namespace) -> int:
    return args.jobs if args.jobs is not None else default_jobs()


def _compress(args: argparse.Namespace) -> None:
    check_output(args.input, args.output, args.force)
    with _open(args.input, args.raw, args.time_axis) as source:
        _compress_source(source, args)


def _compress_source(source: Source, args: argparse.Namespace) -> None:
    if args.drop_column:
        try:
            source = MemorySource(drop_columns(source.signal(), args.drop_column))
        except FormatError as exc:
            raise ToolError(f"{args.input}: {exc}") from None
    if args.rate is not None:
        source.rate = args.rate
    layout = source.meta.get("npy", {})
    if args.time_axis is not None and layout.get("ndim") == 2 and source.frames < source.channels:
        _warn(f"{args.input}: the time axis {args.time_axis} is the shorter one: {source.channels} channels of "
              f"{source.frames} samples")
    if kind_of(args.output) is not None:
        _warn(f"{args.output} will hold a Kestrine archive, not a {Path(args.output).suffix[1:].upper()} file "
              f"(decompress turns it back)")
    fills = wfdb_fill_values(source)
    if args.fill_value is not None:
        fills = [args.fill_value] * source.channels
    request = Request(Settings(args.method or "cdf97", 11 if args.scale is None else args.scale,
                               args.cutoff or "low", args.coder, args.quant_multiplier), fills=fills)
    for goal in ("max_error", "max_relative_error", "snr"):
        if getattr(args, goal) is not None:
            request.goal, request.wanted = goal, getattr(args, goal)
            request.methods = (args.method,) if args.method else METHODS
            request.coder = args.coder
    if args.lossless:
        request.goal, request.wanted, request.methods = "max_error", 0.0, (args.method or "cdf97",)
    block = args.block or default_block(source.channels)
    try:
        with Progress(block_count(source, block), "compressing", enabled=not args.quiet) as progress, \
                AtomicOutput(args.output) as out:
            result = compress_file(source, out, request, jobs=_jobs(args), block=block, progress=progress)
    except (ValueError, FrameError) as exc:
        raise ToolError(f"{args.input}: {exc}") from None
    if args.quiet:
        return
    measured = [c.stats.measurement() for c in result.channels]
    worst = max(m.max_error for m in measured)
    snr = min(m.snr for m in measured)
    ratio = _input_size(args.input, source) / result.size
    shape = (f"{source.frames} samples x {source.channels} channel(s)" if len(set(source.lengths)) == 1
             else f"{sum(source.lengths)} samples in {source.channels} channels")
    units = " counts" if source.sample_format in INTEGER_FORMATS else ""
    print(f"{args.input}: {shape} -> {args.output}: "
          f"{result.size} bytes, ratio {ratio:.2f} (file sizes), max error {worst:.4g}{units}, SNR {snr:.1f} dB")
    for index, (c, m) in enumerate(zip(result.channels, measured)):
        text = f"max error {m.max_error:.4g}, SNR {m.snr:.1f} dB"
        if c.chosen:
            text = f"{c.chosen}: {text}"
        if c.searched:
            text += f" ({c.searched} block(s) searched on their own to meet it)"
        if result.passes > 1:
            text += f" ({result.passes} passes over the file)"
        if source.channels > 1:
            print(f"  channel {index}: {text}")
        elif c.chosen:
            print(f"  {text}")


def _input_size(path: str, source: Source) -> int:
    """The bytes the input takes on disk: a WFDB record is its header and signal file."""
    size = os.path.getsize(path)
    if source.kind == "wfdb":
        folder = Path(path).parent
        size += sum(os.path.getsize(folder / name) for name in source.meta["wfdb"]["files"]
                    if (folder / name).is_file())
    return size


def _what(path: str) -> str:
    """What the file is: "archive", "container" or "chunk"."""
    if not path:
        raise ToolError("the input file name is empty")
    with open(path, "rb") as file:
        magic = file.read(4)
    if not magic:
        raise ToolError(f"{path}: the file is empty")
    if is_archive(magic):
        return "archive"
    if magic == b"KSTR":
        return "container"
    if magic[:3] == b"KSZ":
        return "chunk"
    raise ToolError(f"{path}: not a Kestrine archive, container or chunk")


def _decompress(args: argparse.Namespace) -> None:
    check_output(args.input, args.output, args.force)
    what = _what(args.input)
    if what == "chunk":
        raise ToolError(f"{args.input}: a codec chunk holds no file; read it with the numcodecs codec")
    try:
        if what == "container":
            data = Path(args.input).read_bytes()
            header = read_header(data)
            try:
                signal = Signal([kestrine.decompress_signal(data)], "", "float32")
            except MemoryError as exc:
                raise FrameError(_decode_failure(exc, header.sample_count)) from None
            start, stop = _bounds(args.range, [header.sample_count])
            signal.columns = [signal.columns[0][start:stop]]
            _write_signal(args, signal)
            return
        with ArchiveFile(args.input) as archive, Workers(_jobs(args)) as workers:
            _decompress_archive(args, archive, workers)
    except (FrameError, ContainerError, ValueError) as exc:
        raise ToolError(f"{args.input}: {exc}") from None


def _bounds(span: tuple[int, int | None] | None, lengths: list[int]) -> tuple[int, int]:
    frames = max(lengths)
    if span is None:
        return 0, frames
    if len(set(lengths)) > 1:
        raise ToolError("--range needs channels of one length (these have their own sample rates)")
    start, stop = span
    stop = frames if stop is None else min(stop, frames)
    if start >= stop:
        raise ToolError(f"--range {start}:{span[1] if span[1] is not None else ''} starts past the end "
                        f"({frames} samples)")
    return start, stop


def _output_kind(args: argparse.Namespace, source_kind: str) -> str:
    kind = kind_of(args.output, args.raw) or source_kind or None
    if kind is None:
        raise ToolError(f"{args.output}: unknown output type (use .npy, .wav, .csv, .edf, .bdf, .hea, "
                        f"or --raw f32|f64)")
    return kind


def _decompress_archive(args: argparse.Namespace, archive: ArchiveFile, workers: Workers) -> None:
    head = archive.archive
    start, stop = _bounds(args.range, archive.lengths)
    kind = _output_kind(args, head.source)
    same_layout = all([(r.start, r.count) for r in refs] == [(r.start, r.count) for r in archive.refs[0]]
                      for refs in archive.refs)
    blocks = archive.blocks_in(start, stop)
    if kind in STREAMED_KINDS and same_layout and (kind == head.source or not head.meta.get("physical")):
        # written as the blocks are decoded: memory does not grow with the file
        fmt = "float32" if kind != "wav" and head.sample_format.startswith("pcm") else head.sample_format
        rate = float(args.rate) if args.rate else head.rate
        raw = _raw_type(args, kind, fmt)
        with Progress(blocks, "decompressing", enabled=not args.quiet) as progress, \
                AtomicOutput(args.output) as out:
            try:
                sink = SampleSink(out, args.output, kind, fmt, archive.channels, stop - start, rate, head.meta, raw)
            except FormatError as exc:
                raise ToolError(f"{args.output}: {exc}") from None
            rows: dict[int, list] = {}
            for results in archive.decoded(start, stop, workers):
                for channel, first, samples in results:
                    row = rows.setdefault(first, [None] * archive.channels)
                    row[channel] = samples
                    if all(column is not None for column in row):
                        sink.write(first - start, row)
                        del rows[first]
                progress.advance(len(results))
            sink.finish()
        return
    columns = [[] for _ in range(archive.channels)]
    with Progress(blocks, "decompressing", enabled=not args.quiet) as progress:
        for results in archive.decoded(start, stop, workers):
            for channel, _first, samples in results:
                columns[channel].append(samples)
            progress.advance(len(results))
    signal = Signal([np.concatenate(c) for c in columns], head.source, head.sample_format, head.rate, head.meta,
                    [c[start:stop] for c in head.exact])
    _write_signal(args, signal, kind)


def _raw_type(args: argparse.Namespace, kind: str, sample_format: str) -> str | None:
    if kind == "raw" and args.raw is None and Path(args.output).suffix.lower() not in (".f32", ".f64"):
        return "f64" if sample_format == "float64" else "f32"
    return args.raw


def _write_signal(args: argparse.Namespace, signal: Signal, kind: str | None = None) -> None:
    """Write a signal held in memory (formats written whole, or channels laid out unevenly)."""
    kind = kind or _output_kind(args, signal.kind)
    if signal.sample_format == "float32" and any(c.dtype == np.float64 for c in signal.columns):
        signal.sample_format = "float64"  # patched values beyond the float32 range
    if kind != signal.kind:
        signal = to_physical(signal)  # counts mean nothing without the file's scaling
    if kind != "wav" and signal.sample_format.startswith("pcm"):
        signal.sample_format = "float32"
    if args.rate:
        signal.rate = float(args.rate)
    try:
        files = signal_files(args.output, signal, kind, _raw_type(args, kind, signal.sample_format))
    except FormatError as exc:
        raise ToolError(f"{args.output}: {exc}") from None
    for name in files:
        if name != args.output:
            check_output(args.input, name, args.force)
    for name, payload in files.items():
        write_atomically(name, payload)


def _decode_failure(exc: BaseException, count: int) -> str:
    if isinstance(exc, MemoryError):
        return f"the container claims {count} samples, more than can be decoded here"
    return str(exc)


def _verify(args: argparse.Namespace) -> None:
    what = _what(args.file)
    try:
        if what == "chunk":
            from .numcodecs import Kestrine  # numcodecs is optional: needed for chunks only
            samples = Kestrine().decode(Path(args.file).read_bytes())
            print(f"{args.file}: OK, codec chunk of {samples.size} {samples.dtype} values, checksums match")
        elif what == "container":
            data = Path(args.file).read_bytes()
            header = read_header(data)
            try:
                kestrine.decompress_signal(data)
            except MemoryError as exc:
                raise FrameError(_decode_failure(exc, header.sample_count)) from None
            print(f"{args.file}: OK, bare container of {header.sample_count} samples "
                  f"(it carries no checksum: decoded without error)")
        else:
            with ArchiveFile(args.file) as archive, Workers(_jobs(args)) as workers:
                for _results in archive.decoded(0, max(archive.lengths), workers):
                    pass
            version = archive.archive.version
            sums = "checksums match" if version >= 2 else "version 1 carries no checksums: decoded without error"
            count = sum(map(len, archive.refs))
            blocks = f" in {count} blocks" if version >= 4 else ""
            print(f"{args.file}: OK, archive version {version}, {archive.channels} channel(s) of "
                  f"{archive.lengths[0]} samples{blocks}, {sums}")
    except (FrameError, ContainerError, ValueError) as exc:
        raise ToolError(f"{args.file}: {exc}") from None


def _info(args: argparse.Namespace) -> None:
    what = _what(args.file)
    try:
        if what == "archive":
            with ArchiveFile(args.file) as archive:
                _describe_archive(archive)
        elif what == "container":
            for line in describe(read_header(Path(args.file).read_bytes())):
                print(line)
        else:
            raise ToolError(f"{args.file}: a codec chunk; `kestrine verify` checks it")
    except (FrameError, ContainerError) as exc:
        raise ToolError(f"{args.file}: {exc}") from None


def _describe_archive(archive: ArchiveFile) -> None:
    head = archive.archive
    rate = f", {head.rate:g} Hz" if head.rate else ""
    print(f"archive version {head.version}: {archive.channels} channel(s) from {head.source} "
          f"({head.sample_format}{rate}), {os.path.getsize(archive.path)} bytes")
    for column in head.exact:
        span = f" from {column[0]!r} to {column[-1]!r}" if column.size else ""
        print(f"exact column: {column.size} values{span} (stored bit for bit)")
    names, units, rates = (head.meta.get(key, []) for key in ("names", "units", "rates"))
    for index, refs in enumerate(archive.refs):
        label = " ".join(filter(None, (
            repr(names[index]) if index < len(names) else "", f"[{units[index]}]" if index < len(units) else "",
            f"{rates[index]:g} Hz" if index < len(rates) else "")))
        print(f"channel {index}:" + (f" {label}" if label else ""))
        records = [archive.record(index, number) for number in range(len(refs))]
        if len(refs) > 1:
            print(f"  blocks: {len(refs)} of up to {max(r.count for r in refs)} samples, {archive.lengths[index]} "
                  f"in all (the first block's header below)")
        for line in (describe(records[0].header) if records[0].header is not None else
                     [f"samples: {records[0].sample_count} (no wavelet container: the residual holds them)"]):
            print(f"  {line}")
        if records[0].offset:
            print(f"  offset: {records[0].offset!r} (subtracted before compression)")
        if records[0].exponent:
            print(f"  scale: 2^{records[0].exponent} (samples divided by it before compression)")
        patched = sum(r.positions.size for r in records)
        if patched:
            print(f"  stored exactly: {patched} samples (NaN, infinities, fill values, outliers)")


def _bench(args: argparse.Namespace) -> None:
    signal = _read(args.file, args.raw)
    prepared = [prepare(np.ascontiguousarray(column)) for column in signal.columns]
    columns = [p.clean for p in prepared]
    reference = np.concatenate(columns)
    megabytes = reference.size * 4 / 1e6
    rows = []
    with Progress(len(METHODS) * 3, "benchmarking", enabled=not args.quiet) as progress:
        for method in METHODS:
            for coder in ("deflate", "arans", "cmodel"):
                options = Settings(method, args.scale, args.cutoff, coder).options()
                containers, t_comp = _best_of(args.repeat, lambda: [kestrine.compress_signal(c, options)
                                                                     for c in columns])
                restored, t_dec = _best_of(args.repeat, lambda: [kestrine.decompress_signal(c)
                                                                  for c in containers])
                m = _bench_measure(prepared, restored)
                size = sum(len(c) for c in containers)
                rows.append((method, coder, reference.size * 4 / size, m.snr, m.max_error,
                             megabytes / max(t_comp, 1e-9), megabytes / max(t_dec, 1e-9)))
                progress.advance()
    print(f"{args.file}: {reference.size} samples in {signal.channels} channel(s), "
          f"scale {args.scale}, cutoff {args.cutoff}; SNR of the mean-removed signal")
    head = f"{'method':<6} {'coder':<8} {'ratio':>7} {'SNR dB':>7} {'max err':>9} {'comp MB/s':>10} {'dec MB/s':>9}"
    print(head)
    print("-" * len(head))
    for method, coder, ratio, snr, err, comp, dec in rows:
        print(f"{method:<6} {coder:<8} {ratio:>7.2f} {snr:>7.1f} {err:>9.2e} {comp:>10.1f} {dec:>9.1f}")


def _bench_measure(prepared: list[Prepared], restored: list[np.ndarray]) -> Measurement:
    """Error in the signal's units over all channels (patched samples left out: they are exact)."""
    originals = [p.restore(p.clean) for p in prepared]
    decoded = [p.restore(r) for p, r in zip(prepared, restored)]
    return measure(np.concatenate(originals), np.concatenate(decoded))


def _best_of(repeat: int, fn):
    best, result = float("inf"), None
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return result, best


if __name__ == "__main__":
    sys.exit(main())
