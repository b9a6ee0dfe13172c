"""What a record decodes to without its residual section."""
from __future__ import annotations

import numpy as np

from ..layout.record import StoredRecord
from . import codec
from .prepare import needs_f64, to_integers, unscale


def approximation(record: StoredRecord, dtype=None) -> np.ndarray:
    """The container's samples in the signal's units, with the patched
    samples put back: all of the record, when it has no residual."""
    if record.header is None:
        samples = np.zeros(record.sample_count, np.float64)
    else:
        samples = unscale(codec.decompress(record.container), record.offset, record.exponent)
    if dtype is not None and np.dtype(dtype).kind in "iu":
        # Rounding is elementwise: the patched values are rounded on their own,
        # in float64, and the rest in the dtype they were decoded in.
        integers = to_integers(samples, dtype)
        if record.positions.size:
            integers[record.positions.astype(np.intp)] = to_integers(record.originals, dtype)
        return integers
    if dtype is None and record.positions.size and needs_f64(record.originals):
        dtype = np.float64
    if dtype is not None and samples.dtype != np.dtype(dtype):
        limit = float(np.finfo(dtype).max)
        if samples.dtype == np.float64 and limit < np.finfo(np.float64).max:
            samples = np.clip(samples, -limit, limit)
        samples = samples.astype(dtype)
    if record.positions.size:
        samples[record.positions.astype(np.intp)] = record.originals
    return samples
