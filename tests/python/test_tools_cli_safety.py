"""The `kestrine` command never loses an input or an output, reports what it
wrote honestly, and answers every mistake with one line and the right code."""
import math
import os
import shutil
import struct
import subprocess
import zlib

import numpy as np
import pytest

import kestrine

import signals  # noqa: E402
from kestrine_tools import cli  # noqa: E402
from kestrine_tools.cli import files  # noqa: E402
from kestrine_tools.formats import read_signal  # noqa: E402
from kestrine_tools.blocks.archive import write_archive  # noqa: E402
from kestrine_tools.signal.prepare import prepare  # noqa: E402
from kestrine_tools.signal.record import encode_record  # noqa: E402
from kestrine_tools.signal.quality import measure  # noqa: E402
from kestrine_tools.signal.tune import options_for  # noqa: E402
from test_tools_cli import COMMAND, ENV, ok, run, tone, wave_pcm  # noqa: E402


@pytest.fixture
def victim(tmp_path):
    path = tmp_path / "victim.npy"
    np.save(path, signals.ecg(3000))
    return path


def test_output_never_replaces_the_input(tmp_path, victim, monkeypatch):
    before = victim.read_bytes()
    (tmp_path / "link.npy").symlink_to(victim)
    os.link(victim, tmp_path / "hard.npy")
    ok("compress", victim, tmp_path / "a.kst", "-q")
    monkeypatch.chdir(tmp_path)
    cases = [("compress", "victim.npy", "victim.npy"), ("compress", "victim.npy", "./victim.npy"),
             ("compress", "victim.npy", "link.npy"), ("compress", "link.npy", str(victim)),
             ("compress", "victim.npy", "hard.npy"), ("compress", "victim.npy", "../" + tmp_path.name + "/victim.npy"),
             ("decompress", "a.kst", "a.kst"), ("decompress", "a.kst", "./a.kst")]
    for command in cases:
        for force in ([], ["--force"]):
            result = run(*command, *force)
            assert result.returncode == 1, command
            assert "the output is the input file" in result.stderr and result.stderr.count("\n") == 1
    assert victim.read_bytes() == before


def test_existing_output_needs_force(tmp_path, victim):
    out = tmp_path / "out.kst"
    out.write_bytes(b"precious")
    result = run("compress", victim, out)
    assert result.returncode == 1 and "exists (use --force" in result.stderr
    assert out.read_bytes() == b"precious"
    os.chmod(out, 0o640)
    ok("compress", victim, out, "--force", "-q")
    assert out.read_bytes()[:4] == b"KSTM" and os.stat(out).st_mode & 0o777 == 0o640
    back = tmp_path / "back.npy"
    back.write_bytes(b"old")
    assert run("decompress", out, back).returncode == 1 and back.read_bytes() == b"old"
    ok("decompress", out, back, "-f")
    assert [p.name for p in tmp_path.iterdir() if p.name.endswith(".tmp")] == []


