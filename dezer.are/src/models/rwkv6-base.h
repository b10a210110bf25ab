// The graph-building base of the RWKV-6 architectures: the time mix, a
// token mixer whose memory is one H x H state per head (the WKV-6
// recurrence, or in linear-attention mode the gated linear attention), and
// the token-shifted channel mix. Each block reads the token-shifted copy of
// its input that the caller builds from the loaded shift row; the time mix
// writes its heads' new states back into the recurrent memory in the same
// graph. Its token-shift, state and LayerNorm-stack helpers also serve the
// RWKV-7 base built on it.
#pragma once

#include "rodiv-graph-context.h"

#include <functional>

struct llm_build_rwkv6_base : llm_graph_context {
    explicit llm_build_rwkv6_base(const llm_graph_params & params) : llm_graph_context(params) {}

    // cur and x_prev [n_embd, n_seq_tokens, n_seqs] -> [n_embd, n_seq_tokens,
    // n_seqs]. With the layer's time_mix_first the RWKV-6 recurrence, else
    // linear attention (sigmoid gate, keys scaled by 1 - decay, no group
    // norm).
    dade_tensor * build_rwkv6_time_mix(llm_graph_input_rs * inp, dade_tensor * cur, dade_tensor * x_prev,
                                       const rodiv_ubatch & ub, int il) const;
    // cur and x_prev [n_embd, rows] -> [n_embd, rows]
    dade_tensor * build_rwkv6_channel_mix(const rodiv_layer & layer, dade_tensor * cur, dade_tensor * x_prev,
                                          llm_arch arch) const;

    // Copies the first values of a wkv result [E, T + S * H] (the outputs,
    // then the states) into layer il's s state at the micro-batch's cells
    // and returns the outputs as [E, T].
    dade_tensor * store_wkv_states(llm_graph_input_rs * inp, dade_tensor * out, int64_t n_tokens, int64_t n_seqs,
                                   int il) const;
    // The two halves of that: the outputs' view [E, T], and the copy of the
    // states (not yet in the graph).
    dade_tensor * wkv_outputs(dade_tensor * out, int64_t n_tokens) const;
    dade_tensor * wkv_state_store(llm_graph_input_rs * inp, dade_tensor * out, int64_t n_tokens, int64_t n_seqs,
                                  int il) const;
    // Layer state s's rows [width, n_seqs] as they lie in the recurrent
    // memory, when the micro-batch's slots read their own rows, the states
    // are f32 and (for a sequence that starts from zeros) the one slot is
    // cleared in place; the input is then marked as reading in place.
    // Otherwise null: the caller gathers them (build_rs).
    dade_tensor * states_in_place(llm_graph_input_rs * inp, dade_tensor * s, int64_t width, int64_t n_seqs) const;
    // The token-shifted copy of cur [E, L, S]: row 0 of each sequence is
    // shift [E, 1, S], the rest are cur's first L - 1 tokens.
    dade_tensor * token_shifted(dade_tensor * cur, dade_tensor * shift) const;
    // The last token of each sequence of cur [E, L, S], as [E, 1, S].
    dade_tensor * last_token(dade_tensor * cur) const;
    // A per-head group norm without weights (epsilon 6.4e-4), then the
    // affine weight and bias: y [E, T] with n_head heads.
    dade_tensor * head_group_norm(dade_tensor * y, dade_tensor * w, dade_tensor * b, int64_t n_head) const;
    // The output norm of the given kind ("result_norm", t_embd) and the
    // head ("result_output", t_logits) after the last layer's rows x.
    void build_rwkv_head(dade_tensor * x, llm_norm_type type) const;

    // The graph of the LayerNorm forms (rwkv6, rwkv7): the normed token
    // rows, then per layer time_mix(inputs, normed rows [E, L, S], their
    // shifted copy, il) plus the residual and channel_mix(layer, normed rows
    // [E, rows], shifted copy) plus the residual, the residual halved after
    // every layer il with (il + 1) a multiple of rescale (0: never); the two
    // blocks' last normed rows become the token-shift rows. Only the last
    // layer is cut to the output rows, after its time mix.
    using time_mix_fn    = std::function<dade_tensor *(llm_graph_input_rs *, dade_tensor *, dade_tensor *, int)>;
    using channel_mix_fn = std::function<dade_tensor *(const rodiv_layer &, dade_tensor *, dade_tensor *)>;
    // The mixes from their interpolated rows (RWKV-7): the time mix from
    // the planes [E, T, P] of its input with time_mix_lerp_fused, the
    // channel mix from its rows [E, rows] with channel_mix_lerp_k. Given
    // both, with shift_row_views and one token per sequence, each residual
    // sum's norm node makes those rows too.
    using time_mix_planes_fn    = std::function<dade_tensor *(llm_graph_input_rs *, dade_tensor *, int)>;
    using channel_mix_planes_fn = std::function<dade_tensor *(const rodiv_layer &, dade_tensor *)>;
    void build_rwkv_layernorm_stack(const time_mix_fn & time_mix, const channel_mix_fn & channel_mix,
                                    uint32_t rescale, const time_mix_planes_fn & time_mix_planes = nullptr,
                                    const channel_mix_planes_fn & channel_mix_planes = nullptr) const;
    // Set by a graph whose mixes read their shifted rows at any row stride
    // (RWKV-7's fused nodes): a micro-batch of one token per sequence then
    // hands them views of the loaded shift rows ([E, n_seqs]) instead of
    // copies, the rows are read where they lie in the memory when they can
    // be (states_in_place), and the new rows go there in one node.
    bool shift_row_views = false;
    // The graph of the RMS-norm decoder forms (rwkv6qwen2, arwkv7): per
    // layer an RMS norm, time_mix(inputs, normed rows [E, L, S], their
    // shifted copy, il) plus the residual, then an RMS norm and the SwiGLU
    // block plus the residual; one token-shift row, the last normed
    // time-mix input. Only the last layer is cut to the output rows, after
    // its time mix.
    void build_rwkv_rms_stack(const time_mix_fn & time_mix) const;
};

// The load-time checks shared by the RWKV classes (each refusal names the
// architecture, the key and the value): a WKV head size above 0 that
// divides the width (and, with multiple32, a multiple of 32, as the WKV-7
// recurrence reduces in blocks of 32), and a token-shift count of want.
void rodiv_check_rwkv_sizes(const rodiv_hparams & hp, const char * arch, uint32_t want_shift, bool multiple32);

struct rodiv_model_base;
// The time-mix tensors both RWKV-6 classes create for layer il (the
// interpolation LoRA and lerp_x, the decay and its LoRA, the receptance,
// gate and output projections, keys and values kv wide); the rest is each
// class's own.
void rodiv_create_rwkv6_time_mix(rodiv_model_base & m, int il, int64_t kv);
// The model-level tensors of the LayerNorm forms (rwkv6, rwkv7): the token
// table and its norm, the output norm with its bias, the head (no tied
// fallback); and a layer's two LayerNorms with their biases.
void rodiv_create_rwkv_layernorm_head(rodiv_model_base & m);
void rodiv_create_rwkv_layernorms(rodiv_model_base & m, int il);
