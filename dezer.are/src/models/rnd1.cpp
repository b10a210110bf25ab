// RND1: a diffusion decoder of Qwen3-MoE layers that attends over the
// micro-batch alone, both ways (its hyper-parameters switch causal
// attention off, so a context keeps no memory for it): per-head RMS norms
// of Q and K before the NEOX rotation, then soft-max routed SiLU experts
// whose chosen weights are renormalised. The experts' width is the file's
// expert width or, without one, the dense width shared among the experts a
// token uses; the expert counts are checked before that division.
#include "models/llada.h"
#include "models/xverse.h"

#include "rodiv-model-loader.h"

#include <stdexcept>

llm_type rodiv_rnd1_type(uint32_t n_layer) { return llm_type_by_name(n_layer == 48 ? "30B.A3B" : "?B"); }

int64_t rodiv_rnd1_expert_width(uint32_t n_ff_exp, uint32_t n_ff, uint32_t n_expert_used) {
    return n_ff_exp != 0 ? int64_t(n_ff_exp) : int64_t(n_ff / n_expert_used);
}

void rodiv_model_rnd1::load_arch_hparams(rodiv_model_loader & ml) {
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hparams.n_ff_exp_arr, hparams.n_layer_all, false);
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    hparams.causal_attn = false;
    type                = rodiv_rnd1_type(hparams.n_layer());
}

void rodiv_model_rnd1::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    RODIV_CHECK_HEAD_SIZES();
    const auto &  hp      = hparams;
    const int64_t n_embd  = hp.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t hd      = hp.n_embd_head_k;
    const int64_t n_q     = int64_t(hp.n_head(0)) * hd;
    const int64_t n_gqa   = hp.n_embd_v_gqa(0);
    const int64_t X       = hp.n_expert;

    tok_embd    = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    output_norm = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
    output      = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, TENSOR_NOT_REQUIRED);
    if (!output) {
        output = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, TENSOR_DUPLICATED);
    }
    int64_t n_ff_exp = 0;
    for (int il = 0; il < int(hp.n_layer()); ++il) {
        rodiv_layer & l = layers[size_t(il)];
        l.attn_norm     = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, 0);
        create_tensor_qkv(l, il, n_embd, n_q, n_gqa, n_gqa, 0);
        l.wo           = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { n_q, n_embd }, 0);
        l.attn_k_norm  = create_tensor(tn(LLM_TENSOR_ATTN_K_NORM, "weight", il), { hd }, 0);
        l.attn_q_norm  = create_tensor(tn(LLM_TENSOR_ATTN_Q_NORM, "weight", il), { hd }, 0);
        l.ffn_norm     = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", il), { n_embd }, 0);
        l.ffn_gate_inp = create_tensor(tn(LLM_TENSOR_FFN_GATE_INP, "weight", il), { n_embd, X }, 0);
        if (il == 0) {
            if (X == 0) {
                throw std::runtime_error("n_expert must be > 0 for QWEN3MOE");
            }
            if (hp.n_expert_used(0) == 0) {
                throw std::runtime_error("n_expert_used must be > 0 for QWEN3MOE");
            }
            n_ff_exp = rodiv_rnd1_expert_width(hp.n_ff_exp(0), hp.n_ff(0), hp.n_expert_used(0));
        }
        l.ffn_gate_exps = create_tensor(tn(LLM_TENSOR_FFN_GATE_EXPS, "weight", il), { n_embd, n_ff_exp, X }, 0);
        l.ffn_down_exps = create_tensor(tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", il), { n_ff_exp, n_embd, X }, 0);
        l.ffn_up_exps   = create_tensor(tn(LLM_TENSOR_FFN_UP_EXPS, "weight", il), { n_embd, n_ff_exp, X }, 0);
    }
}

// LLaDA-MoE's layers, with the chosen experts' weights renormalised
llm_graph_context * rodiv_model_rnd1::build_arch_graph(const llm_graph_params & params) const {
    return rodiv_new_llada_moe_graph(params, true);
}
