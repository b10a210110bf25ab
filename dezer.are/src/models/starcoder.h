// StarCoder and StableLM: decoders whose norms are layer norms with bias.
// StarCoder adds a learned position row to each token, turns nothing and
// its feed-forward is a biased GELU block; StableLM turns the leading n_rot dimensions of each head,
// may norm Q and K per head, and without a feed-forward norm feeds its
// SwiGLU block the attention norm's output (a parallel residual). Each
// model is one whole stage.
#pragma once

#include "rodiv-model.h"

struct rodiv_model_starcoder : rodiv_model_base {
    explicit rodiv_model_starcoder(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    struct graph;
};

struct rodiv_model_stablelm : rodiv_model_base {
    explicit rodiv_model_stablelm(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    struct graph;
};

// The size labels by layer count ("?B" for counts without one).
llm_type rodiv_model_starcoder_type(uint32_t n_layer);
llm_type rodiv_model_stablelm_type(uint32_t n_layer);
