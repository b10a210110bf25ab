// The hyper-connection pieces of the Hunyuan V4 classes: the shared
// hyper-parameter reads, the mix tensors of a layer and of the head, and
// of the graphs the mixes, their pre weights and post gates, the weighted
// sum of the streams and the post-mix, as plain operations (the fused forms
// are the graphs' choice).
#include "models/hy-v4-graph.h"

#include "rodiv-model-loader.h"
#include "rodiv-model.h"

#include "dade-ops-basic.h"

// Turns a set of parallel residual streams into the single input a block sees, and spreads the
// block's output back over them. For a block, hy_v4_hc_mixes projects the streams,
// hy_v4_hc_gates_of splits the projection into read weights and write gates, hy_v4_hc_reduce
// applies the weights, and hy_v4_hc_post applies the gates once the block has run. The head takes
// the same path with hy_v4_hc_head_pre in place of the gates and has no write-back. The epsilon
// and magnitude used by the gates are the ones the hyper-parameter read stores, so that read must
// come first.
void hy_v4_read_hparams(rodiv_model_loader & ml, rodiv_hparams & hp, uint32_t & n_hc, bool n_ff_exp_required,
                        uint32_t * latent_length) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hp.n_layer_dense_lead, false);
    ml.get_key(LLM_KV_ATTENTION_Q_LORA_RANK, hp.n_lora_q);
    ml.get_key(LLM_KV_ATTENTION_KV_LORA_RANK, hp.n_lora_kv);
    ml.get_key(LLM_KV_ATTENTION_KEY_LENGTH_MLA, hp.key_length_mla);
    ml.get_key(LLM_KV_ATTENTION_VALUE_LENGTH_MLA, hp.value_length_mla);
    // The caller decides whether a model without this key is acceptable; rodiv_model_hy_v4 passes
    // true.
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all, n_ff_exp_required);
    ml.get_key(LLM_KV_EXPERT_SHARED_COUNT, hp.n_expert_shared);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_SCALE, hp.expert_weights_scale, false);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_NORM, hp.expert_weights_norm, false);
    ml.get_key(LLM_KV_EXPERT_GATING_FUNC, hp.expert_gating_func, false);
    // A null pointer means the model has no latent expert width, and the key is then not looked up
    // at all.
    if (latent_length) {
        ml.get_key(LLM_KV_EXPERT_LATENT_LENGTH, *latent_length, false);
    }
    ml.get_key_or_arr(LLM_KV_SWIGLU_CLAMP_EXP, hp.swiglu_clamp_exp, hp.n_layer_all, false);
    ml.get_key(LLM_KV_HYPER_CONNECTION_COUNT, n_hc);
    ml.get_key(LLM_KV_HYPER_CONNECTION_EPSILON, hp.hc_eps);
    ml.get_key(LLM_KV_HYPER_CONNECTION_MAGNITUDE, hp.hc_magnitude);
}

void hy_v4_create_hc_layer(rodiv_model_base & m, hy_v4_hc_layer & h, int il, int64_t hc, int64_t n_embd, int flags) {
    // One matrix serves both directions: of its 2 hc outputs the first hc become read weights and
    // the rest write gates. With hc = 4 it yields 8 values per token.
    h.hc_attn_fn    = m.create_tensor(m.tn(LLM_TENSOR_HC_ATTN_FN, "weight", il), { hc * n_embd, 2 * hc }, flags);
    h.hc_attn_base  = m.create_tensor(m.tn(LLM_TENSOR_HC_ATTN_BASE, "weight", il), { 2 * hc }, flags);
    // Element 0 scales the read half of the mixes and element 1 the write half.
    h.hc_attn_scale = m.create_tensor(m.tn(LLM_TENSOR_HC_ATTN_SCALE, "weight", il), { 2 }, flags);
    h.hc_ffn_fn     = m.create_tensor(m.tn(LLM_TENSOR_HC_FFN_FN, "weight", il), { hc * n_embd, 2 * hc }, flags);
    h.hc_ffn_base   = m.create_tensor(m.tn(LLM_TENSOR_HC_FFN_BASE, "weight", il), { 2 * hc }, flags);
    h.hc_ffn_scale  = m.create_tensor(m.tn(LLM_TENSOR_HC_FFN_SCALE, "weight", il), { 2 }, flags);
}

