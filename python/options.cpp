#include "python/options.h"

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "python/binder.h"
#include "python/fault.h"
#include "src/error.h"

namespace kestrine::python {

namespace {

struct OptionsObject {
    PyObject_HEAD CodecOptions record;
};

constexpr const char* parameter_names[] = {"method", "scale", "cutoff", "coder",
                                           "quant_multiplier"};
constexpr Signature constructor_signature{"CompressionOptions.__new__()", parameter_names, 0};

// A str parameter as UTF-8; false with the exception set and noted.
bool text_argument(PyObject* value, const char* parameter, std::string_view& out) noexcept {
    if (!PyUnicode_Check(value)) {
        raise_not_instance(value, "str");
        add_parameter_note(parameter);
        return false;
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(value, &size);
    if (data == nullptr) {
        add_parameter_note(parameter);
        return false;
    }
    out = std::string_view(data, static_cast<std::size_t>(size));
    return true;
}

// The interpreter's integer conversion to a 32-bit C long, then to u8: every
// platform gives the 32-bit target's answer.
bool scale_argument(PyObject* value, uint8_t& out) noexcept {
    const long wide = PyLong_AsLong(value);
    if (wide == -1 && PyErr_Occurred()) {
        add_parameter_note("scale");
        return false;
    }
    if (wide < INT32_MIN || wide > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C long");
        add_parameter_note("scale");
        return false;
    }
    if (wide < 0 || wide > UINT8_MAX) {
        PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
        add_parameter_note("scale");
        return false;
    }
    out = static_cast<uint8_t>(wide);
    return true;
}

void append_utf8(std::string& out, Py_UCS4 ch) {
    if (ch < 0x80) {
        out += static_cast<char>(ch);
    } else if (ch < 0x800) {
        out += static_cast<char>(0xC0 | (ch >> 6));
        out += static_cast<char>(0x80 | (ch & 0x3F));
    } else if (ch < 0x10000) {
        out += static_cast<char>(0xE0 | (ch >> 12));
        out += static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (ch & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (ch >> 18));
        out += static_cast<char>(0x80 | ((ch >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (ch & 0x3F));
    }
}

// The text as a double-quoted literal. "Printable" is the interpreter's own
// notion (str.isprintable): every character except those of categories Cc,
// Cf, Cs, Co, Cn, Zl, Zp and Zs other than the plain space. Those are written
// as \u{hex}, so invisible or line-breaking characters cannot hide in, or
// reshape, an error message.
std::string quoted(PyObject* text) {
    std::string out = "\"";
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        switch (ch) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\0':
                out += "\\0";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            default:
                if (Py_UNICODE_ISPRINTABLE(ch)) {
                    append_utf8(out, ch);
                } else {
                    char buffer[16];
                    std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(ch));
                    out += buffer;
                }
        }
    }
    out += '"';
    return out;
}

void raise_unknown(const char* what, PyObject* text, const char* expected) {
    const std::string message = std::string("Unknown ") + what + ' ' + quoted(text) + expected;
    PyErr_SetString(PyExc_ValueError, message.c_str());
}

template <class Code, std::size_t N>
bool lookup(std::string_view text, const std::pair<std::string_view, Code> (&table)[N],
            Code& out) noexcept {
    for (const auto& [name, code] : table) {
        if (name == text) {
            out = code;
            return true;
        }
    }
    return false;
}

constexpr std::pair<std::string_view, WaveletMethod> method_codes[] = {
    {"cdf53", WaveletMethod::Cdf53},
    {"cdf97", WaveletMethod::Cdf97},
    {"db4", WaveletMethod::Db4},
    {"sym4", WaveletMethod::Sym4},
};
constexpr std::pair<std::string_view, Cutoff> cutoff_codes[] = {
    {"low", Cutoff::Low},
    {"medium", Cutoff::Medium},
    {"high", Cutoff::High},
};
constexpr std::pair<std::string_view, CoderChoice> coder_codes[] = {
    {"deflate", CoderChoice::Deflate},
    {"arans", CoderChoice::Arans},
    {"cmodel", CoderChoice::Cmodel},
    {"auto", CoderChoice::Auto},
};

PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* bound[5];
    if (!bind_tuple_dict(constructor_signature, args, kwargs, bound)) return nullptr;
    auto [method_arg, scale_arg, cutoff_arg, coder_arg, multiplier_arg] = bound;

