"""`kestrine bench FILE`: ratio, error and speed of every method and coder on a file.

The file is read a window of blocks at a time, as `compress` reads it, so
memory does not grow with its length; the ratio is the input file's size
over the records' and their index entries (what an archive of the file
would hold, its head left out)."""
from __future__ import annotations

import dataclasses
import time

import numpy as np

from ..blocks.plan import default_block, error_of
from ..blocks.write import block_count
from ..signal import codec
from ..signal.prepare import prepare
from ..signal.quality import Stats
from ..signal.record import encode_record
from ..signal.settings import METHODS, Settings
from . import pipes, report
from .compress import open_input
from .parser import Bench
from .progress import Progress

CODERS = ("deflate", "arans", "cmodel")
_INDEX_ENTRY = 16  # what a block adds to an archive's index


@dataclasses.dataclass
class _Row:
    size: int = 0
    compress: float = 0.0
    decompress: float = 0.0
    stats: Stats = dataclasses.field(default_factory=Stats)


def run(job: Bench) -> None:
    with pipes.input_file(job.file, job.format, job.raw) as local:
        _run(job, local, pipes.shown(job.file, local))


def _run(job: Bench, path: str, shown: str) -> None:
    combos = [(method, coder) for method in METHODS for coder in CODERS]
    rows = {combo: _Row() for combo in combos}
    with open_input(path, job.raw) as source:
        block = default_block(source.channels)
        samples = sum(source.lengths)
        with Progress(block_count(source, block) * len(combos), "benchmarking", enabled=not job.quiet) as progress:
            for start in range(0, source.frames, block):
                for column in source.read(start, start + block):
                    if column.size:
                        _bench_block(column, source.sample_format, job, rows)
                        progress.advance(len(combos))
        input_size = report.input_size(path, source)
    megabytes = samples * 4 / 1e6
    table = []
    for (method, coder), row in rows.items():
        m = row.stats.measurement()
        table.append((method, coder, input_size / max(row.size, 1), m.snr, m.max_error,
                      megabytes / max(row.compress, 1e-9), megabytes / max(row.decompress, 1e-9)))
    report.bench_table(shown, samples, source.channels, job.scale, job.cutoff, table)


def _bench_block(column, sample_format: str, job: Bench, rows: dict) -> None:
    prepared = prepare(column)
    for (method, coder), row in rows.items():
        options = Settings(method, job.scale, job.cutoff, coder).options()
        container, t_comp = _best_of(job.repeat, lambda: codec.compress(prepared.clean, options))
        restored, t_dec = _best_of(job.repeat, lambda: codec.decompress(container))
        decoded = prepared.restore(restored)
        if prepared.positions.size:  # patched samples are stored exactly
            decoded = decoded.astype(np.float64)
            decoded[prepared.positions.astype(np.int64)] = prepared.originals
        row.size += len(encode_record(container, prepared)) + _INDEX_ENTRY
        row.compress += t_comp
        row.decompress += t_dec
        row.stats.merge(error_of(column, decoded, sample_format))


def _best_of(repeat: int, fn):
    best, result = float("inf"), None
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return result, best
