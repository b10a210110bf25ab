// Mamba and Mamba2: pure state-space language models. Every layer is a
// pre-norm Mamba mixer (Mamba-1 or Mamba-2) with a residual connection;
// there is no attention and no feed-forward block, and a sequence's whole
// memory is its convolution columns and scan states in the recurrent
// memory, which do not grow with the sequence. Both classes run every layer
// and the head whatever layer range a stage names.
#pragma once

#include "rodiv-model.h"

struct rodiv_model_mamba : rodiv_model_base {
    explicit rodiv_model_mamba(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;
    bool                stage_uses_weights(int, int, int) const override { return true; }
};

struct rodiv_model_mamba2 : rodiv_model_base {
    explicit rodiv_model_mamba2(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;
    bool                stage_uses_weights(int, int, int) const override { return true; }
};

// The size label of a Mamba (mamba2 false) or Mamba2 file by layer count
// and width.
llm_type rodiv_mamba_type(uint32_t n_layer, uint32_t n_embd, bool mamba2);
