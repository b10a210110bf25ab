// ZAYA1: a decoder whose every layer is a CCA attention block and a routed
// mixture of experts. The CCA block forms its queries and keys from the
// mean-mixed projections plus two short causal convolutions over them (a
// depthwise one and a two-tap matrix per head), and attends over a value
// whose second key head reads the previous token's value half; the
// convolution history and that half live in recurrent cells beside the KV
// cache. The router, an MLP whose pre-activation is carried from layer to
// layer, picks one expert per token or none when its skip entry wins. The
// whole model runs in one stage.
#pragma once

#include "rodiv-model.h"

#include <vector>

struct rodiv_model_zaya1 : rodiv_model_base {
    // The tensors of a layer that the shared layer record has no place for.
    struct layer_extra {
        dade_tensor * cca_conv_grp       = nullptr;  // {hd, hd, heads, 2}
        dade_tensor * cca_conv_grp_b     = nullptr;
        dade_tensor * cca_temp           = nullptr;  // {n_head_kv}
        dade_tensor * attn_res_scale_hs  = nullptr;
        dade_tensor * attn_resid_scale_b = nullptr;
        dade_tensor * ffn_res_scale_hs   = nullptr;
        dade_tensor * ffn_resid_scale_b  = nullptr;
        dade_tensor * router_eda         = nullptr;  // absent on layer 0 allowed
        dade_tensor * router_norm        = nullptr;
        dade_tensor * router_fc1 = nullptr, * router_fc1_b = nullptr;
        dade_tensor * router_fc2 = nullptr, * router_fc2_b = nullptr;
        dade_tensor * router_out = nullptr;          // {Rh, n_expert + 1}: the last column skips
    };
    dade_tensor *            res_scale_in   = nullptr;
    dade_tensor *            res_scale_in_b = nullptr;
    std::vector<layer_extra> extra;

    explicit rodiv_model_zaya1(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;
};

// The size label of a ZAYA1 file by layer count.
llm_type rodiv_zaya1_type(uint32_t n_layer);
