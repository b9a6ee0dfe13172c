"""The `kestrine` command-line tool, run as a subprocess as users run it."""
import io
import os
import struct
import subprocess
import sys
import wave
from pathlib import Path

import numpy as np
import pytest

import kestrine

ROOT = Path(__file__).resolve().parents[2]
try:
    import kestrine_tools  # noqa: F401
except ImportError:
    sys.path.insert(0, str(ROOT))

from kestrine_tools.signal import residual  # noqa: E402
from kestrine_tools.cli import main  # noqa: E402
from kestrine_tools.formats import read_signal  # noqa: E402
from kestrine_tools.cli.progress import Progress  # noqa: E402

_SCRIPT = Path(sys.executable).with_name("kestrine")
COMMAND = [str(_SCRIPT)] if _SCRIPT.exists() else [sys.executable, "-m", "kestrine_tools"]
ENV = {**os.environ, "PYTHONPATH": os.pathsep.join(filter(None, [str(ROOT), os.environ.get("PYTHONPATH")]))}


def run(*args):
    return subprocess.run(COMMAND + [str(a) for a in args], capture_output=True, text=True, env=ENV, timeout=120)


def ok(*args):
    result = run(*args)
    assert result.returncode == 0, result.stderr
    return result


def wave_pcm(path, samples, bits, rate=8000):
    full = 1 << (bits - 1)
    ints = np.clip(np.rint(samples * full), -full, full - 1).astype(np.int64)
    if bits == 8:
        raw = (ints + 128).astype(np.uint8).tobytes()
    elif bits == 24:
        raw = np.ascontiguousarray(ints.astype("<i4").view(np.uint8).reshape(-1, 4)[:, :3]).tobytes()
    else:
        raw = ints.astype(f"<i{bits // 8}").tobytes()
    with wave.open(path if hasattr(path, "write") else str(path), "wb") as w:
        w.setnchannels(samples.shape[1])
        w.setsampwidth(bits // 8)
        w.setframerate(rate)
        w.writeframes(raw)


def wave_float(path, samples, width=4, rate=8000, extensible=False):
    body = np.ascontiguousarray(samples, f"<f{width}").tobytes()
    channels = samples.shape[1]
    align = width * channels
    if extensible:
        guid = struct.pack("<H", 3) + bytes.fromhex("000000001000800000aa00389b71")
        fmt = struct.pack("<HHIIHHHHI", 0xFFFE, channels, rate, rate * align, align, 8 * width, 22,
                          8 * width, 0) + guid
    else:
        fmt = struct.pack("<HHIIHH", 3, channels, rate, rate * align, align, 8 * width)
    content = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(body)) + body
    Path(path).write_bytes(b"RIFF" + struct.pack("<I", len(content)) + content)


def tone(frames, channels=1):
    t = np.arange(frames) / 8000.0
    cols = [0.8 * np.sin(2 * np.pi * (220 + 110 * c) * t) * np.exp(-t) for c in range(channels)]
    return np.stack(cols, axis=1)


# (file name, writer, expected sample format, channels, extra args, extra error allowed by the file format)
FORMATS = [
    ("a.npy", lambda p, x: np.save(p, x[:, 0].astype(np.float32)), "float32", 1, [], 0),
    ("a.npy", lambda p, x: np.save(p, x[:, 0]), "float64", 1, [], 0),
    ("a.f32", lambda p, x: x[:, 0].astype("<f4").tofile(p), "float32", 1, [], 0),
    ("a.bin", lambda p, x: x[:, 0].astype("<f8").tofile(p), "float64", 1, ["--raw", "f64"], 0),
    ("a.csv", lambda p, x: np.savetxt(p, x[:, 0], header="value", comments=""), "float64", 1, [], 0),
    ("a.wav", lambda p, x: wave_pcm(p, x, 8), "pcm8", 1, [], 2 ** -7),
    ("a.wav", lambda p, x: wave_pcm(p, x, 16), "pcm16", 2, [], 2 ** -15),
    ("a.wav", lambda p, x: wave_pcm(p, x, 24), "pcm24", 1, [], 2 ** -23),
    ("a.wav", lambda p, x: wave_pcm(p, x, 32), "pcm32", 1, [], 2 ** -31),
    ("a.wav", lambda p, x: wave_float(p, x), "float32", 3, [], 0),
    ("a.wav", lambda p, x: wave_float(p, x, width=8, extensible=True), "float64", 1, [], 0),
]


@pytest.mark.parametrize("name, writer, fmt, channels, extra, quantum", FORMATS,
                         ids=[f"{f[0]}-{f[2]}-{f[3]}ch" for f in FORMATS])
