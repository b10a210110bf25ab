// hunyuan-moe: the Hunyuan attention, then soft-max routed experts with
// their weights renormalised beside an always-on shared expert. The expert
// width key is stored; the expert tensors are sized by n_ff, and the shared
// expert by its own width or, without it, by each layer's n_ff.
#include "models/hunyuan.h"

#include "models/exaone.h"
#include "rodiv-graph-context.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <memory>

// The shared-expert width is an optional key: a value of 0 makes load_arch_tensors size that
// expert by each layer's own n_ff. The alpha scaling changes the frequency base in place, so it
// has to run exactly once per load; a second call would scale the already scaled base again.
void rodiv_model_hunyuan_moe::load_arch_hparams(rodiv_model_loader & ml) {
    rodiv_hparams & hp = hparams;
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all);
    ml.get_key(LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, hp.n_ff_shexp, false);
    rodiv_hunyuan_alpha_base(hp);
    type = llm_type_by_name(hp.n_layer() == 32 ? "A13B" : "?B");
}

// Every tensor in the loop is created with flag 0, so each layer must be an expert layer with a
// shared expert; unlike Hunyuan V3, there is no dense form to fall back on.
void rodiv_model_hunyuan_moe::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    RODIV_CHECK_HEAD_SIZES();
    const auto &  hp     = hparams;
    const int64_t n_embd = hp.n_embd;
    const int64_t x      = hp.n_expert;

    rodiv_exaone_head(*this);  // the same head: "output", or the token table again
    for (uint32_t il = 0; il < hp.n_layer(); ++il) {
        rodiv_layer & l    = layers[il];
        const int     i    = int(il);
        const int64_t n_ff = hp.n_ff(il);
        // With a stored shared width of 0 and a layer n_ff of 3072 the shared expert is 3072 wide;
        // a stored 6144 would give 6144 on every layer, whatever that layer's n_ff.
        const int64_t n_sh = hp.n_ff_shexp != 0 ? int64_t(hp.n_ff_shexp) : n_ff;
        rodiv_hunyuan_attn_tensors(*this, l, i);
        l.ffn_gate_inp   = create_tensor(tn(LLM_TENSOR_FFN_GATE_INP, "weight", i), { n_embd, x }, 0);
        // The expert index is the last dimension, so one tensor holds the matrices of all x
        // experts. The down projection swaps the first two sizes because it maps n_ff back to
        // n_embd.
        l.ffn_gate_exps  = create_tensor(tn(LLM_TENSOR_FFN_GATE_EXPS, "weight", i), { n_embd, n_ff, x }, 0);
        l.ffn_down_exps  = create_tensor(tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", i), { n_ff, n_embd, x }, 0);
        l.ffn_up_exps    = create_tensor(tn(LLM_TENSOR_FFN_UP_EXPS, "weight", i), { n_embd, n_ff, x }, 0);
        l.ffn_gate_shexp = create_tensor(tn(LLM_TENSOR_FFN_GATE_SHEXP, "weight", i), { n_embd, n_sh }, 0);
        l.ffn_up_shexp   = create_tensor(tn(LLM_TENSOR_FFN_UP_SHEXP, "weight", i), { n_embd, n_sh }, 0);
        l.ffn_down_shexp = create_tensor(tn(LLM_TENSOR_FFN_DOWN_SHEXP, "weight", i), { n_sh, n_embd }, 0);
    }
}

// The key norm multiplies each component by its own weight after the rotation, and a rotation
// mixes components in pairs. Take the pair (1, 1), weights (1, 2) and a quarter turn: rotating
// first gives (-1, 1), then (-1, 2), while weighting first gives (1, 2), then (-2, 1). A later
// shift therefore can't simply rotate the weighted keys. An il outside the layer table throws
// through at().
rodiv_rope_params rodiv_model_hunyuan_moe::get_rope_params(const rodiv_cparams & cparams, int il) const {
    rodiv_rope_params p = rodiv_model::get_rope_params(cparams, il);
    p.post_rope_scale   = layers.at(size_t(il)).attn_k_norm;
    return p;
}

struct rodiv_model_hunyuan_moe::graph : llm_graph_context {
    explicit graph(const llm_graph_params & params) : llm_graph_context(params) {
        dade_tensor * inpL        = build_inp_embd(model.tok_embd, 1.0f);
        dade_tensor * inp_pos     = build_inp_pos();
        auto *        inp_attn    = build_attn_inp_kv();
        dade_tensor * inp_out_ids = build_inp_out_ids();
        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer & layer = model.layers[size_t(il)];
            dade_tensor *       cur   = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);
            cur = rodiv_hunyuan_attention(*this, layer, cur, inp_pos, inp_attn, il);
            // The attention has to see every row, since later tokens attend to the keys and values
            // of all of them. After it only the output rows matter, so the last layer's expert
            // work is spent on those alone. The residual needs the same selection, or the addition
            // below would join tensors with different row counts.
            if (il == int(n_layer) - 1) {
                cur  = dade_get_rows(ctx0, cur, inp_out_ids);
                inpL = dade_get_rows(ctx0, inpL, inp_out_ids);
            }
            dade_tensor * ffn_inp = dade_add(ctx0, cur, inpL);
            cb(ffn_inp, "ffn_inp", il);
            cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);
            // The shared expert and the routed experts read the same normed input, and their
            // results are summed before the residual is added. Neither sees the other's output.
            dade_tensor * shared = build_ffn(cur, layer.ffn_up_shexp, nullptr, nullptr, layer.ffn_gate_shexp, nullptr,
                                             nullptr, layer.ffn_down_shexp, nullptr, nullptr, nullptr, LLM_FFN_SILU,
                                             LLM_FFN_PAR, il);
            cb(shared, "ffn_mlp", il);
            dade_tensor * moe = build_moe_ffn(cur, layer.ffn_gate_inp, layer.ffn_up_exps, layer.ffn_gate_exps,
                                              layer.ffn_down_exps, nullptr, n_expert,
                                              hparams.n_expert_used(uint32_t(il)), LLM_FFN_SILU, true,
                                              hparams.expert_weights_scale, RODIV_EXPERT_GATING_FUNC_TYPE_SOFTMAX, il);
            cb(moe, "ffn_moe_out", il);
            cur = dade_add(ctx0, moe, shared);
            cb(cur, "ffn_out", il);
            cur = build_cvec(dade_add(ctx0, cur, ffn_inp), il);
            cb(cur, "l_out", il);
            inpL = cur;
        }
        dade_tensor * cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        // The embedding result is the state after the final norm and before the head, already
        // reduced to the output rows.
        res->t_embd = cur;
        cur         = build_lora_mm(model.output, cur, model.output_s);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        dade_build_forward_expand(gf, cur);
    }
};

// The raw pointer passes ownership to the caller, which has to delete the graph.
llm_graph_context * rodiv_model_hunyuan_moe::build_arch_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params).release();
}
