"""Synthetic test signals for bench/compare.py, plus loaders for user files.

Every generator takes the sample count and returns a 1-D float32 array. Each
one draws from its own fixed seed (NumPy's PCG64 stream is stable across
versions), so a signal is the same on every run; across machines it may differ
only in the last bits of the math functions' rounding.
"""

from __future__ import annotations

import pathlib
import struct

import numpy as np


def _rng(seed: int) -> np.random.Generator:
    return np.random.default_rng(seed)


def _sin(phase: np.ndarray) -> np.ndarray:
    # NumPy's float32 sine is vectorised and an order of magnitude faster than
    # float64; wrapping first keeps its argument small and accurate.
    return np.sin(np.mod(phase, 2 * np.pi).astype(np.float32)).astype(np.float64)


def sines(n: int) -> np.ndarray:
    """A smooth mixture of five sinusoids, periods between 200 and 20,000 samples."""
    rng = _rng(101)
    t = np.arange(n, dtype=np.float64)
    x = np.zeros(n)
    for _ in range(5):
        period = 10 ** rng.uniform(np.log10(200), np.log10(20_000))
        x += rng.uniform(0.2, 1.0) * _sin(2 * np.pi * t / period + rng.uniform(0, 2 * np.pi))
    return x.astype(np.float32)


def chirp_noise(n: int) -> np.ndarray:
    """A linear chirp sweeping 0.0005 to 0.05 cycles/sample, with white noise at -26 dB."""
    rng = _rng(202)
    t = np.arange(n, dtype=np.float64)
    f0, f1 = 0.0005, 0.05
    phase = 2 * np.pi * (f0 * t + (f1 - f0) * t * t / (2 * max(n - 1, 1)))
    return (_sin(phase) + rng.normal(0, 0.05, n)).astype(np.float32)


def random_walk(n: int) -> np.ndarray:
    """Brownian motion: the running sum of unit Gaussian steps."""
    return np.cumsum(_rng(303).normal(0, 1, n)).astype(np.float32)


def steps(n: int) -> np.ndarray:
    """Piecewise-constant levels; segment lengths are geometric with mean 2,000."""
    rng = _rng(404)
    out = np.empty(n, dtype=np.float32)
    pos = 0
    while pos < n:
        length = int(rng.geometric(1 / 2000))
        out[pos:pos + length] = rng.uniform(-1, 1)
        pos += length
    return out


def white_noise(n: int) -> np.ndarray:
    """Unit Gaussian white noise: the incompressible worst case for any lossy coder."""
    return _rng(505).normal(0, 1, n).astype(np.float32)


ECG_RATE = 500  # samples per second


def ecg(n: int) -> np.ndarray:
    """An ECG-like trace at 500 Hz, in millivolts.

    Beats are sums of Gaussian P, Q, R, S and T waves placed along each RR interval;
    the heart rate (about 70 bpm) carries respiratory sinus arrhythmia and random
    variability; on top sit a baseline wander (0.15-0.33 Hz), 50 Hz mains hum and
    white noise.
    """
    rng = _rng(606)
    fs = ECG_RATE
    duration = n / fs
    # (offset as a fraction of the RR interval, amplitude mV, width s)
    waves = [(-0.20, 0.12, 0.025), (-0.035, -0.12, 0.010), (0.0, 1.1, 0.011),
             (0.035, -0.25, 0.011), (0.30, 0.30, 0.045)]
    beats = []
    t = 0.3
    while t < duration + 2:
        rate = 70 + 4 * np.sin(2 * np.pi * 0.25 * t) + rng.normal(0, 1.5)
        rr = 60.0 / rate
        beats.append((t, rr, rng.normal(1.0, 0.05)))
        t += rr
    x = np.zeros(n)
    for start, rr, gain in beats:
        for offset, amp, width in waves:
            centre = start + offset * rr
            lo = max(int((centre - 4 * width) * fs), 0)
            hi = min(int((centre + 4 * width) * fs) + 1, n)
            if lo >= hi:
                continue
            tt = np.arange(lo, hi) / fs - centre
            x[lo:hi] += gain * amp * np.exp(-0.5 * (tt / width) ** 2)
    ts = np.arange(n) / fs
    x += 0.10 * _sin(2 * np.pi * 0.15 * ts + 1.0) + 0.05 * _sin(2 * np.pi * 0.33 * ts)
    x += 0.01 * _sin(2 * np.pi * 50 * ts)
    x += rng.normal(0, 0.01, n)
    return x.astype(np.float32)


