// SmallThinker and Spark2.5: decoders over the window/full cache pair.
// SmallThinker routes ReLU-gated experts by logits read from each layer's
// input (before its norm); a file with a window runs 4096 positions on
// every layer but 0, 4, 8, ..., which attend to everything and do not
// rotate. Spark2.5 is dense: a window on the file's layers, a per-head
// sigmoid gate on the attention output and a GELU-gated feed-forward block.
// Each model is one whole stage.
#pragma once

#include "rodiv-model.h"

struct rodiv_model_smallthinker : rodiv_model_base {
    explicit rodiv_model_smallthinker(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    // iswa: the window/full cache pair (a file with a window); without a
    // window the context holds one plain cache
    template <bool iswa> struct graph;
};

struct rodiv_model_spark2_5 : rodiv_model_base {
    explicit rodiv_model_spark2_5(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    struct graph;
};

// The size labels by layer count ("?B" for counts without one).
llm_type rodiv_model_smallthinker_type(uint32_t n_layer);
llm_type rodiv_model_spark2_5_type(uint32_t n_layer);
