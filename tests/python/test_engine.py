"""The record engine (kestrine_tools._engine) against the tools' Python path:
the same bytes for records, chunk frames and residual sections over a table
of signals, dtypes, fill values and bounds; the same samples decoded; the
same results from many threads at once."""
import threading

import numpy as np
import pytest

import kestrine
from kestrine_tools.codecs import chunk
from kestrine_tools.signal import prepare as preparation
from kestrine_tools.signal import record

engine = pytest.importorskip("kestrine_tools._engine")
ROOT_DATA = __import__("pathlib").Path(__file__).resolve().parents[1] / "data"

INT_DTYPES = [np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32]


def walk(n, seed=0):
    return np.cumsum(np.random.default_rng(seed).normal(size=n))


def signals():
    """(name, samples): ordinary and awkward signals the record rules treat apart."""
    base = walk(5000)
    with_specials = base.copy()
    with_specials[[5, 100, 4000]] = [np.nan, np.inf, -np.inf]
    glitches = base.copy()
    glitches[[10, 20]] = [1e6, -1e6]  # outliers beyond the fence, patched
    beyond_f32 = base.copy()
    beyond_f32[7] = 1e300
    many_outliers = base.copy()
    many_outliers[::50] = 1e6  # too many to patch: the range holds them
    return [
        ("walk", base),
        ("walk32", base.astype(np.float32)),
        ("specials", with_specials),
        ("specials32", with_specials.astype(np.float32)),
        ("glitches", glitches),
        ("beyond_f32", beyond_f32),
        ("many_outliers", many_outliers),
        ("offset", 1e9 + base),  # float64 far from zero: stored around its midpoint
        ("tiny", base * 1e-35),  # scaled by a power of two
        ("huge", base * 1e35),
        ("all_nan", np.full(10, np.nan)),
        ("constant", np.full(300, 2.5, np.float32)),
        ("short", np.array([1.0, -2.0, 3.0])),
        ("one", np.array([7.0], np.float32)),
        *((np.dtype(t).name, (base * 30).clip(np.iinfo(t).min, np.iinfo(t).max).astype(t)) for t in INT_DTYPES),
        ("int64", (base * 1e6).astype(np.int64)),
    ]


SIGNALS = signals()


@pytest.mark.parametrize("name,samples", SIGNALS, ids=[s[0] for s in SIGNALS])
@pytest.mark.parametrize("fill", ["none", "value", "nan"])
def test_records_match_the_tools(name, samples, fill):
    fill_value = {"none": None, "nan": float("nan"), "value": float(samples[-1])}[fill]
    if fill == "value":
        samples = samples.copy()
        samples[::97] = samples[-1]  # a fill value the dtype holds
    prepared = preparation.prepare(samples, fill_value)
    clean, positions, originals, offset, exponent = engine.prepare(samples, fill_value)
    assert clean == prepared.clean.tobytes()
    assert positions == prepared.positions.astype("<u8").tobytes()
    assert originals == prepared.originals.astype("<f8").tobytes()
    assert (offset, exponent) == (prepared.offset, prepared.exponent)
    assert engine.encode_record(samples, fill_value=fill_value) == record.compress_record(samples, None, fill_value)


@pytest.mark.parametrize("settings", [
    dict(method="cdf53", scale=6, coder="deflate"),
    dict(method="db4", scale=12, cutoff="high", coder="arans"),
    dict(method="sym4", scale=9, cutoff="medium", coder="cmodel"),
    dict(quant_multiplier=1500.0),
])
def test_records_match_the_tools_for_every_option(settings):
    samples = walk(3001, seed=4)
    expected = record.compress_record(samples, kestrine.CompressionOptions(**settings))
    assert engine.encode_record(samples, **settings) == expected


def test_codec_refusals_are_values():
    with pytest.raises(ValueError, match="saturates 16-bit coefficients"):
        engine.encode_record(walk(100) * 1e3, quant_multiplier=1e30)
    with pytest.raises(ValueError, match="empty"):
        engine.encode_record(np.zeros(0))


