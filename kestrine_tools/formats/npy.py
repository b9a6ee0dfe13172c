"""NumPy `.npy` files: 1-D, or 2-D with channels along one axis (the
longer axis is time unless told otherwise).

float32, float64 and 8- to 32-bit integers are stored as they are; int64 and
uint64 (NumPy's default integers) as int32 and uint32, exactly, while their
values fit (a value beyond is refused in one line: no sample format here
holds it exactly), and written back as int64 or uint64. Fortran order and a
big-endian byte order come back too."""
from __future__ import annotations

import io
import math

import numpy as np

from ..errors import DamagedError, UnsupportedError, UsageError
from .base import INTEGER_FORMATS, FileSource

KINDS = ("npy",)
EXTENSIONS = {".npy": "npy"}
STREAMED = True


def open_file(file, size: int, path, kind: str, raw: str | None, time_axis: int | None) -> FileSource:
    return open_npy(file, size, time_axis)


def open_npy(file, size: int, time_axis: int | None) -> FileSource:
    try:
        version = np.lib.format.read_magic(file)
        if version == (1, 0):
            shape, fortran, dtype = np.lib.format.read_array_header_1_0(file)
        elif version == (2, 0):
            shape, fortran, dtype = np.lib.format.read_array_header_2_0(file)
        else:
            raise ValueError(f"format version {version} is not read here (1.0 and 2.0 are)")
    except Exception as exc:  # numpy reports bad files through several exception types
        raise DamagedError(f"not a readable .npy file ({exc})") from None
    name = dtype.newbyteorder("=").name if dtype.kind in "fiu" else ""
    stored = _NARROWER.get(name, name)
    if not (stored in ("float32", "float64") or stored in INTEGER_FORMATS):
        raise UnsupportedError(f"expected a float32, float64 or 8- to 64-bit integer array, got {dtype}")
    if len(shape) not in (1, 2):
        raise UnsupportedError(f"expected a 1-D array (or 2-D, channels along one axis), got shape {shape}")
    if any(not isinstance(n, int) or n < 0 for n in shape):
        raise DamagedError(f"not a readable .npy file (shape {shape} has a negative length)")
    count = math.prod(shape)
    if count == 0:
        raise DamagedError(f"the array is empty (shape {shape}, no samples)")
    offset = file.tell()
    if size - offset < count * dtype.itemsize:
        raise DamagedError(f"not a readable .npy file (the data of shape {shape} is cut short)")
    if time_axis is not None and not -len(shape) <= time_axis < len(shape):
        raise UsageError(f"--time-axis {time_axis} is out of range for an array of shape {shape}")
    axis = 0
    if len(shape) == 2:
        # the longest axis is time (a tie keeps the frames x channels layout)
        axis = time_axis % 2 if time_axis is not None else int(shape[1] > shape[0])
    frames = shape[axis]
    channels = count // frames
    # in memory order: C order with time first, or Fortran order with time last, interleaves the channels
    planar = len(shape) == 2 and (axis == 1) != fortran
    layout = {"ndim": len(shape), "time_axis": axis}
    # only where they are not the defaults: archives of ordinary arrays stay as they were
    if fortran:
        layout["fortran"] = True
    if dtype.byteorder == ">" or (dtype.byteorder == "=" and not _LITTLE and dtype.itemsize > 1):
        layout["big_endian"] = True
    if stored != name:
        layout["dtype"] = name
    convert = _narrowing(dtype, name, stored) if stored != name else None
    return FileSource(file, offset, dtype, frames, channels, planar, "npy", stored, meta={"npy": layout},
                      convert=convert)


_LITTLE = np.little_endian
# 64-bit integers are stored as their 32-bit kin, which hold every value a signal of them has in practice
_NARROWER = {"int64": "int32", "uint64": "uint32"}


def _narrowing(dtype: np.dtype, name: str, stored: str):
    target = np.iinfo(stored)

    def convert(raw: bytes, width: int, frames: int, channels: int) -> np.ndarray:
        values = np.frombuffer(raw, dtype).reshape(frames, channels)
        if values.size and (values.min() < target.min or values.max() > target.max):
            bad = values[(values < target.min) | (values > target.max)][0]
            raise UnsupportedError(f"{name} value {int(bad)} is beyond {stored}'s range, the widest integers "
                                   f"stored exactly (convert the array to float64 to store it within a bound)")
        return values.astype(stored)
    return convert


def file_dtype(layout: dict, sample_format: str, dtype: np.dtype) -> np.dtype:
    """The type a .npy file of `layout` held `dtype` samples in: its integer width and byte order."""
    name = layout.get("dtype") if isinstance(layout.get("dtype"), str) else None
    if name in _NARROWER and _NARROWER[name] == sample_format:
        dtype = np.dtype(name)
    return dtype.newbyteorder(">") if layout.get("big_endian") is True else dtype.newbyteorder("<")


def npy_header(dtype: np.dtype, shape: tuple, fortran: bool = False) -> bytes:
    header = {"descr": np.lib.format.dtype_to_descr(dtype), "fortran_order": fortran, "shape": shape}
    buf = io.BytesIO()
    try:
        np.lib.format.write_array_header_1_0(buf, header)
    except ValueError:  # a header too long for version 1.0
        buf = io.BytesIO()
        np.lib.format.write_array_header_2_0(buf, header)
    return buf.getvalue()
