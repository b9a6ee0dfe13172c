"""Call shapes the interpreter would reject for a Python function."""
import numpy as np
import pytest

import kestrine
from conftest import assert_raised

X = np.zeros(4, dtype=np.float32)
B = b"KSTR"
C = kestrine.compress_signal
D = kestrine.decompress_signal
O = kestrine.CompressionOptions


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: C(), "compress_signal() missing 1 required positional argument: 'data'"),
        (lambda: C(options=None), "compress_signal() missing 1 required positional argument: 'data'"),
        (lambda: C(X, None, 1),
         "compress_signal() takes from 1 to 2 positional arguments but 3 were given"),
        (lambda: C(X, level=3), "compress_signal() got an unexpected keyword argument 'level'"),
        (lambda: C(X, data=X), "compress_signal() got multiple values for argument 'data'"),
        (lambda: C(X, None, options=None),
         "compress_signal() got multiple values for argument 'options'"),
        (lambda: D(), "decompress_signal() missing 1 required positional argument: 'data'"),
        (lambda: D(B, B), "decompress_signal() takes 1 positional arguments but 2 were given"),
        (lambda: D(B, data=B), "decompress_signal() got multiple values for argument 'data'"),
        (lambda: D(dätä=B), "decompress_signal() got an unexpected keyword argument 'dätä'"),
        (lambda: O("cdf97", 11, "low", None, None, 1),
         "CompressionOptions.__new__() takes from 0 to 5 positional arguments but 6 were given"),
        (lambda: O(wavelet="db4"),
         "CompressionOptions.__new__() got an unexpected keyword argument 'wavelet'"),
        (lambda: O("db4", method="db4"),
         "CompressionOptions.__new__() got multiple values for argument 'method'"),
    ],
)
def test_binding_errors(call, message):
    with pytest.raises(TypeError) as excinfo:
        call()
    assert_raised(excinfo, TypeError, message)


def test_binding_checks_positional_count_before_keywords():
    with pytest.raises(TypeError, match="takes from 1 to 2 positional"):
        C(X, None, 1, bogus=2)


def test_keywords_bind_like_positionals(sig):
    opts = O(coder="arans")
    expected = C(sig, opts)
    assert C(data=sig, options=opts) == expected
    assert C(options=opts, data=sig) == expected
    assert D(data=expected).tobytes() == D(expected).tobytes()
    assert C(sig, O(method="db4", scale=8, cutoff="high", coder="deflate", quant_multiplier=2.0)) \
        == C(sig, O("db4", 8, "high", "deflate", 2.0))
