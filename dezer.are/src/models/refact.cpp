// Refact: the generic decoder's tensor set without rotation, its scores
// biased by ALiBi slopes whose maximum is fixed at 8 (the file's key is not
// read); the graph is XVERSE's without positions. The factor tables of a
// long-RoPE file are loaded once and shared by every layer, and the optional
// attention-output and feed-forward biases are loaded and not applied. A
// file with routed experts is refused: the graph runs the dense block only,
// which such a file does not hold.
#include "models/xverse.h"

#include "rodiv-impl.h"
#include "rodiv-model-loader.h"

#include <stdexcept>

llm_type rodiv_refact_type(uint32_t n_layer) { return llm_type_by_name(n_layer == 32 ? "1B" : "?B"); }

void rodiv_model_refact::load_arch_hparams(rodiv_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    hparams.f_max_alibi_bias = k_refact_max_alibi_bias;
    type                     = rodiv_refact_type(hparams.n_layer());
}

void rodiv_model_refact::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    const auto & hp = hparams;
    RODIV_LOAD_CHECK(hp.n_embd_head_v == hp.n_embd_head_k);
    if (hp.n_expert != 0) {
        throw std::runtime_error(format("refact: the file has %u experts, but the refact graph runs only the dense "
                                        "feed-forward block, which a file with experts does not hold",
                                        hp.n_expert));
    }
    const int64_t n_embd  = hp.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t n_q     = int64_t(hp.n_head(0)) * hp.n_embd_head_k;
    const int64_t n_ff    = hp.n_ff(0);
    const int64_t n_rot   = hp.n_rot;

    tok_embd    = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    output_norm = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
    output      = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, TENSOR_NOT_REQUIRED);
    if (!output) {
        output = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, TENSOR_DUPLICATED);
    }
    for (int il = 0; il < int(hp.n_layer()); ++il) {
        rodiv_layer & l = layers[size_t(il)];
        l.attn_norm     = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, 0);
        create_tensor_qkv(l, il, n_embd, n_q, hp.n_embd_k_gqa(0), hp.n_embd_v_gqa(0), 0);
        l.wo       = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { n_q, n_embd }, 0);
        l.bo       = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "bias", il), { n_embd }, TENSOR_NOT_REQUIRED);
        l.ffn_norm = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", il), { n_embd }, 0);
        const int rope_flags = TENSOR_NOT_REQUIRED | (il != 0 ? TENSOR_DUPLICATED : 0);
        if (hp.rope_scaling_type_train == RODIV_ROPE_SCALING_TYPE_LONGROPE) {
            l.rope_long  = create_tensor(tn(LLM_TENSOR_ROPE_FACTORS_LONG, "weight", il), { n_rot / 2 }, rope_flags);
            l.rope_short = create_tensor(tn(LLM_TENSOR_ROPE_FACTORS_SHORT, "weight", il), { n_rot / 2 }, rope_flags);
        } else {
            l.rope_freqs = create_tensor(tn(LLM_TENSOR_ROPE_FREQS, "weight", il), { n_rot / 2 }, rope_flags);
        }
        l.ffn_gate   = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", il), { n_embd, n_ff }, 0);
        l.ffn_down   = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", il), { n_ff, n_embd }, 0);
        l.ffn_up     = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, n_ff }, 0);
        l.ffn_gate_b = create_tensor(tn(LLM_TENSOR_FFN_GATE, "bias", il), { n_ff }, TENSOR_NOT_REQUIRED);
        l.ffn_down_b = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "bias", il), { n_embd }, TENSOR_NOT_REQUIRED);
        l.ffn_up_b   = create_tensor(tn(LLM_TENSOR_FFN_UP, "bias", il), { n_ff }, TENSOR_NOT_REQUIRED);
    }
}

rodiv_rope_params rodiv_model_refact::get_rope_params(const rodiv_cparams & cparams, int il) const {
    rodiv_rope_params p = rodiv_model_base::get_rope_params(cparams, il);
    p.n_rot             = 0;
    p.freq_factors      = nullptr;
    return p;
}

llm_graph_context * rodiv_model_refact::build_arch_graph(const llm_graph_params & params) const {
    return rodiv_new_plain_swiglu_graph(params, false);
}
