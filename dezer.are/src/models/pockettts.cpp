// PocketTTS: StarCoder2's graph over its own tensors: per layer a biased
// layer norm, Q, K and V (fused or separate, each optional in the file),
// adjacent pairs turned, attention through the projection, the biased
// layer norm and a GELU block without gate or biases. The head is the token table, whatever the file holds; a
// layer with no complete set of projections is refused at load, since its
// graph could not be built.
#include "models/smollm3.h"
#include "models/starcoder.h"

#include "rodiv-graph-context.h"
#include "rodiv-impl.h"

#include <memory>
#include <stdexcept>

llm_type rodiv_model_pockettts_type(uint32_t n_layer) {
    return llm_type_by_name(n_layer == 6 ? "109M" : n_layer == 24 ? "335M" : "?B");
}

void rodiv_model_pockettts::load_arch_hparams(rodiv_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hparams.f_norm_eps);
    type = rodiv_model_pockettts_type(hparams.n_layer());
}

void rodiv_model_pockettts::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    RODIV_CHECK_HEAD_SIZES();
    const auto &  hp      = hparams;
    const int64_t n_embd  = hp.n_embd;
    const int64_t n_vocab = vocab.n_tokens();

    tok_embd      = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    output_norm   = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
    output_norm_b = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "bias"), { n_embd }, 0);
    output        = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, TENSOR_DUPLICATED);
    for (uint32_t il = 0; il < hp.n_layer(); ++il) {
        rodiv_layer & l    = layers[il];
        const int64_t n_ff = hp.n_ff(il);
        l.attn_norm   = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, 0);
        l.attn_norm_b = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "bias", il), { n_embd }, 0);
        create_tensor_qkv(l, int(il), n_embd, n_embd, hp.n_embd_k_gqa(il), hp.n_embd_v_gqa(il), TENSOR_NOT_REQUIRED);
        if (!l.wqkv && !(l.wq && l.wk && l.wv)) {
            throw std::runtime_error(
                format("pockettts: layer %u has neither the fused attn_qkv nor all of attn_q, attn_k and attn_v", il));
        }
        l.wo         = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { n_embd, n_embd }, 0);
        l.ffn_norm   = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", il), { n_embd }, 0);
        l.ffn_norm_b = create_tensor(tn(LLM_TENSOR_FFN_NORM, "bias", il), { n_embd }, 0);
        l.ffn_down   = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", il), { n_ff, n_embd }, 0);
        l.ffn_up     = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, n_ff }, 0);
    }
}

struct rodiv_model_pockettts::graph : llm_graph_context {
    explicit graph(const llm_graph_params & params) : llm_graph_context(params) {
        const int64_t n_embd_head = hparams.n_embd_head_v;
        RODIV_GRAPH_CHECK(n_embd_head == int64_t(hparams.n_embd_head_k));
        RODIV_GRAPH_CHECK(n_embd_head == int64_t(hparams.n_rot));
        // (no attention-output bias is loaded: the shared graph adds none)
        rotated_layer_norm_decoder(*this, false);
    }
};

llm_graph_context * rodiv_model_pockettts::build_arch_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params).release();
}
