"""`kestrine compare ORIGINAL ARCHIVE [--plot out.png]`: how far an archive
is from the file it was made from, per channel: the largest and the RMS
error, the SNR and the PRDN, measured on what `decompress` would write
(PCM and integers rounded), in counts for PCM and integer samples. Both
files are read a window of blocks at a time.

`--plot` draws one channel (the worst, or `--channel`): the signal and its
reconstruction, the error, and both spectra, over the first
`PLOT_SAMPLES` samples (or the `--range` given). It needs matplotlib
(`pip install 'kestrine[plot]'`)."""
from __future__ import annotations

import io

import numpy as np

from ..blocks.plan import error_of
from ..blocks.read import ArchiveFile, span_bounds
from ..blocks.workers import Workers
from ..errors import KestrineToolsError, UnsupportedError, UsageError
from ..formats import as_written
from ..signal.quality import Stats
from . import pipes, report
from .compress import open_input
from .files import check_output, write_files
from .inspect import file_kind
from .parser import Compare

PLOT_SAMPLES = 1 << 16


def run(job: Compare) -> None:
    with pipes.input_file(job.original, job.format, job.raw) as original:
        names = pipes.shown(job.original, original), job.archive
        if job.plot:
            check_output(original, job.plot, job.force)
            check_output(job.archive, job.plot, job.force)
        if file_kind(job.archive) != "archive":
            raise UsageError("compare needs an archive made by `kestrine compress`", where=job.archive)
        with open_input(original, job.raw) as source:
            try:
                with ArchiveFile(job.archive) as archive, Workers(job.jobs) as workers:
                    stats, kept = _compare(source, archive, workers, job)
                    head = archive.head
            except KestrineToolsError as exc:
                raise exc.within(job.archive) from None
    per, units = report.error_unit(source.sample_format)
    rows = [(index, _name(head.meta, index), s) for index, s in enumerate(stats)]
    report.comparison(names, rows, per, units)
    if job.plot:
        channel = kept["channel"]
        _plot(job.plot, kept, source.rate or head.rate, f"{names[0]}, channel {channel} "
                                                        f"{_name(head.meta, channel) or ''}".strip(), per, units,
              job.force)


def _name(meta: dict, index: int) -> str | None:
    names = meta.get("names", [])
    return names[index] if index < len(names) else None


def _compare(source, archive: ArchiveFile, workers: Workers, job: Compare) -> tuple[list[Stats], dict]:
    if source.lengths != archive.lengths:
        raise UsageError(f"the archive holds {len(archive.lengths)} channel(s) of {max(archive.lengths)} samples, "
                         f"the original {source.channels} of {source.frames}: not made from this file")
    fmt = source.sample_format
    frames = source.frames
    if len(set(source.lengths)) > 1:
        raise UsageError("compare needs channels of one length (these have their own sample rates)")
    first, last = span_bounds(*(job.span or (None, None)), frames, source.rate or archive.head.rate)
    stats = [Stats() for _ in range(source.channels)]
    plotted = job.channel
    if plotted is not None and not 0 <= plotted < source.channels:
        raise UsageError(f"--channel {plotted}: the file has channels 0 to {source.channels - 1}")
    window = (first, min(last, first + PLOT_SAMPLES))
    kept = {c: ([], []) for c in (range(source.channels) if job.plot and plotted is None else [plotted])
            if c is not None}
    window_cache: dict = {}  # the original's samples of the row being compared (a row may come in parts)
    for results in archive.decoded(first, last, workers):
        for channel, at, samples in results:
            stop = at + samples.size
            if window_cache.get("span") != (at, stop):
                window_cache.update(span=(at, stop), columns=source.read(at, stop))
            column = window_cache["columns"][channel]
            stats[channel].merge(error_of(column, samples, fmt))
            if channel in kept and at < window[1]:
                cut = min(stop, window[1]) - at
                kept[channel][0].append(np.asarray(column[:cut], np.float64))
                kept[channel][1].append(as_written(samples[:cut], fmt))
    if not kept:
        return stats, {}
    channel = plotted if plotted is not None else max(range(len(stats)), key=lambda c: stats[c].max_error)
    original, restored = (np.concatenate(part) for part in kept[channel])
    return stats, {"channel": channel, "original": original, "restored": restored, "start": window[0]}


def _plot(path: str, kept: dict, rate: float, title: str, per: float, units: str, force: bool = False) -> None:
    try:
        import matplotlib
        matplotlib.use("Agg")  # files only: no display needed
        from matplotlib.figure import Figure
    except ImportError:
        raise UnsupportedError("--plot needs matplotlib: pip install 'kestrine[plot]'") from None
    original, restored = kept["original"] * per, kept["restored"] * per
    n = original.size
    step = 1.0 / rate if rate else 1.0
    t = (kept["start"] + np.arange(n)) * step
    axis = "time (s)" if rate else "sample"
    finite = np.isfinite(original) & np.isfinite(restored)
    error = np.where(finite, restored - original, 0.0)
    figure = Figure(figsize=(10, 9), layout="constrained")
    top, middle, bottom = figure.subplots(3, 1)
    unit = f" ({units.strip()})" if units else ""
    top.plot(t, original, lw=0.8, label="original", color="tab:blue")
    top.plot(t, restored, lw=0.8, alpha=0.7, label="reconstruction", color="tab:orange")
    top.set(title=title, xlabel=axis, ylabel=f"value{unit}")
    top.legend(loc="upper right")
    middle.plot(t, error, lw=0.6, color="tab:red")
    middle.set(title=f"error (max {np.abs(error).max():.4g}{units})", xlabel=axis, ylabel=f"error{unit}")
    # the reconstruction first: its noise floor shows above the original's, whose peaks are drawn on top
    for values, label, colour in ((restored, "reconstruction", "tab:orange"), (original, "original", "tab:blue")):
        freq, level = _spectrum(np.where(finite, values, 0.0), rate)
        bottom.plot(freq, level, lw=0.6, label=label, color=colour)
    bottom.set(title="spectra", xlabel="frequency (Hz)" if rate else "cycles per sample", ylabel="power (dB)")
    bottom.legend(loc="upper right")
    buffer = io.BytesIO()
    figure.savefig(buffer, format="png", dpi=100)
    write_files({path: buffer.getvalue()}, force)


def _spectrum(values: np.ndarray, rate: float) -> tuple[np.ndarray, np.ndarray]:
    """Power in dB of the mean-removed, Hann-windowed samples."""
    x = values - values.mean()
    power = np.abs(np.fft.rfft(x * np.hanning(x.size))) ** 2
    floor = max(float(power.max()), 1e-300) * 1e-16
    freq = np.fft.rfftfreq(x.size, 1.0 / rate if rate else 1.0)
    return freq, 10 * np.log10(np.maximum(power, floor))
