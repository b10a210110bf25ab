// Re-layout of plain quantised weights into interleaved blocks.
//
// One walk serves every layout: rows are taken R at a time, and for each
// block column the R plain blocks are woven into one interleaved block by the
// layout's builder. Builders only move bits: header fields are gathered per
// row, quantised arrays follow the chunk rule (IL bytes of row 0, IL bytes of
// row 1, ..., then the next IL bytes of row 0), and the only value change is
// the XOR 0x88 that turns q4_0's offset nibbles into two's-complement ones
// and the XOR 0x80 that makes the sixteen-row q8_0 layout's bytes unsigned.

#include "dade-cpu/repack/repack.h"

#include <string.h>

namespace {

// dst[c·IL + i] = byte (c div R)·IL + i of the field at `offset` of block
// c mod R, for the R·len bytes of the field's interleave.
void interleave_field(uint8_t * dst, const uint8_t * const * blocks, int R, size_t offset, int len, int IL,
                      uint8_t xor_mask) {
    const int n_chunks = R * len / IL;
    for (int c = 0; c < n_chunks; ++c) {
        const uint8_t * src = blocks[c % R] + offset + (c / R) * IL;
        for (int i = 0; i < IL; ++i) {
            dst[c * IL + i] = src[i] ^ xor_mask;
        }
    }
}

// Gathers `field_size` bytes at `offset` of each source block, row by row.
void gather_field(uint8_t * dst, const uint8_t * const * blocks, int R, size_t offset, size_t field_size) {
    for (int r = 0; r < R; ++r) {
        memcpy(dst + r * field_size, blocks[r] + offset, field_size);
    }
}

// ---- Builders: (destination block, R source blocks, R, IL) ----------------

// q4_0, iq4_nl, mxfp4 and q8_0: a per-row header, then the chunk-interleaved
// quants.
template <typename SRC, size_t HEAD, size_t QS, int QLEN, uint8_t XOR>
void build_small(uint8_t * dst, const uint8_t * const * src, int R, int IL) {
    gather_field(dst, src, R, 0, HEAD);
    interleave_field(dst + R * HEAD, src, R, QS, QLEN, IL, XOR);
}

// q1_0: with an 8-value interleave byte 4k + r is row r's byte k; with a
// 4-value interleave row r's byte k gives its low nibble to nibble 8k + r and
// its high nibble to nibble 8k + 4 + r.
void build_q1_0(uint8_t * dst, const uint8_t * const * src, int R, int IL) {
    gather_field(dst, src, R, offsetof(block_q1_0, d), sizeof(dade_half));
    uint8_t * qs = dst + R * sizeof(dade_half);
    if (IL == 8) {
        interleave_field(qs, src, R, offsetof(block_q1_0, qs), QK1_0 / 8, 1, 0);
        return;
    }
    memset(qs, 0, QK1_0 / 8 * 4);
    for (int r = 0; r < 4; ++r) {
        const uint8_t * row = src[r] + offsetof(block_q1_0, qs);
        for (int k = 0; k < QK1_0 / 8; ++k) {
            const int lo = 8 * k + r;
            const int hi = 8 * k + 4 + r;
            qs[lo / 2] |= (uint8_t) ((row[k] & 0x0F) << (4 * (lo % 2)));
            qs[hi / 2] |= (uint8_t) ((row[k] >> 4) << (4 * (hi % 2)));
        }
    }
}

// The 6-bit scale sc[j] and min m[j] of sub-block j of a q4_K/q5_K block.
void kquant_scale_min(const uint8_t * s, int j, uint8_t & sc, uint8_t & m) {
    if (j < 4) {
        sc = s[j] & 63;
        m  = s[j + 4] & 63;
    } else {
        sc = (uint8_t) ((s[j + 4] & 15) | ((s[j - 4] >> 6) << 4));
        m  = (uint8_t) ((s[j + 4] >> 4) | ((s[j] >> 6) << 4));
    }
}

// Group i of the interleaved scales: sub-block i of the eight rows, packed
// with the plain rule, the row number taking the sub-block's place.
void pack_kquant_scales(uint8_t * dst, const uint8_t * const * src, size_t scales_offset) {
    for (int i = 0; i < 8; ++i) {
        uint8_t S[8], M[8];
        for (int r = 0; r < 8; ++r) {
            kquant_scale_min(src[r] + scales_offset, i, S[r], M[r]);
        }
        uint8_t * g = dst + 12 * i;
        for (int r = 0; r < 4; ++r) {
            g[r]     = (uint8_t) (S[r] | ((S[r + 4] >> 4) << 6));
            g[r + 4] = (uint8_t) (M[r] | ((M[r + 4] >> 4) << 6));
        }
        for (int r = 4; r < 8; ++r) {
            g[r + 4] = (uint8_t) ((S[r] & 15) | ((M[r] & 15) << 4));
        }
    }
}

void build_q4_K(uint8_t * dst, const uint8_t * const * src, int R, int IL) {
    block_q4_Kx8 * out = (block_q4_Kx8 *) dst;
    gather_field((uint8_t *) out->d, src, R, offsetof(block_q4_K, d), 2);
    gather_field((uint8_t *) out->dmin, src, R, offsetof(block_q4_K, dmin), 2);
    pack_kquant_scales(out->scales, src, offsetof(block_q4_K, scales));
    interleave_field(out->qs, src, R, offsetof(block_q4_K, qs), QK_K / 2, IL, 0);
}

void build_q5_K(uint8_t * dst, const uint8_t * const * src, int R, int IL) {
    block_q5_Kx8 * out = (block_q5_Kx8 *) dst;
    gather_field((uint8_t *) out->d, src, R, offsetof(block_q5_K, d), 2);
    gather_field((uint8_t *) out->dmin, src, R, offsetof(block_q5_K, dmin), 2);
    pack_kquant_scales(out->scales, src, offsetof(block_q5_K, scales));
    interleave_field(out->qh, src, R, offsetof(block_q5_K, qh), QK_K / 8, IL, 0);
    interleave_field(out->qs, src, R, offsetof(block_q5_K, qs), QK_K / 2, IL, 0);
}

void build_q6_K(uint8_t * dst, const uint8_t * const * src, int R, int IL) {
    block_q6_Kx8 * out = (block_q6_Kx8 *) dst;
    gather_field((uint8_t *) out->d, src, R, offsetof(block_q6_K, d), 2);
    for (int t = 0; t < QK_K / 16; ++t) {
        for (int r = 0; r < 8; ++r) {
            out->scales[8 * t + r] = (int8_t) src[r][offsetof(block_q6_K, scales) + t];
        }
    }
    interleave_field(out->ql, src, R, offsetof(block_q6_K, ql), QK_K / 2, IL, 0);
    interleave_field(out->qh, src, R, offsetof(block_q6_K, qh), QK_K / 4, IL, 0);
}

void build_q2_K(uint8_t * dst, const uint8_t * const * src, int R, int IL) {
    block_q2_Kx8 * out = (block_q2_Kx8 *) dst;
    gather_field((uint8_t *) out->d, src, R, offsetof(block_q2_K, d), 2);
    gather_field((uint8_t *) out->dmin, src, R, offsetof(block_q2_K, dmin), 2);
    for (int t = 0; t < 8; ++t) {
        for (int r = 0; r < 8; ++r) {
            for (int i = 0; i < 2; ++i) {
                out->scales[16 * t + 2 * r + i] = src[r][offsetof(block_q2_K, scales) + 2 * t + i];
            }
        }
    }
    interleave_field(out->qs, src, R, offsetof(block_q2_K, qs), QK_K / 4, IL, 0);
}

// ---- The walk shared by every layout ----------------------------------------

struct relayout_rule {
    enum dade_type type;
    const char *   type_text;
    const char *   interleave_text; // null: the interleave is fixed by the layout
    const char *   size_text;
    int64_t        qk;       // values per plain block
    size_t         src_size; // bytes of a plain block
    void (*build)(uint8_t * dst, const uint8_t * const * src, int R, int IL);
};

int relayout(struct dade_tensor * t, const void * data, size_t data_size, const relayout_rule & rule, int IL, int R) {
    DADE_CHECK_TEXT(t->type == rule.type, rule.type_text);
    if (rule.interleave_text != NULL) {
        DADE_CHECK_TEXT(IL == 4 || IL == 8, rule.interleave_text);
    }
    const int64_t nrow    = dade_nrows(t);
    const int64_t nblocks = t->ne[0] / rule.qk;
    DADE_CHECK_TEXT(data_size == (size_t) (nrow * nblocks) * rule.src_size, rule.size_text);

    // Only ne[1] decides: a group of R rows must never span two planes.
    if (t->ne[1] % R != 0) {
        return -1;
    }
    if (nrow == 0 || nblocks == 0) {
        return 0;
    }

    const size_t    dst_size = R * rule.src_size;
    const uint8_t * src      = (const uint8_t *) data;
    uint8_t *       dst      = (uint8_t *) t->data;
    const uint8_t * blocks[16];
    for (int64_t g = 0; g * R < nrow; ++g) {
        for (int64_t b = 0; b < nblocks; ++b) {
            for (int r = 0; r < R; ++r) {
                blocks[r] = src + ((g * R + r) * nblocks + b) * rule.src_size;
            }
            rule.build(dst, blocks, R, IL);
            dst += dst_size;
        }
    }
    return 0;
}

#define DADE_TEXT_TYPE(T) "t->type == DADE_TYPE_" #T
#define DADE_TEXT_SIZE(B) "data_size == nrow * nblocks * sizeof(" #B ")"

const relayout_rule rule_q1_0 = {DADE_TYPE_Q1_0, DADE_TEXT_TYPE(Q1_0), "interleave_block == 4 || interleave_block == 8",
                                 DADE_TEXT_SIZE(block_q1_0), QK1_0, sizeof(block_q1_0), build_q1_0};
const relayout_rule rule_q4_0 = {
    DADE_TYPE_Q4_0, DADE_TEXT_TYPE(Q4_0), "interleave_block == 4 || interleave_block == 8", DADE_TEXT_SIZE(block_q4_0),
    QK4_0, sizeof(block_q4_0), build_small<block_q4_0, 2, offsetof(block_q4_0, qs), 16, 0x88>};
const relayout_rule rule_q4_0_8 = {DADE_TYPE_Q4_0, DADE_TEXT_TYPE(Q4_0), NULL, DADE_TEXT_SIZE(block_q4_0),
                                   QK4_0, sizeof(block_q4_0),
                                   build_small<block_q4_0, 2, offsetof(block_q4_0, qs), 16, 0x88>};
const relayout_rule rule_q8_0 = {
    DADE_TYPE_Q8_0, DADE_TEXT_TYPE(Q8_0), "interleave_block == 4 || interleave_block == 8", DADE_TEXT_SIZE(block_q8_0),
    QK8_0, sizeof(block_q8_0), build_small<block_q8_0, 2, offsetof(block_q8_0, qs), 32, 0>};
// sixteen rows, 4-byte chunks, each weight w stored as the unsigned w + 128,
// the operand an unsigned-by-signed byte dot product takes
const relayout_rule rule_q8_0_16 = {DADE_TYPE_Q8_0, DADE_TEXT_TYPE(Q8_0), NULL, DADE_TEXT_SIZE(block_q8_0),
                                    QK8_0, sizeof(block_q8_0),
                                    build_small<block_q8_0, 2, offsetof(block_q8_0, qs), 32, 0x80>};
const relayout_rule rule_iq4_nl = {DADE_TYPE_IQ4_NL, DADE_TEXT_TYPE(IQ4_NL), NULL, DADE_TEXT_SIZE(block_iq4_nl),
                                   32, sizeof(block_iq4_nl),
                                   build_small<block_iq4_nl, 2, offsetof(block_iq4_nl, qs), 16, 0>};
const relayout_rule rule_mxfp4 = {DADE_TYPE_MXFP4, DADE_TEXT_TYPE(MXFP4), NULL, DADE_TEXT_SIZE(block_mxfp4),
                                  QK_MXFP4, sizeof(block_mxfp4),
                                  build_small<block_mxfp4, 1, offsetof(block_mxfp4, qs), 16, 0>};
const relayout_rule rule_q4_K = {DADE_TYPE_Q4_K, DADE_TEXT_TYPE(Q4_K), "interleave_block == 8 || interleave_block == 4",
                                 DADE_TEXT_SIZE(block_q4_K), QK_K, sizeof(block_q4_K), build_q4_K};
const relayout_rule rule_q5_K = {DADE_TYPE_Q5_K, DADE_TEXT_TYPE(Q5_K), "interleave_block == 4 || interleave_block == 8",
                                 DADE_TEXT_SIZE(block_q5_K), QK_K, sizeof(block_q5_K), build_q5_K};
const relayout_rule rule_q6_K = {DADE_TYPE_Q6_K, DADE_TEXT_TYPE(Q6_K), "interleave_block == 4 || interleave_block == 8",
                                 DADE_TEXT_SIZE(block_q6_K), QK_K, sizeof(block_q6_K), build_q6_K};
const relayout_rule rule_q2_K = {DADE_TYPE_Q2_K, DADE_TEXT_TYPE(Q2_K), NULL, DADE_TEXT_SIZE(block_q2_K),
                                 QK_K, sizeof(block_q2_K), build_q2_K};

// The re-layouts that serve both interleave widths of one row count.
int repack_q1_0_to_q1_0_4_bl(struct dade_tensor * t, int interleave_block, const void * data, size_t data_size) {
    return relayout(t, data, data_size, rule_q1_0, interleave_block, 4);
}
int repack_q4_0_to_q4_0_4_bl(struct dade_tensor * t, int interleave_block, const void * data, size_t data_size) {
    return relayout(t, data, data_size, rule_q4_0, interleave_block, 4);
}
int repack_q8_0_to_q8_0_4_bl(struct dade_tensor * t, int interleave_block, const void * data, size_t data_size) {
    return relayout(t, data, data_size, rule_q8_0, interleave_block, 4);
}
int repack_q4_K_to_q4_K_8_bl(struct dade_tensor * t, int interleave_block, const void * data, size_t data_size) {
    return relayout(t, data, data_size, rule_q4_K, interleave_block, 8);
}
int repack_q5_K_to_q5_K_8_bl(struct dade_tensor * t, int interleave_block, const void * data, size_t data_size) {
    return relayout(t, data, data_size, rule_q5_K, interleave_block, 8);
}
int repack_q6_K_to_q6_K_8_bl(struct dade_tensor * t, int interleave_block, const void * data, size_t data_size) {
    return relayout(t, data, data_size, rule_q6_K, interleave_block, 8);
}

} // namespace

