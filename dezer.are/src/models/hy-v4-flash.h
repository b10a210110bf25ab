// Hunyuan V4 Flash: the hyper-connection decoder of hy_v4 over a hybrid
// stack of sliding-window and full latent-attention layers, with key-pool
// sparse attention on the indexer layers, latent experts, Engram rows (n-gram
// hashes of each token and its predecessors selecting rows of a large
// table) mixed into the streams, and a next-token-prediction block.
//
// The class is stage-aware: a stage holds a layer range and hands the next
// stage every stream of every token (n_hc x n_embd floats). The Engram table
// lives in the model only for a whole-model load; stages read it from part
// files that the stage library mounts (hy-v4-flash-engram.h).
//
// The graph is built in several files: the class and the layer graph
// (hy-v4-flash.cpp, hy-v4-flash-graph.cpp), the latent attention and the
// key-pool selection (hy-v4-flash-attn.cpp), the Engram inputs
// (hy-v4-flash-inputs.cpp) and the Engram and latent expert blocks
// (hy-v4-flash-blocks.cpp). The helpers they share are members of
// graph_base, which both graphs derive from.
#pragma once

#include "models/hy-v4-flash-hash.h"
#include "models/hy-v4-graph.h"

#include "rodiv-graph-context.h"
#include "rodiv-model.h"

#include <stdint.h>

#include <vector>

struct dade_tensor;
class rodiv_memory_idx_iswa_context;
class rodiv_kv_cache_context;

// The tensors of a layer that the common layer record has no place for.
struct rodiv_hy_v4_flash_layer : hy_v4_hc_layer {
    dade_tensor * attn_sinks = nullptr;

    // the key-pool compressor of an indexer layer
    dade_tensor * indexer_compressor_value = nullptr;
    dade_tensor * indexer_compressor_gate  = nullptr;
    dade_tensor * indexer_compressor_ape   = nullptr;
    dade_tensor * indexer_compressor_norm  = nullptr;

    // the Engram block of an Engram layer
    dade_tensor * engram_kv          = nullptr;
    dade_tensor * engram_kv_b        = nullptr;
    dade_tensor * engram_gate        = nullptr;
    dade_tensor * engram_lookup_norm = nullptr;
    dade_tensor * engram_pre_gamma   = nullptr;
    dade_tensor * engram_hc_scale    = nullptr;

    // the latent projections around the routed experts
    dade_tensor * ffn_routed_down = nullptr;
    dade_tensor * ffn_routed_up   = nullptr;
};

// Besides its own records the class keeps, in the common layer record:
// attn_norm, wq_a, attn_q_a_norm, wq_b, wkv_a_mqa, attn_kv_a_norm, wk_b,
// wv_b, wo, attn_gate, attn_post_norm ("post_attention_norm"), ffn_norm,
// ffn_post_norm ("post_ffw_norm"), the indexer's attn_k, k_norm, attn_q_b
// and proj, the dense and expert feed-forward weights and the NextN
// block's eh_proj, enorm, hnorm and shared_head_norm.
struct rodiv_model_hy_v4_flash : rodiv_model_base {
    explicit rodiv_model_hy_v4_flash(const rodiv_model_params & params);

    uint32_t        n_hc = 0;  // residual streams
    hyf_engram_meta engram;    // checked Engram metadata (all zero without Engram layers)

    dade_tensor * output_hc_fn    = nullptr;
    dade_tensor * output_hc_base  = nullptr;
    dade_tensor * output_hc_scale = nullptr;
    std::vector<rodiv_hy_v4_flash_layer> flash_layers;  // one per layer of the file

    // Floats per token between stages: every stream.
    uint32_t hop() const { return n_hc * uint32_t(hparams.n_embd); }

    uint32_t            graph_nodes_per_tensor() const override { return 32; }
    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    // The module of layer il; -1 without Engram heads or off an Engram layer.
    int  engram_index(int il) const;
    // ids: the current token, then the tokens 1 .. n - 1 positions back (-1
    // unknown); H rows and weights of the module.
    void engram_hash_window(int module, const int32_t * ids, int32_t * rows, float * weights) const;
    // H x n_tokens rows and weights of the micro-batch; prev holds n - 1
    // preceding ids per token, oldest first.
    void engram_hash(int module, const rodiv_ubatch & ubatch, const int32_t * prev, std::vector<int32_t> & rows,
                     std::vector<float> & weights) const;

    struct llm_graph_input_kpool;
    struct graph_base;
    struct graph;
    struct graph_mtp;
};

// The key-pool input of an indexer model: where the micro-batch's
// compressor rows go, which pooled keys a token scores, the cells behind
// each pooled key and the tail, and the new groups the micro-batch
// completes.
struct rodiv_model_hy_v4_flash::llm_graph_input_kpool : llm_graph_input_i {
    explicit llm_graph_input_kpool(const rodiv_memory_idx_iswa_context * memory) : memory(memory) {}

