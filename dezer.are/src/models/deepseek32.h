// DeepSeek-V3.2: the DeepSeek-V2 latent attention in its absorbed form with
// a lightning indexer in every layer. The indexer scores every cached cell
// for each query token and the attention reads only the indexer_top_k best
// cells; its keys live in the indexer cache beside the latent cache (the
// DSA memory). The NextN block drafts through the dense MTP graph of
// DeepSeek-V2, without an indexer. A model is one whole stage.
#pragma once

#include "rodiv-model.h"

struct rodiv_model_deepseek32 : rodiv_model_base {
    explicit rodiv_model_deepseek32(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    struct graph;
    struct graph_mtp;
};

// The keys of a sparse latent decoder after the family's expert keys: the
// ranks, the latent head sizes and the indexer's heads, width and top-k.
void rodiv_dsa_latent_keys(rodiv_model_loader & ml, rodiv_hparams & hp);

// The tensors of a sparse latent decoder: the model's, and per layer the
// latent attention, the indexer (with idx_flags added to the layer's own)
// and the dense or expert block, NextN blocks after the n_layer layers.
// Refuses, before any tensor, a file without the latent head sizes
// ("<tag> architecture requires MLA") and latent widths the graph cannot
// build from.
void rodiv_dsa_latent_tensors(rodiv_model_base & m, rodiv_model_loader & ml, const char * tag, int idx_flags);
