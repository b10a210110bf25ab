// The LFM short-convolution operator and feed-forward blocks
// (models/lfm-base.h). The recurrent form concatenates each sequence's
// carried columns before its new ones and lets the depthwise convolution
// kernel slide over them; the stateless form sums the kernel's taps over
// neighbour rows gathered by sequence and position, the zero row standing
// in for a neighbour the micro-batch does not hold.
#include "models/lfm-base.h"

#include "rodiv-graph-attn.h"
#include "rodiv-graph-mem.h"
#include "rodiv-memory-ext.h"
#include "rodiv-model.h"

#include "dade-backend.h"
#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <map>
#include <utility>

// Builds the parts of a decoder layer: a gated short convolution in two forms, attention inputs,
// and dense or expert feed-forward blocks. The recurrent form takes its left context from the
// memory and stores the new tail for the next micro-batch. The stateless form depends on
// build_inp_conv_taps having made the index tensor, which set_input fills from neighbour_rows
// before the graph runs. Both forms multiply B by x, convolve over time, multiply by C and project
// back.
std::vector<int32_t> llm_graph_input_conv_taps::neighbour_rows(const rodiv_ubatch & ub, int64_t n_lag) {
    const int64_t T = int64_t(ub.n_tokens);
    std::map<std::pair<rodiv_seq_id, rodiv_pos>, int32_t> at;
    for (int64_t i = 0; i < T; ++i) {
        // Rows are keyed by first sequence id and position, so their order in the micro-batch does
        // not matter. emplace keeps the earliest row if a key occurs twice.
        at.emplace(std::make_pair(ub.seq_id[i][0], ub.pos[i]), int32_t(i));
    }
    std::vector<int32_t> rows(size_t(n_lag * T), int32_t(T));
    // Two sequences with positions 0 and 1 each, in rows 0 to 3, have T = 4: lag 1 gives 4, 0, 4,
    // 2 and lag 2 gives 4, 4, 4, 4, where 4 is the zero row.
    for (int64_t d = 1; d <= n_lag; ++d) {
        for (int64_t i = 0; i < T; ++i) {
            const auto it = at.find(std::make_pair(ub.seq_id[i][0], rodiv_pos(ub.pos[i] - d)));
            if (it != at.end()) {
                rows[size_t((d - 1) * T + i)] = it->second;
            }
        }
    }
    return rows;
}

void llm_graph_input_conv_taps::set_input(const rodiv_ubatch * ubatch) {
    if (!rodiv_tensor_allocated(rows)) {
        return;  // no convolution layer reads them
    }
    const std::vector<int32_t> r = neighbour_rows(*ubatch, n_lag);
    dade_backend_tensor_set(rows, r.data(), 0, r.size() * sizeof(int32_t));
}

llm_graph_input_conv_taps * llm_build_lfm_base::build_inp_conv_taps() const {
    const int64_t L   = hparams.n_shortconv_l_cache;
    auto          inp = std::make_unique<llm_graph_input_conv_taps>(L - 1);
    inp->rows         = dade_new_tensor_2d(ctx0, DADE_TYPE_I32, n_tokens, L - 1);
    dade_set_input(inp->rows);
    dade_set_name(inp->rows, "inp_conv_taps");
    return add_input(std::move(inp));
}

