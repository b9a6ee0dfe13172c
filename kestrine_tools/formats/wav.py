"""RIFF/WAVE files: PCM of 8 to 32 bits (as floats in [-1, 1)), IEEE float
of 32 or 64 bits, plain or extensible."""
from __future__ import annotations

import struct

import numpy as np

from ..errors import DamagedError, UnsupportedError, UsageError
from .base import INTEGER_FORMATS, FileSource, full_scale, is_pcm, pcm_ints

KINDS = ("wav",)
EXTENSIONS = {".wav": "wav", ".wave": "wav"}
STREAMED = True


def open_file(file, size: int, path, kind: str, raw: str | None, time_axis: int | None) -> FileSource:
    return open_wav(file, size)


_PCM, _FLOAT, _EXTENSIBLE = 1, 3, 0xFFFE


def _chunks(file, size: int) -> dict[bytes, tuple[int, int]]:
    """The top-level chunks of a RIFF/WAVE file (first of each id): where each body starts and its size."""
    file.seek(0)
    head = file.read(12)
    if len(head) < 12 or head[:4] != b"RIFF" or head[8:12] != b"WAVE":
        raise DamagedError("not a WAV file (no RIFF/WAVE header)")
    chunks, offset = {}, 12
    while offset + 8 <= size:
        file.seek(offset)
        cid, length = struct.unpack("<4sI", file.read(8))
        left = size - offset - 8
        if left < length:
            raise DamagedError(f"truncated WAV: chunk {cid!r} needs {length} bytes, {left} left")
        chunks.setdefault(cid, (offset + 8, length))
        offset += 8 + length + (length & 1)
    for needed in (b"fmt ", b"data"):
        if needed not in chunks:
            raise DamagedError(f"WAV file has no {needed.decode().strip()!r} chunk")
    return chunks


def open_wav(file, size: int) -> FileSource:
    chunks = _chunks(file, size)
    at, length = chunks[b"fmt "]
    file.seek(at)
    fmt = file.read(length)
    if len(fmt) < 16:
        raise DamagedError("WAV 'fmt' chunk is too short")
    tag, channels, rate, _byte_rate, align, bits = struct.unpack_from("<HHIIHH", fmt)
    plain_pcm = tag == _PCM
    if tag == _EXTENSIBLE:
        if len(fmt) < 26:
            raise DamagedError("WAV extensible 'fmt' chunk is too short")
        tag = struct.unpack_from("<H", fmt, 24)[0]  # first field of the sub-format GUID
    if channels == 0:
        raise DamagedError("WAV file declares 0 channels")
    width = bits // 8
    # plain PCM frames are channels x width bytes whatever the block align says
    if not (plain_pcm and bits in (8, 16, 24, 32)) and (
            tag not in (_PCM, _FLOAT) or bits % 8 or align != channels * width or
            (tag == _FLOAT and bits not in (32, 64)) or (tag == _PCM and bits not in (8, 16, 24, 32))):
        raise UnsupportedError(f"unsupported WAV encoding (format {tag}, {bits} bits, block align {align})")
    at, length = chunks[b"data"]
    frames = length // (channels * width)
    if tag == _FLOAT:
        return FileSource(file, at, np.dtype(f"<f{width}"), frames, channels, False, "wav",
                           "float32" if bits == 32 else "float64", float(rate))
    return FileSource(file, at, np.dtype(f"V{width}"), frames, channels, False, "wav", f"pcm{bits}", float(rate),
                       convert=pcm_to_float)


def pcm_to_float(raw: bytes, width: int, frames: int, channels: int) -> np.ndarray:
    if width == 1:
        ints = np.frombuffer(raw, np.uint8).astype(np.int32) - 128
    elif width == 3:
        b = np.frombuffer(raw, np.uint8).reshape(-1, 3).astype(np.int32)
        ints = b[:, 0] | (b[:, 1] << 8) | (b[:, 2] << 16)
        ints = np.where(ints >= 1 << 23, ints - (1 << 24), ints)
    else:
        ints = np.frombuffer(raw, f"<i{width}")
    return (ints.astype(np.float64) / full_scale(f"pcm{8 * width}")).reshape(frames, channels)


def float_to_pcm(samples: np.ndarray, bits: int) -> bytes:
    ints = pcm_ints(samples, full_scale(f"pcm{bits}")).astype(np.int64)
    if bits == 8:
        return (ints + 128).astype(np.uint8).tobytes()
    if bits == 24:
        u = ints.astype("<i4").view(np.uint8).reshape(-1, 4)[:, :3]
        return np.ascontiguousarray(u).tobytes()
    return ints.astype(f"<i{bits // 8}").tobytes()


def wav_header(fmt: str, channels: int, rate: float, frames: int) -> tuple[bytes, np.dtype]:
    """The bytes before the samples of a WAV file, and the type of one sample there."""
    if not 0 < rate < 1 << 32:
        raise UsageError("a sample rate is needed to write WAV (give --rate)")
    if rate != int(rate):
        raise UsageError(f"WAV holds whole sample rates only, this signal has {rate:g} Hz (give --rate)")
    rate = int(rate)
    if fmt in INTEGER_FORMATS:
        raise UsageError(f"WAV does not hold {fmt} samples: write .npy, .csv or raw")
    width = int(fmt[3:]) // 8 if is_pcm(fmt) else 8 if fmt == "float64" else 4
    if rate * channels * width >= 1 << 32:
        raise UsageError(f"a sample rate of {rate} Hz is too high for a WAV file of {channels} "
                          f"channel(s) of {8 * width} bits (the byte rate must fit 32 bits)")
    align = width * channels
    length = frames * align
    if is_pcm(fmt):
        chunks = [b"fmt ", struct.pack("<IHHIIHH", 16, _PCM, channels, rate, rate * align, align, 8 * width)]
        dtype = np.dtype(f"V{width}")
    else:
        chunks = [b"fmt ", struct.pack("<IHHIIHHH", 18, _FLOAT, channels, rate, rate * align, align, 8 * width, 0),
                  b"fact", struct.pack("<II", 4, frames)]
        dtype = np.dtype(f"<f{width}")
    chunks += [b"data", struct.pack("<I", length)]
    content = 4 + sum(map(len, chunks)) + length + (length & 1)
    if content >= 1 << 32:
        raise UnsupportedError("too much data for a WAV file")
    return b"RIFF" + struct.pack("<I", content) + b"WAVE" + b"".join(chunks), dtype
