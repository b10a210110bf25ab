// The NextN (multi-token-prediction) block that MoE architectures keep after
// their last layer, and the pieces every MTP graph over it shares: the
// input of drafted tokens with the hidden rows they follow, the projection
// of the two normed halves, and the head over the block's output.
//
// An MTP graph runs in a context of the MTP type, whose memory holds the
// block's own cache layer; the trunk's graphs store their final-norm rows
// as the NextN hidden rows ("h_nextn"), which such a context reads back.
// The checks on what a graph request gives stay in each architecture's
// own file, so that a failure names it.
#pragma once

#include "rodiv-graph-context.h"

#include <string>

// Creates the NextN tensors of block il with the given flags: the
// projection and both norms as they are, the block's own token table, head
// and head norm as optional.
void rodiv_nextn_block_tensors(rodiv_model_base & m, rodiv_layer & l, int il, int flags);

struct rodiv_mtp_rows {
    dade_tensor * tok = nullptr;  // the drafted tokens' rows
    dade_tensor * h   = nullptr;  // the hidden row each of them follows
};

// The token-and-hidden-row input of an MTP graph, registered with the
// result: the block's own token table (or the model's) for token ids, the
// rows as given otherwise ("mtp_tok_embd"), and the hidden rows from the
// micro-batch or from the state source, n_embd_state wide (0: n_embd).
rodiv_mtp_rows rodiv_mtp_input(const llm_graph_context & g, const rodiv_layer & layer, int64_t n_embd_state = 0);

// eh_proj over concat(norm(tok, enorm), norm(h, hnorm)) ("mtp_hnorm",
// "mtp_enorm", "mtp_concat", "mtp_eh_proj").
dade_tensor * rodiv_mtp_project(const llm_graph_context & g, const rodiv_layer & layer, const rodiv_mtp_rows & in,
                                llm_norm_type norm, int il);

// The block's head norm and head weight: its own, else the model's; null
// when neither exists (the caller's check names the absence).
dade_tensor * rodiv_mtp_head_norm_w(const llm_graph_context & g, const rodiv_layer & layer);
dade_tensor * rodiv_mtp_head_w(const llm_graph_context & g, const rodiv_layer & layer, dade_tensor ** scale);

// The head over the block's output: the normed rows of every token become
// the NextN hidden rows ("h_nextn"), the output rows of them the logits
// ("mtp_shared_head_norm", "result_output"), multiplied by logit_scale when
// it is not 0. The model's head, when the block has none, comes with its
// scale companion unless model_head_scale is false. No t_embd is set.
void rodiv_mtp_head(const llm_graph_context & g, const rodiv_layer & layer, dade_tensor * cur,
                    dade_tensor * inp_out_ids, llm_norm_type norm, float logit_scale, bool model_head_scale = true);

// The head over the block's output y for the blocks whose next-token rows
// come before the head norm: the output rows of y become the next-token
// rows ("h_nextn"), their norm with head_norm_w ("mtp_shared_head_norm")
// through head_w, with head_s when given, the logits ("result_output").
void rodiv_mtp_head_on_rows(const llm_graph_context & g, dade_tensor * y, dade_tensor * inp_out_ids,
                            dade_tensor * head_norm_w, dade_tensor * head_w, dade_tensor * head_s);

// The routed experts of layer il (separate or merged gate and up experts,
// the router's selection bias when the layer has one) plus its shared
// experts when it has them, their sum multiplied by sum_scale when it is
// not 1 ("<moe_name>", "<shexp_name>"); with exp_scales the experts'
// products take the layer's per-expert scale companions.
dade_tensor * rodiv_moe_with_shared(const llm_graph_context & g, const rodiv_layer & layer, dade_tensor * cur,
                                    const std::string & moe_name, const std::string & shexp_name, float sum_scale,
                                    int il, bool exp_scales = false);
// The same with the gating given instead of the file's.
dade_tensor * rodiv_moe_with_shared(const llm_graph_context & g, const rodiv_layer & layer, dade_tensor * cur,
                                    rodiv_expert_gating_func_type gating, const std::string & moe_name,
                                    const std::string & shexp_name, float sum_scale, int il,
                                    bool exp_scales = false);
