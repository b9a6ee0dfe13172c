"""Companion tools for the `kestrine` module: signal records that meet any
error bound down to lossless, a numcodecs codec
(`kestrine_tools.numcodecs.Kestrine`) and a Zarr 3 codec
(`kestrine_tools.zarr3.Kestrine`), the `kestrine` command-line tool, quality
targeting (`options_for`), archives from Python (`open_archive` to read
channels, names, units, rates, scaling, annotations and any range in samples
or seconds; `save_archive` to write arrays and metadata) and reading any
range of samples of an archive as stored (`read_range`).

The package is layered; each layer imports only the ones below it (the
import contract in pyproject.toml is checked by the tests):

    cli                          the command-line tool
    blocks | codecs              archives a block at a time | the codecs' chunks
    formats                      signal files (npy, WAV, raw, CSV, EDF, WFDB)
    signal                       numerics: records, residuals, bounds, tuning
    layout                       on-disk layouts and their versions
    errors                       the one error type
"""
from typing import TYPE_CHECKING

from .errors import DamagedError, KestrineToolsError, OutputError, UnsupportedError, UsageError

if TYPE_CHECKING:  # what the lazy names below are, for readers of the source and the API reference
    from .blocks.read import read_range
    from .blocks.recording import Annotation, ChannelInfo, Recording, open_archive, save_archive
    from .signal.record import Record, compress_record, read_record
    from .signal.settings import Settings
    from .signal.tune import TuneResult, options_for

# The rest is imported when first asked for: `import kestrine_tools` (which
# the `kestrine` program and every subpackage's import runs first) stays
# quick and loads neither numpy nor the codec.
_LAZY = {"read_range": "blocks.read", "Record": "signal.record", "compress_record": "signal.record",
         "read_record": "signal.record", "Settings": "signal.settings", "TuneResult": "signal.tune",
         "options_for": "signal.tune", "Annotation": "blocks.recording", "ChannelInfo": "blocks.recording",
         "Recording": "blocks.recording", "open_archive": "blocks.recording", "save_archive": "blocks.recording"}

__all__ = ["Annotation", "ChannelInfo", "DamagedError", "KestrineToolsError", "OutputError", "Record", "Recording",
           "Settings", "TuneResult", "UnsupportedError", "UsageError", "__version__", "compress_record",
           "open_archive", "options_for", "read_range", "read_record", "save_archive"]


def __getattr__(name: str):
    if name == "__version__":
        from importlib.metadata import PackageNotFoundError, version
        try:
            value = version("kestrine")
        except PackageNotFoundError:  # not installed as a distribution: running from a source tree
            value = "unknown"
    elif name in _LAZY:
        from importlib import import_module
        value = getattr(import_module(f".{_LAZY[name]}", __name__), name)
    else:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(__all__))
