// Hunyuan V4: a mixture-of-experts decoder whose residual is held as hc
// parallel streams (hyper-connections). Every block reads a learned,
// token-dependent mix of the streams and writes its output back into each
// stream through a learned gate; a last mix collapses them before the head.
// Attention is multi-head latent attention with per-head sinks and a
// sigmoid output gate.
//
// The class is stage-aware: a stage holds a layer range and hands the next
// stage a hop row per token, the hc streams stream after stream, followed,
// when the sparse-attention indexer is on, by the encoded top-k selection of
// its last layer (high parts, then low parts, of each key position).
#pragma once

#include "models/hy-v4-graph.h"
#include "rodiv-model.h"

#include <vector>

struct dade_context;
struct dade_tensor;

// The tensors of a layer that the common layer record has no place for.
struct rodiv_hy_v4_layer : hy_v4_hc_layer {
    dade_tensor * attn_sinks = nullptr;
    dade_tensor * attn_gate  = nullptr;
};

struct rodiv_model_hy_v4 : rodiv_model_base {
    explicit rodiv_model_hy_v4(const rodiv_model_params & params) : rodiv_model_base(params) {}

    uint32_t n_hc = 0;  // residual streams

    dade_tensor * output_hc_fn    = nullptr;
    dade_tensor * output_hc_base  = nullptr;
    dade_tensor * output_hc_scale = nullptr;
    std::vector<rodiv_hy_v4_layer> hy_layers;

    rodiv_rope_params   get_rope_params_indexer(const rodiv_cparams & cparams, int il) const override;
    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;
    void                save_arch_kv(rodiv_model_saver & saver) const override;

    struct graph;
};

// The floats of a hop row: the streams, then 2 x top_k for the selection.
uint32_t rodiv_hy_v4_hop(uint32_t n_hc, uint32_t n_embd, uint32_t top_k);

// The hop tail of a selection: sel {F, T} (i32 key positions) becomes
// {2 top_k, T} f32: floor(p / 1024) then p - 1024 floor(p / 1024), each
// zero-padded from F to top_k.
dade_tensor * hy_v4_tail_encode(dade_context * ctx, dade_tensor * sel, int64_t top_k);
// The selection of a hop tail {2 top_k, T}: the first g entries of each
// part, rounded and clamped to 0-1023, joined as 1024 hi + lo and clamped
// to [0, n_pos - 1], as i32 {g, T}.
dade_tensor * hy_v4_tail_decode(dade_context * ctx, dade_tensor * tail, int64_t top_k, int64_t g, int64_t n_pos);
