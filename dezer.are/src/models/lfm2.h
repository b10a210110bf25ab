// LFM2 and LFM2-MoE: short-convolution layers (a layer without key/value
// heads) and grouped-query attention layers with normed queries and keys,
// each followed by a dense SwiGLU block, or after the dense lead layers of
// LFM2-MoE routed experts. A non-zero window makes every attention layer a
// window layer over the cache pair. An LFM2 file with decision blocks is
// the decision model instead: a bidirectional scorer without a memory
// whose last layers, run once per question type, score every output row
// (graph_decision, lfm2-decision.cpp).
#pragma once

#include "models/lfm-base.h"
#include "rodiv-graph-attn.h"
#include "rodiv-model.h"

#include <vector>

struct rodiv_model_lfm2 : rodiv_model_base {
    explicit rodiv_model_lfm2(const rodiv_model_params & params) : rodiv_model_base(params) {}

    rodiv_rope_params   get_rope_params(const rodiv_cparams & cparams, int il) const override;
    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    // the decision head's classifier: a dense layer under its norm, then
    // one score
    dade_tensor * cls        = nullptr;
    dade_tensor * cls_b      = nullptr;
    dade_tensor * cls_norm   = nullptr;
    dade_tensor * cls_norm_b = nullptr;
    dade_tensor * cls_out    = nullptr;
    dade_tensor * cls_out_b  = nullptr;

    template <bool iswa> struct graph;
    struct graph_decision;

    // the decision model's tensors and graph (lfm2-decision.cpp)
    void                load_decision_tensors();
    llm_graph_context * build_decision_graph(const llm_graph_params & params) const;
};

// The tensors of one LFM layer but its feed-forward block: the operator
// norm, then the short convolution or the query/key norms and the
// attention projections of n_q query values.
void rodiv_lfm_create_operator(rodiv_model_base & m, int il, int64_t n_q);

struct rodiv_model_lfm2moe : rodiv_model_base {
    explicit rodiv_model_lfm2moe(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;
};

// The decision model's attention mask over one micro-batch, [T, T]: the
// backbone's lets text rows see every row of their sequence and media rows
// only the media rows of theirs; the head's (same_kind_only) lets each
// kind see only its own kind of its sequence. Never causal.
class llm_graph_input_attn_media : public llm_graph_input_attn_no_cache {
  public:
    llm_graph_input_attn_media(const rodiv_hparams & hparams, const rodiv_cparams & cparams, bool same_kind_only) :
        llm_graph_input_attn_no_cache(hparams, cparams), same_kind_only(same_kind_only) {}

    void set_input(const rodiv_ubatch * ubatch) override;

    // Whether each row is a media row: by its type byte, else every row of
    // a micro-batch without token ids.
    static std::vector<bool> media_rows(const rodiv_ubatch & ubatch);
    // The mask values, row by row (0 or -infinity).
    static std::vector<float> mask_values(const rodiv_ubatch & ubatch, bool same_kind_only);

    bool same_kind_only;
};

// The centred convolution's neighbours: for every row the row of the
// previous and of the next position of its sequence, or n_tokens (a zero
// row) where the micro-batch holds none or where a media row would take a
// text row as its right neighbour. Found by sequence and position, so that
// sequences interleaved in one micro-batch keep their own neighbours.
class llm_graph_input_conv_mask : public llm_graph_input_i {
  public:
    void set_input(const rodiv_ubatch * ubatch) override;

    static void neighbour_rows(const rodiv_ubatch & ubatch, std::vector<int32_t> & prev, std::vector<int32_t> & next);
    // The same as 0/1 masks: whether each row has its left and right neighbour.
    static void mask_values(const rodiv_ubatch & ubatch, std::vector<float> & prev, std::vector<float> & next);

    dade_tensor * prev_rows = nullptr;  // i32 [n_tokens]
    dade_tensor * next_rows = nullptr;
};
