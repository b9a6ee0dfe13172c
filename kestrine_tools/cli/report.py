"""What the command-line tool prints: summaries on stdout, warnings on
stderr, headers and archives in words."""
from __future__ import annotations

import math
import os
import sys
from pathlib import Path

import numpy as np

from ..formats import INTEGER_FORMATS, Source, exact_values, full_scale, is_pcm
from ..layout.container import HEADER_SIZE, Header

METHOD_WORDS = {
    "cdf53": "CDF 5/3 lifting",
    "cdf97": "CDF 9/7 lifting",
    "db4": "Daubechies 4, periodic border",
    "sym4": "Symlet 4, periodic border",
}


def warn(message: str) -> None:
    print(f"kestrine: warning: {message}", file=sys.stderr)


# above this many channels the summary gives the worst channel, not every one (--verbose: all)
FEW_CHANNELS = 8


def error_unit(sample_format: str) -> tuple[float, str]:
    """What errors are shown in for a sample format: PCM and integer samples
    in counts (the unit --max-error takes for them), floats in their values."""
    if is_pcm(sample_format):
        return full_scale(sample_format), " counts"
    return 1.0, " counts" if sample_format in INTEGER_FORMATS else ""


def compressed(path: str, output: str, source: Source, result, verbose: bool = False,
               names: tuple[str, str] | None = None) -> None:
    """The summary of a compress: the file, then each channel where there are
    a few; above `FEW_CHANNELS` the worst channel only, unless `verbose`.
    `names` are the files as the user named them (`-`: <stdin>, <stdout>)."""
    measured = [c.stats.measurement() for c in result.channels]
    per, units = error_unit(source.sample_format)
    worst = max(range(len(measured)), key=lambda c: (measured[c].max_error, -measured[c].snr))
    snr = min(m.snr for m in measured)
    ratio = input_size(path, source) / result.size
    shape = (f"{source.frames} samples x {source.channels} channel(s)" if len(set(source.lengths)) == 1
             else f"{sum(source.lengths)} samples in {source.channels} channels")
    shown = names or (path, output)
    print(f"{shown[0]}: {shape} -> {shown[1]}: {result.size} bytes, ratio {ratio:.2f} (file sizes), "
          f"max error {measured[worst].max_error * per:.4g}{units}, SNR {snr:.1f} dB")
    lines = []
    for index, (c, m) in enumerate(zip(result.channels, measured)):
        text = f"max error {m.max_error * per:.4g}{units}, SNR {m.snr:.1f} dB"
        if c.chosen:
            text = f"{c.chosen}: {text}"
        if c.searched:
            text += f" ({c.searched} block(s) searched on their own to meet it)"
        if result.passes > 1:
            text += f" ({result.passes} passes over the file)"
        lines.append(text)
    if source.channels > FEW_CHANNELS and not verbose:
        lowest = min(range(len(measured)), key=lambda c: measured[c].snr)
        print(f"  worst channel {worst}: {lines[worst]}" +
              (f"; lowest SNR: channel {lowest}, {measured[lowest].snr:.1f} dB" if lowest != worst else "") +
              f" ({source.channels} channels; --verbose lists each)")
        return
    for index, text in enumerate(lines):
        if source.channels > 1:
            print(f"  channel {index}: {text}")
        elif result.channels[index].chosen:
            print(f"  {text}")


def input_size(path: str, source: Source) -> int:
    """The bytes the input takes on disk: a WFDB record is its header and signal file."""
    size = os.path.getsize(path)
    if source.kind == "wfdb":
        folder = Path(path).parent
        size += sum(os.path.getsize(folder / name) for name in source.meta["wfdb"]["files"]
                    if (folder / name).is_file())
    return size


def describe(header: Header) -> list[str]:
    """The header in words, one "name: value" line per field."""
    return _header_lines(header_fields(header))


