// InternLM2's hyper-parameters and tensors; the layers run through the
// plain pre-norm graph it shares with EXAONE.
#include "models/internlm2.h"

// Reads the norm epsilon, labels the model by its layer count and creates the weights that the
// inherited graph then reads, so the hyper-parameters must be loaded before the tensors they size.
void rodiv_model_internlm2::load_arch_hparams(rodiv_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    const uint32_t n_layer = hparams.n_layer();
    type = llm_type_by_name(n_layer == 32 ? "7B" : n_layer == 48 ? "20B" : "?B");
}

void rodiv_model_internlm2::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    RODIV_CHECK_HEAD_SIZES();
    const auto &  hp      = hparams;
    const int64_t n_embd  = hp.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    // Layer 0 gives the key/value width and, below, the feed-forward width for every layer, so the
    // layers must agree on both.
    const int64_t n_gqa   = hp.n_embd_v_gqa(0);
    const int64_t n_ff    = hp.n_ff(0);

    tok_embd    = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    output_norm = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
    output      = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, 0);
    for (uint32_t il = 0; il < hp.n_layer(); ++il) {
        rodiv_layer & l = layers[il];
        const int     i = int(il);
        l.attn_norm     = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", i), { n_embd }, 0);
        // Queries keep the full n_embd width while keys and values share n_gqa: 32 query heads and
        // 8 key/value heads of 128 give 4096 and 1024.
        create_tensor_qkv(l, i, n_embd, n_embd, n_gqa, n_gqa, 0);
        l.wo       = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", i), { n_embd, n_embd }, 0);
        l.ffn_norm = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", i), { n_embd }, 0);
        l.ffn_gate = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", i), { n_embd, n_ff }, 0);
        l.ffn_down = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", i), { n_ff, n_embd }, 0);
        l.ffn_up   = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", i), { n_embd, n_ff }, 0);
    }
}
