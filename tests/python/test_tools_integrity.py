"""Damage never decodes silently, and version-1 files stay readable."""
import struct
import sys
import zlib
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parents[2]
try:
    import kestrine_tools  # noqa: F401
except ImportError:
    sys.path.insert(0, str(ROOT))

from kestrine_tools.cli import main  # noqa: E402
from kestrine_tools.formats import read_signal  # noqa: E402
from kestrine_tools.blocks.archive import read_archive, write_archive  # noqa: E402
from kestrine_tools.errors import DamagedError  # noqa: E402
from kestrine_tools.layout.archive import ArchiveHead, pack_exact, pack_tail, unpack_exact  # noqa: E402
from kestrine_tools.signal.prepare import prepare  # noqa: E402
from kestrine_tools.signal.record import compress_record  # noqa: E402

DATA = ROOT / "tests" / "data"
numcodecs = pytest.importorskip("numcodecs")
from kestrine_tools.numcodecs import Kestrine  # noqa: E402

SMALL = np.sin(np.arange(40) / 5.0)
SMALL[7] = np.nan  # a patched sample, so the record's tables are covered too


def small_archive():
    records = [compress_record(SMALL), compress_record(SMALL[::-1].copy() * 3)]
    return write_archive("wav", "pcm16", 8000, records, {"names": ["left", "right"]}, [np.arange(40) / 8000])


def flips(data):
    for i in range(len(data)):
        for mask in (0x01, 0x80, 0xFF):
            damaged = bytearray(data)
            damaged[i] ^= mask
            yield i, mask, bytes(damaged)


@pytest.mark.parametrize("what", ["archive", "frame float32", "frame float64 2-D", "frame empty"])
def test_every_single_byte_flip_is_detected(what):
    codec = Kestrine()
    if what == "archive":
        data, decode = small_archive(), lambda d: [r.decompress() for r in read_archive(d).records]
    else:
        chunk = {"frame float32": SMALL.astype(np.float32), "frame float64 2-D": SMALL.reshape(8, 5),
                 "frame empty": np.zeros((0, 3))}[what]
        data, decode = codec.encode(chunk), codec.decode
    decode(data)
    for i, mask, damaged in flips(data):
        with pytest.raises(ValueError):
            decode(damaged)
            pytest.fail(f"byte {i} ^ {mask:#x} decoded")


def test_mismatch_names_the_file_and_channel(tmp_path, capsys):
    data = bytearray(small_archive())
    index_offset = struct.unpack_from("<Q", data, len(data) - 16)[0]
    data[index_offset - 5] ^= 0x10  # inside the last channel's container, just before the index
    (tmp_path / "x.kst").write_bytes(bytes(data))
    for command in (["decompress", str(tmp_path / "x.kst"), str(tmp_path / "y.npy")], ["verify", str(tmp_path / "x.kst")]):
        assert main(command) == 1
        err = capsys.readouterr().err
        assert err == f"kestrine: error: {tmp_path / 'x.kst'}: channel 1: checksum mismatch: the record is damaged\n"
    assert not (tmp_path / "y.npy").exists()
    chunk = bytearray(Kestrine().encode(SMALL.reshape(8, 5)))
    chunk[-1] ^= 1
    with pytest.raises(ValueError, match=r"Kestrine chunk \(float64, shape \(8, 5\)\): checksum mismatch"):
        Kestrine().decode(bytes(chunk))


OLD_ARCHIVES = [("archive_v1_2ch.kst", "archive_v1_2ch.npy", 1, 10), ("archive_v2_2ch.kst", "archive_v2_2ch.npy", 2, 10),
                ("archive_v3_2ch.kst", "archive_v3_2ch.npy", 3, 10)]


