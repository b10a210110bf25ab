// ModernBERT: a bidirectional encoder without a cache, of layer norms, one
// fused Q/K/V and a gated (GEGLU) feed-forward block, with symmetric-window
// layers between full ones. Its rows are the final norm's, for the context's
// pooling. A file may end in decision blocks: the encoder then runs the other
// layers and a decision head runs those blocks once per question type (a
// token-type row added to the encoder's rows), each pass ending in a
// scorer, so that a row holds the three types' scores one after another.
// A model is one whole stage.
#pragma once

#include "rodiv-graph-context.h"
#include "rodiv-model.h"

struct rodiv_model_modern_bert : rodiv_model_base {
    explicit rodiv_model_modern_bert(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    // the encoder layers' feed-forward kind (GEGLU of the exact GELU unless
    // the file names another)
    llm_ffn_op_type ffn_op = LLM_FFN_GEGLU_ERF;
    // the decision head's scorer: a dense layer under its norm, then the
    // output layer of one score per class
    dade_tensor * cls        = nullptr;
    dade_tensor * cls_b      = nullptr;
    dade_tensor * cls_norm   = nullptr;
    dade_tensor * cls_norm_b = nullptr;
    dade_tensor * cls_out    = nullptr;
    dade_tensor * cls_out_b  = nullptr;

    struct graph;
};

// The tensors of one decision block (pre-norm LayerNorms with biases, the
// fused Q/K/V of n_embd per part with its bias, a ReLU feed-forward block
// with biases), shared by the decision heads of ModernBERT and LFM2.
void rodiv_create_decision_block(rodiv_model_base & m, int il);

// "47M" for 12 layers, "149M" for 22, "395M" for 28, else "?B".
llm_type rodiv_model_modern_bert_type(uint32_t n_layer);
