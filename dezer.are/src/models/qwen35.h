// Qwen3.5: a hybrid decoder whose layers are mostly gated delta-net layers
// (a short causal convolution, then the gated delta rule over a state
// matrix per value head, kept per sequence in the recurrent memory) with a
// gated attention layer every few layers (each head's query carries an
// output gate; the rotation may cover only the leading dimensions of a
// head). Every layer ends in a dense gated feed-forward block.
//
// The class is staged: a model holds one contiguous range of the file's
// layers, the token table only on a first stage and the head only on a last
// one, and a stage that is not last hands on the output rows after its last
// layer. A file may end in one NextN block, the draft head that a second
// context (of graph type 3) runs: it joins the next token's embedding with
// the main model's normed row, then one gated attention layer, the
// feed-forward block and the head.
#pragma once

#include "rodiv-model.h"

struct rodiv_model_qwen35 : rodiv_model_base {
    explicit rodiv_model_qwen35(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;
    // the delta-net layers build many nodes per weight
    uint32_t            graph_nodes_per_tensor() const override { return 32; }

    // the optional embedding projection of the normed rows (Qwen3.5 only)
    dade_tensor * cls_out   = nullptr;
    dade_tensor * cls_out_b = nullptr;

  protected:
    // The keys after the expert widths, in order, with the refusals
    // naming the architecture a.
    void qwen35_keys(rodiv_model_loader & ml, const char * a);
    // The staged tensors; moe: the expert block in place of the dense one
    // and only the separate projections of the delta-net layers.
    void qwen35_tensors(rodiv_model_loader & ml, bool moe);
};

// Qwen3.5-MoE: Qwen3.5 with routed experts and a gated shared expert in
// every layer; with an expert window and lookahead, each layer also routes
// its rows for the next layer early, for the slot runtime.
struct rodiv_model_qwen35moe : rodiv_model_qwen35 {
    explicit rodiv_model_qwen35moe(const rodiv_model_params & params) : rodiv_model_qwen35(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;
};

llm_type rodiv_qwen35moe_type(uint32_t n_layer);

// Qwen3-Next: the expert hybrid over the whole model, its delta-net
// projections laid out per key-head group. It loads and runs every layer
// (and its NextN blocks) whatever layer range a stage names.
struct rodiv_model_qwen3next : rodiv_model_base {
    explicit rodiv_model_qwen3next(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;
    uint32_t            graph_nodes_per_tensor() const override { return 32; }
    bool                stage_uses_weights(int, int, int) const override { return true; }
};

// The per-layer kinds of a hybrid file: "attention.recurrent_layers" when
// present decides alone (NextN blocks included); else a decoder layer il is
// a delta-net layer unless (il + 1) is a multiple of the full-attention
// interval (default 4), and NextN blocks are attention layers. Refuses an
// interval of 0, naming the architecture.
void rodiv_qwen35_layer_kinds(rodiv_model_loader & ml, rodiv_hparams & hp, const char * arch);

// The size label of a Qwen3.5 file by layer count and width.
llm_type rodiv_qwen35_type(uint32_t n_layer, uint32_t n_embd);

// Clover-MoE: Qwen3.5-MoE's graph over its own file checks (clover-moe.cpp).
rodiv_model * rodiv_new_model_clover_moe(const rodiv_model_params & params);
