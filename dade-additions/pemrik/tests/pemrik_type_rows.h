// The type table of the audio program's build from id 42 on, as the shared
// type test expects it (its group names this header in DADE_TEST_TYPE_ROWS):
// the integer types in place of q2_0 and f8_e4m3, and no file type names them.
#pragma once

#define CORE_TYPES_ROWS_FROM_42                       \
    { DADE_TYPE_I8_S, "i8_s", 1,   1,  true },        \
    { DADE_TYPE_I2_S, "i2_s", 128, 32, true },
#define CORE_TYPES_COUNT 44
#define CORE_TYPES_FTYPES_FROM_28
#define CORE_TYPES_INVALID_FTYPES 4, 5, 6, 28, 29, 30, -1, -7
