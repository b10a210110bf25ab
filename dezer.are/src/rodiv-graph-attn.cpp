// The attention of one layer: the core (soft-max or flash attention, with
// soft-capping, KQ bias, sinks, value expansion and cache rows), and one
// build_attn per kind of attention input, which stores the new keys and
// values, applies the cache's rotations and scales, calls the core and
// projects the output. Nothing is computed here; nodes go on the graph.
//
// Rotations: quantized caches store K and V multiplied by a Hadamard
// matrix. Rotating q and k by the same orthogonal matrix leaves q.k as it
// is; V is rotated on the way in and the output is rotated back (the
// matrices are their own inverses).
#include "rodiv-graph-attn.h"

#include "rodiv-graph-context.h"

#include "dade-backend.h"
#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <climits>
#include <cmath>

// Multiplies x by R in blocks of n values along its first dimension. With n = 64, an x of 128 x 8
// x 10 becomes 64 x 160, is multiplied, and takes its old shape again. x->ne[0] must be a multiple
// of n, or a block would run from one row into the next.
dade_tensor * rodiv_mul_mat_hadamard(dade_context * ctx, dade_tensor * x, dade_tensor * R) {
    const int64_t n  = R->ne[0];
    // A reshape needs contiguous memory, so a permuted or strided x is copied into the 2D shape
    // instead.
    dade_tensor * x2 = dade_is_contiguous(x) ? dade_reshape_2d(ctx, x, n, dade_nelements(x) / n)
                                             : dade_cont_2d(ctx, x, n, dade_nelements(x) / n);
    dade_tensor * p  = dade_mul_mat(ctx, R, x2);
    dade_mul_mat_set_hint(p, 1);
    return dade_reshape_4d(ctx, p, x->ne[0], x->ne[1], x->ne[2], x->ne[3]);
}

dade_tensor * llm_graph_context::build_rotate(dade_tensor * x, dade_tensor * r) const {
    return rodiv_mul_mat_hadamard(ctx0, x, r);
}

// Projects the attention output. Each of wo, wo_b and wo_s may be null; without wo the scale wo_s
// is ignored too, and the bias is added last, so it is never scaled.
dade_tensor * llm_graph_context::build_attn_out(dade_tensor * cur, dade_tensor * wo, dade_tensor * wo_b,
                                                dade_tensor * wo_s, bool acc_rule) const {
    if (wo) {
        if (acc_rule) {
            // these architectures overflow f16 accumulation in the projection
            cur = build_lora_mm(wo, cur);
            dade_prec_set_acc(cur, DADE_PREC_Q8_K);
            // The scale is multiplied in by hand here, after the precision has been set, so that
            // the setting lands on the result of build_lora_mm and not on this multiplication.
            if (wo_s) {
                cur = dade_mul(ctx0, cur, wo_s);
            }
        } else {
            cur = build_lora_mm(wo, cur, wo_s);
        }
    }
    if (wo_b) {
        cur = dade_add(ctx0, cur, wo_b);
    }
    return cur;
}

namespace {

// Whether t holds stored values (a cache's) moved without rounding: a view
// of them, or a gather, repeat, join or copy of such values, rather than
// values computed by the graph or set as its inputs. Past a few dozen
// moves, computed.
bool holds_stored_values(const dade_tensor * t, int depth = 0) {
    // The walk starts at depth 0 and gives up at depth 33. Giving up means false, which callers
    // treat as a computed value.
    if (t == nullptr || depth > 32) {
        return false;
    }
    switch (t->op) {
        case DADE_OP_NONE:
            // A tensor without an operation is a leaf: either storage that outlives the graph,
            // such as a cache, or an input filled in before each run. The input flag tells the two
            // apart.
            return (t->flags & DADE_TENSOR_FLAG_INPUT) == 0;
        case DADE_OP_CONCAT:
            // One computed half is enough to make the joined tensor count as computed.
            return holds_stored_values(t->src[0], depth + 1) && holds_stored_values(t->src[1], depth + 1);
        case DADE_OP_VIEW:
        case DADE_OP_RESHAPE:
        case DADE_OP_PERMUTE:
        case DADE_OP_TRANSPOSE:
        case DADE_OP_GET_ROWS:
        case DADE_OP_REPEAT:
        case DADE_OP_CONT:
        case DADE_OP_CPY:
        case DADE_OP_DUP:
            // Only the first source carries the values. The second source of a gather holds row
            // indices, which say nothing about where the data comes from.
            return holds_stored_values(t->src[0], depth + 1);
        default:
            return false;
    }
}

}  // namespace

