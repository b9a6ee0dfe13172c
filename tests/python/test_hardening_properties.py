"""Property tests: arbitrary float32/float64 signals (NaN, infinities,
subnormals, huge and tiny magnitudes, 1 to tens of thousands of samples) and
every option combination either compress and decompress to the right length
within the error the scale implies, or are refused with ValueError."""
import re

import numpy as np
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st

import kestrine
from conftest import CODERS, METHODS, parse_header

PROPERTY_SETTINGS = settings(max_examples=200, deadline=None,
                             suppress_health_check=[HealthCheck.too_slow,
                                                    HealthCheck.data_too_large])

# Largest reconstruction error per unit of quantisation error over every
# wavelet and level count: measured up to 3.7 (cdf53), taken about 3x.
GAIN = 12.0
DEAD_ZONE_BASE = [0, 0, 1, 1, 2, 2, 3]
DEAD_ZONE_FACTOR = {"low": 1, "medium": 3, "high": 7}

SPECIAL = [np.nan, np.inf, -np.inf, 0.0, -0.0, 1e-45, -1e-45, 1.17e-38, 3.4e38, -3.4e38,
           1e38, -1e38, 1e-30, 1e30, 1.0, -1.0]


@st.composite
def signals(draw):
    """Small arrays drawn value by value; long ones from a seeded generator
    with special values spliced in, so tens of thousands of samples stay cheap."""
    dtype = draw(st.sampled_from([np.float32, np.float64]))
    if draw(st.booleans()):
        width = 32 if dtype is np.float32 else 64
        values = draw(st.lists(st.floats(width=width), min_size=1, max_size=300))
        return np.array(values, dtype=dtype)
    n = draw(st.integers(1, 40_000))
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    kind = draw(st.sampled_from(["noise", "sine", "steps", "spikes", "lognormal"]))
    scale = 10.0 ** draw(st.integers(-40, 38))
    offset = draw(st.sampled_from([0.0, 1.0, -1e6, 1e20]))
    t = np.arange(n)
    base = {
        "noise": lambda: rng.standard_normal(n),
        "sine": lambda: np.sin(t / rng.uniform(1, 500)),
        "steps": lambda: np.repeat(rng.integers(-3, 4, n // 16 + 1), 16)[:n].astype(float),
        "spikes": lambda: (rng.random(n) < 0.01).astype(float),
        "lognormal": lambda: rng.lognormal(0, 20, n) * rng.choice([-1, 1], n),
    }[kind]()
    with np.errstate(all="ignore"):
        x = (base * scale + offset).astype(dtype)
    for _ in range(draw(st.integers(0, 5))):
        x[draw(st.integers(0, n - 1))] = draw(st.sampled_from(SPECIAL))
    return x


def usable(m):
    m = np.float32(m)
    with np.errstate(all="ignore"):
        return bool(m > 0 and np.isfinite(m) and np.isfinite(np.float32(1) / m))


def sanitized(x):
    with np.errstate(over="ignore"):
        x = x.astype(np.float32)
    return np.where(np.isnan(x) | (x == -np.inf), np.float32(0),
                    np.where(x == np.inf, np.float32(1), x))


@PROPERTY_SETTINGS
@given(x=signals(), method=st.sampled_from(METHODS), scale=st.integers(6, 12),
       cutoff=st.sampled_from(list(DEAD_ZONE_FACTOR)), coder=st.sampled_from(CODERS + [None]),
       multiplier=st.one_of(st.none(), st.none(), st.floats(width=32),
                            st.floats(0.125, 65536.0, width=32)))
def test_round_trip_length_finiteness_and_error_bound(x, method, scale, cutoff, coder,
                                                      multiplier):
    opts = kestrine.CompressionOptions(method=method, scale=scale, cutoff=cutoff, coder=coder,
                                       quant_multiplier=multiplier)
    if multiplier is not None and not usable(multiplier):
        try:
            kestrine.compress_signal(x, opts)
        except ValueError:
            return
        raise AssertionError("unusable quant_multiplier accepted")

    clean = sanitized(x)
    lo, hi = clean.min(), clean.max()
    with np.errstate(over="ignore"):
        span = np.float32(hi - lo)
    if not np.isfinite(span):
        try:
            kestrine.compress_signal(x, opts)
        except ValueError as e:
            assert str(e).startswith("Unsupported compression configuration '")
            return
        raise AssertionError("a range beyond float32 was accepted")

    m = np.float32(multiplier) if multiplier is not None else np.float32(2**scale)
    try:
        container = kestrine.compress_signal(x, opts)
    except ValueError as e:
        # Only an explicit multiplier may saturate a single level; the message
        # names one that fits, and that one must work.
        found = re.search(r"saturates 16-bit coefficients even at one level; "
                          r"the largest that fits this signal is (\S+)'$", str(e))
        assert multiplier is not None and found, str(e)
        event("saturating multiplier refused")
        m = np.float32(found.group(1))
        assert m < np.float32(multiplier)
        opts = kestrine.CompressionOptions(method=method, scale=scale, cutoff=cutoff,
                                           coder=coder, quant_multiplier=float(m))
        container = kestrine.compress_signal(x, opts)
    header = parse_header(container)
    assert header[9] == len(x)
    y = kestrine.decompress_signal(container)
    assert y.dtype == np.float32 and y.shape == (len(x),)

    threshold = DEAD_ZONE_BASE[scale - 6] * DEAD_ZONE_FACTOR[cutoff]
    with np.errstate(all="ignore"):
        constant = span == 0 or not np.isfinite(np.float32(1) / span)
    if constant:
        bound = float(span)
    else:
        bound = GAIN * float(span) * (threshold + 0.5) / float(m)
    # Float rounding in the normalisation grows with the samples' magnitude.
    bound += 2.0**-19 * (abs(float(lo)) + abs(float(hi)) + float(span)) + 16 * 2.0**-149
    # Near the float limit a reconstruction within the bound may round to
    # infinity: nothing to check there.
    if max(abs(float(lo)), abs(float(hi))) + bound >= float(np.finfo(np.float32).max):
        return
    event("error bound checked")
    assert np.all(np.isfinite(y))
    error = np.abs(y.astype(np.float64) - clean.astype(np.float64))
    assert error.max() <= bound, (float(error.max()), bound)

