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

from . import residual
from .container import ContainerError, describe, read_header
from .files import OutputError, check_output, write_atomically
from .formats import (INTEGER_FORMATS, RAW_TYPES, FormatError, Signal, as_written, drop_columns, kind_of, read_signal,
                      signal_files, to_physical, wfdb_fill_values)
from .frame import (FrameError, Prepared, Record, compress_record, encode_record, is_archive, prepare, read_archive,
                    read_record,
                    write_archive)
from .progress import Progress
from .settings import CODERS, CUTOFFS, METHODS, SCALE_METAVAR, SCALES, Settings
from .tune import Measurement, measure, options_for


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

    p = commands.add_parser("verify", help="check the checksums and decode every channel")
    p.add_argument("file", metavar="FILE")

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


def _read(path: str, raw: str | None, time_axis: int | None = None) -> Signal:
    if not path:
        raise ToolError("the input file name is empty")
    try:
        return read_signal(path, raw, time_axis)
    except FormatError as exc:
        raise ToolError(f"{path}: {exc}") from None


@dataclass
class _Channel:
    record: bytes
    measurement: Measurement
    chosen: str = ""


def _compress(args: argparse.Namespace) -> None:
    check_output(args.input, args.output, args.force)
    signal = _read(args.input, args.raw, args.time_axis)
    if args.drop_column:
        try:
            signal = drop_columns(signal, args.drop_column)
        except FormatError as exc:
            raise ToolError(f"{args.input}: {exc}") from None
    if args.rate is not None:
        signal.rate = args.rate
    layout = signal.meta.get("npy", {})
    if args.time_axis is not None and layout.get("ndim") == 2 and signal.frames < signal.channels:
        _warn(f"{args.input}: the time axis {args.time_axis} is the shorter one: {signal.channels} channels of "
              f"{signal.frames} samples")
    if kind_of(args.output) is not None:
        _warn(f"{args.output} will hold a Kestrine archive, not a {Path(args.output).suffix[1:].upper()} file "
              f"(decompress turns it back)")
    channels = []
    fills = wfdb_fill_values(signal)
    with Progress(signal.channels, "compressing", enabled=not args.quiet) as progress:
        for index, column in enumerate(signal.columns):
            where = f"{args.input}: channel {index}" if signal.channels > 1 else args.input
            fill = args.fill_value if args.fill_value is not None else fills[index]
            try:
                channels.append(_compress_channel(np.ascontiguousarray(column), signal.sample_format, args, fill))
            except (ValueError, FrameError) as exc:
                raise ToolError(f"{where}: {exc}") from None
            progress.advance()
    try:
        archive = write_archive(signal.kind, signal.sample_format, signal.rate, [c.record for c in channels],
                                signal.meta, signal.exact)
    except FrameError as exc:
        raise ToolError(f"{args.input}: {exc}") from None
    write_atomically(args.output, archive)
    if not args.quiet:
        worst = max(c.measurement.max_error for c in channels)
        snr = min(c.measurement.snr for c in channels)
        ratio = _input_size(args.input, signal) / len(archive)
        lengths = {len(c) for c in signal.columns}
        shape = (f"{signal.frames} samples x {signal.channels} channel(s)" if len(lengths) == 1
                 else f"{sum(len(c) for c in signal.columns)} samples in {signal.channels} channels")
        units = " counts" if signal.sample_format in INTEGER_FORMATS else ""
        print(f"{args.input}: {shape} -> {args.output}: "
              f"{len(archive)} bytes, ratio {ratio:.2f} (file sizes), max error {worst:.4g}{units}, SNR {snr:.1f} dB")
        for index, c in enumerate(channels):
            text = f"max error {c.measurement.max_error:.4g}, SNR {c.measurement.snr:.1f} dB"
            if c.chosen:
                text = f"{c.chosen}: {text}"
            if signal.channels > 1:
                print(f"  channel {index}: {text}")
            elif c.chosen:
                print(f"  {text}")


def _input_size(path: str, signal: Signal) -> int:
    """The bytes the input takes on disk: a WFDB record is its header and signal file."""
    size = os.path.getsize(path)
    if signal.kind == "wfdb":
        folder = Path(path).parent
        size += sum(os.path.getsize(folder / name) for name in signal.meta["wfdb"]["files"]
                    if (folder / name).is_file())
    return size


