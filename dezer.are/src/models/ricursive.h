// Ricursive: interleaved sliding-window and global attention layers over
// the window/full cache pair, in which only the window layers rotate; per-
// head Q/K norms, an optional per-channel gate of the attention output, an
// optional value residual mixing the input embedding into the value
// projection's input, norms after the attention and the feed-forward
// block, and a SwiGLU block clamped per layer. A model is one whole stage.
#pragma once

#include "rodiv-model.h"

#include <array>

struct rodiv_model_ricursive : rodiv_model_base {
    explicit rodiv_model_ricursive(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;
    void                save_arch_kv(rodiv_model_saver & saver) const override;

    // the SwiGLU limit of each layer ("swiglu_clamp"; 0: the plain SwiGLU)
    std::array<float, RODIV_MAX_LAYERS> swiglu_clamp{};
    // each layer's "attn_vres_lambda" (one number), null without one
    std::vector<dade_tensor *> vres_lambda;

    struct graph;
};

llm_type rodiv_ricursive_type(uint32_t n_layer);