def arrays():
    a = walk(600, seed=2).reshape(50, 12).astype(np.float32)
    return [
        ("c", a, None),
        ("fortran", np.asfortranarray(a), None),
        ("strided", a[::3, ::2], None),
        ("transposed", a.T, None),
        ("axis0", a, 0),
        ("axis-1", a, -1),
        ("3d", walk(600).reshape(5, 10, 12), 1),
        ("1d", walk(1000, seed=5), None),
        ("0d", np.array(3.5), None),
        ("empty", np.zeros((0, 4), np.float32), None),
        ("int16", (a * 100).astype(np.int16), None),
        ("uint32", (np.abs(a) * 1e5).astype(np.uint32), None),
        ("specials", np.where(a > 2, np.nan, a), None),
    ]


ARRAYS = arrays()


def is_fortran(array):
    return array.ndim > 1 and array.flags.f_contiguous and not array.flags.c_contiguous


def engine_decode(frame_bytes, threads=1, payload_decoder=None):
    buf, dtype, shape, fortran = engine.decode_chunk(frame_bytes, threads=threads, payload_decoder=payload_decoder)
    return np.frombuffer(buf, dtype).reshape(shape, order="F" if fortran else "C")


def same_samples(got, expected):
    assert got.dtype == expected.dtype and got.shape == expected.shape
    assert got.flags.f_contiguous == expected.flags.f_contiguous
    assert got.tobytes(order="A") == expected.tobytes(order="A")


@pytest.mark.parametrize("name,array,axis", ARRAYS, ids=[a[0] for a in ARRAYS])
def test_chunks_match_the_tools(name, array, axis):
    expected = chunk.encode_chunk(array, kestrine.CompressionOptions(), None, axis)
    for threads in (1, 2, 5, 0):  # the same bytes for any thread count
        assert engine.encode_chunk(array, axis=axis, fortran=is_fortran(array), threads=threads) == expected
    same_samples(engine_decode(expected, threads=3), chunk.decode_chunk(expected))


@pytest.mark.parametrize("name", ["frame_v1_30x10", "frame_v2_30x10"])
def test_old_frame_versions_decode(name):
    data = (ROOT_DATA / f"{name}.ksz").read_bytes()
    same_samples(engine_decode(data), chunk.decode_chunk(data))


def pcodec_payloads(payload, n):
    from kestrine_tools.signal import residual
    return residual._decode_payload(payload, n)


BOUNDED = [
    ("f32_lossless", walk(4000).reshape(400, 10).astype(np.float32), 0.0),
    ("f64_tight", walk(4000).reshape(400, 10), 1e-6),
    ("f64_loose", walk(4000).reshape(400, 10), 0.5),
    ("i16_exact", (walk(4000) * 50).astype(np.int16).reshape(400, 10), 0.0),
    ("i32_bound", (walk(4000) * 1e4).astype(np.int32).reshape(400, 10), 3.0),
    ("specials", np.where(walk(4000) > 3, np.inf, walk(4000)).reshape(400, 10), 1e-3),
]


def pcodec_code(q):
    from kestrine_tools.signal import residual
    return residual._code(np.frombuffer(q, np.int64))


@pytest.mark.parametrize("name,array,bound", BOUNDED, ids=[b[0] for b in BOUNDED])
def test_bounded_chunks_match_the_tools(name, array, bound):
    pytest.importorskip("pcodec")
    frame_bytes = chunk.encode_chunk(array, kestrine.CompressionOptions(), max_error=bound)
    for threads in (1, 3):
        assert engine.encode_chunk(array, max_error=bound, payload_encoder=pcodec_code, threads=threads) == frame_bytes
    expected = chunk.decode_chunk(frame_bytes)
    same_samples(engine_decode(frame_bytes, threads=2, payload_decoder=pcodec_payloads), expected)
    with pytest.raises(ValueError, match="payload decoder"):
        engine.decode_chunk(frame_bytes)


@pytest.mark.parametrize("bound", [None, 0.0, 1e-3])
@pytest.mark.parametrize("dtype", [None, "float32", "float64", "int16", "uint8"])
def test_records_decode_like_the_tools(bound, dtype):
    if bound is not None:
        pytest.importorskip("pcodec")
    samples = 100 + walk(3000, seed=9)
    samples[[3, 50]] = [np.nan, 1e300]
    data = record.compress_record(samples, max_error=bound)
    expected = record.read_record(data).decompress(dtype)
    buf, name, end = engine.decode_record(data, dtype=dtype, payload_decoder=pcodec_payloads)
    assert end == len(data) and name == expected.dtype.name
    assert buf == expected.tobytes()


