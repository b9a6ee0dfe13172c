"""Where signals live: integer .npy, channel layouts, CSV, EDF/BDF and WFDB through the `kestrine` command."""

import numpy as np
import pytest

import signals  # noqa: E402
from kestrine_tools.formats import read_signal  # noqa: E402
from kestrine_tools.blocks.archive import read_archive  # noqa: E402
from test_tools_cli import ok, run  # noqa: E402


def ecg_counts(n=4000, channels=3, dtype=np.int16, gain=200.0):
    base = signals.ecg(n + 50 * channels).astype(np.float64)
    return np.stack([np.round(gain * base[50 * c:50 * c + n]) for c in range(channels)], axis=1).astype(dtype)


@pytest.mark.parametrize("dtype", ["int8", "uint8", "int16", "uint16", "int32", "uint32"])
def test_integer_npy_comes_back_in_its_dtype_within_max_error_counts(tmp_path, dtype):
    info = np.iinfo(dtype)
    x = ecg_counts(dtype=np.float64, gain=min(200.0, info.max / 4.0))
    x = np.clip(x + (info.min + info.max) // 2 + 1, info.min, info.max).astype(dtype)
    np.save(tmp_path / "a.npy", x)
    out = ok("compress", tmp_path / "a.npy", tmp_path / "a.kst", "--max-error", "2").stdout
    assert "counts" in out
    ok("decompress", tmp_path / "a.kst", tmp_path / "b.npy")
    restored = np.load(tmp_path / "b.npy")
    assert restored.dtype == x.dtype and restored.shape == x.shape
    assert np.abs(restored.astype(np.int64) - x.astype(np.int64)).max() <= 2


def test_the_longer_axis_is_time_and_the_layout_comes_back(tmp_path):
    x = np.ascontiguousarray(ecg_counts(5000, 2, np.float32, 1.0).T)  # (2, 5000): two channels
    np.save(tmp_path / "wide.npy", x)
    result = ok("compress", tmp_path / "wide.npy", tmp_path / "w.kst", "--rate", "500")
    assert "5000 samples x 2 channel(s)" in result.stdout and result.stderr == ""
    assert float(result.stdout.split("ratio ")[1].split()[0]) > 3
    archive = read_archive((tmp_path / "w.kst").read_bytes())
    assert archive.rate == 500.0 and archive.channels == 2
    ok("decompress", tmp_path / "w.kst", tmp_path / "back.npy")
    back = np.load(tmp_path / "back.npy")
    assert back.shape == (2, 5000) and np.abs(back - x).max() <= 4 * np.ptp(x) * 2.0 ** -11
    # asked for the shorter axis: done, with a warning
    forced = ok("compress", tmp_path / "wide.npy", tmp_path / "f.kst", "--time-axis", "0", "-q")
    assert "the time axis 0 is the shorter one" in forced.stderr
    assert read_archive((tmp_path / "f.kst").read_bytes()).channels == 5000
    (tmp_path / "a.wav").write_bytes(b"")
    refused = run("compress", tmp_path / "a.wav", tmp_path / "g.kst", "--time-axis", "1")
    assert refused.returncode == 2 and "--time-axis applies to npy input only" in refused.stderr


def write_text(path, text):
    path.write_text(text)
    return path


def csv_table(delimiter=",", decimal=".", header=True, time=True, n=720):
    t = np.arange(n) / 360.0
    a = signals.ecg(n).astype(np.float64)
    b = np.sin(np.arange(n) / 9.0)
    rows = []
    if header:
        rows.append(delimiter.join((["time"] if time else []) + ["MLII", "V5"]))
    for i in range(n):
        cells = ([repr(float(t[i]))] if time else []) + [f"{a[i]:.4f}", f"{b[i]:.4f}"]
        rows.append(delimiter.join(c.replace(".", decimal) for c in cells))
    return "\n".join(rows) + "\n", t, np.stack([a, b], axis=1)


CSV_CASES = [("a.csv", ",", "."), ("a.csv", ";", "."), ("a.csv", ";", ","), ("a.tsv", "\t", "."),
             ("a.csv", "\t", ".")]


@pytest.mark.parametrize("name, delimiter, decimal", CSV_CASES, ids=[f"{c[0]}{c[1]!r}{c[2]}" for c in CSV_CASES])
def test_csv_keeps_header_delimiter_and_an_exact_time_column(tmp_path, name, delimiter, decimal):
    text, t, values = csv_table(delimiter, decimal)
    source = write_text(tmp_path / name, text)
    ok("compress", source, tmp_path / "a.kst", "-q")
    archive = read_archive((tmp_path / "a.kst").read_bytes())
    assert archive.meta["names"] == ["MLII", "V5"] and archive.rate == pytest.approx(360.0)
    ok("decompress", tmp_path / "a.kst", tmp_path / ("b" + source.suffix))
    back = (tmp_path / ("b" + source.suffix)).read_text()
    lines = back.splitlines()
    assert lines[0] == delimiter.join(["time", "MLII", "V5"])
    restored = read_signal(tmp_path / ("b" + source.suffix))
    np.testing.assert_array_equal(restored.exact[0], t)  # bit for bit
    assert [line.split(delimiter)[0] for line in lines[1:]] == [line.split(delimiter)[0]
                                                                for line in text.splitlines()[1:]]
    for c in range(2):
        assert np.abs(restored.columns[c] - values[:, c]).max() <= 4 * np.ptp(values[:, c]) * 2.0 ** -11 + 5e-5
    digits = [len(cell.lstrip("-").replace(decimal, "").split("e")[0].lstrip("0")) for line in lines[1:]
              for cell in line.split(delimiter)[1:]]
    assert max(digits) <= 9  # float32 needs at most 9 digits, never 17


def test_csv_values_are_the_shortest_float32_text_and_columns_can_be_dropped(tmp_path):
    text, t, values = csv_table()
    write_text(tmp_path / "a.csv", text)
    ok("compress", tmp_path / "a.csv", tmp_path / "a.kst", "--drop-column", "time", "-q")
    archive = read_archive((tmp_path / "a.kst").read_bytes())
    assert archive.exact == [] and archive.rate == pytest.approx(360.0)
    ok("decompress", tmp_path / "a.kst", tmp_path / "b.csv")
    lines = (tmp_path / "b.csv").read_text().splitlines()
    assert lines[0] == "MLII,V5"
    decoded = [r.decompress() for r in archive.records]
    for row, line in enumerate(lines[1:50], start=0):
        for c, cell in enumerate(line.split(",")):
            assert np.float32(cell) == decoded[c][row]
            shorter = f"{float(cell):.{max(len(cell.replace('-', '').replace('.', '').lstrip('0')) - 1, 1)}g}"
            assert shorter == cell or np.float32(shorter) != decoded[c][row]
    # by number, and an unknown column is a one-line error
    ok("compress", tmp_path / "a.csv", tmp_path / "c.kst", "--drop-column", "3", "-q")
    assert read_archive((tmp_path / "c.kst").read_bytes()).channels == 1
    bad = run("compress", tmp_path / "a.csv", tmp_path / "d.kst", "--drop-column", "nope")
    assert bad.returncode == 1 and "no such column" in bad.stderr


def test_integer_csv_and_a_lone_column_are_signals(tmp_path):
    counts = ecg_counts(500, 2, np.int32)
    write_text(tmp_path / "i.csv", "".join(f"{a},{b}\n" for a, b in counts))  # no header: not a time column
    ok("compress", tmp_path / "i.csv", tmp_path / "i.kst", "-q")
    archive = read_archive((tmp_path / "i.kst").read_bytes())
    assert archive.sample_format == "int32" and archive.channels == 2 and archive.exact == []
    ok("decompress", tmp_path / "i.kst", tmp_path / "j.csv")
    back = np.loadtxt(tmp_path / "j.csv", delimiter=",", dtype=np.int64)
    assert np.abs(back - counts).max() <= 4 * np.ptp(counts) * 2.0 ** -11 + 0.5
    ramp = np.arange(100) * 0.5  # a single increasing column is the signal itself
    write_text(tmp_path / "r.csv", "".join(f"{v}\n" for v in ramp))
    ok("compress", tmp_path / "r.csv", tmp_path / "r.kst", "-q")
    assert read_archive((tmp_path / "r.kst").read_bytes()).channels == 1


@pytest.mark.parametrize("kind", ["edf", "bdf"])
def test_edf_round_trip_keeps_labels_units_scaling_and_rates(tmp_path, kind):
    pyedflib = pytest.importorskip("pyedflib")
    rates = [256, 128, 256]
    seconds = 8
    leads = [signals.ecg(r * seconds).astype(np.float64) * 1000 for r in rates]  # uV
    leads[1] = np.sin(np.arange(rates[1] * seconds) / 5.0) * 40
    digital_max = 32767 if kind == "edf" else 8388607
    headers = [{"label": label, "dimension": "uV", "sample_frequency": rate, "physical_max": 3000.0,
                "physical_min": -3000.0, "digital_max": digital_max, "digital_min": -digital_max - 1,
                "transducer": "AgAgCl", "prefilter": "HP:0.1Hz"} for label, rate in zip(["Fp1", "Resp", "Cz"], rates)]
    path = tmp_path / f"rec.{kind}"
    writer = pyedflib.EdfWriter(str(path), 3, file_type=pyedflib.FILETYPE_EDFPLUS if kind == "edf"
                                else pyedflib.FILETYPE_BDFPLUS)
    writer.setSignalHeaders(headers)
    writer.setPatientName("Test_Patient")
    writer.writeSamples(leads)
    writer.writeAnnotation(1.5, -1, "arousal")
    writer.close()
    original = read_signal(path)
    ok("compress", path, tmp_path / "rec.kst", "-q")
    archive = read_archive((tmp_path / "rec.kst").read_bytes())
    assert archive.meta["names"] == ["Fp1", "Resp", "Cz"] and archive.meta["units"] == ["uV"] * 3
    assert archive.meta["rates"] == [256.0, 128.0, 256.0]
    ok("decompress", tmp_path / "rec.kst", tmp_path / f"back.{kind}")
    reader = pyedflib.EdfReader(str(tmp_path / f"back.{kind}"))
    try:
        assert reader.getSignalLabels() == ["Fp1", "Resp", "Cz"]
        assert list(reader.getSampleFrequencies()) == rates
        assert reader.getPatientName().replace("_", " ") == "Test Patient"
        assert [h["dimension"] for h in reader.getSignalHeaders()] == ["uV"] * 3
        assert reader.getDigitalMaximum(0) == digital_max and reader.getPhysicalMinimum(0) == -3000.0
        assert list(reader.readAnnotations()[2]) == ["arousal"]
        for c in range(3):
            digital = reader.readSignal(c, digital=True).astype(np.int64)
            expected = original.columns[c].astype(np.int64)
            assert digital.shape == expected.shape
            assert np.abs(digital - expected).max() <= 4 * np.ptp(expected) * 2.0 ** -11 + 0.5
    finally:
        reader.close()
    # other kinds get physical values; the channels' lengths differ, so only where that fits
    bad = run("decompress", tmp_path / "rec.kst", tmp_path / "x.npy")
    assert bad.returncode == 1 and "differ in length" in bad.stderr


def test_wfdb_round_trip_keeps_names_units_gains_and_rate(tmp_path):
    wfdb = pytest.importorskip("wfdb")
    n = 3600
    physical = np.stack([signals.ecg(n).astype(np.float64), np.sin(np.arange(n) / 30.0) * 0.5], axis=1)
    wfdb.wrsamp("rec", fs=360, units=["mV", "mV"], sig_name=["MLII", "V5"], p_signal=physical,
                fmt=["212", "16"], adc_gain=[200.0, 1000.0], baseline=[1024, 0], comments=["69 M"],
                write_dir=str(tmp_path))
    original = wfdb.rdrecord(str(tmp_path / "rec"), physical=False)
    ok("compress", tmp_path / "rec.hea", tmp_path / "rec.kst", "-q")
    (tmp_path / "out").mkdir()
    ok("decompress", tmp_path / "rec.kst", tmp_path / "out" / "copy.hea")
    written = sorted(p.name for p in (tmp_path / "out").iterdir())
    assert "copy.hea" in written and all(name.startswith("copy") and name.endswith((".hea", ".dat")) for name in written)
    assert len(written) == len({*original.file_name}) + 1  # one signal file per storage format, as wfdb writes
    back = wfdb.rdrecord(str(tmp_path / "out" / "copy"), physical=False)
    assert back.sig_name == ["MLII", "V5"] and back.units == ["mV", "mV"] and back.fs == 360
    assert back.fmt == ["212", "16"] and back.adc_gain == [200.0, 1000.0] and back.baseline == [1024, 0]
    assert back.comments == ["69 M"]
    error = np.abs(back.d_signal.astype(np.int64) - original.d_signal.astype(np.int64))
    for c in range(2):
        assert error[:, c].max() <= 4 * np.ptp(original.d_signal[:, c]) * 2.0 ** -11 + 0.5
    # a second decompress over the same record needs --force for both files
    again = run("decompress", tmp_path / "rec.kst", tmp_path / "out" / "copy.hea")
    assert again.returncode == 1 and "exists" in again.stderr
    # to CSV: physical units
    ok("decompress", tmp_path / "rec.kst", tmp_path / "rec.csv")
    table = read_signal(tmp_path / "rec.csv")
    assert table.meta["names"] == ["MLII", "V5"]
    assert np.abs(table.columns[0] - physical[:, 0]).max() < 0.02
