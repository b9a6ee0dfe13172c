"""The numcodecs codec: framing, error handling, Zarr and Dask round trips."""
import os
import pickle
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parents[2]
import signals  # noqa: E402

import kestrine  # noqa: E402

numcodecs = pytest.importorskip("numcodecs")
from kestrine_tools.numcodecs import Kestrine  # noqa: E402
from conftest import needs_pcodec  # noqa: E402

# Observed worst case over smooth, noisy, random-walk, step and spiky signals
# for cdf97/cdf53 at scales 6..11 is 3.3 * range * 2^-scale; 4 leaves margin.
BOUND_FACTOR = 4.0


def bound(chunk, scale=11):
    finite = chunk[np.isfinite(chunk)]
    return BOUND_FACTOR * float(finite.max() - finite.min()) * 2.0 ** -scale if finite.size else 0.0


def field(shape, seed=0, dtype=np.float32):
    rng = np.random.default_rng(seed)
    n = int(np.prod(shape))
    t = np.arange(n) / 40.0
    return (np.sin(t) + 0.3 * np.cos(2.7 * t) + 0.02 * rng.standard_normal(n)).reshape(shape).astype(dtype)


def assert_close(restored, original, scale=11):
    assert restored.dtype == original.dtype  # byte order included
    assert restored.shape == original.shape
    if original.dtype.kind in "iu":  # rounded to counts: half a count more
        err = np.abs(restored.astype(np.int64) - original.astype(np.int64)).max(initial=0)
        assert err <= bound(original.astype(np.float64), scale) + 0.5
        return
    finite = np.isfinite(original)
    np.testing.assert_array_equal(np.isnan(restored), np.isnan(original))
    np.testing.assert_array_equal(restored[~finite & ~np.isnan(original)], original[~finite & ~np.isnan(original)])
    err = np.abs(restored[finite].astype(np.float64) - original[finite]).max(initial=0.0)
    assert err <= bound(original, scale)


CHUNKS = {
    "1-D float32": field((1000,)),
    "1-D float64": field((1000,), dtype=np.float64),
    "3-D": field((4, 5, 30)),
    "Fortran order": np.asfortranarray(field((40, 30))),
    "big-endian": field((300,)).astype(">f4"),
    "one sample": np.array([2.5], np.float32),
    "0-d": np.array(7.0),
    "constant": np.full((64,), -3.0),
    "empty": np.zeros((0, 5), np.float32),
    "NaN and inf": np.where(np.arange(200) % 17 == 0, np.nan,
                            np.where(np.arange(200) == 5, -np.inf, field((200,)))).astype(np.float32),
    "all NaN": np.full((10,), np.nan),
    "beyond float32": np.array([1.0, 2.0, 1e300, 3.0, -1e300, 4.0]),
    "int16 ADC counts": np.round(field((2, 900)) * 3000).astype(np.int16),
    "int8": np.round(field((500,)) * 90).astype(np.int8),
    "uint8 at its limits": np.where(field((600,)) > 0, 255, 0).astype(np.uint8),
    "uint16 big-endian": np.round(field((700,)) * 30000 + 32768).astype(">u2"),
    "int32 full range": np.round(field((800,), dtype=np.float64) * 1.6e9).astype(np.int32),
    "uint32 at 4e9": np.round(field((800,), dtype=np.float64) * 10 + 4e9).astype(np.uint32),
    "int16 Fortran 3-D": np.asfortranarray(np.round(field((3, 4, 100)) * 1000).astype(np.int16)),
}


@pytest.mark.parametrize("chunk", CHUNKS.values(), ids=CHUNKS.keys())
def test_round_trip_keeps_dtype_shape_order_and_special_values(chunk):
    codec = Kestrine()
    restored = codec.decode(codec.encode(chunk))
    assert_close(restored, chunk)
    if chunk.ndim > 1:
        assert restored.flags.f_contiguous == chunk.flags.f_contiguous
    if chunk.size and np.isfinite(chunk).all() and np.ptp(chunk) == 0:
        np.testing.assert_array_equal(restored, chunk)
    if chunk.dtype == np.float64 and np.any(np.abs(chunk[np.isfinite(chunk)]) > 1e300):
        np.testing.assert_array_equal(restored, chunk)  # patched values are exact


def test_decode_fills_out_in_place():
    codec = Kestrine(scale=12)
    chunk = field((20, 10))
    out = np.empty_like(chunk)
    assert codec.decode(codec.encode(chunk), out=out) is out
    assert_close(out, chunk, scale=12)
    raw = bytearray(chunk.nbytes)  # zarr also hands over plain byte buffers
    codec.decode(codec.encode(chunk), out=raw)
    np.testing.assert_array_equal(np.frombuffer(raw, np.float32).reshape(20, 10), out)


