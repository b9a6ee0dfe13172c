"""The fault table: the `kestrine` command under races, devices and pipes,
full disks, signals, killed workers, Ctrl-C at start-up and valid input at
the ends of the float range. Each case states the sound outcome; none is
an exit 0 over lost or changed data, an orphaned process or a traceback."""
import os
import shutil
import signal
import socket
import stat
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import signals  # noqa: E402
from kestrine_tools import cli  # noqa: E402
from kestrine_tools.blocks.workers import Workers  # noqa: E402
from kestrine_tools.cli import files  # noqa: E402
from kestrine_tools.errors import UnsupportedError  # noqa: E402
from kestrine_tools.numcodecs import Kestrine  # noqa: E402
from conftest import need_format_library, needs_pcodec  # noqa: E402
from test_tools_cli import COMMAND, ENV, ROOT, ok, run  # noqa: E402


def one_line(stderr: str, *texts: str) -> None:
    assert stderr.startswith("kestrine: error: ") and stderr.count("\n") == 1, stderr
    assert "Traceback" not in stderr and all(t in stderr for t in texts), stderr


def leftovers(folder) -> list[str]:
    return sorted(p.name for p in folder.iterdir() if p.name.endswith(".tmp"))


@pytest.fixture
def ecg(tmp_path):
    np.save(tmp_path / "x.npy", signals.ecg(3000))
    ok("compress", tmp_path / "x.npy", tmp_path / "x.kst", "-q")
    shutil.copy(ROOT / "tests" / "data" / "archive_v4_wfdb.kst", tmp_path / "wfdb.kst")
    return tmp_path


# A file appears under the output name while the command runs (another run's
# output, a file a user saved): without --force it is kept and the command
# fails naming it, leaving no other output (a WFDB record's signal files are
# taken back); with --force it is replaced, as asked.
RACES = [("compress", "x.npy", "out.kst"), ("decompress", "x.kst", "out.npy"), ("decompress", "x.kst", "out.csv"),
         ("decompress", "wfdb.kst", "out.hea")]


@pytest.mark.parametrize("command, source, output", RACES, ids=[r[2] for r in RACES])
@pytest.mark.parametrize("force", [False, True], ids=["kept", "force"])
def test_a_file_that_appears_meanwhile_is_never_replaced_without_force(ecg, monkeypatch, capsys, command, source,
                                                                       output, force):
    need_format_library(output)
    out, real_fsync = ecg / output, os.fsync

    def appear(fd):  # the output is complete and about to be published
        if not out.exists():
            out.write_bytes(b"saved meanwhile")
        return real_fsync(fd)

    monkeypatch.setattr(files.os, "fsync", appear)
    code = cli.main([command, str(ecg / source), str(out), "-q"] + (["--force"] if force else []))
    if force:
        assert code == 0 and out.read_bytes() != b"saved meanwhile"
    else:
        assert code == 1 and out.read_bytes() == b"saved meanwhile"
        one_line(capsys.readouterr().err, str(out), "appeared while this command ran", "--force")
        assert [p.name for p in ecg.iterdir() if p.name.startswith("out")] == [output]
    assert leftovers(ecg) == []


def _read_all(path, into: list) -> None:
    with open(path, "rb") as pipe:
        into.append(pipe.read())


# Devices and pipes are never replaced by regular files: with --force a
# character device or a named pipe is written into (a reader gets the whole
# output), without it they are refused like any existing file; a socket is
# refused even with --force; a full device names the output in its one line.
# The devices are made in the test's folder: a faulty tool must not replace
# the system's own /dev/null.
DEVICES = [("null", True, 0, None), ("null", False, 1, "exists and is a character device"),
           ("fifo", True, 0, None), ("fifo", False, 1, "exists and is a named pipe"),
           ("socket", True, 1, "is a socket"), ("full", True, 1, "cannot write (No space left")]
_DEVICE_NUMBERS = {"null": (1, 3), "full": (1, 7)}  # Linux's


@pytest.mark.parametrize("command", ["compress", "decompress"])
@pytest.mark.parametrize("target, force, code, text", DEVICES, ids=[f"{d[0]}-{d[1]}" for d in DEVICES])
def test_devices_and_pipes_are_written_into_or_refused_never_replaced(ecg, command, target, force, code, text):
    source = ecg / ("x.npy" if command == "compress" else "x.kst")
    wanted = ecg / ("x.kst" if command == "compress" else "back.npy")
    if command == "decompress":
        ok("decompress", source, wanted, "-q")
    path, reader, received = str(ecg / target), None, []
    if target in _DEVICE_NUMBERS:
        try:
            os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(*_DEVICE_NUMBERS[target]))
        except (OSError, AttributeError):
            pytest.skip("cannot make a device node here")
    elif target == "fifo":
        os.mkfifo(path)
        if force:
            reader = threading.Thread(target=_read_all, args=(path, received), daemon=True)
            reader.start()
    else:
        with socket.socket(socket.AF_UNIX) as server:
            server.bind(path)
    kind = stat.S_IFMT(os.stat(path).st_mode)
    result = run(command, source, path, "-q", *(["--force"] if force else []))
    assert result.returncode == code, result.stderr
    if text:
        one_line(result.stderr, path, text)
    assert stat.S_IFMT(os.stat(path).st_mode) == kind
    if reader is not None:
        reader.join(30)
        assert received == [wanted.read_bytes()]
    assert leftovers(ecg) == []


