// gpt-oss: an expert decoder whose layers alternate between sliding-window
// and full attention over the cache pair, each head with a learned sink
// logit that takes part in the soft-max without a value; the router and
// every expert product carry biases, the experts use the clamped OAI
// SwiGLU, and the chosen experts' weights are a soft-max over their logits
// alone. The graph records each layer's input and hands the final hidden
// rows on as next-token rows. A model is one whole stage.
#pragma once

#include "rodiv-model.h"

struct rodiv_model_openai_moe : rodiv_model_base {
    explicit rodiv_model_openai_moe(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    struct graph;
};

// OpenELM: head counts and feed-forward widths that change from layer to
// layer, one fused Q/K/V projection, per-head Q/K norms and the head tied to
// the token table whatever the file holds.
struct rodiv_model_openelm : rodiv_model_base {
    explicit rodiv_model_openelm(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    struct graph;
};

// Orion: the standard decoder layer with layer norms of weight and bias in
// place of RMS norms.
struct rodiv_model_orion : rodiv_model_base {
    explicit rodiv_model_orion(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    struct graph;
};

// The size labels by layer count (gpt-oss, openelm, orion; "?B" otherwise).
llm_type rodiv_model_oai_elm_orion_type(llm_arch arch, uint32_t n_layer);
