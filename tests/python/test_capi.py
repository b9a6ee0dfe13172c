"""The C interface as the wheel installs it: kestrine-config's flags build the
C example, which round-trips a record and a chunk frame and refuses damage."""
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "c_records.c"
capi = pytest.importorskip("kestrine_tools._capi")
if not (capi.include_dir() / "kestrine.h").is_file():
    pytest.skip("the C interface comes with the wheel; these tools run from a source tree",
                allow_module_level=True)


def config(*flags):
    done = subprocess.run([sys.executable, "-m", "kestrine_tools._capi", *flags], capture_output=True, text=True,
                          check=True)
    return done.stdout.split()


def test_config_names_the_installed_header_and_library():
    include, = config("--includedir")
    libdir, = config("--libdir")
    assert (Path(include) / "kestrine.h").is_file()
    assert any(Path(libdir).glob("libkestrine.so*"))
    assert config("--cflags") == [f"-I{include}"]
    assert f"-L{libdir}" in config("--libs") and "-lkestrine" in config("--libs")


def test_c_example_builds_and_runs(tmp_path):
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.skip("no C compiler")
    program = tmp_path / "c_records"
    subprocess.run([cc, "-std=c99", "-Wall", "-Werror", str(EXAMPLE), *config("--cflags", "--libs"), "-lm", "-o",
                    str(program)], check=True)
    done = subprocess.run([str(program)], capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "damaged chunk: the data is damaged" in done.stdout