// Takes q, k and v as head size x heads x tokens (or cells), except that v may come transposed,
// and returns the heads joined, one row of head size * heads per token. The one exception is the
// soft-max path with attn_heads_out set, which can return the heads still apart. A bias on the
// scores forces the soft-max path even when flash attention is on.
dade_tensor * llm_graph_context::build_attn_mha(dade_tensor * q, dade_tensor * k, dade_tensor * v, dade_tensor * kq_b,
                                                dade_tensor * kq_mask, dade_tensor * kv_rows, dade_tensor * sinks,
                                                dade_tensor * v_mla, int64_t n_kv_max, float kq_scale, int il) const {
    // This must be read before the permutes below, which swap these strides. In the usual layout
    // the stride between heads is at most the stride between cells; a transposed V has its cells
    // innermost, which makes nb[1] the larger one.
    const bool v_trans = v->nb[1] > v->nb[2];

    // Splits the tokens of q evenly among the streams: 512 tokens in 4 streams become 4 groups of
    // 128. The tokens must be ordered by stream and their number divisible by n_stream, since a
    // remainder would fall outside the view. With kv_rows the stream count comes from its second
    // dimension, not from k.
    const int64_t n_stream = kv_rows ? kv_rows->ne[1] : k->ne[3];
    q = dade_view_4d(ctx0, q, q->ne[0], q->ne[1], q->ne[2] / n_stream, n_stream, q->nb[1], q->nb[2],
                     q->nb[2] * (q->ne[2] / n_stream), 0);

    // Moves the heads behind the tokens, so that the matrix products below run over tokens and
    // cells, separately for each head and stream.
    q = dade_permute(ctx0, q, 0, 2, 1, 3);
    k = dade_permute(ctx0, k, 0, 2, 1, 3);
    v = dade_permute(ctx0, v, 0, 2, 1, 3);

    // A bias has to be added to the raw scores, which the fused operation never exposes, so either
    // form of bias rules it out. kv_rows in turn is understood only by the fused operation, hence
    // the assert.
    const bool use_flash_attn = cparams.flash_attn && kq_b == nullptr && !kq_plus_bias;
    DADE_ASSERT(use_flash_attn || kv_rows == nullptr);

    const float softcap = hparams.use_attn_softcap ? hparams.f_attn_logit_softcapping : 0.0f;

    dade_tensor * cur;
    if (use_flash_attn) {
        // The fused operation wants the values of a cell side by side, as in k, so a transposed V
        // is turned back.
        if (v_trans) {
            v = dade_transpose(ctx0, v);
        }
        // Keys and values computed in this graph (no cache) are f32 and go
        // in as f16. Those of an f32 cache stay f32: the cache's type is the
        // precision its user asked of attention.
        if (k->type == DADE_TYPE_F32 && !holds_stored_values(k)) {
            k = dade_cast(ctx0, k, DADE_TYPE_F16);
        }
        if (v->type == DADE_TYPE_F32 && !holds_stored_values(v)) {
            v = dade_cast(ctx0, v, DADE_TYPE_F16);
        }
        dade_tensor * fa = kv_rows ? dade_flash_attn_ext_rows(ctx0, q, k, v, kq_mask, kv_rows, kq_scale,
                                                              hparams.f_max_alibi_bias, softcap)
                                   : dade_flash_attn_ext(ctx0, q, k, v, kq_mask, kq_scale, hparams.f_max_alibi_bias,
                                                         softcap);
        res->add_fused_node({ kv_rows ? 1 : 0, fa, il });
        dade_flash_attn_ext_add_sinks(fa, sinks);
        // The limit is narrowed to 32 bits below, so its range is checked first. Only the top-k
        // attention passes a nonzero limit; the other callers in this file pass 0.
        DADE_ASSERT(n_kv_max >= 0 && n_kv_max <= INT32_MAX);
        dade_flash_attn_ext_set_n_kv_max(fa, (int32_t) n_kv_max);
        dade_prec_set_acc(fa, DADE_PREC_F32);
        cur = fa;
        // v_mla expands the values of each head with that head's own matrix, so the heads must be
        // back in the third dimension for the product. Afterwards they are moved in front of the
        // tokens again, and the copy makes the memory contiguous for the reshape below.
        if (v_mla) {
            cur = dade_permute(ctx0, cur, 0, 2, 1, 3);
            cur = dade_mul_mat(ctx0, v_mla, cur);
            cb(cur, "fattn_mla", il);
            cur = dade_cont(ctx0, dade_permute(ctx0, cur, 0, 2, 1, 3));
        }
        // Joins the heads of a token and the tokens of all streams: 64 x 8 x 128 x 4 becomes 512 x
        // 512.
        cur = dade_reshape_2d(ctx0, cur, cur->ne[0] * cur->ne[1], cur->ne[2] * cur->ne[3]);
    } else {
        // One score per cell, token, head and stream, with the cells in the first dimension, where
        // the soft-max normalizes.
        dade_tensor * kq = dade_mul_mat(ctx0, k, q);
        cb(kq, "kq", il);
        dade_prec_set_acc(kq, DADE_PREC_Q8_K);

        if (model.arch == LLM_ARCH_GROK) {
            kq = dade_tanh(ctx0, dade_scale(ctx0, kq, hparams.f_attn_output_scale / hparams.f_attn_logit_softcapping));
            cb(kq, "kq_tanh", il);
            kq = dade_scale(ctx0, kq, hparams.f_attn_logit_softcapping);
            cb(kq, "kq_scaled", il);
        }
        // Computes cap * tanh(score / cap), which keeps scores within plus or minus cap and hardly
        // changes small ones. With a cap of 50, a score of 5 becomes about 4.98 and a score of 100
        // about 48.2. This must come before the mask, whose minus infinity would otherwise be
        // capped to a finite score.
        if (hparams.use_attn_softcap) {
            kq = dade_scale(ctx0, kq, 1.0f / hparams.f_attn_logit_softcapping);
            cb(kq, "kq_scaled_1", il);
            kq = dade_tanh(ctx0, kq);
            cb(kq, "kq_tanh", il);
            kq = dade_scale(ctx0, kq, hparams.f_attn_logit_softcapping);
            cb(kq, "kq_scaled_2", il);
        }
        // The function takes precedence: when it is set, kq_b is not added.
        if (kq_plus_bias) {
            kq = kq_plus_bias(kq);
            cb(kq, "kq_plus_kq_b", il);
        } else if (kq_b) {
            kq = dade_add(ctx0, kq, kq_b);
            cb(kq, "kq_plus_kq_b", il);
        }
        // The soft-max multiplies the scores by kq_scale before it adds the mask, so a bias added
        // above is scaled along with them.
        kq = dade_soft_max_ext(ctx0, kq, kq_mask, kq_scale, hparams.f_max_alibi_bias);
        dade_soft_max_add_sinks(kq, sinks);
        cb(kq, "kq_soft_max", il);

        // The product below sums over cells, so V needs its cells in the first dimension. A
        // transposed V has them there already; any other is turned and copied, because a matrix
        // product does not accept a transposed first operand.
        if (!v_trans) {
            v = dade_cont(ctx0, dade_transpose(ctx0, v));
            cb(v, "v_cont", il);
        }
        dade_tensor * kqv = dade_mul_mat(ctx0, v, kq);
        cb(kqv, "kqv", il);
        if (v_mla) {
            kqv = dade_mul_mat(ctx0, v_mla, kqv);
            cb(kqv, "kqv_mla", il);
        }
        cur = dade_permute(ctx0, kqv, 0, 2, 1, 3);
        // The heads are left apart, as a permuted view, only when asked for, with a single stream,
        // and when the result need not be pinned to the CPU. Otherwise the copy joins heads and
        // streams, and it is also the node that gets pinned when KQV is not offloaded.
        if (!(attn_heads_out && n_stream == 1 && (cparams.offload_kqv || !sched))) {
            cur = dade_cont_2d(ctx0, cur, cur->ne[0] * cur->ne[1], cur->ne[2] * cur->ne[3]);
            if (!cparams.offload_kqv && sched) {
                dade_backend_sched_set_tensor_backend(sched, cur, backend_cpu);
            }
        }
    }
    dade_build_forward_expand(gf, cur);
    return cur;
}

