/* Kestrine's C interface: signal records and chunk frames.
 *
 * A record holds one 1-D signal; a chunk frame holds an N-d array whose
 * lanes along a time axis are records. Both are the bytes the Python tools
 * write. Every function returns a status; details go to a caller-owned
 * kst_error (may be NULL). Outputs are allocated by the library and released
 * with kst_free. The library keeps no global state: any number of threads
 * may call it at once.
 *
 * Records and frames whose samples meet an error bound carry a residual
 * section coded outside this library; reading them gives
 * KST_UNSUPPORTED, and this interface writes wavelet containers only. */
#ifndef KESTRINE_H
#define KESTRINE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define KST_API __attribute__((visibility("default")))
#else
#define KST_API
#endif

#define KST_VERSION_MAJOR 1
#define KST_VERSION_MINOR 2

typedef enum kst_status {
    KST_OK = 0,
    KST_DAMAGED = 1,     /* the bytes are not what a writer produced */
    KST_UNSUPPORTED = 2, /* a newer version, or a feature this library lacks */
    KST_USAGE = 3,       /* an argument out of range */
    KST_CODEC = 4,       /* the codec refused the samples or options */
    KST_NO_MEMORY = 5
} kst_status;

typedef enum kst_dtype {
    KST_FLOAT32 = 0,
    KST_FLOAT64 = 1,
    KST_INT8 = 2,
    KST_UINT8 = 3,
    KST_INT16 = 4,
    KST_UINT16 = 5,
    KST_INT32 = 6,
    KST_UINT32 = 7,
    KST_INT64 = 8,
    KST_UINT64 = 9,
    KST_NATURAL = 255 /* decoding: the record's own (float32 unless it needs float64) */
} kst_dtype;

typedef enum kst_method { KST_CDF53 = 0, KST_CDF97 = 1, KST_DB4 = 2, KST_SYM4 = 3 } kst_method;
typedef enum kst_cutoff { KST_LOW = 0, KST_MEDIUM = 1, KST_HIGH = 2 } kst_cutoff;
typedef enum kst_coder { KST_DEFLATE = 0, KST_ARANS = 1, KST_CMODEL = 2, KST_AUTO = 255 } kst_coder;

/* Options; start from kst_options_init. */
typedef struct kst_options {
    uint32_t size;           /* sizeof(kst_options): lets later versions grow the struct */
    kst_method method;       /* KST_CDF97 */
    int scale;               /* 6..12, default 11: the error is about range * 2^-scale */
    kst_cutoff cutoff;       /* KST_LOW */
    kst_coder coder;         /* KST_AUTO */
    double quant_multiplier; /* 0: 2^scale */
    int has_fill_value;      /* samples equal to fill_value are stored exactly */
    double fill_value;
    int has_axis;     /* chunks: the time axis; default the longest, the last on a tie */
    int axis;         /* negative counts from the end */
    unsigned threads; /* chunks: lanes in parallel; 0 one per core; default 1 */
} kst_options;

typedef struct kst_error {
    kst_status status;
    char message[256]; /* NUL-terminated, cut to fit */
} kst_error;

KST_API void kst_options_init(kst_options* options);

/* The fixed text of a status. */
KST_API const char* kst_status_text(kst_status status);

/* The size of one sample of `dtype` (0 for KST_NATURAL or an unknown code). */
KST_API size_t kst_dtype_size(kst_dtype dtype);

/* count samples of `dtype` (contiguous) -> *out, *out_size bytes. */
KST_API kst_status kst_encode_record(const void* samples, size_t count, kst_dtype dtype,
                                     const kst_options* options, uint8_t** out, size_t* out_size,
                                     kst_error* error);

/* The record in data[0..size) -> *samples (*count of *out_dtype). `dtype`
 * converts (integers rounded to nearest and clipped, floats clipped to their
 * finite range) or is KST_NATURAL. `version` is the record version (3 for
 * records written now; 1 and 2 are read). */
KST_API kst_status kst_decode_record(const uint8_t* data, size_t size, int version, kst_dtype dtype,
                                     void** samples, size_t* count, kst_dtype* out_dtype,
                                     kst_error* error);

/* An array of `ndim` (0..64) dimensions -> a chunk frame. `strides` in bytes
 * (NULL: C order); `fortran` names the memory order a decoder gives back.
 * Only float32, float64 and 8- to 32-bit integers. */
KST_API kst_status kst_encode_chunk(const void* data, kst_dtype dtype, size_t ndim,
                                    const uint64_t* shape, const int64_t* strides, int fortran,
                                    const kst_options* options, uint8_t** out, size_t* out_size,
                                    kst_error* error);

/* A chunk frame -> *samples in the frame's memory order (*fortran: 1 for
 * Fortran order), its dtype, *ndim dimensions written to shape[0..64). */
KST_API kst_status kst_decode_chunk(const uint8_t* data, size_t size, unsigned threads,
                                    void** samples, kst_dtype* dtype, size_t* ndim,
                                    uint64_t shape[64], int* fortran, kst_error* error);

/* Releases what the functions above allocated (NULL is fine). */
KST_API void kst_free(void* buffer);

#ifdef __cplusplus
}
#endif

#endif /* KESTRINE_H */
