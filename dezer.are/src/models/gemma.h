// The Gemma family: Gemma, Gemma 2, Gemma 3 and the EmbeddingGemma encoder.
//
// Each graph runs every layer of the file, so a model of this family is one
// whole stage: a stage over part of the layers, or one that is not the first,
// is refused at load. Without the head (not the last stage) the graph ends
// at the final norm.
#pragma once

#include "rodiv-model.h"

struct rodiv_model_gemma : rodiv_model_base {
    explicit rodiv_model_gemma(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    struct graph;
};

struct rodiv_model_gemma2 : rodiv_model_base {
    explicit rodiv_model_gemma2(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    struct graph;
};

struct rodiv_model_gemma3 : rodiv_model_base {
    explicit rodiv_model_gemma3(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    // iswa: the full and sliding-window cache pair, else one cache
    template <bool iswa> struct graph;
};

struct rodiv_model_gemma_embedding : rodiv_model_base {
    explicit rodiv_model_gemma_embedding(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    struct graph;
};

// The tensors of the family, in one order. gemma: the head is tied whatever
// the file holds (a separate head is left unread); gemma2: the Gemma layer
// with the norms after attention and after the feed-forward block; gemma3
// (and EmbeddingGemma): the Gemma 2 layer with per-head Q and K norms, an
// optional head and the two optional dense projections.
enum class rodiv_gemma_tensor_set { gemma, gemma2, gemma3 };
void rodiv_gemma_tensors(rodiv_model_base & m, rodiv_gemma_tensor_set set);
