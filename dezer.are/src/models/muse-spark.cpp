// Zero Ridid: the gated attention of Ridi Zuzevor with each head of its
// output RMS-normed before the gate, and residuals mixed per channel: a
// sub-block's output is residual * alpha + branch * beta. The feed-forward
// branch routes on the full-width normed row but runs its experts on a
// latent projection of it (normed before and after the experts), projected
// back up, times the post weight and then RMS-normed.
#include "models/muse.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <memory>

// Every key is required here except the experts' feed-forward length. The logit cap and the window
// layers' rotation base, which are optional for the other class, must be in the file.
void rodiv_model_muse_spark::load_arch_hparams(rodiv_model_loader & ml) {
    auto & hp = hparams;
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key(LLM_KV_POST_NORM_EPSILON, hp.f_norm_post_eps);
    ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa);
    ml.get_key(LLM_KV_FINAL_LOGIT_SOFTCAPPING, hp.f_final_logit_softcapping);
    ml.get_key(LLM_KV_LOGIT_SCALE, hp.f_logit_scale);
    ml.get_key(LLM_KV_ROPE_FREQ_BASE_SWA, hp.rope_freq_base_train_swa);
    ml.get_key(LLM_KV_MOE_LATENT_SIZE, hp.moe_latent_size);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_SCALE, hp.expert_weights_scale);
    ml.get_key(LLM_KV_EXPERT_GATING_FUNC, hp.expert_gating_func);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_NORM, hp.expert_weights_norm);
    // May be missing; a length of 0 then makes the tensor loader use the layer's dense width.
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all, false);
    // The file must say which layers use the window. The read has to precede the copy to
    // rope_layers below, which takes the pattern as it stands at that moment.
    ml.get_key_or_arr(LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN, hp.swa_layers, hp.n_layer_all);
    hp.swa_type    = RODIV_SWA_TYPE_STANDARD;
    hp.rope_layers = hp.swa_layers;  // only the window layers rotate
    type           = rodiv_model_muse_type(arch, hp.n_layer());
}

void rodiv_model_muse_spark::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    rodiv_muse_create_shared(*this);
    const auto & hp = hparams;
    // This model has no dense feed-forward path, so a file without experts or without a latent
    // width could not be run. The checks stop it before tensors with an empty dimension are asked
    // for.
    RODIV_LOAD_CHECK(hp.n_expert > 0);
    RODIV_LOAD_CHECK(hp.moe_latent_size > 0);
    const int64_t n_embd   = hp.n_embd;
    const int64_t L        = hp.moe_latent_size;
    const int64_t n_expert = hp.n_expert;
    for (uint32_t il = 0; il < hp.n_layer(); ++il) {
        rodiv_layer & l = layers[il];
        // the experts' width: the file's, else the dense width
        const int64_t F     = hp.n_ff_exp(il) != 0 ? hp.n_ff_exp(il) : hp.n_ff(il);
        // Two weights per channel for each of the layer's two sub-blocks, one for the residual and
        // one for the branch, applied by mix in the graph.
        l.attn_resid_alpha  = create_tensor(tn(LLM_TENSOR_ATTN_RESID_ALPHA, "weight", il), { n_embd }, 0);
        l.attn_resid_beta   = create_tensor(tn(LLM_TENSOR_ATTN_RESID_BETA, "weight", il), { n_embd }, 0);
        l.ffn_resid_alpha   = create_tensor(tn(LLM_TENSOR_FFN_RESID_ALPHA, "weight", il), { n_embd }, 0);
        l.ffn_resid_beta    = create_tensor(tn(LLM_TENSOR_FFN_RESID_BETA, "weight", il), { n_embd }, 0);
        // The router reads the full row of n_embd while the experts below take L channels. This
        // difference in width is why the graph computes the router's logits itself.
        l.ffn_gate_inp      = create_tensor(tn(LLM_TENSOR_FFN_GATE_INP, "weight", il), { n_embd, n_expert }, 0);
        l.ffn_exp_probs_b   = create_tensor(tn(LLM_TENSOR_EXP_PROBS_B, "bias", il), { n_expert }, 0);
        // With n_embd 4096 and L 1024, for example, each expert works on a quarter of the row's
        // width; the matching up projection restores 4096.
        l.ffn_latent_down   = create_tensor(tn(LLM_TENSOR_FFN_LATENT_DOWN, "weight", il), { n_embd, L }, 0);
        l.ffn_latent_up     = create_tensor(tn(LLM_TENSOR_FFN_LATENT_UP, "weight", il), { L, n_embd }, 0);
        l.ffn_pre_exp_norm  = create_tensor(tn(LLM_TENSOR_FFN_PRE_EXP_NORM, "weight", il), { L }, 0);
        l.ffn_post_exp_norm = create_tensor(tn(LLM_TENSOR_FFN_POST_EXP_NORM, "weight", il), { L }, 0);
        // The experts are stacked along the third dimension, so one tensor holds the matrices of
        // them all. Down swaps the first two dimensions, bringing F back to L.
        l.ffn_gate_exps     = create_tensor(tn(LLM_TENSOR_FFN_GATE_EXPS, "weight", il), { L, F, n_expert }, 0);
        l.ffn_up_exps       = create_tensor(tn(LLM_TENSOR_FFN_UP_EXPS, "weight", il), { L, F, n_expert }, 0);
        l.ffn_down_exps     = create_tensor(tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", il), { F, L, n_expert }, 0);
    }
}

