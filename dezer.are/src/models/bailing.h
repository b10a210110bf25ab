// The Bailing family: mixture-of-experts decoders whose layers add routed
// experts to always-active shared experts, the shared width growing with
// their count. bailingmoe runs plain attention with experts on every layer;
// bailingmoe2 adds per-head query and key norms, leading dense layers, a
// selection bias and its own gating function, and keeps the NextN block of
// its files unloaded. bailingmoe3 is a hybrid of KDA recurrent layers and
// latent-attention layers over Bailing MoE 2's feed-forward, with a NextN
// block that drafts through its own graph. All run every layer of the file.
#pragma once

#include "rodiv-graph-context.h"
#include "rodiv-model.h"

struct rodiv_model_bailingmoe : rodiv_model_base {
    explicit rodiv_model_bailingmoe(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    struct graph;
};

struct rodiv_model_bailingmoe2 : rodiv_model_base {
    explicit rodiv_model_bailingmoe2(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    struct graph;
};

struct rodiv_model_bailingmoe3 : rodiv_model_base {
    explicit rodiv_model_bailingmoe3(const rodiv_model_params & params) : rodiv_model_base(params) {}

    uint32_t            graph_nodes_per_tensor() const override { return 32; }
    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    struct graph;
    struct graph_mtp;
};

// The routed experts of layer il with the selection bias when it has one,
// plus the shared experts ("ffn_moe_out", "ffn_shexp"); shared by the
// Bailing graphs whose gating the file names.
dade_tensor * rodiv_bailing_moe(const llm_graph_context & g, const rodiv_layer & layer, dade_tensor * cur,
                                rodiv_expert_gating_func_type gating, int il);
