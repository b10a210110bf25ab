// The Nemotron family. Nemotron: a dense decoder with LayerNorms (weight
// and bias), a squared-ReLU feed-forward block without gate and a fixed
// attention scale, over the whole model. Nemotron-H: a staged hybrid whose
// every layer is one pre-norm block with its own residual: a Mamba-2 mixer
// (no KV heads and no feed-forward width), attention without rotation (KV
// heads, no feed-forward width) or a feed-forward block (dense, or routed
// experts with a shared expert and an optional latent projection); the
// Mamba layers keep their states in the recurrent part of the hybrid
// memory, with rollback slots. Nemotron-H MoE adds a draft head after the
// main layers.
#pragma once

#include "rodiv-model.h"

struct rodiv_model_nemotron : rodiv_model_base {
    explicit rodiv_model_nemotron(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;
};

struct rodiv_model_nemotron_h : rodiv_model_base {
    explicit rodiv_model_nemotron_h(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;
};

struct rodiv_model_nemotron_h_moe : rodiv_model_nemotron_h {
    explicit rodiv_model_nemotron_h_moe(const rodiv_model_params & params) : rodiv_model_nemotron_h(params) {}

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;
};

// The kind of a Nemotron-H main layer by its KV heads and feed-forward
// width.
enum rodiv_nemotron_h_kind { RODIV_NEMOTRON_H_MAMBA, RODIV_NEMOTRON_H_ATTENTION, RODIV_NEMOTRON_H_FFN };
rodiv_nemotron_h_kind rodiv_nemotron_h_layer_kind(uint32_t n_head_kv, uint32_t n_ff);

// The size label of a Nemotron-H file: by the main layers, and for 88 by
// whether every layer uses as many experts as layer 0.
llm_type rodiv_nemotron_h_type(const rodiv_hparams & hp);

struct llm_graph_context;
struct llm_graph_params;

// The routed experts of layer il on the normed input cur (through the
// latent projections when the layer has them; the router reads cur
// itself) plus the shared expert, squared ReLU throughout, sigmoid gating
// with the selection bias; node names take the draft head's prefix when
// mtp is set.
dade_tensor * rodiv_nemotron_h_moe_block(const llm_graph_context & g, dade_tensor * cur, int il, int64_t n_expert,
                                         int64_t n_expert_used, bool mtp);
// The draft head's graph of an MTP context (graph type 3).
llm_graph_context * rodiv_nemotron_h_moe_mtp_graph(const llm_graph_params & params);
