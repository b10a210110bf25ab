// GLM-DSA: a mixture-of-experts decoder with absorbed latent attention made
// sparse by a lightning indexer. Full indexer layers score every cached
// cell and keep the indexer_top_k best; the layers between them reuse the
// selection of the last full layer before them. The index heads turn in the
// normal (adjacent-pair) RoPE mode, and the indexer cache carries a key
// rotation for each full layer. The NextN block drafts through a dense MTP
// graph without the indexer. A model is one whole stage.
#pragma once

#include "rodiv-model.h"

#include <array>

struct rodiv_model_glm_dsa : rodiv_model_base {
    explicit rodiv_model_glm_dsa(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;
    rodiv_rope_params   get_rope_params_indexer(const rodiv_cparams & cparams, int il) const override;
    bool                lid_k_hdmd() const override { return true; }

    struct graph;
    struct graph_mtp;
};

// The full indexer layers a file without "attention.indexer.types" gets:
// for a training context above 1048575 tokens layers 0, 1, 2 and every
// fourth layer from 6 to 74, else every layer.
extern const std::array<uint32_t, 512> GLM_5_2_DEFAULT_INDEXER_TYPES;
