// The Gemma family: Gemma, Gemma 2, Gemma 3 and the EmbeddingGemma encoder.
//
// Each graph runs every layer of the file, so a model of this family is one
// whole stage: a stage over part of the layers, or one that is not the first,
// is refused at load. Without the head (not the last stage) the graph ends
// at the final norm.
#pragma once

#include "rodiv-model.h"

struct rodiv_model_gemma : rodiv_model_base {
    explicit rodiv_model_gemma(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    struct graph;
};

struct rodiv_model_gemma2 : rodiv_model_base {
    explicit rodiv_model_gemma2(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    struct graph;
};

struct rodiv_model_gemma3 : rodiv_model_base {
    explicit rodiv_model_gemma3(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    // iswa: the full and sliding-window cache pair, else one cache
    template <bool iswa> struct graph;
};

struct rodiv_model_gemma_embedding : rodiv_model_base {
    explicit rodiv_model_gemma_embedding(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    struct graph;
};

// The tensors of the family, in one order. gemma: the head is tied whatever
// the file holds (a separate head is left unread); gemma2: the Gemma layer
// with the norms after attention and after the feed-forward block; gemma3
// (and EmbeddingGemma): the Gemma 2 layer with per-head Q and K norms, an
// optional head and the two optional dense projections.
enum class rodiv_gemma_tensor_set { gemma, gemma2, gemma3 };
void rodiv_gemma_tensors(rodiv_model_base & m, rodiv_gemma_tensor_set set);

// Gemma 3n: the Gemma 3 layer carried as AltUp streams, with a low-rank
// "laurel" branch beside attention, a per-layer input row per token and
// layer, caches shared from layer 20 on and a Gaussian top-k cut on the
// feed-forward gate of the first ten layers. The stream count, the
// per-layer width and the laurel rank are read from the tensors' shapes.
struct rodiv_model_gemma3n : rodiv_model_base {
    explicit rodiv_model_gemma3n(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    struct layer_extra {
        dade_tensor * altup_correct_coef  = nullptr;
        dade_tensor * altup_correct_scale = nullptr;
        dade_tensor * altup_predict_coef  = nullptr;
        dade_tensor * altup_router        = nullptr;
        dade_tensor * altup_router_norm   = nullptr;
        dade_tensor * laurel_l            = nullptr;
        dade_tensor * laurel_r            = nullptr;
        dade_tensor * laurel_post_norm    = nullptr;
        dade_tensor * inp_gate            = nullptr;
        dade_tensor * proj                = nullptr;
        dade_tensor * post_norm           = nullptr;
    };

    dade_tensor *            altup_proj           = nullptr;
    dade_tensor *            altup_unembd_proj    = nullptr;
    dade_tensor *            per_layer_model_proj = nullptr;
    dade_tensor *            per_layer_proj_norm  = nullptr;
    std::vector<layer_extra> extra;
    int64_t                  n_altup     = 4;
    int64_t                  n_per_layer = 256;
    int64_t                  laurel_rank = 64;

    struct graph;
};

// Gemma 4: the Gemma 3 layer with optional per-layer inputs from a lazily
// read token table, head sizes of their own on window layers, one RoPE
// factor table shared by the full layers, V from K's projection where a
// layer has no attn_v, optional experts beside the dense block, and
// trailing layers that read the last window and full caches. From the
// first such layer on, only rows that make an output are carried.
struct rodiv_model_gemma4 : rodiv_model_base {
    explicit rodiv_model_gemma4(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    struct layer_extra {
        dade_tensor * inp_gate           = nullptr;
        dade_tensor * proj               = nullptr;
        dade_tensor * post_norm          = nullptr;
        dade_tensor * layer_output_scale = nullptr;
        dade_tensor * ffn_gate_inp_s     = nullptr;
        dade_tensor * pre_ffw_norm_2     = nullptr;
        dade_tensor * post_ffw_norm_1    = nullptr;
        dade_tensor * post_ffw_norm_2    = nullptr;
    };

    dade_tensor *            per_layer_model_proj = nullptr;
    dade_tensor *            per_layer_proj_norm  = nullptr;
    std::vector<layer_extra> extra;

    struct graph;
};

// EmbeddingGemma 2: the Gemma 4 layer as a bidirectional encoder without a
// cache; per-layer inputs made from the input rows alone, a per-layer output
// scale, and a projection to the embedding width in place of a head.
struct rodiv_model_gemma_embedding2 : rodiv_model_base {
    explicit rodiv_model_gemma_embedding2(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    dade_tensor *                                  per_layer_model_proj = nullptr;
    dade_tensor *                                  per_layer_proj_norm  = nullptr;
    std::vector<rodiv_model_gemma4::layer_extra> extra;

    struct graph;
};

// The Gemma 4 assistant: a small draft model over a Gemma 4 target's
// caches. Its input joins the target's token row with the target's NextN
// row (its "h_nextn"); its layers are the file's NextN layers, each with Q
// only, reading the target's last window or full cache; it returns draft
// logits and a new target-wide row for the next step.
struct rodiv_model_gemma4_assistant : rodiv_model_base {
    explicit rodiv_model_gemma4_assistant(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    dade_tensor *              pre_projection  = nullptr;
    dade_tensor *              post_projection = nullptr;
    std::vector<dade_tensor *> layer_output_scale;

    struct graph;
};
