// T5 and its encoder alone. Neither rotates: each attention's scores gain a
// learned per-head bias looked up from relative-position buckets (both ways
// in the encoder, causal in the decoder), and are not scaled by the head
// size. t5 builds two graphs: the encoder graph, run once over a prompt by
// the context's encode path, whose normed rows the context keeps as the
// cross-attention source, and the decoder graph, run for each step over its
// own KV cache and those rows. A model is one whole stage.
//
// The decoder's attention weights live in the model's layer records (the
// cache and the shared Q/K/V builder read them there); the encoder's, and
// the decoder's cross attention, in records of their own.
#pragma once

#include "rodiv-model.h"

#include <vector>

struct rodiv_t5_block {
    dade_tensor * attn_norm  = nullptr;
    dade_tensor * attn_rel_b = nullptr;
    dade_tensor * wq = nullptr, * wk = nullptr, * wv = nullptr, * wo = nullptr;
    dade_tensor * ffn_norm = nullptr;
    dade_tensor * ffn_gate = nullptr, * ffn_down = nullptr, * ffn_up = nullptr;
    // the decoder's cross attention over the encoder rows
    dade_tensor * cross_norm  = nullptr;
    dade_tensor * cross_rel_b = nullptr;
    dade_tensor * cross_q = nullptr, * cross_k = nullptr, * cross_v = nullptr, * cross_o = nullptr;
};

struct rodiv_model_t5 : rodiv_model_base {
    explicit rodiv_model_t5(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    // The encoder's layer count (the file's "block_count"): the layer records
    // are grown to the decoder's count when that is larger, so that the
    // decoder's cache covers every decoder layer.
    uint32_t                    n_enc_layer = 0;
    std::vector<rodiv_t5_block> enc;
    std::vector<rodiv_t5_block> dec;  // the cross attention and the feed-forward block
    dade_tensor *               enc_output_norm = nullptr;

    template <bool encoder> struct graph;
};

struct rodiv_model_t5encoder : rodiv_model_base {
    explicit rodiv_model_t5encoder(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    uint32_t                    n_enc_layer = 0;
    std::vector<rodiv_t5_block> enc;
    dade_tensor *               enc_output_norm = nullptr;
};

// The size label of a t5 file by its encoder's layer count and n_ff.
llm_type rodiv_t5_type(uint32_t n_layer, uint32_t n_ff);
