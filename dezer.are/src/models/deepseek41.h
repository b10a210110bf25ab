// DeepSeek-V4.1: DeepSeek-V4's streams and memory, with compressed rows
// made by a few kv-source layers and shared by the layers that name them,
// the top-k over them made by index-source layers and shared likewise, a
// candidate-block selection that narrows later index sources, and an
// Engram table whose rows, addressed by hashes of each token's last
// n-grams, are gated into the streams of the Engram layers.
//
// Ratios are 0 (the raw window alone), 1 (HCA: a row per token) or 2 (CSA:
// a row per two tokens); a compressed row holds the latent and, after it,
// the indexer key of the same block.
#pragma once

#include "models/deepseek4.h"

#include <map>
#include <utility>
#include <vector>

struct rodiv_ubatch;
class rodiv_kv_cache_dsv4_context;

struct rodiv_model_deepseek41 : rodiv_model_deepseek4 {
    explicit rodiv_model_deepseek41(const rodiv_model_params & params) : rodiv_model_deepseek4(params) {}

    struct engram_layer {
        dade_tensor * kv   = nullptr;  // engram_kv {heads dim, n_embd (hc + 1)}
        dade_tensor * gate = nullptr;  // engram_gate {n_embd, hc}
    };
    std::vector<engram_layer> engram_layers;
    int64_t                   engram_rows = 0;  // the table's rows the heads may address

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    void                post_load_tensors() override {}
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    // -1 for a layer without Engram, else the Engram layers below il.
    int  engram_index(int il) const;
    // The table rows of Engram layer j for every token of ubatch (heads of
    // a token together); prev holds N - 1 previous ids per token, oldest
    // first, -1 where unknown.
    void engram_hash(int j, const rodiv_ubatch & ubatch, const std::vector<int32_t> & prev,
                     std::vector<int32_t> & out) const;

    struct graph;
};

// The Engram row ids, the Engram keep weights and the candidate pins of a
// micro-batch.
class llm_graph_input_dsv41 : public llm_graph_input_i {
  public:
    llm_graph_input_dsv41(const rodiv_model_deepseek41 & model, const rodiv_kv_cache_dsv4_context * mctx) :
        debug(llm_graph_input_debug_level()), model(model), mctx(mctx) {}

    void set_input(const rodiv_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override;

    const int                    debug;
    std::vector<dade_tensor *>   engram_ids;
    dade_tensor *                engram_keep   = nullptr;
    dade_tensor *                cand_pin      = nullptr;
    bool                         cand_uses_csa = false;
    const rodiv_model_deepseek41 & model;
    const rodiv_kv_cache_dsv4_context * mctx;
};

struct rodiv_model_deepseek41::graph : rodiv_model_deepseek4::graph {
    explicit graph(const llm_graph_params & params);
    // The pieces alone over another model's V4.1 layer records (a draft's):
    // no model of this class (m41 null), the fields below empty.
    graph(const llm_graph_params & params, const rodiv_dsv4_weights & weights, no_build);

    const rodiv_model_deepseek41 * m41;
    bool                           sparse = true;

    // per build: what source layers made for the layers after them
    mutable std::vector<dade_tensor *>                   top_k_per_layer;
    mutable std::vector<dade_tensor *>                   comp_new_per_layer;
    mutable dade_tensor *                                cand_top_k  = nullptr;
    mutable int64_t                                      cand_n_comp = 0;
    mutable std::map<int, dade_tensor *>                 sorted_top_k_cache;
    mutable std::map<std::pair<int, int>, dade_tensor *> comp_k_sel_cache;
    mutable std::map<int, dade_tensor *>                 kq_mask_sel_cache;

    dade_tensor * build_engram(dade_tensor * H, dade_tensor * rows, dade_tensor * keep, int il) const;
    dade_tensor * build_attention41(llm_graph_input_dsv4 * inp, dade_tensor * cur, dade_tensor * pos,
                                    dade_tensor * cand_pin, int il) const;

  private:
    dade_tensor * build_compressor41(llm_graph_input_dsv4 * inp, dade_tensor * cur, int64_t ratio, int il) const;
    dade_tensor * build_index_top_k(dade_tensor * comp_all, const llm_graph_input_dsv4::comp_input & ci,
                                    dade_tensor * qr, dade_tensor * cur, dade_tensor * pos, dade_tensor * cand_pin,
                                    int64_t n_comp, int il) const;
    dade_tensor * join_chunks(std::vector<dade_tensor *> parts) const;
};

// Whether the DeepSeek-V4.1 sparse fast path is on: "RODIV_DSV41_SPARSE"
// unset or a non-zero number, read once per process.
bool dsv41_sparse_enabled();
