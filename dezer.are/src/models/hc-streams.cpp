// Hyper-connection streams: the mixes, the Sinkhorn steps, the block input
// and the write-back, fused where the context switched each on.
#include "models/hc-streams.h"

#include "models/hy-v4-graph.h"
#include "rodiv-model.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <algorithm>

namespace {

// Builds the graph nodes that let a block work on several parallel streams per token, held as
// {n_embd, hc, T}. For each block, rodiv_hc_block_mixes derives three sets of weights,
// rodiv_hc_pre uses the first to merge the streams into one input, and rodiv_hc_post spreads the
// block's output over the streams with the other two. rodiv_hc_mean folds the streams into their
// plain average. A fused kernel is used only where its switch is on and its operands are F32;
// otherwise the same step is spelled out in basic operations.
dade_tensor * contiguous(dade_context * ctx, dade_tensor * x) { return dade_is_contiguous(x) ? x : dade_cont(ctx, x); }

// rows [off, off + n) of a {D, T} tensor
dade_tensor * rows_of(dade_context * ctx, dade_tensor * m, int64_t off, int64_t n) {
    // The view keeps the parent's stride nb[1], so its tokens lie apart in memory whenever n is
    // less than D. It has to be copied before a reshape.
    return dade_view_2d(ctx, m, n, m->ne[1], m->nb[1], size_t(off) * dade_element_size(m));
}

}  // namespace

// Needs hc of at least 1, since the sum starts out null. Stream values 1, 2, 3 and 6 add up to 12
// and give 3.
dade_tensor * rodiv_hc_mean(const llm_graph_context & g, dade_tensor * H, int64_t hc) {
    dade_context * ctx0 = g.ctx0;
    const int64_t  T    = H->ne[2];
    dade_tensor *  sum  = nullptr;
    for (int64_t s = 0; s < hc; ++s) {
        dade_tensor * x = dade_view_2d(ctx0, H, H->ne[0], T, H->nb[2], size_t(s) * H->nb[1]);
        sum             = sum ? dade_add(ctx0, sum, x) : dade_cont(ctx0, x);
    }
    return dade_scale(ctx0, sum, 1.0f / float(hc));
}

// The rows of m, and the entries of base, fall into three parts: hc for pre, hc for post and hc *
// hc for comb. With hc 4 these are 0 to 3, 4 to 7 and 8 to 23. Each part has its own single factor
// in scale, at index 0, 1 and 2.
rodiv_hc_mixes rodiv_hc_block_mixes(const llm_graph_context & g, dade_tensor * x, dade_tensor * fn,
                                    dade_tensor * scale, dade_tensor * base, int64_t hc, int il,
                                    const rodiv_hc_form & form) {
    dade_context * ctx0 = g.ctx0;
    dade_tensor *  m    = hy_v4_hc_mixes(g, x, fn, hc, "hc_mixes", il);
    const int64_t  T    = m->ne[1];
    const size_t   fs   = dade_element_size(scale);
    const size_t   fb   = dade_element_size(base);

    rodiv_hc_mixes out;
    dade_tensor * pre = dade_mul(ctx0, rows_of(ctx0, m, 0, hc), dade_view_1d(ctx0, scale, 1, 0));
    pre               = dade_add(ctx0, pre, dade_view_1d(ctx0, base, hc, 0));
    out.pre           = dade_sigmoid(ctx0, pre);
    // A sigmoid can come arbitrarily near 0; adding eps keeps every stream's weight at eps or
    // above.
    if (form.pre_eps) {
        out.pre = dade_scale_bias(ctx0, out.pre, 1.0f, g.hparams.hc_eps);
    }
    g.cb(out.pre, "hc_pre", il);
    dade_tensor * post = dade_mul(ctx0, rows_of(ctx0, m, hc, hc), dade_view_1d(ctx0, scale, 1, fs));
    post               = dade_add(ctx0, post, dade_view_1d(ctx0, base, hc, size_t(hc) * fb));
    // Doubling puts the weights between 0 and 2, so a raw value of 0 gives exactly 1 and adds the
    // block's output unchanged.
    out.post           = dade_scale(ctx0, dade_sigmoid(ctx0, post), 2.0f);
    g.cb(out.post, "hc_post", il);
    if (g.cparams.fused_dsv4_hc_comb && m->type == DADE_TYPE_F32 && scale->type == DADE_TYPE_F32 &&
        base->type == DADE_TYPE_F32) {
        // T_s 0 behaves as 1: one normalisation along the second dimension
        const int n_iter = int(std::max<uint32_t>(g.hparams.hc_sinkhorn_iters, 1));
        out.comb         = dade_dsv4_hc_comb(ctx0, contiguous(ctx0, m), scale, base, n_iter, g.hparams.hc_eps);
        g.res->add_fused_node({ 3, out.comb, il });
    } else {
        dade_tensor * l = dade_mul(ctx0, rows_of(ctx0, m, 2 * hc, hc * hc), dade_view_1d(ctx0, scale, 1, 2 * fs));
        l = dade_add(ctx0, l, dade_view_1d(ctx0, base, hc * hc, size_t(2 * hc) * fb));
        // A limit of 0 or less turns the clamp off. A limit of 10 keeps any two entries within 20
        // of each other, so their soft-max weights differ by a factor of at most e^20.
        if (form.comb_clamp > 0.0f) {
            l = dade_clamp(ctx0, l, -form.comb_clamp, form.comb_clamp);
        }
        // l[a, b] = m[8 + a + 4 b]: the 16 values of a token as {4, 4}
        l        = dade_reshape_3d(ctx0, dade_cont(ctx0, l), hc, hc, T);
        out.comb = rodiv_hc_sinkhorn(g, l, hc, form.softmax_eps);
    }
    g.cb(out.comb, "hc_comb", il);
    return out;
}

