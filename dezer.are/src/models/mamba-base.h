// The graph-building base of architectures with state-space (Mamba) mixer
// layers. Each builder appends one mixer: the layer's carried convolution
// columns and scan state of the micro-batch's sequences are read from the
// recurrent memory, the short causal convolution and the selective scan
// run over the micro-batch, and the new columns and states are written back
// at the same cells. Mamba-1 scans one state row per channel with a decay
// per state element; Mamba-2 scans heads with one scalar decay each, B and
// C shared by groups of heads, and may normalise its output per group. The
// caller does the pre-norm and the residual.
#pragma once

#include "rodiv-graph-context.h"

struct llm_build_mamba_base : llm_graph_context {
    explicit llm_build_mamba_base(const llm_graph_params & params) : llm_graph_context(params) {}

    // cur [n_embd, n_tokens] -> [n_embd, n_tokens]. Mamba-1 keeps a single
    // state slot: it writes no rollback snapshots.
    dade_tensor * build_mamba_layer(llm_graph_input_rs * inp, dade_tensor * cur, const rodiv_ubatch & ub,
                                    int il) const;
    // The same for a Mamba-2 layer, which with rollback writes the states
    // after each of the micro-batch's last n_rs_seq + 1 tokens into the
    // cells' slots.
    dade_tensor * build_mamba2_layer(llm_graph_input_rs * inp, dade_tensor * cur, const rodiv_ubatch & ub,
                                     int il) const;

    // The single-slot stores of the mixers without rollback snapshots: the
    // last kernel - 1 columns of conv_x [kernel - 1 + n_seq_tokens,
    // channels, n_seqs] as the carried columns, and the final states that
    // follow the outputs of the scan result y (the outputs being out_bytes
    // long), each at the micro-batch's cells.
    void store_conv_columns(llm_graph_input_rs * inp, dade_tensor * conv_states_all, dade_tensor * conv_x,
                            int64_t kernel) const;
    void store_scan_states(llm_graph_input_rs * inp, dade_tensor * ssm_states_all, dade_tensor * y,
                           size_t out_bytes, int64_t n_seqs) const;
    // The scan states of a scalar-decay scan run with n_rs_seq + 1
    // snapshots: the final states to slot 0 of the cells, and with rollback
    // the states k tokens before the last to slot k, for the slots the
    // micro-batch reaches (the others keep theirs).
    void store_scan_snapshots(llm_graph_input_rs * inp, dade_tensor * ssm_states_all, dade_tensor * y,
                              size_t out_bytes, int64_t n_seqs, int64_t n_seq_tokens) const;
};

// The load-time checks of the Mamba sizes a graph divides by (each refusal
// names the key and the value): a convolution kernel of at least 1, a
// time-step rank (Mamba-2: head count) above 0 and, for Mamba-2, a group
// count above 0 with the inner width a multiple of the head and group
// counts. arch names the architecture in the messages.
void rodiv_check_mamba_sizes(const rodiv_hparams & hp, const char * arch, bool mamba2);

struct rodiv_model_loader;
// Reads the Mamba sizes in the files' order (convolution kernel, inner
// width, state size, time-step rank, then Mamba-2's group count or Mamba-1's
// optional "ssm.dt_b_c_rms") and checks them as above.
void rodiv_load_mamba_keys(rodiv_model_loader & ml, rodiv_hparams & hp, const char * arch, bool mamba2);

// Granite-hybrid: Mamba-2 and attention layers with the Granite constants
// (granite-hybrid.cpp).
rodiv_model * rodiv_new_model_granite_hybrid(const rodiv_model_params & params);
// Falcon and Falcon-H1 (falcon.cpp).
rodiv_model * rodiv_new_model_falcon(const rodiv_model_params & params);
rodiv_model * rodiv_new_model_falcon_h1(const rodiv_model_params & params);
// Jamba: Mamba-1 and attention layers, dense or expert feed-forward
// (jamba.cpp).
rodiv_model * rodiv_new_model_jamba(const rodiv_model_params & params);
