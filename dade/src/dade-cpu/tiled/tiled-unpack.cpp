// Unpacking of weight super-blocks (q2_K to q6_K, iq4_xs) and q8_K activation
// blocks into the tiles of the tiled matrix multiply, and the two repack steps
// that prepare a tile for the offset-activation micro-kernels.
//
// Every weight rule is integer bit work plus one exact half-to-float
// conversion per stored super-scale, so the tile's value contract gives each
// block's dequantised value exactly. The walk is shared: window position
// outer, row inner, block x[j·step + i] into slot j·count + i.

#include "dade-cpu/dade-cpu-kernel.h"
#include "dade-cpu/tiled/tiled-kernels.h"
#include "dade-cpu/tiled/tiled-window.h"
#include "dade-quants-codebooks.h"

#include <string.h>

namespace {

// Two-bit codes of a 64-byte array: value 128h + 32m + k is bits 2m, 2m + 1
// of qs[32h + k]; with a high mask (q3_K), bit 4h + m of hmask[k] adds 4.
// Plain loops over 32 bytes, which the compiler turns into vector code.
void unpack_two_bits(const uint8_t * __restrict qs, const uint8_t * __restrict hmask, uint8_t * __restrict q) {
    // The plain assignment here fills all 256 bytes, so nothing of an earlier window survives
    // beneath the OR below. Value 197, for example, is h = 1, m = 2, k = 5 and comes from bits 4
    // and 5 of qs[37].
    for (int h = 0; h < 2; ++h) {
        for (int m = 0; m < 4; ++m) {
            for (int k = 0; k < 32; ++k) {
                q[128 * h + 32 * m + k] = (uint8_t) ((qs[32 * h + k] >> (2 * m)) & 3);
            }
        }
    }
    // One set of 32 mask bytes serves both halves, four bits to each. Value 197 takes its third
    // bit from bit 6 of hmask[5]; the codes then run 0 .. 7, and the kernel's zero point of 4
    // makes them −4 .. 3.
    if (hmask != nullptr) {
        for (int h = 0; h < 2; ++h) {
            for (int m = 0; m < 4; ++m) {
                for (int k = 0; k < 32; ++k) {
                    q[128 * h + 32 * m + k] |= (uint8_t) (((hmask[k] >> (4 * h + m)) & 1) << 2);
                }
            }
        }
    }
}

// q6_K: low four bits from ql, two high bits from qh.
void unpack_six_bits(const uint8_t * __restrict ql, const uint8_t * __restrict qh, uint8_t * __restrict q) {
    for (int h = 0; h < 2; ++h) {
        const uint8_t * L = ql + 64 * h;
        const uint8_t * H = qh + 32 * h;
        // Each H byte feeds four values 32 apart, and each L byte two values 64 apart. With L[0] =
        // 0xA5 and H[0] = 0xE4, q[0] is 5 | 0 << 4 = 5 and q[64] is 10 | 2 << 4 = 42.
        for (int k = 0; k < 32; ++k) {
            q[128 * h + k]      = (uint8_t) ((L[k] & 15) | ((H[k] & 3) << 4));
            q[128 * h + 32 + k] = (uint8_t) ((L[32 + k] & 15) | (((H[k] >> 2) & 3) << 4));
            q[128 * h + 64 + k] = (uint8_t) ((L[k] >> 4) | (((H[k] >> 4) & 3) << 4));
            q[128 * h + 96 + k] = (uint8_t) ((L[32 + k] >> 4) | (((H[k] >> 6) & 3) << 4));
        }
    }
}

// The 6-bit scale and minimum of sub-block t of a q4_K / q5_K block.
inline void scale_min_k4(const uint8_t * a, int t, int32_t & sc, int32_t & mn) {
    if (t < 4) {
        sc = a[t] & 63;
        mn = a[t + 4] & 63;
    } else {
        // The last four sub-blocks keep only nibbles in a[8 .. 11]; their top two bits fill the
        // spare bits of the first eight bytes. For t = 5, a[9] = 0x3C, a[1] = 0x80 and a[5] = 0x40
        // give scale 12 + 32 = 44 and minimum 3 + 16 = 19.
        sc = (a[t + 4] & 15) | ((a[t - 4] >> 6) << 4);
        mn = (a[t + 4] >> 4) | ((a[t] >> 6) << 4);
    }
}

} // namespace

