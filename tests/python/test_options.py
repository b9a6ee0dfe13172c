"""CompressionOptions: conversion, validation order, messages, stored record."""
import math
import struct

import numpy as np
import pytest

import kestrine
from conftest import assert_raised, parse_header
from kestrine import CompressionOptions as O

METHOD_HINT = ", expected 'cdf97' or 'cdf53' or 'db4' or 'sym4'"
CUTOFF_HINT = ", expected 'low' or 'medium' or 'high'"
CODER_HINT = ", expected 'auto', 'deflate', 'arans'"


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Float:
    def __float__(self):
        return 2.5


# Conversion failures keep the interpreter's exception and carry a note.
@pytest.mark.parametrize(
    "kwargs, exc_type, message, note",
    [
        ({"method": None}, TypeError, "'None' is not an instance of 'str'", "method"),
        ({"method": b"cdf97"}, TypeError, "'bytes' object is not an instance of 'str'", "method"),
        ({"method": "cdf\ud800"}, UnicodeEncodeError, None, "method"),
        ({"scale": 256}, OverflowError, "out of range integral type conversion attempted", "scale"),
        ({"scale": -1}, OverflowError, "out of range integral type conversion attempted", "scale"),
        ({"scale": 2**31}, OverflowError, "Python int too large to convert to C long", "scale"),
        ({"scale": 2**40}, OverflowError, "Python int too large to convert to C long", "scale"),
        ({"scale": -(2**31) - 1}, OverflowError, "Python int too large to convert to C long", "scale"),
        ({"scale": 2**70}, OverflowError, "Python int too large to convert to C long", "scale"),
        ({"scale": 11.0}, TypeError, "'float' object cannot be interpreted as an integer", "scale"),
        ({"scale": "11"}, TypeError, "'str' object cannot be interpreted as an integer", "scale"),
        ({"scale": None}, TypeError, "'NoneType' object cannot be interpreted as an integer", "scale"),
        ({"cutoff": None}, TypeError, "'None' is not an instance of 'str'", "cutoff"),
        ({"cutoff": 1}, TypeError, "'int' object is not an instance of 'str'", "cutoff"),
        ({"coder": 2}, TypeError, "'int' object is not an instance of 'str'", "coder"),
        ({"quant_multiplier": "2"}, TypeError, "must be real number, not str", "quant_multiplier"),
        ({"quant_multiplier": 2**1024}, OverflowError, "int too large to convert to float",
         "quant_multiplier"),
        # Type conversion runs before any validation.
        ({"method": "nope", "scale": 11.0}, TypeError,
         "'float' object cannot be interpreted as an integer", "scale"),
        ({"method": "nope", "coder": 1}, TypeError, "'int' object is not an instance of 'str'",
         "coder"),
    ],
)
def test_conversion_errors(kwargs, exc_type, message, note):
    with pytest.raises(exc_type) as excinfo:
        O(**kwargs)
    assert excinfo.type is exc_type
    if message is not None:
        assert str(excinfo.value) == message
    assert excinfo.value.__notes__ == [f"while processing '{note}'"]


# Validation: method, cutoff, scale, coder; the first failure wins; no note.
@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"method": "CDF97"}, 'Unknown method "CDF97"' + METHOD_HINT),
        ({"method": ""}, 'Unknown method ""' + METHOD_HINT),
        ({"method": "haar", "cutoff": "none", "scale": 1, "coder": "x"},
         'Unknown method "haar"' + METHOD_HINT),
        ({"cutoff": "Low"}, 'Unknown cutoff level "Low"' + CUTOFF_HINT),
        ({"cutoff": "max", "scale": 99, "coder": "x"}, 'Unknown cutoff level "max"' + CUTOFF_HINT),
        ({"scale": 5}, "Only scaled 6..12 is supported, but it was 5"),
        ({"scale": 13}, "Only scaled 6..12 is supported, but it was 13"),
        ({"scale": 0}, "Only scaled 6..12 is supported, but it was 0"),
        ({"scale": 255}, "Only scaled 6..12 is supported, but it was 255"),
        ({"scale": True}, "Only scaled 6..12 is supported, but it was 1"),
        ({"scale": Index(200), "coder": "zstd"}, "Only scaled 6..12 is supported, but it was 200"),
        ({"coder": "AUTO"}, 'Unknown coder "AUTO"' + CODER_HINT),
        ({"coder": ""}, 'Unknown coder ""' + CODER_HINT),
    ],
)
def test_validation_errors(kwargs, message):
    with pytest.raises(ValueError) as excinfo:
        O(**kwargs)
    assert_raised(excinfo, ValueError, message)


