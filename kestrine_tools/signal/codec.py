"""The `kestrine` module as the tools call it: its errors become the tools'
own here, and only here."""
from __future__ import annotations

import kestrine
import numpy as np

from ..errors import DamagedError, UsageError


def compress(clean: np.ndarray, options: kestrine.CompressionOptions | None = None) -> bytes:
    try:
        return kestrine.compress_signal(clean, options)
    except ValueError as exc:
        raise UsageError(str(exc)) from exc


def decompress(container: bytes) -> np.ndarray:
    try:
        return kestrine.decompress_signal(container)
    except ValueError as exc:
        raise DamagedError(str(exc)) from exc


def options(**settings) -> kestrine.CompressionOptions:
    try:
        return kestrine.CompressionOptions(**settings)
    except ValueError as exc:
        raise UsageError(str(exc)) from exc
