"""The residual layer on its own: any bound met on the real round trip, exact
storage at bound 0 (special floats and every integer dtype), damage refused."""
import numpy as np
import pytest

import kestrine
from kestrine_tools import residual

pytest.importorskip("pcodec")


def walk(n=20_000, seed=3):
    return np.cumsum(np.random.default_rng(seed).normal(size=n)).astype(np.float32)


def wavelet_approx(x):
    return kestrine.decompress_signal(kestrine.compress_signal(x.astype(np.float32))).astype(x.dtype)


def round_trip(x, approx, bound):
    section = residual.encode(x, approx, bound)
    return (residual.apply(section, approx) if section else approx), section


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("relative", [1e-1, 1e-3, 1e-5, 1e-7, 1e-9])
def test_bound_holds(dtype, relative):
    x = (walk() + 1000).astype(dtype)
    approx = wavelet_approx(x)
    bound = relative * float(np.ptp(x))
    y, _ = round_trip(x, approx, bound)
    assert y.dtype == x.dtype
    assert np.max(np.abs(y.astype(np.float64) - x.astype(np.float64))) <= bound


def test_no_section_where_the_approximation_meets_the_bound():
    x = walk()
    approx = wavelet_approx(x)
    error = float(np.max(np.abs(approx.astype(np.float64) - x)))
    assert residual.encode(x, approx, error) == b""
    assert residual.encode(x, approx, error / 2) != b""


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_lossless_floats_bit_for_bit(dtype):
    x = walk(5000).astype(dtype)
    width = np.uint32 if dtype == np.float32 else np.uint64
    bits = x.view(width)
    x[[1, 2, 3, 4]] = [np.nan, -0.0, np.inf, -np.inf]
    if dtype == np.float32:
        bits[5] = 0x7F800001  # a signalling NaN
        bits[6] = 0xFFC00123  # a negative quiet NaN with a payload
        bits[7] = 0x00000001  # the smallest subnormal
    else:
        bits[5] = 0x7FF0000000000001
        bits[6] = 0xFFF8000000000123
        bits[7] = 0x0000000000000001
    approx = wavelet_approx(np.nan_to_num(x, posinf=0, neginf=0))
    y, _ = round_trip(x, approx, 0.0)
    assert np.array_equal(y.view(width), x.view(width))


@pytest.mark.parametrize("dtype", ["int8", "uint8", "int16", "uint16", "int32", "uint32", "int64"])
@pytest.mark.parametrize("bound", [0, 1, 2.5])
def test_integers(dtype, bound):
    info = np.iinfo(dtype)
    x = walk(5000).astype(np.float64)
    x = (x - x.min()) / np.ptp(x) * (float(info.max) - float(info.min)) * 0.999 + float(info.min)
    x = np.clip(np.round(x), info.min, info.max).astype(dtype)
    x[[0, 1]] = [info.min, info.max]  # the extremes must survive the clip
    approx = np.clip(np.round(wavelet_approx(x.astype(np.float64))), info.min, info.max).astype(dtype)
    y, _ = round_trip(x, approx, bound)
    assert y.dtype == x.dtype
    assert np.max(np.abs(y.astype(np.int64) - x.astype(np.int64))) <= int(bound)


def test_damage_is_refused():
    x = walk(3000)
    approx = wavelet_approx(x)
    section = residual.encode(x, approx, 1e-4)
    for cut in (len(section) - 1, 10, 30):
        with pytest.raises(residual.ResidualError):
            residual.apply(section[:cut], approx)
    with pytest.raises(residual.ResidualError):
        residual.apply(section, approx[:-1])
