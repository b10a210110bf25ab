// Mistral Large 4: a latent-attention decoder whose every layer attends
// only the cached cells a lightning indexer picks. A full indexer layer
// scores the cells afresh, a shared one reuses the pick of the full layer
// before it; a layer may read the latent cache of an earlier layer of the
// same rotary kind instead of keeping its own, and may turn no rotary part
// at all. Queries of the attention and of the indexer are scaled per head
// by a factor linear in log(position + 1) (the scalable softmax). Leading
// dense layers, then experts with shared experts; the logits may be
// soft-capped. A model is one whole stage.
#pragma once

#include "rodiv-model.h"

#include <vector>

struct rodiv_model_mistral_large4 : rodiv_model_base {
    explicit rodiv_model_mistral_large4(const rodiv_model_params & params) : rodiv_model_base(params) {}

    // the tensors of a layer that the common record has no place for
    struct layer_extra {
        dade_tensor * attn_ssmax       = nullptr;  // {n_head}
        dade_tensor * attn_ssmax_b     = nullptr;  // {n_head}
        dade_tensor * indexer_q_norm   = nullptr;  // {n_embd}
        dade_tensor * indexer_q_norm_b = nullptr;  // {n_embd}
        dade_tensor * indexer_ssmax    = nullptr;  // {indexer heads}
        dade_tensor * indexer_ssmax_b  = nullptr;  // {indexer heads}
    };
    std::vector<layer_extra> extra;

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;
    // the indexer turns by the model's rotary kind and the layer's factors
    rodiv_rope_params   get_rope_params_indexer(const rodiv_cparams & cparams, int il) const override;
    bool                lid_k_hdmd() const override { return true; }

    struct graph;
};