void tiled_unpack_src0(const block_q2_K * x, long long step, int n_rows, tiled_tile_src0 * tile, int count) {
    // The slot s runs along a row first, the float index f down the rows: with count 3, row 2 at
    // position 1 has s = 7 but f = 18. With count above 1 a window must therefore keep to 16 rows,
    // or f would run into the next position's entries.
    unpack_window(x, step, n_rows, count, [tile](const block_q2_K & b, int s, int f) {
        tile->d[f]    = dade_fp16_to_fp32(b.d);
        tile->dmin[f] = dade_fp16_to_fp32(b.dmin);
        for (int t = 0; t < 16; ++t) {
            tile->scales[16 * s + t] = b.scales[t] & 15;
            tile->mins[16 * s + t]   = b.scales[t] >> 4;
        }
        unpack_two_bits(b.qs, nullptr, tile->q + 256 * s);
    });
}

void tiled_unpack_src0(const block_q3_K * x, long long step, int n_rows, tiled_tile_src0 * tile, int count) {
    unpack_window(x, step, n_rows, count, [tile](const block_q3_K & b, int s, int f) {
        tile->d[f]        = dade_fp16_to_fp32(b.d);
        const uint8_t * a = b.scales;
        for (int t = 0; t < 16; ++t) {
            // The low nibbles of scales 0 .. 7 and 8 .. 15 share a[0 .. 7], and a[8 .. 11] hold
            // four two-bit tops each. For t = 9, a[1] = 0x70 and a[9] = 0x20 give u = 7 + 32 = 39,
            // a scale of 7.
            int u;
            if (t < 4) {
                u = (a[t] & 15) | ((a[8 + t] & 3) << 4);
            } else if (t < 8) {
                u = (a[t] & 15) | (((a[4 + t] >> 2) & 3) << 4);
            } else if (t < 12) {
                u = (a[t - 8] >> 4) | (((a[t] >> 4) & 3) << 4);
            } else {
                u = (a[t - 8] >> 4) | (((a[t - 4] >> 6) & 3) << 4);
            }
            // Scales end up in −32 .. 31. This decoder writes neither dmin nor mins;
            // tiled_repack_src0 later puts the compensation into mins[16s].
            tile->scales[16 * s + t] = u - 32;
        }
        unpack_two_bits(b.qs, b.hmask, tile->q + 256 * s);
    });
}

namespace {

// q4_K and q5_K: the same scales, minima and low nibbles; q5_K adds a fifth
// bit per value from qh (null for q4_K).
void unpack_k4_block(const uint8_t * scales, dade_half d, dade_half dmin, const uint8_t * __restrict qs,
                     const uint8_t * __restrict qh, tiled_tile_src0 * tile, int s, int f) {
    tile->d[f]    = dade_fp16_to_fp32(d);
    tile->dmin[f] = dade_fp16_to_fp32(dmin);
    for (int t = 0; t < 8; ++t) {
        scale_min_k4(scales, t, tile->scales[8 * s + t], tile->mins[8 * s + t]);
    }
    // plain loops over 32 bytes, which the compiler turns into vector code
    uint8_t * __restrict q = tile->q + 256 * s;
    // Each run of 32 bytes gives 64 consecutive values, low nibbles first: value 100 is the high
    // nibble of qs[36].
    for (int m = 0; m < 4; ++m) {
        for (int k = 0; k < 32; ++k) {
            q[64 * m + k]      = qs[32 * m + k] & 15;
            q[64 * m + 32 + k] = qs[32 * m + k] >> 4;
        }
    }
    // This must follow the loop above, which assigns whole bytes. Value 100 takes its fifth bit
    // from bit 3 of qh[4], and the codes then reach 31.
    if (qh != nullptr) {
        for (int m = 0; m < 4; ++m) {
            for (int k = 0; k < 32; ++k) {
                q[64 * m + k] |= (uint8_t) (((qh[k] >> (2 * m)) & 1) << 4);
                q[64 * m + 32 + k] |= (uint8_t) (((qh[k] >> (2 * m + 1)) & 1) << 4);
            }
        }
    }
}

} // namespace

