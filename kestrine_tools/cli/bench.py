"""`kestrine bench FILE`: ratio, error and speed of every method and coder on a file."""
from __future__ import annotations

import time

import numpy as np

from ..signal import codec
from ..signal.prepare import Prepared, prepare
from ..signal.quality import Measurement, measure
from ..signal.settings import METHODS, Settings
from . import report
from .compress import open_input
from .parser import Bench
from .progress import Progress


def run(job: Bench) -> None:
    with open_input(job.file, job.raw) as source:
        signal = source.signal()
    prepared = [prepare(np.ascontiguousarray(column)) for column in signal.columns]
    columns = [p.clean for p in prepared]
    samples = sum(c.size for c in columns)
    megabytes = samples * 4 / 1e6
    rows = []
    with Progress(len(METHODS) * 3, "benchmarking", enabled=not job.quiet) as progress:
        for method in METHODS:
            for coder in ("deflate", "arans", "cmodel"):
                options = Settings(method, job.scale, job.cutoff, coder).options()
                containers, t_comp = _best_of(job.repeat, lambda: [codec.compress(c, options) for c in columns])
                restored, t_dec = _best_of(job.repeat, lambda: [codec.decompress(c) for c in containers])
                m = _measure(prepared, restored)
                size = sum(len(c) for c in containers)
                rows.append((method, coder, samples * 4 / size, m.snr, m.max_error,
                             megabytes / max(t_comp, 1e-9), megabytes / max(t_dec, 1e-9)))
                progress.advance()
    report.bench_table(job.file, samples, signal.channels, job.scale, job.cutoff, rows)


def _measure(prepared: list[Prepared], restored: list[np.ndarray]) -> Measurement:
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
