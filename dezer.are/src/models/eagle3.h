// EAGLE-3: a one-layer draft decoder fed by the hidden states of three
// target layers. The fusion graph (the context encoding) projects a row of
// the three joined target features to the draft's width; the decoder graph
// takes per position a token id and such a feature row g (a fused row, or
// the pre-norm state of an earlier decoder step), attends over the token's
// normed embedding joined with the normed g, and returns its pre-norm state
// (the next-n rows, fed back as the next step's g) and logits. The token
// table and head are the draft's own when it has them, else the target's.
#pragma once

#include "rodiv-model.h"

#include <vector>

struct rodiv_model_eagle3 : rodiv_model_base {
    explicit rodiv_model_eagle3(const rodiv_model_params & params) : rodiv_model_base(params) {}

    bool norm_before_residual = false;
    bool norm_before_fc       = false;

    dade_tensor * d2t      = nullptr;  // I64 {n_draft_vocab}: draft id -> target id
    std::vector<int64_t> d2t_ids;
    dade_tensor * fc       = nullptr;  // {3 n_target, n_embd}
    dade_tensor * enc_norm = nullptr;  // enc.output_norm {3 n_target}, with norm_before_fc

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    void                post_load_tensors() override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    template <bool enc> struct graph;
};