@pytest.fixture
def small_disk(tmp_path):
    """A 64 KiB file system (root only)."""
    disk = tmp_path / "disk"
    disk.mkdir()
    made = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(disk)], capture_output=True)
    if made.returncode != 0:
        pytest.skip("cannot mount a small file system here")
    yield disk
    subprocess.run(["umount", str(disk)], check=True)


# A full disk: exit 1 with one line naming the output, the old file whole,
# no temporary file left. (EDF and WFDB outputs go through their own writers.)
FULL = [("compress", ["--lossless"], "out.kst"), ("decompress", [], "out.npy"),
        ("decompress", ["--rate", "8000"], "out.wav"), ("decompress", [], "out.csv"), ("decompress", [], "out.f32")]


@needs_pcodec
@pytest.mark.parametrize("command, option, output", FULL, ids=[f[2] for f in FULL])
def test_a_full_disk_names_the_output_and_keeps_the_old_file(tmp_path, small_disk, command, option, output):
    rng = np.random.default_rng(3)
    np.save(tmp_path / "noise.npy", rng.standard_normal(40_000).astype(np.float32))  # 160 KB, barely compressible
    ok("compress", tmp_path / "noise.npy", tmp_path / "noise.kst", "--lossless", "-q")
    out = small_disk / output
    out.write_bytes(b"old")
    source = tmp_path / ("noise.npy" if command == "compress" else "noise.kst")
    result = run(command, source, out, "--force", "-q", *option)
    assert result.returncode == 1
    one_line(result.stderr, f"{out}: cannot write (No space left on device)")
    assert out.read_bytes() == b"old" and sorted(p.name for p in small_disk.iterdir()) == [output]


def _descendants(pid: int) -> list[int]:
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    parents[int(entry)] = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                pass
    found, frontier = [], [pid]
    while frontier:
        children = [p for p, parent in parents.items() if parent in frontier]
        found += children
        frontier = children
    return found


