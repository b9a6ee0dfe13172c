"""One error type: kinds, places added by wrapping, exit codes in one place,
and a traceback only when asked for."""
import pickle
import struct
import zlib

import numpy as np
import pytest

from kestrine_tools import compress_record, read_record
from kestrine_tools.blocks.archive import read_archive, write_archive
from kestrine_tools.cli import command as cli_module
from kestrine_tools.cli.parser import Info
from kestrine_tools.errors import (
    DamagedError,
    KestrineToolsError,
    OutputError,
    UnsupportedError,
    UnsupportedTypeError,
    UsageError,
)
from kestrine_tools.numcodecs import Kestrine

SIGNAL = np.sin(np.arange(200) / 7.0)


def test_places_nest_and_survive_pickling():
    error = DamagedError("checksum mismatch").within("block 3").within("channel 1")
    assert isinstance(error, ValueError) and error.kind == "damaged"
    assert str(error) == "channel 1: block 3: checksum mismatch"
    again = pickle.loads(pickle.dumps(error))  # workers in other processes send errors back
    assert type(again) is DamagedError and str(again) == str(error)
    assert OutputError("x").within(None).kind == "output"


def _newer_archive():
    data = bytearray(write_archive("npy", "float64", 0, [compress_record(SIGNAL)]))
    data[4] = 9
    struct.pack_into("<I", data, 20, zlib.crc32(bytes(data[:20])))
    return bytes(data)


def _newer_chunk():
    data = bytearray(Kestrine().encode(SIGNAL))
    data[3] = 9
    return bytes(data)


def _damaged_record():
    data = bytearray(compress_record(SIGNAL))
    data[-1] ^= 1
    return bytes(data)


@pytest.mark.parametrize("call, kind, words", [
    (lambda: read_archive(_newer_archive()), UnsupportedError, "written by a newer version"),
    (lambda: Kestrine().decode(_newer_chunk()), UnsupportedError, "written by a newer version"),
    (lambda: read_record(_damaged_record()), DamagedError, "checksum mismatch"),
    (lambda: Kestrine(axis=1.5), UsageError, "axis must be a whole number"),
    (lambda: Kestrine(max_error=-1), UsageError, "max_error must be finite"),
    (lambda: Kestrine().encode(np.zeros(4, np.complex64)), UnsupportedTypeError, "complex64"),
], ids=["newer archive", "newer chunk", "damaged record", "codec axis", "codec bound", "codec dtype"])
def test_each_failure_has_its_kind(call, kind, words):
    with pytest.raises(kind, match=words) as caught:
        call()
    assert isinstance(caught.value, KestrineToolsError) and isinstance(caught.value, ValueError)
    if kind is UnsupportedTypeError:
        assert isinstance(caught.value, TypeError)  # as numcodecs' codecs raise for a dtype


@pytest.mark.parametrize("debug", ["", "--debug", "env"])
def test_internal_error_is_one_line_and_a_traceback_on_request(tmp_path, monkeypatch, capsys, debug):
    def broken(job):
        raise RuntimeError("a broken invariant")

    monkeypatch.setitem(cli_module._RUN, Info, broken)
    monkeypatch.setenv("KESTRINE_DEBUG", "1" if debug == "env" else "")
    argv = (["--debug"] if debug == "--debug" else []) + ["info", str(tmp_path / "x.kst")]
    assert cli_module.main(argv) == 1
    err = capsys.readouterr().err
    assert "kestrine: error: internal error: RuntimeError: a broken invariant" in err
    assert ("Traceback" in err) == bool(debug)
    assert ("--debug" in err) == (not debug)


def test_exit_codes_cover_every_kind():
    assert set(cli_module.EXIT_CODES) == {cls.kind for cls in (DamagedError, UnsupportedError, UsageError,
                                                                OutputError)}
