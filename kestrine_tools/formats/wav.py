"""RIFF/WAVE files: PCM of 8 to 32 bits (as floats in [-1, 1)), IEEE float
of 32 or 64 bits, plain or extensible.

A file's other chunks (LIST/INFO, cue, bext, PEAK, an extensible or longer
fmt, ...) are kept in the archive's metadata, in order, when the file is not
what this module writes by itself: a file decompressed whole comes back
with every chunk as it was (byte for byte after --lossless). Chunks beyond
`KEPT_BYTES` in all are not kept, and a note says so. A data chunk whose
size a streaming writer left at 0 or 0xFFFFFFFF runs to the end of the file.
Integer archives of 8 (unsigned), 16 or 32 bits are written as PCM of that
width, their counts as they are."""
from __future__ import annotations

import base64
import struct

import numpy as np

from ..errors import DamagedError, KestrineToolsError, UnsupportedError, UsageError
from .base import INTEGER_FORMATS, FileSource, full_scale, is_pcm, pcm_ints

KINDS = ("wav",)
EXTENSIONS = {".wav": "wav", ".wave": "wav"}
STREAMED = True


def open_file(file, size: int, path, kind: str, raw: str | None, time_axis: int | None) -> FileSource:
    return open_wav(file, size)


_PCM, _FLOAT, _EXTENSIBLE = 1, 3, 0xFFFE
# the other chunks kept for a file, at most (larger ones are named in a note, not kept)
KEPT_BYTES = 1 << 20
_UNSET = (0, 0xFFFFFFFF)  # data sizes a streaming writer leaves behind


def _chunks(file, size: int) -> list[tuple[bytes, int, int]]:
    """The top-level chunks of a RIFF/WAVE file, in order: id, where the body starts, its size."""
    file.seek(0)
    head = file.read(12)
    if len(head) < 12 or head[:4] != b"RIFF" or head[8:12] != b"WAVE":
        raise DamagedError("not a WAV file (no RIFF/WAVE header)")
    chunks, offset = [], 12
    while offset + 8 <= size:
        file.seek(offset)
        cid, length = struct.unpack("<4sI", file.read(8))
        left = size - offset - 8
        if cid == b"data" and ((length == 0xFFFFFFFF and left < length) or
                               (length == 0 and left > 0 and not _riff_is_set(head, size))):
            chunks.append((cid, offset + 8, left))  # written as a stream: the samples run to the end
            break
        if left < length:
            raise DamagedError(f"truncated WAV: chunk {cid!r} needs {length} bytes, {left} left")
        chunks.append((cid, offset + 8, length))
        offset += 8 + length + (length & 1)
    ids = [c[0] for c in chunks]
    for needed in (b"fmt ", b"data"):
        if needed not in ids:
            raise DamagedError(f"WAV file has no {needed.decode().strip()!r} chunk")
    return chunks


def _riff_is_set(head: bytes, size: int) -> bool:
    """Whether the RIFF size was filled in (a stream leaves it at 0 or 0xFFFFFFFF, or short of the file)."""
    riff = struct.unpack_from("<I", head, 4)[0]
    return riff not in _UNSET and riff + 8 >= size - 1


def open_wav(file, size: int) -> FileSource:
    chunks = _chunks(file, size)
    first = {}
    for cid, at, length in chunks:
        first.setdefault(cid, (at, length))
    at, length = first[b"fmt "]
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
    at, length = first[b"data"]
    frames = length // (channels * width)
    sample_format = ("float32" if bits == 32 else "float64") if tag == _FLOAT else f"pcm{bits}"
    meta, notes = _kept_chunks(file, size, chunks, sample_format, channels, float(rate), frames)
    if tag == _FLOAT:
        source = FileSource(file, at, np.dtype(f"<f{width}"), frames, channels, False, "wav", sample_format,
                            float(rate), meta)
    else:
        source = FileSource(file, at, np.dtype(f"V{width}"), frames, channels, False, "wav", sample_format,
                            float(rate), meta, convert=pcm_to_float)
    source.notes = notes
    return source


def _kept_chunks(file, size: int, chunks: list, sample_format: str, channels: int, rate: float,
                 frames: int) -> tuple[dict, list[str]]:
    """The file's chunks as metadata, where the file is not what `wav_header` writes by itself."""
    try:
        ours = wav_header(sample_format, channels, rate, frames)[0]
    except KestrineToolsError:
        ours = b""
    data_at, data_length = next((at, length) for cid, at, length in chunks if cid == b"data")
    file.seek(0)
    if file.read(data_at) == ours and data_length == frames * channels * _width(sample_format) and \
            data_at + data_length + (data_length & 1) == size:
        return {}, []
    kept, notes, total = [], [], 0
    for cid, at, length in chunks:
        name = cid.decode("latin-1")
        if cid == b"data" and at == data_at:
            kept.append([name, None, length])
            continue
        if total + length > KEPT_BYTES:
            notes.append(f"the {name.strip()!r} chunk ({length} bytes) is not kept: the archive keeps "
                         f"{KEPT_BYTES} bytes of other chunks at most")
            continue
        file.seek(at)
        kept.append([name, base64.b64encode(file.read(length)).decode("ascii"), length])
        total += length
    return {"wav": {"chunks": kept}}, notes


