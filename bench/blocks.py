"""Block-wise archives: the size cost of block edges, and memory and speed
on a long recording.

    .venv/bin/python bench/blocks.py                 # all of it (a few minutes)
    .venv/bin/python bench/blocks.py --edges         # block-edge cost only
    .venv/bin/python bench/blocks.py --samples 5000000

Edges: every signal of bench/signals.py, 8 blocks of the default size,
archived as one block and as blocks of the default size. Long recording: a
float32 .npy of --samples samples of the ECG-like signal, compressed and
decompressed by the command-line tool at --jobs 1 and 2 (each run in a
fresh interpreter, which reports its peak RSS and its workers'), and
compressed with --snr 40. On a machine shared with other work, --repeat N
keeps the fastest of N runs.
"""
from __future__ import annotations

import argparse
import io
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))
sys.path.insert(0, str(ROOT / "bench"))

import signals  # noqa: E402
from kestrine_tools.blocks.plan import DEFAULT_BLOCK, Request, round_trip  # noqa: E402
from kestrine_tools.blocks.write import compress_file  # noqa: E402
from kestrine_tools.formats import MemorySource, Signal  # noqa: E402
from kestrine_tools.layout.archive import ArchiveHead, pack_tail  # noqa: E402
from kestrine_tools.signal.quality import Stats  # noqa: E402
from kestrine_tools.signal.record import compress_record  # noqa: E402
from kestrine_tools.signal.settings import Settings  # noqa: E402

# the command in a fresh interpreter, which reports its time and its own peak RSS (VmHWM)
_RUN = """
import json, sys, time
from kestrine_tools.cli import main
start = time.perf_counter()
code = main(sys.argv[1:])
seconds = time.perf_counter() - start
peak = next(int(line.split()[1]) for line in open("/proc/self/status") if line.startswith("VmHWM"))
print(json.dumps({"code": code, "seconds": seconds, "rss_mb": peak / 1024}))
"""


def _pss_kb(pid: int) -> int:
    """Proportional set size: pages shared with the other workers count once in all."""
    try:
        with open(f"/proc/{pid}/smaps_rollup") as status:
            return next((int(line.split()[1]) for line in status if line.startswith("Pss:")), 0)
    except OSError:
        return 0


