"""Reading and writing the signal files the command-line tool handles.

Every reader returns a `Signal`: samples as a 2-D array (frames, channels),
the sample format they came in and, for WAV, the sample rate. PCM samples are
scaled to [-1, 1) (divided by 2^(bits-1)) and scaled back on writing.
Messages of FormatError do not name the file: the caller does, once.
"""
from __future__ import annotations

import csv
import io
import struct
import wave
from dataclasses import dataclass
from pathlib import Path

import numpy as np


class FormatError(ValueError):
    pass


@dataclass
class Signal:
    samples: np.ndarray  # (frames, channels)
    kind: str  # npy, wav, raw or csv
    sample_format: str  # float32, float64, pcm8, pcm16, pcm24, pcm32
    rate: int = 0

    @property
    def channels(self) -> int:
        return self.samples.shape[1]

    @property
    def frames(self) -> int:
        return self.samples.shape[0]


RAW_TYPES = {"f32": np.dtype("<f4"), "f64": np.dtype("<f8")}
_EXTENSIONS = {".npy": "npy", ".wav": "wav", ".wave": "wav", ".csv": "csv",
               ".raw": "raw", ".bin": "raw", ".f32": "raw", ".f64": "raw"}


def kind_of(path: str | Path, raw: str | None = None) -> str | None:
    if raw is not None:
        return "raw"
    return _EXTENSIONS.get(Path(path).suffix.lower())


def raw_type_of(path: str | Path, raw: str | None) -> str:
    if raw is not None:
        return raw
    suffix = Path(path).suffix.lower()
    if suffix in (".f32", ".f64"):
        return suffix[1:]
    raise FormatError("raw samples need --raw f32 or --raw f64")


def read_signal(path: str | Path, raw: str | None = None) -> Signal:
    kind = kind_of(path, raw)
    if kind is None:
        raise FormatError("unknown input type (use .npy, .wav, .csv, or raw samples with --raw f32|f64)")
    data = Path(path).read_bytes()
    if not data:
        raise FormatError("the file is empty (no samples)")
    if kind == "npy":
        signal = _read_npy(data)
    elif kind == "wav":
        signal = _read_wav(data)
    elif kind == "csv":
        signal = _read_csv(data)
    else:
        signal = _read_raw(data, raw_type_of(path, raw))
    if signal.frames == 0:
        raise FormatError("no samples" if kind != "npy" else "the array is empty (no samples)")
    return signal


def signal_bytes(path: str | Path, signal: Signal, kind: str, raw: str | None = None) -> bytes:
    """The file `path` as `kind` holding `signal` (the path only picks the raw type)."""
    if kind == "npy":
        samples = signal.samples[:, 0] if signal.channels == 1 else signal.samples
        buf = io.BytesIO()
        np.save(buf, np.ascontiguousarray(samples, _float_type(signal.sample_format)), allow_pickle=False)
        payload = buf.getvalue()
    elif kind == "wav":
        payload = _wav_bytes(signal)
    elif kind == "csv":
        payload = _csv_bytes(signal)
    else:
        payload = np.ascontiguousarray(signal.samples, RAW_TYPES[raw_type_of(path, raw)]).tobytes()
    return payload


def as_written(samples: np.ndarray, sample_format: str) -> np.ndarray:
    """The values a file of `sample_format` holds for `samples`, as float64:
    PCM is rounded and clipped to its integers, float32 rounded to float32."""
    if sample_format.startswith("pcm"):
        full = float(1 << (int(sample_format[3:]) - 1))
        return _pcm_ints(samples, full) / full
    if sample_format == "float32":
        limit = float(np.finfo(np.float32).max)
        finite = np.isfinite(samples)
        clipped = np.where(finite, np.clip(samples, -limit, limit), samples)
        return clipped.astype(np.float32).astype(np.float64)
    return np.asarray(samples, np.float64)


def _pcm_ints(samples: np.ndarray, full: float) -> np.ndarray:
    return np.clip(np.rint(np.nan_to_num(samples.astype(np.float64)) * full), -full, full - 1)


def _float_type(sample_format: str) -> np.dtype:
    return np.dtype(np.float64 if sample_format == "float64" else np.float32)