def _header_lines(h: dict) -> list[str]:
    m, scale = h["multiplier"], h["scale"]
    if h["multiplier_stored"] != m:
        shown = "nan" if h["multiplier_stored"] is None else f"{h['multiplier_stored']:g}"
        multiplier = f"{shown} (not usable, 2^{scale} applies)"
    elif m == float(1 << scale):
        multiplier = f"{m:g} (2^{scale})"
    else:
        multiplier = f"{m:g} (explicit)"
    ratio = 4 * h["samples"] / (HEADER_SIZE + h["payload_bytes"])
    return [
        f"format version: {h['format_version'][0]}.{h['format_version'][1]}",
        f"method: {h['method']} ({METHOD_WORDS[h['method']]})",
        f"levels: {h['levels']}",
        f"scale: {scale}",
        f"coder: {h['coder']}",
        f"samples: {h['samples']}",
        f"range: {h['minimum']:.9g} .. {h['maximum']:.9g}",
        f"mean (normalised): {h['mean']:.9g}",
        f"multiplier: {multiplier}",
        f"payload: {h['payload_bytes']} bytes (+{HEADER_SIZE} header)",
        f"ratio: {ratio:.2f} (vs float32)",
    ]


def header_fields(header: Header) -> dict:
    """A container header as plain JSON values."""
    return {"format_version": list(header.version), "method": header.method, "levels": header.levels,
            "scale": header.scale, "coder": header.coder, "samples": header.sample_count,
            "minimum": float(header.minimum), "maximum": float(header.maximum), "mean": float(header.mean),
            "multiplier": float(header.effective_multiplier),
            "multiplier_stored": float(header.multiplier) if math.isfinite(header.multiplier) else None,
            "payload_bytes": header.payload_length}


def archive_info(archive, size: int) -> dict:
    """What `info` says about an archive, as plain JSON values: read a block
    at a time, so memory stays one block's whatever the archive's size."""
    head = archive.head
    fmt = head.sample_format
    # bounds in the units --max-error takes: counts for PCM and integers
    per_count = full_scale(fmt) if is_pcm(fmt) else 1.0
    counts = is_pcm(fmt) or fmt in INTEGER_FORMATS
    names, units, rates, physical = (head.meta.get(key, []) for key in ("names", "units", "rates", "physical"))
    channels = []
    for index in range(archive.channels):
        s = archive.summary(index)
        bound = s.bound
        channel = {
            "index": index,
            "name": names[index] if index < len(names) else None,
            "unit": units[index] if index < len(units) else None,
            "rate": float(rates[index]) if index < len(rates) else (float(head.rate) or None),
            "samples": s.samples,
            "blocks": s.blocks,
            "bytes": s.bytes,
            "quality": "lossless" if s.lossless else "wavelet only" if bound is None else "max error",
            "max_error": None if bound is None else bound * per_count,
            "max_error_unit": ("counts" if counts else None) if bound is not None else None,
            "residual_bytes": s.residual_bytes,
            "bases": [{"method": b[0], "scale": b[1], "coder": b[2], "multiplier": b[3], "blocks": n}
                      if b is not None else {"method": None, "blocks": n} for b, n in s.bases.items()],
            "stored_exactly": s.stored_exactly,
        }
        if index < len(physical):
            channel["physical"] = {"scale": float(physical[index][0]), "offset": float(physical[index][1])}
        first = s.first
        if first is not None:
            channel["first_block"] = header_fields(first.header) if first.header is not None else None
            channel["offset"], channel["exponent"] = float(first.offset), int(first.exponent)
        channels.append(channel)
    return {
        "kind": "archive", "version": head.version, "bytes": size, "source": head.source,
        "sample_format": fmt, "rate": float(head.rate) or None, "channels": channels,
        "exact_columns": [{"values": int(c.size), "first": _number(c[0]) if c.size else None,
                           "last": _number(c[-1]) if c.size else None}
                          for c in exact_values(head.meta, head.exact)],  # 64-bit integer time stamps as integers
    }


def _number(value) -> int | float | str:
    """A value as strict JSON holds it: integers exactly, NaN and infinities as their names."""
    if isinstance(value, (int, np.integer)):
        return int(value)
    value = float(value)
    return value if math.isfinite(value) else str(value)


