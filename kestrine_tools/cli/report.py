"""What the command-line tool prints: summaries on stdout, warnings on
stderr, headers and archives in words."""
from __future__ import annotations

import os
import sys
from pathlib import Path

from ..formats import INTEGER_FORMATS, Source, exact_values
from ..layout.container import HEADER_SIZE, Header

METHOD_WORDS = {
    "cdf53": "CDF 5/3 lifting",
    "cdf97": "CDF 9/7 lifting",
    "db4": "Daubechies 4, periodic border",
    "sym4": "Symlet 4, periodic border",
}


def warn(message: str) -> None:
    print(f"kestrine: warning: {message}", file=sys.stderr)


def compressed(path: str, output: str, source: Source, result) -> None:
    """The summary of a compress: the file, then each channel where there are several."""
    measured = [c.stats.measurement() for c in result.channels]
    worst = max(m.max_error for m in measured)
    snr = min(m.snr for m in measured)
    ratio = _input_size(path, source) / result.size
    shape = (f"{source.frames} samples x {source.channels} channel(s)" if len(set(source.lengths)) == 1
             else f"{sum(source.lengths)} samples in {source.channels} channels")
    units = " counts" if source.sample_format in INTEGER_FORMATS else ""
    print(f"{path}: {shape} -> {output}: "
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


def describe(header: Header) -> list[str]:
    """The header in words, one "name: value" line per field."""
    m = header.multiplier
    if m == float(1 << header.scale):
        multiplier = f"{m:g} (2^{header.scale})"
    elif header.effective_multiplier == m:
        multiplier = f"{m:g} (explicit)"
    else:
        multiplier = f"{m:g} (not usable, 2^{header.scale} applies)"
    return [
        f"format version: {header.version[0]}.{header.version[1]}",
        f"method: {header.method} ({METHOD_WORDS[header.method]})",
        f"levels: {header.levels}",
        f"scale: {header.scale}",
        f"coder: {header.coder}",
        f"samples: {header.sample_count}",
        f"range: {header.minimum:.9g} .. {header.maximum:.9g}",
        f"mean (normalised): {header.mean:.9g}",
        f"multiplier: {multiplier}",
        f"payload: {header.payload_length} bytes (+{HEADER_SIZE} header)",
        f"ratio: {header.ratio:.2f} (vs float32)",
    ]


def archive(archive) -> None:
    head = archive.head
    rate = f", {head.rate:g} Hz" if head.rate else ""
    print(f"archive version {head.version}: {archive.channels} channel(s) from {head.source} "
          f"({head.sample_format}{rate}), {os.path.getsize(archive.path)} bytes")
    for column in exact_values(head.meta, head.exact):  # 64-bit integer time stamps as integers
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


def bench_table(file: str, samples: int, channels: int, scale: int, cutoff: str, rows: list[tuple]) -> None:
    print(f"{file}: {samples} samples in {channels} channel(s), "
          f"scale {scale}, cutoff {cutoff}; SNR of the mean-removed signal")
    head = f"{'method':<6} {'coder':<8} {'ratio':>7} {'SNR dB':>7} {'max err':>9} {'comp MB/s':>10} {'dec MB/s':>9}"
    print(head)
    print("-" * len(head))
    for method, coder, ratio, snr, err, comp, dec in rows:
        print(f"{method:<6} {coder:<8} {ratio:>7.2f} {snr:>7.1f} {err:>9.2e} {comp:>10.1f} {dec:>9.1f}")
