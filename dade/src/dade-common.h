// Block records of the quantised element types.
//
// Every record is a packed little-endian byte image of one storage block, the
// same bytes that GGUF tensor data holds. The CPU kernels, the reference
// quantisers and the GPU shader source all use these declarations, so the
// header is plain C as well as C++ and holds no code. The size and the offset
// of every field are checked at compile time at the end of the file.
#ifndef DADE_COMMON_H
#define DADE_COMMON_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#  define DADE_COMMON_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#  define DADE_COMMON_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

// A binary16 field, converted with dade_fp32_to_fp16 / dade_fp16_to_fp32.
typedef uint16_t dade_half;
// Two binary16 fields read together (d and m, d and s, d and dmin).
typedef struct {
    dade_half x;
    dade_half y;
} dade_half2;

// Values of a K-quant, ternary or i-quant super-block.
#define QK_K 256
// Bytes of the packed 6-bit scale-and-min area of q4_K and q5_K.
#define K_SCALE_SIZE 12

// ---------------------------------------------------------------------------
// Classic 32-value blocks
// ---------------------------------------------------------------------------

#define QK4_0 32
typedef struct {
    dade_half d;            // scale
    uint8_t   qs[QK4_0 / 2]; // nibbles: value j low, value j+16 high
} block_q4_0;

#define QK4_1 32
typedef struct {
    union {
        struct {
            dade_half d;    // scale
            dade_half m;    // block minimum
        };
        dade_half2 dm;
    };
    uint8_t qs[QK4_1 / 2];
} block_q4_1;

#define QK5_0 32
typedef struct {
    dade_half d;
    uint8_t   qh[4];         // fifth bits, one little-endian 32-bit word
    uint8_t   qs[QK5_0 / 2];
} block_q5_0;

#define QK5_1 32
typedef struct {
    union {
        struct {
            dade_half d;
            dade_half m;
        };
        dade_half2 dm;
    };
    uint8_t qh[4];
    uint8_t qs[QK5_1 / 2];
} block_q5_1;

#define QK8_0 32
typedef struct {
    dade_half d;
    int8_t    qs[QK8_0];
} block_q8_0;

#define QK8_1 32
typedef struct {
    union {
        struct {
            dade_half d;
            dade_half s;    // d times the sum of the codes
        };
        dade_half2 ds;
    };
    int8_t qs[QK8_1];
} block_q8_1;

// ---------------------------------------------------------------------------
// Low-bit and floating-point blocks
// ---------------------------------------------------------------------------

#define QK1_0 128
typedef struct {
    dade_half d;             // shared magnitude
    uint8_t   qs[QK1_0 / 8]; // sign bits, set means +d
} block_q1_0;

#define QK2_0 64
typedef struct {
    dade_half d;
    uint8_t   qs[QK2_0 / 4]; // 2-bit codes, value (c - 1) * d
} block_q2_0;

#define QK_MXFP4 32
typedef struct {
    uint8_t e;                 // E8M0 block exponent
    uint8_t qs[QK_MXFP4 / 2];  // E2M1 codes: value j low, value j+16 high
} block_mxfp4;

#define QK_NVFP4 64
#define QK_NVFP4_SUB 16
typedef struct {
    uint8_t d[QK_NVFP4 / QK_NVFP4_SUB]; // UE4M3 scale of each 16-value sub-block
    uint8_t qs[QK_NVFP4 / 2];
} block_nvfp4;

// One E4M3 byte per value.
typedef uint8_t dade_fp8_e4m3_t;

// ---------------------------------------------------------------------------
// K-quant super-blocks
// ---------------------------------------------------------------------------

typedef struct {
    uint8_t scales[QK_K / 16]; // low nibble scale code, high nibble min code
    uint8_t qs[QK_K / 4];      // 2-bit codes
    union {
        struct {
            dade_half d;
            dade_half dmin;
        };
        dade_half2 dm;
    };
} block_q2_K;

typedef struct {
    uint8_t   hmask[QK_K / 8]; // high bits of the 3-bit codes
    uint8_t   qs[QK_K / 4];    // low two bits
    uint8_t   scales[12];      // sixteen 6-bit scale codes
    dade_half d;
} block_q3_K;