namespace dade::cpu::repack {

#define DADE_REPACK_BL(BLOCK, IL, R, FN)                                                                 \
    template <> int repack<BLOCK, IL, R>(struct dade_tensor * t, const void * data, size_t data_size) { \
        return FN(t, IL, data, data_size);                                                             \
    }
#define DADE_REPACK_OWN(BLOCK, IL, R, RULE)                                                              \
    template <> int repack<BLOCK, IL, R>(struct dade_tensor * t, const void * data, size_t data_size) { \
        return relayout(t, data, data_size, RULE, IL, R);                                              \
    }

DADE_REPACK_BL(block_q1_0, 4, 4, repack_q1_0_to_q1_0_4_bl)
DADE_REPACK_BL(block_q1_0, 8, 4, repack_q1_0_to_q1_0_4_bl)
DADE_REPACK_BL(block_q4_0, 4, 4, repack_q4_0_to_q4_0_4_bl)
DADE_REPACK_BL(block_q4_0, 8, 4, repack_q4_0_to_q4_0_4_bl)
DADE_REPACK_OWN(block_q4_0, 8, 8, rule_q4_0_8)
DADE_REPACK_BL(block_q4_K, 4, 8, repack_q4_K_to_q4_K_8_bl)
DADE_REPACK_BL(block_q4_K, 8, 8, repack_q4_K_to_q4_K_8_bl)
DADE_REPACK_BL(block_q5_K, 4, 8, repack_q5_K_to_q5_K_8_bl)
DADE_REPACK_BL(block_q5_K, 8, 8, repack_q5_K_to_q5_K_8_bl)
DADE_REPACK_BL(block_q6_K, 4, 8, repack_q6_K_to_q6_K_8_bl)
DADE_REPACK_BL(block_q6_K, 8, 8, repack_q6_K_to_q6_K_8_bl)
DADE_REPACK_OWN(block_q2_K, 8, 8, rule_q2_K)
DADE_REPACK_OWN(block_iq4_nl, 4, 4, rule_iq4_nl)
DADE_REPACK_OWN(block_iq4_nl, 8, 8, rule_iq4_nl)
DADE_REPACK_OWN(block_mxfp4, 4, 4, rule_mxfp4)
DADE_REPACK_OWN(block_mxfp4, 8, 8, rule_mxfp4)
DADE_REPACK_BL(block_q8_0, 4, 4, repack_q8_0_to_q8_0_4_bl)
DADE_REPACK_BL(block_q8_0, 8, 4, repack_q8_0_to_q8_0_4_bl)
DADE_REPACK_OWN(block_q8_0, 4, 16, rule_q8_0_16)

} // namespace dade::cpu::repack
