"""decompress_signal: accepted objects, codec errors, the returned array."""
import gc

import numpy as np
import pytest

import kestrine
from conftest import assert_raised, make_header, signal


class Bytes(bytes):
    pass


@pytest.mark.parametrize(
    "wrap, name",
    [(bytearray, "bytearray"), (memoryview, "memoryview"),
     (lambda b: np.frombuffer(b, dtype=np.uint8), "ndarray"),
     (lambda b: b.decode("latin-1"), "str"), (list, "list")],
)
def test_non_bytes_rejected(container, wrap, name):
    with pytest.raises(TypeError) as excinfo:
        kestrine.decompress_signal(wrap(container))
    assert_raised(excinfo, TypeError, f"'{name}' object is not an instance of 'bytes'",
                  "while processing 'data'")


def test_none_rejected():
    with pytest.raises(TypeError) as excinfo:
        kestrine.decompress_signal(None)
    assert_raised(excinfo, TypeError, "'None' is not an instance of 'bytes'",
                  "while processing 'data'")


def test_bytes_subclass_accepted(container):
    expected = kestrine.decompress_signal(container)
    assert np.array_equal(kestrine.decompress_signal(Bytes(container)), expected)


# The codec's own texts arrive unchanged, without a note.
@pytest.mark.parametrize(
    "data, message",
    [
        (b"", "Header is invalid"),
        (make_header()[:51], "Header is invalid"),
        (b"ABCD" + make_header()[4:], "Magic should be 'KSTR' but it was 'ABCD'"),
        # Raw header bytes arrive whole, NUL and control characters included.
        (make_header()[:4] + b"\x00\x00" + make_header()[6:], "Invalid header version '\x00\x00'"),
        (make_header()[:4] + b"\x02\x02" + make_header()[6:], "Invalid header version '\x02\x02'"),
        (make_header(payload_length=10), "Can't decompress data, reason: Minimum data size is 62, but it was 52"),
        (make_header(scale=5), "Only scaled 6..12 is supported, but it was 5"),
        (make_header(coder=3), "Unknown entropy coder 3"),
        (make_header(levels=11), "Can't decompress data, reason: Max supported level is 10 but it was 11"),
        (make_header(sample_count=2**31),
         "Can't decompress data, reason: Can't decompress data bigger than 2147483647, but data was 2147483648"),
        (make_header(payload_length=4) + b"\xff\xff\xff\xff", "Can't decompress data, reason: corrupt deflate stream"),
    ],
)
def test_codec_errors_become_value_errors(data, message):
    with pytest.raises(ValueError) as excinfo:
        kestrine.decompress_signal(data)
    assert_raised(excinfo, ValueError, message)


def test_result_array(container, sig):
    out = kestrine.decompress_signal(container)
    assert type(out) is np.ndarray
    assert out.dtype == np.float32 and out.dtype.isnative
    assert out.shape == sig.shape and out.strides == (4,)
    assert out.flags.writeable and out.flags.c_contiguous and not out.flags.owndata
    assert type(out.base).__name__ == "PySliceContainer"
    assert type(out.base).__module__ == "kestrine"
    assert not hasattr(kestrine, "PySliceContainer")
    with pytest.raises(TypeError):
        type(out.base)()


def test_results_are_independent(container):
    first = kestrine.decompress_signal(container)
    expected = first.copy()
    first[:] = 42.0
    second = kestrine.decompress_signal(container)
    assert np.array_equal(second, expected)
    assert first.base is not second.base


def test_views_keep_the_buffer_alive(container):
    out = kestrine.decompress_signal(container)
    expected = out[10:20].copy()
    view = out[10:20]
    del out
    gc.collect()
    kestrine.decompress_signal(container)  # reuse freed memory if the buffer was released
    assert np.array_equal(view, expected)


def test_trailing_bytes_are_ignored(container):
    expected = kestrine.decompress_signal(container)
    assert np.array_equal(kestrine.decompress_signal(container + b"\x00" * 7), expected)


def test_zero_sample_container_gives_empty_array():
    # A crafted header with no samples: the core may accept or refuse it, but an
    # empty result must still be a proper owned array.
    try:
        out = kestrine.decompress_signal(make_header(sample_count=0))
    except ValueError:
        return
    assert out.shape == (0,) and out.dtype == np.float32


def test_huge_sample_count_raises_memory_error_and_process_survives():
    # Legal header, but the output alone would exceed what a 32-bit target can hold.
    with pytest.raises((MemoryError, ValueError)) as excinfo:
        kestrine.decompress_signal(make_header(sample_count=2**31 - 1))
    assert excinfo.type is MemoryError
    data = signal(100)
    assert kestrine.decompress_signal(kestrine.compress_signal(data)).shape == (100,)
