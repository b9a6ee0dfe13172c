"""compress_signal: accepted arrays, rejected inputs, equivalent calls."""
import numpy as np
import pytest

import kestrine
from conftest import CODERS, METHODS, assert_raised, signal

NOT_AN_ARRAY = "expected a 1-D float32 or float64 NumPy array"
NOT_CONTIGUOUS = "The given array is not contiguous or is misaligned."
EMPTY = "Unsupported compression configuration 'Can't compress empty data'"
# On 32-bit ARM long double is an IEEE double and NumPy treats the two alike.
LONG_DOUBLE_IS_DOUBLE = np.dtype(np.longdouble) == np.float64


def misaligned(dtype):
    raw = np.zeros(8 * 9 + 1, dtype=np.uint8)
    return raw[1:].view(dtype)


@pytest.mark.parametrize(
    "data",
    [
        [1.0, 2.0, 3.0],
        (1.0, 2.0),
        None,
        b"\0\0\0\0",
        np.float32(1.0),
        np.array(1.0, dtype=np.float32),
        np.zeros((4, 4), dtype=np.float32),
        np.zeros((1, 4), dtype=np.float64),
        np.zeros((0, 4), dtype=np.float32),
        np.zeros(8, dtype=np.int32),
        np.zeros(8, dtype=np.float16),
        np.zeros(8, dtype=np.complex64),
        *([] if LONG_DOUBLE_IS_DOUBLE else [np.zeros(8, dtype=np.longdouble)]),
        np.zeros(8, dtype=object),
        np.zeros(8, dtype=">f4" if np.little_endian else "<f4"),
        np.zeros(8, dtype=">f8" if np.little_endian else "<f8"),
        np.zeros(0, dtype=np.int16),
    ],
    ids=lambda d: type(d).__name__ if not isinstance(d, np.ndarray) else f"{d.dtype.str}-{d.shape}",
)
def test_rejected_data(data):
    with pytest.raises(ValueError) as excinfo:
        kestrine.compress_signal(data)
    assert_raised(excinfo, ValueError, NOT_AN_ARRAY)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize(
    "make",
    [
        lambda a: a[::2],
        lambda a: a[::-1],
        lambda a: a.reshape(8, 8)[:, 0],
        lambda a: misaligned(a.dtype)[:8],
    ],
    ids=["step2", "reversed", "column", "misaligned"],
)
def test_non_contiguous_is_type_error(dtype, make):
    data = make(np.arange(64, dtype=dtype))
    with pytest.raises(TypeError) as excinfo:
        kestrine.compress_signal(data)
    assert_raised(excinfo, TypeError, NOT_CONTIGUOUS)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("empty", [lambda a: a[:0], lambda a: a[::2][:0], lambda a: misaligned(a.dtype)[:0]])
def test_empty_array(dtype, empty):
    with pytest.raises(ValueError) as excinfo:
        kestrine.compress_signal(empty(np.arange(8, dtype=dtype)))
    assert_raised(excinfo, ValueError, EMPTY)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_single_element_strided_view_is_contiguous(dtype):
    view = np.arange(10, dtype=dtype)[3::10]
    assert view.strides[0] != view.itemsize
    assert kestrine.compress_signal(view) == kestrine.compress_signal(np.array([3], dtype=dtype))


def test_options_are_checked_before_data():
    with pytest.raises(TypeError) as excinfo:
        kestrine.compress_signal([1, 2], options="cdf97")
    assert_raised(excinfo, TypeError,
                  "'str' object is not an instance of 'CompressionOptions'", "while processing 'options'")


@pytest.mark.parametrize(
    "options, name",
    [({}, "dict"), (np.zeros(2), "ndarray"), (kestrine.CompressionOptions, "type"), (1, "int")],
)
def test_options_of_wrong_type(sig, options, name):
    with pytest.raises(TypeError) as excinfo:
        kestrine.compress_signal(sig, options)
    assert_raised(excinfo, TypeError, f"'{name}' object is not an instance of 'CompressionOptions'",
                  "while processing 'options'")


def test_default_options_are_equivalent(sig):
    expected = kestrine.compress_signal(sig)
    assert kestrine.compress_signal(sig, None) == expected
    assert kestrine.compress_signal(sig, options=None) == expected
    assert kestrine.compress_signal(sig, kestrine.CompressionOptions()) == expected
    assert kestrine.compress_signal(sig, kestrine.CompressionOptions(
        "cdf97", 11, "low", None, None)) == expected


@pytest.mark.parametrize("n", [1, 5, 80, 1001])
def test_float64_matches_its_float32_conversion(n):
    wide = signal(n, seed=n, dtype=np.float64) * 1e3
    wide[n // 2] = 1e39  # beyond float32: becomes an infinity in both
    wide[n // 3] = np.nan
    with np.errstate(over="ignore"):
        narrow = wide.astype(np.float32)
    assert kestrine.compress_signal(wide) == kestrine.compress_signal(narrow)


@pytest.mark.skipif(not LONG_DOUBLE_IS_DOUBLE, reason="long double is wider than double here")
def test_long_double_is_float64_where_they_are_the_same(sig):
    wide = sig.astype(np.float64)
    assert kestrine.compress_signal(wide.astype(np.longdouble)) == kestrine.compress_signal(wide)


def test_accepted_array_layouts(sig):
    expected = kestrine.compress_signal(sig)

    class Sub(np.ndarray):
        pass

    readonly = sig.copy()
    readonly.flags.writeable = False
    for variant in [sig.view(Sub), np.asfortranarray(sig), readonly,
                    np.frombuffer(sig.tobytes(), dtype=np.float32),
                    np.concatenate([sig, sig]).reshape(2, -1)[1]]:
        assert kestrine.compress_signal(variant) == expected


def test_input_is_not_modified(sig):
    before = sig.copy()
    kestrine.compress_signal(sig)
    assert np.array_equal(sig, before)


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("coder", CODERS)
def test_round_trip(method, coder):
    for n in [1, 5, 19, 80, 777]:
        data = signal(n, seed=n)
        out = kestrine.decompress_signal(
            kestrine.compress_signal(data, kestrine.CompressionOptions(method=method, coder=coder)))
        assert out.shape == (n,)
        span = float(data.max() - data.min())
        assert np.max(np.abs(out - data)) <= 0.02 * span + 1e-6, (method, coder, n)


def test_constant_signal_is_reproduced_exactly():
    data = np.full(100, -3.25, dtype=np.float32)
    assert np.array_equal(kestrine.decompress_signal(kestrine.compress_signal(data)), data)
