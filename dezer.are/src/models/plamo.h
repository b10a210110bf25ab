// The PLaMo family. PLaMo: a decoder whose attention and feed-forward
// branches run in parallel from one RMS norm. PLaMo 2: a hybrid whose
// layers with no KV heads are recurrent, with a Mamba-2 style mixer of its
// own (one B/C group shared by every head, RMS-normalised B, C and dt, no
// convolution bias), and whose other layers attend with a fused Q/K/V
// projection and per-head Q/K norms; every layer wraps its mixer and its
// feed-forward block in norms before and after. Both run every layer and
// the head whatever layer range a stage names.
#pragma once

#include "rodiv-model.h"

struct rodiv_model_plamo : rodiv_model_base {
    explicit rodiv_model_plamo(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;
    bool                stage_uses_weights(int, int, int) const override { return true; }
};

struct rodiv_model_plamo2 : rodiv_model_base {
    explicit rodiv_model_plamo2(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;
    bool                stage_uses_weights(int, int, int) const override { return true; }
};

// The width of PLaMo 2's time-step input: n_embd / 16, at least 64.
int64_t rodiv_plamo2_dt_dim(int64_t n_embd);
// The size labels of PLaMo (plamo2 false) and PLaMo 2 files.
llm_type rodiv_plamo_type(uint32_t n_layer, uint32_t n_embd, bool plamo2);
