"""The residual layer on its own: any bound met on the real round trip, exact
storage at bound 0 (special floats and every integer dtype), damage refused."""
import numpy as np
import pytest

import kestrine
from kestrine_tools.errors import KestrineToolsError
from kestrine_tools.layout.residual import HEAD_SIZE
from kestrine_tools.signal import residual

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
        with pytest.raises(KestrineToolsError):
            residual.apply(section[:cut], approx)
    with pytest.raises(KestrineToolsError):
        residual.apply(section, approx[:-1])


@pytest.mark.parametrize("claimed", [2 ** 22, 99, 101])
def test_payload_must_hold_exactly_the_sections_count(claimed):
    # pcodec codes 2^22 zeros in a few hundred bytes: a crafted payload must
    # not make the decoder allocate what it claims.
    from pcodec import standalone

    x = np.arange(100, dtype=np.int32)
    section = bytearray(residual.encode(x, np.zeros(100, np.int32), 0))
    head = HEAD_SIZE - 8
    payload = standalone.simple_compress(np.ones(claimed, np.int32), __import__("pcodec").ChunkConfig())
    forged = bytes(section[:head]) + len(payload).to_bytes(8, "little") + payload
    with pytest.raises(KestrineToolsError, match="payload length"):
        residual.apply(forged, np.zeros(100, np.int32))


def test_counts_beyond_a_record_are_refused():
    section = bytearray(residual.zeros(np.zeros(10, np.float32), 0.5))
    section[20:28] = (2 ** 31).to_bytes(8, "little")  # the sample count
    with pytest.raises(KestrineToolsError, match="more than a record holds"):
        residual.target(bytes(section))


# (what, offset in the section, struct format, value): fields a reader must
# refuse before they reach numpy as a multiplier or an index.
FORGED_FIELDS = [
    ("integer step past int64", 4, "<d", 2.0 ** 63),
    ("integer step far past int64", 4, "<d", 1e300),
    ("fixed position wrapping to -1", 36, "<Q", 2 ** 64 - 1),
]


@pytest.mark.parametrize("offset,fmt,value", [f[1:] for f in FORGED_FIELDS], ids=[f[0] for f in FORGED_FIELDS])
def test_forged_fields_are_refused(offset, fmt, value):
    import struct

    x, approx = np.arange(100, dtype=np.int32) * 7, np.zeros(100, np.int32)
    section = residual._section(x, residual.MODE_INT, 1.0, x.astype(np.int64), np.array([3, 7]))
    np.testing.assert_array_equal(residual.apply(section, approx), x)
    forged = bytearray(section)
    struct.pack_into(fmt, forged, offset, value)
    with pytest.raises(KestrineToolsError, match="corrupt residual"):
        residual.apply(bytes(forged), approx)


# Through the record and the codec, as users store data.

from kestrine_tools.signal.prepare import to_integers  # noqa: E402
from kestrine_tools.signal.record import compress_record, read_record  # noqa: E402
import numcodecs  # noqa: E402

from kestrine_tools.numcodecs import Kestrine  # noqa: E402


def signals(n=20_000):
    t = np.arange(n)
    rng = np.random.default_rng(8)
    return {
        "walk": np.cumsum(rng.normal(size=n)),
        "tone": np.sin(t / 7.0) * np.sin(t / 900.0) + 0.01 * rng.normal(size=n),
        "spiky": np.where(rng.random(n) < 0.01, 5.0, 0.0) + 0.1 * rng.normal(size=n),
    }


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("name", ["walk", "tone", "spiky"])
def test_records_meet_every_bound(name, dtype):
    x = signals()[name].astype(dtype)
    span = float(np.ptp(x))
    for relative in (1e-1, 1e-3, 1e-5, 1e-7):
        record = read_record(compress_record(x, max_error=relative * span))
        y = record.decompress(x.dtype)  # a bound the wavelet alone meets leaves no residual to name it
        assert y.dtype == x.dtype
        assert np.max(np.abs(y.astype(np.float64) - x.astype(np.float64))) <= relative * span, relative


@pytest.mark.parametrize("dtype", ["int16", "int32", "uint32", "int64"])
@pytest.mark.parametrize("bound", [0, 1, 2.5])
def test_integer_records_keep_samples_at_the_type_limits(dtype, bound):
    # Outliers at the limits are patched into the approximation; an int64
    # maximum used to come back as the minimum (the float clip rounds up to
    # 2^63) and the check of the residual wrapped around with it.
    info = np.iinfo(dtype)
    walk = signals(20_000)["walk"]
    lo = max(float(info.min), -1e6)
    x = np.round(walk / np.ptp(walk) * 1e6 + lo + 1e6).astype(dtype)
    x[[5, 6]] = [info.max, info.min]
    y = read_record(compress_record(x, max_error=bound)).decompress(x.dtype)
    assert y.dtype == x.dtype
    far = np.maximum(x, y).astype(object) - np.minimum(x, y).astype(object)
    assert max(far) <= int(bound)


