// MiMo2: a decoder of sliding-window and full-attention layers over the
// cache pair, with per-head attention sinks, an optional scale of every
// attention output, and per layer either a dense SwiGLU block or sigmoid-
// routed experts (experts win when the layer has both). The file ends in
// one or more multi-token-prediction layers; an MTP context runs the one
// that its nextn_layer_offset names, fed the trunk's next-token rows (the
// hidden rows before the output norm). The model runs every main layer in
// one stage.
#pragma once

#include "rodiv-model.h"

struct rodiv_model_mimo2 : rodiv_model_base {
    explicit rodiv_model_mimo2(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    struct graph;
    struct graph_mtp;
};

// "310B.A15B" for 48 main layers, else "?B".
llm_type rodiv_model_mimo2_type(uint32_t n_layer_main);
