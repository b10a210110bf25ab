// Hyper-connection streams over a Sinkhorn-normalised mixing matrix, shared
// by the architectures whose residual is several streams (DeepSeek-V4,
// GLM-5-next): the mixes of a block from the RMS-normed streams (pre
// weights, post gates, the stream matrix), the block input, the write-back
// into the streams and the plain mean of the streams.
//
// Each of pre, comb and post is one fused node where the context switched
// it on, and otherwise the plain graph, which the fused operator computes
// exactly; the stream sums run in stream order either way. The shape
// checks stay with each architecture, so that a failure names its file.
#pragma once

#include "models/hy-v4-graph.h"
#include "rodiv-graph-context.h"

#include <stdint.h>

// Where the forms of the architectures differ in their plain graph: the
// floor added to the pre weights, the clamp of the combination logits
// (0: none) and the floor added after the soft-max of the Sinkhorn steps.
// The default is DeepSeek-V4's.
struct rodiv_hc_form {
    bool  pre_eps      = true;
    float comb_clamp   = 0.0f;
    bool  softmax_eps  = true;
};

struct rodiv_hc_mixes {
    dade_tensor * pre  = nullptr;  // {hc, T}
    dade_tensor * post = nullptr;  // {hc, T}
    dade_tensor * comb = nullptr;  // {hc, hc, T}
};

// The mean of the hc streams of H {n_embd, hc, T}, as {n_embd, T}.
dade_tensor * rodiv_hc_mean(const llm_graph_context & g, dade_tensor * H, int64_t hc);
// From m = fn · RMSNorm(streams) {hc (hc + 2), T}: pre = sigmoid(m[0, hc)
// scale[0] + base) + eps, post = 2 sigmoid(m[hc, 2 hc) scale[1] + base),
// comb = Sinkhorn of the last hc² values ("hc_mixes", "hc_pre", "hc_post",
// "hc_comb").
rodiv_hc_mixes rodiv_hc_block_mixes(const llm_graph_context & g, dade_tensor * x, dade_tensor * fn,
                                    dade_tensor * scale, dade_tensor * base, int64_t hc, int il,
                                    const rodiv_hc_form & form = {});
// Soft-max over the first dimension of l {hc, hc, T}, then the Sinkhorn
// steps along the second and first dimensions.
dade_tensor * rodiv_hc_sinkhorn(const llm_graph_context & g, dade_tensor * l, int64_t hc, bool softmax_eps = true);
// Creates layer il's two sets of full mix tensors (fn {hc n_embd,
// hc (hc + 2)}, base {hc (hc + 2)}, scale {3}) with flags.
void rodiv_hc_create_mix_tensors(rodiv_model_base & m, hy_v4_hc_layer & h, int il, int64_t hc, int64_t n_embd,
                                 int flags);
// The block input: the streams of x weighted by pre.
dade_tensor * rodiv_hc_pre(const llm_graph_context & g, dade_tensor * x, dade_tensor * pre, int64_t hc, int il);
// New stream i = post[i] x + sum over j of comb[i, j] residual[j].
dade_tensor * rodiv_hc_post(const llm_graph_context & g, dade_tensor * x, dade_tensor * residual, dade_tensor * post,
                            dade_tensor * comb, int64_t hc, int il);