def _compress_channel(column: np.ndarray, sample_format: str, args: argparse.Namespace,
                      fill_value: float | None) -> _Channel:
    if args.lossless or (args.snr is None and residual.available() and
                         (args.max_error is not None or args.max_relative_error is not None)):
        return _compress_bounded(column, sample_format, args, fill_value)
    prepared = prepare(column, fill_value)
    if args.max_error is None and args.max_relative_error is None and args.snr is None:
        settings = Settings(args.method or "cdf97", 11 if args.scale is None else args.scale, args.cutoff or "low",
                            args.coder, args.quant_multiplier)
        record = encode_record(kestrine.compress_signal(prepared.clean, settings.options()), prepared)
        return _Channel(record, _round_trip(record, column, sample_format))
    methods = (args.method,) if args.method else METHODS
    if args.snr is not None:
        goal, wanted = "snr", args.snr
    else:
        wanted = args.max_error
        if wanted is None:  # relative to the range the codec sees: stored samples are exact
            bulk = prepared.restore(prepared.clean)
            wanted = args.max_relative_error * (float(bulk.max()) - float(bulk.min()))
        goal = "max_error"
    # PCM and integers are rounded on writing: an error below n + 1/2 steps
    # rounds to at most n steps, so that is what the codec has to reach
    target = wanted
    if goal == "max_error" and (sample_format.startswith("pcm") or sample_format in INTEGER_FORMATS):
        full = float(1 << (int(sample_format[3:]) - 1)) if sample_format.startswith("pcm") else 1.0
        target = (math.floor(wanted * full) + 0.5) / full * (1 - 2.0 ** -20)
    for _ in range(4):
        codec_target = math.ldexp(target, -prepared.exponent) if goal == "max_error" else target
        result = options_for(prepared.clean, methods=methods, coder=args.coder, **{goal: codec_target})
        record = encode_record(result.container, prepared)
        achieved = _round_trip(record, column, sample_format)
        if goal == "max_error" and achieved.max_error > wanted:
            target *= 0.9  # float rounding on the way out: ask the codec for a little more
        elif goal == "snr" and achieved.snr < wanted:
            target += wanted - achieved.snr + 0.01
        else:
            return _Channel(record, achieved, f"{result.settings.describe()} ({result.trials} trials)")
    shown = f"max error {wanted:.4g}" if goal == "max_error" else f"SNR {wanted:.4g} dB"
    raise ValueError(f"no setting meets {shown} on the file as written (rounding to its sample format included)")


def _compress_bounded(column: np.ndarray, sample_format: str, args: argparse.Namespace,
                      fill_value: float | None) -> _Channel:
    """A record that meets --max-error (or --max-relative-error, or --lossless)
    exactly, on the samples as the output file holds them: PCM as counts of
    its full scale, integers in counts, floats in their own type."""
    bound = 0.0 if args.lossless else args.max_error
    if bound is None:  # relative to the range the codec sees: stored samples are exact
        bulk = prepare(column, fill_value)
        values = bulk.restore(bulk.clean)
        bound = args.max_relative_error * (float(values.max()) - float(values.min()))
    unit = None
    samples = column
    if sample_format.startswith("pcm"):
        unit = float(1 << (int(sample_format[3:]) - 1))
    elif sample_format == "float32":
        samples = column.astype(np.float32, copy=False)
    record = compress_record(samples, fill_value=fill_value, max_error=bound, unit=unit,
                             method=args.method or "cdf97")
    achieved = _round_trip(record, column, sample_format)
    if not achieved.max_error <= bound:
        raise ValueError(f"internal error: the record misses max error {bound:.4g} ({achieved.max_error:.4g})")
    return _Channel(record, achieved, "lossless" if bound == 0 else "wavelet + residual")


def _round_trip(record: bytes, column: np.ndarray, sample_format: str) -> Measurement:
    """Error of what a decompress of `record` writes back, against the input, over the finite samples."""
    written = as_written(_decode(read_record(record), sample_format), sample_format)
    finite = np.isfinite(column)
    return measure(column[finite], written[finite]) if finite.any() else Measurement(0.0, math.inf)


def _decode(record: Record, sample_format: str) -> np.ndarray:
    if sample_format in INTEGER_FORMATS:
        return record.decompress(sample_format)
    return record.decompress(np.float32 if sample_format == "float32" else np.float64)


def _load(path: str) -> tuple[bytes, str]:
    """The file's bytes and what it is: "archive", "container" or "chunk"."""
    if not path:
        raise ToolError("the input file name is empty")
    data = Path(path).read_bytes()
    if not data:
        raise ToolError(f"{path}: the file is empty")
    if is_archive(data):
        return data, "archive"
    if data[:4] == b"KSTR":
        return data, "container"
    if data[:3] == b"KSZ":
        return data, "chunk"
    raise ToolError(f"{path}: not a Kestrine archive, container or chunk")


