// The test-only ROdIV-layout class.
#include "rodiv_test_arch.h"

namespace rodiv_test {

void rodiv_model_test_rodiv::load_arch_hparams(rodiv_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    ml.get_key_or_arr(LLM_KV_ATTENTION_KV_SOURCE_MAP, hparams.kv_source_arr, hparams.n_layer_all, false);
    switch (hparams.n_layer()) {
        case 16: type = 36; break;  // "1B"
        default: type = 0; break;
    }
}

void rodiv_model_test_rodiv::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    const auto & hp = hparams;
    const int64_t n_embd  = hp.n_embd;
    const int64_t n_head  = hp.n_head(0);
    const int64_t hd      = hp.n_embd_head_k;
    const int64_t k_gqa   = hp.n_embd_k_gqa(0);
    const int64_t v_gqa   = hp.n_embd_v_gqa(0);
    const int64_t n_ff    = hp.n_ff(0);
    const int64_t n_exp   = hp.n_expert;
    const int64_t n_vocab = vocab.n_tokens();

    const bool first = params.is_first_stage;
    const bool last  = params.is_last_stage;
    const int  start = std::max(params.layer_start, 0);
    const int  end   = params.layer_end > 0 ? params.layer_end : int(hp.n_layer());

    if (first) {
        tok_embd = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    } else if (last) {
        tok_embd = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, TENSOR_NOT_REQUIRED);
    }
    if (first) {
        // Not part of the layout proper: lets tests reach the per-layer
        // embedding scale that the load reads at its end.
        per_layer_tok_embd_scale =
            create_tensor(tn(LLM_TENSOR_PER_LAYER_TOKEN_EMBD, "scale"), { 1 }, TENSOR_NOT_REQUIRED);
    }
    if (last) {
        output_norm = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
        output      = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, TENSOR_NOT_REQUIRED);
        if (!output) {
            output = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, TENSOR_DUPLICATED);
        }
    }
    for (int il = start; il < end; ++il) {
        rodiv_layer & l = layers[il];
        l.attn_norm = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, 0);
        create_tensor_qkv(l, il, n_embd, n_head * hd, k_gqa, v_gqa, 0);
        l.wo = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { n_head * hd, n_embd }, 0);
        l.bo = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "bias", il), { n_embd }, TENSOR_NOT_REQUIRED);
        l.ffn_norm = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", il), { n_embd }, 0);
        if (n_exp == 0) {
            l.ffn_gate = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", il), { n_embd, n_ff }, 0);
            l.ffn_down = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", il), { n_ff, n_embd }, 0);
            l.ffn_up   = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, n_ff }, 0);
        } else {
            l.ffn_gate_inp  = create_tensor(tn(LLM_TENSOR_FFN_GATE_INP, "weight", il), { n_embd, n_exp }, 0);
            l.ffn_gate_exps = create_tensor(tn(LLM_TENSOR_FFN_GATE_EXPS, "weight", il), { n_embd, n_ff, n_exp },
                                            TENSOR_NOT_REQUIRED);
            l.ffn_down_exps = create_tensor(tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", il), { n_ff, n_embd, n_exp }, 0);
            l.ffn_up_exps   = create_tensor(tn(LLM_TENSOR_FFN_UP_EXPS, "weight", il), { n_embd, n_ff, n_exp }, 0);
        }
    }
}

static rodiv_model * make(llm_arch arch, const rodiv_model_params & params) {
    return arch == LLM_ARCH_RODIV ? new rodiv_model_test_rodiv(params) : nullptr;
}

void install_test_arch() { rodiv_model_set_factory_hook(make); }

} // namespace rodiv_test
