"""The command-line tool as a new user meets it: info, ranges, quality
options, many channels, pipes, salvage, compare."""
import json
import math
import subprocess
import sys
import tracemalloc
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parents[2]
try:
    import kestrine_tools  # noqa: F401
except ImportError:
    sys.path.insert(0, str(ROOT))

from kestrine_tools import options_for  # noqa: E402
from kestrine_tools.cli import main  # noqa: E402
from kestrine_tools.signal import residual  # noqa: E402
from kestrine_tools.signal.record import compress_record, read_record  # noqa: E402
from test_tools_cli import ok, tone, wave_pcm  # noqa: E402
from conftest import needs_pcodec  # noqa: E402

needs_residual = pytest.mark.skipif(not residual.available(), reason="needs pcodec")


def _ecg(n, seed=0):
    rng = np.random.default_rng(seed)
    t = np.arange(n) / 250.0
    return np.sin(2 * np.pi * 1.2 * t) ** 15 + 0.05 * np.sin(2 * np.pi * 0.3 * t) + 0.01 * rng.standard_normal(n)


# --- info -----------------------------------------------------------------------

INFO = [
    # (input writer, compress options, what info --json says of channel 0)
    ("wav lossless", lambda p: wave_pcm(p, tone(3000, 2), 16, rate=22050), ["--lossless"],
     {"quality": "lossless", "max_error": 0.0, "max_error_unit": "counts", "rate": 22050.0}),
    ("wav bound in counts", lambda p: wave_pcm(p, tone(3000, 1), 16), ["--max-error", "3"],
     {"quality": "max error", "max_error": 3.0, "max_error_unit": "counts"}),
    ("float bound", lambda p: np.save(p.with_suffix(".npy"), _ecg(5000)), ["--max-error", "0.001", "--rate", "250"],
     {"quality": "max error", "max_error": 0.001, "max_error_unit": None, "rate": 250.0}),
    ("plain", lambda p: np.save(p.with_suffix(".npy"), _ecg(5000).astype(np.float32)), [],
     {"quality": "wavelet only", "max_error": None, "residual_bytes": 0}),
    ("csv names", lambda p: p.with_suffix(".csv").write_text(
        "time,ecg\n" + "".join(f"{i / 100:.2f},{v:.4f}\n" for i, v in enumerate(_ecg(800)))),
     [], {"name": "ecg", "rate": 100.0}),
]


@pytest.mark.parametrize("name, writer, options, expected", INFO, ids=[i[0] for i in INFO])
def test_info_says_what_a_user_needs(tmp_path, capsys, name, writer, options, expected):
    if expected.get("quality") in ("lossless", "max error"):
        pytest.importorskip("pcodec")
    source = tmp_path / "in.wav"
    writer(source)
    source = next(p for p in tmp_path.iterdir() if p.stem == "in")
    assert main(["compress", str(source), str(tmp_path / "x.kst"), "-q", *options]) == 0
    assert main(["info", str(tmp_path / "x.kst"), "--json"]) == 0
    found = json.loads(capsys.readouterr().out)
    channel = found["channels"][0]
    for key, value in expected.items():
        assert channel[key] == value, key
    assert channel["bases"] and channel["bytes"] > 0 and found["bytes"] == (tmp_path / "x.kst").stat().st_size
    assert channel["residual_bytes"] > 0 if expected.get("quality") in ("lossless", "max error") else True
    assert main(["info", str(tmp_path / "x.kst")]) == 0
    text = capsys.readouterr().out
    assert "np." not in text and "bases: " in text
    assert {"lossless": "lossless", "max error": "max error", "wavelet only": "wavelet only"}.get(
        expected.get("quality"), "channel 0") in text


def test_info_reads_one_block_at_a_time(tmp_path, capsys):
    # a many-block archive: memory must not grow with the archive's size
    x = np.random.default_rng(1).standard_normal(1 << 21).astype(np.float32)
    np.save(tmp_path / "noise.npy", x)
    assert main(["compress", str(tmp_path / "noise.npy"), str(tmp_path / "x.kst"), "-q", "--block", "65536",
                 "--jobs", "1"]) == 0
    size = (tmp_path / "x.kst").stat().st_size
    capsys.readouterr()
    tracemalloc.start()
    try:
        assert main(["info", str(tmp_path / "x.kst")]) == 0
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert "blocks: 32" in capsys.readouterr().out
    assert peak < size / 4, (peak, size)


