// The Cohere family: Command-R, Cohere 2 and Cohere 2 MoE.
//
// Each layer normalises its input once; the attention and the feed-forward
// block both read that one row, and their outputs are added to the layer
// input. The logits are multiplied by the file's logit scale (0 leaves them
// as they are). Command-R rotates every layer over one cache; Cohere 2
// alternates sliding-window layers, which alone are rotated, with full
// ones over the cache pair; Cohere 2 MoE adds leading dense layers, routed
// and shared experts, a norm kind chosen by the file and the MTP graph of
// its NextN block. All run every layer of the file: a model is one whole
// stage.
#pragma once

#include "rodiv-model.h"

struct rodiv_model_command_r : rodiv_model_base {
    explicit rodiv_model_command_r(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    struct graph;
};

struct rodiv_model_cohere2 : rodiv_model_base {
    explicit rodiv_model_cohere2(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    rodiv_rope_params   get_rope_params(const rodiv_cparams & cparams, int il) const override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    struct graph;
};

struct rodiv_model_cohere2moe : rodiv_model_base {
    explicit rodiv_model_cohere2moe(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    rodiv_rope_params   get_rope_params(const rodiv_cparams & cparams, int il) const override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    struct graph;
    struct graph_mtp;
};

// The family's tensors of the dense Command-R layout (Command-R and Cohere
// 2): the tied head, the layer norm, Q/K/V, the output and the SwiGLU
// weights, and with qk_norm the per-head Q and K norms.
void rodiv_cohere_tensors(rodiv_model_base & m, bool qk_norm);
// The rotary record of every layer at the context's base and scale, the
// sliding-window layers' included.
rodiv_rope_params rodiv_cohere_rope_params(const rodiv_model & m, const rodiv_cparams & cparams, int il);
