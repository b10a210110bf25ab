// The OLMo family: OLMo, OLMo 2 and OLMoE.
//
// OLMo normalises without any weights (a layer norm of mean and variance)
// and may clamp Q, K and V; OLMo 2 normalises after attention and after the
// feed-forward block, inside the residual branch, and normalises Q and K as
// whole rows over all heads before they are split, with sliding-window
// layers on a repeating pattern when the file names a window; OLMoE is the
// pre-norm expert decoder with the same whole-row Q/K norms. All three run
// every layer of the file: a model is one whole stage.
#pragma once

#include "rodiv-model.h"

struct rodiv_model_olmo : rodiv_model_base {
    explicit rodiv_model_olmo(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    struct graph;
};

struct rodiv_model_olmo2 : rodiv_model_base {
    explicit rodiv_model_olmo2(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    rodiv_rope_params   get_rope_params(const rodiv_cparams & cparams, int il) const override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    template <bool iswa> struct graph;
};

struct rodiv_model_olmoe : rodiv_model_base {
    explicit rodiv_model_olmoe(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    struct graph;
};

// The size labels of the three classes by their layer count.
llm_type rodiv_model_olmo_type(llm_arch arch, uint32_t n_layer);

struct llm_graph_context;
struct llm_graph_qkv;

// Q, K and V of OLMo 2 and OLMoE from the layer input cur: the projections
// as flat rows, Q and K RMS-normalised over the whole row with
// "attn_q_norm" and "attn_k_norm", then split into heads and rotated.
llm_graph_qkv rodiv_olmo_qkv_whole_row_norm(const llm_graph_context & g, const rodiv_layer & layer, dade_tensor * cur,
                                            dade_tensor * inp_pos, int il);
