"""The `kestrine` command-line tool: compress, decompress, info, bench.

Exit codes: 0 success, 1 a data error (bad or unreadable file), 2 a usage
error, 130 interrupted.
"""
from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path

import numpy as np

import kestrine

from .container import ContainerError, describe, read_header
from .formats import RAW_TYPES, FormatError, Signal, kind_of, read_signal, write_signal
from .frame import FrameError, encode_record, is_archive, read_archive, split_unstorable, write_archive
from .progress import Progress
from .settings import CODERS, CUTOFFS, METHODS, SCALES, Settings
from .tune import measure, options_for


class ToolError(Exception):
    pass


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="kestrine", description="Lossy compression of sampled signals.")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    def common(p: argparse.ArgumentParser) -> None:
        p.add_argument("--raw", choices=sorted(RAW_TYPES), help="raw little-endian samples of this type")
        p.add_argument("-q", "--quiet", action="store_true", help="no progress bar or summary")

    p = commands.add_parser("compress", help="compress a .npy, .wav, .csv or raw file")
    p.add_argument("input", metavar="IN")
    p.add_argument("output", metavar="OUT")
    common(p)
    fixed = p.add_argument_group("settings (defaults: cdf97, scale 11, cutoff low, coder auto)")
    fixed.add_argument("--method", choices=METHODS)
    fixed.add_argument("--scale", type=int, choices=SCALES, metavar="{6..12}")
    fixed.add_argument("--cutoff", choices=CUTOFFS)
    fixed.add_argument("--coder", choices=CODERS)
    fixed.add_argument("--quant-multiplier", type=float, metavar="M")
    target = p.add_argument_group("quality target (picks the settings; --method and --coder narrow the search)")
    goal = target.add_mutually_exclusive_group()
    goal.add_argument("--max-error", type=float, metavar="E", help="largest absolute error")
    goal.add_argument("--max-relative-error", type=float, metavar="R", help="largest error / signal range")
    goal.add_argument("--snr", type=float, metavar="DB", help="lowest signal-to-noise ratio in dB")

    p = commands.add_parser("decompress", help="restore a compressed file")
    p.add_argument("input", metavar="IN")
    p.add_argument("output", metavar="OUT", help="type from the extension, else the original type")
    common(p)
    p.add_argument("--rate", type=int, metavar="HZ", help="sample rate for WAV output")

    p = commands.add_parser("info", help="show the container header fields")
    p.add_argument("file", metavar="FILE")

    p = commands.add_parser("bench", help="ratio, error and speed for every method and coder")
    p.add_argument("file", metavar="FILE")
    common(p)
    p.add_argument("--scale", type=int, choices=SCALES, default=11, metavar="{6..12}")
    p.add_argument("--cutoff", choices=CUTOFFS, default="low")
    p.add_argument("--repeat", type=int, default=1, metavar="N", help="best of N timings (default 1)")
    return parser


def main(argv: list[str] | None = None) -> int:
    parser = _parser()
    args = parser.parse_args(argv)
    run = {"compress": _compress, "decompress": _decompress, "info": _info, "bench": _bench}[args.command]
    try:
        if args.command == "compress":
            _check_compress_args(parser, args)
        run(args)
    except (ToolError, FormatError, FrameError, ContainerError, ValueError) as exc:
        return _fail(str(exc))
    except OSError as exc:
        return _fail(f"{exc.filename}: {exc.strerror}" if exc.filename and exc.strerror else str(exc))
    except KeyboardInterrupt:
        return _fail("interrupted", 130)
    return 0


def _fail(message: str, code: int = 1) -> int:
    print(f"kestrine: error: {message}", file=sys.stderr)
    return code


def _check_compress_args(parser: argparse.ArgumentParser, args: argparse.Namespace) -> None:
    targeted = any(v is not None for v in (args.max_error, args.max_relative_error, args.snr))
    if targeted and any(v is not None for v in (args.scale, args.cutoff, args.quant_multiplier)):
        parser.error("--scale, --cutoff and --quant-multiplier cannot be combined with a quality target")


def _read(path: str, raw: str | None) -> Signal:
    try:
        return read_signal(path, raw)
    except FormatError as exc:
        raise ToolError(f"{path}: {exc}") from None


