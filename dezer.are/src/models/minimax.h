// The MiniMax family. MiniMax-01: a hybrid decoder whose layers are mostly
// lightning attention (linear attention with a per-head exponential decay,
// one head_dim x head_dim state per head and sequence in the recurrent part
// of the hybrid memory) and every full_attention_interval-th layer softmax
// attention over its KV part; every layer ends in routed experts, and both
// residuals add the normalised layer input times a constant scale.
// MiniMax-M2: a decoder of routed experts in every layer whose Q and K are
// RMS-normalised over their full width (all heads together) before RoPE.
// MiniMax-M3: leading dense layers, then routed experts with a shared
// expert, SwiGLU-OAI throughout, Q and K normed per head; on its indexer
// layers MSA, a block-sparse attention: a per-layer indexer scores every
// block of B positions for each query token and KV head, the best blocks
// and the token's local blocks are kept, and flash attention reads only
// their cells. MSA needs flash attention and a KV stream per sequence;
// without them every layer attends densely (one warning per process).
#pragma once

#include "rodiv-graph.h"
#include "rodiv-model.h"

#include <vector>

struct rodiv_model_minimax_01 : rodiv_model_base {
    explicit rodiv_model_minimax_01(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;
    uint32_t            graph_nodes_per_tensor() const override { return 32; }
};

struct rodiv_model_minimax_m2 : rodiv_model_base {
    explicit rodiv_model_minimax_m2(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;
};

struct rodiv_model_minimax_m3 : rodiv_model_base {
    explicit rodiv_model_minimax_m3(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;
    uint32_t            graph_nodes_per_tensor() const override { return 32; }

    // the indexer of one layer (null on layers without one)
    struct indexer {
        dade_tensor * q_proj = nullptr;  // {n_embd, Dk Hd}
        dade_tensor * k_proj = nullptr;  // {n_embd, Dk}
        dade_tensor * q_norm = nullptr;  // {Dk}
        dade_tensor * k_norm = nullptr;  // {Dk}
    };
    std::vector<indexer> indexers;

    int32_t block_size   = 0;  // B
    int32_t top_k        = 0;
    int32_t local_blocks = 0;  // Lb
};

class rodiv_kv_cache_msa_context;

// The position bookkeeping of the MSA layers of one micro-batch (n_pos_pad
// = the memory's position space rounded up to whole blocks).
struct llm_graph_input_msa : llm_graph_input_i {
    void set_input(const rodiv_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override;

    dade_tensor * block_bias   = nullptr;  // f32 [n_blocks, n_tokens]: +1e30 on each token's local blocks
    dade_tensor * pos_mask     = nullptr;  // f32 [n_pos_pad, n_tokens]: 0 where visible, -inf elsewhere
    dade_tensor * pos_slot     = nullptr;  // i32 [n_pos_pad, ns]: the cell of each position
    dade_tensor * pos_slot_f32 = nullptr;  // f32 [n_pos_pad, ns]: the same (decode form)
    dade_tensor * cell_block   = nullptr;  // i32 [n_kv, ns]: each cell's block (prefill form)
    dade_tensor * pos_cell     = nullptr;  // i32 [n_pos_pad, ns]: pos_slot with -1 for none (prefill form)

    const rodiv_kv_cache_msa_context * mctx = nullptr;

    int32_t block_size   = 0;
    int32_t local_blocks = 0;
};

// The local blocks of a token at position pos: pos / B and the Lb - 1
// before it (none below 0), as block_bias marks them.
std::vector<int32_t> rodiv_msa_local_blocks(int32_t pos, int32_t block_size, int32_t local_blocks);

// The decay slopes of n_head heads: base^(h + 1) for base =
// 2^(-2^(-(log2(n_head) - 3))), that is 2^(-8 (h + 1) / n_head) for a power
// of two.
std::vector<float> rodiv_lightning_slopes(uint32_t n_head);

// The decay factor of layer il of n_layer: 1 - il / (n_layer - 1) + 1e-5,
// in double precision rounded to float (n_layer at least 2).
float rodiv_lightning_lambda(uint32_t il, uint32_t n_layer);

// The lightning layers' decay exponents of one micro-batch: the slopes, and
// per sequence (start = its smallest position, r = p - start) the query
// exponents -slope (r + 1), the key exponents -slope (T - 1 - r) and the
// causal in-chunk exponents -slope (p_j - p_k) (-inf above the diagonal).
struct llm_graph_input_la : llm_graph_input_i {
    explicit llm_graph_input_la(const rodiv_hparams & hparams) : hparams(hparams) {}

    void set_input(const rodiv_ubatch * ubatch) override;
    // Only while the new micro-batch has as many tokens per sequence.
    bool can_reuse(const llm_graph_params & params) override;

    const rodiv_hparams hparams;

    dade_tensor * inp_slopes     = nullptr;  // f32 [H]
    dade_tensor * inp_q_decay    = nullptr;  // f32 [1, H, T, S]
    dade_tensor * inp_k_decay    = nullptr;  // f32 [1, H, T, S]
    dade_tensor * inp_diag_decay = nullptr;  // f32 [T, T, H, S]
};
