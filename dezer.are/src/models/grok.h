// Grok: GELU experts with an optional dense GELU branch averaged into
// their output, RMS norms after the attention output and after the
// feed-forward block, tanh-capped attention scores, and scaled logits that
// a final cap bounds when the file gives one. Its scale keys carry
// architecture defaults that hold when the file leaves them out.
#pragma once

#include "rodiv-model.h"

struct rodiv_model_grok : rodiv_model_base {
    explicit rodiv_model_grok(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    struct graph;
};
