// The LLaDA masked-diffusion language models: every layer attends to the
// tokens of the same batch in both directions and keeps nothing between
// batches (no KV cache); the logits of the requested rows come out of the
// standard head. LLaDA is the dense decoder with SwiGLU blocks; LLaDA-MoE
// normalises each Q and K head before RoPE and routes every token to its
// soft-max experts. A model is one whole stage.
#pragma once

#include "rodiv-model.h"

struct rodiv_model_llada : rodiv_model_base {
    explicit rodiv_model_llada(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    rodiv_rope_params   get_rope_params(const rodiv_cparams & cparams, int il) const override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    struct graph;
};

struct rodiv_model_llada_moe : rodiv_model_base {
    explicit rodiv_model_llada_moe(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    struct graph;
};

// LLaDA's graph (RMS norms, the rotated heads over the batch without a
// cache, the SwiGLU block, no biases applied): Dream runs the same layers.
llm_graph_context * rodiv_new_llada_graph(const llm_graph_params & params);

// LLaDA-MoE's graph (per-head Q/K norms before RoPE, soft-max experts,
// no cache), its chosen experts' weights renormalised when norm_w is set:
// RND1 runs the same layers so.
llm_graph_context * rodiv_new_llada_moe_graph(const llm_graph_params & params, bool norm_w);

// The experts' width of a LLaDA-MoE file: the expert width of layer 0, or
// the dense width shared among the experts used when that is 0.
int64_t rodiv_llada_moe_expert_width(uint32_t n_ff_exp, uint32_t n_ff, uint32_t n_expert_used);