def _decompress(args: argparse.Namespace) -> None:
    check_output(args.input, args.output, args.force)
    data, what = _load(args.input)
    if what == "chunk":
        raise ToolError(f"{args.input}: a codec chunk holds no file; read it with the numcodecs codec")
    try:
        if what == "archive":
            archive = read_archive(data)
            fmt = archive.sample_format
            columns = []
            with Progress(archive.channels, "decompressing", enabled=not args.quiet) as progress:
                for index, record in enumerate(archive.records):
                    try:
                        columns.append(_decode(record, fmt))
                    except (ValueError, MemoryError) as exc:
                        raise FrameError(f"channel {index}: {_decode_failure(exc, record.sample_count)}")
                    progress.advance()
            signal = Signal(columns, archive.source, fmt, archive.rate, archive.meta, archive.exact)
        else:
            header = read_header(data)
            try:
                signal = Signal([kestrine.decompress_signal(data)], "", "float32")
            except MemoryError as exc:
                raise FrameError(_decode_failure(exc, header.sample_count)) from None
    except (FrameError, ContainerError, ValueError) as exc:
        raise ToolError(f"{args.input}: {exc}") from None
    if signal.sample_format == "float32" and any(c.dtype == np.float64 for c in signal.columns):
        signal.sample_format = "float64"  # patched values beyond the float32 range
    kind = kind_of(args.output, args.raw) or signal.kind or None
    if kind is None:
        raise ToolError(f"{args.output}: unknown output type (use .npy, .wav, .csv, .edf, .bdf, .hea, "
                        f"or --raw f32|f64)")
    if kind != signal.kind:
        signal = to_physical(signal)  # counts mean nothing without the file's scaling
    raw = args.raw
    if kind == "raw" and raw is None and Path(args.output).suffix.lower() not in (".f32", ".f64"):
        raw = "f64" if signal.sample_format == "float64" else "f32"
    if kind != "wav" and signal.sample_format.startswith("pcm"):
        signal.sample_format = "float32"
    if args.rate:
        signal.rate = float(args.rate)
    try:
        files = signal_files(args.output, signal, kind, raw)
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
    data, what = _load(args.file)
    try:
        if what == "chunk":
            from .numcodecs import Kestrine  # numcodecs is optional: needed for chunks only
            samples = Kestrine().decode(data)
            print(f"{args.file}: OK, codec chunk of {samples.size} {samples.dtype} values, checksums match")
        elif what == "container":
            header = read_header(data)
            try:
                kestrine.decompress_signal(data)
            except MemoryError as exc:
                raise FrameError(_decode_failure(exc, header.sample_count)) from None
            print(f"{args.file}: OK, bare container of {header.sample_count} samples "
                  f"(it carries no checksum: decoded without error)")
        else:
            archive = read_archive(data)
            for index, record in enumerate(archive.records):
                try:
                    record.decompress()
                except (ValueError, MemoryError) as exc:
                    raise FrameError(f"channel {index}: {_decode_failure(exc, record.sample_count)}")
            sums = ("checksums match" if archive.version >= 2
                    else "version 1 carries no checksums: decoded without error")
            print(f"{args.file}: OK, archive version {archive.version}, {archive.channels} channel(s) of "
                  f"{archive.records[0].sample_count} samples, {sums}")
    except (FrameError, ContainerError, ValueError) as exc:
        raise ToolError(f"{args.file}: {exc}") from None


def _info(args: argparse.Namespace) -> None:
    data, what = _load(args.file)
    try:
        if what == "archive":
            archive = read_archive(data)
            rate = f", {archive.rate:g} Hz" if archive.rate else ""
            print(f"archive version {archive.version}: {archive.channels} channel(s) from {archive.source} "
                  f"({archive.sample_format}{rate}), {len(data)} bytes")
            for column in archive.exact:
                print(f"exact column: {column.size} values from {column[0]!r} to {column[-1]!r} (stored bit for bit)")
            names, units, rates = (archive.meta.get(key, []) for key in ("names", "units", "rates"))
            for index, record in enumerate(archive.records):
                label = " ".join(filter(None, (
                    repr(names[index]) if index < len(names) else "", f"[{units[index]}]" if index < len(units) else "",
                    f"{rates[index]:g} Hz" if index < len(rates) else "")))
                print(f"channel {index}:" + (f" {label}" if label else ""))
                if record.header is not None:
                    for line in describe(record.header):
                        print(f"  {line}")
                else:
                    print(f"  samples: {record.sample_count} (no wavelet container: the residual holds them)")
                if record.residual:
                    print(f"  residual: {len(record.residual)} bytes ({residual.summary(record.residual)})")
                if record.offset:
                    print(f"  offset: {record.offset!r} (subtracted before compression)")
                if record.exponent:
                    print(f"  scale: 2^{record.exponent} (samples divided by it before compression)")
                if record.positions.size:
                    print(f"  stored exactly: {record.positions.size} samples (NaN, infinities, fill values, "
                          f"outliers)")
        elif what == "container":
            for line in describe(read_header(data)):
                print(line)
        else:
            raise ToolError(f"{args.file}: a codec chunk; `kestrine verify` checks it")
    except (FrameError, ContainerError) as exc:
        raise ToolError(f"{args.file}: {exc}") from None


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
