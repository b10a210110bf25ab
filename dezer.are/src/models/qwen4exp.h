// Qwen4exp: a hybrid decoder whose residual is n_hc hyper-connection
// streams mixed by low-rank gates before every block and recombined after
// it; most blocks are gated delta-net layers, every few a gated attention
// layer whose keys may be narrowed to the best pooled-key groups, every
// block ends in a (latent) mixture of experts with a gated shared expert,
// one delta-net block takes a per-layer embedding (PLE) looked up from token
// n-grams, and one NextN block follows the main blocks.
//
// The class is stage-aware: a stage holds a block range and hands the next
// one every stream of every token (n_hc x n_embd floats). The PLE table
// lives in the model only for a whole-model load; a split reads its rows
// from part files that the stage library mounts (qwen4exp-ple.h), and the
// first stage applies the PLE of every PLE block, its own or a later one.
#pragma once

#include "rodiv-model.h"

#include <stdint.h>

#include <vector>

// The tensors of a block that the common layer record has no place for.
struct rodiv_qwen4exp_layer {
    // the hyper-connection mixes before the attention and the expert block:
    // norm {n_embd, n_hc}, up {R, n_embd n_hc}, and either the fused
    // down_inject {n_embd n_hc, R + n_hc} or down {n_embd n_hc, R} with
    // inject {n_embd n_hc, n_hc}
    dade_tensor * hc_attn_norm        = nullptr;
    dade_tensor * hc_attn_up          = nullptr;
    dade_tensor * hc_attn_down        = nullptr;
    dade_tensor * hc_attn_inject      = nullptr;
    dade_tensor * hc_attn_down_inject = nullptr;
    dade_tensor * hc_ffn_norm         = nullptr;
    dade_tensor * hc_ffn_up           = nullptr;
    dade_tensor * hc_ffn_down         = nullptr;
    dade_tensor * hc_ffn_inject       = nullptr;
    dade_tensor * hc_ffn_down_inject  = nullptr;

    // the pooled-key indexer of an attention block
    dade_tensor * indexer_q_proj = nullptr;
    dade_tensor * indexer_k_proj = nullptr;
    dade_tensor * indexer_q_norm = nullptr;
    dade_tensor * indexer_k_norm = nullptr;

    // the PLE block
    dade_tensor * ple_key        = nullptr;
    dade_tensor * ple_value      = nullptr;
    dade_tensor * ple_norm_key   = nullptr;
    dade_tensor * ple_norm_query = nullptr;
    dade_tensor * ple_norm_conv  = nullptr;
    dade_tensor * ple_conv1d     = nullptr;

    // the latent experts: each expert's group, and its optional input scale
    dade_tensor * ffn_latent_group    = nullptr;
    dade_tensor * ffn_latent_in_scale = nullptr;

    // the NextN block's stream norm and head mix
    dade_tensor * nextn_hnorm        = nullptr;
    dade_tensor * nextn_hc_head_norm = nullptr;
    dade_tensor * nextn_hc_head_down = nullptr;
    dade_tensor * nextn_hc_head_up   = nullptr;
};

// The PLE settings as read and checked.
struct rodiv_qwen4exp_ple {
    uint32_t                n_gram     = 0;  // N
    uint32_t                per_gram   = 0;  // heads per n-gram order
    uint32_t                n_head     = 0;  // H_p = (N - 1) per_gram
    uint32_t                width      = 0;  // W
    uint32_t                conv       = 0;  // K_p
    uint32_t                eos_token  = 0;
    uint32_t                img_token  = 0;  // the eos token when the file gives 0
    std::vector<uint64_t>   multipliers;     // N or more
    std::vector<uint32_t>   offsets, sizes;  // per head

    // The rows the heads need: the largest offset + size (0 without heads).
    int64_t rows_needed() const;
};

struct rodiv_model_qwen4exp : rodiv_model_base {
    explicit rodiv_model_qwen4exp(const rodiv_model_params & params) : rodiv_model_base(params) {}
    // A later model at this address must not find this one's mounted parts.
    ~rodiv_model_qwen4exp() override;

    uint32_t           n_hc    = 0;  // streams
    uint32_t           hc_rank = 0;  // R
    uint32_t           kpool   = 0;  // the common compress ratio; 0: full attention
    rodiv_qwen4exp_ple ple;

    dade_tensor * output_hc_norm = nullptr;
    dade_tensor * output_hc_down = nullptr;
    dade_tensor * output_hc_up   = nullptr;
    std::vector<rodiv_qwen4exp_layer> q4_layers;  // one per block of the file

    // Floats per token between stages: every stream.
    uint32_t hop() const { return n_hc * uint32_t(hparams.n_embd); }

    uint32_t            graph_nodes_per_tensor() const override { return 32; }
    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;
};
