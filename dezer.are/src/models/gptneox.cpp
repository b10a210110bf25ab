// GPT-NeoX: StarCoder2's graph (per layer a biased layer norm, the fused
// biased Q/K/V with the leading n_rot values of each head turned, attention
// through the biased projection, the biased GELU block) over StarCoder's
// layers. With the parallel residual the block reads the layer norm of the
// layer input, not of the attention sum, so a layer's output is its input
// plus both branches. The head is never tied.
#include "models/gpt2.h"
#include "models/starcoder.h"

#include "rodiv-graph-context.h"

#include <memory>

llm_type rodiv_model_gptneox_type(uint32_t n_layer, uint32_t n_ff) {
    struct Row {
        uint32_t     n_layer, n_ff;
        const char * label;
    };
    static const Row k_rows[] = {
        { 6, 512, "14M" },     { 6, 2048, "70M" },    { 12, 3072, "160M" },  { 16, 8192, "1B" },
        { 24, 4096, "410M" },  { 24, 8192, "1.4B" },  { 32, 10240, "2.8B" }, { 32, 16384, "6.9B" },
        { 36, 20480, "12B" },  { 44, 24576, "20B" },
    };
    for (const Row & r : k_rows) {
        if (r.n_layer == n_layer && r.n_ff == n_ff) {
            return llm_type_by_name(r.label);
        }
    }
    return llm_type_by_name("?B");
}

void rodiv_model_gptneox::load_arch_hparams(rodiv_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hparams.f_norm_eps);
    ml.get_key(LLM_KV_USE_PARALLEL_RESIDUAL, hparams.use_parallel_residual);
    type = rodiv_model_gptneox_type(hparams.n_layer(), hparams.n_layer() > 0 ? hparams.n_ff(0) : 0);
}

void rodiv_model_gptneox::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    const auto & hp = hparams;
    // the graph's head-size condition, refused here with the file's name
    RODIV_LOAD_CHECK(hp.n_embd_head_v == hp.n_embd_head_k);
    const int64_t n_embd  = hp.n_embd;
    const int64_t n_vocab = vocab.n_tokens();

    tok_embd      = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    output_norm   = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
    output_norm_b = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "bias"), { n_embd }, 0);
    output        = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, 0);
    starcoder_layer_tensors(*this);
}

struct rodiv_model_gptneox::graph : llm_graph_context {
    explicit graph(const llm_graph_params & params) : llm_graph_context(params) {
        const int64_t n_embd_head = hparams.n_embd_head_v;
        RODIV_GRAPH_CHECK_AS(n_embd_head == int64_t(hparams.n_embd_head_k), "n_embd_head == hparams.n_embd_head_k()");
        rotated_layer_norm_decoder(*this, hparams.use_parallel_residual);
    }
};

llm_graph_context * rodiv_model_gptneox::build_arch_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params).release();
}
