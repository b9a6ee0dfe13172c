"""The Python examples of the README run as written."""
import re
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
try:
    import kestrine_tools  # noqa: F401
except ImportError:
    sys.path.insert(0, str(ROOT))

BLOCKS = re.findall(r"```python\n(.*?)```", (ROOT / "README.md").read_text(), re.S)


@pytest.mark.parametrize("code", BLOCKS, ids=[f"block{i}" for i in range(len(BLOCKS))])
def test_doc_example_runs(code):
    for module in re.findall(r"^(?:import|from) (\w+)", code, re.M):
        pytest.importorskip(module)
    exec(compile(code, "README.md", "exec"), {})


def test_docs_have_examples():
    assert len(BLOCKS) >= 2