typedef struct {
    union {
        struct {
            dade_half d;
            dade_half dmin;
        };
        dade_half2 dm;
    };
    uint8_t scales[K_SCALE_SIZE]; // eight 6-bit scales and mins
    uint8_t qs[QK_K / 2];         // 4-bit codes
} block_q4_K;

typedef struct {
    union {
        struct {
            dade_half d;
            dade_half dmin;
        };
        dade_half2 dm;
    };
    uint8_t scales[K_SCALE_SIZE];
    uint8_t qh[QK_K / 8];  // fifth bits
    uint8_t qs[QK_K / 2];  // low four bits
} block_q5_K;

typedef struct {
    uint8_t   ql[QK_K / 2];      // low four bits
    uint8_t   qh[QK_K / 4];      // top two bits
    int8_t    scales[QK_K / 16]; // signed sub-block scales
    dade_half d;
} block_q6_K;

// Activation blocks of the K-quant, ternary and most i-quant products.
typedef struct {
    float   d;
    int8_t  qs[QK_K];
    int16_t bsums[QK_K / 16]; // sums of 16 consecutive codes
} block_q8_K;

// ---------------------------------------------------------------------------
// Ternary super-blocks
// ---------------------------------------------------------------------------

typedef struct {
    uint8_t   qs[(QK_K - 4 * QK_K / 64) / 5]; // five trits per byte
    uint8_t   qh[QK_K / 64];                  // four trits per byte
    dade_half d;
} block_tq1_0;

typedef struct {
    uint8_t   qs[QK_K / 4]; // 2-bit trits
    dade_half d;
} block_tq2_0;

// ---------------------------------------------------------------------------
// I-quant blocks
// ---------------------------------------------------------------------------

typedef struct {
    dade_half d;
    uint16_t  qs[QK_K / 8];
} block_iq2_xxs;

typedef struct {
    dade_half d;
    uint16_t  qs[QK_K / 8];
    uint8_t   scales[QK_K / 32];
} block_iq2_xs;

typedef struct {
    dade_half d;
    uint8_t   qs[QK_K / 4];
    uint8_t   qh[QK_K / 32];
    uint8_t   scales[QK_K / 32];
} block_iq2_s;

typedef struct {
    dade_half d;
    uint8_t   qs[3 * QK_K / 8];
} block_iq3_xxs;

#define IQ3S_N_SCALE (QK_K / 64)
typedef struct {
    dade_half d;
    uint8_t   qs[QK_K / 4];
    uint8_t   qh[QK_K / 32];
    uint8_t   signs[QK_K / 8];
    uint8_t   scales[IQ3S_N_SCALE];
} block_iq3_s;

typedef struct {
    dade_half d;
    uint8_t   qs[QK_K / 8];
    uint16_t  qh[QK_K / 32];
} block_iq1_s;

typedef struct {
    uint8_t qs[QK_K / 8];
    uint8_t qh[QK_K / 16];
    uint8_t scales[QK_K / 32]; // four 16-bit words; their top nibbles form the block scale
} block_iq1_m;

// The iq1_m block scale assembled from the top nibbles of its scale words.
typedef union {
    dade_half f16;
    uint16_t  u16;
} iq1m_scale_t;

#define QK4_NL 32
typedef struct {
    dade_half d;
    uint8_t   qs[QK4_NL / 2];
} block_iq4_nl;

typedef struct {
    dade_half d;
    uint16_t  scales_h;
    uint8_t   scales_l[QK_K / 64];
    uint8_t   qs[QK_K / 2];
} block_iq4_xs;

// ---------------------------------------------------------------------------
// Layout checks: these records are a file format.
// ---------------------------------------------------------------------------

