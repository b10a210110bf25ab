// GLM-5-next: a hybrid mixture-of-experts decoder whose residual is four
// hyper-connection streams. A layer without key/value heads is a KDA layer
// (a gated delta-rule recurrence fed by three short convolutions); the
// others are DSA layers: latent attention without rotary positions over
// the key cells an indexer picks through pooled keys, each complete group
// of kpool tokens of a sequence pooled once into one key. Full indexer
// layers pick; shared ones reuse the last pick. A NextN block drafts
// through its own graph. The class is a whole-model one.
#pragma once

#include "models/delta-net-base.h"
#include "models/hy-v4-graph.h"
#include "rodiv-model.h"

#include <utility>
#include <vector>

class rodiv_memory_hybrid_idx_context;

// The tensors of a layer that the common record has no place for.
struct rodiv_glm5_next_layer : hy_v4_hc_layer {
    dade_tensor * ssm_f_b                 = nullptr;  // {d_head, n_kda}
    dade_tensor * ssm_g_b                 = nullptr;  // {d_head, n_kda}
    dade_tensor * indexer_compressor_gate = nullptr;  // {n_embd, dI}
    dade_tensor * indexer_compressor_ape  = nullptr;  // {dI, kpool}
};

struct rodiv_model_glm5_next : rodiv_model_base {
    explicit rodiv_model_glm5_next(const rodiv_model_params & params) : rodiv_model_base(params) {}

    std::vector<rodiv_glm5_next_layer> g5_layers;

    uint32_t            graph_nodes_per_tensor() const override { return 32; }
    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    struct llm_graph_input_kpool;
    struct graph;
    struct graph_mtp;
};

// Selected cells per token: kpool cells of each picked pool, plus the
// kpool - 1 cells of the token's trailing partial pool with the tail on.
uint32_t rodiv_glm5_next_n_sel(uint32_t top_k, uint32_t kpool, bool tail, uint32_t n_pool);

// The key-pool input: the indexer cells the micro-batch writes, the pooled
// keys a token scores, the cells behind each and the tail, and the pools
// the micro-batch completes.
struct rodiv_model_glm5_next::llm_graph_input_kpool : llm_graph_input_i {
    explicit llm_graph_input_kpool(const rodiv_memory_hybrid_idx_context * mctx);

    void set_input(const rodiv_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override;

    dade_tensor * k_idxs        = nullptr;  // i64 {T}
    dade_tensor * pool_cells    = nullptr;  // i32 {n_pool}
    dade_tensor * pool_idxs     = nullptr;  // i32 {P, n_pool}
    dade_tensor * pool_mask     = nullptr;  // f16 {n_pool, T}
    dade_tensor * tail_idxs     = nullptr;  // i32 {P - 1, T}
    dade_tensor * sel_mask      = nullptr;  // f32 {n_sel, 1, 1, T}; null with the fused top-k mask
    dade_tensor * new_pool_idxs = nullptr;  // i32 {P n_new}
    dade_tensor * new_pool_rep  = nullptr;  // i64 {n_new}

    const rodiv_memory_hybrid_idx_context * mctx = nullptr;

    uint32_t P     = 0;
    uint32_t n_new = 1;
    int32_t  n_sel = 0;
    uint32_t n_kv  = 0;
};

struct rodiv_model_glm5_next::graph : llm_build_delta_net_base {
    explicit graph(const llm_graph_params & params);
    struct no_build {};
    graph(const llm_graph_params & params, no_build);

    const rodiv_model_glm5_next & g5;
    const int64_t                 hc;

    struct hc_block {
        dade_tensor * inp  = nullptr;  // {n_embd, T}
        dade_tensor * post = nullptr;  // {hc, T}
        dade_tensor * comb = nullptr;  // {hc, hc, T}
    };

    // -- hyper-connections --
    dade_tensor * build_hc_mean(dade_tensor * H) const;
    dade_tensor * build_hc_pre(dade_tensor * x, dade_tensor * pre, int il) const;
    hc_block      build_hc_pre(dade_tensor * x, dade_tensor * fn, dade_tensor * scale, dade_tensor * base,
                               int il) const;
    dade_tensor * build_hc_sinkhorn(dade_tensor * logits, int il) const;
    dade_tensor * build_hc_post(dade_tensor * x, dade_tensor * residual, dade_tensor * post, dade_tensor * comb,
                                int il) const;

    // -- KDA layers --
    dade_tensor * build_kda_layer(dade_tensor * cur, const rodiv_layer & layer, llm_graph_input_rs * inp_rs,
                                  int64_t d_conv, int64_t d_head, int64_t n_head, int64_t n_kda,
                                  int64_t n_seq_tokens, int64_t n_seqs, int il) const;

    // -- pooled-key selection and DSA layers --
    llm_graph_input_kpool * build_inp_kpool(const rodiv_memory_hybrid_idx_context * mctx) const;
    dade_tensor * build_kpool_select(dade_tensor * x, dade_tensor * q_resid, const rodiv_layer & layer,
                                     const rodiv_memory_hybrid_idx_context * mctx, llm_graph_input_kpool * inp_kpool,
                                     int il) const;
    // The layer output {n_embd, T} and the selection mask it used.
    std::pair<dade_tensor *, dade_tensor *> build_dsa_layer(dade_tensor * x, const rodiv_layer & layer,
                                                            const rodiv_memory_hybrid_idx_context * mctx,
                                                            llm_graph_input_attn_k * inp_attn,
                                                            llm_graph_input_kpool * inp_kpool, dade_tensor * sel,
                                                            int il) const;
    // The dense or expert feed-forward of layer il ("ffn_moe_out", "ffn_shexp").
    dade_tensor * build_ffn_block(dade_tensor * cur, const rodiv_layer & layer, const char * pfx, int il) const;
};

struct rodiv_model_glm5_next::graph_mtp : rodiv_model_glm5_next::graph {
    explicit graph_mtp(const llm_graph_params & params);
};