@pytest.mark.parametrize("bad", [np.arange(5, dtype=np.int64), np.zeros(4, np.uint64), np.zeros(4, np.float16),
                                 np.zeros(3, np.complex64), np.zeros(2, bool), b"abc"])
def test_other_dtypes_are_refused(bad):
    with pytest.raises(TypeError, match="float32, float64 or 8- to 32-bit integer data only"):
        Kestrine().encode(bad)


def test_integers_round_to_counts_and_clip_to_their_dtype():
    # a full-scale square wave rings past the limits: it must clip, not wrap
    square = np.where(np.sin(np.arange(4000) / 50.0) > 0, 32767, -32768).astype(np.int16)
    restored = Kestrine(scale=8).decode(Kestrine(scale=8).encode(square))
    assert restored.dtype == np.int16 and restored.min() >= -32768 and restored.max() <= 32767
    assert np.abs(restored.astype(np.int64) - square).max() < 65536 * 4 * 2.0 ** -8
    # fine settings on small counts are exact once rounded
    counts = np.round(signals.ecg(5000).astype(np.float64) * 40).astype(np.int16)
    exact = Kestrine(scale=12).decode(Kestrine(scale=12).encode(counts))
    assert np.abs(exact.astype(np.int64) - counts).max() <= 1


def twelve_leads(n, seed=12):
    """A 12-lead ECG at 500 Hz in mV: projections of one heart's activity, each lead with its own gain,
    slope mix, baseline wander and noise."""
    rng = np.random.default_rng(seed)
    base = signals.ecg(n).astype(np.float64)
    slope = np.gradient(base) * 8
    t = np.arange(n) / 500.0
    leads = []
    for _ in range(12):
        a, b = rng.uniform(-1.2, 1.5), rng.uniform(-0.6, 0.6)
        wander = 0.08 * np.sin(2 * np.pi * rng.uniform(0.1, 0.4) * t + rng.uniform(0, 6))
        leads.append(a * base + b * slope + wander + rng.normal(0, 0.003, n))
    return np.stack(leads, axis=1).astype(np.float32)


@pytest.mark.parametrize("dtype", [np.float32, np.int16])
def test_channels_compress_as_separate_signals(dtype):
    leads = twelve_leads(5000)
    if dtype == np.int16:
        leads = np.round(leads * 200).astype(np.int16)  # 5 uV per count
    separate = sum(len(kestrine.compress_signal(np.ascontiguousarray(leads[:, k], np.float32)))
                   for k in range(12))
    codec = Kestrine()
    for chunk in (leads, np.ascontiguousarray(leads.T), np.asfortranarray(leads)):
        encoded = codec.encode(chunk)
        assert len(encoded) <= 1.03 * separate, chunk.shape
        restored = codec.decode(encoded)
        assert_close(restored, chunk)
        assert restored.flags.f_contiguous == (chunk.flags.f_contiguous and not chunk.flags.c_contiguous)
    # an explicit axis overrides the longest one: here each lane is one instant across the 12 leads
    across = Kestrine(axis=1)
    assert across.get_config()["axis"] == 1
    assert_close(across.decode(across.encode(leads[:40])), leads[:40])
    with pytest.raises(ValueError, match="time axis 2 is out of range"):
        Kestrine(axis=2).encode(leads)


def test_corrupt_chunks_raise_value_error():
    codec = Kestrine()
    good = codec.encode(field((100,)))
    cases = [b"", good[:5], b"XYZ" + good[3:], good[:3] + b"\x04" + good[4:], good[:4] + b"\x09" + good[5:],
             good[:-1], good + b"!", good[:7] + (99).to_bytes(8, "little") + good[15:]]
    for case in cases:
        with pytest.raises(ValueError):
            codec.decode(case)


def test_empty_chunk_with_an_impossible_shape_is_corrupt():
    import zlib

    frame = bytearray(Kestrine().encode(np.zeros((0, 4))))
    frame[16:24] = (2 ** 62).to_bytes(8, "little")  # 0 x 2^62: no elements, yet no array has that shape
    frame[24:28] = zlib.crc32(bytes(frame[:24])).to_bytes(4, "little")
    with pytest.raises(ValueError, match="corrupt Kestrine chunk.*no array has that shape"):
        Kestrine().decode(bytes(frame))


