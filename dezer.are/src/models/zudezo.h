// Zudezo, RozoZerar and Zoruv-Erare: three decoders that run every layer
// of the file (a model is one whole stage).
//
// Zudezo has no norm weights: plain RMS norms everywhere, value embeddings
// looked up from the token ids and gated into V, per-head attention gates,
// an exclusive-self-attention correction, learned residual scales, window
// layers that alone rotate, optional dense multi-way connections ("mudd")
// mixing earlier layer inputs, and an optional sigmoid cap of the logits.
// RozoZerar normalises Q and K with weights after RoPE, and hands the key
// norm to the cache's position shift, which divides it out before turning
// the stored keys and multiplies it in again afterwards. Zoruv-Erare has
// window layers that alone rotate, Q/K norms before RoPE, norms after
// attention and after the feed-forward block, and expert layers whose
// experts work in a narrower latent width, routed from the full width.
#pragma once

#include "rodiv-model.h"

struct rodiv_model_zudezo : rodiv_model_base {
    explicit rodiv_model_zudezo(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    rodiv_rope_params   get_rope_params(const rodiv_cparams & cparams, int il) const override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    struct graph;
};

// Per token t, the sum over the taps j of w[j, t] · stack[:, j, t]: stack
// {n_embd, taps, T}, w {taps, T}. The fused pre-mix operator forms it for 4
// taps (fused on), a multiply, a permutation and a row sum otherwise.
dade_tensor * rodiv_zudezo_tap_sum(dade_context * ctx, dade_tensor * stack, dade_tensor * w, bool fused);

struct rodiv_model_rozozerar : rodiv_model_base {
    explicit rodiv_model_rozozerar(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    rodiv_rope_params   get_rope_params(const rodiv_cparams & cparams, int il) const override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    struct graph;
};

struct rodiv_model_maion_coder : rodiv_model_base {
    explicit rodiv_model_maion_coder(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    struct graph;
};
