"""Resource bounds: memory and time per sample for compress and decompress, and
crafted containers (huge sample count, tiny payload) that must fail cleanly or
cost no more than their sample count justifies.

Every measurement runs in a fresh interpreter. Peak memory is the kernel's
high-water mark (VmHWM), reset just before the operation so that imports and
building the input do not hide it; without that reset, ru_maxrss is used."""
import json
import struct
import subprocess
import sys
import zlib

import numpy as np
import pytest

import kestrine
from conftest import HEADER

# Peak memory above the input's own, per sample. Measured for compress: 11.8
# (deflate), 18 to 24 (cmodel), 35 (arans, which keeps the coefficient bytes and
# their planes); for decompress 12 (db4, sym4) to 18 (cdf97), the output included.
COMPRESS_BYTES_PER_SAMPLE = 48
DECOMPRESS_BYTES_PER_SAMPLE = 24
SLACK = 8 << 20

MEASURE = r"""
import json, resource, sys, time
import numpy as np
import kestrine

def status(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024

def reset():
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return status("VmRSS")
    except OSError:
        return peak()

def peak():
    try:
        return status("VmHWM")
    except OSError:
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024

args = json.loads(sys.argv[1])
kestrine.decompress_signal(kestrine.compress_signal(np.zeros(100, np.float32)))
if args["mode"] == "compress":
    n = args["n"]
    x = np.empty(n, np.float32)
    rng = np.random.default_rng(0)
    for i in range(0, n, 1 << 16):
        k = np.arange(i, min(n, i + (1 << 16)), dtype=np.float32)
        x[i:i + len(k)] = np.sin(k / np.float32(50)) + np.float32(0.01) * rng.standard_normal(len(k), np.float32)
    opts = kestrine.CompressionOptions(method=args["method"], coder=args["coder"])
    before = reset(); start = time.perf_counter()
    kestrine.compress_signal(x, opts)
else:
    with open(args["path"], "rb") as f:
        data = f.read()
    before = reset(); start = time.perf_counter()
    try:
        kestrine.decompress_signal(data)
        outcome = "decoded"
    except (ValueError, MemoryError) as e:
        outcome = type(e).__name__ + ": " + str(e)
print(json.dumps({"bytes": peak() - before, "seconds": time.perf_counter() - start,
                  "outcome": locals().get("outcome")}))
"""


def measure(**args):
    result = subprocess.run([sys.executable, "-c", MEASURE, json.dumps(args)],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def container(n, coder, payload, method=b"cf97", levels=8, scale=11):
    return HEADER.pack(b"KSTR", 1, 2, b"f3", method, levels, scale, coder, 0, n,
                       0.0, 1.0, 0.0, len(payload), 0.0, bytes(12)) + payload


N = 2_000_000


@pytest.mark.parametrize("coder", ["deflate", "arans", "cmodel"])
@pytest.mark.parametrize("method", ["cdf97", "db4"])
def test_compress_memory_per_sample(coder, method):
    m = measure(mode="compress", n=N, coder=coder, method=method)
    assert m["bytes"] <= COMPRESS_BYTES_PER_SAMPLE * N + SLACK, m["bytes"] / N
    assert m["seconds"] < 30


@pytest.mark.parametrize("coder", ["deflate", "arans", "cmodel"])
@pytest.mark.parametrize("method", ["cdf53", "sym4"])
def test_decompress_memory_per_sample(tmp_path, coder, method):
    x = np.sin(np.arange(N, dtype=np.float32) / np.float32(50))
    path = tmp_path / "c.kstr"
    path.write_bytes(kestrine.compress_signal(x, kestrine.CompressionOptions(method=method,
                                                                            coder=coder)))
    m = measure(mode="decompress", path=str(path))
    assert m["outcome"] == "decoded"
    assert m["bytes"] <= DECOMPRESS_BYTES_PER_SAMPLE * N + SLACK, m["bytes"] / N
    assert m["seconds"] < 30


def valid_zero_payload(coder, n):
    """A legitimate payload for n samples of silence, far smaller than n."""
    return kestrine.compress_signal(np.zeros(n, np.float32),
                                    kestrine.CompressionOptions(coder=coder))[52:]


# (sample count, coder, payload): tiny or truncated payloads claiming many
# samples. Each either fails with a clean error or decodes, and its memory stays
# within what a real container of that many samples may use.
CRAFTED = [
    (2**31 - 1, 0, b""),
    (2**31 - 1, 1, b"\x00" * 8),
    (2**31 - 1, 2, b"\x00" * 8),
    (2**31, 0, b""),
    (2**28, 0, zlib.compress(bytes(1 << 16), 9)[2:-4]),
    (2**28, 1, bytes(64)),
    (2**28, 2, b"\xff" * 64),
    (2**24, 0, valid_zero_payload("deflate", 1 << 20)),
    (2**24, 1, valid_zero_payload("arans", 1 << 20)),
    (2**24, 2, valid_zero_payload("cmodel", 1 << 20)),
    (2**21, 0, valid_zero_payload("deflate", 1 << 21)),
    (2**21, 1, valid_zero_payload("arans", 1 << 21)),
    (2**21, 2, valid_zero_payload("cmodel", 1 << 21)),
]


@pytest.mark.parametrize("n,coder,payload", CRAFTED)
def test_crafted_sample_counts_fail_cleanly_or_stay_bounded(tmp_path, n, coder, payload):
    path = tmp_path / "c.kstr"
    path.write_bytes(container(n, coder, payload))
    m = measure(mode="decompress", path=str(path))
    bound = DECOMPRESS_BYTES_PER_SAMPLE * min(n, 2**31 - 1) + SLACK
    if m["outcome"] != "decoded":
        assert m["outcome"].startswith(("ValueError", "MemoryError")), m
        # A refusal must not first touch memory for the samples it never decodes.
        bound = 64 * len(payload) + SLACK
    assert m["bytes"] <= bound, m
    assert m["seconds"] < 20, m