namespace {

// The architectures whose output projection sets its own precision in build_attn_out, for the
// cache with keys and values. The K-only cache has its own list below, without Jais2; all other
// inputs pass false.
bool acc_rule_kv(llm_arch arch) { return arch == LLM_ARCH_GLM4 || arch == LLM_ARCH_GLM4MOE || arch == LLM_ARCH_JAIS2; }
bool acc_rule_k(llm_arch arch) { return arch == LLM_ARCH_GLM4 || arch == LLM_ARCH_GLM4MOE; }

// Gives null, meaning no rotation, for a negative layer or one past the end of the list, so an
// empty list switches rotation off for all layers.
dade_tensor * rot_of(const std::vector<dade_tensor *> & rots, int il) {
    return il >= 0 && (size_t) il < rots.size() ? rots[(size_t) il] : nullptr;
}

// The value as the leading part of each key of a K-only cache.
dade_tensor * leading_view(dade_context * ctx, dade_tensor * k, int64_t width) {
    // The strides of k are kept, so each step passes over the rest of the key: with keys of 192
    // values and a width of 128, the last 64 of each are skipped. The view shares the memory of k.
    return dade_view_4d(ctx, k, width, k->ne[1], k->ne[2], k->ne[3], k->nb[1], k->nb[2], k->nb[3], 0);
}

}  // namespace

