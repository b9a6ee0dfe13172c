"""Reading a CSV table: seconds and peak memory of `read_csv`, this tree
against another checkout's (alternated, in one run: the machine is noisy).

    python bench/csv_read.py [--rows N] [--baseline OTHER_CHECKOUT] [--repeat K]

The table is a time column, a float column with 4 decimals and an integer
column, the shape of an exported recording. Each run is a fresh process, so
its peak RSS is its own.
"""
from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
_RUN = """
import resource, sys, time
from kestrine_tools.formats.csv import read_csv
data = open(sys.argv[1], "rb").read()
start = time.perf_counter()
signal = read_csv(data)
print(time.perf_counter() - start, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""


def table(path: Path, rows: int) -> None:
    t = (np.arange(rows) / 250.0).tolist()
    a = (np.sin(np.arange(rows) / 9.0) * 1000).tolist()
    b = np.rint(np.cos(np.arange(rows) / 7.0) * 300).astype(np.int64).tolist()
    with open(path, "w") as out:
        out.write("time,a,b\n")
        for i in range(0, rows, 1 << 16):
            out.write("".join(f"{t[j]!r},{a[j]:.4f},{b[j]}\n" for j in range(i, min(i + (1 << 16), rows))))


def once(tree: Path, path: Path) -> tuple[float, int]:
    env = {**os.environ, "PYTHONPATH": str(tree)}
    out = subprocess.run([sys.executable, "-c", _RUN, str(path)], env=env, check=True, capture_output=True, text=True)
    seconds, kb = out.stdout.split()
    return float(seconds), int(kb)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--baseline", type=Path, help="another checkout to compare against")
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    trees = {"this": ROOT} | ({"baseline": args.baseline} if args.baseline else {})
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "table.csv"
        table(path, args.rows)
        size = path.stat().st_size
        runs = {name: [] for name in trees}
        for _ in range(args.repeat):
            for name, tree in trees.items():
                runs[name].append(once(tree, path))
    print(f"{args.rows} rows x 3 columns, {size} bytes")
    for name, results in runs.items():
        seconds = statistics.median(r[0] for r in results)
        print(f"{name:9s} {seconds:7.2f} s (median of {len(results)})  peak RSS {max(r[1] for r in results) / 1024:.0f} MB")
    if len(runs) == 2:
        ratio = statistics.median(r[0] for r in runs["this"]) / statistics.median(r[0] for r in runs["baseline"])
        print(f"time this / baseline: {ratio:.2f}")


if __name__ == "__main__":
    main()