def bounded_signals():
    """Signals long enough for the probe's two windows, and short ones it measures whole."""
    long_walk = walk(60_000, seed=12)
    specials = long_walk.copy()
    specials[[5, 500, 40_000]] = [np.nan, 1e300, -np.inf]
    return [
        ("walk64", long_walk),
        ("walk32", long_walk.astype(np.float32)),
        ("offset", 1e6 + long_walk),
        ("specials", specials),
        ("int16", (long_walk * 20).astype(np.int16)),
        ("int64", (long_walk * 1e9).astype(np.int64)),
        ("short32", walk(3000, seed=13).astype(np.float32)),
        ("constant", np.full(100, 4.0)),
    ]


BOUNDED_SIGNALS = bounded_signals()


@pytest.mark.parametrize("name,samples", BOUNDED_SIGNALS, ids=[s[0] for s in BOUNDED_SIGNALS])
@pytest.mark.parametrize("relative", [0.0, 1e-1, 1e-3, 1e-5, 1e-9])
def test_bounded_records_match_the_tools(name, samples, relative):
    """The probe picks the same base, the residual is taken against the
    encoder's own reconstruction: the record is the tools' byte for byte."""
    pytest.importorskip("pcodec")
    finite = samples[np.isfinite(samples)].astype(np.float64) if samples.dtype.kind == "f" else samples
    bound = relative * float(np.ptp(finite))
    if samples.dtype.kind in "iu":
        bound = float(round(bound))
    expected = record.compress_record(samples, max_error=bound)
    assert engine.encode_bounded_record(samples, bound, pcodec_code) == expected


@pytest.mark.parametrize("n", [60_000, 150_000])
def test_bounded_records_choose_steps_or_exact_bits_alike(n):
    """Near float32's resolution the fixes are many: steps and exact bits are
    both coded (the whole signal, or a stretch of a long one) and the smaller kept."""
    pytest.importorskip("pcodec")
    samples = walk(n, seed=16).astype(np.float32)
    for relative in (1e-8, 1e-9):
        bound = relative * float(np.ptp(samples))
        assert engine.encode_bounded_record(samples, bound, pcodec_code) == record.compress_record(samples,
                                                                                                  max_error=bound)


@pytest.mark.parametrize("bound", [0.0, 1 / 32768, 10 / 32768])
def test_bounded_records_in_counts_of_a_unit(bound):
    pytest.importorskip("pcodec")
    samples = np.round(walk(5000, seed=14) * 100) / 32768.0
    expected = record.compress_record(samples, max_error=bound, unit=32768.0)
    assert engine.encode_bounded_record(samples, bound, pcodec_code, unit=32768.0) == expected


def test_bounded_records_with_a_fill_value():
    pytest.importorskip("pcodec")
    samples = walk(5000, seed=15)
    samples[::13] = -9999.0
    expected = record.compress_record(samples, max_error=1e-3, fill_value=-9999.0)
    assert engine.encode_bounded_record(samples, 1e-3, pcodec_code, fill_value=-9999.0) == expected


def test_payload_coder_errors_reach_the_caller():
    def refuse(q):
        raise RuntimeError("no coder here")
    with pytest.raises(ValueError, match="no coder here"):
        engine.encode_bounded_record(walk(1000), 1e-9, refuse)


def test_reconstruction_is_what_decoding_gives():
    samples = walk(4099, seed=6).astype(np.float32)
    for settings in (dict(), dict(method="db4", scale=12), dict(quant_multiplier=3.0, coder="deflate")):
        container, reconstruction = engine.compress_reconstructed(samples, **settings)
        assert reconstruction == kestrine.decompress_signal(container).tobytes()


RESIDUAL_CASES = [
    ("f32_tight", np.float32, 1e-4),
    ("f32_below_resolution", np.float32, 1e-9),
    ("f64_tight", np.float64, 1e-7),
    ("f64_lossless", np.float64, 0.0),
    ("f32_lossless", np.float32, 0.0),
    ("i16_exact", np.int16, 0.0),
    ("i32_bound", np.int32, 2.5),
    ("u8_bound", np.uint8, 1.0),
    ("i64_exact", np.int64, 0.0),
]