def _compress(args: argparse.Namespace) -> None:
    signal = _read(args.input, args.raw)
    target = {"max_error": args.max_error, "max_relative_error": args.max_relative_error, "snr": args.snr}
    targeted = any(v is not None for v in target.values())
    settings = Settings(args.method or "cdf97", 11 if args.scale is None else args.scale, args.cutoff or "low",
                        args.coder, args.quant_multiplier)
    options = None if targeted else settings.options()
    records, chosen = [], []
    with Progress(signal.channels, "compressing", enabled=not args.quiet) as progress:
        for channel in range(signal.channels):
            column = np.ascontiguousarray(signal.samples[:, channel])
            clean, positions, originals = split_unstorable(column)
            if targeted:
                try:
                    result = options_for(clean if positions.size else column, **target,
                                         methods=(args.method,) if args.method else METHODS, coder=args.coder)
                except ValueError as exc:
                    raise ToolError(f"{args.input}: channel {channel}: {exc}" if signal.channels > 1
                                    else f"{args.input}: {exc}") from None
                container = result.container
                chosen.append(f"{result.settings.describe()} (max error {result.max_error:.4g}, "
                              f"SNR {result.snr:.1f} dB, {result.trials} trials)")
            else:
                container = kestrine.compress_signal(clean, options)
            records.append(encode_record(container, positions, originals))
            progress.advance()
    archive = write_archive(signal.kind, signal.sample_format, signal.rate, records)
    Path(args.output).write_bytes(archive)
    if not args.quiet:
        ratio = 4 * signal.frames * signal.channels / len(archive)
        print(f"{args.input}: {signal.frames} samples x {signal.channels} channel(s) -> {args.output}: "
              f"{len(archive)} bytes, ratio {ratio:.2f} vs float32")
        for channel, text in enumerate(chosen):
            print(f"  channel {channel}: {text}" if len(chosen) > 1 else f"  {text}")


def _decompress(args: argparse.Namespace) -> None:
    data = Path(args.input).read_bytes()
    try:
        if is_archive(data):
            archive = read_archive(data)
            source, fmt, rate = archive.source, archive.sample_format, archive.rate
            columns = []
            with Progress(archive.channels, "decompressing", enabled=not args.quiet) as progress:
                for record in archive.records:
                    columns.append(record.decompress())
                    progress.advance()
        elif data[:4] == b"KSTR":
            read_header(data)
            source, fmt, rate = None, "float32", 0
            columns = [kestrine.decompress_signal(data)]
        else:
            raise ToolError("not a Kestrine archive or container" if data else "empty file")
    except (FrameError, ContainerError, ValueError) as exc:
        raise ToolError(f"{args.input}: {exc}") from None
    if len({c.size for c in columns}) != 1:
        raise ToolError(f"{args.input}: channels differ in length")
    samples = np.stack(columns, axis=1)
    if samples.dtype == np.float64 and fmt == "float32":
        fmt = "float64"  # patched values beyond the float32 range
    kind = kind_of(args.output, args.raw) or source
    if kind is None:
        raise ToolError(f"{args.output}: unknown output type (use .npy, .wav, .csv, or --raw f32|f64)")
    raw = args.raw
    if kind == "raw" and raw is None and Path(args.output).suffix.lower() not in (".f32", ".f64"):
        raw = "f64" if fmt == "float64" else "f32"
    if kind != "wav" and fmt.startswith("pcm"):
        fmt = "float32"
    try:
        write_signal(args.output, Signal(samples, kind, fmt, args.rate or rate), kind, raw)
    except FormatError as exc:
        raise ToolError(f"{args.output}: {exc}") from None


def _info(args: argparse.Namespace) -> None:
    data = Path(args.file).read_bytes()
    try:
        if is_archive(data):
            archive = read_archive(data)
            rate = f", {archive.rate} Hz" if archive.rate else ""
            print(f"archive: {archive.channels} channel(s) from {archive.source} ({archive.sample_format}{rate}), "
                  f"{len(data)} bytes")
            for index, record in enumerate(archive.records):
                print(f"channel {index}:")
                for line in describe(read_header(record.container)):
                    print(f"  {line}")
                if record.positions.size:
                    print(f"  stored exactly: {record.positions.size} NaN/infinite samples")
        else:
            for line in describe(read_header(data)):
                print(line)
    except (FrameError, ContainerError) as exc:
        raise ToolError(f"{args.file}: {exc}") from None


def _bench(args: argparse.Namespace) -> None:
    if args.repeat < 1:
        raise ToolError("--repeat must be at least 1")
    signal = _read(args.file, args.raw)
    columns = [split_unstorable(np.ascontiguousarray(signal.samples[:, c]))[0] for c in range(signal.channels)]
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
                m = measure(reference, np.concatenate(restored))
                size = sum(len(c) for c in containers)
                rows.append((method, coder, reference.size * 4 / size, m.snr, m.max_error,
                             megabytes / max(t_comp, 1e-9), megabytes / max(t_dec, 1e-9)))
                progress.advance()
    print(f"{args.file}: {reference.size} samples in {signal.channels} channel(s), "
          f"scale {args.scale}, cutoff {args.cutoff}")
    head = f"{'method':<6} {'coder':<8} {'ratio':>7} {'SNR dB':>7} {'max err':>9} {'comp MB/s':>10} {'dec MB/s':>9}"
    print(head)
    print("-" * len(head))
    for method, coder, ratio, snr, err, comp, dec in rows:
        print(f"{method:<6} {coder:<8} {ratio:>7.2f} {snr:>7.1f} {err:>9.2e} {comp:>10.1f} {dec:>9.1f}")


def _best_of(repeat: int, fn):
    best, result = float("inf"), None
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return result, best


if __name__ == "__main__":
    sys.exit(main())