// Puts the new keys and values into the form the cache stores, rotated first and then divided by
// the scales, and brings q into the matching form. The output is restored in the opposite order:
// multiplied by the value scale, then rotated back.
dade_tensor * llm_graph_context::build_attn(llm_graph_input_attn_kv * inp, dade_tensor * wo, dade_tensor * wo_b,
                                            dade_tensor * wo_s, dade_tensor * q_cur, dade_tensor * k_cur,
                                            dade_tensor * v_cur, dade_tensor * kq_b, dade_tensor * sinks,
                                            dade_tensor * v_mla, float kq_scale, int il) const {
    DADE_ASSERT(v_mla == nullptr);
    const rodiv_kv_cache_context * mctx_cur = inp->mctx;

    dade_tensor * k_rot = rot_of(inp->self_k_rot, il);
    dade_tensor * v_rot = rot_of(inp->self_v_rot, il);
    if (k_rot) {
        q_cur = build_rotate(q_cur, k_rot);
        k_cur = build_rotate(k_cur, k_rot);
    }
    if (v_rot) {
        v_cur = build_rotate(v_cur, v_rot);
    }
    dade_tensor * q = q_cur;
    // Multiplying q by what k is divided by leaves each product unchanged: with a scale of 4, q =
    // 3 and k = 8 become 12 and 2, and both pairs give 24.
    if (dade_tensor * ks = mctx_cur->get_k_scale(il)) {
        q     = dade_mul(ctx0, q, ks);
        k_cur = dade_div(ctx0, k_cur, ks);
    }
    dade_tensor * vs = mctx_cur->get_v_scale(il);
    if (v_cur && vs) {
        v_cur = dade_div(ctx0, v_cur, vs);
    }
    dade_build_forward_expand(gf, q);
    dade_build_forward_expand(gf, v_cur);
    dade_build_forward_expand(gf, k_cur);

    dade_tensor * k;
    dade_tensor * v;
    // The batch is the whole context here, so its own keys and values are used and nothing is
    // stored. The assert keeps the number of cells equal to the number of tokens.
    if (cparams.opt_kv_direct) {
        DADE_ASSERT(mctx_cur->get_n_kv() == n_tokens);
        k = k_cur;
        v = v_cur;
    } else {
        // The stores must go on the graph before the attention that reads the cache. The tensors
        // from get_k and get_v are not built from these copy nodes, so only the order in the graph
        // makes the new values visible to this layer.
        dade_build_forward_expand(gf, mctx_cur->cpy_k(ctx0, k_cur, inp->self_k_idxs, il));
        dade_build_forward_expand(gf, mctx_cur->cpy_v(ctx0, v_cur, inp->self_v_idxs, il));
        k = mctx_cur->get_k(ctx0, il);
        v = mctx_cur->get_v(ctx0, il);
    }

    dade_tensor * cur = nullptr;
    // The callback may replace the core for a layer, or return null to leave it to build_attn_mha.
    // It is not given the bias or the sinks, so it must not take over a layer that has them. The
    // value scale and the projection below still apply to its result.
    if (cparams.attn_build_cb) {
        cur = cparams.attn_build_cb(ctx0, q, k_cur, k, v, inp->self_lsa_slots, kq_scale, il,
                                    cparams.attn_build_cb_data);
        DADE_ASSERT(!cur || (!kq_b && !sinks && !v_mla && !inp->self_k_rot[il] && !inp->self_v_rot[il]));
    }
    if (!cur) {
        cur = build_attn_mha(q, k, v, kq_b, inp->self_attn_mask.raw, inp->self_attn_mask.rows, sinks, nullptr, 0,
                             kq_scale, il);
    }
    // The output is a weighted sum of stored values that were all divided by vs, so one
    // multiplication of the sum undoes it.
    if (vs) {
        cur = dade_mul(ctx0, cur, vs);
    }
    cb(cur, "kqv_out", il);
    if (v_rot) {
        cur = build_rotate(cur, v_rot);
    }
    return build_attn_out(cur, wo, wo_b, wo_s, acc_rule_kv(model.arch));
}

