// Dream: LLaDA's graph over the common tensors (the head "output", else the
// token table). Causal attention is switched off whatever the file says, so
// a context takes each batch as one bidirectional pass; the head's bias,
// when the file has one, is loaded and never added.
#include "models/dream.h"
#include "models/plain-decoders.h"
#include "models/llada.h"

llm_type rodiv_model_dream_type(uint32_t n_layer) { return llm_type_by_name(n_layer == 28 ? "7B" : "?B"); }

void rodiv_model_dream::load_arch_hparams(rodiv_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    hparams.causal_attn = false;
    type                = rodiv_model_dream_type(hparams.n_layer());
}

void rodiv_model_dream::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    RODIV_CHECK_HEAD_SIZES();
    const auto &  hp      = hparams;
    const int64_t n_embd  = hp.n_embd;

    rodiv_plain_head(*this, true);
    output_b = create_tensor(tn(LLM_TENSOR_OUTPUT, "bias"), { vocab.n_tokens() }, TENSOR_NOT_REQUIRED);
    for (uint32_t il = 0; il < hp.n_layer(); ++il) {
        rodiv_layer & l    = layers[il];
        const int64_t n_ff = hp.n_ff(il);
        l.attn_norm = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, 0);
        create_tensor_qkv(l, int(il), n_embd, n_embd, hp.n_embd_v_gqa(il), hp.n_embd_v_gqa(il), 0);
        l.wo       = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { n_embd, n_embd }, 0);
        l.ffn_norm = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", il), { n_embd }, 0);
        l.ffn_gate = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", il), { n_embd, n_ff }, 0);
        l.ffn_up   = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, n_ff }, 0);
        l.ffn_down = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", il), { n_ff, n_embd }, 0);
    }
}

llm_graph_context * rodiv_model_dream::build_arch_graph(const llm_graph_params & params) const {
    return rodiv_new_llada_graph(params);
}
