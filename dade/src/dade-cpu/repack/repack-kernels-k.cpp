// Portable kernels of the super-block layouts (q4_K, q5_K, q6_K over eight
// rows with 4- or 8-byte interleave, q2_K over eight rows with 8-byte
// interleave) and of the four-row q8_0 and q1_0 layouts.
//
// The super-block kernels fix the rounding of every output: per step an exact
// integer sum, one rounded product with the weight row's scale, one fused
// multiply-add with the activation scale; the min side the same per sub-block
// (q2_K: per sub-block pair). A matrix-matrix kernel copies each activation
// row of an interleaved group into the plain form and runs the very code of
// the matrix-vector kernel on it, so a row comes out the same both ways.

#include "dade-cpu/dade-cpu-kernel.h"
#include "dade-cpu/repack/repack-kernels.h"

#include <atomic>
#include <math.h>
#include <string.h>
#include <type_traits>

namespace {

// One activation row of one super-block, in plain order.
struct plain_row {
    // The fields stand in block_q8_K's order because gemv_k reads those blocks through this type
    // without copying. Its static_assert compares sizes only, so reordering fields here would go
    // unnoticed there.
    float   d;
    int8_t  qs[QK_K];
    int16_t bsums[QK_K / 16];
};

// Row m of an interleaved four-row super-block quantised with interleave B.
template <int B> void gather_row(const block_q8_Kx4 & g, int m, plain_row & r) {
    // The source holds B bytes of row 0, then B of row 1 and so on, before the next B values of
    // row 0. With B = 8, m = 2, e = 13 the index is 32 * 1 + 16 + 5 = 53. B must be the interleave
    // the rows were quantised with, or values of different rows get mixed.
    r.d = g.d[m];
    for (int e = 0; e < QK_K; ++e) {
        r.qs[e] = g.qs[4 * B * (e / B) + B * m + e % B];
    }
    // The sums are interleaved four at a time whatever B is: row 1's sum t = 6 lies at 16 * 1 + 4
    // + 2 = 22.
    for (int t = 0; t < QK_K / 16; ++t) {
        r.bsums[t] = g.bsums[16 * (t / 4) + 4 * m + t % 4];
    }
}

// The half's 16 bits index the table directly, so dade_cpu_init must have filled it before a
// kernel runs.
inline float half(dade_half h) {
    return dade_table_f32_f16[h];
}

// The six-bit scales and mins of the eight columns of sub-block s, from the
// twelve bytes that pack them like a q4_K block packs its own sub-blocks.
inline void decode_scales(const uint8_t * b, uint8_t sc[8], uint8_t mn[8]) {
    // Columns 0 to 3 keep their six bits whole in the low part of bytes 0 to 7. The two spare top
    // bits of those bytes belong to columns 4 to 7, hence the masks.
    for (int c = 0; c < 4; ++c) {
        sc[c] = b[c] & 63;
        mn[c] = b[c + 4] & 63;
    }
    // Bytes 8 to 11 hold the low four bits of both values, scale in the low nibble and min in the
    // high one. With b[0] = 0xC5 and b[8] = 0x3A, column 0 has scale 5 and column 4 has scale 10 +
    // 16 * 3 = 58.
    for (int c = 4; c < 8; ++c) {
        sc[c] = (uint8_t) ((b[c + 4] & 15) + 16 * (b[c - 4] >> 6));
        mn[c] = (uint8_t) ((b[c + 4] >> 4) + 16 * (b[c] >> 6));
    }
}

// q4_K and q5_K: 4-bit codes, a fifth bit for q5_K.
template <int B, bool FIFTH> struct kernel_q45_K {
    using block                   = typename std::conditional<FIFTH, block_q5_Kx8, block_q4_Kx8>::type;
    // Tells column_group to subtract macc from acc. The codes here are unsigned, so the row's
    // offset has to come off as min times the sum of the activations.
    static constexpr bool has_min = true;

    // Adds one super-block of 256 values to the running sums and does not clear them, which lets
    // column_group carry them over a whole row.
    static void superblock(const block & w, const plain_row & a, float acc[8], float macc[8]) {
        uint8_t sc[8][8], mn[8][8];
        for (int s = 0; s < 8; ++s) {
            // Twelve bytes serve one sub-block of 32 values in all eight columns, so the eight
            // sub-blocks take 96 bytes.
            decode_scales(w.scales + 12 * s, sc[s], mn[s]);
        }
        float d[8], dmin[8];
        for (int c = 0; c < 8; ++c) {
            d[c]    = half(w.d[c]);
            dmin[c] = half(w.dmin[c]);
        }
        // A code byte holds two values 32 apart: p counts runs of 64 values and o is the offset
        // within the run's first half. With B = 8 and k = 5, p = 1 and o = 8, so low nibbles meet
        // activations 72 to 79 and high nibbles 104 to 111.
        for (int k = 0; k < 128 / B; ++k) {
            const int p = k * B / 32, o = k * B % 32;
            for (int c = 0; c < 8; ++c) {
                int32_t L = 0, H = 0;
                for (int i = 0; i < B; ++i) {
                    const uint8_t q  = w.qs[8 * B * k + B * c + i];
                    int32_t       lo = q & 15, hi = q >> 4;
                    if constexpr (FIFTH) {
                        // Byte l of a column's qh carries the fifth bit of eight values, one per
                        // sub-block at the same offset l. Bit 2p goes to the low nibble's
                        // sub-block and bit 2p + 1 to the high nibble's, so p = 1 reads bits 2 and
                        // 3.
                        const int     l = o + i;
                        const uint8_t h = w.qh[8 * B * (l / B) + B * c + l % B];
                        lo += 16 * ((h >> (2 * p)) & 1);
                        hi += 16 * ((h >> (2 * p + 1)) & 1);
                    }
                    L += lo * a.qs[64 * p + o + i];
                    H += hi * a.qs[64 * p + 32 + o + i];
                }
                // The two halves lie in neighbouring sub-blocks with their own scales, so each is
                // scaled before they are joined. Even with B = 8, codes of 31, activations of -128
                // and scales of 63, the size is 2 * 63 * 31744 = 3999744, below 2^24, so the
                // conversion to float is exact.
                const int32_t sumi = sc[2 * p][c] * L + sc[2 * p + 1][c] * H;
                // The sum is rounded into acc at every step k, so merging or reordering steps
                // would change the last bits of the output.
                acc[c]             = fmaf((float) sumi * d[c], a.d, acc[c]);
            }
        }
        for (int s = 0; s < 8; ++s) {
            // Activation sums cover 16 values each while a min covers 32, so sub-block s takes
            // sums 2s and 2s + 1.
            const int32_t P = a.bsums[2 * s] + a.bsums[2 * s + 1];
            for (int c = 0; c < 8; ++c) {
                macc[c] = fmaf((float) (mn[s][c] * P) * dmin[c], a.d, macc[c]);
            }
        }
    }
};

// Codes are made signed by subtracting 32, giving -32 to 31, so there is no min side and the last
// parameter of superblock stays unused.
template <int B> struct kernel_q6_K {
    using block                   = block_q6_Kx8;
    static constexpr bool has_min = false;

    static void superblock(const block & w, const plain_row & a, float acc[8], float *) {
        for (int k = 0; k < 128 / B; ++k) {
            // h picks the 128-value half, r the offset in its first 64 values, j the 32-value part
            // of r, and t the 16-value sub-block. With B = 8 and k = 13, h = 1, r = 40, j = 1 and
            // t = 10: low nibbles are values 168 to 175, high nibbles 232 to 239.
            const int h = k * B / 64, r = k * B % 64, j = r / 32;
            const int t = (128 * h + r) / 16;
            for (int c = 0; c < 8; ++c) {
                int32_t L = 0, H = 0;
                for (int i = 0; i < B; ++i) {
                    // One qh byte holds the top two bits of four values 32 apart. For k = 13
                    // above, q starts at 40, and shifts 2 and 6 select the low and high nibble's
                    // bits.
                    const int     q  = 32 * h + r % 32 + i;
                    const uint8_t qh = w.qh[8 * B * (q / B) + B * c + q % B];
                    const uint8_t ql = w.ql[8 * B * k + B * c + i];
                    const int32_t lo = ((ql & 15) + 16 * ((qh >> (2 * j)) & 3)) - 32;
                    const int32_t hi = ((ql >> 4) + 16 * ((qh >> (2 * j + 4)) & 3)) - 32;
                    L += lo * a.qs[128 * h + r + i];
                    H += hi * a.qs[128 * h + r + 64 + i];
                }
                // The high nibble's values lie 64 further on, which is four sub-blocks, so they
                // use scale t + 4.
                const int32_t sumi = w.scales[8 * t + c] * L + w.scales[8 * (t + 4) + c] * H;
                acc[c]             = fmaf((float) sumi * half(w.d[c]), a.d, acc[c]);
            }
        }
    }
};

struct kernel_q2_K {
    using block                   = block_q2_Kx8;
    static constexpr bool has_min = true;