def test_round_trip_every_format(tmp_path, name, writer, fmt, channels, extra, quantum):
    source = tmp_path / name
    writer(source, tone(3000, channels))
    original = read_signal(source, "f64" if "--raw" in extra else None)
    assert original.sample_format == fmt
    packed, restored_path = tmp_path / "a.kst", tmp_path / ("b" + source.suffix)
    ok("compress", source, packed, "--quiet", *extra)
    ok("decompress", packed, restored_path, "--quiet", *extra)
    restored = read_signal(restored_path, "f64" if "--raw" in extra else None)
    assert restored.sample_format == fmt and restored.samples.shape == original.samples.shape
    assert restored.rate == original.rate
    for c in range(channels):
        x = original.samples[:, c]
        err = np.abs(restored.samples[:, c] - x).max()
        assert err <= 4 * np.ptp(x) * 2.0 ** -11 + quantum


def test_decompress_changes_type_by_extension_and_keeps_nan(tmp_path):
    x = np.sin(np.arange(500) / 7.0)
    x[[3, 100]] = [np.nan, np.inf]
    np.save(tmp_path / "in.npy", x)
    ok("compress", tmp_path / "in.npy", tmp_path / "x.kst")
    ok("decompress", tmp_path / "x.kst", tmp_path / "out.csv")
    ok("decompress", tmp_path / "x.kst", tmp_path / "out.wav", "--rate", "1000")
    for out in ("out.csv", "out.wav"):
        y = read_signal(tmp_path / out).samples[:, 0]
        assert np.isnan(y[3]) and y[100] == np.inf
        finite = np.isfinite(x)
        assert np.abs(y[finite] - x[finite]).max() <= 4 * 2 * 2.0 ** -11
    assert read_signal(tmp_path / "out.wav").rate == 1000
    # a plain container from the module decompresses too
    (tmp_path / "plain.kst").write_bytes(kestrine.compress_signal(np.ones(10, np.float32)))
    ok("decompress", tmp_path / "plain.kst", tmp_path / "plain.npy")
    np.testing.assert_array_equal(np.load(tmp_path / "plain.npy"), np.ones(10, np.float32))


def _bad_wav_header():
    buf = io.BytesIO()
    wave_pcm(buf, tone(10), 16)
    data = bytearray(buf.getvalue())
    data[20:22] = struct.pack("<H", 2)  # ADPCM
    return bytes(data)


MALFORMED = [
    ("empty.npy", b"", "empty.npy: the file is empty"),
    ("no-samples.npy", "zeros", "the array is empty"),
    ("text.npy", b"hello world", "not a readable .npy file"),
    ("int64.npy", None, "int64 value 1099511627776 is beyond int32's range"),
    ("empty.wav", b"", "the file is empty"),
    ("cut.wav", b"RIFF\x16\x00\x00\x00WAVEfmt \x10\x00\x00\x00\x01\x00", "truncated WAV"),
    ("nodata.wav", b"RIFF\x04\x00\x00\x00WAVE", "no 'fmt' chunk"),
    ("adpcm.wav", _bad_wav_header(), "unsupported WAV encoding"),
    ("empty.f32", b"", "no samples"),
    ("odd.f64", b"\x00" * 12, "not a multiple of 8 bytes"),
    ("empty.csv", b"", "no samples"),
    ("bad.csv", b"1.0\n2.0\nabc\n", "line 3: not a number"),
    ("ragged.csv", b"1,2\n3\n", "line 2: 1 columns, expected 2"),
    ("a.txt2", b"1.0", "unknown input type"),
    ("a.txt", b"1.0\n2.0\n", "unknown input type"),
]


@pytest.mark.parametrize("name, content, message", MALFORMED, ids=[m[0] for m in MALFORMED])
def test_malformed_inputs_fail_with_one_line(tmp_path, name, content, message):
    path = tmp_path / name
    if content is None:
        np.save(path, np.array([0, 1 << 40, 2, 3, 4], np.int64))  # int64 is kept only within int32's range
    elif content == "zeros":
        np.save(path, np.zeros(0))
    else:
        path.write_bytes(content)
    result = run("compress", path, tmp_path / "out.kst")
    assert result.returncode == 1
    assert result.stderr.startswith("kestrine: error: ") and result.stderr.count("\n") == 1, result.stderr
    assert message in result.stderr and result.stderr.count(name) == 1
    assert not (tmp_path / "out.kst").exists()


