// Qwen2-MoE: the Qwen2 attention over every layer, with a feed-forward
// block of routed experts (soft-max router, weights as the router gives
// them) plus one shared expert whose output each token gates by the
// logistic sigmoid of its own logit.
#include "models/qwen.h"

#include "models/qwen-graph.h"

#include <memory>

// Reads the expert widths, creates the attention, router, routed-expert and shared-expert tensors,
// and supplies the feed-forward block that combines them. The two width keys are optional, and a
// zero left in either is replaced by a fallback when the tensors are created. build_decoder
// handles attention, norms and residual sums, and calls the block once per layer.
void rodiv_model_qwen2moe::load_arch_hparams(rodiv_model_loader & ml) {
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hparams.n_ff_exp_arr, hparams.n_layer_all, false);
    ml.get_key(LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, hparams.n_ff_shexp, false);
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    type = rodiv_qwen_type(arch, hparams.n_layer(), hparams.n_embd, hparams.n_head(0));
}

void rodiv_model_qwen2moe::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    RODIV_CHECK_HEAD_SIZES();
    const auto &  hp       = hparams;
    const int64_t n_embd   = hp.n_embd;
    const int64_t n_vocab  = vocab.n_tokens();
    const int64_t n_gqa    = hp.n_embd_v_gqa(0);
    const int64_t n_expert = hp.n_expert;
    // refused before the width divides by the experts used
    const int64_t n_ff_exp = rodiv_qwen_expert_width(hp, "QWEN2MOE");
    // The shared expert falls back to the full dense width, not a share of it. With neither width
    // set, a dense length of 5632 and 4 experts used give 1408 for each routed expert and 5632 for
    // the shared one.
    const int64_t n_ff_sh  = hp.n_ff_shexp != 0 ? int64_t(hp.n_ff_shexp) : int64_t(hp.n_ff(0));

    tok_embd    = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    output_norm = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
    output      = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, 0);
    for (int il = 0; il < int(hp.n_layer()); ++il) {
        rodiv_layer & l = layers[size_t(il)];
        l.attn_norm = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, 0);
        create_tensor_qkv(l, il, n_embd, n_embd, n_gqa, n_gqa, 0);
        l.wo           = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { n_embd, n_embd }, 0);
        l.ffn_norm     = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", il), { n_embd }, 0);
        // One router output per expert: each token gets n_expert logits.
        l.ffn_gate_inp = create_tensor(tn(LLM_TENSOR_FFN_GATE_INP, "weight", il), { n_embd, n_expert }, 0);
        // The experts of a layer are stacked along the third dimension, so one tensor holds all
        // their matrices, and n_expert must match the router's output count.
        l.ffn_gate_exps = create_tensor(tn(LLM_TENSOR_FFN_GATE_EXPS, "weight", il), { n_embd, n_ff_exp, n_expert }, 0);
        l.ffn_down_exps = create_tensor(tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", il), { n_ff_exp, n_embd, n_expert }, 0);
        l.ffn_up_exps   = create_tensor(tn(LLM_TENSOR_FFN_UP_EXPS, "weight", il), { n_embd, n_ff_exp, n_expert }, 0);
        // A single vector of n_embd, so its product with a token's row is one logit, not one per
        // expert.
        l.ffn_gate_inp_shexp = create_tensor(tn(LLM_TENSOR_FFN_GATE_INP_SHEXP, "weight", il), { n_embd }, 0);
        l.ffn_gate_shexp     = create_tensor(tn(LLM_TENSOR_FFN_GATE_SHEXP, "weight", il), { n_embd, n_ff_sh }, 0);
        l.ffn_down_shexp     = create_tensor(tn(LLM_TENSOR_FFN_DOWN_SHEXP, "weight", il), { n_ff_sh, n_embd }, 0);
        l.ffn_up_shexp       = create_tensor(tn(LLM_TENSOR_FFN_UP_SHEXP, "weight", il), { n_embd, n_ff_sh }, 0);
    }
}

struct rodiv_model_qwen2moe::graph : rodiv_qwen_graph {
    explicit graph(const llm_graph_params & params) : rodiv_qwen_graph(params) {
        // Default options mean a whole-model graph with the rotation check on. In the last layer x
        // may hold only the wanted rows, so the block must work from the rows it is given and not
        // assume the full token count.
        build_decoder(rodiv_qwen_graph_opts{}, [this](dade_tensor * x, const rodiv_layer & l, int il) {
            // The number of experts used is looked up for this layer, while the tensor widths were
            // derived from layer 0. The false keeps the selected router weights from being
            // rescaled to sum to one.
            dade_tensor * moe = build_moe_ffn(x, l.ffn_gate_inp, l.ffn_up_exps, l.ffn_gate_exps, l.ffn_down_exps,
                                              nullptr, n_expert, hparams.n_expert_used(uint32_t(il)), LLM_FFN_SILU,
                                              false, hparams.expert_weights_scale,
                                              RODIV_EXPERT_GATING_FUNC_TYPE_SOFTMAX, il);
            cb(moe, "ffn_moe_out", il);

            dade_tensor * g = build_lora_mm(l.ffn_gate_inp_shexp, x);
            cb(g, "ffn_shexp_gate_inp", il);
            // silu(g) / g is this sigmoid, save at g = 0, where it would be 0 / 0
            dade_tensor * gate = dade_sigmoid(ctx0, g);
            cb(gate, "ffn_shexp_gate", il);

            // The shared expert reads the same normed rows as the routed ones, not their result,
            // so the two paths are parallel.
            dade_tensor * sh = build_ffn(x, l.ffn_up_shexp, nullptr, nullptr, l.ffn_gate_shexp, nullptr, nullptr,
                                         l.ffn_down_shexp, nullptr, nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
            cb(sh, "ffn_shexp", il);
            // One gate value scales all n_embd entries of its token's row: a logit of 0 gives 0.5
            // and halves the shared output.
            sh = dade_mul(ctx0, sh, gate);
            cb(sh, "ffn_shexp_out", il);

            // Only the two expert paths are summed; build_decoder adds the residual afterwards, so
            // adding it here would count it twice.
            dade_tensor * cur = dade_add(ctx0, moe, sh);
            cb(cur, "ffn_out", il);
            return cur;
        });
    }
};

llm_graph_context * rodiv_model_qwen2moe::build_arch_graph(const llm_graph_params & params) const {
    // Ownership of the finished graph passes to the caller.
    return std::make_unique<graph>(params).release();
}