@pytest.mark.parametrize(
    "text, literal",
    [
        ('a"b', r'"a\"b"'),
        ("a\\b", r'"a\\b"'),
        ("\0\t\r\n", r'"\0\t\r\n"'),
        ("\x07\x1b\x7f", r'"\u{7}\u{1b}\u{7f}"'),
        ("\x85\xa0\xad", r'"\u{85}\u{a0}\u{ad}"'),  # Cc, Zs (no-break space), Cf
        ("a\u200bb\u2028c\u2029", r'"a\u{200b}b\u{2028}c\u{2029}"'),  # Cf, Zl, Zp
        ("\ue000\U000e0001\U0010ffff", r'"\u{e000}\u{e0001}\u{10ffff}"'),  # Co, Cf, Cn
        ("\u0378", r'"\u{378}"'),  # unassigned
        (" 'cdf97' ", "\" 'cdf97' \""),
        ("ßé中😀", '"ßé中😀"'),
    ],
)
def test_unknown_values_are_quoted_and_escaped(text, literal):
    for field, prefix, hint in [
        ("method", "Unknown method ", METHOD_HINT),
        ("cutoff", "Unknown cutoff level ", CUTOFF_HINT),
        ("coder", "Unknown coder ", CODER_HINT),
    ]:
        with pytest.raises(ValueError) as excinfo:
            O(**{field: text})
        assert str(excinfo.value) == prefix + literal + hint


def test_escaping_marks_exactly_the_non_printable_characters():
    # Sample the whole Basic Multilingual Plane and beyond against the
    # interpreter's own notion of printable.
    specials = {'"': r"\"", "\\": r"\\", "\0": r"\0", "\t": r"\t", "\r": r"\r", "\n": r"\n"}
    for code in list(range(0, 0x3000)) + list(range(0xE000, 0x110000, 97)):
        if 0xD800 <= code <= 0xDFFF:
            continue
        ch = chr(code)
        if ch in specials:
            expected = specials[ch]
        elif ch.isprintable():
            expected = ch
        else:
            expected = "\\u{%x}" % code
        with pytest.raises(ValueError) as excinfo:
            O(coder=ch)
        assert str(excinfo.value) == f'Unknown coder "{expected}"' + CODER_HINT, hex(code)


def header_of(options, sig):
    return parse_header(kestrine.compress_signal(sig, options))


@pytest.mark.parametrize(
    "kwargs, tag, scale, coder, multiplier",
    [
        ({}, b"cf97", 11, 2, 2048.0),
        ({"method": "cdf53", "scale": 6}, b"cf53", 6, 2, 64.0),
        ({"method": "db4", "scale": 12, "coder": "deflate"}, b"db04", 12, 0, 4096.0),
        ({"method": "sym4", "coder": "arans"}, b"sym4", 11, 1, 2048.0),
        ({"coder": "cmodel", "cutoff": "high"}, b"cf97", 11, 2, 2048.0),
        ({"coder": None, "quant_multiplier": None}, b"cf97", 11, 2, 2048.0),
        ({"scale": Index(7), "cutoff": "medium"}, b"cf97", 7, 2, 128.0),
        ({"quant_multiplier": 100}, b"cf97", 11, 2, 100.0),
        ({"quant_multiplier": Float()}, b"cf97", 11, 2, 2.5),
        ({"quant_multiplier": Index(3)}, b"cf97", 11, 2, 3.0),
        ({"quant_multiplier": 0.1}, b"cf97", 11, 2, float(np.float32(0.1))),
    ],
)
def test_record_reaches_the_container(sig, kwargs, tag, scale, coder, multiplier):
    fields = header_of(O(**kwargs), sig)
    assert (fields[4], fields[6], fields[7]) == (tag, scale, coder)
    assert fields[14] == multiplier


@pytest.mark.parametrize("value", [0, 0.0, -5.0, math.inf, -math.inf, math.nan, 1e300, 1e-50])
def test_multiplier_is_not_validated(value):
    # The options class stores any multiplier; whether compression can use it
    # is the codec's decision.
    assert type(O(quant_multiplier=value)) is O


def test_cutoff_changes_the_payload(sig):
    sizes = [len(kestrine.compress_signal(sig, O(cutoff=c, coder="deflate")))
             for c in ["low", "medium", "high"]]
    assert sizes[0] > sizes[1] > sizes[2]


def test_class_is_immutable_and_final():
    with pytest.raises(TypeError):
        class Sub(O):
            pass
    with pytest.raises(TypeError):
        O.extra = 1
    with pytest.raises(AttributeError):
        O().method = "db4"
    assert [name for name in vars(O) if not name.startswith("__")] == []