SPEECH_RATE = 16_000  # samples per second


def speech(n: int) -> np.ndarray:
    """A speech-like trace at 16 kHz.

    Syllables of 120-320 ms with short pauses; each voiced syllable is a harmonic
    series on a gliding, jittered pitch (90-220 Hz), shaped by three formant
    resonances that move between vowel targets, under a raised-cosine envelope.
    Syllable onsets carry short unvoiced (high-passed noise) bursts; a faint noise
    floor sits underneath.
    """
    rng = _rng(707)
    fs = SPEECH_RATE
    # Per-sample controls, built syllable by syllable.
    f0 = np.zeros(n)
    env = np.zeros(n)
    formants = np.zeros((3, n))
    fric = np.zeros(n)
    vowels = np.array([[730, 1090, 2440], [270, 2290, 3010], [300, 870, 2240],
                       [530, 1840, 2480], [660, 1720, 2410], [570, 840, 2410]], dtype=float)
    pos = int(0.05 * fs)
    pitch = rng.uniform(110, 160)
    while pos < n:
        length = int(rng.uniform(0.12, 0.32) * fs)
        end = min(pos + length, n)
        m = end - pos
        u = np.linspace(0, 1, m, endpoint=False)
        a, b = vowels[rng.integers(len(vowels))], vowels[rng.integers(len(vowels))]
        formants[:, pos:end] = a[:, None] + (b - a)[:, None] * u[None, :]
        pitch = float(np.clip(pitch + rng.normal(0, 15), 90, 220))
        glide = rng.uniform(-0.2, 0.2)
        f0[pos:end] = pitch * (1 + glide * u) * (1 + 0.01 * rng.normal(0, 1, m))
        env[pos:end] = rng.uniform(0.4, 1.0) * np.sin(np.pi * u) ** 2
        burst = min(int(0.03 * fs), m)
        if rng.random() < 0.5:
            fric[pos:pos + burst] = rng.uniform(0.05, 0.2)
        pos = end + int(rng.uniform(0.02, 0.15) * fs)
    phase0 = 2 * np.pi * np.cumsum(f0) / fs
    # Pitch and formants move slowly: evaluate the harmonic gains once per
    # millisecond and hold them, which keeps 1e6 samples to a second or two.
    hop = 16
    f0c, formc = f0[::hop], formants[:, ::hop]
    voiced = np.zeros(n)
    bandwidths = (80.0, 100.0, 140.0)
    for k in range(1, int(4000 / 90) + 1):
        fk = k * f0c
        live = (fk > 0) & (fk < 4000)
        if not live.any():
            continue
        gain = np.zeros(fk.size)
        for j in range(3):
            gain += 1.0 / (1.0 + ((fk - formc[j]) / bandwidths[j]) ** 2) / (j + 1)
        # Glottal source tilt: about -12 dB per octave.
        gain = np.where(live, gain / k, 0.0)
        voiced += np.repeat(gain, hop)[:n] * _sin(k * phase0)
    noise = rng.normal(0, 1, n)
    hissy = np.diff(noise, prepend=0.0)
    x = env * voiced + fric * hissy + 0.002 * noise
    return (0.5 * x / np.max(np.abs(x))).astype(np.float32)


