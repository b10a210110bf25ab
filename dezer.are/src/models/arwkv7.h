// ARWKV-7: the RWKV-7 time mix in place of attention inside an RMS-norm
// decoder with a SwiGLU feed-forward block. Each layer keeps one
// token-shift row (the last normed time-mix input) and one H x H WKV-7
// state per head per sequence in the recurrent memory; the output gate and
// the group-norm affine are optional. The whole model runs in one stage.
#pragma once

#include "rodiv-model.h"

struct rodiv_model_arwkv7 : rodiv_model_base {
    explicit rodiv_model_arwkv7(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;
};
