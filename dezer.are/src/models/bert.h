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

// The tensors the post-norm BERT kin share: the token table, the type table
// and the input norm (a file without the required type table is refused by
// the loader; one whose table is optional must declare a type count); per
// layer Q/K/V, the output projection (its bias created with
// out_bias_flags) and the attention and layer output norms; the GELU
// block's up and down projections with optional biases. Each class adds
// its own position and other feed-forward tensors.
void rodiv_bert_embedding_tensors(rodiv_model_base & m, bool type_table_required);
void rodiv_bert_layer_tensors(rodiv_model_base & m, int il, int out_bias_flags);
void rodiv_bert_gelu_tensors(rodiv_model_base & m, int il);

// Nomic BERT: the BERT graph with rotated queries and keys instead of a
// position table and a SiLU-gated feed-forward block whose file biases it
// leaves unused; the MoE form routes GELU experts on layers il with
// il mod moe_every_n_layers == 1 and runs the biased GELU block elsewhere.
struct rodiv_model_nomic_bert : rodiv_model_base {
    explicit rodiv_model_nomic_bert(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;
};

struct rodiv_model_nomic_bert_moe : rodiv_model_nomic_bert {
    explicit rodiv_model_nomic_bert_moe(const rodiv_model_params & params) : rodiv_model_nomic_bert(params) {}
};

// Whether layer il of a nomic-bert-moe file routes experts.
bool rodiv_nomic_bert_moe_layer(uint32_t moe_every_n_layers, int il);

// Jina BERT v2: the BERT graph with ALiBi distances in place of positions,
// optional layer norms of whole query and key rows, an optional second
// attention norm, and a feed-forward block chosen by its tensors: GELU of
// the gate times the up rows, plain GELU, or the fused GEGLU of an up
// projection twice n_ff wide (any other width is refused).
struct rodiv_model_jina_bert_v2 : rodiv_model_base {
    explicit rodiv_model_jina_bert_v2(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    dade_tensor * cls   = nullptr;
    dade_tensor * cls_b = nullptr;
};

// Jina BERT v3: the BERT graph with NEOX-rotated queries and keys and a
// plain GELU block; the type table is optional, its count is not.
struct rodiv_model_jina_bert_v3 : rodiv_model_base {
    explicit rodiv_model_jina_bert_v3(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;
};

// The size labels of the two Jina encoders by layer count.
llm_type rodiv_model_jina_bert_type(llm_arch arch, uint32_t n_layer);

// NeoBERT: a pre-norm RMS encoder with rotated heads from one fused Q/K/V,
// a fused SwiGLU block and a final encoder norm; its classifier tensors are
// optional.
struct rodiv_model_neo_bert : rodiv_model_base {
    explicit rodiv_model_neo_bert(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    dade_tensor * cls       = nullptr;
    dade_tensor * cls_b     = nullptr;
    dade_tensor * cls_out   = nullptr;
    dade_tensor * cls_out_b = nullptr;

    struct graph;
};