def test_info_of_a_large_archive_fits_a_small_memory_limit(tmp_path):
    # 100 blocks of 2^20 samples (130 MB): info under a 160 MB data limit, which
    # the interpreter, numpy and the tools' imports (compiled on first use) fit
    # with room, and the records held at once would not
    import resource

    from kestrine_tools.layout.archive import ArchiveHead, pack_tail
    from test_tools_cli import COMMAND, ENV
    record = compress_record(np.random.default_rng(0).standard_normal(1 << 20).astype(np.float32))
    head = ArchiveHead("npy", "float32", 100.0, 1).pack()
    with open(tmp_path / "big.kst", "wb") as file:
        file.write(head)
        for _ in range(100):
            file.write(record)
        file.write(pack_tail(len(head), len(head) + 100 * len(record),
                             [[(len(head) + k * len(record), 1 << 20) for k in range(100)]]))

    def limit():
        resource.setrlimit(resource.RLIMIT_DATA, (160 << 20, 160 << 20))

    result = subprocess.run(COMMAND + ["info", str(tmp_path / "big.kst"), "--json"], capture_output=True, text=True,
                            env=ENV, preexec_fn=limit, timeout=120)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout)["channels"][0]["blocks"] == 100


# --- --range --------------------------------------------------------------------

RANGES = [
    ("10s:20s", 1000, 2000),
    ("-1000:", 4000, 5000),
    (":-1000", 0, 4000),
    ("-2.5s:-1s", 4750, 4900),
    ("1.5s:", 150, 5000),
    ("100:200", 100, 200),
]


@pytest.mark.parametrize("span, start, stop", RANGES, ids=[r[0] for r in RANGES])
def test_range_in_seconds_and_from_the_end(tmp_path, span, start, stop):
    x = _ecg(5000)
    np.save(tmp_path / "a.npy", x)
    assert main(["compress", str(tmp_path / "a.npy"), str(tmp_path / "a.kst"), "-q", "--rate", "100",
                 "--lossless" if residual.available() else "--max-error=0.01"]) == 0
    assert main(["decompress", str(tmp_path / "a.kst"), str(tmp_path / "b.npy"), "-q", "--range", span]) == 0
    y = np.load(tmp_path / "b.npy")
    assert y.size == stop - start and np.abs(y - x[start:stop]).max() <= 0.01


# --- quality options ------------------------------------------------------------

@needs_residual
def test_options_for_returns_the_record_when_smaller_and_accepts_nan():
    x = _ecg(20000)
    for bound in (1e-3, 3e-4):
        result = options_for(x, max_error=bound)
        record = compress_record(x, max_error=bound)
        assert result.size <= len(record) * 1.01, bound  # never the larger of the two
        assert result.max_error <= bound
    y = x.copy()
    y[[5, 500]] = [np.nan, np.inf]
    result = options_for(y, max_error=1e-3)
    assert result.record is not None
    back = read_record(result.record).decompress()
    assert np.isnan(back[5]) and back[500] == np.inf
    keep = np.isfinite(y)
    assert np.abs(back[keep] - y[keep]).max() <= 1e-3
    assert options_for(y, snr=30).snr >= 30


@needs_residual
def test_snr_beyond_the_wavelet_uses_the_residual(tmp_path):
    np.save(tmp_path / "a.npy", _ecg(6000))
    out = ok("compress", tmp_path / "a.npy", tmp_path / "a.kst", "--snr", "110").stdout
    assert "wavelet + residual" in out
    assert float(out.split("SNR ")[1].split(" dB")[0]) >= 110


def test_a_bound_beyond_the_range_warns(tmp_path):
    wave_pcm(tmp_path / "a.wav", 0.001 * tone(2000), 16)  # about 33 counts peak to peak
    result = ok("compress", tmp_path / "a.wav", tmp_path / "a.kst", "--max-error", "100")
    assert "larger than the range" in result.stderr
    result = ok("compress", tmp_path / "a.wav", tmp_path / "b.kst", "--max-error", "2")
    assert "larger than the range" not in result.stderr