def _width(sample_format: str) -> int:
    return int(sample_format[3:]) // 8 if is_pcm(sample_format) else 8 if sample_format == "float64" else 4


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


# integer archives written as PCM of their width: counts as they are (8-bit WAV is unsigned)
PCM_OF_INTEGERS = {"uint8": "pcm8", "int16": "pcm16", "int32": "pcm32"}


def wav_header(fmt: str, channels: int, rate: float, frames: int,
               meta: dict | None = None) -> tuple[bytes, np.dtype, bytes]:
    """The bytes before the samples of a WAV file, the type of one sample
    there, and the bytes after them: the original file's chunks where `meta`
    keeps them and the samples fill its data chunk, else a plain header."""
    if not 0 < rate < 1 << 32:
        raise UsageError("a sample rate is needed to write WAV (give --rate)")
    if rate != int(rate):
        raise UsageError(f"WAV holds whole sample rates only, this signal has {rate:g} Hz (give --rate)")
    rate = int(rate)
    counts = fmt in INTEGER_FORMATS
    if counts and fmt not in PCM_OF_INTEGERS:
        raise UsageError(f"WAV does not hold {fmt} samples: write .npy, .csv or raw")
    pcm = PCM_OF_INTEGERS.get(fmt, fmt)
    width = _width(pcm)
    align = width * channels
    if channels > 0xFFFF or align > 0xFFFF:
        raise UsageError(f"WAV holds at most {0xFFFF // width} channels of {8 * width} bits (a frame's bytes "
                          f"must fit 16 bits), this signal has {channels}: write .npy instead")
    if rate * channels * width >= 1 << 32:
        raise UsageError(f"a sample rate of {rate} Hz is too high for a WAV file of {channels} "
                          f"channel(s) of {8 * width} bits (the byte rate must fit 32 bits)")
    length = frames * align
    dtype = np.dtype(f"V{width}") if is_pcm(pcm) else np.dtype(f"<f{width}")
    if counts:
        dtype = np.dtype("u1" if fmt == "uint8" else f"<i{width}")
    kept = _from_meta(meta, pcm, channels, rate, length)
    if kept is not None:
        return kept[0], dtype, kept[1]
    if is_pcm(pcm):
        chunks = [b"fmt ", struct.pack("<IHHIIHH", 16, _PCM, channels, rate, rate * align, align, 8 * width)]
    else:
        chunks = [b"fmt ", struct.pack("<IHHIIHHH", 18, _FLOAT, channels, rate, rate * align, align, 8 * width, 0),
                  b"fact", struct.pack("<II", 4, frames)]
    chunks += [b"data", struct.pack("<I", length)]
    content = 4 + sum(map(len, chunks)) + length + (length & 1)
    if content >= 1 << 32:
        raise UnsupportedError("too much data for a WAV file")
    return b"RIFF" + struct.pack("<I", content) + b"WAVE" + b"".join(chunks), dtype, b"\0" * (length & 1)


def _from_meta(meta: dict | None, fmt: str, channels: int, rate: int, length: int) -> tuple[bytes, bytes] | None:
    """The kept chunks around a data chunk of `length` bytes, when they describe these samples."""
    kept = (meta or {}).get("wav")
    if not isinstance(kept, dict) or not isinstance(kept.get("chunks"), list):
        return None
    try:
        parts, data = [], None
        for name, body, size in kept["chunks"]:
            cid = name.encode("latin-1")
            if body is None:
                if data is not None or size != length:
                    return None  # another number of samples (a range): a plain header
                data = len(parts)
                parts.append(b"data" + struct.pack("<I", size))
                continue
            raw = base64.b64decode(body, validate=True)
            if cid == b"fmt ":
                tag, ch, r, _, _, bits = struct.unpack_from("<HHIIHH", raw)
                if (ch, r, bits) != (channels, rate, 8 * _width(fmt)):
                    return None  # another rate or width than the file had
            if len(cid) != 4:
                return None
            parts.append(cid + struct.pack("<I", len(raw)) + raw + b"\0" * (len(raw) & 1))
    except (TypeError, ValueError, struct.error, UnicodeError):
        return None
    if data is None:
        return None
    riff = 4 + sum(map(len, parts)) + length + (length & 1)
    if riff >= 1 << 32:
        return None
    head = b"RIFF" + struct.pack("<I", riff) + b"WAVE" + b"".join(parts[:data + 1])
    return head, b"\0" * (length & 1) + b"".join(parts[data + 1:])
