"""File formats under faults and odd but valid input: no exit 0 over lost or
changed data, no internal errors, one line of ours for what cannot be done."""
import numpy as np
import pytest

from test_tools_cli import ok, run  # noqa: E402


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