def _read_npy(data: bytes) -> Signal:
    try:
        array = np.load(io.BytesIO(data), allow_pickle=False)
    except Exception as exc:  # numpy reports bad files through several exception types
        raise FormatError(f"not a readable .npy file ({exc})") from None
    if not isinstance(array, np.ndarray) or array.dtype.kind != "f" or array.dtype.itemsize not in (4, 8):
        raise FormatError(f"expected a float32 or float64 array, got {getattr(array, 'dtype', type(array))}")
    if array.ndim not in (1, 2):
        raise FormatError(f"expected a 1-D array (or 2-D frames x channels), got shape {array.shape}")
    if array.size == 0:
        raise FormatError(f"the array is empty (shape {array.shape}, no samples)")
    samples = array.reshape(array.shape[0], -1) if array.ndim == 1 else array
    if array.ndim == 2 and array.shape[1] == 0:
        raise FormatError("no channels")
    fmt = "float32" if array.dtype.itemsize == 4 else "float64"
    return Signal(samples, "npy", fmt)


def _read_raw(data: bytes, raw: str) -> Signal:
    dtype = RAW_TYPES[raw]
    if len(data) % dtype.itemsize:
        raise FormatError(f"size {len(data)} is not a multiple of {dtype.itemsize} bytes ({raw} samples)")
    samples = np.frombuffer(data, dtype).reshape(-1, 1)
    return Signal(samples, "raw", "float32" if raw == "f32" else "float64")


def _read_csv(data: bytes) -> Signal:
    try:
        text = data.decode("utf-8-sig")
    except UnicodeDecodeError:
        raise FormatError("not a text file (invalid UTF-8)") from None
    rows, width = [], None
    for number, row in enumerate(csv.reader(io.StringIO(text)), start=1):
        cells = [cell.strip() for cell in row]
        if not any(cells):
            continue
        try:
            values = [float(cell) for cell in cells]
        except ValueError:
            if not rows and number == 1:
                continue  # a column header
            raise FormatError(f"line {number}: not a number in {row!r}") from None
        if width is None:
            width = len(values)
        elif len(values) != width:
            raise FormatError(f"line {number}: {len(values)} columns, expected {width}")
        rows.append(values)
    samples = np.array(rows, np.float64).reshape(len(rows), width or 1)
    return Signal(samples, "csv", "float64")


def _csv_bytes(signal: Signal) -> bytes:
    # repr-exact for the format in use, so reading back gives the same values
    fmt = "%.17g" if signal.sample_format == "float64" else "%.9g"
    buf = io.StringIO()
    np.savetxt(buf, signal.samples, fmt=fmt, delimiter=",")
    return buf.getvalue().encode()


# --- WAV -----------------------------------------------------------------

_PCM, _FLOAT, _EXTENSIBLE = 1, 3, 0xFFFE


def _chunks(data: bytes) -> dict[bytes, bytes]:
    """The top-level chunks of a RIFF/WAVE file (first of each id)."""
    if len(data) < 12 or data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise FormatError("not a WAV file (no RIFF/WAVE header)")
    chunks, offset = {}, 12
    while offset + 8 <= len(data):
        cid, size = struct.unpack_from("<4sI", data, offset)
        body = data[offset + 8:offset + 8 + size]
        if len(body) < size:
            raise FormatError(f"truncated WAV: chunk {cid!r} needs {size} bytes, {len(body)} left")
        chunks.setdefault(cid, body)
        offset += 8 + size + (size & 1)
    for needed in (b"fmt ", b"data"):
        if needed not in chunks:
            raise FormatError(f"WAV file has no {needed.decode().strip()!r} chunk")
    return chunks


def _read_wav(data: bytes) -> Signal:
    chunks = _chunks(data)
    fmt = chunks[b"fmt "]
    if len(fmt) < 16:
        raise FormatError("WAV 'fmt' chunk is too short")
    tag, channels, rate, _byte_rate, align, bits = struct.unpack_from("<HHIIHH", fmt)
    if tag == _EXTENSIBLE:
        if len(fmt) < 26:
            raise FormatError("WAV extensible 'fmt' chunk is too short")
        tag = struct.unpack_from("<H", fmt, 24)[0]  # first field of the sub-format GUID
    if channels == 0:
        raise FormatError("WAV file declares 0 channels")
    if tag == _PCM and bits in (8, 16, 24, 32) and struct.unpack_from("<H", fmt)[0] == _PCM:
        return _read_pcm_wave(data)
    width = bits // 8
    if tag not in (_PCM, _FLOAT) or bits % 8 or align != channels * width or \
            (tag == _FLOAT and bits not in (32, 64)) or (tag == _PCM and bits not in (8, 16, 24, 32)):
        raise FormatError(f"unsupported WAV encoding (format {tag}, {bits} bits, block align {align})")
    body = chunks[b"data"]
    frames = len(body) // align
    raw = body[:frames * align]
    if tag == _FLOAT:
        samples = np.frombuffer(raw, f"<f{width}").reshape(frames, channels)
        return Signal(samples, "wav", "float32" if bits == 32 else "float64", rate)
    return Signal(_pcm_to_float(raw, width, frames, channels), "wav", f"pcm{bits}", rate)


