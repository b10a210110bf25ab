// Baichuan: the pre-norm RMS decoder with a SwiGLU block. The 7B size (32
// layers) rotates its heads; the 13B size (40 layers) has no rotation and
// biases its scores by ALiBi slopes of a maximum bias of 8, which the mask
// of the cache carries. Any other depth has neither.
#include "models/plain-decoders.h"
#include "models/xverse.h"

llm_type rodiv_baichuan_type(uint32_t n_layer) {
    return llm_type_by_name(n_layer == 32 ? "7B" : n_layer == 40 ? "13B" : "?B");
}

void rodiv_model_baichuan::load_arch_hparams(rodiv_model_loader & ml) {
    auto & hp = hparams;
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    type = rodiv_baichuan_type(hp.n_layer());
    if (hp.n_layer() != 32) {
        for (uint32_t il = 0; il < hp.n_layer(); ++il) {
            hp.rope_layers[il] = 0;
        }
    }
    if (hp.n_layer() == 40) {
        hp.f_max_alibi_bias = 8.0f;
    }
}

void rodiv_model_baichuan::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    const auto &  hp      = hparams;
    const int64_t n_embd  = hp.n_embd;

    rodiv_plain_head(*this, false);
    for (int il = 0; il < int(hp.n_layer()); ++il) {
        rodiv_layer & l     = layers[size_t(il)];
        const auto    u     = uint32_t(il);
        const int64_t n_ff  = hp.n_ff(u);
        const int64_t n_gqa = hp.n_embd_v_gqa(u);
        l.attn_norm         = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, 0);
        create_tensor_qkv(l, il, n_embd, n_embd, n_gqa, n_gqa, 0);
        l.wo       = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { n_embd, n_embd }, 0);
        l.ffn_norm = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", il), { n_embd }, 0);
        l.ffn_gate = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", il), { n_embd, n_ff }, 0);
        l.ffn_down = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", il), { n_ff, n_embd }, 0);
        l.ffn_up   = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, n_ff }, 0);
    }
}

llm_graph_context * rodiv_model_baichuan::build_arch_graph(const llm_graph_params & params) const {
    const int64_t n_embd_head = hparams.n_embd_head_v;
    RODIV_GRAPH_CHECK(n_embd_head == int64_t(hparams.n_embd_head_k));
    RODIV_GRAPH_CHECK(n_embd_head == int64_t(hparams.n_rot));
    // XVERSE's graph; only the 7B size has a position input
    return rodiv_new_plain_swiglu_graph(params, type == llm_type_by_name("7B"));
}
