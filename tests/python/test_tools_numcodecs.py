"""The numcodecs codec: framing, error handling, Zarr and Dask round trips."""
import os
import pickle
import sys
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parents[2]
try:
    import kestrine_tools  # noqa: F401
except ImportError:
    sys.path.insert(0, str(ROOT))

numcodecs = pytest.importorskip("numcodecs")
from kestrine_tools.numcodecs import Kestrine  # noqa: E402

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
    assert restored.dtype == original.dtype.newbyteorder("=")
    assert restored.shape == original.shape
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


@pytest.mark.parametrize("bad", [np.arange(5), np.zeros(4, np.float16), np.zeros(3, np.complex64), b"abc"])
def test_other_dtypes_are_refused(bad):
    with pytest.raises(TypeError, match="float32 or float64 data only"):
        Kestrine().encode(bad)


def test_corrupt_chunks_raise_value_error():
    codec = Kestrine()
    good = codec.encode(field((100,)))
    cases = [b"", good[:5], b"XYZ" + good[3:], good[:3] + b"\x03" + good[4:], good[:4] + b"\x07" + good[5:],
             good[:-1], good + b"!", good[:7] + (99).to_bytes(8, "little") + good[15:]]
    for case in cases:
        with pytest.raises(ValueError):
            codec.decode(case)


def test_config_registry_and_pickle():
    codec = Kestrine(method="cdf53", scale=9, cutoff="medium", coder="arans", quant_multiplier=300)
    config = codec.get_config()
    assert config == {"id": "kestrine", "method": "cdf53", "scale": 9, "cutoff": "medium", "coder": "arans",
                      "quant_multiplier": 300.0}
    again = numcodecs.get_codec(dict(config))
    assert isinstance(again, Kestrine) and again == codec
    clone = pickle.loads(pickle.dumps(codec))
    chunk = field((500,))
    assert clone.encode(chunk) == codec.encode(chunk)
    with pytest.raises(ValueError, match="Unknown method"):
        Kestrine(method="haar")


def test_zarr_array_round_trip(tmp_path):
    zarr = pytest.importorskip("zarr")
    data = field((300, 70), seed=3)
    codec = Kestrine(scale=11)
    path = str(tmp_path / "signal.zarr")
    if int(zarr.__version__.split(".")[0]) >= 3:
        array = zarr.create_array(path, shape=data.shape, chunks=(128, 32), dtype=data.dtype,
                                  compressors=codec, zarr_format=2, fill_value=0.0)
    else:
        array = zarr.open(path, mode="w", shape=data.shape, chunks=(128, 32), dtype=data.dtype, compressor=codec)
    for start in range(0, 300, 100):  # written in slabs that straddle chunk borders
        array[start:start + 100] = data[start:start + 100]
    reopened = zarr.open(path, mode="r")
    restored = reopened[:]
    assert restored.dtype == data.dtype and restored.shape == data.shape
    for i in range(0, 300, 128):
        for j in range(0, 70, 32):
            original = data[i:i + 128, j:j + 32]
            err = np.abs(restored[i:i + 128, j:j + 32] - original).max()
            assert err <= bound(original), (i, j)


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