#define DADE_CHECK_SIZE(T, n) DADE_COMMON_STATIC_ASSERT(sizeof(T) == (n), "wrong size of " #T)
#define DADE_CHECK_OFFSET(T, f, n) \
    DADE_COMMON_STATIC_ASSERT(offsetof(T, f) == (n), "wrong offset of " #T "." #f)

DADE_CHECK_SIZE(dade_half2, 4);

DADE_CHECK_SIZE(block_q4_0, 18);
DADE_CHECK_OFFSET(block_q4_0, d, 0);
DADE_CHECK_OFFSET(block_q4_0, qs, 2);

DADE_CHECK_SIZE(block_q4_1, 20);
DADE_CHECK_OFFSET(block_q4_1, d, 0);
DADE_CHECK_OFFSET(block_q4_1, m, 2);
DADE_CHECK_OFFSET(block_q4_1, dm, 0);
DADE_CHECK_OFFSET(block_q4_1, qs, 4);

DADE_CHECK_SIZE(block_q5_0, 22);
DADE_CHECK_OFFSET(block_q5_0, d, 0);
DADE_CHECK_OFFSET(block_q5_0, qh, 2);
DADE_CHECK_OFFSET(block_q5_0, qs, 6);

DADE_CHECK_SIZE(block_q5_1, 24);
DADE_CHECK_OFFSET(block_q5_1, d, 0);
DADE_CHECK_OFFSET(block_q5_1, m, 2);
DADE_CHECK_OFFSET(block_q5_1, dm, 0);
DADE_CHECK_OFFSET(block_q5_1, qh, 4);
DADE_CHECK_OFFSET(block_q5_1, qs, 8);

DADE_CHECK_SIZE(block_q8_0, 34);
DADE_CHECK_OFFSET(block_q8_0, d, 0);
DADE_CHECK_OFFSET(block_q8_0, qs, 2);

DADE_CHECK_SIZE(block_q8_1, 36);
DADE_CHECK_OFFSET(block_q8_1, d, 0);
DADE_CHECK_OFFSET(block_q8_1, s, 2);
DADE_CHECK_OFFSET(block_q8_1, ds, 0);
DADE_CHECK_OFFSET(block_q8_1, qs, 4);

DADE_CHECK_SIZE(block_q1_0, 18);
DADE_CHECK_OFFSET(block_q1_0, d, 0);
DADE_CHECK_OFFSET(block_q1_0, qs, 2);

DADE_CHECK_SIZE(block_q2_0, 18);
DADE_CHECK_OFFSET(block_q2_0, d, 0);
DADE_CHECK_OFFSET(block_q2_0, qs, 2);

DADE_CHECK_SIZE(block_mxfp4, 17);
DADE_CHECK_OFFSET(block_mxfp4, e, 0);
DADE_CHECK_OFFSET(block_mxfp4, qs, 1);

DADE_CHECK_SIZE(block_nvfp4, 36);
DADE_CHECK_OFFSET(block_nvfp4, d, 0);
DADE_CHECK_OFFSET(block_nvfp4, qs, 4);

DADE_CHECK_SIZE(dade_fp8_e4m3_t, 1);

DADE_CHECK_SIZE(block_q2_K, 84);
DADE_CHECK_OFFSET(block_q2_K, scales, 0);
DADE_CHECK_OFFSET(block_q2_K, qs, 16);
DADE_CHECK_OFFSET(block_q2_K, d, 80);
DADE_CHECK_OFFSET(block_q2_K, dmin, 82);
DADE_CHECK_OFFSET(block_q2_K, dm, 80);

DADE_CHECK_SIZE(block_q3_K, 110);
DADE_CHECK_OFFSET(block_q3_K, hmask, 0);
DADE_CHECK_OFFSET(block_q3_K, qs, 32);
DADE_CHECK_OFFSET(block_q3_K, scales, 96);
DADE_CHECK_OFFSET(block_q3_K, d, 108);

DADE_CHECK_SIZE(block_q4_K, 144);
DADE_CHECK_OFFSET(block_q4_K, d, 0);
DADE_CHECK_OFFSET(block_q4_K, dmin, 2);
DADE_CHECK_OFFSET(block_q4_K, dm, 0);
DADE_CHECK_OFFSET(block_q4_K, scales, 4);
DADE_CHECK_OFFSET(block_q4_K, qs, 16);

DADE_CHECK_SIZE(block_q5_K, 176);
DADE_CHECK_OFFSET(block_q5_K, d, 0);
DADE_CHECK_OFFSET(block_q5_K, dmin, 2);
DADE_CHECK_OFFSET(block_q5_K, dm, 0);
DADE_CHECK_OFFSET(block_q5_K, scales, 4);
DADE_CHECK_OFFSET(block_q5_K, qh, 16);
DADE_CHECK_OFFSET(block_q5_K, qs, 48);

DADE_CHECK_SIZE(block_q6_K, 210);
DADE_CHECK_OFFSET(block_q6_K, ql, 0);
DADE_CHECK_OFFSET(block_q6_K, qh, 128);
DADE_CHECK_OFFSET(block_q6_K, scales, 192);
DADE_CHECK_OFFSET(block_q6_K, d, 208);

DADE_CHECK_SIZE(block_q8_K, 292);
DADE_CHECK_OFFSET(block_q8_K, d, 0);
DADE_CHECK_OFFSET(block_q8_K, qs, 4);
DADE_CHECK_OFFSET(block_q8_K, bsums, 260);

DADE_CHECK_SIZE(block_tq1_0, 54);
DADE_CHECK_OFFSET(block_tq1_0, qs, 0);
DADE_CHECK_OFFSET(block_tq1_0, qh, 48);
DADE_CHECK_OFFSET(block_tq1_0, d, 52);

DADE_CHECK_SIZE(block_tq2_0, 66);
DADE_CHECK_OFFSET(block_tq2_0, qs, 0);
DADE_CHECK_OFFSET(block_tq2_0, d, 64);

DADE_CHECK_SIZE(block_iq2_xxs, 66);
DADE_CHECK_OFFSET(block_iq2_xxs, d, 0);
DADE_CHECK_OFFSET(block_iq2_xxs, qs, 2);

DADE_CHECK_SIZE(block_iq2_xs, 74);
DADE_CHECK_OFFSET(block_iq2_xs, d, 0);
DADE_CHECK_OFFSET(block_iq2_xs, qs, 2);
DADE_CHECK_OFFSET(block_iq2_xs, scales, 66);

DADE_CHECK_SIZE(block_iq2_s, 82);
DADE_CHECK_OFFSET(block_iq2_s, d, 0);
DADE_CHECK_OFFSET(block_iq2_s, qs, 2);
DADE_CHECK_OFFSET(block_iq2_s, qh, 66);
DADE_CHECK_OFFSET(block_iq2_s, scales, 74);

DADE_CHECK_SIZE(block_iq3_xxs, 98);
DADE_CHECK_OFFSET(block_iq3_xxs, d, 0);
DADE_CHECK_OFFSET(block_iq3_xxs, qs, 2);

DADE_CHECK_SIZE(block_iq3_s, 110);
DADE_CHECK_OFFSET(block_iq3_s, d, 0);
DADE_CHECK_OFFSET(block_iq3_s, qs, 2);
DADE_CHECK_OFFSET(block_iq3_s, qh, 66);
DADE_CHECK_OFFSET(block_iq3_s, signs, 74);
DADE_CHECK_OFFSET(block_iq3_s, scales, 106);

DADE_CHECK_SIZE(block_iq1_s, 50);
DADE_CHECK_OFFSET(block_iq1_s, d, 0);
DADE_CHECK_OFFSET(block_iq1_s, qs, 2);
DADE_CHECK_OFFSET(block_iq1_s, qh, 34);

DADE_CHECK_SIZE(block_iq1_m, 56);
DADE_CHECK_OFFSET(block_iq1_m, qs, 0);
DADE_CHECK_OFFSET(block_iq1_m, qh, 32);
DADE_CHECK_OFFSET(block_iq1_m, scales, 48);

DADE_CHECK_SIZE(iq1m_scale_t, 2);

DADE_CHECK_SIZE(block_iq4_nl, 18);
DADE_CHECK_OFFSET(block_iq4_nl, d, 0);
DADE_CHECK_OFFSET(block_iq4_nl, qs, 2);

DADE_CHECK_SIZE(block_iq4_xs, 136);
DADE_CHECK_OFFSET(block_iq4_xs, d, 0);
DADE_CHECK_OFFSET(block_iq4_xs, scales_h, 2);
DADE_CHECK_OFFSET(block_iq4_xs, scales_l, 4);
DADE_CHECK_OFFSET(block_iq4_xs, qs, 8);

#undef DADE_CHECK_SIZE
#undef DADE_CHECK_OFFSET

#endif // DADE_COMMON_H
