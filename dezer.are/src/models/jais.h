// The jais pair: pre-norm decoders of biased layer norms and biased
// projections. jais has no rotation (its attention adds ALiBi biases of the
// file's maximum bias, none without the key), one fused Q/K/V and a gated
// SiLU block; jais2 turns halves of each head, takes fused or separate
// Q/K/V, and runs an ungated squared-ReLU block, its head tied to the
// token table when the file has none.
#pragma once

#include "rodiv-model.h"

struct rodiv_model_jais : rodiv_model_base {
    explicit rodiv_model_jais(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    struct graph;
};

struct rodiv_model_jais2 : rodiv_model_base {
    explicit rodiv_model_jais2(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    struct graph;
};

// One layer's biased norms, its output projection (from n_q values) with
// its bias, and the biased up and down projections both blocks have.
void rodiv_jais_block_tensors(rodiv_model_base & m, rodiv_layer & l, int il, int64_t n_q);
