"""Block-wise archives: the bytes do not depend on --jobs, ranges decode
only what they need and equal a full decode, memory does not grow with the
file, quality targets hold over the whole file, interruption leaves nothing."""
import io
import math
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parents[2]

import signals  # noqa: E402
from kestrine_tools import read_range  # noqa: E402
from kestrine_tools.blocks import plan, read, workers, write  # noqa: E402
from kestrine_tools.signal import residual  # noqa: E402
from kestrine_tools.signal.quality import Stats  # noqa: E402
from kestrine_tools.cli import main  # noqa: E402
from kestrine_tools.formats import MemorySource, Signal, read_signal  # noqa: E402
from kestrine_tools.blocks.archive import read_archive  # noqa: E402
from test_tools_cli import ENV, ok, wave_pcm  # noqa: E402

BLOCK = 4096
FRAMES = 16 * BLOCK + 1000  # a short last block


@pytest.fixture(scope="module")
def two_channels(tmp_path_factory):
    """A 2-channel float64 .npy of 17 blocks (NaN and a glitch in some) and its archive."""
    folder = tmp_path_factory.mktemp("blocks")
    x = np.stack([signals.ecg(FRAMES), np.linspace(-3, 3, FRAMES) ** 3], axis=1).astype(np.float64)
    x[[5, BLOCK, 9 * BLOCK + 7], 0] = [np.nan, np.inf, 1e6]
    np.save(folder / "x.npy", x)
    assert main(["compress", str(folder / "x.npy"), str(folder / "x.kst"), "--block", str(BLOCK), "-q",
                 "--jobs", "1"]) == 0
    assert main(["decompress", str(folder / "x.kst"), str(folder / "full.npy"), "-q", "--jobs", "1"]) == 0
    return folder, x


@pytest.mark.parametrize("threads", [False, True], ids=["processes", "threads"])
def test_jobs_do_not_change_the_bytes(two_channels, monkeypatch, threads):
    folder, _ = two_channels
    # threads are what a build without the interpreter lock uses
    monkeypatch.setattr(workers, "threads_run_in_parallel", lambda: threads)
    assert main(["compress", str(folder / "x.npy"), str(folder / "x2.kst"), "--block", str(BLOCK), "-q", "--jobs",
                 "2", "-f"]) == 0
    assert (folder / "x2.kst").read_bytes() == (folder / "x.kst").read_bytes()
    archive = read_archive((folder / "x.kst").read_bytes())
    assert [len(c) for c in archive.blocks] == [17, 17]
    assert [r.header.sample_count for r in archive.blocks[1]] == [BLOCK] * 16 + [1000]
    ok("decompress", folder / "x.kst", folder / "j2.npy", "--jobs", "2", "-f")
    assert (folder / "j2.npy").read_bytes() == (folder / "full.npy").read_bytes()


RANGES = [(0, 1), (BLOCK - 1, BLOCK + 1), (3 * BLOCK - 10, 5 * BLOCK + 10), (0, BLOCK), (FRAMES - 5, FRAMES),
          (FRAMES - 1, None), (16 * BLOCK, None), (0, None)]


@pytest.mark.parametrize("start, stop", RANGES)
def test_range_equals_the_same_slice_of_a_full_decode(two_channels, start, stop):
    folder, x = two_channels
    expected = np.load(folder / "full.npy")[start:stop]
    parts = read_range(folder / "x.kst", start, stop)
    np.testing.assert_array_equal(np.stack(parts, axis=1), expected)
    out = folder / f"r{start}_{stop}.npy"
    assert main(["decompress", str(folder / "x.kst"), str(out), "--range", f"{start}:{stop or ''}", "-q"]) == 0
    np.testing.assert_array_equal(np.load(out), expected)


def test_range_decodes_only_the_blocks_it_needs(two_channels, monkeypatch):
    folder, _ = two_channels
    decoded = []
    real = read.decode
    monkeypatch.setattr(read, "decode", lambda record, fmt: decoded.append(1) or real(record, fmt))
    read_range(folder / "x.kst", BLOCK - 1, BLOCK + 1)
    assert len(decoded) == 4  # blocks 0 and 1 of two channels


@pytest.mark.parametrize("span, message", [("5:5", "argument --range"), ("x:3", "argument --range"),
                                           ("-1:3", "selects no samples"), (f"{FRAMES}:", "starts past the end"),
                                           ("1s:", "no sample rate"), ("3:2", "argument --range")])
def test_bad_ranges_are_one_line_errors(two_channels, capsys, span, message):
    folder, _ = two_channels
    code = None
    try:
        code = main(["decompress", str(folder / "x.kst"), str(folder / "bad.npy"), "--range", span])
    except SystemExit as exit_info:
        code = exit_info.code
    assert code in (1, 2) and message in capsys.readouterr().err
    assert not (folder / "bad.npy").exists()


