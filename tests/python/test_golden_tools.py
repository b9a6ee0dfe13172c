"""Golden files of every on-disk version the companion tools write today.

Each case names the bytes in tests/data, the input they were made from and
how; the test decodes the committed bytes to the committed samples, and makes
them again from the input, byte for byte (every writer here is
deterministic). A change of any layout, or of what a writer chooses, fails
here before it reaches a user's files.

`KESTRINE_WRITE_GOLDEN=1 pytest test_golden_tools.py` writes missing files
(inputs first, then what is made from them); a new version adds its cases
here and its files beside the old ones, which stay.
"""
import os
import shutil
from pathlib import Path

import numpy as np
import pytest
import signals

from kestrine_tools import compress_record, read_range, read_record
from kestrine_tools.cli import main
from kestrine_tools.numcodecs import Kestrine

DATA = Path(__file__).resolve().parents[2] / "tests" / "data"
WRITE = os.environ.get("KESTRINE_WRITE_GOLDEN") == "1"


def _float_pair(n=3000):
    """Two channels of float64: non-finite samples, an outlier and a large offset."""
    ecg = signals.ecg(n).astype(np.float64)
    second = 2e5 + 40 * np.sin(np.arange(n) / 17.0)
    ecg[[5, 900]] = [np.nan, -np.inf]
    second[2000] = 1e300
    return np.stack([ecg, second], axis=1)


def _pcm16(n=2500):
    t = np.arange(n) / 8000.0
    left = 12000 * np.sin(2 * np.pi * 440 * t) + 300 * np.sin(2 * np.pi * 3100 * t)
    right = 9000 * np.sin(2 * np.pi * 660 * t + 0.3)
    return np.rint(np.stack([left, right], axis=1)).astype(np.int16)


def _write_inputs():
    """The inputs, made once and committed: the libraries that write EDF and
    WFDB may change their bytes, the committed files do not."""
    ins = {
        "golden_float_2ch.npy": lambda p: np.save(p, _float_pair()),
        "golden_int32.npy": lambda p: np.save(p, (signals.ecg(2400) * 5e4).astype(np.int32)),
        "golden_pcm16.wav": _write_wav,
        "golden_time.csv": _write_csv,
        "golden.edf": _write_edf,
        "golden_rec.hea": _write_wfdb,
    }
    for name, make in ins.items():
        if not (DATA / name).exists():
            make(DATA / name)