def _alive(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def _all_end(pids: list[int]) -> None:
    """Every process of `pids` ends within 10 s (those that do not are killed, then reported)."""
    deadline = time.monotonic() + 10
    while any(_alive(p) for p in pids) and time.monotonic() < deadline:
        time.sleep(0.1)
    left = [p for p in pids if _alive(p)]
    for pid in left:
        os.kill(pid, signal.SIGKILL)
    assert not left, f"outlived the process that started them: {left}"


# Signals while --jobs workers run. SIGTERM or SIGHUP: stopped like Ctrl-C
# (exit 143 or 129, one line, no output, no temporary file). SIGKILL of the command: nothing
# under the output name (only the hidden temporary file a SIGKILL cannot
# remove). A worker killed (as the system does for memory): exit 1 with one
# line. In every case no worker outlives the command.
SIGNALS = [("command", signal.SIGTERM, 128 + signal.SIGTERM, "stopped by SIGTERM"),
           ("command", signal.SIGHUP, 128 + signal.SIGHUP, "stopped by SIGHUP"),
           ("command", signal.SIGKILL, -signal.SIGKILL, None),
           ("worker", signal.SIGKILL, 1, "a worker process ended abruptly")]


@needs_pcodec
@pytest.mark.skipif(not os.path.isdir("/proc/self"), reason="finds workers through /proc")
@pytest.mark.parametrize("whom, number, code, text", SIGNALS, ids=[f"{s[1].name}-{s[0]}" for s in SIGNALS])
def test_signals_with_workers_leave_no_orphans_and_no_partial_output(tmp_path, whom, number, code, text):
    # long enough that the signal lands mid-work even on an idle machine (it
    # must not find the command restoring its handlers, or a worker gone)
    walk = np.cumsum(np.random.default_rng(4).standard_normal((8_000_000, 2)), axis=0).astype(np.float32)
    np.save(tmp_path / "long.npy", walk)
    out = tmp_path / "long.kst"
    process = subprocess.Popen(COMMAND + ["compress", str(tmp_path / "long.npy"), str(out), "--jobs", "2",
                                          "--lossless", "-q"], env=ENV, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 60
        while len(workers := _descendants(process.pid)) < 2 and process.poll() is None:
            assert time.monotonic() < deadline, "no workers started"
            time.sleep(0.05)
        time.sleep(0.3)
        os.kill(process.pid if whom == "command" else max(workers), number)
        _, stderr = process.communicate(timeout=60)
    finally:
        if process.poll() is None:
            process.kill()
    assert process.returncode == code, stderr
    if text:
        one_line(stderr, text)
        assert leftovers(tmp_path) == []
    assert not out.exists()
    _all_end(workers)


_FORK_SERVER_OWNER = """
import threading, time
from kestrine_tools.blocks.workers import Workers
if __name__ == "__main__":
    threading.Thread(target=time.sleep, args=(600,), daemon=True).start()  # a second thread: a fork server
    with Workers(2) as workers:
        for _ in workers.ordered(time.sleep, [0.5] * 1000):
            print("working", flush=True)
"""


@pytest.mark.skipif(not os.path.isdir("/proc/self"), reason="finds workers through /proc")
def test_workers_of_a_fork_server_end_with_their_owner(tmp_path):
    script = tmp_path / "owner.py"
    script.write_text(_FORK_SERVER_OWNER)
    owner = subprocess.Popen([sys.executable, str(script)], env=ENV, stdout=subprocess.PIPE, text=True)
    try:
        owner.stdout.readline()  # the workers run
        helpers = _descendants(owner.pid)  # the fork server, its workers, the resource tracker
        owner.kill()
        owner.wait(30)
    finally:
        if owner.poll() is None:
            owner.kill()
    _all_end(helpers)


def test_a_killed_worker_is_one_clear_error():
    with Workers(2) as workers, pytest.raises(UnsupportedError, match="a worker process ended abruptly"):
        list(workers.ordered(os._exit, [3] * 8))


def test_ctrl_c_during_start_up_is_one_line(tmp_path):
    # Ctrl-C while the codec module is imported (the slow part of starting)
    (tmp_path / "kestrine.py").write_text("raise KeyboardInterrupt\n")
    # in front of whatever path finds the tools here (the armhf run has its own)
    env = {**ENV, "PYTHONPATH": os.pathsep.join(filter(None, [str(tmp_path), ENV.get("PYTHONPATH")]))}
    result = subprocess.run(COMMAND + ["info", "x.kst"], capture_output=True, text=True, env=env, timeout=120)
    assert result.returncode == 130 and result.stderr == "kestrine: error: interrupted\n"


_RNG = np.random.default_rng(5)
# float64 signals at the ends of the range, valid input every one: each
# bound is met, and nothing is printed but the result.
EXTREMES = {
    "subnormal": _RNG.standard_normal(5000) * 1e-310,
    "spans the range": np.linspace(-1, 1, 5000) * 1.7e308,
    "near the top": _RNG.standard_normal(5000) * 1e307,
}
BOUNDS = [("subnormal", ["--max-error", "1e-3"], 1e-3), ("subnormal", ["--max-error", "1e300"], 1e300),
          ("subnormal", ["--max-relative-error", "1e-3"], None), ("spans the range", ["--max-error", "1e-3"], 1e-3),
          ("spans the range", ["--snr", "40"], None), ("near the top", ["--max-relative-error", "1e-3"], None),
          ("near the top", ["--lossless"], 0.0)]


@needs_pcodec
@pytest.mark.parametrize("name, option, bound", BOUNDS, ids=[f"{b[0]} {' '.join(b[1])}" for b in BOUNDS])
def test_float64_at_the_ends_of_the_range_is_compressed_within_its_bound(tmp_path, name, option, bound):
    samples = EXTREMES[name]
    np.save(tmp_path / "x.npy", samples)
    result = ok("compress", tmp_path / "x.npy", tmp_path / "x.kst", "-q", *option)
    # nothing but the warning that a bound beyond the signal's range earns
    assert all("is larger than the range of the signal" in line for line in result.stderr.splitlines())
    ok("decompress", tmp_path / "x.kst", tmp_path / "y.npy", "-q")
    restored = np.load(tmp_path / "y.npy")
    assert restored.dtype == np.float64 and np.isfinite(restored).all()
    if bound is not None:
        assert np.max(np.abs(restored - samples)) <= bound


@needs_pcodec
@pytest.mark.parametrize("name", list(EXTREMES))
@pytest.mark.parametrize("bound", [0.0, 1e-300, 1e-3, 1e300])
def test_the_codec_meets_any_bound_at_the_ends_of_the_range(name, bound):
    samples = EXTREMES[name].reshape(1000, 5)
    codec = Kestrine(max_error=bound) if bound else Kestrine(lossless=True)
    restored = codec.decode(codec.encode(samples))
    assert np.isfinite(restored).all() and np.max(np.abs(restored - samples)) <= bound
