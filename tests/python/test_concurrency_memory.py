"""Many threads at once, and long loops, behave like a single serial run."""
import subprocess
import sys
import threading
import tracemalloc

import numpy as np
import pytest

import kestrine
from conftest import CODERS, METHODS, signal

O = kestrine.CompressionOptions


def jobs():
    cases = []
    for i in range(24):
        opts = O(method=METHODS[i % 4], coder=CODERS[(i // 4) % 4], scale=6 + i % 7)
        cases.append((signal(200 + 97 * i, seed=i, dtype=np.float64 if i % 3 == 0 else np.float32),
                      opts))
    return cases


def run(case):
    data, opts = case
    container = kestrine.compress_signal(data, opts)
    return container, kestrine.decompress_signal(container).tobytes()


def test_threads_match_serial_results():
    cases = jobs()
    expected = [run(case) for case in cases]
    results = {}
    barrier = threading.Barrier(8)
    errors = []

    def worker(k):
        try:
            barrier.wait()
            for round_ in range(3):
                for i in range(k, len(cases), 8):
                    results[(i, round_)] = run(cases[i])
        except BaseException as e:  # noqa: BLE001 - surfaced below
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    for (i, _), value in results.items():
        assert value == expected[i], i
    assert len(results) == 3 * len(cases)


def test_threads_share_one_options_object_and_race_on_first_errors():
    opts = O(coder="arans")
    data = signal(300)
    expected = kestrine.compress_signal(data, opts)
    out = []

    def worker():
        for _ in range(20):
            out.append(kestrine.compress_signal(data, opts) == expected)
            with pytest.raises(ValueError):
                kestrine.compress_signal([1.0])

    threads = [threading.Thread(target=worker) for _ in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert out == [True] * 120


def test_repeated_calls_do_not_leak():
    data32 = signal(4096)
    data64 = signal(4096, dtype=np.float64)
    opts = O(coder="deflate")
    refs = (sys.getrefcount(data32), sys.getrefcount(data64), sys.getrefcount(opts))

    def cycle():
        for data in (data32, data64):
            out = kestrine.decompress_signal(kestrine.compress_signal(data, opts))
            del out
        for bad in ([1.0], data32[::2], b"bad"):
            try:
                kestrine.compress_signal(bad) if not isinstance(bad, bytes) else \
                    kestrine.decompress_signal(bad)
            except (ValueError, TypeError):
                pass

    for _ in range(50):
        cycle()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(300):
            cycle()
        after = tracemalloc.get_traced_memory()[0]
    finally:
        tracemalloc.stop()
    # NumPy reports its data buffers to tracemalloc; a leaked 16 KiB result per
    # cycle would show as megabytes.
    assert after - before < 64 * 1024
    assert (sys.getrefcount(data32), sys.getrefcount(data64), sys.getrefcount(opts)) == refs


def test_result_buffer_is_released_with_the_array():
    # The decoded samples live in memory NumPy does not trace: measure the
    # process instead, over enough large results to dwarf allocator noise.
    data = signal(1_000_000)
    container = kestrine.compress_signal(data)

    def rss():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * 4096

    for _ in range(3):
        kestrine.decompress_signal(container)
    start = rss()
    for _ in range(40):  # 160 MB in total if nothing were freed
        kestrine.decompress_signal(container)
    assert rss() - start < 40 * 1024 * 1024


def test_first_calls_race_safely():
    # Lazily created objects (NumPy table, result owner type, options class)
    # are all first touched here by many threads at once.
    code = """
import threading, numpy as np, kestrine
x = np.linspace(-1, 1, 257, dtype=np.float32)
go = threading.Barrier(12)
out = []
def work(k):
    go.wait()
    c = kestrine.compress_signal(x, kestrine.CompressionOptions(coder=['deflate', 'arans', 'cmodel'][k % 3]))
    out.append(type(kestrine.decompress_signal(c).base))
ts = [threading.Thread(target=work, args=(k,)) for k in range(12)]
[t.start() for t in ts]
[t.join() for t in ts]
assert len(out) == 12 and len(set(out)) == 1, out
"""
    result = subprocess.run([sys.executable, "-W", "error", "-c", code],
                            capture_output=True, text=True, timeout=60)
    assert (result.returncode, result.stderr) == (0, "")