    // Each scales byte holds a sub-block's scale in its low nibble and its min in the high nibble,
    // for 16 values of one column.
    static void superblock(const block & w, const plain_row & a, float acc[8], float macc[8]) {
        float d[8], dmin[8];
        for (int c = 0; c < 8; ++c) {
            d[c]    = half(w.d[c]);
            dmin[c] = half(w.dmin[c]);
        }
        for (int k = 0; k < 8; ++k) {
            for (int c = 0; c < 8; ++c) {
                int32_t sumi = 0;
                for (int g = 0; g < 4; ++g) {
                    for (int i = 0; i < 8; ++i) {
                        // A code byte packs four 2-bit values 32 apart, g choosing among them.
                        // With k = 5, g = 2 and i = 3, e = 128 + 64 + 8 + 3 = 203.
                        const int e = 128 * (k / 4) + 32 * g + 8 * (k % 4) + i;
                        const int t = e / 16;
                        const int q = (w.qs[64 * k + 8 * c + i] >> (2 * g)) & 3;
                        // The scale goes inside the integer sum because the four values of g come
                        // from different sub-blocks. Scales are interleaved in pairs, two bytes
                        // per column: for e = 203, t = 12 and the index is 96 + 2c.
                        sumi += q * a.qs[e] * (w.scales[16 * (t / 2) + 2 * c + t % 2] & 15);
                    }
                }
                acc[c] = fmaf((float) sumi * d[c], a.d, acc[c]);
            }
        }
        for (int p = 0; p < 8; ++p) {
            for (int c = 0; c < 8; ++c) {
                // Here a sub-block is 16 values, so each min meets exactly one activation sum. The
                // two products are added as integers first, giving one rounding per pair.
                const int32_t mp = (w.scales[16 * p + 2 * c] >> 4) * a.bsums[2 * p] +
                                   (w.scales[16 * p + 2 * c + 1] >> 4) * a.bsums[2 * p + 1];
                macc[c] = fmaf((float) mp * dmin[c], a.d, macc[c]);
            }
        }
    }
};

// The eight outputs of column group x for one plain activation row of nb
// super-blocks (rows[l] is super-block l).
template <typename K, typename ROW>
void column_group(const typename K::block * w, int nb, ROW && row, float out[8]) {
    // Both sides run over all super-blocks and are subtracted once at the end; subtracting per
    // block would round differently. With nb = 0 the outputs are zero.
    float acc[8] = {}, macc[8] = {};
    for (int l = 0; l < nb; ++l) {
        K::superblock(w[l], row(l), acc, macc);
    }
    for (int c = 0; c < 8; ++c) {
        out[c] = K::has_min ? acc[c] - macc[c] : acc[c];
    }
}

// Writes only full groups of eight outputs: nc = 20 fills s[0] to s[15] and leaves the rest
// untouched. Group x starts x * nb blocks into the weights, as each group stores its whole row
// length before the next.
template <typename K> void gemv_k(int n, float * s, const void * vx, const void * vy, int nc) {
    if (nc < 8) {
        return;
    }
    const int                  nb = n / QK_K;
    const typename K::block *  w  = (const typename K::block *) vx;
    const block_q8_K *         a  = (const block_q8_K *) vy;
    static_assert(sizeof(plain_row) == sizeof(block_q8_K), "plain_row");
    for (int x = 0; x < nc / 8; ++x) {
        column_group<K>(w + (size_t) x * nb, nb, [&](int l) -> const plain_row & {
            return *(const plain_row *) &a[l];
        }, s + 8 * x);
    }
}

// Only full groups of four activation rows and eight columns are computed, so nr = 7 yields rows 0
// to 3. bs is the distance between output rows in floats, not bytes.
template <typename K, int B> void gemm_k(int n, float * s, size_t bs, const void * vx, const void * vy, int nr, int nc) {
    if (nr < 4 || nc < 8) {
        return;
    }
    const int                 nb = n / QK_K;
    const typename K::block * w  = (const typename K::block *) vx;
    const block_q8_Kx4 *      a  = (const block_q8_Kx4 *) vy;
    // One scratch super-block is reused for every l. This works because column_group finishes with
    // a row before asking for the next; a kernel must not keep the reference.
    plain_row                 row;
    for (int y = 0; y < nr / 4; ++y) {
        for (int x = 0; x < nc / 8; ++x) {
            for (int m = 0; m < 4; ++m) {
                column_group<K>(w + (size_t) x * nb, nb, [&](int l) -> const plain_row & {
                    gather_row<B>(a[(size_t) y * nb + l], m, row);
                    return row;
                }, s + (size_t) (4 * y + m) * bs + 8 * x);
            }
        }
    }
}

// ---- q8_0 and q1_0 over four rows ------------------------------------------

template <int IL> void gemv_q8_0_4(int n, float * s, const void * vx, const void * vy, int nc) {
    const int            nb = n / QK8_0;
    const block_q8_0x4 * w  = (const block_q8_0x4 *) vx;
    const block_q8_0 *   a  = (const block_q8_0 *) vy;
    for (int x = 0; x < nc / 4; ++x) {
        float S[4] = {};
        for (int l = 0; l < nb; ++l) {
            const block_q8_0x4 & b  = w[(size_t) x * nb + l];
            const float          ad = half(a[l].d);
            for (int k = 0; k < 32 / IL; ++k) {
                for (int j = 0; j < 4; ++j) {
                    int32_t sumi = 0;
                    for (int i = 0; i < IL; ++i) {
                        // The four rows' runs follow one another: with IL = 4, k = 3, j = 2, i =
                        // 1, weight byte 48 + 8 + 1 = 57 meets activation 13.
                        sumi += b.qs[k * 4 * IL + j * IL + i] * a[l].qs[k * IL + i];
                    }
                    S[j] = fmaf((float) sumi * half(b.d[j]), ad, S[j]);
                }
            }
        }
        memcpy(s + 4 * x, S, sizeof(S));
    }
}

// The activations share the weights' four-row block type and interleave, so m indexes them as j
// does the weights. For a given m and j the steps come in gemv_q8_0_4's order with the same
// roundings, which keeps the two results equal.
template <int IL> void gemm_q8_0_4(int n, float * s, size_t bs, const void * vx, const void * vy, int nr, int nc) {
    const int            nb = n / QK8_0;
    const block_q8_0x4 * w  = (const block_q8_0x4 *) vx;
    const block_q8_0x4 * a  = (const block_q8_0x4 *) vy;
    for (int y = 0; y < nr / 4; ++y) {
        for (int x = 0; x < nc / 4; ++x) {
            float S[4][4] = {};
            for (int l = 0; l < nb; ++l) {
                const block_q8_0x4 & b  = w[(size_t) x * nb + l];
                const block_q8_0x4 & ab = a[(size_t) y * nb + l];
                for (int k = 0; k < 32 / IL; ++k) {
                    for (int m = 0; m < 4; ++m) {
                        for (int j = 0; j < 4; ++j) {
                            int32_t sumi = 0;
                            for (int i = 0; i < IL; ++i) {
                                sumi += b.qs[k * 4 * IL + j * IL + i] * ab.qs[k * 4 * IL + m * IL + i];
                            }
                            S[m][j] = fmaf((float) sumi * half(b.d[j]), half(ab.d[m]), S[m][j]);
                        }
                    }
                }
            }
            for (int m = 0; m < 4; ++m) {
                memcpy(s + (size_t) (4 * y + m) * bs + 4 * x, S[m], sizeof(S[m]));
            }
        }
    }
}

// The sign bit of weight row j for value e of a four-row q1_0 block.
template <int IL> inline bool q1_0_bit(const uint8_t * qs, int j, int e) {
    // With IL = 8 the rows alternate by whole bytes: row 2's value 13 is bit 5 of byte 6.
    if constexpr (IL == 8) {
        return (qs[4 * (e / 8) + j] >> (e % 8)) & 1;
    } else {
        // With IL = 4 they alternate by nibbles, two rows to a byte: row 3's value 6 is in nibble
        // 7, so bit 6 of byte 3.
        const int nib = 4 * (e / 4) + j;
        return (qs[nib / 2] >> (4 * (nib % 2) + e % 4)) & 1;
    }
}

// Every value carries its own sign, so the sums are built value by value in
// floating point: each step adds the exact product ±q·a_d·b_d once rounded.
template <int IL> void gemv_q1_0_4(int n, float * s, const void * vx, const void * vy, int nc) {
    const int            nb = n / QK1_0;
    const block_q1_0x4 * w  = (const block_q1_0x4 *) vx;
    const block_q8_0 *   a  = (const block_q8_0 *) vy;
    for (int x = 0; x < nc / 4; ++x) {
        float S[4] = {};
        for (int l = 0; l < nb; ++l) {
            const block_q1_0x4 & b = w[(size_t) x * nb + l];
            for (int e = 0; e < QK1_0; ++e) {
                // One weight block spans four activation blocks of 32 values, so the activation
                // index advances by four per l.
                const block_q8_0 & ab = a[4 * l + e / 32];
                const float        q  = ab.qs[e % 32];
                for (int j = 0; j < 4; ++j) {
                    // The product of two half-precision scales needs at most 22 significant bits
                    // and fits a float exactly, so the only rounding is the one in fmaf. A set bit
                    // means plus.
                    const float L = half(ab.d) * half(b.d[j]);
                    S[j]          = fmaf(q, q1_0_bit<IL>(b.qs, j, e) ? L : -L, S[j]);
                }
            }
        }
        memcpy(s + 4 * x, S, sizeof(S));
    }
}

template <int IL> void gemm_q1_0_4(int n, float * s, size_t bs, const void * vx, const void * vy, int nr, int nc) {
    const int            nb  = n / QK1_0;
    // Activation groups are spaced by their own block count, which need not be 4 * nb when n is
    // not a multiple of the weight block's length.
    const int            nba = n / QK8_0;
    const block_q1_0x4 * w   = (const block_q1_0x4 *) vx;
    const block_q8_0x4 * a   = (const block_q8_0x4 *) vy;
    for (int y = 0; y < nr / 4; ++y) {
        for (int x = 0; x < nc / 4; ++x) {
            float S[4][4] = {};
            for (int l = 0; l < nb; ++l) {
                const block_q1_0x4 & b = w[(size_t) x * nb + l];
                for (int e = 0; e < QK1_0; ++e) {
                    const block_q8_0x4 & ab = a[(size_t) y * nba + 4 * l + e / 32];
                    const int            v  = e % 32;
                    for (int m = 0; m < 4; ++m) {
                        const float q = ab.qs[4 * IL * (v / IL) + IL * m + v % IL];
                        for (int j = 0; j < 4; ++j) {
                            const float L = half(ab.d[m]) * half(b.d[j]);
                            S[m][j]       = fmaf(q, q1_0_bit<IL>(b.qs, j, e) ? L : -L, S[m][j]);
                        }
                    }
                }
            }
            for (int m = 0; m < 4; ++m) {
                memcpy(s + (size_t) (4 * y + m) * bs + 4 * x, S[m], sizeof(S[m]));
            }
        }
    }
}

} // namespace

