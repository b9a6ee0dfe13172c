"""What the signal record does to values: outliers and fill values stored
exactly, ordinary signals untouched, float64 offsets and huge or tiny ranges
kept at their dtype's precision."""

import numpy as np
import pytest

import kestrine

import signals  # noqa: E402
from kestrine_tools.signal.prepare import prepare  # noqa: E402
from kestrine_tools.signal.record import compress_record, read_record  # noqa: E402

numcodecs = pytest.importorskip("numcodecs")
from kestrine_tools.numcodecs import Kestrine  # noqa: E402


def sst(n=264):
    """Monthly sea-surface temperature, deg C: a seasonal cycle, a slow trend and weather noise."""
    t = np.arange(n)
    rng = np.random.default_rng(7)
    return (18 + 4 * np.sin(2 * np.pi * t / 12) + 0.01 * t / 12 + 0.3 * rng.standard_normal(n)).astype(np.float32)


SERIES = {"ECG": signals.ecg(5000), "SST": sst()}


def round_trip(x, **codec_args):
    codec = Kestrine(**codec_args)
    return codec.decode(codec.encode(x)).astype(np.float64)


@pytest.mark.parametrize("value", [1e38, 9.96921e36, 1e6, -1e6])
@pytest.mark.parametrize("series", SERIES)
def test_one_outlier_leaves_the_rest_alone(series, value):
    base = SERIES[series]
    clean_error = np.abs(round_trip(base) - base)
    x = base.copy()
    x[100] = value
    restored = round_trip(x)
    assert restored[100] == np.float32(value)  # stored exactly
    others = np.arange(x.size) != 100
    error = np.abs(restored - x)[others]
    # the container changes a little (one sample is interpolated instead), so
    # sample by sample the error moves; its size does not
    assert error.max() <= 1.1 * clean_error[others].max()
    assert np.sqrt(np.mean(error ** 2)) <= 1.1 * np.sqrt(np.mean(clean_error[others] ** 2))


GENERATORS = [signals.sines, signals.chirp_noise, signals.random_walk, signals.steps, signals.white_noise,
              signals.ecg, signals.speech]


@pytest.mark.parametrize("n", [300, 100_000])
@pytest.mark.parametrize("generator", GENERATORS, ids=[g.__name__ for g in GENERATORS])
def test_ordinary_signals_are_stored_as_before(generator, n):
    x = generator(n)
    for chunk in (x, x.astype(np.float64)):
        prepared = prepare(chunk)
        assert prepared.positions.size == 0 and prepared.offset == 0 and prepared.exponent == 0
        record = read_record(compress_record(chunk))
        assert record.container == kestrine.compress_signal(x)


def test_outliers_are_few_or_none():
    spikes = signals.ecg(20_000)
    spikes[::100] = 50.0  # one sample in a hundred is part of the signal, not a glitch
    assert prepare(spikes).positions.size == 0
    glitches = signals.ecg(20_000)
    glitches[[5, 900, 7000]] = [50.0, -80.0, 3e4]
    assert prepare(glitches).positions.tolist() == [5, 900, 7000]
    tiny = np.array([1.0, 2.0, 1e30, 3.0])  # too few samples for a bulk: left to the codec
    assert prepare(tiny).positions.size == 0


@pytest.mark.parametrize("fill", [9.96921e36, -999.0, 0.0])
def test_fill_value_is_exact_and_out_of_the_range(fill):
    x = SERIES["SST"].copy()
    x[[3, 4, 5, 50]] = fill
    codec = Kestrine(fill_value=fill)
    restored = codec.decode(codec.encode(x))
    np.testing.assert_array_equal(restored[[3, 4, 5, 50]], np.float32(fill))
    others = np.ones(x.size, bool)
    others[[3, 4, 5, 50]] = False
    assert np.abs(restored[others] - x[others]).max() <= 4 * np.ptp(x[others]) * 2.0 ** -11
    assert Kestrine(**{k: v for k, v in codec.get_config().items() if k != "id"}) == codec
    assert codec.get_config()["fill_value"] == fill


CHUNKS = [
    # (name, chunk, largest error allowed as a fraction of the range)
    ("float64 ECG + 4e6", signals.ecg(20_000).astype(np.float64) + 4e6, 4 * 2.0 ** -11),
    ("float64 at 1e300", np.sin(np.arange(2000) / 9.0) * 1e300, 4 * 2.0 ** -11),
    ("float64 at 1e-200", np.sin(np.arange(2000) / 9.0) * 1e-200, 4 * 2.0 ** -11),
    ("float32 range beyond float32", np.linspace(-2e38, 2e38, 3000, dtype=np.float32), 4 * 2.0 ** -11),
    ("float32 at the float32 limit", np.float32(3.4e38) * np.sin(np.arange(1000) / 7.0).astype(np.float32),
     4 * 2.0 ** -11),
]


@pytest.mark.parametrize("chunk, fraction", [c[1:] for c in CHUNKS], ids=[c[0] for c in CHUNKS])
def test_every_finite_chunk_stores_with_its_dtype_precision(chunk, fraction):
    restored = round_trip(chunk)
    assert np.isfinite(restored).all()
    span = float(np.max(chunk)) / 2 - float(np.min(chunk)) / 2  # halves: the range itself may overflow
    assert np.abs(restored - chunk).max() <= fraction * 2 * span


def test_offset_costs_no_precision():
    ecg = signals.ecg(20_000).astype(np.float64)
    centred = np.abs(round_trip(ecg) - ecg).max()
    # float32 alone would round 4e6 + x to 0.25 or 0.5; the offset comes off in float64 first
    assert np.abs(round_trip(ecg + 4e6) - (ecg + 4e6)).max() <= 1.01 * centred