void hy_v4_create_hc_head(rodiv_model_base & m, dade_tensor *& fn, dade_tensor *& base, dade_tensor *& scale,
                          int64_t hc, int64_t n_embd, int64_t n_vocab) {
    m.output_norm = m.create_tensor(m.tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
    m.output      = m.create_tensor(m.tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, 0);
    // The head only reads the streams, so it needs hc outputs here and a single scale, not the
    // doubled sizes of a layer.
    fn            = m.create_tensor(m.tn(LLM_TENSOR_OUTPUT_HC_FN, "weight"), { hc * n_embd, hc }, 0);
    base          = m.create_tensor(m.tn(LLM_TENSOR_OUTPUT_HC_BASE, "weight"), { hc }, 0);
    scale         = m.create_tensor(m.tn(LLM_TENSOR_OUTPUT_HC_SCALE, "weight"), { 1 }, 0);
}

dade_tensor * hy_v4_hc_mixes(const llm_graph_context & g, dade_tensor * x, dade_tensor * fn, int64_t hc,
                             const char * name, int il) {
    const int64_t T    = x->ne[2];
    // a copy only where x is a view: the streams are usually contiguous
    dade_tensor * flat = dade_reshape_2d(g.ctx0, dade_is_contiguous(x) ? x : dade_cont(g.ctx0, x), hc * g.n_embd, T);
    // The norm runs over all hc * n_embd values of a token together, so the relative sizes of the
    // streams survive; norming each stream alone would erase them.
    dade_tensor * m    = dade_mul_mat(g.ctx0, fn, dade_rms_norm(g.ctx0, flat, g.norm_rms_eps));
    g.cb(m, name, il);
    return m;
}

hy_v4_hc_gates hy_v4_hc_gates_of(const llm_graph_context & g, dade_tensor * m, dade_tensor * scale,
                                 dade_tensor * base, int64_t hc, int il) {
    dade_context * ctx = g.ctx0;
    const int64_t  T   = m->ne[1];
    const size_t   es  = dade_element_size(m);
    // the two halves as strided views: the multiply reads rows at any stride
    dade_tensor *  m0  = dade_view_2d(ctx, m, hc, T, m->nb[1], 0);
    // The view starts hc elements into the row but keeps the full row stride of m. With hc = 4 in
    // f32 it starts at byte 16 and steps 32 bytes per token.
    dade_tensor *  m1  = dade_view_2d(ctx, m, hc, T, m->nb[1], size_t(hc) * es);
    dade_tensor *  s0  = dade_view_1d(ctx, scale, 1, 0);
    dade_tensor *  s1  = dade_view_1d(ctx, scale, 1, dade_element_size(scale));
    dade_tensor *  b0  = dade_view_1d(ctx, base, hc, 0);
    dade_tensor *  b1  = dade_view_1d(ctx, base, hc, size_t(hc) * dade_element_size(base));
    hy_v4_hc_gates out;
    // Each stream gets an independent weight between eps and 1 + eps; the weights are not
    // normalised to sum to one. A mix and base of 0 give 0.5 + eps.
    out.pre = dade_sigmoid(ctx, dade_add(ctx, dade_mul(ctx, m0, s0), b0));
    out.pre = dade_scale_bias(ctx, out.pre, 1.0f, g.hparams.hc_eps);
    g.cb(out.pre, "hc_pre", il);
    out.post = dade_sigmoid(ctx, dade_add(ctx, dade_mul(ctx, m1, s1), b1));
    out.post = dade_scale_bias(ctx, out.post, g.hparams.hc_magnitude, g.hparams.hc_eps);
    g.cb(out.post, "hc_post_gate", il);
    return out;
}

dade_tensor * hy_v4_hc_head_pre(const llm_graph_context & g, dade_tensor * m, dade_tensor * scale, dade_tensor * base) {
    dade_tensor * pre = dade_sigmoid(g.ctx0, dade_add(g.ctx0, dade_mul(g.ctx0, m, scale), base));
    pre               = dade_scale_bias(g.ctx0, pre, 1.0f, g.hparams.hc_eps);
    g.cb(pre, "hc_head_pre", -1);
    return pre;
}

dade_tensor * hy_v4_hc_reduce(dade_context * ctx, dade_tensor * x, dade_tensor * w, int64_t hc, int64_t n_embd,
                              int64_t T, int type) {
    dade_tensor * xf  = x->type == DADE_TYPE_F32 ? x : dade_cast(ctx, x, DADE_TYPE_F32);
    dade_tensor * wf  = w->type == DADE_TYPE_F32 ? w : dade_cast(ctx, w, DADE_TYPE_F32);
    // Starting from null makes the first product the initial sum, so hc must be at least 1 or
    // there is no result to return.
    dade_tensor * sum = nullptr;
    for (int64_t s = 0; s < hc; ++s) {
        dade_tensor * xs = dade_cont(ctx, dade_view_2d(ctx, xf, n_embd, T, xf->nb[2], size_t(s) * xf->nb[1]));
        // One weight per token in shape {1, T} lets the multiply broadcast it over the n_embd
        // values of that token.
        dade_tensor * ws = dade_cont(ctx, dade_view_2d(ctx, wf, 1, T, wf->nb[1], size_t(s) * wf->nb[0]));
        dade_tensor * p  = dade_mul(ctx, xs, ws);
        sum              = sum ? dade_add(ctx, sum, p) : p;
    }
    return type == DADE_TYPE_F32 ? sum : dade_cast(ctx, sum, dade_type(type));
}

dade_tensor * hy_v4_hc_post(dade_context * ctx, dade_tensor * y, dade_tensor * streams, dade_tensor * post,
                            int64_t hc, int64_t n_embd) {
    const int64_t T   = streams->ne[2];
    dade_tensor * yf  = y->type == DADE_TYPE_F32 ? y : dade_cast(ctx, y, DADE_TYPE_F32);
    dade_tensor * sf  = streams->type == DADE_TYPE_F32 ? streams : dade_cast(ctx, streams, DADE_TYPE_F32);
    dade_tensor * out = nullptr;
    for (int64_t s = 0; s < hc; ++s) {
        // Every stream is read from the incoming tensor, not from the growing result. Values 1 and
        // 3 with y = 2 and gates 0.5 and 1 become 2 and 5.
        dade_tensor * xs = dade_cont(ctx, dade_view_2d(ctx, sf, n_embd, T, sf->nb[2], size_t(s) * sf->nb[1]));
        dade_tensor * ps = dade_cont(ctx, dade_view_2d(ctx, post, 1, T, post->nb[1], size_t(s) * post->nb[0]));
        // The singleton middle dimension is what the concat grows, so the result comes back as
        // {n_embd, hc, T}.
        dade_tensor * ns = dade_reshape_3d(ctx, dade_add(ctx, xs, dade_mul(ctx, yf, ps)), n_embd, 1, T);
        out              = out ? dade_concat(ctx, out, ns, 1) : ns;
    }
    return streams->type == DADE_TYPE_F32 ? out : dade_cast(ctx, out, streams->type);
}