def archive(info: dict) -> None:
    """`info` in words (see `archive_info`); above a few channels, one line each unless `verbose`."""
    rate = f", {info['rate']:g} Hz" if info["rate"] else ""
    print(f"archive version {info['version']}: {len(info['channels'])} channel(s) from {info['source']} "
          f"({info['sample_format']}{rate}), {info['bytes']} bytes")
    for column in info["exact_columns"]:
        span = f" from {column['first']!r} to {column['last']!r}" if column["values"] else ""
        print(f"exact column: {column['values']} values{span} (stored bit for bit)")
    for c in info["channels"]:
        label = " ".join(filter(None, (
            repr(c["name"]) if c["name"] is not None else "", f"[{c['unit']}]" if c["unit"] is not None else "",
            f"{c['rate']:g} Hz" if c["rate"] else "")))
        print(f"channel {c['index']}:" + (f" {label}" if label else ""))
        print(f"  {_quality(c)}; {c['bytes']} bytes" +
              (f", residual {c['residual_bytes']} bytes" if c["residual_bytes"] else ""))
        print(f"  bases: {_bases(c['bases'])}")
        if c["blocks"] > 1:
            print(f"  blocks: {c['blocks']}, {c['samples']} samples in all (the first block's header below)")
        first = c.get("first_block")
        lines = ([f"samples: {c['samples']} (no wavelet container: the residual holds them)"] if first is None
                 else _header_lines(first))
        for line in lines:
            print(f"  {line}")
        if c.get("offset"):
            print(f"  offset: {c['offset']!r} (subtracted before compression)")
        if c.get("exponent"):
            print(f"  scale: 2^{c['exponent']} (samples divided by it before compression)")
        if "physical" in c:
            print(f"  physical: stored x {c['physical']['scale']:.9g} + {c['physical']['offset']:.9g}")
        if c["stored_exactly"]:
            print(f"  stored exactly: {c['stored_exactly']} samples (NaN, infinities, fill values, outliers)")


def _quality(c: dict) -> str:
    if c["quality"] == "lossless":
        return "lossless (every sample exact)"
    if c["quality"] == "wavelet only":
        return "wavelet only (no stored error bound)"
    unit = f" {c['max_error_unit']}" if c["max_error_unit"] else ""
    return f"max error {c['max_error']:.6g}{unit} (guaranteed)"


def _bases(bases: list[dict]) -> str:
    words = []
    for b in bases:
        if b["method"] is None:
            text = "none (the residual holds the samples)"
        else:
            text = f"{b['method']} scale {b['scale']} coder {b['coder']}"
            if b["multiplier"] != float(1 << b["scale"]):
                text += f" multiplier {b['multiplier']:g}"
        words.append(text + (f" ({b['blocks']} blocks)" if len(bases) > 1 else ""))
    return "; ".join(words)


def comparison(names: tuple[str, str], rows: list, per: float, units: str) -> None:
    """`compare`'s table: per channel the largest and RMS error (in counts for
    PCM and integers), SNR and PRDN (percent RMS difference, mean removed)."""
    print(f"{names[1]} against {names[0]}: errors{units or ' in the signal' + chr(39) + 's units'}")
    head = f"{'channel':<16} {'max error':>11} {'RMS error':>11} {'SNR dB':>8} {'PRDN %':>9}"
    print(head)
    print("-" * len(head))
    for index, name, stats in rows:
        label = f"{index} {name}" if name else str(index)
        m = stats.measurement()
        rms = math.sqrt(float(stats.noise) / stats.count) * per if stats.count else 0.0
        prdn = 100 * 10 ** (-m.snr / 20) if m.snr != -math.inf else math.inf
        print(f"{label[:16]:<16} {m.max_error * per:>11.4g} {rms:>11.4g} {m.snr:>8.2f} {prdn:>9.4g}")


def bench_table(file: str, samples: int, channels: int, scale: int, cutoff: str, rows: list[tuple]) -> None:
    print(f"{file}: {samples} samples in {channels} channel(s), "
          f"scale {scale}, cutoff {cutoff}; SNR of the mean-removed signal")
    head = f"{'method':<6} {'coder':<8} {'ratio':>7} {'SNR dB':>7} {'max err':>9} {'comp MB/s':>10} {'dec MB/s':>9}"
    print(head)
    print("-" * len(head))
    for method, coder, ratio, snr, err, comp, dec in rows:
        print(f"{method:<6} {coder:<8} {ratio:>7.2f} {snr:>7.1f} {err:>9.2e} {comp:>10.1f} {dec:>9.1f}")
