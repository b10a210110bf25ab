// Beam: window layers with the rotation and full layers without it whose
// queries are scaled by a smooth position temperature, chosen per layer by
// the file's pattern over the cache pair; per-head Q/K norms, a sigmoid
// gate per element of the attention output (biased per head), post norms
// on both halves and scaled residuals that keep the stream the running
// root-mean combination of every contribution; dense lead layers, then
// routed experts; the logits soft-capped when the file gives a cap.
#pragma once

#include "rodiv-model.h"

struct rodiv_model_beam : rodiv_model_base {
    explicit rodiv_model_beam(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    struct graph;
};