def _write_wav(path):
    import wave
    with wave.open(str(path), "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(8000)
        w.writeframes(_pcm16().astype("<i2").tobytes())


def _write_csv(path):
    n = 600
    lead = signals.ecg(n)
    lines = ["time,lead,resp"] + [f"{i / 250:.3f},{lead[i]:.4f},{np.sin(i / 40):.3f}" for i in range(n)]
    path.write_text("\n".join(lines) + "\n")


def _write_edf(path):
    import pyedflib
    rates, seconds = [256, 128], 6
    leads = [signals.ecg(rates[0] * seconds).astype(np.float64) * 1000, np.sin(np.arange(rates[1] * seconds) / 5.0) * 40]
    headers = [{"label": label, "dimension": "uV", "sample_frequency": rate, "physical_max": 3000.0,
                "physical_min": -3000.0, "digital_max": 32767, "digital_min": -32768, "transducer": "AgAgCl",
                "prefilter": "HP:0.1Hz"} for label, rate in zip(["Fp1", "Resp"], rates)]
    writer = pyedflib.EdfWriter(str(path), 2, file_type=pyedflib.FILETYPE_EDFPLUS)
    try:
        writer.setSignalHeaders(headers)
        writer.setPatientName("Golden")
        writer.setStartdatetime(__import__("datetime").datetime(2020, 1, 2, 3, 4, 5))
        writer.writeSamples(leads)
        writer.writeAnnotation(1.5, -1, "arousal")
    finally:
        writer.close()


def _write_wfdb(path):
    import wfdb
    n = 2000
    physical = np.stack([signals.ecg(n).astype(np.float64), np.sin(np.arange(n) / 30.0) * 0.5], axis=1)
    wfdb.wrsamp("golden_rec", fs=360, units=["mV", "mV"], sig_name=["MLII", "V5"], p_signal=physical,
                fmt=["212", "16"], adc_gain=[200.0, 1000.0], baseline=[1024, 0], comments=["69 M"],
                write_dir=str(path.parent))


# name, input, arguments of `kestrine compress` (small blocks: several per channel)
ARCHIVES = [
    ("archive_v4_float.kst", "golden_float_2ch.npy", ["--block", "1024", "--rate", "500"]),
    ("archive_v4_bounded.kst", "golden_float_2ch.npy", ["--block", "1024", "--max-error", "1e-4"]),
    ("archive_v4_lossless.kst", "golden_float_2ch.npy", ["--block", "1024", "--lossless"]),
    ("archive_v4_int32_bound.kst", "golden_int32.npy", ["--block", "1024", "--max-error", "3"]),
    ("archive_v4_pcm16.kst", "golden_pcm16.wav", ["--block", "1024"]),
    ("archive_v4_pcm16_lossless.kst", "golden_pcm16.wav", ["--block", "1024", "--lossless"]),
    ("archive_v4_time.kst", "golden_time.csv", ["--block", "1024"]),
    ("archive_v4_edf.kst", "golden.edf", ["--block", "1024"]),
    ("archive_v4_wfdb.kst", "golden_rec.hea", ["--block", "1024", "--scale", "10"]),
]


# Written by earlier defaults and no longer made as they are: decoded only.
DECODE_ONLY = [
    "archive_v4_edf_wavelet.kst",  # before integer input took lossless blocks where those are smaller
    "archive_v4_wfdb_wavelet.kst",
]


def _chunk_array(dtype):
    rng = np.random.default_rng(7)
    base = np.cumsum(rng.standard_normal((40, 6)), axis=0)
    if np.dtype(dtype).kind == "f":
        values = (base * 3 + 1e4).astype(dtype)
        values[3, 2] = np.nan
        return values
    return np.rint(base * 300).astype(dtype)


# name, array, codec configuration
CHUNKS = [
    ("frame_v3_f64.ksz", np.float64, {"scale": 10}),
    ("frame_v3_int16.ksz", np.int16, {"method": "db4"}),
    ("frame_v3_f32_axis0_fill.ksz", np.float32, {"axis": 0, "fill_value": 1e4, "coder": "arans"}),
    ("frame_v4_f64_bound.ksz", np.float64, {"max_error": 1e-3}),
    ("frame_v4_f32_lossless.ksz", np.float32, {"lossless": True}),
    ("frame_v4_uint16_bound.ksz", np.uint16, {"max_error": 2}),
    ("frame_v5_f32_big_endian_bound.ksz", ">f4", {"max_error": 1e-3}),
]


def _record_signal(dtype):
    x = signals.ecg(1500).astype(np.float64) * 3.0
    x[[10, 700]] = [np.nan, 1e30]
    if np.dtype(dtype).kind == "f":
        return x.astype(dtype)
    return np.rint(np.nan_to_num(np.clip(x * 1000, -3e4, 3e4))).astype(dtype)


# name, dtype, keyword arguments of `compress_record`
RECORDS = [
    ("record_v2_f32.ksr", np.float32, {}),
    ("record_v2_f64_fill.ksr", np.float64, {"fill_value": 1e30}),
    ("record_v3_f64_bound.ksr", np.float64, {"max_error": 1e-5}),
    ("record_v3_f32_lossless.ksr", np.float32, {"max_error": 0.0}),
    ("record_v3_int16_lossless.ksr", np.int16, {"max_error": 0.0}),
    ("record_v3_pcm_unit.ksr", np.float64, {"max_error": 0.0, "unit": 32768.0}),
]


def _pcm_counts():
    return np.rint(_pcm16()[:, 0]).astype(np.float64) / 32768.0


def _record_input(dtype, kwargs):
    return _pcm_counts() if "unit" in kwargs else _record_signal(dtype)


def _stored(name, made):
    """The committed bytes (written from `made` first when asked to)."""
    path = DATA / name
    if WRITE and not path.exists():
        path.write_bytes(made)
    assert path.exists(), f"{name} missing: run with KESTRINE_WRITE_GOLDEN=1 to make it"
    return path.read_bytes()


def _check_samples(name, columns):
    path = DATA / (Path(name).stem + ".decoded.npz")
    if WRITE and not path.exists():
        np.savez(path, *columns)
    with np.load(path) as stored:
        expected = [stored[f"arr_{i}"] for i in range(len(stored.files))]
    assert len(columns) == len(expected)
    for got, want in zip(columns, expected):
        assert got.dtype == want.dtype and got.shape == want.shape
        assert got.tobytes() == want.tobytes()  # NaN payloads and -0.0 too


@pytest.fixture(scope="module", autouse=True)
def inputs():
    if WRITE:
        _write_inputs()


def _needs(bounded: bool, source: str = "") -> None:
    """Skip where this machine lacks what a case reads: pcodec for residual
    sections, pyedflib and wfdb for their inputs (none have armhf wheels)."""
    if bounded:
        pytest.importorskip("pcodec")
    for suffix, module in ((".edf", "pyedflib"), (".hea", "wfdb")):
        if source.endswith(suffix):
            pytest.importorskip(module)


@pytest.mark.parametrize("name, source, args", ARCHIVES, ids=[a[0] for a in ARCHIVES])
def test_archive_golden(tmp_path, name, source, args):
    _needs("--max-error" in args or "--lossless" in args, source)
    for path in DATA.glob(Path(source).stem + "*"):  # a WFDB record is its header and signal files
        shutil.copy(path, tmp_path)
    assert main(["compress", str(tmp_path / source), str(tmp_path / "out.kst"), "-q", "--jobs", "1", *args]) == 0
    made = (tmp_path / "out.kst").read_bytes()
    _stored(name, made)
    _check_samples(name, read_range(DATA / name))
    assert (DATA / name).read_bytes() == made, f"{name}: the writer's bytes changed"


@pytest.mark.parametrize("name", DECODE_ONLY)
def test_archive_golden_decodes(name):
    _check_samples(name, read_range(DATA / name))


@pytest.mark.parametrize("name, dtype, config", CHUNKS, ids=[c[0] for c in CHUNKS])
def test_chunk_golden(name, dtype, config):
    _needs("max_error" in config or "lossless" in config)
    codec = Kestrine(**config)
    made = codec.encode(_chunk_array(dtype))
    stored = _stored(name, made)
    _check_samples(name, [codec.decode(stored)])
    assert stored == made, f"{name}: the writer's bytes changed"


@pytest.mark.parametrize("name, dtype, kwargs", RECORDS, ids=[r[0] for r in RECORDS])
def test_record_golden(name, dtype, kwargs):
    _needs("max_error" in kwargs)
    made = compress_record(_record_input(dtype, kwargs), **kwargs)
    stored = _stored(name, made)
    _check_samples(name, [read_record(stored).decompress(np.dtype(dtype))])
    assert stored == made, f"{name}: the writer's bytes changed"
