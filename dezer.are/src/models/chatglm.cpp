// ChatGLM: the pre-norm RMS decoder whose feed-forward block is one up
// projection twice the width, its first half the SiLU gate of its second
// (a fused SwiGLU), on Arcee's graph. The head is "output", else the token
// table.
#include "models/plain-decoders.h"

llm_type rodiv_chatglm_type(uint32_t n_layer, uint32_t n_head) {
    if (n_layer == 40) {
        return llm_type_by_name(n_head == 24 ? "4B" : "9B");
    }
    if (n_layer == 28) {
        return llm_type_by_name(n_head == 16 ? "1.5B" : "6B");
    }
    return llm_type_by_name("?B");
}

void rodiv_model_chatglm::load_arch_hparams(rodiv_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    type = rodiv_chatglm_type(hparams.n_layer(), hparams.n_head(0));
}

void rodiv_model_chatglm::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    const auto &  hp      = hparams;
    const int64_t n_embd  = hp.n_embd;

    rodiv_plain_head(*this, true);
    for (int il = 0; il < int(hp.n_layer()); ++il) {
        rodiv_layer & l    = layers[size_t(il)];
        const auto    u    = uint32_t(il);
        const int64_t n_ff = hp.n_ff(u);
        l.attn_norm        = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, 0);
        create_tensor_qkv(l, il, n_embd, int64_t(hp.n_embd_head_k) * hp.n_head(u), hp.n_embd_k_gqa(u),
                          hp.n_embd_v_gqa(u), 0);
        l.wo       = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { n_embd, n_embd }, 0);
        l.ffn_norm = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", il), { n_embd }, 0);
        l.ffn_up   = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, 2 * n_ff }, 0);
        l.ffn_down = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", il), { n_ff, n_embd }, 0);
    }
}

llm_graph_context * rodiv_model_chatglm::build_arch_graph(const llm_graph_params & params) const {
    const int64_t n_embd_head = hparams.n_embd_head_v;
    RODIV_GRAPH_CHECK(n_embd_head == int64_t(hparams.n_embd_head_k));
    return rodiv_new_updown_graph(params, LLM_FFN_SWIGLU, nullptr);
}