def _cpu_seconds(pid: int) -> float:
    try:
        with open(f"/proc/{pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return 0.0


def _tree(root: int) -> list[int]:
    children: dict[int, list[int]] = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as stat:
                    parent = int(stat.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            children.setdefault(parent, []).append(int(entry))
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        found.append(pid)
        todo.extend(children.get(pid, []))
    return found


def archive(x: np.ndarray, block: int, step: float | None = None) -> tuple[int, float]:
    """Size and SNR of the archive of `x` in blocks; `step` fixes the
    quantisation step in the signal's units (the default scale 11 ties it
    to each block's range instead)."""
    out = io.BytesIO()
    if step is None:
        result = compress_file(MemorySource(Signal([x], "npy", "float32")), out, Request(), block=block)
        return out.tell(), result.channels[0].stats.measurement().snr
    records, stats = [], Stats()
    for start in range(0, x.size, block):
        part = x[start:start + block]
        options = Settings(quant_multiplier=float(np.float32(max(np.ptp(part), 1e-30) / step))).options()
        records.append(compress_record(part, options))
        stats.merge(round_trip(records[-1], part, "float32"))
    head = ArchiveHead("npy", "float32", 0, 1).pack()
    refs, at = [], len(head)
    for record, start in zip(records, range(0, x.size, block)):
        refs.append((at, min(block, x.size - start)))
        at += len(record)
    return len(head) + sum(map(len, records)) + len(pack_tail(len(head), at, [refs])), \
        stats.measurement().snr


def edges(blocks: int) -> None:
    n = blocks * DEFAULT_BLOCK
    print(f"block-edge cost: {n} samples, one block against blocks of {DEFAULT_BLOCK}")
    print("  same step: every block quantised with the step the whole signal gets at scale 11 (the cost of the "
          "edges and framing alone)")
    print("  default: scale 11 in every block, relative to the block's own range (finer where a block spans less)")
    print(f"{'signal':<12} {'one block':>10} {'same step':>10} {'cost':>8} {'default':>10} {'cost':>8} "
          f"{'SNR one':>8} {'SNR def':>8}")
    for name, make in signals.GENERATORS.items():
        x = make(n)
        whole, snr_whole = archive(x, n)
        same, _ = archive(x, DEFAULT_BLOCK, float(np.ptp(x)) / 2 ** 11)
        cut, snr_cut = archive(x, DEFAULT_BLOCK)
        print(f"{name:<12} {whole:>10} {same:>10} {100 * (same - whole) / whole:>7.3f}% {cut:>10} "
              f"{100 * (cut - whole) / whole:>7.3f}% {snr_whole:>8.1f} {snr_cut:>8.1f}", flush=True)


def cli(*args) -> dict:
    """Run the command: its time and peak RSS, and (sampled) the peak PSS of
    it and its workers together and the CPU time they used."""
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(filter(None, [str(ROOT), os.environ.get("PYTHONPATH")]))}
    process = subprocess.Popen([sys.executable, "-c", _RUN, *map(str, args)], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, env=env)
    total, cpu = 0, {}
    while process.poll() is None:
        tree = _tree(process.pid)
        total = max(total, sum(_pss_kb(pid) for pid in tree))
        cpu.update({pid: max(cpu.get(pid, 0.0), _cpu_seconds(pid)) for pid in tree})
        time.sleep(0.1)
    out, err = process.communicate()
    if process.returncode:
        raise SystemExit(err)
    result = json.loads(out.strip().splitlines()[-1])
    result["total_mb"], result["cpu"] = total / 1024, sum(cpu.values())
    return result


def long_recording(samples: int, repeat: int = 1) -> None:
    with tempfile.TemporaryDirectory(dir=os.environ.get("TMPDIR")) as folder:
        source = Path(folder) / "long.npy"
        np.save(source, signals.ecg(samples))
        megabytes = samples * 4 / 1e6
        print(f"long recording: {samples} float32 samples ({megabytes:.0f} MB), block {DEFAULT_BLOCK}, "
              f"{os.cpu_count()} cores")
        timings, cpu = {}, {}
        for jobs in (1, 2):
            packed = Path(folder) / f"long{jobs}.kst"
            for label, args in (("compress", ["compress", source, packed]),
                                ("decompress", ["decompress", packed, Path(folder) / f"back{jobs}.npy"])):
                r = min((cli(*args, "-q", "--jobs", jobs, "-f") for _ in range(repeat)), key=lambda r: r["seconds"])
                timings[label, jobs], cpu[label, jobs] = r["seconds"], r["cpu"]
                print(f"{label:<10} --jobs {jobs}: {r['seconds']:7.1f} s, {megabytes / r['seconds']:6.2f} MB/s, "
                      f"CPU {r['cpu']:.1f} s, peak RSS {r['rss_mb']:.0f} MB (PSS with its workers "
                      f"{r['total_mb']:.0f} MB), load average {os.getloadavg()[0]:.1f}", flush=True)
        same = (Path(folder) / "long1.kst").read_bytes() == (Path(folder) / "long2.kst").read_bytes()
        for label in ("compress", "decompress"):
            # with other work on the machine the wall clock says little: the CPU time says what the workers
            # added, and what two free cores would give
            print(f"{label}: --jobs 2 runs {timings[label, 1] / timings[label, 2]:.2f}x --jobs 1 (wall clock); "
                  f"CPU {cpu[label, 2] / cpu[label, 1]:.2f}x, so {2 * cpu[label, 1] / cpu[label, 2]:.2f}x on two "
                  f"idle cores")
        print(f"archives from --jobs 1 and 2 identical: {same}")
        for jobs in (1, 2):
            r = min((cli("compress", source, Path(folder) / f"snr{jobs}.kst", "-q", "--jobs", jobs, "--snr", 40, "-f")
                     for _ in range(repeat)), key=lambda r: r["seconds"])
            print(f"--snr 40 --jobs {jobs}: {r['seconds']:.1f} s, {r['seconds'] / timings['compress', jobs]:.2f}x "
                  f"one plain compress (wall clock), CPU {r['cpu'] / cpu['compress', jobs]:.2f}x, peak RSS "
                  f"{r['rss_mb']:.0f} MB", flush=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--edges", action="store_true", help="only the block-edge cost")
    parser.add_argument("--long", action="store_true", help="only the long recording")
    parser.add_argument("--samples", type=int, default=50_000_000)
    parser.add_argument("--edge-blocks", type=int, default=8)
    parser.add_argument("--repeat", type=int, default=1, help="best of N runs of each command (a busy machine)")
    args = parser.parse_args()
    start = time.perf_counter()
    if not args.long:
        edges(args.edge_blocks)
    if not args.edges:
        long_recording(args.samples, args.repeat)
    print(f"({time.perf_counter() - start:.0f} s)")


if __name__ == "__main__":
    main()
