// The C interface over the record engine: argument checks, conversion of
// options and errors, and buffers the caller frees with kst_free.
#include "capi/kestrine.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "engine/chunk.h"
#include "engine/decode.h"
#include "engine/prepare.h"
#include "engine/record.h"

namespace {

using namespace kestrine;
using namespace kestrine::engine;

// Copies at most sizeof message - 1 bytes and always NUL-terminates, so a 300-character message is
// cut to 255 characters; with a null error only the status comes back.
kst_status report(kst_error* error, kst_status status, const std::string& message) {
    if (error != nullptr) {
        error->status = status;
        const std::size_t n = std::min(message.size(), sizeof error->message - 1);
        std::memcpy(error->message, message.data(), n);
        error->message[n] = '\0';
    }
    return status;
}

// Looks up the status by the kind's integer value: 0 gives KST_DAMAGED, 1 KST_UNSUPPORTED, 2
// KST_USAGE, 3 KST_CODEC, so this table must follow the order of EngineErrorKind.
kst_status report(kst_error* error, const EngineError& e) {
    constexpr kst_status statuses[] = {KST_DAMAGED, KST_UNSUPPORTED, KST_USAGE, KST_CODEC};
    return report(error, statuses[static_cast<int>(e.kind)], e.message);
}

// Writes KST_OK with an empty message, so a kst_error reused across calls never keeps text from an
// earlier failure.
kst_status ok(kst_error* error) {
    return report(error, KST_OK, "");
}

// Hands a vector's bytes to the caller as a malloc'd buffer.
kst_status hand_over(const std::vector<uint8_t>& bytes, void** out, kst_error* error) {
    // An empty vector still gets a one-byte allocation, so a successful call always hands back a
    // non-null pointer for kst_free; on success nothing is written to error, and callers report ok
    // afterwards.
    void* buffer = std::malloc(bytes.empty() ? 1 : bytes.size());
    if (buffer == nullptr) return report(error, KST_NO_MEMORY, kst_status_text(KST_NO_MEMORY));
    if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
    *out = buffer;
    return KST_OK;
}

// The unsigned cast turns a negative code into a huge value, so any code below zero fails the same
// comparison as one at or above kDTypeCount.
bool valid_dtype(kst_dtype dtype) {
    return static_cast<unsigned>(dtype) < kDTypeCount;
}

// Leaves codec at its defaults when options is null; a struct whose size field is smaller than
// this build's kst_options is refused. Accepted ranges follow the header enums: method 0..3, scale
// 6..12, cutoff 0..2, coder 0..2 or KST_AUTO.
kst_status codec_options(const kst_options* options, CodecOptions& codec, kst_error* error) {
    if (options == nullptr) return KST_OK;
    if (options->size < sizeof(kst_options)) {
        return report(error, KST_USAGE, "options were not set up by kst_options_init");
    }
    if (static_cast<unsigned>(options->method) > 3 || options->scale < 6 || options->scale > 12 ||
        static_cast<unsigned>(options->cutoff) > 2 ||
        (options->coder != KST_AUTO && static_cast<unsigned>(options->coder) > 2)) {
        return report(error, KST_USAGE, "method, scale, cutoff or coder out of range");
    }
    codec.method = static_cast<WaveletMethod>(options->method);
    codec.scale = static_cast<uint8_t>(options->scale);
    codec.cutoff = static_cast<Cutoff>(options->cutoff);
    codec.coder = static_cast<CoderChoice>(options->coder);
    // Zero keeps the scale's own multiplier; any other value becomes an explicit multiplier
    // narrowed to float.
    if (options->quant_multiplier != 0.0) {
        codec.has_multiplier = true;
        codec.multiplier = static_cast<float>(options->quant_multiplier);
    }
    return KST_OK;
}

// Runs `body`, turning allocation failure into KST_NO_MEMORY.
template <class Body>
kst_status guarded(kst_error* error, Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return report(error, KST_NO_MEMORY, kst_status_text(KST_NO_MEMORY));
    } catch (...) {
        return report(error, KST_CODEC, "internal error");
    }
}

}  // namespace

