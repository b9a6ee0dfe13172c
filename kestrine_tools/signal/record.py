"""Signal records made and read: a signal's container, the samples kept
exactly beside it and, for an error bound, its residual section. The bytes
are `kestrine_tools.layout.record`'s."""
from __future__ import annotations

import kestrine
import numpy as np

from ..layout import record as layout
from ..layout import versions
from . import bounded, codec, residual
from .approximation import approximation
from .prepare import Prepared, prepare, to_integers


class Record(layout.StoredRecord):
    """A stored record that decodes itself."""

    def decompress(self, dtype=None) -> np.ndarray:
        """The samples; as `dtype` if given (values clipped to its finite
        range; integer types rounded to the nearest integer), else float32
        unless the offset, scale or a patched value needs float64. A record
        with a residual gives its samples in the residual's dtype by default."""
        if not self.residual:
            return self.approximation(dtype)
        wanted, _unit, _n = residual.target(self.residual)
        samples = residual.apply(self.residual, self.approximation(wanted))
        if dtype is None or samples.dtype == np.dtype(dtype):
            return samples
        if np.dtype(dtype).kind in "iu":
            return to_integers(samples, dtype)
        limit = float(np.finfo(dtype).max)
        finite = np.isfinite(samples)
        return np.where(finite, np.clip(samples, -limit, limit), samples).astype(dtype)

    def approximation(self, dtype=None) -> np.ndarray:
        """What the record decodes to without its residual (all of it, when it has none)."""
        return approximation(self, dtype)


def read_record(buf, offset: int = 0, version: int = versions.RECORD_VERSION) -> Record:
    """Parse (and, from version 2, verify) the record at `offset`."""
    stored = layout.read_record(buf, offset, version)
    return Record(**vars(stored))


def encode_record(container: bytes, prepared: Prepared, residual_section: bytes = b"") -> bytes:
    return layout.pack_record(container, prepared.positions, prepared.originals, prepared.offset, prepared.exponent,
                              residual_section)


def compress_record(signal: np.ndarray, options: kestrine.CompressionOptions | None = None,
                    fill_value: float | None = None, max_error: float | None = None,
                    unit: float | None = None, method: str = "cdf97") -> bytes:
    """Compress one 1-D signal into a signal record.

    With `max_error` (0 for lossless) every sample comes back within it, in
    the signal's own dtype (counts for integers): the wavelet container is
    chosen for the bound (its scale, or none at all; `options` are not used)
    and a residual section makes up the rest. With `unit`, the float64
    samples are counts of 1 / unit (PCM audio) and come back exactly on them."""
    signal = np.asarray(signal)
    if not signal.dtype.isnative:  # the arithmetic below works in the machine's byte order
        signal = signal.astype(signal.dtype.newbyteorder("="))
    prepared = prepare(signal, fill_value)
    if max_error is None:
        return encode_record(codec.compress(prepared.clean, options), prepared)
    container, section = bounded.compress(np.ascontiguousarray(signal).reshape(-1), prepared, max_error, unit, method)
    return encode_record(container, prepared, section)
