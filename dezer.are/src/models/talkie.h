// Talkie and tiny-voca, two small whole-model architectures. Talkie: a
// decoder whose norms carry no weights, whose query heads carry one learned
// gain each, whose every layer adds back the normed input embedding scaled
// by a learned scalar, and whose logits are multiplied by a fixed scale.
// tiny-voca: a layer-norm transformer without a KV cache whose feed-forward
// input first passes a depthwise convolution over the neighbouring tokens of
// the same sequence, found inside the micro-batch by its own graph input.
#pragma once

#include "rodiv-graph.h"
#include "rodiv-model.h"

#include <vector>

struct rodiv_model_talkie : rodiv_model_base {
    explicit rodiv_model_talkie(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    // each layer's "layer_output_scale" {1}: the weight of the embedding skip
    std::vector<dade_tensor *> layer_output_scale;

    struct graph;
};

struct rodiv_model_tiny_voca : rodiv_model_base {
    explicit rodiv_model_tiny_voca(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    struct graph;
};

llm_type rodiv_talkie_type(uint32_t n_layer);

// The neighbour rows of tiny-voca's convolution: for token i and tap j of K
// the row of the token of the same sequence at position pos(i) + j - (K-1)/2
// (the division truncating toward zero), or n_tokens (the zero row the graph
// appends) when the micro-batch holds none. Never reusable: the rows are
// the micro-batch's.
struct llm_graph_input_tiny_voca_conv : llm_graph_input_i {
    explicit llm_graph_input_tiny_voca_conv(int64_t k) : k(k) {}

    void set_input(const rodiv_ubatch * ubatch) override;

    // the indices for the micro-batch, K per token, as set_input writes them
    static std::vector<int32_t> indices(const rodiv_ubatch & ubatch, int64_t k);

    dade_tensor * idx = nullptr;  // i32 [K x n_tokens]
    int64_t       k   = 0;
};