extern "C" {

// Value-initialising first zeroes has_fill_value, has_axis and quant_multiplier; setting size is
// what lets codec_options accept the struct.
void kst_options_init(kst_options* options) {
    if (options == nullptr) return;
    *options = kst_options{};
    options->size = sizeof(kst_options);
    options->method = KST_CDF97;
    options->scale = 11;
    options->cutoff = KST_LOW;
    options->coder = KST_AUTO;
    options->threads = 1;
}

// A value outside the enum, such as one cast from an int, falls through to "unknown status".
const char* kst_status_text(kst_status status) {
    switch (status) {
        case KST_OK:
            return "success";
        case KST_DAMAGED:
            return "the data is damaged";
        case KST_UNSUPPORTED:
            return "not supported by this library";
        case KST_USAGE:
            return "invalid argument";
        case KST_CODEC:
            return "the codec refused the samples or options";
        case KST_NO_MEMORY:
            return "out of memory";
    }
    return "unknown status";
}

// Returns 0 for any code valid_dtype rejects.
size_t kst_dtype_size(kst_dtype dtype) {
    return valid_dtype(dtype) ? itemsize(static_cast<DType>(dtype)) : 0;
}

// Validates, converts options, prepares the samples (fill values, patches), compresses the clean
// samples, then frames the record; samples may be null only when count is 0.
kst_status kst_encode_record(const void* samples, size_t count, kst_dtype dtype,
                             const kst_options* options, uint8_t** out, size_t* out_size,
                             kst_error* error) {
    return guarded(error, [&] {
        if ((samples == nullptr && count != 0) || out == nullptr || out_size == nullptr ||
            !valid_dtype(dtype)) {
            return report(error, KST_USAGE, "null pointer or unknown dtype");
        }
        CodecOptions codec;
        if (const kst_status s = codec_options(options, codec, error); s != KST_OK) return s;
        std::optional<double> fill;
        if (options != nullptr && options->has_fill_value) fill = options->fill_value;
        const Prepared prepared = prepare({samples, count, static_cast<DType>(dtype)}, fill);
        auto container = compress(prepared.clean, codec);
        if (!container) return report(error, KST_CODEC, container.error().display());
        std::vector<uint8_t> record;
        // The empty residual argument means records written here carry a wavelet container only.
        encode_record(*container, prepared, {}, record);
        void* buffer;
        if (const kst_status s = hand_over(record, &buffer, error); s != KST_OK) return s;
        *out = static_cast<uint8_t*>(buffer);
        *out_size = record.size();
        return ok(error);
    });
}

// version must lie in 1..kRecordVersion; KST_NATURAL leaves wanted empty so the record's own dtype
// is returned.
kst_status kst_decode_record(const uint8_t* data, size_t size, int version, kst_dtype dtype,
                             void** samples, size_t* count, kst_dtype* out_dtype,
                             kst_error* error) {
    return guarded(error, [&] {
        if ((data == nullptr && size != 0) || samples == nullptr || count == nullptr ||
            out_dtype == nullptr || (dtype != KST_NATURAL && !valid_dtype(dtype)) || version < 1 ||
            version > kRecordVersion) {
            return report(error, KST_USAGE, "null pointer, unknown dtype or record version");
        }
        std::optional<DType> wanted;
        if (dtype != KST_NATURAL) wanted = static_cast<DType>(dtype);
        auto record = decode_record({data, size}, 0, version, wanted, PayloadDecoder{});
        if (!record) return report(error, record.error());
        if (const kst_status s = hand_over(record->bytes, samples, error); s != KST_OK) return s;
        *count = record->bytes.size() / itemsize(record->dtype);
        *out_dtype = static_cast<kst_dtype>(record->dtype);
        return ok(error);
    });
}

// Without strides, C-order byte strides are built from the last dimension back: shape {3, 4} of
// float32 gives strides {16, 4}.
kst_status kst_encode_chunk(const void* data, kst_dtype dtype, size_t ndim, const uint64_t* shape,
                            const int64_t* strides, int fortran, const kst_options* options,
                            uint8_t** out, size_t* out_size, kst_error* error) {
    return guarded(error, [&] {
        if (out == nullptr || out_size == nullptr || !valid_dtype(dtype) || ndim > kMaxNdim ||
            (ndim > 0 && shape == nullptr)) {
            return report(error, KST_USAGE, "null pointer, unknown dtype or too many dimensions");
        }
        ArrayView view;
        view.data = static_cast<const uint8_t*>(data);
        view.dtype = static_cast<DType>(dtype);
        view.shape.assign(shape, shape + ndim);
        view.fortran = fortran != 0;
        view.strides.resize(ndim);
        uint64_t elements = 1;
        // Counts k down from ndim - 1 to 0; with ndim 0 the loop is skipped and elements stays 1,
        // so even a zero-dimensional array needs non-null data.
        for (std::size_t k = ndim; k-- > 0;) {
            view.strides[k] = strides != nullptr
                                  ? strides[k]
                                  : static_cast<int64_t>(elements * itemsize(view.dtype));
            elements *= shape[k];
        }
        // Only an array with a zero-length dimension may pass null data.
        if (elements != 0 && data == nullptr) return report(error, KST_USAGE, "null data");
        ChunkOptions chunk;
        if (const kst_status s = codec_options(options, chunk.codec, error); s != KST_OK) return s;
        if (options != nullptr) {
            if (options->has_fill_value) chunk.fill_value = options->fill_value;
            // threads is copied whenever options are given, so kst_options_init's default of 1
            // applies unless the caller changes it.
            if (options->has_axis) chunk.axis = options->axis;
            chunk.threads = options->threads;
        }
        auto frame = encode_chunk(view, chunk);
        if (!frame) return report(error, frame.error());
        void* buffer;
        if (const kst_status s = hand_over(*frame, &buffer, error); s != KST_OK) return s;
        *out = static_cast<uint8_t*>(buffer);
        *out_size = frame->size();
        return ok(error);
    });
}

kst_status kst_decode_chunk(const uint8_t* data, size_t size, unsigned threads, void** samples,
                            kst_dtype* dtype, size_t* ndim, uint64_t shape[64], int* fortran,
                            kst_error* error) {
    return guarded(error, [&] {
        if ((data == nullptr && size != 0) || samples == nullptr || dtype == nullptr ||
            ndim == nullptr || shape == nullptr || fortran == nullptr) {
            return report(error, KST_USAGE, "null pointer");
        }
        // Decoded straight into the buffer handed to the caller.
        void* buffer = nullptr;
        // The decoder asks this callback for its output, so samples are decoded straight into the
        // malloc'd buffer the caller later frees; a failed malloc throws, which guarded turns into
        // KST_NO_MEMORY.
        const SampleBuffer place = [&](std::size_t bytes) {
            buffer = std::malloc(bytes);
            if (buffer == nullptr) throw std::bad_alloc();
            return std::span<uint8_t>(static_cast<uint8_t*>(buffer), bytes);
        };
        Result<DecodedChunk> chunk = DecodedChunk{};
        // An exception after the callback allocated would leak the buffer, so it is freed here
        // before rethrowing to guarded.
        try {
            chunk = decode_chunk({data, size}, threads, PayloadDecoder{}, place);
        } catch (...) {
            std::free(buffer);
            throw;
        }
        // A decode error may come after the buffer was allocated, so it is freed before reporting.
        if (!chunk) {
            std::free(buffer);
            return report(error, chunk.error());
        }
        // An empty chunk never calls the callback, so a one-byte buffer keeps *samples non-null.
        if (buffer == nullptr && (buffer = std::malloc(1)) == nullptr) {  // an empty chunk
            return report(error, KST_NO_MEMORY, kst_status_text(KST_NO_MEMORY));
        }
        *samples = buffer;
        *dtype = static_cast<kst_dtype>(chunk->dtype);
        *ndim = chunk->shape.size();
        std::copy(chunk->shape.begin(), chunk->shape.end(), shape);
        *fortran = chunk->fortran ? 1 : 0;
        return ok(error);
    });
}

// Pairs with the malloc in hand_over and in kst_decode_chunk's buffer callback; std::free accepts
// null.
void kst_free(void* buffer) {
    std::free(buffer);
}

}  // extern "C"