dade_tensor * llm_build_lfm_base::build_lfm_shortconv(llm_graph_input_rs * inp, dade_tensor * cur, int il) const {
    const rodiv_layer & l = model.layers[size_t(il)];
    const int64_t       L = hparams.n_shortconv_l_cache;
    const int64_t       S = ubatch.n_seqs, t = ubatch.n_seq_tokens;
    // The reshapes below cut the rows into S blocks of t tokens, which holds only when the
    // sequences are equally long and fill the micro-batch.
    RODIV_GRAPH_CHECK(S != 0);
    RODIV_GRAPH_CHECK(ubatch.equal_seqs());
    RODIV_GRAPH_CHECK(ubatch.n_tokens == t * S);
    RODIV_GRAPH_CHECK(hparams.n_shortconv_l_cache > 1);

    dade_tensor * bcx = build_lora_mm(l.ssm_in, cur, l.ssm_in_s);
    cb(bcx, "model.layers.{}.conv.in_proj", il);
    bcx = dade_reshape_3d(ctx0, bcx, bcx->ne[0], t, S);
    RODIV_GRAPH_CHECK(bcx->ne[0] % 3 == 0);
    const int64_t d  = bcx->ne[0] / 3;
    const size_t  el = dade_element_size(bcx);
    // The three views share one buffer and keep its row stride, differing only in start. With d =
    // 1024 and 4-byte elements, B, C and x start at bytes 0, 4096 and 8192 of each 12288-byte row.
    dade_tensor * B  = dade_view_3d(ctx0, bcx, d, t, S, bcx->nb[1], bcx->nb[2], 0);
    dade_tensor * C  = dade_view_3d(ctx0, bcx, d, t, S, bcx->nb[1], bcx->nb[2], size_t(d) * el);
    dade_tensor * x  = dade_view_3d(ctx0, bcx, d, t, S, bcx->nb[1], bcx->nb[2], size_t(2 * d) * el);
    // Time becomes the first dimension, so that carried columns can be joined in front along
    // dimension 0.
    dade_tensor * Bx = dade_transpose(ctx0, dade_mul(ctx0, B, x));  // [t, d, S]

    dade_tensor * states = inp->mctx->get_r_l(il);
    dade_tensor * conv   = build_rs(inp, states, int32_t(hparams.n_embd_r()), int32_t(S));
    conv                 = dade_reshape_3d(ctx0, conv, L - 1, d, S);

    dade_tensor * bx = nullptr;
    if (hparams.causal_attn) {
        // The L - 1 carried columns give the first new token a full kernel: with L = 3 and t = 5,
        // 7 columns yield 5 outputs.
        bx = dade_concat(ctx0, conv, Bx, 0);
    } else {
        // The stored columns end in the h zero columns that padded the last
        // micro-batch on the right: the left context is the h real columns
        // before them.
        RODIV_GRAPH_CHECK(L % 2 == 1);
        // With L = 5, h is 2 and the view starts at column 0, taking the first two of the four
        // stored columns. Two zero columns on the right then make the width 2 + t + 2, the same t
        // + L - 1 as in the causal case.
        const int64_t h    = (L - 1) / 2;
        dade_tensor * left = dade_cont(ctx0, dade_view_3d(ctx0, conv, h, d, S, conv->nb[1], conv->nb[2],
                                                          size_t(L - 1 - 2 * h) * dade_element_size(conv)));
        bx = dade_pad_ext(ctx0, dade_concat(ctx0, left, Bx, 0), 0, int(h), 0, 0, 0, 0, 0, 0);
    }
    RODIV_GRAPH_CHECK(bx->ne[0] > conv->ne[0]);
    // What is stored is the tail of the joined input, not of the new columns alone, so a short
    // micro-batch keeps older ones: with L = 4 and t = 1, two carried columns and the new one
    // remain.
    build_conv_state_store(inp, states, bx, L - 1, 0);

    dade_tensor * conv_out = dade_ssm_conv(ctx0, bx, l.ssm_conv1d);  // [d, t, S]
    cb(conv_out, "model.layers.{}.conv.conv", il);
    dade_tensor * y = dade_reshape_2d(ctx0, dade_mul(ctx0, C, conv_out), d, t * S);
    y               = build_lora_mm(l.ssm_out, y, l.ssm_out_s);
    cb(y, "model.layers.{}.conv.out_proj", il);
    return y;
}