def test_damage_and_newer_versions_are_named(two_channels, capsys):
    folder, _ = two_channels
    data = (folder / "x.kst").read_bytes()
    index_offset = int.from_bytes(data[-16:-8], "little")
    damaged = bytearray(data)
    damaged[index_offset - 40] ^= 1  # in channel 1's last block
    newer = bytearray(data)
    newer[4] = 5
    bad, out = folder / "bad.kst", str(folder / "o.npy")
    for content, message in ((damaged, "channel 1, block 16: checksum mismatch"),
                             (newer, "unsupported archive version 5")):
        bad.write_bytes(bytes(content))
        for args in (["verify", str(bad)], ["decompress", str(bad), out]):
            assert main(args) == 1
            assert message in capsys.readouterr().err
    # a range clear of the damaged block decodes as asked
    bad.write_bytes(bytes(damaged))
    np.testing.assert_array_equal(np.stack(read_range(bad, 0, 10), axis=1), np.load(folder / "full.npy")[:10])
    assert not os.path.exists(out)


@pytest.mark.parametrize("out, extra", [("part.wav", []), ("part.csv", []), ("part.f32", [])])
def test_ranges_into_other_formats(tmp_path, out, extra):
    wave_pcm(tmp_path / "a.wav", np.stack([signals.speech(3 * BLOCK)] * 2, axis=1).astype(np.float64), 16)
    ok("compress", tmp_path / "a.wav", tmp_path / "a.kst", "--block", BLOCK, "-q")
    ok("decompress", tmp_path / "a.kst", tmp_path / "full.wav", "-q")
    ok("decompress", tmp_path / "a.kst", tmp_path / out, "--range", f"{BLOCK - 3}:{2 * BLOCK + 3}", "-q", *extra)
    full = read_signal(tmp_path / "full.wav").samples[BLOCK - 3:2 * BLOCK + 3]
    part = read_signal(tmp_path / out).samples
    if out.endswith(".f32"):
        part = part.reshape(-1, 2)
    # WAV gives the PCM steps back; other formats the decoded floats, which round to them
    np.testing.assert_allclose(part, full, rtol=0, atol=0 if out.endswith(".wav") else 2.0 ** -15)


def test_version_3_csv_archive_keeps_its_time_column_and_ranges_slice_it(tmp_path):
    source = ROOT / "tests" / "data" / "archive_v3_time.csv"
    packed = ROOT / "tests" / "data" / "archive_v3_time.kst"
    assert read_archive(packed.read_bytes()).version == 3
    ok("decompress", packed, tmp_path / "back.csv", "--range", "50:120")
    original, restored = read_signal(source), read_signal(tmp_path / "back.csv")
    np.testing.assert_array_equal(restored.exact[0], original.exact[0][50:120])
    assert np.abs(restored.columns[0] - original.columns[0][50:120]).max() <= 4 * 2 * 2.0 ** -11


def _peak_rss_mb(args) -> float:
    """Peak RSS of a fresh interpreter running the command (VmHWM: not inherited from this process)."""
    code = ("import sys; from kestrine_tools.cli import main; assert main(sys.argv[1:]) == 0; "
            "print(next(l.split()[1] for l in open('/proc/self/status') if l.startswith('VmHWM')))")
    done = subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True, text=True, env=ENV,
                          timeout=300)
    assert done.returncode == 0, done.stderr
    return int(done.stdout.split()[-1]) / 1024


@pytest.mark.skipif(not Path("/proc/self/status").exists(), reason="reads VmHWM from /proc")
def test_streaming_memory_does_not_grow_with_the_file(tmp_path):
    """16 blocks take no more memory than 2: the input is read and the output
    written a block at a time. (Compressed as one block, the 16-block file
    takes 11 MB more than the 2-block one; streamed, 0.3 MB.)"""
    block = 1 << 16
    peaks = {}
    for count in (2, 16):
        np.save(tmp_path / f"in{count}.npy", signals.random_walk(count * block))
        args = ["--jobs", "1", "-q"]
        compress = _peak_rss_mb(["compress", tmp_path / f"in{count}.npy", tmp_path / f"c{count}.kst",
                                 "--block", block, *args])
        decompress = _peak_rss_mb(["decompress", tmp_path / f"c{count}.kst", tmp_path / f"out{count}.npy", *args])
        peaks[count] = compress, decompress
    grown = [peaks[16][i] - peaks[2][i] for i in range(2)]
    assert max(grown) < 4, (peaks, "MB")