def _read_pcm_wave(data: bytes) -> Signal:
    try:
        with wave.open(io.BytesIO(data)) as reader:
            channels, width, rate = reader.getnchannels(), reader.getsampwidth(), reader.getframerate()
            frames = reader.getnframes()
            raw = reader.readframes(frames)
    except (wave.Error, EOFError, struct.error) as exc:
        raise FormatError(f"bad WAV file ({exc})") from None
    frames = len(raw) // (channels * width)
    raw = raw[:frames * channels * width]
    return Signal(_pcm_to_float(raw, width, frames, channels), "wav", f"pcm{8 * width}", rate)


def _pcm_to_float(raw: bytes, width: int, frames: int, channels: int) -> np.ndarray:
    if width == 1:
        ints = np.frombuffer(raw, np.uint8).astype(np.int32) - 128
    elif width == 3:
        b = np.frombuffer(raw, np.uint8).reshape(-1, 3).astype(np.int32)
        ints = b[:, 0] | (b[:, 1] << 8) | (b[:, 2] << 16)
        ints = np.where(ints >= 1 << 23, ints - (1 << 24), ints)
    else:
        ints = np.frombuffer(raw, f"<i{width}")
    return (ints.astype(np.float64) / float(1 << (8 * width - 1))).reshape(frames, channels)


def _float_to_pcm(samples: np.ndarray, bits: int) -> bytes:
    ints = _pcm_ints(samples, float(1 << (bits - 1))).astype(np.int64)
    if bits == 8:
        return (ints + 128).astype(np.uint8).tobytes()
    if bits == 24:
        u = ints.astype("<i4").view(np.uint8).reshape(-1, 4)[:, :3]
        return np.ascontiguousarray(u).tobytes()
    return ints.astype(f"<i{bits // 8}").tobytes()


def _wav_bytes(signal: Signal) -> bytes:
    if not 0 < signal.rate < 1 << 32:
        raise FormatError("a sample rate is needed to write WAV (give --rate)")
    fmt = signal.sample_format
    width = int(fmt[3:]) // 8 if fmt.startswith("pcm") else 8 if fmt == "float64" else 4
    if signal.rate * signal.channels * width >= 1 << 32:
        raise FormatError(f"a sample rate of {signal.rate} Hz is too high for a WAV file of {signal.channels} "
                          f"channel(s) of {8 * width} bits (the byte rate must fit 32 bits)")
    if fmt.startswith("pcm"):
        bits = int(fmt[3:])
        buf = io.BytesIO()
        with wave.open(buf, "wb") as writer:
            writer.setnchannels(signal.channels)
            writer.setsampwidth(bits // 8)
            writer.setframerate(signal.rate)
            writer.writeframes(_float_to_pcm(signal.samples, bits))
        return buf.getvalue()
    width = 8 if fmt == "float64" else 4
    body = np.ascontiguousarray(signal.samples, f"<f{width}").tobytes()
    align = width * signal.channels
    fmt_chunk = struct.pack("<HHIIHHH", _FLOAT, signal.channels, signal.rate, signal.rate * align, align,
                            8 * width, 0)
    parts = [b"fmt ", struct.pack("<I", len(fmt_chunk)), fmt_chunk,
             b"fact", struct.pack("<II", 4, signal.frames),
             b"data", struct.pack("<I", len(body)), body, b"\0" * (len(body) & 1)]
    content = b"WAVE" + b"".join(parts)
    if len(content) >= 1 << 32:
        raise FormatError("too much data for a WAV file")
    return b"RIFF" + struct.pack("<I", len(content)) + content
