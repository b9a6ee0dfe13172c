"""The tools keep their own copy of the format's rules (kestrine_tools.layout.container,
kestrine_tools.signal.settings); the module is the authority. Every rule the tools
mirror is checked against what the module accepts and writes."""
import numpy as np
import pytest

import kestrine
from kestrine_tools.layout.container import (CODER_NAMES, CONTAINER_MAJOR, METHOD_TAGS, SCALES,
                                      read_header)
from kestrine_tools.signal.settings import CODERS, CUTOFFS, METHODS


def accepted(**options):
    try:
        kestrine.CompressionOptions(**options)
    except ValueError:
        return False
    return True


def test_scale_range():
    assert [s for s in range(0, 256) if accepted(scale=s)] == list(SCALES)


def test_names_the_module_accepts():
    assert all(accepted(method=m) for m in METHODS)
    assert all(accepted(cutoff=c) for c in CUTOFFS)
    assert all(accepted(coder=c) for c in CODERS)
    assert set(METHODS) == set(METHOD_TAGS.values())


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("coder", CODERS)
def test_header_tags_and_codes(method, coder):
    x = np.sin(np.arange(500, dtype=np.float32) / 9)
    container = kestrine.compress_signal(x, kestrine.CompressionOptions(method=method, coder=coder))
    header = read_header(container)
    assert header.version[0] == CONTAINER_MAJOR
    assert header.method == method
    assert header.coder == ("cmodel" if coder == "auto" else coder)
    assert header.coder in CODER_NAMES.values()
    assert header.sample_count == len(x) and header.container_size == len(container)
