"""File formats under faults and odd but valid input: no exit 0 over lost or
changed data, no internal errors, one line of ours for what cannot be done."""
import numpy as np
import pytest

from test_tools_cli import ok, run  # noqa: E402
from conftest import need_format_library, needs_pcodec  # noqa: E402


def wfdb_record(folder, name="rec", n=500):
    wfdb = pytest.importorskip("wfdb")
    d = (np.sin(np.arange(n) / 7.0) * 300).astype(np.int32)[:, None]
    wfdb.wrsamp(name, fs=250, units=["mV"], sig_name=["I"], d_signal=d, fmt=["16"], adc_gain=[200.0],
                baseline=[0], write_dir=str(folder))
    return folder / f"{name}.hea", folder / f"{name}.dat"


def test_force_never_replaces_a_file_the_input_consists_of(tmp_path):
    header, data = wfdb_record(tmp_path)
    before = data.read_bytes()
    for target in (data, header):
        refused = run("compress", header, target, "--force", "-q")
        assert refused.returncode == 1 and "is the input" in refused.stderr, refused.stderr
    assert data.read_bytes() == before
    ok("compress", header, tmp_path / "rec.kst", "-q")


def _field(text, width):
    return str(text).ljust(width)[:width].encode("latin-1")


def edf_by_hand(path, columns, rate=256, physical=("-12.0500", "12.0500"), digital=(-32768, 32767), width=2):
    """An EDF (width 2) or BDF (width 3) file written field by field, numbers as a person types them."""
    ns, records = len(columns), len(columns[0]) // rate
    head = b"".join(_field(v, w) for v, w in (("0" if width == 2 else "\xffBIOSEMI", 8), ("X X X X", 80),
                                                ("Startdate X X X X", 80), ("02.01.20", 8), ("03.04.05", 8),
                                                (256 * (ns + 1), 8), ("", 44), (records, 8), ("1", 8), (ns, 4)))
    for value, w in (("ch", 16), ("", 80), ("uV", 8), (physical[0], 8), (physical[1], 8), (digital[0], 8),
                     (digital[1], 8), ("", 80), (rate, 8), ("", 32)):
        head += b"".join(_field(f"{value}{c}" if value == "ch" else value, w) for c in range(ns))
    body = []
    for r in range(records):
        for column in columns:
            ints = np.asarray(column[r * rate:(r + 1) * rate], np.int64).astype("<i4")
            body.append(ints.view(np.uint8).reshape(-1, 4)[:, :width].tobytes())
    path.write_bytes(head + b"".join(body))
    return path


def counts(n, channels=2, amplitude=20000):
    return [np.rint(np.sin(np.arange(n) / (5.0 + c)) * amplitude).astype(np.int64) for c in range(channels)]


def edf_digital(path):
    pyedflib = pytest.importorskip("pyedflib")
    reader = pyedflib.EdfReader(str(path))
    try:
        return [reader.readSignal(i, digital=True).astype(np.int64) for i in range(reader.signals_in_file)], \
            reader.filetype
    finally:
        reader.close()


EDF16, BDF24 = (-32768, 32767), (-8388608, 8388607)
# input, its width in bytes and digital range, output suffix: what comes back
# (identical bytes, the counts, or a refusal)
EDF_CASES = [
    ("a.edf", 2, EDF16, ".edf", "identical"),            # header numbers as written: -12.0500 stays -12.0500
    ("a.bdf", 3, BDF24, ".bdf", "identical"),
    ("named.edf", 3, BDF24, ".bdf", "counts"),           # a BDF file named .edf is BDF: 24-bit counts kept
    ("named.edf", 3, BDF24, ".edf", "24-bit BDF counts"),  # and a .edf output says what is true
    ("a.bdf", 3, EDF16, ".edf", "counts"),               # BDF counts that fit 16 bits are written as EDF
    ("a.edf", 2, EDF16, ".bdf", "counts"),               # EDF counts fit BDF
]


@pytest.mark.parametrize("name, width, digital, suffix, outcome", EDF_CASES,
                         ids=[f"{c[0]}-{c[1]}-{c[3]}" for c in EDF_CASES])