struct rodiv_model_muse_spark::graph : rodiv_muse_graph {
    // residual * alpha + branch * beta
    dade_tensor * mix(dade_tensor * residual, dade_tensor * alpha, dade_tensor * branch, dade_tensor * beta) const {
        // Works channel by channel: a residual of 2 with alpha 0.5 and a branch of 4 with beta
        // 0.25 give 1 + 1 = 2. With all weights at 1 it would be the plain residual addition.
        // Residual and branch must have the same number of rows.
        return dade_add(ctx0, dade_mul(ctx0, residual, alpha), dade_mul(ctx0, branch, beta));
    }

    explicit graph(const llm_graph_params & params) : rodiv_muse_graph(params) {
        const float eps_p = hparams.f_norm_post_eps;
        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer & layer = model.layers[size_t(il)];
            // Each head is normed inside the attention (head_norm is true), and the projected
            // result is normed again without a weight; the per-channel weighting of this branch is
            // left to attn_resid_beta in the mix below.
            dade_tensor *       post  = plain_rms(gated_attention(layer, il, true), eps_p, nullptr);
            cb(post, "attn_post_norm", il);

            // Both inputs of the mix are cut to the output rows together. This follows the last
            // attention, where the dropped tokens still served as keys and values.
            if (il == int(n_layer) - 1) {
                post = dade_get_rows(ctx0, post, out_ids);
                inpL = dade_get_rows(ctx0, inpL, out_ids);
            }
            dade_tensor * ffn_inp = mix(inpL, layer.attn_resid_alpha, post, layer.attn_resid_beta);
            cb(ffn_inp, "ffn_inp", il);

            dade_tensor * f = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(f, "ffn_norm", il);
            // f is used twice: projected down as the experts' input here, and at full width by the
            // router below. It must not be overwritten in between.
            dade_tensor * latent = build_lora_mm(layer.ffn_latent_down, f);
            cb(latent, "ffn_latent_down", il);
            latent = build_norm(latent, layer.ffn_pre_exp_norm, nullptr, LLM_NORM_RMS, il);
            cb(latent, "ffn_pre_exp_norm", il);
            // Computed here and passed in as the last argument of build_moe_ffn. The router's
            // matrix expects n_embd channels and could not be multiplied with the latent row of L
            // that the call gets as its input.
            dade_tensor * logits = build_lora_mm(layer.ffn_gate_inp, f);
            cb(logits, "ffn_moe_logits", il);
            dade_tensor * cur = build_moe_ffn(
                latent, layer.ffn_gate_inp, layer.ffn_up_exps, layer.ffn_gate_exps, layer.ffn_down_exps,
                layer.ffn_exp_probs_b, n_expert, hparams.n_expert_used(uint32_t(il)), LLM_FFN_SILU,
                hparams.expert_weights_norm, hparams.expert_weights_scale,
                rodiv_expert_gating_func_type(hparams.expert_gating_func), il, nullptr, nullptr, nullptr, nullptr,
                logits);
            // This weight has L channels, so the norm has to come before the projection back to
            // n_embd.
            cur = plain_rms(cur, eps_p, layer.ffn_post_exp_norm);
            cb(cur, "ffn_moe_out", il);
            cur = build_lora_mm(layer.ffn_latent_up, cur);
            cb(cur, "ffn_latent_up", il);
            // the weight before the norm here
            cur = dade_rms_norm(ctx0, dade_mul(ctx0, cur, layer.ffn_post_norm), eps_p);
            cb(cur, "ffn_post_norm", il);
            // The residual here is ffn_inp, the result of the first mix, which in the last layer
            // is already cut to the output rows and so matches the branch.
            cur = build_cvec(mix(ffn_inp, layer.ffn_resid_alpha, cur, layer.ffn_resid_beta), il);
            cb(cur, "l_out", il);
            inpL = cur;
        }
        build_head(inpL);
    }
};

llm_graph_context * rodiv_model_muse_spark::build_arch_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params).release();
}
