// The extension module kestrine_tools._engine: the record engine with the
// interpreter lock released around all its work, safe to call from many
// threads at once (it keeps no state between calls).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "engine/bounded.h"
#include "engine/chunk.h"
#include "engine/decode.h"
#include "engine/prepare.h"
#include "engine/record.h"
#include "engine/residual.h"
#include "src/compressor.h"

namespace kestrine::engine::python {
namespace {

// Holds a buffer export for the duration of a call.
class Buffer {
  public:
    Buffer() = default;
    // Copies are deleted so that each export is released exactly once, by the one Buffer that got
    // it.
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    // Releases only after a successful get; a failed PyObject_GetBuffer leaves nothing to release.
    ~Buffer() {
        if (held_) PyBuffer_Release(&view_);
    }
    // Returns false with the exception from PyObject_GetBuffer set. The export then lives until
    // this Buffer is destroyed, so pointers and spans taken from it stay valid that long.
    bool get(PyObject* object, int flags) {
        if (PyObject_GetBuffer(object, &view_, flags) < 0) return false;
        held_ = true;
        return true;
    }
    Py_buffer& view() { return view_; }
    // Reads len bytes from buf, so it covers the whole export only for contiguous ones, such as
    // PyBUF_SIMPLE exports.
    std::span<const uint8_t> bytes() const {
        return {static_cast<const uint8_t*>(view_.buf), static_cast<std::size_t>(view_.len)};
    }