def test_bad_compressed_files_and_usage_errors(tmp_path):
    np.save(tmp_path / "in.npy", np.sin(np.arange(300.0)))
    ok("compress", tmp_path / "in.npy", tmp_path / "x.kst")
    packed = (tmp_path / "x.kst").read_bytes()
    cases = {"empty": b"", "junk": b"not a signal", "cut": packed[:-3], "padded": packed + b"\0",
             "bad container": packed[:40] + b"XXXX" + packed[44:]}
    for label, content in cases.items():
        (tmp_path / "bad.kst").write_bytes(content)
        commands = [["decompress", tmp_path / "bad.kst", tmp_path / "o.npy"]]
        if label in ("cut", "bad container"):
            commands.append(["info", tmp_path / "bad.kst"])
        for command in commands:
            result = run(*command)
            assert result.returncode == 1 and result.stderr.startswith("kestrine: error: "), (label, result.stderr)
            assert result.stderr.count("\n") == 1, (label, result.stderr)
    missing = run("compress", tmp_path / "nope.npy", tmp_path / "o.kst")
    assert missing.returncode == 1 and "No such file" in missing.stderr
    assert run("compress", tmp_path / "in.npy").returncode == 2
    usage = [["compress", tmp_path / "in.npy", "o", "--scale", "13"],
             ["compress", tmp_path / "in.npy", "o", "--max-error", "1", "--snr", "3"],
             ["compress", tmp_path / "in.npy", "o", "--max-error", "1", "--scale", "8"], ["frobnicate"], []]
    for args in usage:  # argparse exits before any work: checked in-process
        with pytest.raises(SystemExit) as exit_info:
            main([str(a) for a in args])
        assert exit_info.value.code == 2, args


def test_info_prints_header_fields(tmp_path):
    x = np.linspace(-2.0, 3.0, 1000, dtype=np.float32)
    opts = kestrine.CompressionOptions(method="db4", scale=9, coder="arans")
    (tmp_path / "plain.kst").write_bytes(kestrine.compress_signal(x, opts))
    text = ok("info", tmp_path / "plain.kst").stdout
    for expected in ["method: db4", "levels: 6", "scale: 9", "coder: arans", "samples: 1000", "range: -2 .. 3",
                     "multiplier: 512 (2^9)", "ratio: "]:
        assert expected in text, expected
    wave_pcm(tmp_path / "st.wav", tone(800, 2), 16, rate=22050)
    ok("compress", tmp_path / "st.wav", tmp_path / "st.kst", "--coder", "deflate", "--quant-multiplier", "1000")
    text = ok("info", tmp_path / "st.kst").stdout
    for expected in ["2 channel(s) from wav (pcm16, 22050 Hz)", "channel 1:", "coder: deflate",
                     "multiplier: 1000 (explicit)", "samples: 800"]:
        assert expected in text, expected


def test_quality_target_and_bench(tmp_path):
    x = np.cumsum(np.random.default_rng(2).standard_normal(4000))
    np.save(tmp_path / "walk.npy", x)
    out = ok("compress", tmp_path / "walk.npy", tmp_path / "w.kst", "--snr", "40").stdout
    assert "trials" in out
    for bound in ("0.3", "1e-9") if residual.available() else ("0.3",):  # below the wavelet's error too
        out = ok("compress", tmp_path / "walk.npy", tmp_path / "w.kst", "--max-error", bound, "-f").stdout
        assert ("wavelet + residual" if residual.available() else "trials") in out
        ok("decompress", tmp_path / "w.kst", tmp_path / "w.npy", "-f")
        assert np.abs(np.load(tmp_path / "w.npy") - x).max() <= float(bound)
    # beyond the wavelet's reach the residual layer makes up the rest (without pcodec: refused)
    beyond = run("compress", tmp_path / "walk.npy", tmp_path / "w2.kst", "--snr", "400")
    if residual.available():
        assert beyond.returncode == 0 and "wavelet + residual" in beyond.stdout, beyond.stderr
    else:
        assert beyond.returncode == 1 and "no setting meets" in beyond.stderr
    table = ok("bench", tmp_path / "walk.npy", "--scale", "10").stdout.splitlines()
    assert table[1].split() == ["method", "coder", "ratio", "SNR", "dB", "max", "err", "comp", "MB/s", "dec", "MB/s"]
    rows = [line.split() for line in table[3:]]
    assert [(r[0], r[1]) for r in rows] == [(m, c) for m in ("cdf97", "cdf53", "db4", "sym4")
                                            for c in ("deflate", "arans", "cmodel")]


def test_progress_appears_only_for_slow_jobs():
    now = [0.0]
    stream = io.StringIO()
    with Progress(4, "work", stream=stream, clock=lambda: now[0], width=4, interactive=True) as bar:
        bar.advance()
        now[0] = 1.5
        bar.advance()
        bar.advance()
    assert stream.getvalue() == "\rwork [##..] 2/4\rwork [###.] 3/4\n"
    # not a terminal (a log, a pipe): plain lines, one a tenth of the work
    now[0], log = 0.0, io.StringIO()
    with Progress(40, "work", stream=log, clock=lambda: now[0]) as bar:
        bar.advance()
        now[0] = 1.5
        for _ in range(39):
            bar.advance()
    assert log.getvalue().splitlines() == [f"work: {n}/40" for n in (2, 4, 8, 12, 16, 20, 24, 28, 32, 36, 40)]
    quiet = io.StringIO()
    with Progress(2, "work", stream=quiet, clock=lambda: 5.0, enabled=False) as bar:
        bar.advance(2)
    fast = io.StringIO()
    with Progress(2, "work", stream=fast) as bar:
        bar.advance(2)
    assert quiet.getvalue() == fast.getvalue() == ""
