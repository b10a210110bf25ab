// Zezir16: a looped hybrid decoder. A block of layers_per_pass layers
// (Mamba-2 mixers and position-free attention, each followed by a latent
// mixture of experts) runs pass_count times with the same weights, every
// pass over caches of its own (layer j * layers_per_pass + k of the hybrid
// memory). The hidden state is n_streams values per embedding dimension
// (streams innermost); each sub-block reads a per-pass mix of the streams
// and writes its output back with per-pass coefficients. A depth memory of
// entries written after every attention layer and at the end of every pass
// is read by attention before every later layer; it lives only inside one
// graph. Routing features steer the expert routers, and a continuation
// gate computed at the end of each pass joins the later entries.
#pragma once

#include "rodiv-model.h"

#include <stdint.h>

#include <vector>

struct rodiv_hparams;

// The tensors of one layer of the block that the common layer record has
// no place for (the passes share them).
struct rodiv_zezir16_layer {
    dade_tensor * hc_attn_mix    = nullptr;  // {N, N, P}: input stream first
    dade_tensor * hc_attn_read   = nullptr;  // {N, P}
    dade_tensor * hc_attn_write  = nullptr;  // {N, P}
    dade_tensor * hc_ffn_mix     = nullptr;
    dade_tensor * hc_ffn_read    = nullptr;
    dade_tensor * hc_ffn_write   = nullptr;
    dade_tensor * pass_lora_down = nullptr;  // attention layers
    dade_tensor * pass_lora_up   = nullptr;
    dade_tensor * pass_gate      = nullptr;  // {P}
    dade_tensor * exp_embd       = nullptr;  // {R, n_expert}
};

// The model-level tensors of the depth memory, the routing features and
// the continuation gate.
struct rodiv_zezir16_memory {
    dade_tensor * stream_embd  = nullptr;
    dade_tensor * state_write  = nullptr;
    dade_tensor * meta_write   = nullptr;
    dade_tensor * entry_bias   = nullptr;  // {D, c P}: one column per write
    dade_tensor * query        = nullptr;
    dade_tensor * query_b      = nullptr;
    dade_tensor * key          = nullptr;
    dade_tensor * key_b        = nullptr;
    dade_tensor * value        = nullptr;
    dade_tensor * value_b      = nullptr;
    dade_tensor * out          = nullptr;
    dade_tensor * out_b        = nullptr;
    dade_tensor * route_state  = nullptr;
    dade_tensor * route_retr   = nullptr;
    dade_tensor * route_diff   = nullptr;
    dade_tensor * route_hist   = nullptr;
    dade_tensor * route_b      = nullptr;
    dade_tensor * stream_gate  = nullptr;
    dade_tensor * stream_gate_b = nullptr;
    dade_tensor * cont_state   = nullptr;
    dade_tensor * cont_retr    = nullptr;
    dade_tensor * cont_diff    = nullptr;
    dade_tensor * cont_route   = nullptr;
    dade_tensor * cont_b       = nullptr;
    dade_tensor * cont_out     = nullptr;
    dade_tensor * cont_out_b   = nullptr;
};

struct rodiv_model_zezir16 : rodiv_model_base {
    explicit rodiv_model_zezir16(const rodiv_model_params & params) : rodiv_model_base(params) {}

    uint32_t pass_count               = 0;
    uint32_t n_streams                = 0;
    uint32_t memory_length            = 0;  // D, the width of a memory entry
    uint32_t route_length             = 0;  // R, the width of a routing feature
    uint32_t layers_per_pass          = 0;
    float    continuation_logit_limit = 0.0f;

    rodiv_zezir16_memory             mem;
    std::vector<rodiv_zezir16_layer> zz_layers;  // layers_per_pass of them

    uint32_t            graph_nodes_per_tensor() const override { return 32; }
    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    struct graph;
};

// The pass split and the repeated layout of a file's layers: n_layer
// layers in pass_count passes, every layer with the KV heads of its
// position in the first pass and one attention layer at least; returns
// layers_per_pass and sets the recurrent flags (layers without KV heads).
// Throws the load errors with the counts and layers they name.
uint32_t rodiv_zezir16_layout(rodiv_hparams & hp, uint32_t pass_count);