  private:
    Py_buffer view_{};
    bool held_ = false;
};

// Every engine error kind becomes ValueError with its message. It returns null so that a caller
// can return the call directly.
PyObject* raise_engine(const EngineError& error) {
    PyErr_SetString(PyExc_ValueError, error.message.c_str());
    return nullptr;
}

// Copies the bytes into a new bytes object, or returns null with an exception set if that fails.
PyObject* bytes_of(std::span<const uint8_t> bytes) {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                     static_cast<Py_ssize_t>(bytes.size()));
}

// The dtype of a buffer's format (native byte order only).
std::optional<DType> dtype_of_format(const char* format, Py_ssize_t itemsize) {
    // In the buffer protocol a null format means unsigned bytes, so it reads as U8.
    if (format == nullptr) return DType::U8;
    // The '=' and '@' prefixes are always skipped, and '<' only on a little-endian host. Any other
    // prefix, such as the '>' in '>f', stays and then fails the one-character check below.
    if (*format == '<' || *format == '=' || *format == '@') {
        if (*format == '<' && std::endian::native != std::endian::little) return std::nullopt;
        ++format;
    }
    // Exactly one type character must remain. For example, '<d' becomes 'd' and gives F64, while
    // 'ff' or an empty format is refused.
    if (format[0] == '\0' || format[1] != '\0') return std::nullopt;
    switch (format[0]) {
        case 'f':
            return DType::F32;
        case 'd':
            return DType::F64;
        case 'b':
            return DType::I8;
        case 'B':
            return DType::U8;
        case 'h':
            return DType::I16;
        case 'H':
            return DType::U16;
        case 'i':
        // The sizes of 'i', 'l' and 'q' vary by platform, so itemsize picks the width. 'l' with
        // itemsize 8 gives I64, with 4 gives I32, and any other size is refused.
        case 'l':
        case 'q':
            return itemsize == 4   ? DType::I32
                   : itemsize == 8 ? std::optional(DType::I64)
                                   : std::nullopt;
        case 'I':
        case 'L':
        case 'Q':
            return itemsize == 4   ? DType::U32
                   : itemsize == 8 ? std::optional(DType::U64)
                                   : std::nullopt;
        default:
            return std::nullopt;
    }
}

// Indexed by a DType's numeric value, here and when decode_record matches a name back to a DType,
// so this order must follow the DType numbering.
const char* kDTypeNames[] = {"float32", "float64", "int8",   "uint8", "int16",
                             "uint16",  "int32",   "uint32", "int64", "uint64"};

// An array argument as the engine reads it.
bool array_arg(PyObject* object, Buffer& buffer, ArrayView& view) {
    // PyBUF_RECORDS_RO asks for a read-only export with its format, shape and strides. Strided and
    // multi-dimensional arrays are therefore accepted and read in place.
    if (!buffer.get(object, PyBUF_RECORDS_RO)) return false;
    Py_buffer& b = buffer.view();
    const auto dtype = dtype_of_format(b.format, b.itemsize);
    if (!dtype) {
        PyErr_Format(PyExc_TypeError, "unsupported sample format '%s'", b.format ? b.format : "B");
        return false;
    }
    view.data = static_cast<const uint8_t*>(b.buf);
    view.dtype = *dtype;
    // Shape and strides are copied, but data still points into the export, which the caller's
    // Buffer keeps alive.
    view.shape.assign(b.shape, b.shape + b.ndim);
    view.strides.assign(b.strides, b.strides + b.ndim);
    return true;
}

// A 1-D contiguous run of samples.
bool samples_arg(PyObject* object, Buffer& buffer, SamplesView& samples) {
    // Only C-contiguous exports are taken, so the samples lie end to end and a multi-dimensional
    // buffer reads as its flattened sequence.
    if (!buffer.get(object, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS)) return false;
    Py_buffer& b = buffer.view();
    const auto dtype = dtype_of_format(b.format, b.itemsize);
    if (!dtype) {
        PyErr_Format(PyExc_TypeError, "unsupported sample format '%s'", b.format ? b.format : "B");
        return false;
    }
    // The count is the byte length divided by the item size; for example, 40 bytes of float64 give
    // 5 samples.
    samples = {b.buf, static_cast<std::size_t>(b.len / b.itemsize), *dtype};
    return true;
}

// Fills options from the Python-side names and returns false at the first bad value, with
// ValueError or the conversion's own error set. On failure options may be partly filled.
bool codec_options(const char* method, int scale, const char* cutoff, PyObject* coder,
                   PyObject* multiplier, CodecOptions& options) {
    const char* methods[] = {"cdf53", "cdf97", "db4", "sym4"};
    const char* cutoffs[] = {"low", "medium", "high"};
    const char* coders[] = {"deflate", "arans", "cmodel"};
    bool found = false;
    // Each list index is cast straight to its enum, so the order of methods, cutoffs and coders
    // must follow the numbering of WaveletMethod, Cutoff and CoderChoice.
    for (uint8_t i = 0; i < 4; ++i) {
        if (std::strcmp(method, methods[i]) == 0) {
            options.method = static_cast<WaveletMethod>(i);
            found = true;
        }
    }
    if (!found) {
        PyErr_Format(PyExc_ValueError, "unknown method '%s'", method);
        return false;
    }
    // Scales 6 to 12 inclusive pass; 5 or 13 raise ValueError.
    if (scale < 6 || scale > 12) {
        PyErr_Format(PyExc_ValueError, "scale %d is outside 6..12", scale);
        return false;
    }
    options.scale = static_cast<uint8_t>(scale);
    found = false;
    for (uint8_t i = 0; i < 3; ++i) {
        if (std::strcmp(cutoff, cutoffs[i]) == 0) {
            options.cutoff = static_cast<Cutoff>(i);
            found = true;
        }
    }
    if (!found) {
        PyErr_Format(PyExc_ValueError, "unknown cutoff '%s'", cutoff);
        return false;
    }
    // None or the name 'auto' keeps CoderChoice::Auto; only 'deflate', 'arans' and 'cmodel'
    // replace it.
    options.coder = CoderChoice::Auto;
    if (coder != Py_None) {
        // A coder that is not a string fails here, with the conversion's error already set.
        const char* name = PyUnicode_AsUTF8(coder);
        if (name == nullptr) return false;
        found = std::strcmp(name, "auto") == 0;
        for (uint8_t i = 0; i < 3; ++i) {
            if (std::strcmp(name, coders[i]) == 0) {
                options.coder = static_cast<CoderChoice>(i);
                found = true;
            }
        }
        if (!found) {
            PyErr_Format(PyExc_ValueError, "unknown coder '%s'", name);
            return false;
        }
    }
    // A given multiplier is narrowed to float and flagged as present; None leaves both fields as
    // they were.
    if (multiplier != Py_None) {
        const double m = PyFloat_AsDouble(multiplier);
        // -1.0 is also a valid value, so only a pending exception marks a failed conversion.
        if (m == -1.0 && PyErr_Occurred()) return false;
        options.has_multiplier = true;
        options.multiplier = static_cast<float>(m);
    }
    return true;
}

// None leaves out untouched, so it keeps whatever the caller's optional already held.
bool optional_double(PyObject* object, std::optional<double>& out) {
    if (object == Py_None) return true;
    const double v = PyFloat_AsDouble(object);
    if (v == -1.0 && PyErr_Occurred()) return false;
    out = v;
    return true;
}

// Expands inside each keyword list, so its order must match the order of the 's', 'i', 's', 'O',
// 'O' option pointers in every format string that uses it.
#define OPTION_KEYWORDS "method", "scale", "cutoff", "coder", "quant_multiplier"

// The text of the pending exception, cleared.
std::string take_error_text() {
    // Any exception raised while turning the value into text is cleared as well, and the fixed
    // fallback message is used instead.
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    PyObject* text = value ? PyObject_Str(value) : nullptr;
    const char* utf8 = text ? PyUnicode_AsUTF8(text) : nullptr;
    std::string result = utf8 ? utf8 : "error in a Python callback";
    PyErr_Clear();
    Py_XDECREF(text);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(trace);
    return result;
}

// Calls back into Python for residual payloads, the lock taken back meanwhile.
struct PayloadCallback {
    PyObject* callable;
    PyThreadState** saved;

