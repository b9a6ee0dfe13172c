"""The companion tools' layers hold: each imports only the layers below it
(the contract in pyproject.toml), and versions are asked what they can do
in one place, never compared with numbers elsewhere."""
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
PACKAGE = ROOT / "kestrine_tools"


def test_import_contract_is_kept():
    pytest.importorskip("importlinter")
    run = subprocess.run([sys.executable, "-c", "from importlinter.cli import lint_imports_command; "
                          "lint_imports_command()"], cwd=ROOT, capture_output=True, text=True,
                         env={"PYTHONPATH": str(ROOT), "PATH": "/usr/bin:/bin"})
    assert run.returncode == 0, run.stdout + run.stderr
    assert "1 kept, 0 broken" in run.stdout


def test_versions_are_compared_only_where_they_are_defined():
    literal = re.compile(r"version\w*\s*(>=|<=|==|!=|>|<)\s*\d|\d\s*(>=|<=|==|<|>)\s*\w*version")
    found = [f"{path.relative_to(ROOT)}:{number}: {line.strip()}"
             for path in PACKAGE.rglob("*.py") if path.name != "versions.py"
             for number, line in enumerate(path.read_text().splitlines(), 1) if literal.search(line)]
    assert not found, "\n".join(found)
