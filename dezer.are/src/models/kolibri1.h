// Kolibri-1: a decoder over the window/full cache pair whose window
// layers alone rotate (at the file's trained base and scale, whatever the
// context asks), with per-head Q/K RMS norms, RMS norms after attention
// and after the feed-forward block, and on every layer routed experts plus
// one shared expert; experts are chosen by their raw router logits plus a
// per-expert bias and weighted by the gating of the unbiased logits.
#pragma once

#include "rodiv-model.h"

struct rodiv_model_kolibri1 : rodiv_model_base {
    explicit rodiv_model_kolibri1(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    struct graph;
};