    // Restores the thread state the runner saved, which takes the lock back, and calls the decoder
    // with the payload bytes and n. It then saves the state into *saved again, so the runner's
    // final restore uses the current one.
    Result<std::vector<int64_t>> operator()(std::span<const uint8_t> payload, uint64_t n) const {
        PyEval_RestoreThread(*saved);
        // Starts as damage: only an int32 or int64 contiguous result replaces it. Any other format
        // keeps this message, while an exception from the callable or the buffer request supplies
        // its own text.
        Result<std::vector<int64_t>> result = damaged("corrupt residual payload");
        PyObject* q = PyObject_CallFunction(
            callable, "y#K", reinterpret_cast<const char*>(payload.data()),
            static_cast<Py_ssize_t>(payload.size()), static_cast<unsigned long long>(n));
        Buffer buffer;
        if (q != nullptr && buffer.get(q, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS)) {
            Py_buffer& b = buffer.view();
            const auto dtype = dtype_of_format(b.format, b.itemsize);
            const std::size_t count =
                static_cast<std::size_t>(b.len / std::max<Py_ssize_t>(b.itemsize, 1));
            if (dtype == DType::I32 || dtype == DType::I64) {
                std::vector<int64_t> values(count);
                for (std::size_t i = 0; i < count; ++i) {
                    // Each value is widened to int64, whatever its source width.
                    values[i] = dtype == DType::I32 ? static_cast<const int32_t*>(b.buf)[i]
                                                    : static_cast<const int64_t*>(b.buf)[i];
                }
                result = std::move(values);
            }
        } else if (PyErr_Occurred()) {
            result = damaged(take_error_text());
        }
        // The result reference is dropped while the lock is still held.
        Py_XDECREF(q);
        *saved = PyEval_SaveThread();
        return result;
    }
};

// Codes residual integers in Python: code(q) with q the int64 values as
// bytes, returning the payload. Runs on any thread, taking the lock (or, on
// a free-threaded interpreter, a thread state) for the call.
struct PayloadEncoderCallback {
    PyObject* callable;

    Result<std::vector<uint8_t>> operator()(std::span<const int64_t> q) const {
        // PyGILState_Ensure attaches whichever thread calls, including engine worker threads that
        // have no Python thread state of their own.
        const PyGILState_STATE state = PyGILState_Ensure();
        Result<std::vector<uint8_t>> result = std::vector<uint8_t>{};
        // The values go to Python as their raw native bytes, 8 per value.
        PyObject* payload =
            PyObject_CallFunction(callable, "y#", reinterpret_cast<const char*>(q.data()),
                                  static_cast<Py_ssize_t>(q.size_bytes()));
        {
            // Scoped so that the export is released before PyGILState_Release gives up the lock.
            Buffer buffer;
            if (payload != nullptr && buffer.get(payload, PyBUF_SIMPLE)) {
                const auto bytes = buffer.bytes();
                result = std::vector<uint8_t>(bytes.begin(), bytes.end());
            } else {
                // A raising callable, or a result without the buffer interface, becomes a Codec
                // failure carrying the exception's text. take_error_text also clears that
                // exception.
                result = failure(EngineErrorKind::Codec, take_error_text());
            }
        }
        Py_XDECREF(payload);
        PyGILState_Release(state);
        return result;
    }
};

// Runs work(payloads) without the interpreter lock; payloads calls `decoder`
// (or is empty for None) with the lock taken back for the call.
template <class Work>
bool unlocked_with_payloads(PyObject* decoder, Work&& work) {
    // Only exceptions are caught inside the try, with no Python calls there, because the lock is
    // not held while work runs.
    std::exception_ptr error;
    // PayloadCallback may replace saved while work runs, so the restore below uses its latest
    // value.
    PyThreadState* saved = PyEval_SaveThread();
    try {
        PayloadDecoder payloads;
        // A None decoder leaves payloads default-constructed.
        if (decoder != Py_None) payloads = PayloadCallback{decoder, &saved};
        work(payloads);
    } catch (...) {
        error = std::current_exception();
    }
    // The lock is taken back on every path before any Python error is set.
    PyEval_RestoreThread(saved);
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::bad_alloc&) {
            // Allocation failures, including the bad_alloc thrown by decode_chunk's sample
            // allocator, become MemoryError; any other C++ exception becomes RuntimeError.
            PyErr_NoMemory();
        } catch (...) {
            PyErr_SetString(PyExc_RuntimeError, "internal error in the record engine");
        }
        return false;
    }
    return true;
}