// B repeats the interleave already built into K, since gemm_k needs it to unpack the activations;
// the two must agree. The gemv form takes a single activation row, so it has no use for bs and nr.
#define DADE_REPACK_K(suffix, K, B)                                                                          \
    void dade_gemv_##suffix(int n, float * s, size_t bs, const void * vx, const void * vy, int nr, int nc) { \
        (void) bs;                                                                                            \
        (void) nr;                                                                                            \
        gemv_k<K>(n, s, vx, vy, nc);                                                                          \
    }                                                                                                         \
    void dade_gemm_##suffix(int n, float * s, size_t bs, const void * vx, const void * vy, int nr, int nc) { \
        gemm_k<K, B>(n, s, bs, vx, vy, nr, nc);                                                               \
    }

using kernel_q4_K_4 = kernel_q45_K<4, false>;
using kernel_q4_K_8 = kernel_q45_K<8, false>;
using kernel_q5_K_4 = kernel_q45_K<4, true>;
using kernel_q5_K_8 = kernel_q45_K<8, true>;

// Names ending in _generic are reached through the dispatchers below; the others are themselves
// the entry points.
DADE_REPACK_K(q4_K_8x4_q8_K, kernel_q4_K_4, 4)
DADE_REPACK_K(q4_K_8x8_q8_K_generic, kernel_q4_K_8, 8)
DADE_REPACK_K(q5_K_8x4_q8_K, kernel_q5_K_4, 4)
DADE_REPACK_K(q5_K_8x8_q8_K, kernel_q5_K_8, 8)
DADE_REPACK_K(q6_K_8x4_q8_K, kernel_q6_K<4>, 4)
DADE_REPACK_K(q6_K_8x8_q8_K, kernel_q6_K<8>, 8)
DADE_REPACK_K(q2_K_8x8_q8_K_generic, kernel_q2_K, 8)