// Works as the key and value cache above, but picks the sliding-window or the base cache by layer,
// and accepts null k_cur and v_cur for layers that store nothing. The caller chooses the mask,
// which must belong to the same cache.
dade_tensor * llm_graph_context::build_attn_iswa_impl(llm_graph_input_attn_kv_iswa * inp, const llm_attn_mask & mask,
                                                      dade_tensor * wo, dade_tensor * wo_b, dade_tensor * wo_s,
                                                      dade_tensor * q_cur, dade_tensor * k_cur, dade_tensor * v_cur,
                                                      dade_tensor * kq_b, dade_tensor * sinks, dade_tensor * v_mla,
                                                      float kq_scale, int il) const {
    const llm_graph_context & gctx = *this;

    const bool is_swa = hparams.is_swa((uint32_t) il);
    const rodiv_kv_cache_context * mctx_cur = is_swa ? inp->mctx->get_swa() : inp->mctx->get_base();
    dade_tensor * k_idxs = is_swa ? inp->self_k_idxs_swa : inp->self_k_idxs;
    dade_tensor * v_idxs = is_swa ? inp->self_v_idxs_swa : inp->self_v_idxs;
    dade_tensor * k_rot  = rot_of(is_swa ? inp->self_k_rot_swa : inp->self_k_rot, il);
    dade_tensor * v_rot  = rot_of(is_swa ? inp->self_v_rot_swa : inp->self_v_rot, il);

    // q is rotated even without new keys, because the stored keys it will meet are rotated. The
    // scale of q below follows the same rule.
    if (k_rot) {
        q_cur = build_rotate(q_cur, k_rot);
        if (k_cur) {
            k_cur = build_rotate(k_cur, k_rot);
        }
    }
    if (v_cur && v_rot) {
        v_cur = build_rotate(v_cur, v_rot);
    }
    dade_tensor * q = q_cur;
    if (dade_tensor * ks = mctx_cur->get_k_scale(il)) {
        q = dade_mul(ctx0, q, ks);
        if (k_cur) {
            k_cur = dade_div(ctx0, k_cur, ks);
        }
    }
    dade_tensor * vs = mctx_cur->get_v_scale(il);
    if (v_cur && vs) {
        v_cur = dade_div(ctx0, v_cur, vs);
    }
    dade_build_forward_expand(gf, q);
    if (k_cur) {
        dade_build_forward_expand(gf, k_cur);
    }
    if (v_cur) {
        dade_build_forward_expand(gf, v_cur);
    }

    dade_tensor * k;
    dade_tensor * v;
    if (cparams.opt_kv_direct && k_cur && v_cur) {
        DADE_ASSERT(mctx_cur->get_n_kv() == gctx.n_tokens);
        // Even when this layer uses its own tensors directly, later layers without keys of their
        // own read from the cache, so the values are stored all the same.
        if (hparams.n_layer_kv_from_start >= 0) {
            dade_build_forward_expand(gf, mctx_cur->cpy_k(ctx0, k_cur, k_idxs, il));
            dade_build_forward_expand(gf, mctx_cur->cpy_v(ctx0, v_cur, v_idxs, il));
        }
        k = k_cur;
        v = v_cur;
    } else {
        // a layer without new keys reads what an earlier layer stored
        if (k_cur) {
            dade_build_forward_expand(gf, mctx_cur->cpy_k(ctx0, k_cur, k_idxs, il));
        }
        if (v_cur) {
            dade_build_forward_expand(gf, mctx_cur->cpy_v(ctx0, v_cur, v_idxs, il));
        }
        k = mctx_cur->get_k(ctx0, il);
        v = mctx_cur->get_v(ctx0, il);
    }

    dade_tensor * cur = build_attn_mha(q, k, v, kq_b, mask.raw, mask.rows, sinks, v_mla, 0, kq_scale, il);
    if (vs) {
        cur = dade_mul(ctx0, cur, vs);
    }
    cb(cur, "kqv_out", il);
    if (v_rot) {
        cur = build_rotate(cur, v_rot);
    }
    return build_attn_out(cur, wo, wo_b, wo_s, false);
}