    // Conversion, parameter by parameter.
    std::string_view method_text = "cdf97";
    if (method_arg != nullptr && !text_argument(method_arg, "method", method_text)) {
        return nullptr;
    }
    uint8_t scale = 11;
    if (scale_arg != nullptr && !scale_argument(scale_arg, scale)) return nullptr;
    std::string_view cutoff_text = "low";
    if (cutoff_arg != nullptr && !text_argument(cutoff_arg, "cutoff", cutoff_text)) {
        return nullptr;
    }
    if (coder_arg == Py_None) coder_arg = nullptr;
    std::string_view coder_text = "auto";
    if (coder_arg != nullptr && !text_argument(coder_arg, "coder", coder_text)) return nullptr;
    if (multiplier_arg == Py_None) multiplier_arg = nullptr;
    double multiplier = 0.0;
    if (multiplier_arg != nullptr) {
        multiplier = PyFloat_AsDouble(multiplier_arg);
        if (multiplier == -1.0 && PyErr_Occurred()) {
            add_parameter_note("quant_multiplier");
            return nullptr;
        }
    }

    // Validation, in a fixed order.
    CodecOptions record;
    if (!lookup(method_text, method_codes, record.method)) {
        raise_unknown("method", method_arg, ", expected 'cdf97' or 'cdf53' or 'db4' or 'sym4'");
        return nullptr;
    }
    if (!lookup(cutoff_text, cutoff_codes, record.cutoff)) {
        raise_unknown("cutoff level", cutoff_arg, ", expected 'low' or 'medium' or 'high'");
        return nullptr;
    }
    if (!valid_scale(scale)) {
        const std::string message = KestrineError::unsupported_scale(scale).display();
        PyErr_SetString(PyExc_ValueError, message.c_str());
        return nullptr;
    }
    record.scale = scale;
    if (!lookup(coder_text, coder_codes, record.coder)) {
        raise_unknown("coder", coder_arg, ", expected 'auto', 'deflate', 'arans'");
        return nullptr;
    }
    if (multiplier_arg != nullptr) {
        record.has_multiplier = true;
        // IEEE conversion: nearest float, infinity beyond the float range.
        record.multiplier = static_cast<float>(multiplier);
    }

    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    reinterpret_cast<OptionsObject*>(self)->record = record;
    return self;
}

PyObject* options_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return boundary([&] { return construct(type, args, kwargs); });
}

PyType_Slot options_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(options_new)},
    {Py_tp_doc,
     const_cast<char*>("CompressionOptions(method=\"cdf97\", scale=11, cutoff=\"low\", coder=None, "
                       "quant_multiplier=None)\n--\n\n")},
    {0, nullptr},
};

// The dotted name gives the class __module__ "kestrine" and __name__
// "CompressionOptions" without the warning an undotted heap type raises on
// 3.12+; options_type() then drops the prefix from the type name itself.
// No Py_TPFLAGS_BASETYPE: the class cannot be subclassed.
PyType_Spec options_spec = {
    "kestrine.CompressionOptions",
    sizeof(OptionsObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    options_slots,
};

std::atomic<PyTypeObject*> created_type{nullptr};

}  // namespace

PyTypeObject* options_type() noexcept {
    PyTypeObject* type = created_type.load(std::memory_order_acquire);
    if (type != nullptr) return type;
    auto* fresh = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&options_spec));
    if (fresh == nullptr) return nullptr;
    // The type name carries no module prefix (it is what messages such as
    // "type 'CompressionOptions' is not an acceptable base type" show). The
    // interpreter never frees tp_name itself (3.12+ frees a private copy of the
    // spec's name, 3.11 frees nothing), so a static string is safe here;
    // __module__ and __qualname__ are already in the type's dict.
    fresh->tp_name = "CompressionOptions";
    if (created_type.compare_exchange_strong(type, fresh, std::memory_order_acq_rel)) return fresh;
    Py_DECREF(fresh);
    return type;
}

bool is_options(PyObject* object) noexcept {
    PyTypeObject* type = created_type.load(std::memory_order_acquire);
    return type != nullptr && Py_IS_TYPE(object, type);
}

CodecOptions options_record(PyObject* object) noexcept {
    return reinterpret_cast<OptionsObject*>(object)->record;
}

}  // namespace kestrine::python
