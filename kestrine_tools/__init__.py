"""Companion tools for the `kestrine` module: a numcodecs codec
(`kestrine_tools.numcodecs.Kestrine`), the `kestrine` command-line tool and
quality targeting (`options_for`)."""
from .settings import Settings
from .tune import TuneResult, options_for

__all__ = ["Settings", "TuneResult", "options_for"]
