// The BERT encoder and the encoder graph its kin share: post-norm layers of
// bidirectional attention without a cache and a GELU feed-forward block; the
// graph ends in the last layer's rows, which pooling and the classifier take.
#pragma once

#include "rodiv-model.h"

struct rodiv_model_bert : rodiv_model_base {
    explicit rodiv_model_bert(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    struct graph;
};

// The size label of a BERT file from its layer count and width.
llm_type rodiv_model_bert_type(uint32_t n_layer, uint32_t n_embd);
