"""Signals at the edges of the format: steps whose coefficients would saturate
int16, long signals whose float mean stalls, tiny-unit signals, streams that
claim more than their header, and running out of memory."""
import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import kestrine
from conftest import METHODS, parse_header


def max_error(x, y):
    return float(np.max(np.abs(y.astype(np.float64) - x.astype(np.float64))))


def step(n, density):
    x = np.zeros(n, np.float32)
    x[:max(1, int(n * density))] = 1
    return x


@pytest.mark.parametrize("n", [20_000, 300_000, 1_000_000])
@pytest.mark.parametrize("scale", [11, 12])
@pytest.mark.parametrize("method", METHODS)
def test_steps_never_clip(method, scale, n):
    opts = kestrine.CompressionOptions(method=method, scale=scale)
    for density in (0.01, 0.001):
        x = step(n, density)
        y = kestrine.decompress_signal(kestrine.compress_signal(x, opts))
        assert max_error(x, y) <= 4 * 2.0**-scale, (density, max_error(x, y))


def test_saturating_multiplier_names_the_largest_that_fits():
    x = step(20_000, 0.01)
    with pytest.raises(ValueError) as excinfo:
        kestrine.compress_signal(x, kestrine.CompressionOptions(quant_multiplier=1e7))
    found = re.fullmatch(
        r"Unsupported compression configuration 'quant_multiplier 1e\+07 saturates 16-bit "
        r"coefficients even at one level; the largest that fits this signal is (\S+)'",
        str(excinfo.value))
    assert found, str(excinfo.value)
    fit = float(found.group(1))
    container = kestrine.compress_signal(x, kestrine.CompressionOptions(quant_multiplier=fit))
    assert parse_header(container)[5] == 1  # one level
    assert max_error(x, kestrine.decompress_signal(container)) <= 1.0 / fit


def test_long_signal_keeps_an_accurate_mean():
    # A float accumulator stops growing at 2^24: the mean came out 0.25.
    x = np.ones(2**26, np.float32)
    x[0] = 0
    opts = kestrine.CompressionOptions(scale=12)
    container = kestrine.compress_signal(x, opts)
    assert abs(parse_header(container)[12] - 1.0) < 1e-6
    y = kestrine.decompress_signal(container)
    del container
    assert max_error(x, y) <= 4 * 2.0**-12


@pytest.mark.parametrize("amplitude, offset, dtype", [
    (1e-6, 0.0, np.float32),     # EEG in volts
    (1e-13, 0.0, np.float32),    # MEG in tesla
    (1e-30, 0.0, np.float32),
    (1e-6, 1.0, np.float64),     # a small wiggle on an offset
])
def test_small_unit_signals_are_not_flattened(amplitude, offset, dtype):
    t = np.arange(50_000)
    x = (offset + amplitude * np.sin(t / 40.0)).astype(dtype)
    stored = x.astype(np.float32)  # the codec works in float32
    span = float(stored.max()) - float(stored.min())
    assert span > 0
    y = kestrine.decompress_signal(kestrine.compress_signal(x))
    # The relative error of any signal, plus the rounding of float32 output
    # near the offset.
    bound = 4 * span * 2.0**-11 + float(np.spacing(np.float32(abs(offset) + span)))
    assert max_error(stored, y) <= bound
    assert np.ptp(y) > 0.5 * span


def run_child(code):
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)],
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_arans_stream_longer_than_its_header_is_bounded(tmp_path):
    # 2^24 zeros code to a small arans payload; with the header cut to one
    # sample the decoder must not decode (or hold) the stream's 2^24 pairs.
    container = bytearray(kestrine.compress_signal(
        np.zeros(2**24, np.float32), kestrine.CompressionOptions(coder="arans")))
    container[12] = 1  # level count
    container[16:20] = (1).to_bytes(4, "little")
    path = tmp_path / "one.kst"
    path.write_bytes(container)
    out = run_child(f"""
        import numpy as np, kestrine
        data = open({str(path)!r}, "rb").read()
        kestrine.decompress_signal(data)  # warm up every lazy import
        def peak():
            with open("/proc/self/status") as f:
                return next(int(l.split()[1]) for l in f if l.startswith("VmHWM"))
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        before = peak()
        y = kestrine.decompress_signal(data)
        print(peak() - before, y.tolist())
    """)
    extra_kib, values = out.split(maxsplit=1)
    assert values.strip() == "[0.0]"
    assert int(extra_kib) < 4096  # the stream's own size would be 64 MiB


@pytest.mark.skipif(bool(os.environ.get("KESTRINE_EMULATED")),
                    reason="under user-mode emulation the address-space limit falls on the emulator too")
@pytest.mark.parametrize("coder", ["deflate", "arans", "cmodel"])
def test_out_of_memory_is_memory_error(tmp_path, coder):
    rng = np.random.default_rng(5)
    x = np.cumsum(rng.standard_normal(10_000_000)).astype(np.float32)
    path = tmp_path / "big.kst"
    path.write_bytes(kestrine.compress_signal(x, kestrine.CompressionOptions(coder=coder)))
    out = run_child(f"""
        import resource, numpy as np, kestrine
        data = open({str(path)!r}, "rb").read()
        kestrine.decompress_signal(kestrine.compress_signal(np.zeros(100, np.float32)))
        def vm_size():
            with open("/proc/self/status") as f:
                return next(int(l.split()[1]) for l in f if l.startswith("VmSize")) * 1024
        hard = resource.getrlimit(resource.RLIMIT_AS)[1]
        base = vm_size()
        outcomes = []
        for extra_mib in (8, 24, 40, 50, 60, 70, 80, 90, 100, 110, 120, 130, 160, 200):
            resource.setrlimit(resource.RLIMIT_AS, (base + extra_mib * 2**20, hard))
            try:
                y = kestrine.decompress_signal(data)
                outcomes.append("ok" if y.shape == (10_000_000,) else "short")
                del y
            except Exception as e:
                outcomes.append(type(e).__name__ + ":" + str(e)[:60].replace(" ", "_"))
            resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
        print(" ".join(outcomes))
    """)
    outcomes = out.split()
    assert all(o == "ok" or o.startswith("MemoryError") for o in outcomes), outcomes
    assert "ok" in outcomes and any(o.startswith("MemoryError") for o in outcomes), outcomes


def test_options_type_name_has_no_module_prefix():
    with pytest.raises(TypeError, match="^type 'CompressionOptions' is not an acceptable base type$"):
        type("Sub", (kestrine.CompressionOptions,), {})
