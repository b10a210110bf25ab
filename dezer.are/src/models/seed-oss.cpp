// Seed-OSS: the Qwen pattern's whole-model graph with NEOX halves turned on
// every layer and the feed-forward input normed by the layer's
// "post_attention_norm" (named "attn_post_norm"; the file has no
// "ffn_norm"); the head is "output", else the token table.
#include "models/smollm3.h"
#include "models/plain-decoders.h"
#include "models/qwen-graph.h"

#include <memory>

llm_type rodiv_model_seed_oss_type(uint32_t n_layer) { return llm_type_by_name(n_layer == 64 ? "36B" : "?B"); }

void rodiv_model_seed_oss::load_arch_hparams(rodiv_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    type = rodiv_model_seed_oss_type(hparams.n_layer());
}

void rodiv_model_seed_oss::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    RODIV_CHECK_HEAD_SIZES();
    const auto &  hp      = hparams;
    const int64_t n_embd  = hp.n_embd;
    const int64_t hd      = hp.n_embd_head_k;

    rodiv_plain_head(*this, true);
    for (uint32_t il = 0; il < hp.n_layer(); ++il) {
        rodiv_layer & l    = layers[il];
        const int64_t n_q  = hd * hp.n_head(il);
        const int64_t n_kv = hd * hp.n_head_kv(il);
        const int64_t n_ff = hp.n_ff(il);
        create_tensor_qkv(l, int(il), n_embd, n_q, n_kv, n_kv, 0);
        l.wo        = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { n_q, n_embd }, 0);
        l.attn_norm = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, 0);
        // the feed-forward input's norm, the slot the shared graph reads
        l.ffn_norm  = create_tensor(tn(LLM_TENSOR_POST_ATTENTION_NORM, "weight", il), { n_embd }, 0);
        l.ffn_gate  = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", il), { n_embd, n_ff }, 0);
        l.ffn_up    = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, n_ff }, 0);
        l.ffn_down  = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", il), { n_ff, n_embd }, 0);
    }
}

struct rodiv_model_seed_oss::graph : rodiv_qwen_graph {
    explicit graph(const llm_graph_params & params) : rodiv_qwen_graph(params) {
        rodiv_qwen_graph_opts o;
        o.attn_out_name = "attn_out";
        o.ffn_norm_name = "attn_post_norm";
        o.ffn_sum_named = true;
        build_decoder(o, [this](dade_tensor * x, const rodiv_layer & l, int il) { return dense_ffn(x, l, il, false); });
    }
};

llm_graph_context * rodiv_model_seed_oss::build_arch_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params).release();
}
