// Pangu embedded's keys and tensors, and its rotation without frequency
// factors (models/paddleocr.h; the graph is in paddleocr.cpp).
#include "models/paddleocr.h"

#include "models/deepseek2.h"

// Prepares Pangu embedded for the shared decoder graph: it reads the norm epsilon, labels the size
// by layer count and creates the tensors that graph looks up in each layer. The shapes depend on
// hparams, so the keys must be read first. At graph time get_rope_params takes the base class's
// rotation values and removes the factor table from them.
void rodiv_model_pangu_embed::load_arch_hparams(rodiv_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    const uint32_t n = hparams.n_layer();
    type             = llm_type_by_name(n == 26 ? "1B" : n == 34 ? "7B" : "?B");
}

void rodiv_model_pangu_embed::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    RODIV_CHECK_HEAD_SIZES();
    const auto &  hp       = hparams;
    const int64_t n_embd   = hp.n_embd;
    // The sizes here and the K and V widths below come from layer 0, so every layer must share its
    // head counts and feed-forward width.
    const int64_t n_embd_q = int64_t(hp.n_head(0)) * hp.n_embd_head_k;
    const int64_t n_ff     = hp.n_ff(0);
    const int64_t n_rot    = hp.n_rot;
    rodiv_deepseek2_model_tensors(*this);

    for (int il = 0; il < int(hp.n_layer()); ++il) {
        rodiv_layer & l = layers[size_t(il)];
        l.attn_norm     = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, 0);
        create_tensor_qkv(l, il, n_embd, n_embd_q, hp.n_embd_k_gqa(0), hp.n_embd_v_gqa(0), 0);
        l.wo       = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { n_embd_q, n_embd }, 0);
        l.bo       = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "bias", il), { n_embd }, 0);
        l.ffn_norm = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", il), { n_embd }, 0);
        // loaded for the file's sake; get_rope_params never hands them on
        const int rope_flags = TENSOR_NOT_REQUIRED | (il != 0 ? TENSOR_DUPLICATED : 0);
        // A file has either a long and short pair or one table, each with a factor per rotated
        // pair of values: n_rot = 64 needs 32. Layers after the first add the duplicate flag,
        // marking a repeat of layer 0's table.
        if (hp.rope_scaling_type_train == RODIV_ROPE_SCALING_TYPE_LONGROPE) {
            l.rope_long  = create_tensor(tn(LLM_TENSOR_ROPE_FACTORS_LONG, "weight", il), { n_rot / 2 }, rope_flags);
            l.rope_short = create_tensor(tn(LLM_TENSOR_ROPE_FACTORS_SHORT, "weight", il), { n_rot / 2 }, rope_flags);
        } else {
            l.rope_freqs = create_tensor(tn(LLM_TENSOR_ROPE_FREQS, "weight", il), { n_rot / 2 }, rope_flags);
        }
        l.ffn_gate = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", il), { n_embd, n_ff }, 0);
        l.ffn_down = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", il), { n_ff, n_embd }, 0);
        l.ffn_up   = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, n_ff }, 0);
    }
}

rodiv_rope_params rodiv_model_pangu_embed::get_rope_params(const rodiv_cparams & cparams, int il) const {
    rodiv_rope_params p = rodiv_model_base::get_rope_params(cparams, il);
    // Has to follow the base call, which could otherwise leave a table in p.
    p.freq_factors      = nullptr;
    return p;
}
