// The hyper-connection pieces the Hunyuan V4 classes share (hy_v4 and
// hy_v4_flash): the residual is held as hc streams {n_embd, hc, T}; a block
// reads a token-dependent weighted sum of them (the pre-mix) and writes its
// output back into every stream through a per-stream gate (the post-mix).
// Both mixes come from one product of a learned matrix with the RMS-normed
// concatenation of the streams. Besides the graph pieces: the
// hyper-parameters both classes read, a layer's mix tensors and the head's.
#pragma once

#include "rodiv-graph-context.h"

#include <stdint.h>

struct rodiv_hparams;
struct rodiv_model_base;
struct rodiv_model_loader;

// Reads, in this order, the hyper-parameters of the latent attention, the
// experts and the hyper-connections both classes have; latent_length, where
// given, is read (optional) after the gating function.
void hy_v4_read_hparams(rodiv_model_loader & ml, rodiv_hparams & hp, uint32_t & n_hc, bool n_ff_exp_required,
                        uint32_t * latent_length);

// The mix tensors of a layer: those before its attention and those before
// its feed-forward block.
struct hy_v4_hc_layer {
    dade_tensor * hc_attn_fn    = nullptr;
    dade_tensor * hc_attn_base  = nullptr;
    dade_tensor * hc_attn_scale = nullptr;
    dade_tensor * hc_ffn_fn     = nullptr;
    dade_tensor * hc_ffn_base   = nullptr;
    dade_tensor * hc_ffn_scale  = nullptr;
};

// Creates layer il's mix tensors over hc streams of n_embd with flags.
void hy_v4_create_hc_layer(rodiv_model_base & m, hy_v4_hc_layer & h, int il, int64_t hc, int64_t n_embd, int flags);
// Creates the head of a last stage: the output norm and matrix and the
// head's mix tensors fn, base and scale.
void hy_v4_create_hc_head(rodiv_model_base & m, dade_tensor *& fn, dade_tensor *& base, dade_tensor *& scale,
                          int64_t hc, int64_t n_embd, int64_t n_vocab);

struct hy_v4_hc_gates {
    dade_tensor * pre  = nullptr;  // {hc, T}: weights of the streams in the block's input
    dade_tensor * post = nullptr;  // {hc, T}: gates of the block's output into each stream
};

// fn · RMSNorm(x as {hc n_embd, T}), no norm weight, named name.
dade_tensor * hy_v4_hc_mixes(const llm_graph_context & g, dade_tensor * x, dade_tensor * fn, int64_t hc,
                             const char * name, int il);
// From mixes m {2 hc, T}: pre = sigmoid(m[0, hc) scale[0] + base[0, hc)) + eps
// ("hc_pre"), post = mag sigmoid(m[hc, 2 hc) scale[1] + base[hc, 2 hc)) + eps
// ("hc_post_gate").
hy_v4_hc_gates hy_v4_hc_gates_of(const llm_graph_context & g, dade_tensor * m, dade_tensor * scale,
                                 dade_tensor * base, int64_t hc, int il);
// The head's weights from its mixes m {hc, T}: sigmoid(m scale + base) + eps
// ("hc_head_pre").
dade_tensor * hy_v4_hc_head_pre(const llm_graph_context & g, dade_tensor * m, dade_tensor * scale, dade_tensor * base);

// Σ_s w[s] ⊙ x[s] over the streams of x {n_embd, hc, T} with weights w
// {hc, T}, summed in f32 in stream order and returned in type.
dade_tensor * hy_v4_hc_reduce(dade_context * ctx, dade_tensor * x, dade_tensor * w, int64_t hc, int64_t n_embd,
                              int64_t T, int type);
// new_s = streams_s + y ⊙ post_s for every stream s, in stream order, in
// the streams' type.
dade_tensor * hy_v4_hc_post(dade_context * ctx, dade_tensor * y, dade_tensor * streams, dade_tensor * post,
                            int64_t hc, int64_t n_embd);
