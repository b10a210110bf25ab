// Ridi Zuzevor ("muse-glimmer") and Zero Ridid ("muse-spark"): decoders whose
// window layers alone rotate (the full-attention layers turn nothing), with
// per-head Q/K norms, a sigmoid gate on the attention output, normalised
// token rows and a scaled, soft-capped head. Zero Ridid also normalises each
// head of the attention output, mixes each residual through learned
// per-channel weights and runs its experts in a narrower latent space. Both
// run every layer of the file: a model is one whole stage.
#pragma once

#include "rodiv-graph-context.h"
#include "rodiv-model.h"

struct rodiv_model_muse_glimmer : rodiv_model_base {
    explicit rodiv_model_muse_glimmer(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    struct graph;
};

struct rodiv_model_muse_spark : rodiv_model_base {
    explicit rodiv_model_muse_spark(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    struct graph;
};

// What both graphs share: the normalised token rows, the positions, the
// window/full cache pair and the output ids; a layer's gated attention up
// to its unprojected output; the scaled and soft-capped head.
struct rodiv_muse_graph : llm_graph_context {
    explicit rodiv_muse_graph(const llm_graph_params & params);

    // Layer il's attention sub-block of inpL up to the output projection:
    // the norm, Q/K/V and the gate's logits of the normed row, the per-head
    // Q/K norms and rotation, attention, each head of its output RMS-normed
    // when head_norm, times the gate's sigmoid, the projection. Records the
    // layer's input.
    dade_tensor * gated_attention(const rodiv_layer & layer, int il, bool head_norm) const;
    // The final norm of x, then the logits times the logit scale, soft-capped
    // when the cap is not 0; expanded into the graph.
    void build_head(dade_tensor * x) const;
    // x normed without a weight, then times w when given.
    dade_tensor * plain_rms(dade_tensor * x, float eps, dade_tensor * w) const;

    dade_tensor *                  inpL     = nullptr;
    dade_tensor *                  inp_pos  = nullptr;
    llm_graph_input_attn_kv_iswa * inp_attn = nullptr;
    dade_tensor *                  out_ids  = nullptr;
    float                          kq_scale = 1.0f;
};

// The tensors both classes create: the embedding, final norm and head, and
// per layer the norms, Q/K/V, output projection, per-head Q/K norms and
// gate of the attention, the feed-forward norm and its post norm.
void rodiv_muse_create_shared(rodiv_model_base & m);

// Glimmer "30B" for 52 layers, Spark "816B.A42B" for 62, else "?B".
llm_type rodiv_model_muse_type(llm_arch arch, uint32_t n_layer);
