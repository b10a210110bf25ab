// Kokoro: a model without a sequence memory whose one stored layer (the
// tensors of block 0) runs block_count times in a row. Its input is
// factorised: the first E values of each token's embedding plus a learned
// position row of width E, layer-normed and projected up to the model
// width. The layer is post-norm with an ungated GELU block; attention runs
// over the micro-batch alone, and the token table is also the head. A
// model is one whole stage.
#pragma once

#include "rodiv-model.h"

struct rodiv_model_kokoro : rodiv_model_base {
    explicit rodiv_model_kokoro(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    // the width of the factorised input: the position table's rows, or
    // n_embd when the file has no position table (whose load then fails)
    int64_t n_embd_fact = 0;

    dade_tensor * tok_embd_proj   = nullptr;
    dade_tensor * tok_embd_proj_b = nullptr;

    struct graph;
};
