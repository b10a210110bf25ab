// The one rounding of the integer types: a value clamped to integer bounds,
// then rounded half to even. Adding 1.5 * 2^23 leaves the rounded value in
// the low mantissa bits; clamping first keeps it in range, and the bounds
// being integers, clamping before or after rounding gives the same code.
// A NaN gives a code inside the bounds.
#pragma once

#include <stdint.h>
#include <string.h>

static inline int32_t dade_pemrik_round_clamped(float v, float lo, float hi) {
    v = v < lo ? lo : (v > hi ? hi : v);
    const float t = v + 12582912.0f;
    int32_t     i;
    memcpy(&i, &t, sizeof(i));
    const int32_t q = (i & 0x007fffff) - 0x00400000;
    return q < (int32_t) lo ? (int32_t) lo : (q > (int32_t) hi ? (int32_t) hi : q);
}