def test_quality_targets_hold_over_the_whole_file(tmp_path):
    # the amplitude grows along the file, and a loud burst lies between the stretches the search sees:
    # the settings found there miss on the burst's blocks
    n = 24 * BLOCK
    x = signals.ecg(n).astype(np.float64) * np.linspace(0.2, 2.0, n)
    x[3 * BLOCK:5 * BLOCK] *= 8
    np.save(tmp_path / "x.npy", x)
    text = ok("compress", tmp_path / "x.npy", tmp_path / "e.kst", "--block", BLOCK, "--max-error", "0.01").stdout
    # the residual layer meets a max error on every block by construction; without
    # pcodec the settings are searched, and blocks that miss get their own
    assert ("wavelet + residual" in text) if residual.available() else \
        ("trials on" in text and "searched on their own" in text)
    ok("decompress", tmp_path / "e.kst", tmp_path / "e.npy")
    assert np.abs(np.load(tmp_path / "e.npy") - x).max() <= 0.01
    for snr in (30.0, 45.0):
        text = ok("compress", tmp_path / "x.npy", tmp_path / "s.kst", "--block", BLOCK, "--snr", snr, "-f").stdout
        ok("decompress", tmp_path / "s.kst", tmp_path / "s.npy", "-f")
        error = np.load(tmp_path / "s.npy") - x
        direct = 10 * math.log10(np.sum((x - x.mean()) ** 2) / np.dot(error, error))
        reported = float(text.split("SNR ")[1].split(" dB")[0])
        assert direct >= snr and abs(direct - reported) < 0.05


def test_whole_file_snr_is_merged_from_the_blocks():
    rng = np.random.default_rng(4)
    x, y = rng.standard_normal(3000) * 5 + 100, rng.standard_normal(3000) * 0.01
    merged = Stats()
    for start in (0, 1000, 2500):
        stop = {0: 1000, 1000: 2500, 2500: 3000}[start]
        part = x[start:stop]
        error = y[start:stop]
        centred = part - part.mean()
        merged.merge(Stats(part.size, part.mean(), float(centred @ centred), float(error @ error),
                                  float(np.abs(error).max())))
    centred = x - x.mean()
    assert merged.measurement().snr == pytest.approx(10 * math.log10((centred @ centred) / (y @ y)), abs=1e-9)
    assert merged.measurement().max_error == np.abs(y).max()


def test_interruption_stops_within_a_block_and_leaves_no_output(tmp_path, monkeypatch):
    np.save(tmp_path / "in.npy", signals.random_walk(10 * BLOCK))
    (tmp_path / "out.kst").write_bytes(b"old")
    calls = []
    real = write.encode_block

    def interrupted(*args):
        calls.append(1)
        if len(calls) == 3:
            raise KeyboardInterrupt
        return real(*args)

    monkeypatch.setattr(write, "encode_block", interrupted)
    assert main(["compress", str(tmp_path / "in.npy"), str(tmp_path / "out.kst"), "--block", str(BLOCK),
                 "--jobs", "1", "-f", "-q"]) == 130
    assert len(calls) == 3
    assert (tmp_path / "out.kst").read_bytes() == b"old"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.npy", "out.kst"]


def test_every_source_streams_the_same_archive(tmp_path):
    """A file read a block at a time gives the archive the same samples held in memory give."""
    x = signals.ecg(5 * BLOCK + 17)
    np.save(tmp_path / "x.npy", x)
    ok("compress", tmp_path / "x.npy", tmp_path / "x.kst", "--block", BLOCK, "-q")
    out = io.BytesIO()
    write.compress_file(MemorySource(Signal([x], "npy", "float32", meta={"npy": {"ndim": 1, "time_axis": 0}})),
                         out, plan.Request(), block=BLOCK)
    assert out.getvalue() == (tmp_path / "x.kst").read_bytes()


def test_fortran_and_channel_major_npy_stream_back_in_their_layout(tmp_path):
    x = np.asfortranarray(np.stack([signals.sines(2 * BLOCK + 5), signals.steps(2 * BLOCK + 5)], axis=1))
    y = np.ascontiguousarray(x.T)  # (2, N): time along axis 1
    for name, array in (("f.npy", x), ("t.npy", y)):
        np.save(tmp_path / name, array)
        ok("compress", tmp_path / name, tmp_path / f"{name}.kst", "--block", BLOCK, "-q")
        ok("decompress", tmp_path / f"{name}.kst", tmp_path / f"back_{name}", "-q")
        back = np.load(tmp_path / f"back_{name}")
        assert back.shape == array.shape
        assert np.abs(back - array).max() <= 4 * np.ptp(array) * 2.0 ** -11
    assert os.path.getsize(tmp_path / "back_t.npy") == os.path.getsize(tmp_path / "t.npy")