// Runs `work` without the interpreter lock; C++ exceptions (allocation) come
// back as MemoryError once the lock is held again.
template <class Work>
bool unlocked(Work&& work) {
    // Passing None means no payload callback is set up.
    return unlocked_with_payloads(Py_None, [&](const PayloadDecoder&) { work(); });
}

// encode_record(samples, method, scale, cutoff, coder, quant_multiplier, fill_value) -> bytes
PyObject* py_encode_record(PyObject*, PyObject* args, PyObject* kwargs) {
    // Only samples is positional. The '$' makes every option keyword-only, with defaults cdf97,
    // scale 11 and cutoff low.
    static const char* keywords[] = {"samples", OPTION_KEYWORDS, "fill_value", nullptr};
    PyObject *data, *coder = Py_None, *multiplier = Py_None, *fill = Py_None;
    const char *method = "cdf97", *cutoff = "low";
    int scale = 11;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$sisOOO", const_cast<char**>(keywords), &data,
                                     &method, &scale, &cutoff, &coder, &multiplier, &fill)) {
        return nullptr;
    }
    CodecOptions options;
    std::optional<double> fill_value;
    Buffer buffer;
    SamplesView samples;
    // Options and fill_value are checked before the buffer is taken, so a bad name raises without
    // exporting the samples.
    if (!codec_options(method, scale, cutoff, coder, multiplier, options) ||
        !optional_double(fill, fill_value) || !samples_arg(data, buffer, samples)) {
        return nullptr;
    }
    std::vector<uint8_t> record;
    std::optional<EngineError> error;
    // The samples buffer is held until return, so prepared.clean, which may point straight into
    // it, stays valid while the engine runs unlocked.
    if (!unlocked([&] {
            const Prepared prepared = prepare(samples, fill_value);
            auto container = compress(prepared.clean, options);
            if (!container) {
                // A codec failure is carried out as an engine error and raised as ValueError only
                // after the lock is back.
                error = EngineError{EngineErrorKind::Codec, container.error().display()};
                return;
            }
            // The record joins the container with the prepared patches, offset and exponent; the
            // braces pass a value-initialised third argument.
            encode_record(*container, prepared, {}, record);
        })) {
        return nullptr;
    }
    if (error) return raise_engine(*error);
    return bytes_of(record);
}

// prepare(samples, fill_value) -> (clean f32 bytes, positions u64 bytes, originals f64 bytes,
// offset, exponent)
PyObject* py_prepare(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"samples", "fill_value", nullptr};
    PyObject *data, *fill = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O", const_cast<char**>(keywords), &data,
                                     &fill)) {
        return nullptr;
    }
    std::optional<double> fill_value;
    Buffer buffer;
    SamplesView samples;
    // fill_value is converted first, so a bad fill raises before the samples are exported.
    if (!optional_double(fill, fill_value) || !samples_arg(data, buffer, samples)) return nullptr;
    Prepared prepared;
    // prepared is move-assigned from the result, since Prepared cannot be copied.
    if (!unlocked([&] { prepared = prepare(samples, fill_value); })) return nullptr;
    // Views any vector or span as its raw bytes; for example, 3 positions give 24 bytes.
    const auto as_bytes = [](const auto& v) {
        return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(v.data()),
                                        v.size() * sizeof(v[0]));
    };
    // Each bytes object is copied while buffer still holds the samples that clean may point into.
    // 'N' hands the new references to the tuple, and exponent is widened to int for 'i'.
    return Py_BuildValue(
        "(NNNdi)", bytes_of(as_bytes(prepared.clean)), bytes_of(as_bytes(prepared.positions)),
        bytes_of(as_bytes(prepared.originals)), prepared.offset, int{prepared.exponent});
}