@pytest.mark.parametrize("packed, source, version, scale", OLD_ARCHIVES, ids=[a[0] for a in OLD_ARCHIVES])
def test_old_archive_versions_still_decode(tmp_path, capsys, packed, source, version, scale):
    original = np.load(DATA / source)
    archive = read_archive((DATA / packed).read_bytes())
    assert archive.version == version and archive.channels == 2
    assert main(["verify", str(DATA / packed)]) == 0
    assert f"archive version {version}" in capsys.readouterr().out
    assert main(["decompress", str(DATA / packed), str(tmp_path / "back.npy"), "-q"]) == 0
    restored = np.load(tmp_path / "back.npy")
    assert restored.shape == original.shape and restored.dtype == np.float64
    np.testing.assert_array_equal(np.isnan(restored), np.isnan(original))
    special = ~np.isfinite(original) | (np.abs(original) > 1e30)
    np.testing.assert_array_equal(restored[special & ~np.isnan(original)], original[special & ~np.isnan(original)])
    for c in range(2):
        ok = ~special[:, c]
        span = np.ptp(original[ok, c])
        assert np.abs(restored[ok, c] - original[ok, c]).max() <= 4 * span * 2.0 ** -scale


def test_version_2_wav_archive_keeps_its_rate_and_format(tmp_path):
    archive = read_archive((DATA / "archive_v2_pcm16.kst").read_bytes())
    assert (archive.version, archive.source, archive.sample_format, archive.rate) == (2, "wav", "pcm16", 8000)
    assert main(["decompress", str(DATA / "archive_v2_pcm16.kst"), str(tmp_path / "back.wav"), "-q"]) == 0
    original, restored = read_signal(DATA / "archive_v2_pcm16.wav"), read_signal(tmp_path / "back.wav")
    assert (restored.rate, restored.sample_format) == (8000, "pcm16")
    assert np.abs(restored.samples - original.samples).max() <= 4 * 2 * 2.0 ** -11 + 2.0 ** -15


@pytest.mark.parametrize("name", ["frame_v1_30x10", "frame_v2_30x10"])
def test_old_frame_versions_still_decode(name):
    original = np.load(DATA / f"{name}.npy")
    restored = Kestrine(scale=10).decode((DATA / f"{name}.ksz").read_bytes())
    assert restored.shape == original.shape and restored.dtype == np.float64 and restored.flags.f_contiguous
    nan = np.isnan(original)
    np.testing.assert_array_equal(np.isnan(restored), nan)
    assert np.abs(restored[~nan] - original[~nan]).max() <= 4 * np.ptp(original[~nan]) * 2.0 ** -10


def test_records_check_their_own_layout():
    record = compress_record(SMALL)
    prepared = prepare(SMALL)
    assert prepared.positions.tolist() == [7]
    with pytest.raises(DamagedError, match="truncated"):
        read_archive(write_archive("npy", "float64", 0, [record[:-1]]))
    with pytest.raises(DamagedError, match="padded"):
        read_archive(write_archive("npy", "float64", 0, [record]) + b"\0")


@pytest.mark.parametrize("column", [
    np.arange(100_000) / 360.0,  # a time column: a few bytes
    np.array([-3.0, np.nan, np.inf, -np.inf, 5e-324, 1e308, -0.0, 0.1]),
    np.array([7.5]),
    np.empty(0),
])
def test_exact_columns_are_bit_for_bit(column):
    packed = pack_exact(column)
    restored, end = unpack_exact(memoryview(packed), 0)
    assert end == len(packed)
    np.testing.assert_array_equal(restored.view(np.uint64), column.astype(np.float64).view(np.uint64))
    if column.size > 1000:
        assert len(packed) < column.size // 20  # 0.3 bits a value for a regular time column


