"""`kestrine decompress IN OUT`: an archive (or a bare container) back into
a signal file, whole or a range of samples."""
from __future__ import annotations

import dataclasses
from pathlib import Path

import numpy as np

from ..blocks.read import ArchiveFile, span_bounds
from ..blocks.workers import Workers
from ..errors import DamagedError, KestrineToolsError, OutputError, UsageError
from ..formats import STREAMED_KINDS, SampleSink, Signal, is_pcm, kind_of, signal_files, sliced, to_physical
from ..layout.container import read_header
from . import pipes, report
from .files import AtomicOutput, check_output, write_files
from .inspect import decode_container, file_kind
from .parser import Decompress
from .progress import Progress


def run(job: Decompress) -> None:
    with pipes.input_file(job.input, "kst") as local_in, pipes.output_file(job.output, job.format) as local_out:
        damaged = _run(dataclasses.replace(job, input=local_in, output=local_out))
    if damaged:  # after a salvage: each damaged block named; a failure, though the output is written
        name = pipes.shown(job.input, "stdin")
        for place, message, fill in damaged:
            report.warn(f"{name}: {place}: {message}: its samples are {'NaN' if fill != fill else fill} in the "
                        f"output")
        raise DamagedError(f"{len(damaged)} damaged block(s) filled with the missing value; the rest is written "
                           f"to {pipes.shown(job.output, 'stdout')}", where=name)


def _run(job: Decompress) -> list:
    check_output(job.input, job.output, job.force)
    what = file_kind(job.input)
    if what == "chunk":
        raise UsageError("a codec chunk holds no file; read it with the numcodecs codec", where=job.input)
    try:
        if what == "container":
            data = Path(job.input).read_bytes()
            header = read_header(data)
            signal = Signal([decode_container(data, header)], "", "float32")
            start, stop = _bounds(job.span, [header.sample_count], 0.0)
            signal.columns = [signal.columns[0][start:stop]]
            _write_signal(job, signal)
            return []
        with ArchiveFile(job.input) as archive, Workers(job.jobs) as workers:
            _decompress_archive(job, archive, workers)
            return archive.damaged
    except OutputError:
        raise  # it names the output
    except KestrineToolsError as exc:
        raise exc.within(job.input) from None


def _bounds(span: tuple[str | None, str | None] | None, lengths: list[int], rate: float) -> tuple[int, int]:
    frames = max(lengths)
    if span is None:
        return 0, frames
    if len(set(lengths)) > 1:
        raise UsageError("--range needs channels of one length (these have their own sample rates)")
    try:
        return span_bounds(*span, frames, rate)
    except UsageError as exc:
        raise UsageError(f"--{exc.message}") from None


def _output_kind(job: Decompress, source_kind: str) -> str:
    kind = kind_of(job.output, job.raw) or source_kind or None
    if kind is None:
        raise UsageError("unknown output type (use .npy, .wav, .csv, .edf, .bdf, .hea, or --raw f32|f64)",
                         where=job.output)
    return kind


def _decompress_archive(job: Decompress, archive: ArchiveFile, workers: Workers) -> None:
    head = archive.head
    start, stop = _bounds(job.span, archive.lengths, head.rate)
    kind = _output_kind(job, head.source)
    same_layout = all([(r.start, r.count) for r in refs] == [(r.start, r.count) for r in archive.refs[0]]
                      for refs in archive.refs)
    blocks = archive.blocks_in(start, stop)
    if kind in STREAMED_KINDS and same_layout and (kind == head.source or not head.meta.get("physical")):
        # written as the blocks are decoded: memory does not grow with the file
        fmt = "float32" if kind != "wav" and is_pcm(head.sample_format) else head.sample_format
        rate = float(job.rate) if job.rate else head.rate
        raw = _raw_type(job, kind, fmt)
        with Progress(blocks, "decompressing", enabled=not job.quiet) as progress, \
                AtomicOutput(job.output, job.force) as out:
            try:
                sink = SampleSink(out, job.output, kind, fmt, archive.channels, stop - start, rate, head.meta, raw)
            except KestrineToolsError as exc:
                raise exc.within(job.output) from None
            rows: dict[int, list] = {}
            for results in archive.decoded(start, stop, workers, salvage=job.salvage):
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
    with Progress(blocks, "decompressing", enabled=not job.quiet) as progress:
        for results in archive.decoded(start, stop, workers, salvage=job.salvage):
            for channel, _first, samples in results:
                columns[channel].append(samples)
            progress.advance(len(results))
    signal = Signal([np.concatenate(c) for c in columns], head.source, head.sample_format, head.rate, head.meta,
                    [c[start:stop] for c in head.exact])
    if (start, stop) != (0, max(archive.lengths)):
        signal = sliced(signal, start, stop)  # a start time and annotations of its own
    _write_signal(job, signal, kind)


def _raw_type(job: Decompress, kind: str, sample_format: str) -> str | None:
    if kind == "raw" and job.raw is None and Path(job.output).suffix.lower() not in (".f32", ".f64"):
        return "f64" if sample_format == "float64" else "f32"
    return job.raw


def _write_signal(job: Decompress, signal: Signal, kind: str | None = None) -> None:
    """Write a signal held in memory (formats written whole, or channels laid out unevenly)."""
    kind = kind or _output_kind(job, signal.kind)
    if signal.sample_format == "float32" and any(c.dtype == np.float64 for c in signal.columns):
        signal.sample_format = "float64"  # patched values beyond the float32 range
    signal = to_physical(signal, kind)  # counts mean nothing without the file's scaling
    if kind != "wav" and is_pcm(signal.sample_format):
        signal.sample_format = "float32"
    if job.rate:
        signal.rate = float(job.rate)
    notes: list[str] = []
    try:
        files = signal_files(job.output, signal, kind, _raw_type(job, kind, signal.sample_format), notes)
    except KestrineToolsError as exc:
        raise exc.within(job.output) from None
    if not job.quiet:
        for note in notes:
            report.warn(f"{job.output}: {note}")
    for name in files:
        if name != job.output:
            check_output(job.input, name, job.force)
    write_files(files, job.force)