dade_tensor * llm_graph_context::build_attn(llm_graph_input_attn_kv_iswa * inp, dade_tensor * wo, dade_tensor * wo_b,
                                            dade_tensor * wo_s, dade_tensor * q_cur, dade_tensor * k_cur,
                                            dade_tensor * v_cur, dade_tensor * kq_b, dade_tensor * sinks,
                                            dade_tensor * v_mla, float kq_scale, int il) const {
    // This test must agree with the one in build_attn_iswa_impl, or a layer would read one cache
    // through the mask of the other.
    const llm_attn_mask & mask = hparams.is_swa((uint32_t) il) ? inp->self_attn_mask_swa : inp->self_attn_mask;
    return build_attn_iswa_impl(inp, mask, wo, wo_b, wo_s, q_cur, k_cur, v_cur, kq_b, sinks, v_mla, kq_scale, il);
}

// The cache holds keys only, and the values are read back as the first part of each key. v_cur
// therefore supplies just its width; its contents are not stored, so they must equal the leading
// part of k_cur.
dade_tensor * llm_graph_context::build_attn(llm_graph_input_attn_k * inp, dade_tensor * wo, dade_tensor * wo_b,
                                            dade_tensor * wo_s, dade_tensor * q_cur, dade_tensor * k_cur,
                                            dade_tensor * v_cur, dade_tensor * kq_b, dade_tensor * sinks,
                                            dade_tensor * v_mla, float kq_scale, int il) const {
    const rodiv_kv_cache_context * mctx_cur = inp->mctx;
    dade_build_forward_expand(gf, q_cur);
    dade_build_forward_expand(gf, v_cur);
    dade_build_forward_expand(gf, k_cur);
    dade_build_forward_expand(gf, mctx_cur->cpy_k(ctx0, k_cur, inp->self_k_idxs, il));
    dade_tensor * k   = mctx_cur->get_k(ctx0, il);
    dade_tensor * v   = leading_view(ctx0, k, v_cur->ne[0]);
    dade_tensor * cur = build_attn_mha(q_cur, k, v, kq_b, inp->self_attn_mask.raw, inp->self_attn_mask.rows, sinks,
                                       v_mla, 0, kq_scale, il);
    cb(cur, "kqv_out", il);
    return build_attn_out(cur, wo, wo_b, wo_s, acc_rule_k(model.arch));
}