def test_config_registry_and_pickle():
    codec = Kestrine(method="cdf53", scale=9, cutoff="medium", coder="arans", quant_multiplier=300)
    config = codec.get_config()
    assert config == {"id": "kestrine", "method": "cdf53", "scale": 9, "cutoff": "medium", "coder": "arans",
                      "quant_multiplier": 300.0}
    assert Kestrine(axis=-1).get_config()["axis"] == -1
    again = numcodecs.get_codec(dict(config))
    assert isinstance(again, Kestrine) and again == codec
    clone = pickle.loads(pickle.dumps(codec))
    chunk = field((500,))
    assert clone.encode(chunk) == codec.encode(chunk)
    with pytest.raises(ValueError, match="Unknown method"):
        Kestrine(method="haar")


@needs_pcodec
@pytest.mark.parametrize("dtype", [">f4", ">f8", ">i2", ">u4"])
@pytest.mark.parametrize("config", [{"max_error": 0.01}, {"lossless": True}], ids=["bound", "lossless"])
def test_big_endian_samples_meet_any_bound_and_keep_their_byte_order(dtype, config):
    chunk = (field((300, 4)) * (1 if np.dtype(dtype).kind == "f" else 3000) + 5000).astype(dtype)
    restored = Kestrine(**config).decode(Kestrine(**config).encode(chunk))
    assert restored.dtype == chunk.dtype
    assert np.abs(restored.astype(np.float64) - chunk).max() <= config.get("max_error", 0)


@needs_pcodec
def test_big_endian_frames_have_a_version_of_their_own(monkeypatch):
    from kestrine_tools.layout import versions

    little, big = field((300,)), field((300,)).astype(">f4")
    assert [Kestrine().encode(a)[3] for a in (little, big, big.astype("<f4"))] == [3, 5, 3]
    frame = Kestrine(max_error=0.01).encode(big)
    monkeypatch.setattr(versions, "CHUNK_VERSIONS", (1, 2, 3, 4))  # a release before byte orders
    with pytest.raises(ValueError, match="version 5: written by a newer version"):
        Kestrine().decode(frame)


# A configuration from an array's metadata is checked whole when the codec
# is built: a wrong type or range is an error naming the option at once,
# never a later failure on write or a value taken for something else.
BAD_CONFIGS = [({"scale": -1}, "scale"), ({"scale": 11.5}, "scale"), ({"scale": "11"}, "scale"),
               ({"scale": True}, "scale"), ({"quant_multiplier": -1}, "quant_multiplier"),
               ({"quant_multiplier": 1e40}, "quant_multiplier"), ({"quant_multiplier": "3"}, "quant_multiplier"),
               ({"lossless": "no"}, "lossless"), ({"lossless": 1}, "lossless"), ({"max_error": "0.1"}, "max_error"),
               ({"max_error": -1}, "max_error"), ({"fill_value": True}, "fill_value"), ({"method": 3}, "method"),
               ({"cutoff": None}, "cutoff"), ({"axis": 1.5}, "axis")]


@pytest.mark.parametrize("config, option", BAD_CONFIGS, ids=[str(c[0]) for c in BAD_CONFIGS])
def test_codec_options_are_checked_when_the_codec_is_built(config, option):
    from kestrine_tools.errors import UsageError

    with pytest.raises(UsageError, match=option):
        Kestrine(**config)
    if pytest.importorskip("zarr").__version__.startswith("2."):
        return
    from kestrine_tools.zarr3 import Kestrine as Kestrine3
    with pytest.raises(UsageError, match=option):
        Kestrine3.from_dict({"name": "kestrine", "configuration": config})


def test_zarr_3_metadata_with_an_unknown_option_is_refused():
    pytest.importorskip("zarr", minversion="3")
    from kestrine_tools.errors import UnsupportedError
    from kestrine_tools.zarr3 import Kestrine as Kestrine3

    with pytest.raises(UnsupportedError, match="no option 'levels'"):
        Kestrine3.from_dict({"name": "kestrine", "configuration": {"scale": 9, "levels": 4}})


ZARR_FORMATS = [2, 3]


def zarr_array(path, data, chunks, zarr_format, **codec_args):
    """An array at `path` compressed by the codec for `zarr_format`, as a user would create it."""
    zarr = pytest.importorskip("zarr")
    if int(zarr.__version__.split(".")[0]) < 3:
        if zarr_format == 3:
            pytest.skip("Zarr format 3 needs zarr 3")
        return zarr.open(str(path), mode="w", shape=data.shape, chunks=chunks, dtype=data.dtype,
                         compressor=Kestrine(**codec_args))
    if zarr_format == 2:
        return zarr.create_array(str(path), shape=data.shape, chunks=chunks, dtype=data.dtype,
                                 compressors=Kestrine(**codec_args), zarr_format=2, fill_value=0)
    from kestrine_tools.zarr3 import Kestrine as Kestrine3
    return zarr.create_array(str(path), shape=data.shape, chunks=chunks, dtype=data.dtype,
                             serializer=Kestrine3(**codec_args), compressors=None, fill_value=0)


