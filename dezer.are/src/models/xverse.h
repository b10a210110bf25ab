// XVERSE, Refact and RND1: three whole-model decoders of the common pattern
// (every layer, the token table and the head in one stage). XVERSE rotates
// adjacent pairs and runs a SwiGLU block; Refact has no rotation and biases
// its scores with ALiBi slopes of a fixed maximum; RND1 attends over the
// micro-batch alone, both ways, with per-head Q/K norms and routed experts.
// The size labels are functions of their own so that they can be checked
// without files of their depth.
#pragma once

#include "rodiv-model.h"

struct rodiv_model_xverse : rodiv_model_base {
    explicit rodiv_model_xverse(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;
};

struct rodiv_model_refact : rodiv_model_base {
    explicit rodiv_model_refact(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    // the factor tables are loaded for the file's sake and never turn a head
    rodiv_rope_params   get_rope_params(const rodiv_cparams & cparams, int il) const override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;
};

struct rodiv_model_rnd1 : rodiv_model_base {
    explicit rodiv_model_rnd1(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;
};

// The ALiBi maximum Refact was trained with; the file's key is not read.
constexpr float k_refact_max_alibi_bias = 8.0f;

llm_type rodiv_xverse_type(uint32_t n_layer);
llm_type rodiv_refact_type(uint32_t n_layer);
llm_type rodiv_rnd1_type(uint32_t n_layer);
// RND1's expert width: layer 0's expert width when set, else the dense
// width shared among the experts a token uses (n_expert_used > 0).
int64_t rodiv_rnd1_expert_width(uint32_t n_ff_exp, uint32_t n_ff, uint32_t n_expert_used);
// The graph XVERSE and Refact share: pre-norm attention over the KV cache
// (rotated, or without positions at all), the SwiGLU block, the RMS head.
llm_graph_context * rodiv_new_plain_swiglu_graph(const llm_graph_params & params, bool rotate);