// compress_reconstructed(clean f32, options...) -> (container, reconstruction f32 bytes)
PyObject* py_compress_reconstructed(PyObject*, PyObject* args, PyObject* kwargs) {
    // The same option keywords as encode_record, without fill_value.
    static const char* keywords[] = {"samples", OPTION_KEYWORDS, nullptr};
    PyObject *data, *coder = Py_None, *multiplier = Py_None;
    const char *method = "cdf97", *cutoff = "low";
    int scale = 11;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$sisOO", const_cast<char**>(keywords), &data,
                                     &method, &scale, &cutoff, &coder, &multiplier)) {
        return nullptr;
    }
    CodecOptions options;
    Buffer buffer;
    SamplesView samples;
    if (!codec_options(method, scale, cutoff, coder, multiplier, options) ||
        !samples_arg(data, buffer, samples)) {
        return nullptr;
    }
    // The samples go to the codec as they are, with no prepare step, so only float32 is accepted.
    if (samples.dtype != DType::F32) {
        PyErr_SetString(PyExc_TypeError, "compress_reconstructed takes float32 samples");
        return nullptr;
    }
    std::optional<EngineError> error;
    std::vector<uint8_t> container;
    std::vector<float> reconstruction;
    if (!unlocked([&] {
            auto done = compress({static_cast<const float*>(samples.data), samples.size}, options,
                                 &reconstruction);
            if (!done) {
                error = EngineError{EngineErrorKind::Codec, done.error().display()};
                return;
            }
            container = std::move(*done);
        })) {
        return nullptr;
    }
    if (error) return raise_engine(*error);
    // The reconstruction is returned as raw float32 bytes, 4 per sample.
    return Py_BuildValue("(NN)", bytes_of(container),
                         bytes_of({reinterpret_cast<const uint8_t*>(reconstruction.data()),
                                   reconstruction.size() * 4}));
}

// encode_chunk(array, options..., fill_value, axis, threads) -> bytes
PyObject* py_encode_chunk(PyObject*, PyObject* args, PyObject* kwargs) {
    // The option keywords are followed by the chunk settings, in the order of the format's
    // trailing 'OOpIOO'.
    static const char* keywords[] = {"array",     OPTION_KEYWORDS,   "fill_value",
                                     "axis",      "fortran",         "threads",
                                     "max_error", "payload_encoder", nullptr};
    PyObject *data, *coder = Py_None, *multiplier = Py_None, *fill = Py_None, *axis = Py_None,
                    *bound = Py_None, *encoder = Py_None;
    const char *method = "cdf97", *cutoff = "low";
    int scale = 11, fortran = 0;
    unsigned threads = 1;
    // 'p' turns fortran's truth value into 0 or 1, and 'I' reads threads as an unsigned int.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$sisOOOOpIOO", const_cast<char**>(keywords),
                                     &data, &method, &scale, &cutoff, &coder, &multiplier, &fill,
                                     &axis, &fortran, &threads, &bound, &encoder)) {
        return nullptr;
    }
    ChunkOptions options;
    options.threads = threads;
    if (!optional_double(bound, options.max_error)) return nullptr;
    // max_error without payload_encoder is refused before the array is exported.
    if (options.max_error && encoder == Py_None) {
        PyErr_SetString(PyExc_TypeError, "a bound needs a payload_encoder");
        return nullptr;
    }
    // The callback only borrows encoder; the argument tuple keeps it alive for the length of the
    // call.
    if (encoder != Py_None) options.payloads = PayloadEncoderCallback{encoder};
    Buffer buffer;
    ArrayView view;
    if (!codec_options(method, scale, cutoff, coder, multiplier, options.codec) ||
        !optional_double(fill, options.fill_value) || !array_arg(data, buffer, view)) {
        return nullptr;
    }
    // fortran comes from the keyword alone, not from the strides of the export.
    view.fortran = fortran != 0;
    if (axis != Py_None) {
        // A non-integer axis raises here; None keeps the ChunkOptions default axis.
        const long a = PyLong_AsLong(axis);
        if (a == -1 && PyErr_Occurred()) return nullptr;
        options.axis = static_cast<int>(a);
    }
    // Starts as an empty success so there is a Result to assign into from inside the lambda.
    Result<std::vector<uint8_t>> frame = std::vector<uint8_t>{};
    if (!unlocked([&] { frame = encode_chunk(view, options); })) return nullptr;
    if (!frame) return raise_engine(frame.error());
    return bytes_of(*frame);
}

