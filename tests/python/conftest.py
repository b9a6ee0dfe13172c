import struct
import sys
from pathlib import Path

import numpy as np
import pytest

import kestrine

# The companion tools from the checkout when they are not installed, and the
# bench signals (bench/signals.py) the tools' tests use as fixtures.
ROOT = Path(__file__).resolve().parents[2]
try:
    import kestrine_tools  # noqa: F401
except ImportError:
    sys.path.insert(0, str(ROOT))
sys.path.insert(0, str(ROOT / "bench"))

METHODS = ["cdf97", "cdf53", "db4", "sym4"]
CODERS = ["deflate", "arans", "cmodel", "auto"]
HEADER = struct.Struct("<4sBB2s4sBBBBIfffIf12s")


def parse_header(container):
    return HEADER.unpack_from(container)


def make_header(sample_count=16, payload_length=0, coder=0, method=b"cf97", levels=1, scale=11):
    return HEADER.pack(b"KSTR", 1, 2, b"f3", method, levels, scale, coder, 0, sample_count,
                       0.0, 1.0, 0.0, payload_length, 0.0, bytes(12))


def signal(n, seed=0, dtype=np.float32):
    """A smooth signal with a little noise: compresses well, errors stay small."""
    rng = np.random.default_rng(seed)
    t = np.arange(n) / 64.0
    return (np.sin(t) + 0.5 * np.sin(3.1 * t) + 0.05 * rng.standard_normal(n)).astype(dtype)


@pytest.fixture
def sig():
    return signal(500)


@pytest.fixture
def container(sig):
    return kestrine.compress_signal(sig)


def assert_raised(excinfo, exc_type, message, note=None):
    assert excinfo.type is exc_type
    assert str(excinfo.value) == message
    assert getattr(excinfo.value, "__notes__", []) == ([note] if note else [])


def _has(module: str) -> bool:
    import importlib.util
    return importlib.util.find_spec(module) is not None


# Error bounds below the wavelet's and lossless storage need pcodec, which has
# no wheel for some of the machines the suite runs on (armhf, CPython 3.14's root).
needs_pcodec = pytest.mark.skipif(not _has("pcodec"), reason="needs pcodec")


def need_format_library(name: str) -> None:
    """Skip where the library a file format needs (pyedflib, wfdb) is missing."""
    for suffix, module in ((".edf", "pyedflib"), (".bdf", "pyedflib"), (".hea", "wfdb"), ("edf", "pyedflib"),
                           ("bdf", "pyedflib"), ("wfdb", "wfdb")):
        if str(name).endswith(suffix):
            pytest.importorskip(module)
