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
from importlib.metadata import PackageNotFoundError, version

try:
    __version__ = version("kestrine")
except PackageNotFoundError:  # not installed as a distribution: running from a source tree
    __version__ = "unknown"

from .blocks.read import read_range  # noqa: E402
from .blocks.recording import Annotation, ChannelInfo, Recording, open_archive, save_archive  # noqa: E402
from .errors import DamagedError, KestrineToolsError, OutputError, UnsupportedError, UsageError  # noqa: E402
from .signal.record import Record, compress_record, read_record  # noqa: E402
from .signal.settings import Settings  # noqa: E402
from .signal.tune import TuneResult, options_for  # noqa: E402

__all__ = ["Annotation", "ChannelInfo", "DamagedError", "KestrineToolsError", "OutputError", "Record", "Recording",
           "Settings", "TuneResult", "UnsupportedError", "UsageError", "__version__", "compress_record",
           "open_archive", "options_for", "read_range", "read_record", "save_archive"]
