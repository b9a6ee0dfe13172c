/* Compresses a signal as a record and a 12-lane array as a chunk frame with
 * the C interface, reads both back and checks the error.
 *
 *   cc c_records.c $(kestrine-config --cflags --libs) -o c_records && ./c_records */
#include <kestrine.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

/* Builds a float signal from two sines with one NaN and a 12-lane int16 array, encodes the first
   as a record and the second as a two-dimensional chunk, then decodes each and measures the
   largest absolute difference from the input. Every check feeds one failure flag that becomes the
   exit status. A last step flips one bit in the encoded chunk and expects the decoder to report
   damage. */
#define SAMPLES 4000
#define LANES 12

/* Prints the call's name, status text and error message and returns 1 on any status but KST_OK, so
   main can write `if (check(...)) return 1`. */
static int check(kst_status status, const kst_error* error, const char* what) {
    if (status != KST_OK) {
        fprintf(stderr, "%s: %s (%s)\n", what, kst_status_text(status), error->message);
        return 1;
    }
    return 0;
}

int main(void) {
    /* Static storage keeps the 4000 x 12 int16 array (96000 bytes) off the stack. */
    static float signal[SAMPLES];
    static int16_t leads[SAMPLES][LANES];
    for (int i = 0; i < SAMPLES; ++i) {
        signal[i] = (float)(sin(i * 0.01) + 0.2 * sin(i * 0.37));
        for (int k = 0; k < LANES; ++k) leads[i][k] = (int16_t)(1000 * sin(i * 0.02 + k));
    }
    signal[100] = NAN; /* stored exactly beside the container */

    kst_options options;
    kst_options_init(&options);
    options.scale = 12;
    options.threads = 2;
    kst_error error;

    uint8_t* record;
    size_t record_size;
    if (check(kst_encode_record(signal, SAMPLES, KST_FLOAT32, &options, &record, &record_size, &error),
              &error, "encode record"))
        return 1;
    void* decoded;
    size_t count;
    kst_dtype dtype;
    if (check(kst_decode_record(record, record_size, 3, KST_NATURAL, &decoded, &count, &dtype, &error),
              &error, "decode record"))
        return 1;
    const float* samples = decoded;
    double worst = 0.0;
    for (size_t i = 0; i < count; ++i) {
        /* Index 100 holds NaN, so it is left out of the error and checked with isnan instead. */
        if (i != 100) worst = fmax(worst, fabs(samples[i] - signal[i]));
    }
    printf("record: %zu samples in %zu bytes, max error %.2g, NaN kept: %d\n", count, record_size,
           worst, isnan(samples[100]) != 0);
    int failed = count != SAMPLES || dtype != KST_FLOAT32 || worst > 2e-3 || !isnan(samples[100]);
    kst_free(decoded);

    uint8_t* frame;
    size_t frame_size;
    const uint64_t shape[2] = {SAMPLES, LANES};
    if (check(kst_encode_chunk(leads, KST_INT16, 2, shape, NULL, 0, &options, &frame, &frame_size, &error),
              &error, "encode chunk"))
        return 1;
    size_t ndim;
    /* Room for 64 dimensions; only the first two are read, after ndim is checked to be 2. */
    uint64_t decoded_shape[64];
    int fortran;
    if (check(kst_decode_chunk(frame, frame_size, 2, &decoded, &dtype, &ndim, decoded_shape, &fortran, &error),
              &error, "decode chunk"))
        return 1;
    const int16_t* values = decoded;
    int worst_count = 0;
    for (int i = 0; i < SAMPLES * LANES; ++i) {
        /* Reads leads as one flat run of SAMPLES x LANES values; the returned fortran flag is not
           consulted. */
        const int d = abs(values[i] - ((const int16_t*)leads)[i]);
        if (d > worst_count) worst_count = d;
    }
    printf("chunk: %llu x %llu int16 in %zu bytes, max error %d counts\n",
           (unsigned long long)decoded_shape[0], (unsigned long long)decoded_shape[1], frame_size, worst_count);
    failed |= ndim != 2 || dtype != KST_INT16 || decoded_shape[1] != LANES || worst_count > 2;
    kst_free(decoded);

    /* Damage is refused with a code and a message, never misread. */
    frame[frame_size / 2] ^= 0x40;
    const kst_status damaged =
        kst_decode_chunk(frame, frame_size, 1, &decoded, &dtype, &ndim, decoded_shape, &fortran, &error);
    printf("damaged chunk: %s (%s)\n", kst_status_text(damaged), error.message);
    /* Success or any status other than KST_DAMAGED counts as a failure. */
    failed |= damaged != KST_DAMAGED;

    kst_free(record);
    kst_free(frame);
    /* Comparisons give 0 or 1, so the exit status is 0 only when every check passed. */
    return failed;
}