def test_edf_and_bdf_come_back_as_the_file_says(tmp_path, name, width, digital, suffix, outcome):
    pytest.importorskip("pyedflib")
    amplitude = 5_000_000 if digital == BDF24 else 20000
    source = edf_by_hand(tmp_path / name, counts(256 * 4, amplitude=amplitude), digital=digital, width=width)
    ok("compress", source, tmp_path / "a.kst", "--lossless", "-q")
    result = run("decompress", tmp_path / "a.kst", tmp_path / ("out" + suffix), "-q")
    if outcome == "identical":
        assert result.returncode == 0 and result.stderr == "", result.stderr  # no third-party warnings
        assert (tmp_path / ("out" + suffix)).read_bytes() == source.read_bytes()
    elif outcome == "counts":
        assert result.returncode == 0, result.stderr
        back, file_type = edf_digital(tmp_path / ("out" + suffix))
        assert file_type in ((2, 3) if suffix == ".bdf" else (0, 1))
        for got, want in zip(back, counts(256 * 4, amplitude=amplitude)):
            np.testing.assert_array_equal(got, want)
    else:
        assert result.returncode == 1 and outcome in result.stderr and "write a .bdf file" in result.stderr
        assert not (tmp_path / ("out" + suffix)).exists()


def edf_plus(path, seconds=30, rate=256, annotations=((1.5, "a"), (12.5, "b"), (25.0, "c"))):
    pyedflib = pytest.importorskip("pyedflib")
    from datetime import datetime
    writer = pyedflib.EdfWriter(str(path), 1, file_type=pyedflib.FILETYPE_EDFPLUS)
    try:
        writer.setSignalHeaders([{"label": "Fp1", "dimension": "uV", "sample_frequency": rate,
                                  "physical_max": 3000.0, "physical_min": -3000.0, "digital_max": 32767,
                                  "digital_min": -32768}])
        writer.setStartdatetime(datetime(2020, 1, 2, 3, 4, 5))
        writer.writeSamples([np.sin(np.arange(seconds * rate) / 9.0) * 1000])
        for onset, text in annotations:
            writer.writeAnnotation(onset, -1, text)
    finally:
        writer.close()
    return path


# --range, then the start time and the annotations the slice's file holds
RANGE_CASES = [
    ("2560:5120", ("2020-01-02 03:04:15", 0.0), [(2.5, "b")]),
    ("128:7808", ("2020-01-02 03:04:05", 0.5), [(1.0, "a"), (12.0, "b"), (24.5, "c")]),  # EDF+ sub-second
    ("0:2560", ("2020-01-02 03:04:05", 0.0), [(1.5, "a")]),
]


@pytest.mark.parametrize("span, start, annotations", RANGE_CASES, ids=[c[0] for c in RANGE_CASES])
def test_a_range_of_an_edf_starts_when_its_first_sample_was_taken(tmp_path, span, start, annotations):
    pyedflib = pytest.importorskip("pyedflib")
    ok("compress", edf_plus(tmp_path / "a.edf"), tmp_path / "a.kst", "-q")
    ok("decompress", tmp_path / "a.kst", tmp_path / "b.edf", "--range", span, "-q")
    reader = pyedflib.EdfReader(str(tmp_path / "b.edf"))
    try:
        seconds = str(reader.getStartdatetime().replace(microsecond=0))
        assert (seconds, reader.starttime_subsecond / 1e7) == start  # in 100 ns
        onsets, _durations, texts = reader.readAnnotations()
        assert [(round(float(o), 4), t) for o, t in zip(onsets, texts)] == annotations
    finally:
        reader.close()


def test_a_range_of_a_wfdb_record_starts_at_its_own_base_time(tmp_path):
    wfdb = pytest.importorskip("wfdb")
    from datetime import date, time
    d = (np.sin(np.arange(25000) / 7.0) * 300).astype(np.int32)[:, None]
    wfdb.wrsamp("rec", fs=250, units=["mV"], sig_name=["I"], d_signal=d, fmt=["16"], adc_gain=[200.0],
                baseline=[0], base_time=time(23, 59, 55), base_date=date(2020, 1, 2), write_dir=str(tmp_path))
    ok("compress", tmp_path / "rec.hea", tmp_path / "a.kst", "-q")
    ok("decompress", tmp_path / "a.kst", tmp_path / "cut.hea", "--range", "2500:5000", "-q")
    back = wfdb.rdheader(str(tmp_path / "cut"))
    assert (back.base_date, back.base_time) == (date(2020, 1, 3), time(0, 0, 5))


def short_record(folder, kind):
    """An archive of a small record of `kind` and the file name to decompress it to."""
    if kind == "wfdb":
        header, _ = wfdb_record(folder, n=40000)  # 80 KB of samples
        source, output = header, "out.hea"
    else:
        source = edf_by_hand(folder / f"a.{kind}", counts(256 * 120), width=2 if kind == "edf" else 3)  # > 64 KiB
        output = f"out.{kind}"
    ok("compress", source, folder / "a.kst", "-q")
    return folder / "a.kst", output


