// The type table of the image worker's build from id 42 on, as the shared
// type test expects it (its group names this header in DADE_TEST_TYPE_ROWS):
// the shared q2_0 and f8_e4m3, then f8_e5m2 as id 44; 45 types.
#pragma once

#define CORE_TYPES_ROWS_FROM_42                           \
    { DADE_TYPE_Q2_0,    "q2_0",    64,  18,  true  },    \
    { DADE_TYPE_F8_E4M3, "f8_e4m3", 1,   1,   false },    \
    { DADE_TYPE_F8_E5M2, "f8_e5m2", 1,   1,   false },
#define CORE_TYPES_COUNT 45
#define CORE_TYPES_FTYPES_FROM_28 { 28, DADE_TYPE_Q2_0 }, { 29, DADE_TYPE_F8_E4M3 },
#define CORE_TYPES_INVALID_FTYPES 4, 5, 6, 30, -1, -7