// encode_bounded_record(samples, max_error, payload_encoder, *, unit, fill_value, method) -> bytes
PyObject* py_encode_bounded_record(PyObject*, PyObject* args, PyObject* kwargs) {
    // samples, max_error and payload_encoder may be positional; unit, fill_value and method are
    // keyword-only.
    static const char* keywords[] = {
        "samples", "max_error", "payload_encoder", "unit", "fill_value", "method", nullptr};
    PyObject *data, *encoder, *unit = Py_None, *fill = Py_None;
    double bound;
    const char* method = "cdf97";
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OdO|$OOs", const_cast<char**>(keywords), &data,
                                     &bound, &encoder, &unit, &fill, &method)) {
        return nullptr;
    }
    BoundedOptions options;
    options.bound = bound;
    CodecOptions codec;
    std::optional<double> unit_value;
    Buffer buffer;
    SamplesView samples;
    // Called with a fixed valid scale, cutoff and coder only to check and map the method name;
    // only codec.method is used after this.
    if (!codec_options(method, 11, "low", Py_None, Py_None, codec) ||
        !optional_double(fill, options.fill_value) || !optional_double(unit, unit_value) ||
        !samples_arg(data, buffer, samples)) {
        return nullptr;
    }
    options.method = codec.method;
    // A unit of None becomes 0.0.
    options.unit = unit_value.value_or(0.0);
    Result<std::vector<uint8_t>> record = std::vector<uint8_t>{};
    // Wraps the encoder once; each call from the engine takes the lock itself.
    const PayloadEncoder code = PayloadEncoderCallback{encoder};
    if (!unlocked([&] { record = encode_bounded_record(samples, options, code); })) return nullptr;
    if (!record) return raise_engine(record.error());
    return bytes_of(*record);
}

// Like bytes_of, but the result is a mutable bytearray.
PyObject* bytearray_of(std::span<const uint8_t> bytes) {
    return PyByteArray_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                         static_cast<Py_ssize_t>(bytes.size()));
}

// decode_chunk(frame, threads=1, payload_decoder=None) -> (bytearray, dtype name, shape, fortran)
PyObject* py_decode_chunk(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"frame", "threads", "payload_decoder", nullptr};
    PyObject *data, *decoder = Py_None;
    unsigned threads = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$IO", const_cast<char**>(keywords), &data,
                                     &threads, &decoder)) {
        return nullptr;
    }
    Buffer buffer;
    if (!buffer.get(data, PyBUF_SIMPLE)) return nullptr;
    Result<DecodedChunk> chunk = DecodedChunk{};
    // The samples are decoded straight into the bytearray handed back.
    PyObject* samples = nullptr;
    // The engine calls this with the decoded byte size. It allocates the bytearray under
    // PyGILState from whichever thread asks and returns its storage, so the samples are written in
    // place with no copy.
    const SampleBuffer place = [&](std::size_t size) {
        const PyGILState_STATE state = PyGILState_Ensure();
        samples = PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
        // A failed allocation clears the Python error and throws bad_alloc, which the runner turns
        // back into MemoryError once the lock is back.
        if (samples == nullptr) PyErr_Clear();
        PyGILState_Release(state);
        if (samples == nullptr) throw std::bad_alloc();
        return std::span<uint8_t>(reinterpret_cast<uint8_t*>(PyByteArray_AS_STRING(samples)), size);
    };
    // On any failure, the bytearray made so far, if there is one, is released.
    if (!unlocked_with_payloads(decoder, [&](const PayloadDecoder& payloads) {
            chunk = decode_chunk(buffer.bytes(), threads, payloads, place);
        })) {
        Py_XDECREF(samples);
        return nullptr;
    }
    if (!chunk) {
        Py_XDECREF(samples);
        return raise_engine(chunk.error());
    }
    if (samples == nullptr) samples = PyByteArray_FromStringAndSize(nullptr, 0);  // an empty chunk
    // If the tuple cannot be allocated, samples is dropped and null is returned with the pending
    // error.
    PyObject* shape = PyTuple_New(static_cast<Py_ssize_t>(chunk->shape.size()));
    if (shape == nullptr || samples == nullptr) {
        Py_XDECREF(samples);
        Py_XDECREF(shape);
        return nullptr;
    }
    for (std::size_t i = 0; i < chunk->shape.size(); ++i) {
        // SET_ITEM steals each new int, filling the fresh tuple without extra references.
        PyTuple_SET_ITEM(shape, static_cast<Py_ssize_t>(i),
                         PyLong_FromUnsignedLongLong(chunk->shape[i]));
    }
    // 'N' hands samples and shape to the result, while 'O' adds a reference to the True or False
    // singleton.
    return Py_BuildValue("(NsNO)", samples, kDTypeNames[static_cast<uint8_t>(chunk->dtype)], shape,
                         chunk->fortran ? Py_True : Py_False);
}

