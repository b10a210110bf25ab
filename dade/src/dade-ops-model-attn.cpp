// Fused attention constructor and its per-node hints.

#include "dade-impl.h"

struct dade_tensor * dade_flash_attn_ext_rows(struct dade_context * ctx, struct dade_tensor * q,
                                              struct dade_tensor * k, struct dade_tensor * v,
                                              struct dade_tensor * mask, struct dade_tensor * kv_rows, float scale,
                                              float max_bias, float logit_softcap) {
    DADE_ASSERT(dade_can_mul_mat(k, q));

    if (kv_rows) {
        DADE_ASSERT(mask && mask->ne[0] == kv_rows->ne[0]);
        DADE_ASSERT(kv_rows->type == DADE_TYPE_I32 && dade_is_contiguous(kv_rows));
        DADE_ASSERT(kv_rows->ne[1] == q->ne[3] && kv_rows->ne[2] == 1 && kv_rows->ne[3] == 1);
        // one cache shared by all streams
        DADE_ASSERT(k->ne[3] == 1);
        DADE_ASSERT(v->ne[3] == 1);
    } else {
        DADE_ASSERT(q->ne[3] == k->ne[3]);
        DADE_ASSERT(q->ne[3] == v->ne[3]);
    }

    if (mask) {
        DADE_ASSERT(mask->type == DADE_TYPE_F16);
        DADE_ASSERT(dade_is_contiguous(mask));
        DADE_ASSERT(q->ne[2] % mask->ne[2] == 0);
        DADE_ASSERT(q->ne[3] % mask->ne[3] == 0);
        // The kernels read one mask value per key and one mask row per query
        // row; a smaller mask would be read past its end.
        if (!kv_rows) {
            DADE_ASSERT(mask->ne[0] >= k->ne[1]);
        }
        DADE_ASSERT(mask->ne[1] >= q->ne[1]);
    } else if (max_bias > 0.0f) {
        DADE_ASSERT(mask); // the positional bias is applied through the mask
    }

    // [D_v, n_head, n_rows, n_stream]: head-major within a query row
    const int64_t ne[4] = { v->ne[0], q->ne[2], q->ne[1], q->ne[3] };
    struct dade_tensor * result = dade_new_tensor(ctx, DADE_TYPE_F32, 4, ne);

    const float params[] = { scale, max_bias, logit_softcap };
    dade_set_op_params(result, params, sizeof(params));

    result->op     = DADE_OP_FLASH_ATTN_EXT;
    result->src[0] = q;
    result->src[1] = k;
    result->src[2] = v;
    result->src[3] = mask;
    result->src[5] = kv_rows;

    return result;
}

struct dade_tensor * dade_flash_attn_ext(struct dade_context * ctx, struct dade_tensor * q, struct dade_tensor * k,
                                         struct dade_tensor * v, struct dade_tensor * mask, float scale,
                                         float max_bias, float logit_softcap) {
    return dade_flash_attn_ext_rows(ctx, q, k, v, mask, NULL, scale, max_bias, logit_softcap);
}

enum dade_prec dade_flash_attn_ext_get_prec(const struct dade_tensor * a) {
    DADE_ASSERT(a->op == DADE_OP_FLASH_ATTN_EXT);
    return (enum dade_prec) dade_get_op_params_i32(a, 3);
}

void dade_flash_attn_ext_set_n_kv_max(struct dade_tensor * a, int32_t n_kv_max) {
    DADE_ASSERT(a->op == DADE_OP_FLASH_ATTN_EXT);
    DADE_ASSERT(n_kv_max >= 0);
    dade_set_op_params_i32(a, 4, n_kv_max);
}

void dade_flash_attn_ext_add_sinks(struct dade_tensor * a, struct dade_tensor * sinks) {
    // src[4] is the sinks slot only on attention nodes; on any other node it
    // may hold a real source, which detaching must not drop
    DADE_ASSERT(a->op == DADE_OP_FLASH_ATTN_EXT);

    if (!sinks) {
        a->src[4] = NULL;
        return;
    }

    DADE_ASSERT(a->src[4] == NULL);
    DADE_ASSERT(a->src[0]->ne[2] == sinks->ne[0]);
    DADE_ASSERT(sinks->type == DADE_TYPE_F32);

    a->src[4] = sinks;
}

struct dade_tensor * dade_flash_attn_back(struct dade_context * ctx, struct dade_tensor * q, struct dade_tensor * k,
                                          struct dade_tensor * v, struct dade_tensor * d, bool masked) {
    DADE_UNUSED(ctx);
    DADE_UNUSED(q);
    DADE_UNUSED(k);
    DADE_UNUSED(v);
    DADE_UNUSED(d);
    DADE_UNUSED(masked);
    DADE_ABORT("TODO: adapt to dade_flash_attn_ext() changes");
}