@pytest.mark.parametrize("kind", ["edf", "bdf", "wfdb"])
def test_a_file_cut_short_while_written_is_an_error(tmp_path, monkeypatch, capsys, kind):
    pytest.importorskip("pyedflib" if kind != "wfdb" else "wfdb")
    from kestrine_tools.cli import main
    archive, output = short_record(tmp_path, kind)
    written = []
    if kind == "wfdb":
        import wfdb
        original = wfdb.Record.wrsamp

        def lossy(self, *args, **kwargs):
            original(self, *args, **kwargs)
            data = sorted(__import__("pathlib").Path(kwargs["write_dir"]).glob("*.dat"))[0]
            written.append(data)
            data.write_bytes(data.read_bytes()[:-100])
        monkeypatch.setattr(wfdb.Record, "wrsamp", lossy)
    else:
        import pyedflib
        original = pyedflib.EdfWriter.close

        def lossy(self):
            original(self)
            path = __import__("pathlib").Path(self.path)
            if path.exists() and path not in written:  # close runs again when the writer is collected
                written.append(path)
                path.write_bytes(path.read_bytes()[:-100])
        monkeypatch.setattr(pyedflib.EdfWriter, "close", lossy)
    capsys.readouterr()
    assert main(["decompress", str(archive), str(tmp_path / output), "-q"]) == 1
    error = capsys.readouterr().err
    assert f"{output}: " in error and "cut short" in error and ".kestrine-" not in error, error
    assert written and not (tmp_path / output).exists()
    assert not [p for p in tmp_path.iterdir() if p.name.startswith(".")]  # nothing left behind


@pytest.mark.parametrize("kind", ["edf", "bdf", "wfdb"])
def test_a_full_disk_is_an_error_not_a_short_file(tmp_path, kind):
    import subprocess
    need_format_library(kind)
    archive, output = short_record(tmp_path, kind)
    disk = tmp_path / "disk"
    disk.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(disk)], capture_output=True).returncode:
        pytest.skip("cannot mount a small tmpfs here (needs root)")
    try:
        result = run("decompress", archive, disk / output, "-q")
        assert result.returncode == 1, result.stderr
        assert ".kestrine-" not in result.stderr and str(disk) in result.stderr  # names the output, not our folder
        assert not (disk / output).exists() and not list(disk.iterdir())
    finally:
        subprocess.run(["umount", str(disk)], check=True)


def wfdb_by_hand(folder, lines, samples=None):
    """A WFDB header written line by line (with one format-16 signal file of `samples`)."""
    (folder / "rec.hea").write_text("\n".join(lines) + "\n")
    if samples is not None:
        (folder / "rec.dat").write_bytes(np.asarray(samples, "<i2").tobytes())
    return folder / "rec.hea"


def segment(folder, name, n):
    d = (np.arange(n) % 50).astype(np.int32)[:, None]
    __import__("wfdb").wrsamp(name, fs=250, units=["mV"], sig_name=["I"], d_signal=d, fmt=["16"],
                              adc_gain=[200.0], baseline=[0], write_dir=str(folder))


# a record, then what comes back: its header fields kept, or a one-line refusal
WFDB_CASES = [
    ("adc fields", lambda f: wfdb_by_hand(f, ["rec 1 250 500", "rec.dat 16 200(0)/mV 12 5 0 0 0 I"],
                                           np.arange(500) % 300), ["adc_res 12", "adc_zero 5"]),
    ("multi-segment", lambda f: (segment(f, "s1", 300), segment(f, "s2", 200),
                                 wfdb_by_hand(f, ["rec/2 1 250 500", "s1 300", "s2 200"]))[-1],
     "multi-segment WFDB records are not supported"),
]


@pytest.mark.parametrize("name, make, outcome", WFDB_CASES, ids=[c[0] for c in WFDB_CASES])
def test_wfdb_headers_come_back_or_are_refused_in_a_line(tmp_path, name, make, outcome):
    wfdb = pytest.importorskip("wfdb")
    header = make(tmp_path)
    result = run("compress", header, tmp_path / "a.kst", "-q")
    if isinstance(outcome, str):
        assert result.returncode == 1 and outcome in result.stderr and "internal error" not in result.stderr
        assert len(result.stderr.strip().splitlines()) == 1
        return
    assert result.returncode == 0, result.stderr
    (tmp_path / "out").mkdir()
    ok("decompress", tmp_path / "a.kst", tmp_path / "out" / "rec.hea", "-q")
    back = wfdb.rdheader(str(tmp_path / "out" / "rec"))
    assert [f"adc_res {back.adc_res[0]}", f"adc_zero {back.adc_zero[0]}"] == outcome