def assert_chunks_close(restored, data, chunks, scale=11):
    assert restored.dtype == data.dtype and restored.shape == data.shape
    for i in range(0, data.shape[0], chunks[0]):
        for j in range(0, data.shape[1], chunks[1]):
            assert_close(restored[i:i + chunks[0], j:j + chunks[1]], data[i:i + chunks[0], j:j + chunks[1]], scale)


@pytest.mark.parametrize("zarr_format", ZARR_FORMATS)
@pytest.mark.parametrize("dtype", [np.float64, np.int16, ">f4", ">i2"])
def test_zarr_array_round_trip(tmp_path, zarr_format, dtype):
    zarr = pytest.importorskip("zarr")
    data = field((300, 70), seed=3)
    if np.dtype(dtype).kind == "i":
        data = np.round(data * 4000)
    data = data.astype(dtype)
    path = tmp_path / "signal.zarr"
    array = zarr_array(path, data, (128, 32), zarr_format, scale=11)
    for start in range(0, 300, 100):  # written in slabs that straddle chunk borders
        array[start:start + 100] = data[start:start + 100]
    if zarr_format == 3:  # the byte order lives in the "bytes" codec this one replaces: arrays reopen native
        data = data.astype(data.dtype.newbyteorder("="))
    assert_chunks_close(zarr.open(str(path), mode="r")[:], data, (128, 32))


def test_zarr_3_metadata_alone_opens_the_array_in_a_fresh_interpreter_and_on_a_cluster(tmp_path):
    zarr = pytest.importorskip("zarr")
    da = pytest.importorskip("dask.array")
    distributed = pytest.importorskip("distributed")
    if int(zarr.__version__.split(".")[0]) < 3:
        pytest.skip("Zarr format 3 needs zarr 3")
    leads = np.round(twelve_leads(3000) * 200).astype(np.int16)
    for zarr_format in ZARR_FORMATS:
        zarr_array(tmp_path / f"v{zarr_format}.zarr", leads, (1000, 12), zarr_format, scale=10,
                   fill_value=-32768)[:] = leads
    meta = (tmp_path / "v3.zarr" / "zarr.json").read_text()
    assert '"name": "kestrine"' in meta and '"fill_value": -32768.0' in meta
    # a new interpreter that never imports kestrine_tools: the codecs come from their entry points
    script = ("import sys, numpy, zarr; numpy.save(sys.argv[2], zarr.open_array(sys.argv[1], mode='r')[:]); "
              "assert 'kestrine_tools' in sys.modules")
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(filter(None, [str(ROOT), os.environ.get("PYTHONPATH")]))}
    for zarr_format in ZARR_FORMATS:
        out = tmp_path / f"fresh{zarr_format}.npy"
        subprocess.run([sys.executable, "-c", script, str(tmp_path / f"v{zarr_format}.zarr"), str(out)], check=True,
                       env=env, timeout=120)
        assert_chunks_close(np.load(out), leads, (1000, 12), scale=10)
    os.environ["PYTHONPATH"] = env["PYTHONPATH"]
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster, \
            distributed.Client(cluster):
        for zarr_format in ZARR_FORMATS:
            x = da.from_zarr(str(tmp_path / f"v{zarr_format}.zarr"))
            assert x.chunks == ((1000,) * 3, (12,))
            assert_chunks_close(x.compute(), leads, (1000, 12), scale=10)
            assert int(x.sum().compute()) == pytest.approx(int(leads.astype(np.int64).sum()), abs=leads.size)


def _round_trip_block(block, codec):
    return codec.decode(codec.encode(block))


def test_dask_round_trip_on_local_cluster():
    da = pytest.importorskip("dask.array")
    distributed = pytest.importorskip("distributed")
    os.environ["PYTHONPATH"] = os.pathsep.join(filter(None, [str(ROOT), os.environ.get("PYTHONPATH")]))
    data = field((4000,), seed=5, dtype=np.float64).reshape(40, 100)
    codec = Kestrine(scale=10)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster, \
            distributed.Client(cluster):
        x = da.from_array(data, chunks=(10, 50))
        restored = x.map_blocks(lambda b: codec.decode(codec.encode(b)), dtype=x.dtype).compute()
    assert restored.dtype == np.float64
    for i in range(0, 40, 10):
        for j in range(0, 100, 50):
            original = data[i:i + 10, j:j + 50]
            assert np.abs(restored[i:i + 10, j:j + 50] - original).max() <= bound(original, 10)