@pytest.mark.parametrize("name,dtype,bound", RESIDUAL_CASES, ids=[c[0] for c in RESIDUAL_CASES])
def test_residual_sections_match_the_tools(name, dtype, bound):
    pytest.importorskip("pcodec")
    from kestrine_tools.signal import residual
    raw = 50 + walk(20_000, seed=8)
    if np.dtype(dtype).kind in "iu":
        raw = (raw * 3).clip(np.iinfo(dtype).min, np.iinfo(dtype).max)
    x = raw.astype(dtype)
    if np.dtype(dtype).kind == "f":
        x[[1, 2, 3]] = [np.nan, np.inf, -0.0]
    approx = record.read_record(record.compress_record(np.nan_to_num(x).astype(np.float64))).approximation(dtype)
    expected = residual.encode(x, approx, bound)
    quantized = engine.quantize(x, approx, bound)
    if quantized is None:
        assert expected == b""
        return
    mode, step, q, fixed = quantized
    q = np.frombuffer(q, np.int64)
    fixed_count = len(fixed) // 8
    if mode == residual.MODE_FLOAT and fixed_count * 64 > x.size:
        pytest.skip("the choice between steps and exact bits weighs coded sizes (made by the caller)")
    section = engine.encode_section(x, mode, step, fixed, 0.0, residual._code(q))
    assert section == expected


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_lossless_keeps_negative_zero(dtype):
    """A lossless residual over an approximation of +0.0 must bring -0.0 back."""
    pytest.importorskip("pcodec")
    from kestrine_tools.signal import residual
    x = np.full(64, -0.0, dtype)
    approx = np.zeros(64, dtype)
    mode, step, q, fixed = engine.quantize(x, approx, 0.0)
    section = engine.encode_section(x, mode, step, fixed, 0.0, residual._code(np.frombuffer(q, np.int64)))
    y = residual.apply(section, approx)
    assert np.signbit(y).all()


DAMAGE = [
    ("truncated", lambda b: b[:5]),
    ("magic", lambda b: b"XSZ" + b[3:]),
    ("version", lambda b: b[:3] + b"\x09" + b[4:]),
    ("head_crc", lambda b: b[:9] + bytes([b[9] ^ 1]) + b[10:]),
    ("record_crc", lambda b: b[:-3] + bytes([b[-3] ^ 1]) + b[-2:]),
    ("trailing", lambda b: b + b"\x00"),
    ("cut", lambda b: b[:-10]),
]


@pytest.mark.parametrize("name,damage", DAMAGE, ids=[d[0] for d in DAMAGE])
def test_damage_is_refused_as_the_tools_refuse_it(name, damage):
    good = chunk.encode_chunk(walk(600).reshape(60, 10), kestrine.CompressionOptions())
    bad = damage(good)
    with pytest.raises(ValueError) as expected:
        chunk.decode_chunk(bad)
    with pytest.raises(ValueError) as got:
        engine.decode_chunk(bad)
    assert str(got.value) == str(expected.value)


def test_many_threads_give_single_thread_results():
    """8 threads at once, on one shared array and on arrays of their own, encode
    and decode what a single thread does."""
    shared = walk(40_000, seed=11).reshape(4000, 10)
    own = [walk(40_000, seed=20 + i).reshape(4000, 10).astype(np.float32) for i in range(8)]
    expected_shared = engine.encode_chunk(shared)
    expected_own = [engine.encode_chunk(a) for a in own]
    results, errors = {}, []

    def work(i):
        try:
            for _ in range(3):
                results[("shared", i)] = engine.encode_chunk(shared, threads=2)
                results[("own", i)] = engine.encode_chunk(own[i])
                results[("decoded", i)] = engine_decode(expected_own[i], threads=2)
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    for i in range(8):
        assert results[("shared", i)] == expected_shared
        assert results[("own", i)] == expected_own[i]
        same_samples(results[("decoded", i)], chunk.decode_chunk(expected_own[i]))