def rows(header, *lines, end="\n"):
    return end.join(([header] if header else []) + list(lines)) + end


WIDE = ",".join(str(i % 97) for i in range(70000)) + "\n"
# name, table, compress options, what decompress gives back: the same text, that text, or the refusal's words
CSV_CASES = [
    ("integer beside a fractional time", rows("t,counts", "0.01,-49", "0.02,17", "0.03,-3", "0.04,120"), [], "same"),
    ("integers beside fractions", rows("a,b", "1,0.5", "2,0.25", "-3,0.125", "4,1.5"), ["--lossless"], "same"),
    ("nanosecond time", rows("time,x", *(f"{1700000000000000001 + 2 * i},{i % 7}" for i in range(6))), [], "same"),
    ("integer time", rows("time,x", *(f"{i},{i}.5" for i in range(6))), ["--lossless"], "same"),
    ("missing values", rows("a,b", "1,NA", ",2", "null,3", "N/A,4", "5,", "6,nan"), ["--lossless"], "same"),
    ("missing, no header", rows(None, "1.5;NA", "2.5;3", "NULL;4"), ["--lossless"], "same"),
    ("CR line ends", rows("a,b", "1,2", "3,4", "5,6", end="\r"), ["--lossless"], rows("a,b", "1,2", "3,4", "5,6")),
    ("a field over 128 KiB", rows("x" * 140000 + ",b", "1,2", "3,4"), ["--lossless"], "same"),
    ("integer channel beyond 2^53", rows("a,b", "9007199254740993,1", "1,2"), [], "beyond 2^53"),
    ("integer beyond 64 bits", rows("a,b", "9" * 30 + ",1", "1,2"), [], "beyond 64 bits"),
    ("one line of 70000 values", WIDE, [], "one value a line"),
]


@needs_pcodec
@pytest.mark.parametrize("name, table, options, outcome", CSV_CASES, ids=[c[0] for c in CSV_CASES])
def test_csv_comes_back_as_written_or_is_refused(tmp_path, name, table, options, outcome):
    import time
    source = tmp_path / "a.csv"
    source.write_bytes(table.encode())
    started = time.monotonic()
    result = run("compress", source, tmp_path / "a.kst", "-q", *options)
    if outcome not in ("same",) and "\n" not in outcome:
        assert result.returncode == 1 and outcome in result.stderr and "internal error" not in result.stderr
        assert time.monotonic() - started < 30  # refused before the whole table is parsed
        return
    assert result.returncode == 0, result.stderr
    ok("decompress", tmp_path / "a.kst", tmp_path / "b.csv", "-q")
    back = (tmp_path / "b.csv").read_text()
    if outcome == "same" and "--lossless" not in options:  # the time column exact, the integers integers
        for line, original in zip(back.splitlines()[1:], table.splitlines()[1:]):
            assert line.split(",")[0] == original.split(",")[0] and _INTEGERS.fullmatch(line.split(",", 1)[1])
        return
    assert back == (table if outcome == "same" else outcome)


_INTEGERS = __import__("re").compile(r"-?\d+(,-?\d+)*")


@needs_pcodec
def test_missing_values_keep_their_place_in_a_range_and_without_a_column(tmp_path):
    (tmp_path / "a.csv").write_text(rows("t,a,b", "0.5,1,NA", "1.0,,2", "1.5,3,null", "2.0,N/A,4", "2.5,5,"))
    ok("compress", tmp_path / "a.csv", tmp_path / "a.kst", "-q", "--lossless", "--drop-column", "a")
    ok("decompress", tmp_path / "a.kst", tmp_path / "b.csv", "-q", "--range", "1:4")
    assert (tmp_path / "b.csv").read_text() == rows("t,b", "1.0,2", "1.5,null", "2.0,4")


