// PLaMo3: a whole-model decoder with one fused Q/K/V projection whose head
// counts and feed-forward width may differ per layer, per-head RMS norms of
// Q and K, RMS norms before and after both sub-layers and a fused SwiGLU
// block. With a window in the file, part of the layers attend through the
// window cache of the full/window pair (graph<true>), else every layer
// through one cache (graph<false>).
#pragma once

#include "rodiv-model.h"

struct rodiv_model_plamo3 : rodiv_model_base {
    explicit rodiv_model_plamo3(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    template <bool iswa> struct graph;
};

llm_type rodiv_model_plamo3_type(uint32_t n_layer);