void tiled_unpack_src0(const block_q4_K * x, long long step, int n_rows, tiled_tile_src0 * tile, int count) {
#if defined(__x86_64__) || defined(_M_X64)
    if (dade_cpu_x86_avx2()) {
        tiled_unpack_q4_K_avx2(x, step, n_rows, tile, count);
        return;
    }
#endif
    unpack_window(x, step, n_rows, count, [tile](const block_q4_K & b, int s, int f) {
        unpack_k4_block(b.scales, b.d, b.dmin, b.qs, nullptr, tile, s, f);
    });
}

void tiled_unpack_src0(const block_q5_K * x, long long step, int n_rows, tiled_tile_src0 * tile, int count) {
    unpack_window(x, step, n_rows, count, [tile](const block_q5_K & b, int s, int f) {
        unpack_k4_block(b.scales, b.d, b.dmin, b.qs, b.qh, tile, s, f);
    });
}

void tiled_unpack_src0(const block_q6_K * x, long long step, int n_rows, tiled_tile_src0 * tile, int count) {
#if defined(__x86_64__) || defined(_M_X64)
    if (dade_cpu_x86_avx2()) {
        tiled_unpack_q6_K_avx2(x, step, n_rows, tile, count);
        return;
    }
#endif
    unpack_window(x, step, n_rows, count, [tile](const block_q6_K & b, int s, int f) {
        tile->d[f] = dade_fp16_to_fp32(b.d);
        for (int t = 0; t < 16; ++t) {
            tile->scales[16 * s + t] = b.scales[t];
        }
        unpack_six_bits(b.ql, b.qh, tile->q + 256 * s);
    });
}

void tiled_unpack_src0(const block_iq4_xs * x, long long step, int n_rows, tiled_tile_src0 * tile, int count) {
    unpack_window(x, step, n_rows, count, [tile](const block_iq4_xs & b, int s, int f) {
        tile->d[f] = dade_fp16_to_fp32(b.d);
        for (int t = 0; t < 8; ++t) {
            // For t = 5 the low part is the high nibble of scales_l[2] and the top part bits 10
            // and 11 of scales_h; a nibble of 9 and a top of 2 give 41 − 32 = 9.
            const int lo = (b.scales_l[t / 2] >> (4 * (t % 2))) & 15;
            const int hi = (b.scales_h >> (2 * t)) & 3;
            tile->scales[8 * s + t] = (lo | (hi << 4)) - 32;
        }
        for (int t = 0; t < 8; ++t) {
            for (int k = 0; k < 16; ++k) {
                // The code is an index into a table of signed values, lifted by 128 to fit the
                // tile's unsigned bytes: an entry of −10 is stored as 118, and the kernel's zero
                // point of 128 takes the lift off again.
                tile->q[256 * s + 32 * t + k]      = (uint8_t) (kvalues_iq4nl[b.qs[16 * t + k] & 15] + 128);
                tile->q[256 * s + 32 * t + 16 + k] = (uint8_t) (kvalues_iq4nl[b.qs[16 * t + k] >> 4] + 128);
            }
        }
    });
}

namespace {

// The activation fill; without quants only the scales and group sums.
void unpack_src1(const block_q8_K * const * columns, int n, tiled_tile_src1 * tile, int kb, int count, bool quants) {
    DADE_CHECK_TEXT(n <= TILED_TILE_ROWS, "n_rows <= TILED_TILE_ROWS");
    if (n <= 0 || count <= 0) {
        return;
    }
    // The kernels take sixteen columns at a time, so 20 columns are filled as 32; zeroing the last
    // twelve keeps an earlier window's values out of them.
    const int n_cols = (n + 15) / 16 * 16;
    // One block leaves room for 256 columns per group sum, several blocks for only 16, so a caller
    // with count above 1 must pass at most 16 columns. Group 3 of column 5 lies at 3·256 + 5 = 773
    // for a single block, and at (2·16 + 3)·16 + 5 = 565 in block 2 of several.
    const int shift  = count == 1 ? 8 : 4;
    for (int i = 0; i < count; ++i) {
        for (int c = 0; c < n_cols; ++c) {
            int8_t * q = tile->q + (size_t) (c * count + i) * 256;
            if (c < n) {
                const block_q8_K & blk = columns[c][kb + i];
                if (quants) {
                    memcpy(q, blk.qs, 256);
                }
                for (int l = 0; l < 16; ++l) {
                    tile->bsums[((i * 16 + l) << shift) + c] = blk.bsums[l];
                }
                tile->d[16 * i + c] = blk.d;
            } else {
                if (quants) {
                    memset(q, 0, 256);
                }
                for (int l = 0; l < 16; ++l) {
                    tile->bsums[((i * 16 + l) << shift) + c] = 0;
                }
                tile->d[16 * i + c] = 0.0f;
            }
        }
    }
}

} // namespace

