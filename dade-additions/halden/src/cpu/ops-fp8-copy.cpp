// Copies out of the two 8-bit float types (DUP, CPY and CONT of an f8_e4m3
// or f8_e5m2 source into F32, F16 or BF16): each byte decoded exactly, then
// stored as F32, rounded to F16 (nearest even, as the processor converts)
// or to BF16 (nearest even, a NaN kept quiet). Every element of the source lands at the destination
// element of the same row-major rank, whatever the two layouts; threads take
// contiguous blocks of the source's rows. Copies into the 8-bit types do not
// exist in this build: nothing writes them.

#include "dade-cpu-extension.h"
#include "dade-float-bits.h"
#include "dade-halden-fp8.h"
#include "dade-cpu/ops.h"

#include <string.h>

namespace {

typedef float (*decode_t)(uint8_t);

template <typename D> D narrow(float x);
template <> float narrow<float>(float x) {
    return x;
}
// as the processor's conversion rounds: nearest even, and a NaN keeps the
// top of its payload with the quiet bit set (e5m2's 0x7F gives 0x7F00)
template <> dade_fp16_t narrow<dade_fp16_t>(float x) {
    const uint32_t u = dade_fp32_to_bits(x);
    if ((u & 0x7FFFFFFFu) > 0x7F800000u) {
        return (dade_fp16_t) (((u >> 16) & 0x8000u) | 0x7E00u | ((u >> 13) & 0x03FFu));
    }
    return dade_compute_fp32_to_fp16(x);
}
template <> dade_bf16_t narrow<dade_bf16_t>(float x) {
    return dade_compute_fp32_to_bf16(x);
}

template <typename D> void copy_rows(const struct dade_compute_params * params, struct dade_tensor * dst, decode_t decode) {
    const struct dade_tensor * src = dst->src[0];
    DADE_ASSERT(dade_nelements(dst) == dade_nelements(src));

    const int64_t ne00 = src->ne[0], ne01 = src->ne[1], ne02 = src->ne[2], ne03 = src->ne[3];
    int64_t       ir0, ir1;
    dade_ops_block_range(ne01, params->ith, params->nth, &ir0, &ir1);
    const bool dense = dade_is_contiguous(dst);
    char *     d     = (char *) dst->data;
    for (int64_t i03 = 0; i03 < ne03; ++i03) {
        for (int64_t i02 = 0; i02 < ne02; ++i02) {
            for (int64_t i01 = ir0; i01 < ir1; ++i01) {
                const char * row  = (const char *) src->data + i01 * src->nb[1] + i02 * src->nb[2] + i03 * src->nb[3];
                const int64_t rank = ((i03 * ne02 + i02) * ne01 + i01) * ne00;
                if (dense) {
                    D * out = (D *) d + rank;
                    for (int64_t i00 = 0; i00 < ne00; ++i00) {
                        out[i00] = narrow<D>(decode(*(const uint8_t *) (row + i00 * src->nb[0])));
                    }
                    continue;
                }
                for (int64_t i00 = 0; i00 < ne00; ++i00) {
                    // the destination coordinates of this rank
                    int64_t       r  = rank + i00;
                    const int64_t j0 = r % dst->ne[0];
                    r /= dst->ne[0];
                    const int64_t j1 = r % dst->ne[1];
                    r /= dst->ne[1];
                    const int64_t j2 = r % dst->ne[2];
                    const int64_t j3 = r / dst->ne[2];
                    const D v = narrow<D>(decode(*(const uint8_t *) (row + i00 * src->nb[0])));
                    memcpy(d + j0 * dst->nb[0] + j1 * dst->nb[1] + j2 * dst->nb[2] + j3 * dst->nb[3], &v, sizeof(D));
                }
            }
        }
    }
}

} // namespace

bool dade_halden_fp8_copy_takes(const struct dade_tensor * node) {
    const struct dade_tensor * src = node->src[0];
    if (src == nullptr || (src->type != DADE_TYPE_F8_E4M3 && src->type != DADE_TYPE_F8_E5M2) ||
        dade_nelements(src) != dade_nelements(node)) {
        return false;
    }
    return node->type == DADE_TYPE_F32 || node->type == DADE_TYPE_F16 || node->type == DADE_TYPE_BF16;
}

void dade_halden_compute_forward_fp8_copy(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const bool e4m3 = dst->src[0]->type == DADE_TYPE_F8_E4M3;
    const decode_t decode = e4m3 ? dade_fp8_e4m3_to_fp32 : dade_fp8_e5m2_to_fp32;
    switch (dst->type) {
        case DADE_TYPE_F32:  copy_rows<float>(params, dst, decode); return;
        case DADE_TYPE_F16:  copy_rows<dade_fp16_t>(params, dst, decode); return;
        case DADE_TYPE_BF16: copy_rows<dade_bf16_t>(params, dst, decode); return;
        default:
            break;
    }
    DADE_ABORT(e4m3 ? "unsupported FP8 E4M3 conversion" : "unsupported FP8 E5M2 conversion");
}
