"""Companion tools for the `kestrine` module: a numcodecs codec
(`kestrine_tools.numcodecs.Kestrine`), the `kestrine` command-line tool,
quality targeting (`options_for`) and reading any range of samples of an
archive (`read_range`)."""
from .blocks import read_range
from .settings import Settings
from .tune import TuneResult, options_for

__all__ = ["Settings", "TuneResult", "options_for", "read_range"]