#define DADE_REPACK_Q4ROW(suffix, GEMV, GEMM)                                                                \
    void dade_gemv_##suffix(int n, float * s, size_t bs, const void * vx, const void * vy, int nr, int nc) { \
        (void) bs;                                                                                            \
        (void) nr;                                                                                            \
        GEMV(n, s, vx, vy, nc);                                                                               \
    }                                                                                                         \
    void dade_gemm_##suffix(int n, float * s, size_t bs, const void * vx, const void * vy, int nr, int nc) { \
        GEMM(n, s, bs, vx, vy, nr, nc);                                                                       \
    }

DADE_REPACK_Q4ROW(q8_0_4x4_q8_0, gemv_q8_0_4<4>, gemm_q8_0_4<4>)
DADE_REPACK_Q4ROW(q8_0_4x8_q8_0, gemv_q8_0_4<8>, gemm_q8_0_4<8>)
DADE_REPACK_Q4ROW(q1_0_4x4_q8_0, gemv_q1_0_4<4>, gemm_q1_0_4<4>)
DADE_REPACK_Q4ROW(q1_0_4x8_q8_0, gemv_q1_0_4<8>, gemm_q1_0_4<8>)

// The q2_K entry points: the AVX2 kernels where the
// processor runs them.
#if defined(__x86_64__) || defined(_M_X64)
#  define DADE_REPACK_K_DISPATCH(name)                                                            \
      void name(int n, float * s, size_t bs, const void * vx, const void * vy, int nr, int nc) { \
          (dade_cpu_x86_avx2() ? name##_avx2 : name##_generic)(n, s, bs, vx, vy, nr, nc);        \
      }
#else
#  define DADE_REPACK_K_DISPATCH(name)                                                            \
      void name(int n, float * s, size_t bs, const void * vx, const void * vy, int nr, int nc) { \
          name##_generic(n, s, bs, vx, vy, nr, nc);                                               \
      }
#endif

DADE_REPACK_K_DISPATCH(dade_gemv_q2_K_8x8_q8_K)
DADE_REPACK_K_DISPATCH(dade_gemm_q2_K_8x8_q8_K)

// The 8-byte q4_K products also have AVX-512 forms, which give the AVX2
// forms' bits with twice the work per instruction.
#if defined(__x86_64__) || defined(_M_X64)
namespace {
// A process-wide flag that guards no other data, so relaxed access is enough. It is read afresh on
// every dispatched call.
std::atomic<bool> g_limit_to_avx2{false};
} // namespace

void dade_repack_limit_to_avx2(bool on) {
    g_limit_to_avx2.store(on, std::memory_order_relaxed);
}

bool dade_repack_limited_to_avx2(void) {
    return g_limit_to_avx2.load(std::memory_order_relaxed);
}

// The widest form is tried first, then AVX2, then the portable one. The limit removes only the
// first choice, so a processor without AVX2 still gets the portable kernel.
#  define DADE_REPACK_K_DISPATCH512(name)                                                         \
      void name(int n, float * s, size_t bs, const void * vx, const void * vy, int nr, int nc) { \
          if (dade_cpu_x86_avx512() && !dade_repack_limited_to_avx2()) {                         \
              name##_avx512(n, s, bs, vx, vy, nr, nc);                                           \
          } else {                                                                               \
              (dade_cpu_x86_avx2() ? name##_avx2 : name##_generic)(n, s, bs, vx, vy, nr, nc);    \
          }                                                                                      \
      }
#else
#  define DADE_REPACK_K_DISPATCH512(name) DADE_REPACK_K_DISPATCH(name)

void dade_repack_limit_to_avx2(bool) {}
// Without x86 no AVX-512 form can be chosen, so the answer is true whatever was passed to the
// setter.
bool dade_repack_limited_to_avx2(void) {
    return true;
}
#endif

DADE_REPACK_K_DISPATCH512(dade_gemv_q4_K_8x8_q8_K)
DADE_REPACK_K_DISPATCH512(dade_gemm_q4_K_8x8_q8_K)
