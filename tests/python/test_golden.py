"""The committed containers in tests/data, through the module: the same bytes
on every platform the module is built for (arans and cmodel to the byte,
deflate by its inflated content, since zlib versions may choose other
matches), and decoding gives the stored samples bit for bit."""
import pathlib
import zlib

import numpy as np
import pytest

import kestrine
from conftest import HEADER

DATA = pathlib.Path(__file__).resolve().parents[1] / "data"
PAYLOAD_LENGTH = 13  # field index in HEADER


def golden_signal(n):
    """The input tests/cpp/test_core_golden.cpp compresses: an LCG and float32
    arithmetic one rounding per operation, as there."""
    state, noise = 2024, []
    for _ in range(n):
        state = (state * 1103515245 + 12345) & 0xFFFFFFFF
        noise.append((state >> 16) & 0x3FF)
    f = np.float32
    i = np.arange(n)
    noise = np.array(noise, dtype=f) / f(1024) - f(0.5)
    triangle = (i % 64 - 32).astype(f) / f(8)
    t = i.astype(f) / f(n)
    return triangle * (f(1) - t) + f(0.25) * noise + f(10) * t * t


CASES = [(f"{m}_{c}_300", m, c, 11, "low", 300)
         for m in ("cdf53", "cdf97", "db4", "sym4") for c in ("deflate", "arans", "cmodel")] + [
    ("cdf97_cmodel_5_nonfinite", "cdf97", "cmodel", 11, "low", None),
    ("db4_arans_257_scale8_high", "db4", "arans", 8, "high", 257),
    ("cdf53_deflate_13_scale12_medium", "cdf53", "deflate", 12, "medium", 13),
]


def case_input(n):
    if n is None:
        return np.array([0.5, np.nan, -2.0, np.inf, 1.25], dtype=np.float32)
    return golden_signal(n)


@pytest.mark.parametrize("name, method, coder, scale, cutoff, n", CASES, ids=[c[0] for c in CASES])
def test_compression_reproduces_the_container(name, method, coder, scale, cutoff, n):
    stored = (DATA / f"{name}.kstr").read_bytes()
    opts = kestrine.CompressionOptions(method=method, scale=scale, cutoff=cutoff, coder=coder)
    fresh = kestrine.compress_signal(case_input(n), opts)
    if coder != "deflate":
        assert fresh == stored
        return
    fresh_header = list(HEADER.unpack_from(fresh))
    stored_header = list(HEADER.unpack_from(stored))
    assert fresh_header[PAYLOAD_LENGTH] == len(fresh) - HEADER.size
    fresh_header[PAYLOAD_LENGTH] = stored_header[PAYLOAD_LENGTH]
    assert fresh_header == stored_header
    assert zlib.decompress(fresh[HEADER.size:], -15) == zlib.decompress(stored[HEADER.size:], -15)


@pytest.mark.parametrize("name", [c[0] for c in CASES])
def test_decompression_returns_the_stored_samples(name):
    out = kestrine.decompress_signal((DATA / f"{name}.kstr").read_bytes())
    assert out.astype("<f4").tobytes() == (DATA / f"{name}.f32").read_bytes()
