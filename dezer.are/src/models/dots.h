// Dots 3 note and Dots 1: two mixture-of-experts decoders of one family.
//
// dots3note absorbs its latent attention as DeepSeek-V2 does, with latent
// widths of its own on sliding-window layers. Full-attention layers attend
// only the cells a lightning indexer picks (over the indexer pair of the
// DSA memory); window layers attend densely within the window over a
// key-only cache. A sigmoid gate per head scales every attention output
// before its projection. The NextN layers of its files are never built.
// dots1 is a grouped-query decoder with per-head Q and K norms whose key
// and value heads are as many as its query heads. Both run every layer of
// the file: a model is one whole stage.
#pragma once

#include "rodiv-model.h"

struct rodiv_model_dots3note : rodiv_model_base {
    explicit rodiv_model_dots3note(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;
    rodiv_rope_params   get_rope_params(const rodiv_cparams & cparams, int il) const override;

    struct graph;
};

struct rodiv_model_dots1 : rodiv_model_base {
    explicit rodiv_model_dots1(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    struct graph;
};