    void set_input(const rodiv_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override;

    dade_tensor * k_idxs       = nullptr;  // index-cache cells of the micro-batch's compressor rows
    dade_tensor * pool_ids     = nullptr;  // i32 {n_kpool}
    dade_tensor * pool_cells   = nullptr;  // i32 {P, n_kpool}
    dade_tensor * pool_mask    = nullptr;  // f16 {n_kpool, T}
    dade_tensor * tail_cells   = nullptr;  // i32 {P, T} with the tail group, {P - 1, T} without
    dade_tensor * sel_mask     = nullptr;  // f32 {n_sel, 1, 1, T}; null with the fused top-k mask
    dade_tensor * key_gate_ids = nullptr;  // i32 {P n_new}
    dade_tensor * scatter_ids  = nullptr;  // i64 {n_new}
    dade_tensor * new_pos      = nullptr;  // i32 {n_new}

    const rodiv_memory_idx_iswa_context * memory = nullptr;

    uint32_t n_new = 1;
    uint32_t n_sel = 0;
    uint32_t n_kv  = 0;
};

// The graph helpers both graphs share.
struct rodiv_model_hy_v4_flash::graph_base : llm_graph_context {
    explicit graph_base(const llm_graph_params & params);

    const rodiv_model_hy_v4_flash & hyf;
    const int64_t                   hc;  // streams

    struct hc_mix {
        dade_tensor * inp  = nullptr;  // the block's input {n_embd, T}
        dade_tensor * post = nullptr;  // the post gates {hc, T}
    };

    // Engram rows and weights of the graph, indexed by module; empty (or
    // null entries) where the graph holds none.
    std::vector<dade_tensor *> engram_rows;     // {D, H, T}
    std::vector<dade_tensor *> engram_weights;  // {H T}

    // -- hyper-connections --
    hc_mix        build_hc_pre(dade_tensor * x, dade_tensor * fn, dade_tensor * scale, dade_tensor * base,
                               int il) const;
    dade_tensor * build_hc_reduce(dade_tensor * x, dade_tensor * w, int il) const;
    dade_tensor * build_hc_post(dade_tensor * y, dade_tensor * x, dade_tensor * post, int il) const;
    dade_tensor * build_hc_head(dade_tensor * x, dade_tensor * fn, dade_tensor * scale, dade_tensor * base) const;

    // -- latent attention and key-pool selection --
    llm_graph_input_kpool * build_inp_kpool(const rodiv_memory_idx_iswa_context * memory) const;
    // x {dim, heads, T}: the first dim - n_rot values pass, the last n_rot turn.
    dade_tensor * build_indexer_rope(dade_tensor * x, dade_tensor * pos, int64_t dim, int il, float freq_base) const;
    // The selection mask {n_kv, T} of layer il.
    dade_tensor * build_kpool_select(dade_tensor * cur, dade_tensor * q_resid, dade_tensor * pos, float freq_base,
                                     const rodiv_memory_idx_iswa_context * memory, llm_graph_input_kpool * kpool,
                                     int il) const;
    // The attention output {n_embd, T} of layer il; memory and kpool may be null.
    dade_tensor * build_attention(llm_graph_input_attn_k_iswa * attn_inp, dade_tensor * cur, dade_tensor * pos,
                                  const rodiv_memory_idx_iswa_context * memory, llm_graph_input_kpool * kpool,
                                  int il) const;

    // -- Engram input and block, latent experts --
    // The Engram input of the graph by its creation rules, filling
    // engram_rows and engram_weights. cache is the full-attention cache
    // context of the attention input, null when the graph has none (an
    // empty layer range); [il_start, il_end) is the graph's layer range.
    void          build_inp_engram(const rodiv_kv_cache_context * cache, int il_start, int il_end);
    // x {n_embd, hc, T} plus the Engram delta of the layer's rows.
    dade_tensor * build_engram(dade_tensor * x, dade_tensor * rows, dade_tensor * weights, int il) const;
    // The routed experts (through the latent projections when the layer has
    // them) plus the shared experts: {n_embd, T}.
    dade_tensor * build_latent_moe(dade_tensor * x, int il) const;
};

// A stage's layer range on hyper-connection streams, ending in hop rows or
// in the head and the logits.
struct rodiv_model_hy_v4_flash::graph : graph_base {
    explicit graph(const llm_graph_params & params);
};

// One next-token-prediction block: drafts the token after the main model's
// last hidden row.
struct rodiv_model_hy_v4_flash::graph_mtp : graph_base {
    explicit graph_mtp(const llm_graph_params & params);
};