dade_tensor * llm_graph_context::build_attn(llm_graph_input_attn_k_iswa * inp, dade_tensor * wo, dade_tensor * wo_b,
                                            dade_tensor * wo_s, dade_tensor * q_cur, dade_tensor * k_cur,
                                            dade_tensor * v_cur, dade_tensor * kq_b, dade_tensor * sinks,
                                            dade_tensor * v_mla, float kq_scale, int il) const {
    const bool is_swa = hparams.is_swa((uint32_t) il);
    const rodiv_kv_cache_context * mctx_cur = is_swa ? inp->mctx->get_swa() : inp->mctx->get_base();
    dade_tensor *         k_idxs = is_swa ? inp->self_k_idxs_swa : inp->self_k_idxs;
    const llm_attn_mask & mask   = is_swa ? inp->self_attn_mask_swa : inp->self_attn_mask;
    dade_tensor *         k_rot  = rot_of(is_swa ? inp->self_k_rot_swa : inp->self_k_rot, il);
    if (k_rot) {
        q_cur = build_rotate(q_cur, k_rot);
        if (k_cur) {
            k_cur = build_rotate(k_cur, k_rot);
        }
    }
    dade_build_forward_expand(gf, q_cur);
    if (k_cur) {
        dade_build_forward_expand(gf, k_cur);
        dade_build_forward_expand(gf, mctx_cur->cpy_k(ctx0, k_cur, k_idxs, il));
    }
    dade_tensor * k   = mctx_cur->get_k(ctx0, il);
    // Without new values there is no width to copy, and the whole key serves as the value.
    dade_tensor * v   = leading_view(ctx0, k, v_cur ? v_cur->ne[0] : k->ne[0]);
    dade_tensor * cur = build_attn_mha(q_cur, k, v, kq_b, mask.raw, mask.rows, sinks, v_mla, 0, kq_scale, il);
    cb(cur, "kqv_out", il);
    // The values were read out of rotated keys, so the output carries the key rotation and is
    // rotated back with k_rot.
    if (k_rot) {
        cur = build_rotate(cur, k_rot);
    }
    return build_attn_out(cur, wo, wo_b, wo_s, false);
}

// Attention limited to the cells listed in top_k, a list of its own for each token. The keys are
// stored first, then the mask is narrowed to the listed cells, and the length of the list is
// passed on as the most cells a token can attend to.
dade_tensor * llm_graph_context::build_attn(llm_graph_input_attn_k_dsa * inp, dade_tensor * wo, dade_tensor * wo_b,
                                            dade_tensor * wo_s, dade_tensor * q_cur, dade_tensor * k_cur,
                                            dade_tensor * v_cur, dade_tensor * kq_b, dade_tensor * sinks,
                                            dade_tensor * v_mla, dade_tensor * top_k, float kq_scale, int il) const {
    const rodiv_kv_cache_context * mla = inp->mctx->get_mla();
    dade_build_forward_expand(gf, q_cur);
    if (v_cur) {
        dade_build_forward_expand(gf, v_cur);
    }
    if (k_cur) {
        dade_build_forward_expand(gf, k_cur);
        dade_build_forward_expand(gf, mla->cpy_k(ctx0, k_cur, inp->self_k_idxs, il));
    }
    // with flash attention both masks are f16 and the indexer's view serves
    dade_tensor * base = inp->self_attn_mask.raw;
    if (inp->lid_attn_mask.raw && inp->lid_attn_mask.raw->type == base->type) {
        base = inp->lid_attn_mask.raw;
    }
    dade_tensor * mask = build_top_k_mask(base, top_k, il);
    dade_tensor * k    = mla->get_k(ctx0, il);
    // Without v_cur the width comes from v_mla, whose first dimension must match the values it
    // expands.
    dade_tensor * v    = leading_view(ctx0, k, v_cur ? v_cur->ne[0] : v_mla->ne[0]);
    dade_tensor * cur  = build_attn_mha(q_cur, k, v, kq_b, mask, nullptr, sinks, v_mla, top_k->ne[0], kq_scale, il);
    cb(cur, "kqv_out", il);
    return build_attn_out(cur, wo, wo_b, wo_s, false);
}

dade_tensor * llm_graph_context::build_attn(llm_graph_input_attn_no_cache * inp, dade_tensor * wo, dade_tensor * wo_b,
                                            dade_tensor * wo_s, dade_tensor * q_cur, dade_tensor * k_cur,
                                            dade_tensor * v_cur, dade_tensor * kq_b, dade_tensor * sinks,
                                            dade_tensor * v_mla, float kq_scale, int il) const {
    dade_build_forward_expand(gf, q_cur);
    dade_build_forward_expand(gf, k_cur);
    dade_build_forward_expand(gf, v_cur);
    const llm_attn_mask & mask = hparams.is_swa((uint32_t) il) ? inp->self_attn_mask_swa : inp->self_attn_mask;
    // pad to the mask width so shapes only change in steps of 256 tokens
    const int pad = (int) (mask.raw->ne[0] - k_cur->ne[2]);
    dade_tensor * k = dade_pad(ctx0, k_cur, 0, 0, pad, 0);
    dade_tensor * v = dade_pad(ctx0, v_cur, 0, 0, pad, 0);
    // The bias is added to the scores, whose first dimension is the cells, so it is padded there.
    if (kq_b) {
        kq_b = dade_pad(ctx0, kq_b, pad, 0, 0, 0);
    }
    dade_tensor * cur = build_attn_mha(q_cur, k, v, kq_b, mask.raw, mask.rows, sinks, v_mla, 0, kq_scale, il);
    cb(cur, "kqv_out", il);
    return build_attn_out(cur, wo, wo_b, wo_s, false);
}

