// GLM-4 and GLM-4-MoE.
//
// glm4 is a dense decoder with RMS norms after the attention and after the
// feed-forward block and one merged up projection feeding a fused SwiGLU.
// glm4moe adds per-head Q and K norms, dense leading layers, sigmoid-routed
// experts with shared experts and the MTP graph of its NextN block, the
// pattern the other GLM drafters follow. Both run every layer of the file:
// a model is one whole stage.
#pragma once

#include "rodiv-model.h"

struct rodiv_model_glm4 : rodiv_model_base {
    explicit rodiv_model_glm4(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    struct graph;
};

struct rodiv_model_glm4_moe : rodiv_model_base {
    explicit rodiv_model_glm4_moe(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    struct graph;
    struct graph_mtp;
};

// The refusal of both graphs for embedding rows on a model without
// multi-section RoPE.
#define RODIV_GLM4_MULTIMODAL_TEXT "This GGUF does not support multimodal. Please reconvert it."
