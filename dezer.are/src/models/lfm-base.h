// The graph-building base of the LFM decoders: the short-convolution
// operator that stands in for attention in their recurrent layers, and
// their feed-forward blocks. The operator projects each row into three
// equal chunks B, C and x, convolves B * x over the token axis with a
// depthwise kernel of width L, gates the result with C and projects it
// back. With a memory the last L - 1 convolution inputs of every sequence
// are carried between micro-batches; without one, each token's neighbours
// are looked up by sequence and position, so that sequences sharing a
// micro-batch never mix.
#pragma once

#include "rodiv-graph-context.h"
#include "rodiv-graph.h"

#include <vector>

class llm_graph_input_rs;

// For each lag 1 .. n_lag, the micro-batch row of the token of the same
// sequence that many positions earlier, or n_tokens (a zero row) when the
// micro-batch holds none.
class llm_graph_input_conv_taps : public llm_graph_input_i {
  public:
    explicit llm_graph_input_conv_taps(int64_t n_lag) : n_lag(n_lag) {}

    void set_input(const rodiv_ubatch * ubatch) override;

    // The rows of one micro-batch, lag after lag (n_lag x n_tokens values).
    static std::vector<int32_t> neighbour_rows(const rodiv_ubatch & ubatch, int64_t n_lag);

    dade_tensor * rows = nullptr;  // i32 [n_tokens, n_lag]
    int64_t       n_lag;
};

struct llm_build_lfm_base : llm_graph_context {
    explicit llm_build_lfm_base(const llm_graph_params & params) : llm_graph_context(params) {}

    // Recurrent form: cur [n_embd, n_tokens] of a micro-batch of equal
    // sequence lengths, the states read from and written back to the
    // recurrent memory of inp. A non-causal model centres the kernel over
    // the micro-batch (zeros past its last token).
    dade_tensor * build_lfm_shortconv(llm_graph_input_rs * inp, dade_tensor * cur, int il) const;
    // Stateless form: causal within each sequence of the micro-batch, zeros
    // before a sequence's first token in it.
    dade_tensor * build_lfm_shortconv(dade_tensor * cur, llm_graph_input_conv_taps * taps, int il) const;
    llm_graph_input_conv_taps * build_inp_conv_taps() const;

    // The queries, keys and values of an attention layer of nh heads of hd
    // values: queries and keys RMS-normed per head and rotated.
    llm_graph_qkv build_lfm_qkv(dade_tensor * cur, dade_tensor * inp_pos, int64_t hd, int64_t nh, int il) const;

    // SwiGLU without biases (a layer with one is refused).
    dade_tensor * build_lfm_dense_ffn(dade_tensor * cur, int il) const;
    // Routed experts with normalised weights and the selection bias.
    dade_tensor * build_lfm_moe_ffn(dade_tensor * cur, int il) const;
};

struct rodiv_model;
struct rodiv_model_params;
rodiv_model * rodiv_new_model_lfm2(const rodiv_model_params & params);
rodiv_model * rodiv_new_model_lfm2moe(const rodiv_model_params & params);
rodiv_model * rodiv_new_model_lfm3(const rodiv_model_params & params);