// decode_record(buffer, offset=0, version=3, dtype=None, payload_decoder=None) -> (bytearray, dtype
// name, end)
PyObject* py_decode_record(PyObject*, PyObject* args, PyObject* kwargs) {
    // offset may be positional. version, dtype and payload_decoder are keyword-only, and 'z' lets
    // dtype be None.
    static const char* keywords[] = {"buffer", "offset",          "version",
                                     "dtype",  "payload_decoder", nullptr};
    PyObject *data, *decoder = Py_None;
    Py_ssize_t offset = 0;
    int version = kRecordVersion;
    const char* dtype_name = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|n$izO", const_cast<char**>(keywords), &data,
                                     &offset, &version, &dtype_name, &decoder)) {
        return nullptr;
    }
    std::optional<DType> dtype;
    if (dtype_name != nullptr) {
        // Names are matched against kDTypeNames, so 'float64' selects the DType with value 1.
        for (uint8_t i = 0; i < kDTypeCount; ++i) {
            if (std::strcmp(dtype_name, kDTypeNames[i]) == 0) dtype = static_cast<DType>(i);
        }
        if (!dtype) {
            PyErr_Format(PyExc_ValueError, "unknown dtype '%s'", dtype_name);
            return nullptr;
        }
    }
    Buffer buffer;
    if (!buffer.get(data, PyBUF_SIMPLE)) return nullptr;
    // offset may equal the buffer length, and version must lie between 1 and kRecordVersion.
    if (offset < 0 || offset > buffer.view().len || version < 1 || version > kRecordVersion) {
        PyErr_SetString(PyExc_ValueError, "offset or record version out of range");
        return nullptr;
    }
    Result<DecodedRecord> record = DecodedRecord{};
    if (!unlocked_with_payloads(decoder, [&](const PayloadDecoder& payloads) {
            record = decode_record(buffer.bytes(), static_cast<std::size_t>(offset), version, dtype,
                                   payloads);
        })) {
        return nullptr;
    }
    if (!record) return raise_engine(record.error());
    // The samples come back as a bytearray, together with the dtype's name and the record's end as
    // a Py_ssize_t.
    return Py_BuildValue("(Nsn)", bytearray_of(record->bytes),
                         kDTypeNames[static_cast<uint8_t>(record->dtype)],
                         static_cast<Py_ssize_t>(record->end));
}

// quantize(x, approx, bound) -> None (approx meets the bound) or (mode, step, q int64 bytes, fixed
// u64 bytes)
PyObject* py_quantize(PyObject*, PyObject* args) {
    PyObject *x_object, *approx_object;
    double bound;
    // Takes positional arguments only; bound is read as a float64.
    if (!PyArg_ParseTuple(args, "OOd", &x_object, &approx_object, &bound)) return nullptr;
    Buffer xb, ab;
    SamplesView x, approx;
    if (!samples_arg(x_object, xb, x) || !samples_arg(approx_object, ab, approx)) return nullptr;
    // quantize receives only approx's data pointer, so approx's dtype and length must match x's.
    if (x.dtype != approx.dtype || x.size != approx.size) {
        PyErr_SetString(PyExc_ValueError,
                        "the approximation must match the samples' shape and dtype");
        return nullptr;
    }
    Result<Quantized> q = Quantized{};
    if (!unlocked([&] { q = quantize(x, approx.data, bound); })) return nullptr;
    if (!q) return raise_engine(q.error());
    // An empty result means approx already meets the bound, and it is returned as None.
    if (q->empty) Py_RETURN_NONE;
    // q and fixed go back as raw 8-byte values, native order.
    return Py_BuildValue(
        "(idNN)", int{q->mode}, q->step,
        bytes_of({reinterpret_cast<const uint8_t*>(q->q.data()), q->q.size() * 8}),
        bytes_of({reinterpret_cast<const uint8_t*>(q->fixed.data()), q->fixed.size() * 8}));
}

// encode_section(x, mode, step, fixed u64, unit, payload) -> bytes
PyObject* py_encode_section(PyObject*, PyObject* args) {
    PyObject *x_object, *fixed_object, *payload_object;
    int mode;
    double step, unit;
    if (!PyArg_ParseTuple(args, "OidOdO", &x_object, &mode, &step, &fixed_object, &unit,
                          &payload_object)) {
        return nullptr;
    }
    Buffer xb, fb, pb;
    SamplesView x;
    if (!samples_arg(x_object, xb, x) || !fb.get(fixed_object, PyBUF_SIMPLE) ||
        !pb.get(payload_object, PyBUF_SIMPLE)) {
        return nullptr;
    }
    const auto fixed_bytes = fb.bytes();
    // Trailing bytes short of 8 are dropped; for example, 20 bytes give 2 positions. memcpy is
    // used because the bytes need not be aligned for uint64.
    std::vector<uint64_t> fixed(fixed_bytes.size() / 8);
    std::memcpy(fixed.data(), fixed_bytes.data(), fixed.size() * 8);
    // Every position is checked against the sample count before the engine sees it.
    for (const uint64_t i : fixed) {
        if (i >= x.size) {
            PyErr_SetString(PyExc_ValueError, "a fixed position lies outside the samples");
            return nullptr;
        }
    }
    std::vector<uint8_t> section;
    if (!unlocked([&] {
            // mode is passed to the engine as uint8.
            section = encode_section(x, static_cast<uint8_t>(mode), step, fixed, unit, pb.bytes());
        })) {
        return nullptr;
    }
    return bytes_of(section);
}

