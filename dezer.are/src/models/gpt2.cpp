// GPT-2: StarCoder's graph (the learned position rows, unrotated heads, the
// biased GELU block) over StarCoder's tensors, with an optional bias on the
// head. The position table has n_ctx_train rows: a context longer than that
// is refused when made, and a batch position past the table when decoded.
#include "models/gpt2.h"
#include "models/starcoder.h"

#include "rodiv-graph-context.h"

#include <memory>

llm_type rodiv_model_gpt2_type(uint32_t n_layer) {
    switch (n_layer) {
        case 12: return llm_type_by_name("0.1B");
        case 24: return llm_type_by_name("0.4B");
        case 36: return llm_type_by_name("0.8B");
        case 48: return llm_type_by_name("1.5B");
        default: return llm_type_by_name("?B");
    }
}

void rodiv_model_gpt2::load_arch_hparams(rodiv_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hparams.f_norm_eps);
    type = rodiv_model_gpt2_type(hparams.n_layer());
}

void rodiv_model_gpt2::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    // the graph's head-size condition, refused here with the file's name
    RODIV_LOAD_CHECK(hparams.n_embd_head_v == hparams.n_embd_head_k);
    learned_position_tensors(*this, true);
}

struct rodiv_model_gpt2::graph : llm_graph_context {
    explicit graph(const llm_graph_params & params) : llm_graph_context(params) {
        const int64_t n_embd_head = hparams.n_embd_head_v;
        RODIV_GRAPH_CHECK_AS(n_embd_head == int64_t(hparams.n_embd_head_k), "n_embd_head == hparams.n_embd_head_k()");
        learned_position_decoder(*this);
    }
};

llm_graph_context * rodiv_model_gpt2::build_arch_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params).release();
}
