// GPT-2 and GPT-NeoX: decoders of biased layer norms over one fused biased
// Q/K/V and a biased GELU block. GPT-2 adds a learned position row to each
// token and turns nothing; its head may carry a bias and falls back to the
// token table. GPT-NeoX turns the leading n_rot values of each head as NEOX
// halves, needs its own head, and with the parallel residual feeds the
// attention and the feed-forward block one layer input. Each model is one
// whole stage.
#pragma once

#include "rodiv-model.h"

struct rodiv_model_gpt2 : rodiv_model_base {
    explicit rodiv_model_gpt2(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    struct graph;
};

struct rodiv_model_gptneox : rodiv_model_base {
    explicit rodiv_model_gptneox(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    struct graph;
};

// The size labels: GPT-2 by layer count, GPT-NeoX by layer count and
// feed-forward width ("?B" for the others).
llm_type rodiv_model_gpt2_type(uint32_t n_layer);
llm_type rodiv_model_gptneox_type(uint32_t n_layer, uint32_t n_ff);