# --- many channels --------------------------------------------------------------

@pytest.mark.parametrize("channels, verbose, lines", [(3, False, 4), (12, False, 2), (12, True, 13)])
def test_many_channels_summary_collapses(tmp_path, channels, verbose, lines):
    x = np.stack([_ecg(3000, seed) * (1 + seed) for seed in range(channels)], axis=1)
    np.save(tmp_path / "a.npy", x.astype(np.float32))
    out = ok("compress", tmp_path / "a.npy", tmp_path / "a.kst", *(["--verbose"] if verbose else [])).stdout
    assert len(out.splitlines()) == lines, out
    if channels > 8 and not verbose:
        assert "worst channel" in out and "--verbose" in out


# --- integers -------------------------------------------------------------------

INTEGERS = [
    ("int16 few levels", "a.npy", lambda p: np.save(p, np.random.default_rng(0).integers(-3, 4, 20000, np.int16))),
    ("uint8 noise", "a.npy", lambda p: np.save(p, np.random.default_rng(1).integers(0, 256, 20000, np.uint8))),
    ("pcm16 quiet noise", "a.wav",
     lambda p: wave_pcm(p, np.random.default_rng(2).integers(-8, 8, (20000, 1)) / 32768.0, 16)),
    ("int16 smooth", "a.npy", lambda p: np.save(p, (1000 * np.sin(np.arange(20000) / 30)).astype(np.int16))),
]


@needs_residual
@pytest.mark.parametrize("name, file, writer", INTEGERS, ids=[i[0] for i in INTEGERS])
def test_integer_default_is_never_larger_than_lossless(tmp_path, name, file, writer):
    import io

    from kestrine_tools.blocks.plan import Request
    from kestrine_tools.blocks.write import compress_file
    from kestrine_tools.formats import open_source
    from kestrine_tools.signal.settings import Settings

    writer(tmp_path / file)
    sizes = {}
    for label, request in (("chosen", Request(exact_if_smaller=True)),
                           ("lossless", Request(Settings(), "max_error", 0.0, ("cdf97",)))):
        with open_source(tmp_path / file) as source:
            out = io.BytesIO()
            sizes[label] = compress_file(source, out, request, block=8192).size
    assert sizes["chosen"] <= sizes["lossless"], sizes


@needs_residual
@pytest.mark.parametrize("amplitude, tried", [(0.9, False), (0.02, True)], ids=["full scale", "quiet"])
def test_lossless_is_tried_only_where_the_wavelet_is_finer_than_the_counts(tmp_path, monkeypatch, amplitude, tried):
    # full-scale audio would pay a second compression of every block for nothing
    from kestrine_tools.blocks import plan
    calls = []
    real = plan.bounded_record
    monkeypatch.setattr(plan, "bounded_record", lambda *a, **k: calls.append(1) or real(*a, **k))
    wave_pcm(tmp_path / "a.wav", amplitude * tone(20000, 1) / 0.8, 16)
    assert main(["compress", str(tmp_path / "a.wav"), str(tmp_path / "a.kst"), "-q", "--jobs", "1"]) == 0
    assert bool(calls) == tried


# --- pipes ----------------------------------------------------------------------

def _npy_bytes(x):
    import io
    buf = io.BytesIO()
    np.save(buf, x)
    return buf.getvalue()


def _wav_bytes(x, bits=16):
    import io
    buf = io.BytesIO()
    wave_pcm(buf, x, bits)
    return buf.getvalue()


_ARCHIVE = "archive of a sine"
PIPES = [
    # (what goes to stdin, command line, what stdout holds, text that must be in stderr)
    (_npy_bytes(np.sin(np.arange(3000) / 9.0)), ["compress", "-", "-"], b"KSTM", "<stdin>: 3000 samples"),
    (_wav_bytes(tone(2000, 2)), ["compress", "-", "-", "--lossless"], b"KSTM", "-> <stdout>"),
    (b"t,v\n0.0,1.5\n0.5,2.5\n1.0,2.0\n1.5,3.0\n", ["compress", "-", "-"], b"KSTM", "4 samples"),
    (_npy_bytes(np.arange(300, dtype=np.float32)), ["compress", "-", "-", "--format", "npy", "-q"], b"KSTM", ""),
    (_ARCHIVE, ["decompress", "-", "-", "--format", "wav", "--rate", "8000"], b"RIFF", ""),
    (_ARCHIVE, ["decompress", "-", "-"], b"\x93NUMPY", ""),
    (_ARCHIVE, ["info", "-", "--json"], b'{\n  "kind": "archive"', ""),
    (_ARCHIVE, ["verify", "-"], b"<stdin>: OK", ""),
    (_npy_bytes(np.sin(np.arange(3000) / 9.0)), ["bench", "-"], b"<stdin>: 3000 samples", ""),
]