def forged_archive(meta=None, exact=(), source="csv", fmt="float64", extra_block=False, exact_count=None,
                   first_position=None):
    """A version-4 archive of one 40-sample record whose checksums all hold,
    with one part forged: what a hostile file can get past the CRCs."""
    signal = SMALL.copy()
    signal[20] = np.nan  # two patched positions: a wrapped first one still looks ascending
    record = bytearray(compress_record(signal))
    if first_position is not None:
        struct.pack_into("<Q", record, 12 + 20, first_position)
        struct.pack_into("<I", record, 8, zlib.crc32(bytes(record[12:])))
    head = bytearray(ArchiveHead(source, fmt, 10, 1, meta=meta or {}, exact=list(exact)).pack())
    if exact_count is not None:  # the first exact column's value count
        meta_end = 24 + 12 + struct.unpack_from("<Q", head, 24)[0]
        struct.pack_into("<Q", head, meta_end + 12 + 4, exact_count)
        struct.pack_into("<I", head, meta_end + 8, zlib.crc32(bytes(head[meta_end + 12:])))
    index = len(head) + len(record)
    blocks = [(len(head), 40)] + ([(index + 64, 40)] if extra_block else [])
    return bytes(head) + bytes(record) + pack_tail(len(head), index, [blocks])


# (what, forged archive, words of the one-line error)
HOSTILE_ARCHIVES = [
    ("block past the index", dict(extra_block=True), "past the index"),
    ("exact column of 2^61 values", dict(exact=[np.arange(3.0)], exact_count=2 ** 61), "corrupt exact column"),
    ("patched position wrapping to -1", dict(first_position=2 ** 64 - 1), "patched positions"),
    ("names not a list", dict(meta={"names": 5}), "metadata"),
    ("rate not a number", dict(meta={"rates": [None]}), "metadata"),
    ("physical scaling of one number", dict(meta={"physical": [[1.0]]}), "metadata"),
    ("CSV delimiter not a character", dict(meta={"csv": {"delimiter": 5}}), "metadata"),
    ("EDF header not an object", dict(meta={"edf": 5}, source="edf", fmt="int16"), "metadata"),
]


@pytest.mark.parametrize("forge,words", [h[1:] for h in HOSTILE_ARCHIVES], ids=[h[0] for h in HOSTILE_ARCHIVES])
def test_hostile_archives_fail_with_one_line(tmp_path, capsys, forge, words):
    data = forged_archive(**forge)
    with pytest.raises(DamagedError, match=words):
        read_archive(data)
    path = tmp_path / "x.kst"
    path.write_bytes(data)
    for command in (["verify", str(path)], ["info", str(path)], ["decompress", str(path), str(tmp_path / "y"), "-q"]):
        assert main(command) == 1
        err = capsys.readouterr().err
        assert err.count("\n") == 1 and words in err and "internal error" not in err, err


@pytest.mark.parametrize("meta,source,fmt,output", [
    ({"edf": {"signals": [1]}}, "edf", "int16", "y.edf"),  # signal headers that are not objects
    ({"wfdb": {"fmt": 16}}, "wfdb", "int32", "y.hea"),  # storage formats that are not a list
    ({"csv": {"layout": [["channel", 5]]}}, "csv", "float64", "y.csv"),  # a column that does not exist: not used
    ({"names": [None], "units": [None]}, "npy", "float64", "y.npy"),  # as a WFDB header without them gives
], ids=["edf", "wfdb", "csv", "names left out"])
def test_damaged_writer_metadata_is_refused_or_ignored(tmp_path, capsys, meta, source, fmt, output):
    path = tmp_path / "x.kst"
    path.write_bytes(forged_archive(meta, source=source, fmt=fmt))
    code = main(["decompress", str(path), str(tmp_path / output), "-q"])
    err = capsys.readouterr().err
    assert "internal error" not in err and err.count("\n") == code, err
    assert code == (0 if source in ("csv", "npy") else 1)
    if code == 0:
        assert main(["info", str(path)]) == 0


def test_info_shows_an_empty_exact_column(tmp_path, capsys):
    path = tmp_path / "x.kst"
    path.write_bytes(forged_archive(exact=[np.empty(0)]))
    assert main(["info", str(path)]) == 0
    assert "exact column: 0 values (stored bit for bit)" in capsys.readouterr().out