// Alternates the two normalisations but starts and ends with the second dimension: 3 iterations
// divide along it three times and along the first twice. The sums over b are thus the ones left
// near 1, just below it because of eps. In rodiv_hc_post this means that the weights each new
// stream gives to the old ones add up to about 1.
dade_tensor * rodiv_hc_sinkhorn(const llm_graph_context & g, dade_tensor * l, int64_t hc, bool softmax_eps) {
    dade_context * ctx0 = g.ctx0;
    const float    eps  = g.hparams.hc_eps;
    const int64_t  T    = l->ne[2];
    // soft-max over the first dimension, then (where the form has it) the floor eps
    dade_tensor * P = dade_soft_max(ctx0, l);
    if (softmax_eps) {
        P = dade_scale_bias(ctx0, P, 1.0f, eps);
    }
    for (uint32_t i = 1;; ++i) {
        // along the second dimension: P[a, b] / (sum over b of P[a, b] + eps)
        dade_tensor * s2 = dade_sum_rows(ctx0, dade_cont(ctx0, dade_transpose(ctx0, P)));
        // The sums arrive as {1, hc, T} and are turned to {hc, 1, T}, so that each divides its own
        // row a: entries 0.2 and 0.3 with sum 0.5 become 0.4 and 0.6, eps aside.
        s2               = dade_scale_bias(ctx0, dade_reshape_3d(ctx0, s2, hc, 1, T), 1.0f, eps);
        P                = dade_div(ctx0, P, s2);
        // The exit sits between the two halves, so a count of 0 still gets one pass, the same as
        // 1.
        if (i >= g.hparams.hc_sinkhorn_iters) {
            return P;
        }
        // along the first dimension: P[a, b] / (sum over a of P[a, b] + eps)
        dade_tensor * s1 = dade_scale_bias(ctx0, dade_sum_rows(ctx0, P), 1.0f, eps);
        P                = dade_div(ctx0, P, s1);
    }
}

