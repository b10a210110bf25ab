// SenseNova-U1: the language model of a multimodal model whose tokens carry
// a temporal and two spatial positions. Qwen3-like whole-model layers, but
// each half of every Q and K head is RMS-normed on its own, the first half
// turns by the temporal position and the two remaining quarters by the two
// spatial ones, at a base of their own. Its position input gives text
// tokens their sequence position as the temporal one and 0 as both spatial
// ones; embedding rows keep the planes the caller gives.
#pragma once

#include "rodiv-graph.h"
#include "rodiv-model.h"

struct rodiv_model_sensenova_u1 : rodiv_model_base {
    explicit rodiv_model_sensenova_u1(const rodiv_model_params & params) : rodiv_model_base(params) {}

    // the frequency base of the two spatial sections
    float rope_freq_base_spatial = 0.0f;

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    struct graph;
};

// The position planes of a micro-batch, plane-major (every token's plane 0,
// then plane 1, ...): a batch of token ids gets its positions in plane 0
// and zeros in the others, a batch of embedding rows its own planes.
struct llm_graph_input_pos_sensenova_u1 : llm_graph_input_i {
    void set_input(const rodiv_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override;

    dade_tensor *  pos    = nullptr;  // i32 [n_tokens * planes]
    const uint32_t planes = 4;
};

llm_type rodiv_model_sensenova_u1_type(uint32_t n_layer);