// Keyword functions take three arguments, so they are cast to PyCFunction through a generic
// function pointer. The '--' after each first docstring line marks that line as the text
// signature.
PyMethodDef methods[] = {
    {"prepare", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_prepare)),
     METH_VARARGS | METH_KEYWORDS,
     "prepare(samples, fill_value=None) -> (clean, positions, originals, offset, exponent)\n--\n\n"
     "The codec's float32 input and the samples a record stores exactly, as bytes."},
    {"encode_record", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_encode_record)),
     METH_VARARGS | METH_KEYWORDS,
     "encode_record(samples, *, method, scale, cutoff, coder, quant_multiplier, fill_value) -> "
     "bytes\n--\n\n"
     "The signal record of 1-D contiguous samples (wavelet container only)."},
    {"compress_reconstructed",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_compress_reconstructed)),
     METH_VARARGS | METH_KEYWORDS,
     "compress_reconstructed(samples, *, options...) -> (container, reconstruction)\n--\n\n"
     "A container and, as float32 bytes, what it decodes to (no decoding run)."},
    {"encode_chunk", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_encode_chunk)),
     METH_VARARGS | METH_KEYWORDS,
     "encode_chunk(array, *, options..., fill_value, axis, fortran, threads, max_error, "
     "payload_encoder) -> bytes\n--\n\n"
     "The chunk frame of an array (version 4 with max_error); lanes run on `threads` threads (0: "
     "one\n"
     "per core). payload_encoder(q) codes a residual's int64 values (given as bytes), from any "
     "thread."},
    {"encode_bounded_record",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_encode_bounded_record)),
     METH_VARARGS | METH_KEYWORDS,
     "encode_bounded_record(samples, max_error, payload_encoder, *, unit=None, fill_value=None, "
     "method='cdf97') -> bytes\n--\n\n"
     "The record of 1-D samples that decodes within max_error of each (0: exactly)."},
    {"decode_chunk", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_decode_chunk)),
     METH_VARARGS | METH_KEYWORDS,
     "decode_chunk(frame, *, threads=1, payload_decoder=None) -> (bytearray, dtype, shape, "
     "fortran)\n--\n\n"
     "A frame's samples in its memory order; payload_decoder(payload, n) decodes residual "
     "payloads."},
    {"decode_record", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_decode_record)),
     METH_VARARGS | METH_KEYWORDS,
     "decode_record(buffer, offset=0, *, version=3, dtype=None, payload_decoder=None) -> "
     "(bytearray, dtype, end)\n--\n\n"
     "The samples of the record at `offset`, as `dtype` (a name) or the record's own."},
    {"quantize", py_quantize, METH_VARARGS,
     "quantize(x, approx, bound) -> None or (mode, step, q, fixed)\n--\n\n"
     "The residual integers (int64 bytes) and fixed positions (uint64 bytes) taking approx to x."},
    {"encode_section", py_encode_section, METH_VARARGS,
     "encode_section(x, mode, step, fixed, unit, payload) -> bytes\n--\n\n"
     "A residual section around its coded payload."},
    {nullptr, nullptr, 0, nullptr},
};

// Each slot is listed only where the headers define it. Py_mod_gil declares that the module runs
// without the GIL on free-threaded builds.
PyModuleDef_Slot slots[] = {
#ifdef Py_mod_multiple_interpreters
    // Callbacks from the engine's threads attach through PyGILState, which
    // knows the main interpreter only.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

// A size of 0 means the module keeps no per-module state.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "kestrine_tools._engine",
    "The record engine: signal records, residual sections and chunk frames.",
    0,
    methods,
    slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace kestrine::engine::python

// Multi-phase initialisation: the definition is returned, and the interpreter builds the module
// from its slots.
PyMODINIT_FUNC PyInit__engine() {
    return PyModuleDef_Init(&kestrine::engine::python::module_def);
}
