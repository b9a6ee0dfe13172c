"""NumPy `.npy` files: 1-D, or 2-D with channels along one axis (the
longer axis is time unless told otherwise)."""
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
    if not (name in ("float32", "float64") or name in INTEGER_FORMATS):
        raise UnsupportedError(f"expected a float32, float64 or 8- to 32-bit integer array, got {dtype}")
    if len(shape) not in (1, 2):
        raise UnsupportedError(f"expected a 1-D array (or 2-D, channels along one axis), got shape {shape}")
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
    return FileSource(file, offset, dtype, frames, channels, planar, "npy", name,
                       meta={"npy": {"ndim": len(shape), "time_axis": axis}})


def npy_header(dtype: np.dtype, shape: tuple) -> bytes:
    header = {"descr": np.lib.format.dtype_to_descr(dtype), "fortran_order": False, "shape": shape}
    buf = io.BytesIO()
    try:
        np.lib.format.write_array_header_1_0(buf, header)
    except ValueError:  # a header too long for version 1.0
        buf = io.BytesIO()
        np.lib.format.write_array_header_2_0(buf, header)
    return buf.getvalue()
