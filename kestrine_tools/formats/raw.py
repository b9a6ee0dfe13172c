"""Raw little-endian float32 or float64 samples, one channel."""
from __future__ import annotations

from pathlib import Path

import numpy as np

from ..errors import DamagedError, UsageError
from .base import FileSource

KINDS = ("raw",)
EXTENSIONS = {".raw": "raw", ".bin": "raw", ".f32": "raw", ".f64": "raw"}
STREAMED = True
RAW_TYPES = {"f32": np.dtype("<f4"), "f64": np.dtype("<f8")}


def raw_type_of(path: str | Path, raw: str | None) -> str:
    if raw is not None:
        return raw
    suffix = Path(path).suffix.lower()
    if suffix in (".f32", ".f64"):
        return suffix[1:]
    raise UsageError("raw samples need --raw f32 or --raw f64")


def open_file(file, size: int, path, kind: str, raw: str | None, time_axis: int | None) -> FileSource:
    return open_raw(file, size, raw_type_of(path, raw))


def open_raw(file, size: int, raw: str) -> FileSource:
    dtype = RAW_TYPES[raw]
    if size % dtype.itemsize:
        raise DamagedError(f"size {size} is not a multiple of {dtype.itemsize} bytes ({raw} samples)")
    return FileSource(file, 0, dtype, size // dtype.itemsize, 1, False, "raw",
                       "float32" if raw == "f32" else "float64")

