"""Mutation test: valid containers, truncated and with bytes flipped or
overwritten many thousands of times, only ever decode to an array of the stored
length or raise ValueError (or MemoryError for a sample count beyond the
allocation limit). The loop runs in a child interpreter so that a
crash shows up as a failed test, not as a dead test runner."""
import pathlib
import subprocess
import sys

MUTATIONS = 100_000
DATA = pathlib.Path(__file__).resolve().parents[1] / "data"

CHILD = r"""
import pathlib, random, struct, sys
import numpy as np
import kestrine

data_dir, count = pathlib.Path(sys.argv[1]), int(sys.argv[2])
seeds = [p.read_bytes() for p in sorted(data_dir.glob("*.kstr"))]
x = np.sin(np.arange(1500, dtype=np.float32) / 20)
for coder in ("deflate", "arans", "cmodel"):
    for method in ("cdf97", "cdf53", "db4", "sym4"):
        seeds.append(kestrine.compress_signal(x, kestrine.CompressionOptions(method=method,
                                                                             coder=coder)))
rng = random.Random(2024)
outcomes = {"decoded": 0, "ValueError": 0, "MemoryError": 0}
for i in range(count):
    c = bytearray(rng.choice(seeds))
    kind = i % 4
    if kind == 0:
        c = c[:rng.randrange(len(c))]
    elif kind == 1:
        for _ in range(rng.randint(1, 8)):
            p = rng.randrange(len(c))
            c[p] ^= 1 << rng.randrange(8)
    elif kind == 2:
        # Payload only: the header stays valid, so the decoders see the damage.
        for _ in range(rng.randint(1, 4)):
            p = rng.randrange(52, len(c))
            c[p] = rng.randrange(256)
    else:
        # Header fields the decoder derives sizes from: levels, sample count,
        # payload length, multiplier; then maybe a cut.
        field = rng.choice([(12, "B", 0, 255), (16, "<I", 0, 1 << 24), (32, "<I", 0, len(c)),
                            (36, "<I", 0, 0xFFFFFFFF)])
        struct.pack_into(field[1], c, field[0], rng.randint(field[2], field[3]))
        if rng.random() < 0.5:
            c = c[:rng.randrange(52, len(c) + 1)]
    try:
        y = kestrine.decompress_signal(bytes(c))
    except ValueError:
        outcomes["ValueError"] += 1
        continue
    except MemoryError:
        # Refused up front: the samples alone would pass the 2^31 - 1 byte
        # allocation limit of a 32-bit target.
        assert struct.unpack_from("<I", c, 16)[0] >= (1 << 29) - 64, i
        outcomes["MemoryError"] += 1
        continue
    n = struct.unpack_from("<I", c, 16)[0]
    assert y.dtype == np.float32 and y.shape == (n,), (i, y.shape, n)
    outcomes["decoded"] += 1
print(outcomes)
"""


def test_mutated_containers_decode_or_raise_value_error():
    result = subprocess.run([sys.executable, "-c", CHILD, str(DATA), str(MUTATIONS)],
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, (result.returncode, result.stderr[-3000:])
    outcomes = eval(result.stdout)  # the child's own dict literal
    assert sum(outcomes.values()) == MUTATIONS
    # Both outcomes occur: the mutations reach the decoders, not only the header check.
    assert outcomes["decoded"] > 0 and outcomes["ValueError"] > 0