def test_integers_saturate_to_values_every_cpu_agrees_on():
    big = np.array([1e30, -1e30, np.nan, 2.0 ** 63, -(2.0 ** 63)])
    assert to_integers(big, np.int64).tolist() == [2 ** 63 - 1024, -(2 ** 63), 0, 2 ** 63 - 1024, -(2 ** 63)]
    assert to_integers(np.float32([4e4, -4e4, np.nan, 2.5, -1.5]), np.int16).tolist() == [32767, -32768, 0, 2, -2]


def test_lossless_codec_keeps_every_bit():
    codec = Kestrine(lossless=True)
    x = signals()["tone"].astype(np.float32).reshape(-1, 4)
    bits = x.view(np.uint32)
    bits[0, :3] = [0x7FC00001, 0x80000000, 0x7F800001]  # NaN payload, -0.0, signalling NaN
    x[1, 0], x[2, 1] = np.inf, 1e38
    y = codec.decode(codec.encode(x))
    assert np.array_equal(y.view(np.uint32), bits)
    assert numcodecs.get_codec(codec.get_config()).get_config() == codec.get_config()


@pytest.mark.parametrize("dtype", ["int8", "uint8", "int16", "uint16", "int32", "uint32"])
def test_lossless_codec_integers(dtype):
    info = np.iinfo(dtype)
    walk = signals()["walk"]
    x = np.clip(np.round(walk / np.ptp(walk) * (float(info.max) - float(info.min)) * 0.9),
                info.min, info.max).astype(dtype).reshape(2, -1)
    x[0, :2] = [info.min, info.max]
    for bound, codec in ((0, Kestrine(lossless=True)), (3, Kestrine(max_error=3))):
        y = codec.decode(codec.encode(x))
        assert y.dtype == x.dtype
        assert np.max(np.abs(y.astype(np.int64) - x.astype(np.int64))) <= bound


def test_record_without_container_and_damage():
    x = signals(3000)["walk"].astype(np.float32)
    data = compress_record(x, max_error=0.0)
    record = read_record(data)
    assert record.residual and np.array_equal(record.decompress().view(np.uint32), x.view(np.uint32))
    damaged = bytearray(data)
    damaged[-5] ^= 0x10
    with pytest.raises(ValueError, match="checksum"):
        read_record(bytes(damaged))


def test_records_without_residual_keep_their_bytes():
    # No bound: the record is the same as before the residual layer existed.
    x = signals(3000)["tone"].astype(np.float32)
    record = compress_record(x)
    assert record[12:12 + 12] == bytes(12)  # after length and CRC: offset 0, exponent 0, flags 0
    assert read_record(record).residual == b""


@pytest.mark.parametrize("name", ["walk", "tone"])
@pytest.mark.parametrize("relative", [1e-2, 1e-3, 1e-5])
def test_probe_picks_a_base_close_to_the_best_in_hindsight(name, relative):
    # A window spans less than the whole signal (a random walk far less); the
    # probe must price containers at the whole signal's step, or it picks
    # no container where one is a quarter smaller.
    from kestrine_tools.signal import bounded
    from kestrine_tools.signal.prepare import prepare
    from kestrine_tools.signal.record import encode_record

    x = signals(300_000)[name].astype(np.float32)
    bound = relative * float(np.ptp(x))
    prepared = prepare(x)
    bases, _ = bounded._bases(prepared.clean, bound, prepared.exponent, None)

    def size(base):
        container, section = bounded._build(x, prepared, x.dtype, bound, None, base, "cdf97")
        return len(encode_record(container, prepared, section))

    best = min(size(base) for base in [None] + bases)
    assert len(compress_record(x, max_error=bound)) <= 1.02 * best


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("signs", [[-1.0] * 64, [1.0, -1.0] * 32])
def test_lossless_keeps_negative_zero_where_nothing_else_differs(dtype, signs):
    # -0.0 equals 0.0 as a number: a bound of 0 must still keep its sign bit
    x = np.copysign(np.zeros(len(signs)), signs).astype(dtype)
    width = np.uint32 if dtype == np.float32 else np.uint64
    back = read_record(compress_record(x, max_error=0.0)).decompress(dtype)
    assert back.view(width).tolist() == x.view(width).tolist()