GENERATORS = {
    "sines": sines,
    "chirp_noise": chirp_noise,
    "random_walk": random_walk,
    "steps": steps,
    "white_noise": white_noise,
    "ecg": ecg,
    "speech": speech,
}


def load_file(path: str) -> np.ndarray:
    """Read a .npy or .wav file as a 1-D float32 signal (the first channel of a
    multi-channel file). Raises ValueError with a readable message otherwise."""
    p = pathlib.Path(path)
    suffix = p.suffix.lower()
    if suffix == ".npy":
        arr = np.load(p, allow_pickle=False)
        if arr.ndim == 2:
            arr = arr[:, 0] if arr.shape[0] >= arr.shape[1] else arr[0]
        if arr.ndim != 1:
            raise ValueError(f"{path}: expected a 1-D or 2-D array, got shape {arr.shape}")
        if not (np.issubdtype(arr.dtype, np.floating) or np.issubdtype(arr.dtype, np.integer)):
            raise ValueError(f"{path}: unsupported dtype {arr.dtype}")
        out = np.ascontiguousarray(arr, dtype=np.float32)
    elif suffix == ".wav":
        out = _read_wav(p)
    else:
        raise ValueError(f"{path}: only .npy and .wav files are supported")
    if out.size == 0:
        raise ValueError(f"{path}: the signal is empty")
    if not np.isfinite(out).all():
        # Each codec treats NaN and infinity its own way and SNR is undefined.
        raise ValueError(f"{path}: contains NaN or infinite samples; clean them first")
    return out


def _read_wav(path: pathlib.Path) -> np.ndarray:
    """Minimal RIFF/WAVE reader: integer PCM (8/16/24/32 bit) and IEEE float (32/64
    bit), including the extensible header. The standard `wave` module of older
    Pythons rejects float files, which audio tools often write."""
    data = path.read_bytes()
    if len(data) < 12 or data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise ValueError(f"{path}: not a RIFF/WAVE file")
    fmt = None
    samples = None
    pos = 12
    while pos + 8 <= len(data):
        cid, size = data[pos:pos + 4], struct.unpack_from("<I", data, pos + 4)[0]
        body = data[pos + 8:pos + 8 + size]
        if cid == b"fmt " and len(body) >= 16:
            tag, channels, _, _, _, bits = struct.unpack_from("<HHIIHH", body)
            if tag == 0xFFFE and len(body) >= 26:
                tag = struct.unpack_from("<H", body, 24)[0]
            fmt = (tag, channels, bits)
        elif cid == b"data":
            samples = body
        pos += 8 + size + (size & 1)
    if fmt is None or samples is None:
        raise ValueError(f"{path}: missing fmt or data chunk")
    tag, channels, bits = fmt
    if channels < 1 or bits % 8:
        raise ValueError(f"{path}: unsupported layout ({channels} channels, {bits} bits)")
    width = bits // 8
    frames = len(samples) // (width * channels)
    raw = samples[:frames * width * channels]
    if tag == 3 and bits in (32, 64):
        arr = np.frombuffer(raw, dtype=f"<f{width}").astype(np.float32)
    elif tag == 1 and bits == 8:
        arr = (np.frombuffer(raw, dtype=np.uint8).astype(np.float32) - 128) / 128
    elif tag == 1 and bits in (16, 32):
        arr = np.frombuffer(raw, dtype=f"<i{width}").astype(np.float32) / 2.0 ** (bits - 1)
    elif tag == 1 and bits == 24:
        b = np.frombuffer(raw, dtype=np.uint8).reshape(-1, 3).astype(np.int32)
        v = b[:, 0] | (b[:, 1] << 8) | (b[:, 2] << 16)
        v = np.where(v >= 1 << 23, v - (1 << 24), v)
        arr = v.astype(np.float32) / 2.0 ** 23
    else:
        raise ValueError(f"{path}: unsupported WAVE encoding (format {tag}, {bits} bits)")
    return np.ascontiguousarray(arr.reshape(frames, channels)[:, 0])