void tiled_unpack_src1_q8_K(const block_q8_K * const * columns, int n, tiled_tile_src1 * tile, int kb, int count) {
    unpack_src1(columns, n, tile, kb, count, true);
}

void tiled_unpack_src1_q8_K_sums(const block_q8_K * const * columns, int n, tiled_tile_src1 * tile, int kb) {
    tiled_unpack_src1_q8_K_sums(columns, n, tile, kb, 1);
}

void tiled_unpack_src1_q8_K_sums(const block_q8_K * const * columns, int n, tiled_tile_src1 * tile, int kb, int count) {
#if defined(__x86_64__) || defined(_M_X64)
    if (dade_cpu_x86_avx2()) {
        tiled_unpack_src1_q8_K_sums_avx2(columns, n, tile, kb, count);
        return;
    }
#endif
    unpack_src1(columns, n, tile, kb, count, false);
}

void tiled_unpack_src1_q8_K_scales(const block_q8_K * const * columns, int n, tiled_tile_src1 * tile, int kb,
                                   int count) {
    DADE_CHECK_TEXT(n <= TILED_TILE_ROWS, "n_rows <= TILED_TILE_ROWS");
    if (n <= 0 || count <= 0) {
        return;
    }
    const int n_cols = (n + 15) / 16 * 16;
    for (int i = 0; i < count; ++i) {
        for (int c = 0; c < n_cols; ++c) {
            // The test on c comes first because the caller's array need not hold pointers from n
            // on.
            tile->d[16 * i + c] = c < n ? columns[c][kb + i].d : 0.0f;
        }
    }
}

void tiled_repack_src1(tiled_tile_src1 * tile, int c0, int count, bool shift) {
    if (!shift || count <= 0) {
        return;
    }
    uint8_t * q = (uint8_t *) tile->q + (size_t) c0 * count * 256;
    for (int i = 0; i < 16 * count * 256; ++i) {
        // Flipping the top bit adds 128 modulo 256: −3 is 0xFD and becomes 0x7D = 125. A second
        // pass over the same columns would undo the first, so each fill gets exactly one.
        q[i] ^= 0x80;
    }
}

template <int SUB> void tiled_repack_src0(tiled_tile_src0 * tile, int n_rows, int count, int bias, bool correct) {
    // Types with minima must come with correct off, since the pass would overwrite the first
    // minimum of every slot.
    if (!correct || n_rows <= 0 || count <= 0) {
        return;
    }
#if defined(__x86_64__) || defined(_M_X64)
    if (dade_cpu_x86_avx2()) {
        tiled_repack_src0_avx2<SUB>(tile, n_rows, count, bias);
        return;
    }
#endif
    constexpr int S = 256 / SUB;
    for (int i = 0; i < count; ++i) {
        for (int j = 0; j < n_rows; ++j) {
            const int       s    = j * count + i;
            const uint8_t * __restrict q = tile->q + 256 * s;
            int32_t         comp = 0;
            for (int t = 0; t < S; ++t) {
                int32_t sum = 0;
                for (int k = 0; k < SUB; ++k) {
                    sum += q[SUB * t + k];
                }
                // With activations stored as a + 128, the kernel's sum is too large by exactly
                // this amount. For scale 5, q − bias = 2 and a = −3 it forms 5·2·125 = 1250, and
                // 1250 − 1280 = −30 is the true product. The bias is taken off once per group, and
                // for q3_K the total stays within 32·64·128·16 = 4194304, well inside 32 bits.
                comp += tile->scales[S * s + t] * (sum - SUB * bias) * 128;
            }
            tile->mins[S * s] = comp;
        }
    }
}

// The header only declares the template, so the group lengths the frame selects, 16 and 32, are
// instantiated here; another length would not link without its own line.
template void tiled_repack_src0<16>(tiled_tile_src0 *, int, int, int, bool);
template void tiled_repack_src0<32>(tiled_tile_src0 *, int, int, int, bool);
