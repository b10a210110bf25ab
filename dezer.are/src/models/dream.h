// Dream, EuroBERT and Domyn-edge: three small dense architectures of the
// common skeleton. Dream is a diffusion decoder whose attention is always
// bidirectional over the batch, without a cache; EuroBERT an encoder with
// rotated heads and a SwiGLU block whose output is its normed hidden rows;
// Domyn-edge a decoder of window and full layers whose pattern, rotation
// flags and window head sizes come from the file, with sandwich norms.
#pragma once

#include "rodiv-model.h"

struct rodiv_model_dream : rodiv_model_base {
    explicit rodiv_model_dream(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;
};

struct rodiv_model_eurobert : rodiv_model_base {
    explicit rodiv_model_eurobert(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    struct graph;
};

struct rodiv_model_domyn_edge : rodiv_model_base {
    explicit rodiv_model_domyn_edge(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    rodiv_rope_params   get_rope_params(const rodiv_cparams & cparams, int il) const override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    struct graph;
};

llm_type rodiv_model_dream_type(uint32_t n_layer);
llm_type rodiv_model_domyn_edge_type(uint32_t n_layer);
