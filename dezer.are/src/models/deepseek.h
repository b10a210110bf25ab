// DeepSeek (first generation) and DBRX: pre-norm expert decoders over one
// cache with ordinary multi-head attention. DeepSeek: RMS norms, dense
// lead layers, then soft-max routed experts whose chosen weights are not
// renormalised, plus always-on shared experts. DBRX: layer norms, one
// fused Q/K/V clamped by the file's bound, every layer routed with the
// chosen weights renormalised, no shared expert, and a required head.
#pragma once

#include "rodiv-model.h"

struct rodiv_model_deepseek : rodiv_model_base {
    explicit rodiv_model_deepseek(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    struct graph;
};

struct rodiv_model_dbrx : rodiv_model_base {
    explicit rodiv_model_dbrx(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    struct graph;
};

// DeepSeek's label by the expert width of layer 0: "16B" for 1408, "20B"
// for 1792, else "?B".
llm_type rodiv_model_deepseek_type(uint32_t n_ff_exp);
