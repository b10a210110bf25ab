// Zaved and Mellum: expert decoders with per-head Q/K norms before the
// rotation in every layer.
//
// Zaved always attends within a window on the layers its pattern marks and
// rotates only those; the full-attention layers turn nothing. Its expert
// SwiGLU is clamped per layer when the file gives a limit. Mellum has an
// optional window (every fourth layer full by default), rotates its window
// layers without the context's extension, exposes the final-norm rows as
// next-token rows and keeps one MTP layer after its main layers, which an
// MTP context runs fed those rows. Both run every layer in one stage.
#pragma once

#include "rodiv-model.h"

struct rodiv_model_zaved : rodiv_model_base {
    explicit rodiv_model_zaved(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    struct graph;
};

struct rodiv_model_mellum : rodiv_model_base {
    explicit rodiv_model_mellum(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    rodiv_rope_params   get_rope_params(const rodiv_cparams & cparams, int il) const override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    // iswa: the window type is standard (the full/sliding-window cache pair)
    template <bool iswa> struct graph;
    template <bool iswa> struct graph_mtp;
};

// The size labels: Zaved "20B" for 24 layers, Mellum "12B.A2.5B" for 28.
llm_type rodiv_model_zaved_type(llm_arch arch, uint32_t n_layer);