void rodiv_hc_create_mix_tensors(rodiv_model_base & m, hy_v4_hc_layer & h, int il, int64_t hc, int64_t n_embd,
                                 int flags) {
    // One output for each pre, post and comb weight: hc 4 gives 4 * 6 = 24. The fn matrices take
    // all streams of a token joined end to end, hence hc * n_embd inputs.
    const int64_t mix = hc * (hc + 2);
    h.hc_attn_fn      = m.create_tensor(m.tn(LLM_TENSOR_HC_ATTN_FN, "weight", il), { hc * n_embd, mix }, flags);
    h.hc_attn_base    = m.create_tensor(m.tn(LLM_TENSOR_HC_ATTN_BASE, "weight", il), { mix }, flags);
    h.hc_attn_scale   = m.create_tensor(m.tn(LLM_TENSOR_HC_ATTN_SCALE, "weight", il), { 3 }, flags);
    h.hc_ffn_fn       = m.create_tensor(m.tn(LLM_TENSOR_HC_FFN_FN, "weight", il), { hc * n_embd, mix }, flags);
    h.hc_ffn_base     = m.create_tensor(m.tn(LLM_TENSOR_HC_FFN_BASE, "weight", il), { mix }, flags);
    h.hc_ffn_scale    = m.create_tensor(m.tn(LLM_TENSOR_HC_FFN_SCALE, "weight", il), { 3 }, flags);
}

dade_tensor * rodiv_hc_pre(const llm_graph_context & g, dade_tensor * x, dade_tensor * pre, int64_t hc, int il) {
    dade_context * ctx0 = g.ctx0;
    // A negative il keeps to the basic operations even when the fused kernel is switched on.
    if (il >= 0 && g.cparams.fused_dsv4_hc_pre && x->type == DADE_TYPE_F32 && pre->type == DADE_TYPE_F32) {
        dade_tensor * out = dade_dsv4_hc_pre(ctx0, contiguous(ctx0, x), contiguous(ctx0, pre));
        g.res->add_fused_node({ 2, out, il });
        return out;
    }
    return hy_v4_hc_reduce(ctx0, x, pre, hc, x->ne[0], x->ne[2], x->type);
}

// x needs one row for each token of residual. The result has the shape of residual and can serve
// as the next block's streams.
dade_tensor * rodiv_hc_post(const llm_graph_context & g, dade_tensor * x, dade_tensor * residual, dade_tensor * post,
                            dade_tensor * comb, int64_t hc, int il) {
    dade_context * ctx0 = g.ctx0;
    if (g.cparams.fused_dsv4_hc_post && x->type == DADE_TYPE_F32 && residual->type == DADE_TYPE_F32 &&
        post->type == DADE_TYPE_F32 && comb->type == DADE_TYPE_F32) {
        // the kernel reads the matrix at its strides: a transposed view needs no copy
        dade_tensor * out = dade_dsv4_hc_post(ctx0, contiguous(ctx0, x), contiguous(ctx0, residual),
                                              contiguous(ctx0, post), comb);
        g.res->add_fused_node({ 4, out, il });
        return out;
    }
    const int64_t n_embd = x->ne[0];
    const int64_t T      = residual->ne[2];
    dade_tensor * out    = nullptr;
    // the views below want elements of unit stride
    comb                 = contiguous(ctx0, comb);
    for (int64_t i = 0; i < hc; ++i) {
        // n_i = post[i] x + sum over j of comb[i, j] residual[j], in order
        dade_tensor * pi = dade_cont(ctx0, dade_view_2d(ctx0, post, 1, T, post->nb[1], size_t(i) * post->nb[0]));
        dade_tensor * ni = dade_mul(ctx0, x, pi);
        // Each new stream is summed from the old residual, which is only read, so an earlier i
        // cannot affect a later one.
        for (int64_t j = 0; j < hc; ++j) {
            dade_tensor * rj  = dade_view_2d(ctx0, residual, n_embd, T, residual->nb[2], size_t(j) * residual->nb[1]);
            // Picks one matrix entry per token: for i 1 and j 2 with hc 4 that is element 1 + 2 *
            // 4 = 9 of its 16.
            dade_tensor * cij = dade_cont(ctx0, dade_view_2d(ctx0, comb, 1, T, comb->nb[2],
                                                             size_t(i) * comb->nb[0] + size_t(j) * comb->nb[1]));
            ni = dade_add(ctx0, ni, dade_mul(ctx0, contiguous(ctx0, rj), cij));
        }
        // The added dimension of 1 lets the concat stack the streams in order of i, ending at
        // {n_embd, hc, T}.
        ni  = dade_reshape_3d(ctx0, ni, n_embd, 1, T);
        out = out ? dade_concat(ctx0, out, ni, 1) : ni;
    }
    return out;
}