@pytest.mark.parametrize("stdin, args, stdout, stderr", PIPES, ids=[" ".join(p[1]) for p in PIPES])
def test_dash_is_standard_input_and_output(tmp_path, stdin, args, stdout, stderr):
    if "--lossless" in args or "--max-error" in args:
        pytest.importorskip("pcodec")
    if stdin is _ARCHIVE:
        np.save(tmp_path / "s.npy", np.sin(np.arange(3000) / 9.0))
        ok("compress", tmp_path / "s.npy", tmp_path / "s.kst", "-q")
        stdin = (tmp_path / "s.kst").read_bytes()
    from test_tools_cli import COMMAND, ENV
    result = subprocess.run(COMMAND + args, input=stdin, capture_output=True, env=ENV, cwd=tmp_path, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(stdout), result.stdout[:80]
    assert stderr in result.stderr.decode()
    assert not (tmp_path / "-").exists()
    if args[:2] == ["compress", "-"]:  # the archive on stdout is whole
        (tmp_path / "piped.kst").write_bytes(result.stdout)
        ok("verify", tmp_path / "piped.kst")


def test_a_failed_pipe_writes_nothing_to_stdout(tmp_path):
    from test_tools_cli import COMMAND, ENV
    for stdin, args, message in ((b"\x00\x01garbage\xff\xfe" * 50, ["compress", "-", "-"], "give --format"),
                                 (b"not an archive", ["decompress", "-", "-"], "<stdin>: not a Kestrine"),
                                 (b"", ["info", "-"], "standard input is empty")):
        result = subprocess.run(COMMAND + args, input=stdin, capture_output=True, env=ENV, cwd=tmp_path, timeout=60)
        assert result.returncode == 1 and result.stdout == b"", (args, result.stdout[:40])
        assert message in result.stderr.decode() and result.stderr.count(b"\n") == 1, result.stderr
        assert not (tmp_path / "-").exists()


# --- bench ----------------------------------------------------------------------

def test_bench_streams_and_rates_against_the_file(tmp_path, capsys, monkeypatch):
    from kestrine_tools.cli import bench
    # noisy enough that the wavelet beats lossless, so compress writes what bench prices
    noisy = np.clip(tone(1 << 18)[:, 0] + 0.05 * np.random.default_rng(3).standard_normal(1 << 18), -1, 1)
    wave_pcm(tmp_path / "a.wav", np.stack([noisy] * 2, axis=1), 16)  # 1 MB
    size = (tmp_path / "a.wav").stat().st_size
    monkeypatch.setattr(bench, "default_block", lambda channels: 1024)
    tracemalloc.start()
    try:
        assert main(["bench", str(tmp_path / "a.wav"), "-q"]) == 0
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < size / 2, (peak, size)  # read whole, the samples alone take 4 times the file as float64
    rows = [line.split() for line in capsys.readouterr().out.splitlines()[3:]]
    assert len(rows) == 12
    # against the file's own size: 16-bit samples, not float32
    assert main(["compress", str(tmp_path / "a.wav"), str(tmp_path / "a.kst"), "-q", "--coder", "deflate",
                 "--block", "1024"]) == 0
    deflate = next(float(r[2]) for r in rows if r[:2] == ["cdf97", "deflate"])
    assert deflate == pytest.approx(size / (tmp_path / "a.kst").stat().st_size, rel=0.02)


# --- salvage --------------------------------------------------------------------

SALVAGE = [
    # (input name, writer, output name, what the damaged block's samples become)
    ("a.npy", lambda p: np.save(p, np.stack([_ecg(3000), _ecg(3000, 1)], axis=1)), "b.npy", "nan"),
    ("a.npy", lambda p: np.save(p, (1000 * np.stack([_ecg(3000), _ecg(3000, 1)], axis=1)).astype(np.int16)),
     "b.npy", 0),
    ("a.wav", lambda p: wave_pcm(p, tone(3000, 2), 16), "b.wav", 0),
]


@pytest.mark.parametrize("name, writer, output, fill", SALVAGE, ids=["float", "int16", "pcm16"])
def test_salvage_fills_damaged_blocks_and_names_them(tmp_path, capsys, name, writer, output, fill):
    from kestrine_tools.blocks.read import ArchiveFile
    from kestrine_tools.formats import read_signal
    writer(tmp_path / name)
    assert main(["compress", str(tmp_path / name), str(tmp_path / "a.kst"), "-q", "--block", "1024"]) == 0
    assert main(["decompress", str(tmp_path / "a.kst"), str(tmp_path / ("whole" + output[1:])), "-q"]) == 0
    whole = read_signal(tmp_path / ("whole" + output[1:])).samples
    with ArchiveFile(tmp_path / "a.kst") as archive:
        ref = archive.refs[0][1]
    data = bytearray((tmp_path / "a.kst").read_bytes())
    data[(ref.offset + ref.end) // 2] ^= 0xFF
    (tmp_path / "a.kst").write_bytes(bytes(data))
    capsys.readouterr()
    assert main(["decompress", str(tmp_path / "a.kst"), str(tmp_path / output), "-q"]) == 1
    assert not (tmp_path / output).exists()
    assert main(["decompress", str(tmp_path / "a.kst"), str(tmp_path / output), "-q", "--salvage"]) == 1
    err = capsys.readouterr().err
    assert "channel 0, block 1: checksum mismatch" in err and "1 damaged block(s)" in err
    got = read_signal(tmp_path / output).samples
    damaged = np.zeros(got.shape, bool)
    damaged[1024:2048, 0] = True
    assert np.array_equal(got[~damaged], whole[~damaged])
    assert np.all(np.isnan(got[damaged])) if fill == "nan" else np.all(got[damaged] == fill)


# --- the archive API ------------------------------------------------------------

@needs_pcodec
def test_save_and_open_an_archive(tmp_path):
    import kestrine_tools as kt
    x = np.stack([_ecg(4000), 3 * _ecg(4000, 1)], axis=1)
    kt.save_archive(tmp_path / "a.kst", x, rate=250.0, names=["II", "V1"], units=["mV", "mV"], max_error=1e-4)
    with kt.open_archive(tmp_path / "a.kst") as archive:
        assert [(c.name, c.unit, c.rate, c.samples) for c in archive.channels] == [("II", "mV", 250.0, 4000),
                                                                                   ("V1", "mV", 250.0, 4000)]
        for (start, stop, seconds), part in (((2, 4, True), slice(500, 1000)), ((-100, None, False), slice(3900, 4000)),
                                             (("1s", "-2s", False), slice(250, 3500)), ((None, 7, False), slice(0, 7))):
            got = archive.read(start, stop, seconds=seconds)
            assert [g.shape for g in got] == [(part.stop - part.start,)] * 2
            assert max(np.abs(g - x[part, c]).max() for c, g in enumerate(got)) <= 1e-4
    for bad in ([x[:, 0], x[:, 1].astype(np.float32)], [np.zeros((2, 2))], []):
        with pytest.raises(kt.UsageError):
            kt.save_archive(tmp_path / "b.kst", bad)
    with pytest.raises(kt.UsageError, match="one string per channel"):
        kt.save_archive(tmp_path / "b.kst", x, names=["only one"])
    assert not (tmp_path / "b.kst").exists()


def test_open_archive_gives_physical_values_and_annotations(tmp_path):
    import shutil

    import kestrine_tools as kt
    pytest.importorskip("pyedflib")
    shutil.copy(ROOT / "tests" / "data" / "golden.edf", tmp_path / "g.edf")
    wave_pcm(tmp_path / "a.wav", tone(3000), 16)
    for name in ("g.edf", "a.wav"):
        assert main(["compress", str(tmp_path / name), str(tmp_path / (name + ".kst")), "-q"]) == 0
    with kt.open_archive(tmp_path / "g.edf.kst") as edf:
        assert edf.annotations == [kt.Annotation(1.5, -1.0, "arousal")]
        assert [c.name for c in edf.channels] == ["Fp1", "Resp"] and edf.channels[0].scale > 0
        counts = kt.read_range(tmp_path / "g.edf.kst")  # unchanged: what the archive stores
        assert counts[0].dtype == np.int16
        values = edf.read()
        channel = edf.channels[0]
        assert values[0].dtype == np.float64
        np.testing.assert_array_equal(values[0], counts[0] * channel.scale + channel.offset)
    pcm = kt.read_range(tmp_path / "a.wav.kst", physical=True)[0]
    assert np.array_equal(pcm * 32768, np.rint(pcm * 32768))  # on the 16-bit grid
    assert not np.array_equal(kt.read_range(tmp_path / "a.wav.kst")[0], pcm)  # the default is left as it was
    with kt.open_archive(tmp_path / "a.wav.kst") as wav:
        np.testing.assert_array_equal(wav.read()[0], pcm)


# --- compare --------------------------------------------------------------------

COMPARE = [
    ("float", "a.npy", lambda p: np.save(p, np.stack([_ecg(6000), 2 * _ecg(6000, 3)], axis=1)), ["--snr", "40"],
     1.0),
    ("pcm16", "a.wav", lambda p: wave_pcm(p, tone(6000, 2), 16), ["--max-error", "20"], 32768.0),
]


@needs_pcodec
@pytest.mark.parametrize("name, file, writer, options, per", COMPARE, ids=[c[0] for c in COMPARE])
def test_compare_reports_errors_per_channel(tmp_path, capsys, name, file, writer, options, per):
    from kestrine_tools.formats import read_signal
    writer(tmp_path / file)
    assert main(["compress", str(tmp_path / file), str(tmp_path / "a.kst"), "-q", *options]) == 0
    assert main(["decompress", str(tmp_path / "a.kst"), str(tmp_path / ("b" + file[1:])), "-q"]) == 0
    x, y = (read_signal(tmp_path / f).samples for f in (file, "b" + file[1:]))
    capsys.readouterr()
    assert main(["compare", str(tmp_path / file), str(tmp_path / "a.kst")]) == 0
    rows = [line.split() for line in capsys.readouterr().out.splitlines()[3:]]
    assert len(rows) == 2
    for c, row in enumerate(rows):
        error = (y[:, c] - x[:, c]) * per
        centred = (x[:, c] - x[:, c].mean()) * per
        snr = 10 * math.log10(np.sum(centred ** 2) / np.sum(error ** 2))
        expected = [np.abs(error).max(), math.sqrt(np.mean(error ** 2)), snr,
                    100 * math.sqrt(np.sum(error ** 2) / np.sum(centred ** 2))]
        assert [float(v) for v in row[1:]] == pytest.approx(expected, rel=2e-3, abs=0.006)


def test_compare_plot_and_refusals(tmp_path, capsys):
    np.save(tmp_path / "a.npy", _ecg(3000))
    np.save(tmp_path / "other.npy", _ecg(2000))
    assert main(["compress", str(tmp_path / "a.npy"), str(tmp_path / "a.kst"), "-q", "--rate", "250"]) == 0
    assert main(["compare", str(tmp_path / "other.npy"), str(tmp_path / "a.kst")]) == 1
    assert "not made from this file" in capsys.readouterr().err
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        assert main(["compare", str(tmp_path / "a.npy"), str(tmp_path / "a.kst"), "--plot", str(tmp_path / "p.png")]) == 1
        assert "needs matplotlib" in capsys.readouterr().err
        pytest.skip("matplotlib is not installed: the plot itself is not drawn")
    assert main(["compare", str(tmp_path / "a.npy"), str(tmp_path / "a.kst"), "--plot", str(tmp_path / "p.png"),
                 "--range", "2s:-2s"]) == 0
    png = (tmp_path / "p.png").read_bytes()
    assert png.startswith(b"\x89PNG\r\n\x1a\n") and len(png) > 20_000
    assert main(["compare", str(tmp_path / "a.npy"), str(tmp_path / "a.kst"), "--plot", str(tmp_path / "p.png")]) == 1
    assert "exists" in capsys.readouterr().err  # an existing plot is kept without --force
