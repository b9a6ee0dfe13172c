"""`kestrine compress IN OUT`: a signal file into an archive."""
from __future__ import annotations

import dataclasses
from pathlib import Path

from ..blocks.plan import default_block
from ..blocks.write import block_count, compress_file
from ..errors import KestrineToolsError
from ..formats import MemorySource, Source, drop_columns, kind_of, open_source, wfdb_fill_values
from . import report
from .files import AtomicOutput, check_output
from .parser import Compress
from .progress import Progress


def open_input(path: str, raw: str | None, time_axis: int | None = None) -> Source:
    try:
        return open_source(path, raw, time_axis)
    except KestrineToolsError as exc:
        raise exc.within(path) from None


def run(job: Compress) -> None:
    check_output(job.input, job.output, job.force)
    with open_input(job.input, job.raw, job.time_axis) as source:
        for path in source.paths[1:]:  # every file the input consists of is the input
            check_output(path, job.output, job.force)
        if not job.quiet:
            for note in source.notes:
                report.warn(f"{job.input}: {note}")
        _compress(source, job)


def _compress(source: Source, job: Compress) -> None:
    if job.drop_columns:
        try:
            source = MemorySource(drop_columns(source.signal(), job.drop_columns))
        except KestrineToolsError as exc:
            raise exc.within(job.input) from None
    if job.rate is not None:
        source.rate = job.rate
    layout = source.meta.get("npy", {})
    if job.time_axis is not None and layout.get("ndim") == 2 and source.frames < source.channels:
        report.warn(f"{job.input}: the time axis {job.time_axis} is the shorter one: {source.channels} channels of "
                    f"{source.frames} samples")
    if kind_of(job.output) is not None:
        report.warn(f"{job.output} will hold a Kestrine archive, not a {Path(job.output).suffix[1:].upper()} file "
                    f"(decompress turns it back)")
    fills = wfdb_fill_values(source)
    if job.fill_value is not None:
        fills = [job.fill_value] * source.channels
    request = dataclasses.replace(job.request, fills=fills)
    block = job.block or default_block(source.channels)
    try:
        with Progress(block_count(source, block), "compressing", enabled=not job.quiet) as progress, \
                AtomicOutput(job.output) as out:
            result = compress_file(source, out, request, jobs=job.jobs, block=block, progress=progress)
    except KestrineToolsError as exc:
        raise exc.within(job.input) from None
    if not job.quiet:
        report.compressed(job.input, job.output, source, result)