def test_no_memory_for_csv_text_names_the_output_not_the_record(tmp_path, monkeypatch, capsys):
    from kestrine_tools.cli import main
    from kestrine_tools.formats import csv as csv_format
    (tmp_path / "a.csv").write_text(rows("a,b", "1.5,2", "2.5,3"))
    ok("compress", tmp_path / "a.csv", tmp_path / "a.kst", "-q")

    def no_memory(values, sample_format):
        raise MemoryError
    monkeypatch.setattr(csv_format, "_shortest", no_memory)
    assert main(["decompress", str(tmp_path / "a.kst"), str(tmp_path / "b.csv"), "-q"]) == 1
    error = capsys.readouterr().err
    assert "b.csv: not enough memory for the text of 2 rows x 2 columns" in error and "record" not in error


def riff(*chunks, riff_size=None, data_size=None):
    """A RIFF/WAVE file of (id, body) chunks; sizes as a streaming writer leaves them where given."""
    parts = []
    for cid, body in chunks:
        size = data_size if cid == b"data" and data_size is not None else len(body)
        parts.append(cid + __import__("struct").pack("<I", size) + body + b"\0" * (len(body) & 1))
    body = b"WAVE" + b"".join(parts)
    return b"RIFF" + __import__("struct").pack("<I", len(body) if riff_size is None else riff_size) + body


def fmt_chunk(tag, channels, rate, bits, extra=b""):
    import struct
    align = channels * bits // 8
    return b"fmt ", struct.pack("<HHIIHH", tag, channels, rate, rate * align, align, bits) + extra


PCM16 = (np.sin(np.arange(2000) / 7.0) * 12000).astype("<i2").reshape(1000, 2)
FLOAT32 = (np.sin(np.arange(1000) / 5.0) * 0.7).astype("<f4").reshape(1000, 1)
INFO = (b"LIST", b"INFOINAM\x06\x00\x00\x00Take1\x00ISFT\x05\x00\x00\x00rec\x00\x00")
EXTENSIBLE = b"\x16\x00\x18\x00\x03\x00\x00\x00" + b"\x01\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71"
# name, file, what comes back: "same" bytes (--lossless), the samples of a stream, or a note and the samples
WAV_CASES = [
    ("LIST before, cue after", riff(fmt_chunk(1, 2, 8000, 16), INFO, (b"data", PCM16.tobytes()),
                                    (b"cue ", b"\x01\x00\x00\x00" + b"\x00" * 24)), "same"),
    ("extensible fmt and bext", riff((b"bext", b"A" * 602), fmt_chunk(0xFFFE, 2, 8000, 16, EXTENSIBLE),
                                     (b"data", PCM16.tobytes())), "same"),
    ("float with PEAK", riff(fmt_chunk(3, 1, 8000, 32, b"\x00\x00"), (b"fact", b"\xe8\x03\x00\x00"),
                             (b"PEAK", b"\x01\x00\x00\x00" + b"\x00" * 12), (b"data", FLOAT32.tobytes())), "same"),
    ("stream, sizes 0", riff(fmt_chunk(1, 2, 8000, 16), (b"data", PCM16.tobytes()), riff_size=0, data_size=0),
     "samples"),
    ("stream, sizes -1", riff(fmt_chunk(1, 2, 8000, 16), (b"data", PCM16.tobytes()), riff_size=0xFFFFFFFF,
                              data_size=0xFFFFFFFF), "samples"),
    ("a chunk too large to keep", riff(fmt_chunk(1, 2, 8000, 16), (b"JUNK", b"\0" * (1 << 20 | 2)),
                                       (b"data", PCM16.tobytes())), "'JUNK' chunk (1048578 bytes) is not kept"),
]


@needs_pcodec
@pytest.mark.parametrize("name, content, outcome", WAV_CASES, ids=[c[0] for c in WAV_CASES])
def test_wav_chunks_and_streamed_sizes(tmp_path, name, content, outcome):
    (tmp_path / "a.wav").write_bytes(content)
    made = ok("compress", tmp_path / "a.wav", tmp_path / "a.kst", "--lossless")
    ok("decompress", tmp_path / "a.kst", tmp_path / "b.wav", "-q")
    back = (tmp_path / "b.wav").read_bytes()
    if outcome == "same":
        assert back == content and made.stderr == ""
        return
    assert outcome == "samples" or outcome in made.stderr
    import wave
    with wave.open(str(tmp_path / "b.wav")) as w:
        assert np.array_equal(np.frombuffer(w.readframes(w.getnframes()), "<i2").reshape(-1, 2), PCM16)


