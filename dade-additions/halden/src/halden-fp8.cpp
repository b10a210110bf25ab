// Decoders of the f8_e5m2 element type.
//
// An f8_e5m2 byte is the high byte of an IEEE half, so its value is the
// exact half-to-single conversion of (byte << 8): the library's own half
// conversion serves, subnormals, infinities and NaNs included.

#include "dade-halden-fp8.h"
#include "dade-impl.h"

float dade_fp8_e5m2_to_fp32(uint8_t b) {
    return dade_compute_fp16_to_fp32((dade_fp16_t) ((uint16_t) b << 8));
}

void dequantize_row_f8_e5m2(const void * vx, float * y, int64_t k) {
    const uint8_t * x = (const uint8_t *) vx;
    int64_t         i = 0;
    for (; i + 4 <= k; i += 4) {
        y[i + 0] = dade_fp8_e5m2_to_fp32(x[i + 0]);
        y[i + 1] = dade_fp8_e5m2_to_fp32(x[i + 1]);
        y[i + 2] = dade_fp8_e5m2_to_fp32(x[i + 2]);
        y[i + 3] = dade_fp8_e5m2_to_fp32(x[i + 3]);
    }
    for (; i < k; ++i) {
        y[i] = dade_fp8_e5m2_to_fp32(x[i]);
    }
}