// Keys and values are used as given, without cache or padding, and their count may differ from
// that of the queries. The mask must be as wide as the number of keys.
dade_tensor * llm_graph_context::build_attn(llm_graph_input_attn_cross * inp, dade_tensor * wo, dade_tensor * wo_b,
                                            dade_tensor * wo_s, dade_tensor * q_cur, dade_tensor * k_cur,
                                            dade_tensor * v_cur, dade_tensor * kq_b, dade_tensor * sinks,
                                            dade_tensor * v_mla, float kq_scale, int il) const {
    dade_build_forward_expand(gf, q_cur);
    dade_build_forward_expand(gf, k_cur);
    dade_build_forward_expand(gf, v_cur);
    dade_tensor * cur = build_attn_mha(q_cur, k_cur, v_cur, kq_b, inp->cross_attn_mask.raw, inp->cross_attn_mask.rows,
                                       sinks, v_mla, 0, kq_scale, il);
    cb(cur, "kqv_out", il);
    return build_attn_out(cur, wo, wo_b, wo_s, false);
}

// Adds to the mask a tensor that is 0 at the listed cells and minus infinity elsewhere. For a mask
// row of 0, 0, -inf, 0 and a list of 1 and 2, the sum is -inf, 0, -inf, -inf: a listed cell that
// was masked stays masked. A cell listed twice does no harm, as it is set to 0 twice.
dade_tensor * llm_graph_context::build_top_k_mask(dade_tensor * kq_mask, dade_tensor * top_k, int il) const {
    if (cparams.fused_top_k_mask) {
        return build_fused_top_k_mask(kq_mask, top_k, il);
    }
    const int64_t ne0 = kq_mask->ne[0], ne1 = kq_mask->ne[1], ne3 = kq_mask->ne[3];
    const int64_t k   = top_k->ne[0];
    dade_tensor * t   = dade_new_tensor_4d(ctx0, DADE_TYPE_F32, ne0, ne1, kq_mask->ne[2], ne3);
    t                 = dade_fill(ctx0, t, -INFINITY);
    // Makes each cell a row of one value, so that set_rows can address single cells by index. The
    // shape has no room for the third dimension of the mask, which must therefore be 1.
    t                 = dade_reshape_4d(ctx0, t, 1, ne0, ne1, ne3);
    dade_tensor * idx = dade_reshape_4d(ctx0, top_k, k, ne1, ne3, 1);
    dade_tensor * z   = dade_fill(ctx0, dade_new_tensor_4d(ctx0, DADE_TYPE_F32, 1, k, ne1, ne3), 0.0f);
    t                 = dade_set_rows(ctx0, t, z, idx);
    t                 = dade_reshape_4d(ctx0, t, ne0, ne1, 1, ne3);
    return dade_add(ctx0, kq_mask, t);
}

// Hands the mask and the list to one operation instead of the chain of steps above. The list is
// reshaped to the mask's outer dimensions, so it must hold one set of indices for each mask row.
// The node is recorded in res together with its layer.
dade_tensor * llm_graph_context::build_fused_top_k_mask(dade_tensor * kq_mask, dade_tensor * top_k, int il) const {
    top_k = dade_reshape_4d(ctx0, top_k, top_k->ne[0], kq_mask->ne[1], kq_mask->ne[2], kq_mask->ne[3]);
    dade_tensor * m = dade_top_k_mask(ctx0, kq_mask, top_k, nullptr, nullptr, nullptr);
    res->add_fused_node({ 5, m, il });
    return m;
}
