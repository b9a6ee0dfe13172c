"""Quality targeting: the chosen settings meet the target on the round trip."""
import math
import sys
from pathlib import Path

import numpy as np
import pytest

import kestrine

ROOT = Path(__file__).resolve().parents[2]
try:
    import kestrine_tools  # noqa: F401
except ImportError:
    sys.path.insert(0, str(ROOT))

from kestrine_tools.blocks import plan  # noqa: E402
from kestrine_tools.signal.quality import Stats  # noqa: E402
from kestrine_tools.signal.quality import measure  # noqa: E402
from kestrine_tools.signal.tune import options_for  # noqa: E402

RNG = np.random.default_rng(11)
N = 6000
FAMILIES = {
    "sines": np.sin(np.arange(N) / 25.0) + 0.4 * np.sin(np.arange(N) / 7.0),
    "noisy": np.sin(np.arange(N) / 50.0) + 0.2 * RNG.standard_normal(N),
    "random walk": np.cumsum(RNG.standard_normal(N)) / 50,
    "steps": np.repeat(RNG.standard_normal(N // 100), 100).astype(np.float32),
}


@pytest.mark.parametrize("family", FAMILIES)
@pytest.mark.parametrize("target", [{"max_error": 2e-3}, {"snr": 45.0}, {"max_relative_error": 1e-3}],
                         ids=["max_error", "snr", "relative"])
def test_result_meets_target_on_round_trip(family, target):
    x = FAMILIES[family]
    result = options_for(x, **target)
    container = kestrine.compress_signal(x, result.options)  # the options meet the target alone
    assert container == result.container
    m = measure(x, kestrine.decompress_signal(container))
    if result.record is not None:  # an error bound a record (wavelet and residual) meets in fewer bytes
        from kestrine_tools.signal.record import read_record
        assert "snr" not in target and len(result.record) == result.size < len(container)
        assert m.max_error <= target.get("max_error", target.get("max_relative_error", 0) * np.ptp(x))
        m = measure(x, read_record(result.record).decompress())
    else:
        assert len(container) == result.size
    assert (m.max_error, m.snr) == (result.max_error, result.snr)
    if "max_error" in target:
        assert m.max_error <= target["max_error"]
    elif "snr" in target:
        assert m.snr >= target["snr"]
    else:
        assert m.max_error <= target["max_relative_error"] * np.ptp(x)
    assert 1 <= result.trials <= 20
    # never larger than the default settings when those meet the target too
    default = kestrine.compress_signal(x)
    d = measure(x, kestrine.decompress_signal(default))
    if d.max_error <= target.get("max_error", math.inf) and d.snr >= target.get("snr", -math.inf) \
            and d.max_error <= target.get("max_relative_error", math.inf) * np.ptp(x):
        assert result.size <= len(default)


def test_looser_target_gives_smaller_container():
    x = FAMILIES["noisy"]
    assert options_for(x, snr=20).size < options_for(x, snr=50).size


def test_constant_signal_is_exact():
    result = options_for(np.full(100, 4.5), max_error=0.0)
    assert result.max_error == 0.0 and result.snr == math.inf


def test_unreachable_snr_raises():
    with pytest.raises(ValueError, match="no setting meets SNR 200 on this signal: the closest was SNR"):
        options_for(FAMILIES["noisy"], snr=200.0)


@pytest.mark.parametrize("bound", [1e-9, 0.0])
def test_max_error_below_the_wavelet_comes_with_a_record(bound):
    pytest.importorskip("pcodec")
    from kestrine_tools.signal.record import read_record

    x = FAMILIES["noisy"]
    result = options_for(x, max_error=bound)
    assert result.record is not None and result.size == len(result.record)
    y = read_record(result.record).decompress()
    assert y.dtype == x.dtype and np.max(np.abs(y - x)) <= bound and result.max_error <= bound


@pytest.mark.parametrize("signal, kwargs, message", [
    (FAMILIES["sines"], {}, "give exactly one target"),
    (FAMILIES["sines"], {"max_error": 1.0, "snr": 3.0}, "give exactly one target"),
    (FAMILIES["sines"], {"max_error": -1.0}, "max_error must be a non-negative number"),
    (FAMILIES["sines"], {"snr": math.nan}, "snr must be a finite number"),
    (np.array([np.nan, np.inf]), {"snr": 10.0}, "no finite samples"),
    (np.zeros(0), {"snr": 10.0}, "empty"),
    (np.zeros((3, 3)), {"snr": 10.0}, "1-D"),
    (FAMILIES["sines"], {"snr": 10.0, "methods": ()}, "no methods"),
])
def test_bad_arguments(signal, kwargs, message):
    with pytest.raises(ValueError, match=message):
        options_for(signal, **kwargs)


@pytest.mark.parametrize("exponent", [-1000, -700, 0, 700, 900])
def test_snr_holds_for_samples_whose_squares_leave_float_range(exponent):
    # A patched outlier of 1e200, or a signal in units of 1e-200, made the
    # reported SNR nan or +-inf: the float sums of squares overflowed or vanished.
    rng = np.random.default_rng(2)
    x = np.cumsum(rng.normal(size=70_000))
    y = x + rng.normal(size=x.size) * 1e-3
    reference = measure(x, y)
    scaled = measure(np.ldexp(x, exponent), np.ldexp(y, exponent))
    assert scaled.snr == pytest.approx(reference.snr, abs=1e-9)
    stats = Stats()  # the CLI's per-block sums, merged
    for start in range(0, x.size, 30_000):
        part = slice(start, start + 30_000)
        stats.merge(plan._error(np.ldexp(x[part], exponent), np.ldexp(y[part], exponent), "float64"))
    assert stats.measurement().snr == pytest.approx(reference.snr, abs=1e-9)
