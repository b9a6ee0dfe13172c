"""The module object: public names, documentation, import behaviour."""
import inspect
import subprocess
import sys

import kestrine

COMPRESS_DOC = (
    "Compress a 1-D float32 **or** float64 NumPy array into Kestrine `bytes`.\n\n"
    "float64 input is downcast to float32 before compression (the codec works in\n"
    "f32 internally and always reconstructs f32 on decompress)."
)


def test_public_names():
    assert kestrine.__all__ == ["CompressionOptions", "compress_signal", "decompress_signal"]
    assert kestrine.__doc__ == ""
    for name in kestrine.__all__:
        assert getattr(kestrine, name).__module__ == "kestrine"


def test_functions_are_documented_with_signatures():
    c, d = kestrine.compress_signal, kestrine.decompress_signal
    assert (c.__name__, c.__text_signature__, c.__doc__) == (
        "compress_signal", "(data, options=None)", COMPRESS_DOC)
    assert (d.__name__, d.__text_signature__, d.__doc__) == (
        "decompress_signal", "(data)",
        "Decompress a Kestrine bytes object into a 1-D float32 NumPy array.")
    assert c.__self__ is kestrine and d.__self__ is kestrine
    assert str(inspect.signature(c)) == "(data, options=None)"
    assert str(inspect.signature(d)) == "(data)"


def test_options_class_identity():
    cls = kestrine.CompressionOptions
    assert (cls.__name__, cls.__qualname__, cls.__module__) == (
        "CompressionOptions", "CompressionOptions", "kestrine")
    assert cls.__text_signature__ == (
        '(method="cdf97", scale=11, cutoff="low", coder=None, quant_multiplier=None)')
    params = inspect.signature(cls).parameters
    assert [(p.name, p.default) for p in params.values()] == [
        ("method", "cdf97"), ("scale", 11), ("cutoff", "low"), ("coder", None),
        ("quant_multiplier", None)]
    assert cls.__bases__ == (object,)


def run_python(code):
    return subprocess.run([sys.executable, "-W", "error", "-c", code],
                          capture_output=True, text=True, timeout=60)


def test_import_is_silent_and_lazy():
    result = run_python(
        "import sys, kestrine\n"
        "kestrine.CompressionOptions(method='db4')\n"
        "assert 'numpy' not in sys.modules, 'numpy imported'\n")
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")


def test_first_call_imports_numpy_without_warnings():
    result = run_python(
        "import kestrine, numpy as np\n"
        "x = np.linspace(0, 1, 300, dtype=np.float32)\n"
        "y = kestrine.decompress_signal(kestrine.compress_signal(x))\n"
        "assert y.shape == x.shape\n")
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")


def test_fresh_module_object_on_reimport():
    result = run_python(
        "import sys, kestrine\n"
        "first = kestrine\n"
        "del sys.modules['kestrine']\n"
        "import kestrine\n"
        "assert kestrine.__all__ == first.__all__\n"
        "assert kestrine.CompressionOptions is first.CompressionOptions\n")
    assert (result.returncode, result.stderr) == (0, "")