dade_tensor * llm_build_lfm_base::build_lfm_shortconv(dade_tensor * cur, llm_graph_input_conv_taps * taps,
                                                      int il) const {
    const rodiv_layer & l = model.layers[size_t(il)];
    const int64_t       L = hparams.n_shortconv_l_cache;
    const int64_t       T = cur->ne[1];

    dade_tensor * bcx = build_lora_mm(l.ssm_in, cur, l.ssm_in_s);
    cb(bcx, "model.layers.{}.conv.in_proj", il);
    const int64_t d  = bcx->ne[0] / 3;
    const size_t  el = dade_element_size(bcx);
    dade_tensor * B  = dade_view_2d(ctx0, bcx, d, T, bcx->nb[1], 0);
    dade_tensor * C  = dade_view_2d(ctx0, bcx, d, T, bcx->nb[1], size_t(d) * el);
    dade_tensor * x  = dade_view_2d(ctx0, bcx, d, T, bcx->nb[1], size_t(2 * d) * el);
    dade_tensor * Bx = dade_mul(ctx0, B, x);  // [d, T]

    // the kernel as one row of d taps per time column, the newest last
    dade_tensor * k = l.ssm_conv1d;
    if (k->type != DADE_TYPE_F32) {
        k = dade_cast(ctx0, k, DADE_TYPE_F32);
    }
    // The transpose only swaps strides; dade_cont lays each tap out as d adjacent values, which
    // the one-dimensional view in tap relies on.
    k             = dade_cont(ctx0, dade_transpose(ctx0, k));  // [d, L]
    auto tap      = [&](int64_t j) { return dade_view_1d(ctx0, k, d, size_t(j) * k->nb[1]); };
    dade_tensor * y = dade_mul(ctx0, Bx, tap(L - 1));
    dade_tensor * padded = dade_pad_ext(ctx0, Bx, 0, 0, 0, 1, 0, 0, 0, 0);  // row T is zero
    // For L = 3 the sum is the current row times tap 2, the row one position back times tap 1 and
    // the row two back times tap 0. An index of T picks the padded row and adds nothing.
    for (int64_t lag = 1; lag < L; ++lag) {
        dade_tensor * idx = dade_view_1d(ctx0, taps->rows, T, size_t(lag - 1) * taps->rows->nb[1]);
        y = dade_add(ctx0, y, dade_mul(ctx0, dade_get_rows(ctx0, padded, idx), tap(L - 1 - lag)));
    }
    cb(y, "model.layers.{}.conv.conv", il);
    y = build_lora_mm(l.ssm_out, dade_mul(ctx0, C, y), l.ssm_out_s);
    cb(y, "model.layers.{}.conv.out_proj", il);
    return y;
}

llm_graph_qkv llm_build_lfm_base::build_lfm_qkv(dade_tensor * cur, dade_tensor * inp_pos, int64_t hd, int64_t nh,
                                                int il) const {
    const rodiv_layer & l   = model.layers[size_t(il)];
    llm_graph_qkv       qkv = build_qkv(l, cur, hd, nh, hparams.n_head_kv(uint32_t(il)), il);
    // Queries and keys are normed before rotation, as the per-element weights do not commute with
    // it; values get neither step.
    qkv.q                   = build_norm(qkv.q, l.attn_q_norm, nullptr, LLM_NORM_RMS, il);
    cb(qkv.q, "model.layers.{}.self_attn.q_layernorm", il);
    qkv.k = build_norm(qkv.k, l.attn_k_norm, nullptr, LLM_NORM_RMS, il);
    cb(qkv.k, "model.layers.{}.self_attn.k_layernorm", il);
    qkv.q = build_rope(qkv.q, inp_pos, il);
    qkv.k = build_rope(qkv.k, inp_pos, il);
    return qkv;
}

dade_tensor * llm_build_lfm_base::build_lfm_dense_ffn(dade_tensor * cur, int il) const {
    const rodiv_layer & l = model.layers[size_t(il)];
    // build_ffn is given null for the biases, so a stored bias would be silently ignored without
    // these checks.
    RODIV_GRAPH_CHECK(!model.layers[il].ffn_up_b);
    RODIV_GRAPH_CHECK(!model.layers[il].ffn_gate_b);
    RODIV_GRAPH_CHECK(!model.layers[il].ffn_down_b);
    return build_ffn(cur, l.ffn_up, nullptr, l.ffn_up_s, l.ffn_gate, nullptr, l.ffn_gate_s, l.ffn_down, nullptr,
                     l.ffn_down_s, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
}

dade_tensor * llm_build_lfm_base::build_lfm_moe_ffn(dade_tensor * cur, int il) const {
    const rodiv_layer & l = model.layers[size_t(il)];
    return build_moe_ffn(cur, l.ffn_gate_inp, l.ffn_up_exps, l.ffn_gate_exps, l.ffn_down_exps, l.ffn_exp_probs_b,
                         n_expert, hparams.n_expert_used(uint32_t(il)), LLM_FFN_SILU, true,
                         hparams.expert_weights_scale,
                         rodiv_expert_gating_func_type(hparams.expert_gating_func), il, l.ffn_up_exps_s,
                         l.ffn_gate_exps_s, l.ffn_down_exps_s);
}