@pytest.mark.parametrize("where", ["write", "fsync", "replace"])
def test_interrupted_write_leaves_the_old_file(tmp_path, victim, monkeypatch, where):
    out = tmp_path / "out.kst"
    out.write_bytes(b"old archive")

    def interrupt(*args, **kwargs):
        raise KeyboardInterrupt

    if where == "write":
        real_fdopen = os.fdopen

        class Half:
            def __init__(self, *a, **k):
                self.file = real_fdopen(*a, **k)

            def __enter__(self):
                return self

            def __exit__(self, *exc):
                self.file.close()

            def write(self, data):
                self.file.write(data[:len(data) // 2])
                raise KeyboardInterrupt

        monkeypatch.setattr(files.os, "fdopen", Half)
    else:
        monkeypatch.setattr(files.os, where, interrupt)
    assert cli.main(["compress", str(victim), str(out), "--force", "-q"]) == 130
    assert out.read_bytes() == b"old archive"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out.kst", "victim.npy"]


def test_snr_agrees_between_cli_tune_and_a_direct_computation(tmp_path):
    counts = np.round(200 * signals.ecg(20_000).astype(np.float64)) + 1024  # an ECG in ADC counts
    np.save(tmp_path / "adc.npy", counts)
    text = ok("compress", tmp_path / "adc.npy", tmp_path / "adc.kst", "--snr", "40").stdout
    reported = float(text.split("SNR ")[1].split(" dB")[0])
    ok("decompress", tmp_path / "adc.kst", tmp_path / "back.npy")
    restored = np.load(tmp_path / "back.npy")
    error = restored - counts
    centred = counts - counts.mean()
    direct = 10 * math.log10(np.dot(centred, centred) / np.dot(error, error))
    assert direct >= 40 and abs(direct - reported) < 0.05
    assert abs(measure(counts, restored).snr - direct) < 1e-9
    # the offset does not count as signal: 40 dB asked is 40 dB of the ECG itself
    tuned = options_for(counts, snr=40)
    assert 40 <= tuned.snr < 46
    bench = ok("bench", tmp_path / "adc.npy", "--scale", "11").stdout
    assert "SNR of the mean-removed signal" in bench


@pytest.mark.parametrize("bits, target", [(8, 0), (8, 2), (16, 60), (16, 30)])
def test_max_error_holds_on_the_pcm_file_written(tmp_path, bits, target):
    # --max-error on PCM is in counts
    if target == 0:
        pytest.importorskip("pcodec")
    wave_pcm(tmp_path / "a.wav", tone(6000), bits)
    text = ok("compress", tmp_path / "a.wav", tmp_path / "a.kst", "--max-error", target).stdout
    ok("decompress", tmp_path / "a.kst", tmp_path / "b.wav")
    original, restored = read_signal(tmp_path / "a.wav").samples, read_signal(tmp_path / "b.wav").samples
    error = np.abs(restored - original).max() * 2 ** (bits - 1)
    assert error <= target and (target == 0 or error > target / 4)  # counts, not fractions of full scale
    assert float(text.split("max error ")[1].split(" counts")[0]) == error


def test_report_is_measured_on_what_was_written(tmp_path):
    wave_pcm(tmp_path / "a.wav", tone(8000, 2), 16)
    text = ok("compress", tmp_path / "a.wav", tmp_path / "a.kst").stdout
    ratio = float(text.split("ratio ")[1].split()[0])
    assert abs(ratio - os.path.getsize(tmp_path / "a.wav") / os.path.getsize(tmp_path / "a.kst")) < 0.01
    ok("decompress", tmp_path / "a.kst", tmp_path / "b.wav")
    original, restored = read_signal(tmp_path / "a.wav").samples, read_signal(tmp_path / "b.wav").samples
    reported = float(text.split("max error ")[1].split(" counts")[0])
    assert reported == pytest.approx(np.abs(restored - original).max() * 2 ** 15, rel=1e-3)


def _container(count, payload=18):
    header = struct.pack("<4sBB2s4sBBBBIfffIf12s", b"KSTR", 1, 2, b"f3", b"cf97", 4, 11, 0, 0, count,
                         0.0, 1.0, 0.0, payload, 0.0, bytes(12))
    return header + bytes(payload)


def _archive_with_rate(rate):
    ones = np.ones(16, np.float32)
    blob = bytearray(write_archive("npy", "float32", 0, [encode_record(kestrine.compress_signal(ones), prepare(ones))]))
    struct.pack_into("<d", blob, 12, rate)
    struct.pack_into("<I", blob, 20, zlib.crc32(bytes(blob[:20])))
    return bytes(blob)


# (files to create, command, exit code, text the one line holds)
FAILURES = [
    ({"big.kstr": _container(1 << 30)}, ["decompress", "big.kstr", "o.npy"], 1, "claims 1073741824 samples"),
    ({"big.kstr": _container(1 << 30)}, ["verify", "big.kstr"], 1, "claims 1073741824 samples"),
    ({"rate.kst": _archive_with_rate(1 << 31)}, ["decompress", "rate.kst", "o.wav"], 1, "too high for a WAV"),
    ({"x.npy": "ecg"}, ["decompress", "x.kst", "o.wav", "--rate", "2000000000"], 1, "too high for a WAV"),
    ({"x.npy": "ecg"}, ["decompress", "x.kst", "o.wav", "--rate", "0"], 2, "argument --rate"),
    ({"x.npy": "ecg"}, ["compress", "x.npy", "o.kst", "--max-error", "-1"], 2, "argument --max-error"),
    ({"x.npy": "ecg"}, ["compress", "x.npy", "o.kst", "--max-error", "nan"], 2, "argument --max-error"),
    ({"x.npy": "ecg"}, ["compress", "x.npy", "o.kst", "--snr", "inf"], 2, "argument --snr"),
    ({"x.npy": "ecg"}, ["compress", "x.npy", "o.kst", "--quant-multiplier", "0"], 2, "--quant-multiplier"),
    ({"x.npy": "ecg"}, ["bench", "x.npy", "--repeat", "0"], 2, "argument --repeat"),
    ({"x.npy": "ecg"}, ["compress", "x.npy", ""], 2, "the output file name is empty"),
    ({"x.npy": "ecg"}, ["compress", "", "o.kst"], 2, "the input file name is empty"),
    ({"x.npy": "ecg"}, ["compress", "x.npy"], 2, "required: OUT"),
    ({}, [], 2, "required: COMMAND"),
    ({"x.npy": "ecg"}, ["compress", "x.npy", "missing/o.kst"], 1, "missing/o.kst"),
    ({"x.npy": "ecg"}, ["compress", "x.npy", "."], 1, "is a directory"),
    ({"e.kst": b""}, ["decompress", "e.kst", "o.npy"], 1, "e.kst: the file is empty"),
    ({"t.txt": b"1\n2\n"}, ["compress", "t.txt", "o.kst"], 1, "unknown input type"),
    ({"j.kst": b"junk"}, ["verify", "j.kst"], 1, "not a Kestrine archive"),
]


@pytest.mark.parametrize("made, command, code, text", FAILURES, ids=[" ".join(f[1])[:40] or "none" for f in FAILURES])
def test_every_failure_is_one_line(tmp_path, made, command, code, text):
    for name, content in made.items():
        if content == "ecg":
            np.save(tmp_path / name, signals.ecg(2000))
            ok("compress", tmp_path / name, tmp_path / "x.kst", "-q")
        else:
            (tmp_path / name).write_bytes(content)
    result = subprocess.run(COMMAND + command, capture_output=True, text=True, env=ENV, cwd=tmp_path, timeout=120)
    assert result.returncode == code, result.stderr
    assert result.stderr.startswith("kestrine: error: ") and result.stderr.count("\n") == 1, result.stderr
    assert text in result.stderr and "Traceback" not in result.stderr
    assert not (tmp_path / "o.npy").exists() and not (tmp_path / "o.wav").exists()


def test_small_conveniences(tmp_path, victim):
    assert ok("--version").stdout.startswith("kestrine ")
    result = ok("compress", victim, tmp_path / "out.wav", "-q")
    assert result.stderr == f"kestrine: warning: {tmp_path / 'out.wav'} will hold a Kestrine archive, not a WAV " \
                            f"file (decompress turns it back)\n"
    assert "checksums match" in ok("verify", tmp_path / "out.wav").stdout
    # a reader that stops early ends the command quietly
    if shutil.which("head") is None or not os.path.exists("/bin/sh"):
        return  # a bare test root without a shell
    shell = subprocess.run(" ".join(f"'{c}'" for c in COMMAND) + f" info '{tmp_path / 'out.wav'}' | head -1",
                           shell=True, capture_output=True, text=True, env=ENV, timeout=120)
    assert shell.stdout.startswith("archive version 4") and shell.stderr == ""


def test_fill_value_from_the_command_line(tmp_path):
    x = signals.ecg(4000).astype(np.float64)
    x[::500] = -9999.0
    np.save(tmp_path / "f.npy", x)
    ok("compress", tmp_path / "f.npy", tmp_path / "f.kst", "--fill-value", "-9999")
    assert "stored exactly: 8 samples" in ok("info", tmp_path / "f.kst").stdout
    ok("decompress", tmp_path / "f.kst", tmp_path / "g.npy")
    restored = np.load(tmp_path / "g.npy")
    np.testing.assert_array_equal(restored[::500], -9999.0)
    keep = x != -9999.0
    assert np.abs(restored[keep] - x[keep]).max() <= 4 * np.ptp(x[keep]) * 2.0 ** -11


def test_relative_error_is_relative_to_the_samples_not_stored_exactly(tmp_path):
    x = signals.ecg(4000).astype(np.float32)
    x[123] = 1e38
    np.save(tmp_path / "o.npy", x)
    ok("compress", tmp_path / "o.npy", tmp_path / "o.kst", "--max-relative-error", "1e-3")
    ok("decompress", tmp_path / "o.kst", tmp_path / "p.npy")
    restored = np.load(tmp_path / "p.npy")
    keep = np.arange(x.size) != 123
    assert restored[123] == x[123]
    assert np.abs(restored[keep] - x[keep]).max() <= 1e-3 * np.ptp(x[keep])
