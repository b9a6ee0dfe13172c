"""Formats written a block of frames at a time (.npy, WAV, raw): memory
does not grow with the file."""
from __future__ import annotations

import io
from pathlib import Path

import numpy as np

from . import npy, raw, wav
from .base import CHUNK_BYTES, Signal, dtype_of, is_pcm


class SampleSink:
    """A .npy, WAV or raw file of `frames` frames written to `out` (an
    object with write and seek) a block of frames at a time, in any order."""

    def __init__(self, out, path: str | Path, kind: str, sample_format: str, channels: int, frames: int,
                 rate: float = 0.0, meta: dict | None = None, raw_type: str | None = None):
        self.out, self.kind, self.sample_format = out, kind, sample_format
        self.channels, self.frames, self.planar, self.trailer = channels, frames, False, b""
        if kind == "npy":
            layout = (meta or {}).get("npy", {})
            layout = layout if isinstance(layout, dict) else {}
            self.dtype = npy.file_dtype(layout, sample_format, dtype_of(sample_format))
            shape = (frames,) if channels == 1 and layout.get("ndim", 1) == 1 else (frames, channels)
            fortran = layout.get("fortran") is True
            if len(shape) == 2 and layout.get("time_axis") == 1:
                shape = (channels, frames)
            # in memory order: C order with time first, or Fortran order with time last, interleaves the channels
            self.planar = len(shape) == 2 and (layout.get("time_axis") == 1) != fortran
            header = npy.npy_header(self.dtype, shape, fortran)
        elif kind == "wav":
            header, self.dtype, self.trailer = wav.wav_header(sample_format, channels, rate, frames, meta)
        else:
            header, self.dtype = b"", raw.RAW_TYPES[raw.raw_type_of(path, raw_type)]
        self.start = len(header)
        self.size = self.start + frames * channels * self.dtype.itemsize
        out.seek(0)
        out.write(header)

    def write(self, start: int, columns: list[np.ndarray]) -> None:
        """Frames from `start` on: one array per channel, all of one length."""
        width = self.dtype.itemsize
        if self.planar:
            for c, column in enumerate(columns):
                self.out.seek(self.start + (c * self.frames + start) * width)
                self.out.write(np.ascontiguousarray(column, self.dtype).tobytes())
            return
        self.out.seek(self.start + start * self.channels * width)
        step = max(1, CHUNK_BYTES // (self.channels * width))
        for first in range(0, len(columns[0]), step):  # interleaved a stretch at a time
            table = np.stack([np.asarray(c[first:first + step]) for c in columns], axis=1)
            if self.kind == "wav" and is_pcm(self.sample_format):
                self.out.write(wav.float_to_pcm(table, 8 * width))
            else:
                self.out.write(np.ascontiguousarray(table, self.dtype).tobytes())

    def finish(self) -> None:
        self.out.seek(self.size)
        self.out.write(self.trailer)  # WAV: the pad to an even offset and any chunks after the samples


def files(path, signal: Signal, kind: str, raw_type: str | None = None) -> dict[str, bytes]:
    """A streamed format's file, made whole in memory."""
    samples = signal.samples
    buf = io.BytesIO()
    sink = SampleSink(buf, path, kind, signal.sample_format, signal.channels, len(samples), signal.rate, signal.meta,
                      raw_type)
    sink.write(0, [samples[:, c] for c in range(signal.channels)])
    sink.finish()
    return {str(path): buf.getvalue()}
