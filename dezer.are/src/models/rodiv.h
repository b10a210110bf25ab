// The ROdIV family: the stage-aware decoder every other architecture class
// is described against, and its embedding form.
//
// A model may hold one contiguous range of layers of the file (a pipeline
// stage). The class reads the range and the first/last-stage flags, creates
// only what the stage holds and evaluates only the stage's layers; a stage
// that is not last ends in the hidden rows "result_stage_hidden" instead of
// the output head.
#pragma once

#include "rodiv-model.h"

struct rodiv_model_rodiv : rodiv_model_base {
    explicit rodiv_model_rodiv(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void load_arch_hparams(rodiv_model_loader & ml) override;
    void load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    template <bool embed> struct graph;
};

// The same weights; the graph attends without a KV cache and stops at the
// final norm, which the caller's pooling takes.
struct rodiv_model_rodiv_embed : rodiv_model_rodiv {
    explicit rodiv_model_rodiv_embed(const rodiv_model_params & params) : rodiv_model_rodiv(params) {}

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;
};

// The size label of a ROdIV file from its layer and expert counts, its
// vocabulary size and the head counts of layer 0.
llm_type rodiv_model_rodiv_type(uint32_t n_layer, uint32_t n_expert, uint32_t n_vocab, uint32_t n_head,
                                uint32_t n_head_kv);

// Layer il's tensors of the ROdIV layout: norms, Q/K/V and the output
// projection (its bias optional), the rotation factors (layers after 0
// share them), and the SwiGLU block with optional biases or the experts
// (gate experts optional) with the shared expert the file gives a width.
void rodiv_model_rodiv_layer_tensors(rodiv_model_base & m, int il);

// The stage's layer range [start, end) as both the model and the context
// read it: a start below 1 is layer 0, an end below 1 or past n_layer is
// n_layer (the layer records hold no more).
std::pair<int, int> rodiv_stage_range(int il_start, int il_end, int n_layer);
