// Granite switch: a dense Granite decoder whose every layer projection
// carries a bank of low-rank adapters, one chosen per token by the model.
// An activation token is embedded as its substitute and writes its adapter
// number into a one-head router layer placed after the regular layers; the
// router attends over that layer's cache, so every later token of the same
// sequence (in later batches too) reads the mean of the adapter numbers in
// view, clamped and rounded, as its adapter. Adapter 0 is the state before
// any activation token.
#pragma once

#include "rodiv-graph.h"
#include "rodiv-model.h"

#include <array>
#include <cstdint>
#include <unordered_map>
#include <vector>

struct rodiv_model_granite_switch : rodiv_model_base {
    explicit rodiv_model_granite_switch(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;
    // every layer runs whatever stage range the context names, the router
    // layer past n_layer too, so its cache rows always exist
    bool stage_uses_weights(int, int, int) const override { return true; }

    // the projections that carry adapters, in the order of `lora` below
    enum proj { q, k, v, o, gate, up, down, n_proj };
    struct lora_pair {
        dade_tensor * a = nullptr;  // {n_in, rank, A + 1}
        dade_tensor * b = nullptr;  // {rank, n_out, A + 1}
    };

    uint32_t                                     n_adapters = 0;
    uint32_t                                     lora_rank  = 0;
    float                                        router_gain = 15.0f;
    std::unordered_map<int32_t, int32_t>         activation;    // token -> adapter number 1..A
    std::unordered_map<int32_t, int32_t>         substitution;  // token -> substitute token
    std::vector<std::array<lora_pair, n_proj>>   lora;          // per regular layer

    struct graph;
};

// The four per-token inputs of the router: the token (its substitute for an
// activation token), the router key (+gain for an activation token, -gain
// otherwise), the router value (its adapter number, else 0) and the query
// (1). Never reused: the graph is rebuilt for every batch.
struct llm_graph_input_switch : llm_graph_input_i {
    explicit llm_graph_input_switch(const rodiv_model_granite_switch & model) : model(model) {}

    void set_input(const rodiv_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override {
        (void) params;
        return false;
    }

    const rodiv_model_granite_switch & model;
    dade_tensor *                      tokens = nullptr;  // i32 [n_tokens]
    dade_tensor *                      key    = nullptr;  // f32 [n_tokens]
    dade_tensor *                      value  = nullptr;  // f32 [n_tokens]
    dade_tensor *                      query  = nullptr;  // f32 [n_tokens]
};