@needs_pcodec
def test_a_range_of_a_wav_with_chunks_gets_a_plain_header(tmp_path):
    (tmp_path / "a.wav").write_bytes(WAV_CASES[0][1])
    ok("compress", tmp_path / "a.wav", tmp_path / "a.kst", "--lossless", "-q")
    ok("decompress", tmp_path / "a.kst", tmp_path / "b.wav", "--range", "100:300", "-q")
    import wave
    with wave.open(str(tmp_path / "b.wav")) as w:
        assert np.array_equal(np.frombuffer(w.readframes(w.getnframes()), "<i2").reshape(-1, 2), PCM16[100:300])


# an array, compress options, the output's name: the array back as it was (dtype, order, byte order), or a refusal
NPY_CASES = [
    ("int64", np.arange(3000, dtype=np.int64).reshape(1000, 3) % 97 - 40, [], "a.npy", "same"),
    ("uint64", np.arange(3000, dtype=np.uint64).reshape(1000, 3) % 97, ["--max-error", "0"], "a.npy", "same"),
    ("Fortran order", np.asfortranarray(np.arange(3000.0).reshape(1000, 3)), [], "a.npy", "same"),
    ("big-endian", (np.arange(3000) % 50).astype(">f8").reshape(1000, 3), [], "a.npy", "same"),
    ("int16 as WAV", (np.arange(2000) % 300 - 150).astype(np.int16).reshape(1000, 2), ["--rate", "8000"], "a.wav",
     "same"),
    ("negative shape", "(-3,)", [], "a.npy", "negative length"),
    ("a WAV frame past 64 KiB", np.zeros((3, 9000)), ["--time-axis", "0", "--rate", "10"], "a.wav",
     "WAV holds at most 8191 channels of 64 bits"),
]


@needs_pcodec
@pytest.mark.parametrize("name, array, options, output, outcome", NPY_CASES, ids=[c[0] for c in NPY_CASES])
def test_npy_comes_back_as_it_was_or_is_refused(tmp_path, name, array, options, output, outcome):
    source = tmp_path / "in.npy"
    if isinstance(array, str):  # a header no array has
        header = {"descr": "<f8", "fortran_order": False, "shape": (3,)}
        buf = __import__("io").BytesIO()
        np.lib.format.write_array_header_1_0(buf, header)
        source.write_bytes(buf.getvalue().replace(b"(3,)", array.encode()) + b"\0" * 24)
    else:
        np.save(source, array)
    bound = [] if "--max-error" in options else ["--lossless"]
    result = run("compress", source, tmp_path / "a.kst", "-q", *bound, *options)
    if outcome != "same":
        if result.returncode == 0:
            result = run("decompress", tmp_path / "a.kst", tmp_path / output, "-q")
        assert result.returncode == 1 and outcome in result.stderr and "internal error" not in result.stderr
        return
    assert result.returncode == 0, result.stderr
    ok("decompress", tmp_path / "a.kst", tmp_path / output, "-q")
    if output.endswith(".wav"):
        import wave
        with wave.open(str(tmp_path / output)) as w:
            assert w.getsampwidth() == 2 and w.getframerate() == 8000
            back = np.frombuffer(w.readframes(w.getnframes()), "<i2").reshape(array.shape)
    else:
        back = np.load(tmp_path / output)
        assert (tmp_path / output).read_bytes()[:128] == source.read_bytes()[:128]  # dtype, order, shape
    assert back.dtype == array.dtype and np.array_equal(back, array)


@pytest.mark.parametrize("lines", [["1," * 5_000_000 + "1"], ["a,b", "1,2", "3," * 5_000_000 + "4"]],
                         ids=["one wide line", "a wide line after a header"])
def test_a_wide_csv_is_refused_quickly_in_bounded_memory(tmp_path, lines):
    # 10 MB of text: refused in one line, within seconds and a few hundred MB
    import resource
    import subprocess
    import time

    from test_tools_cli import COMMAND, ENV
    (tmp_path / "wide.csv").write_text("\n".join(lines) + "\n")

    def limit():
        resource.setrlimit(resource.RLIMIT_DATA, (400 << 20, 400 << 20))

    start = time.monotonic()
    done = subprocess.run(COMMAND + ["compress", str(tmp_path / "wide.csv"), str(tmp_path / "w.kst"), "-q"],
                          capture_output=True, text=True, env=ENV, preexec_fn=limit, timeout=120)
    assert done.returncode == 1 and len(done.stderr.splitlines()) == 1, done.stderr
    assert "internal error" not in done.stderr and "memory" not in done.stderr
    assert time.monotonic() - start < 30
    assert not (tmp_path / "w.kst").exists()
