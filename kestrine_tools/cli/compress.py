"""`kestrine compress IN OUT`: a signal file into an archive."""
from __future__ import annotations

import dataclasses
from pathlib import Path

from ..blocks.plan import default_block
from ..blocks.write import block_count, compress_file
from ..errors import KestrineToolsError, OutputError
from ..formats import MemorySource, Source, drop_columns, kind_of, open_source, wfdb_fill_values
from . import pipes, report
from .files import AtomicOutput, check_output
from .parser import Compress
from .progress import Progress


def open_input(path: str, raw: str | None, time_axis: int | None = None) -> Source:
    try:
        return open_source(path, raw, time_axis)
    except KestrineToolsError as exc:
        raise exc.within(path) from None


def run(job: Compress) -> None:
    with pipes.input_file(job.input, job.format, job.raw) as local_in, pipes.output_file(job.output) as local_out:
        names = pipes.shown(job.input, local_in), pipes.shown(job.output, local_out)
        job = dataclasses.replace(job, input=local_in, output=local_out)
        check_output(job.input, job.output, job.force)
        with open_input(job.input, job.raw, job.time_axis) as source:
            for path in source.paths[1:]:  # every file the input consists of is the input
                check_output(path, job.output, job.force)
            if not job.quiet:
                for note in source.notes:
                    report.warn(f"{names[0]}: {note}")
            _compress(source, job, names)


def _compress(source: Source, job: Compress, names: tuple[str, str]) -> None:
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
    if kind_of(names[1]) is not None:
        report.warn(f"{job.output} will hold a Kestrine archive, not a {Path(job.output).suffix[1:].upper()} file "
                    f"(decompress turns it back)")
    fills = wfdb_fill_values(source)
    if job.fill_value is not None:
        fills = [job.fill_value] * source.channels
    request = dataclasses.replace(job.request, fills=fills)
    per, _units = report.error_unit(source.sample_format)
    if request.goal == "max_error" and per != 1.0:
        # PCM: --max-error is in counts, the samples are fractions of full scale
        request = dataclasses.replace(request, wanted=request.wanted / per)
    block = job.block or default_block(source.channels)
    try:
        with Progress(block_count(source, block), "compressing", enabled=not job.quiet) as progress, \
                AtomicOutput(job.output, job.force) as out:
            result = compress_file(source, out, request, jobs=job.jobs, block=block, progress=progress)
    except OutputError:
        raise  # it names the output
    except KestrineToolsError as exc:
        raise exc.within(job.input) from None
    if job.request.goal == "max_error":
        for index, channel in enumerate(result.channels):
            if request.wanted > 0 and request.wanted > channel.span:
                report.warn(f"{names[0]}: --max-error {job.request.wanted:g} is larger than the range of "
                            f"{f'channel {index}' if source.channels > 1 else 'the signal'} "
                            f"({channel.span * per:.6g}{_units}): the samples may come back as one flat line")
                break
    if not job.quiet:
        report.compressed(job.input, job.output, source, result, job.verbose, names)
