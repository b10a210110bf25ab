// Apertus: the pre-norm RMS decoder with RMS norms of each query and key
// head (biases in the file are loaded and not applied), per-layer rotation
// factors shared by every layer, and an up/down block whose activation is
// xIELU with four parameters per layer (required keys without an
// architecture prefix, one value or one per layer), on Arcee's graph.
#include "models/plain-decoders.h"

#include "rodiv-model-loader.h"

llm_type rodiv_apertus_type(uint32_t n_layer) { return llm_type_by_name(n_layer == 32 ? "8B" : "?B"); }

void rodiv_model_apertus::load_arch_hparams(rodiv_model_loader & ml) {
    const uint32_t n = hparams.n_layer();
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    ml.get_key_or_arr(LLM_KV_XIELU_ALPHA_N, xielu_alpha_n, n);
    ml.get_key_or_arr(LLM_KV_XIELU_ALPHA_P, xielu_alpha_p, n);
    ml.get_key_or_arr(LLM_KV_XIELU_BETA, xielu_beta, n);
    ml.get_key_or_arr(LLM_KV_XIELU_EPS, xielu_eps, n);
    type = rodiv_apertus_type(n);
}

void rodiv_model_apertus::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    const auto &  hp      = hparams;
    const int64_t n_embd  = hp.n_embd;
    const int64_t head    = hp.n_embd_head_k;
    const int     opt     = TENSOR_NOT_REQUIRED;

    rodiv_plain_head(*this, false);
    for (int il = 0; il < int(hp.n_layer()); ++il) {
        rodiv_layer & l     = layers[size_t(il)];
        const auto    u     = uint32_t(il);
        const int64_t n_ff  = hp.n_ff(u);
        const int64_t n_q   = head * hp.n_head(u);
        const int64_t n_gqa = hp.n_embd_v_gqa(u);
        l.attn_norm         = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, 0);
        create_tensor_qkv(l, il, n_embd, n_q, n_gqa, n_gqa, 0);
        l.wo            = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { n_q, n_embd }, 0);
        l.bo            = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "bias", il), { n_embd }, opt);
        l.attn_q_norm   = create_tensor(tn(LLM_TENSOR_ATTN_Q_NORM, "weight", il), { head }, 0);
        l.attn_k_norm   = create_tensor(tn(LLM_TENSOR_ATTN_K_NORM, "weight", il), { head }, 0);
        l.attn_q_norm_b = create_tensor(tn(LLM_TENSOR_ATTN_Q_NORM, "bias", il), { head }, opt);
        l.attn_k_norm_b = create_tensor(tn(LLM_TENSOR_ATTN_K_NORM, "bias", il), { head }, opt);
        rodiv_plain_rope_factors(*this, il, true);
        l.ffn_norm = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", il), { n_embd }, 0);
        l.ffn_up   = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, n_ff }, 0);
        l.ffn_down = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", il), { n_ff, n_embd }, 0);
    }
}

llm_graph_context * rodiv_model_apertus::build_arch_graph(const llm_graph_params & params) const {
    const int64_t n_embd_head = hparams.n_embd_head_v;
    RODIV_GRAPH_CHECK(n_embd_head == int64_t(hparams.n_embd_head_k));
    RODIV_GRAPH_CHECK(n_embd_head == int64_t(hparams.n_rot));
    return rodiv_new_updown_graph(params, LLM_FFN_SILU, this);
}
