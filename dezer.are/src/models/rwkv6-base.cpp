// The RWKV-6 time mix and channel mix over the recurrent memory. The five
// token-shift interpolations (decay, key, value, receptance, gate inputs)
// come from one low-rank up-projection per plane, added either to one fused
// [E, 1, 1, 5] tensor or to five separate vectors; the decay is
// exp(-exp(w)) so every state entry shrinks each token.
#include "models/rwkv6-base.h"

#include "models/rwkv-nodes.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"
#include "rodiv-graph-mem.h"
#include "rodiv-memory-recurrent.h"
#include "rodiv-model.h"

#include <cmath>
#include <stdexcept>
#include <string>

// Adds the nodes of RWKV-6 style models to a compute graph, and checks the sizes and creates the
// weights those nodes rely on. A stack builder embeds the tokens, then per layer loads the
// token-shift rows, norms, runs a time mix passed in as a callback, stores the new shift rows, and
// applies a feed-forward part before the shared head makes the logits. The time mix likewise reads
// the recurrent state, runs the recurrence over it, and writes the advanced state back. Shift and
// state rows live in memory that outlasts the graph, so the order in which nodes are expanded into
// it matters: a store must follow the load of the rows it overwrites.
void rodiv_check_rwkv_sizes(const rodiv_hparams & hp, const char * arch, uint32_t want_shift, bool multiple32) {
    const uint32_t H = hp.wkv_head_size;
    // The zero test comes first because the modulo after it would divide by zero. A width of 2048
    // with heads of 64 passes and gives 32 heads; heads of 48 fail both the divisor test and the
    // multiple-of-32 test.
    if (H == 0 || hp.n_embd % H != 0 || (multiple32 && H % 32 != 0)) {
        throw std::runtime_error(std::string(arch) + ": wkv.head_size " + std::to_string(H) +
                                 (multiple32 ? " must be a multiple of 32 that divides" : " must be above 0 and divide") +
                                 " embedding_length " + std::to_string(hp.n_embd));
    }
    if (hp.token_shift_count != want_shift) {
        throw std::runtime_error(std::string(arch) + ": token_shift_count " + std::to_string(hp.token_shift_count) +
                                 " is not supported (only " + std::to_string(want_shift) + ")");
    }
}

// Returns the batch's rows of s as a view [width, n_seqs] into the memory itself, or null when the
// caller has to gather copies instead. The view needs f32 data, because the row size is counted in
// floats, a memory that reports its states usable in place, and as many state rows as sequences.
dade_tensor * llm_build_rwkv6_base::states_in_place(llm_graph_input_rs * inp, dade_tensor * s, int64_t width,
                                                    int64_t n_seqs) const {
    const auto * mc = inp->mctx;
    if (s->type != DADE_TYPE_F32 || !mc->states_in_place() || int64_t(mc->get_n_rs()) != n_seqs) {
        return nullptr;
    }
    const size_t  row  = size_t(width) * sizeof(float);
    // The rows are taken as consecutive from the memory's head on. With a width of 4096 a row is
    // 16384 bytes, so head 3 starts the view at byte 49152.
    dade_tensor * rows = dade_view_2d(ctx0, s, width, n_seqs, row, size_t(mc->get_head()) * row);
    if (mc->get_rs_z() >= 0) {
        // the readers take the cleared row from the clearing node, so that
        // they follow it; a batch of several sequences with one to clear
        // gathers
        if (n_seqs != 1) {
            return nullptr;
        }
        // The fill writes zeros through the view into the memory's own row. With one sequence the
        // view holds a single row, so nothing else is wiped. Expanding it at once puts the
        // clearing into the graph ahead of the nodes built later.
        rows = dade_reshape_2d(ctx0, dade_fill_inplace(ctx0, rows, 0.0f), width, 1);
        dade_build_forward_expand(gf, rows);
    }
    // Set only once the view is certain to be used; the null returns above leave the flag as it
    // was.
    inp->in_place = true;
    return rows;
}

// Gives for every token the row of the token before it in its sequence. The stored shift row
// stands before the first token and the batch's own rows follow, moved down by one: four tokens c0
// to c3 get shift, c0, c1, c2.
dade_tensor * llm_build_rwkv6_base::token_shifted(dade_tensor * cur, dade_tensor * shift) const {
    const int64_t L = cur->ne[1];
    // With a single token there is no earlier row in the batch, and the view below would have no
    // rows. The copy packs the shift rows, which lie apart in memory when a layer stores more than
    // one row per sequence, so that callers can reshape the result.
    if (L == 1) {
        return dade_cont(ctx0, shift);
    }
    dade_tensor * head = dade_view_3d(ctx0, cur, cur->ne[0], L - 1, cur->ne[2], cur->nb[1], cur->nb[2], 0);
    return dade_concat(ctx0, shift, head, 1);
}

// A view of row L - 1 of each sequence, which becomes the shift row of the next batch. It copies
// nothing, and for several sequences its rows lie L rows apart, so a user that needs them packed
// has to concatenate or copy them. It expects the [E, L, S] shape; flattened to [E, L * S] it
// would yield only the last sequence's row.
dade_tensor * llm_build_rwkv6_base::last_token(dade_tensor * cur) const {
    return dade_view_3d(ctx0, cur, cur->ne[0], 1, cur->ne[2], cur->nb[1], cur->nb[2],
                        size_t(cur->ne[1] - 1) * cur->nb[1]);
}

// Splitting each row into its heads makes the norm take its mean and variance over one head's E /
// n_head values, not over the whole row. The scale and shift are applied after joining the heads
// again, since they hold one value per embedding channel.
dade_tensor * llm_build_rwkv6_base::head_group_norm(dade_tensor * y, dade_tensor * w, dade_tensor * b,
                                                    int64_t n_head) const {
    const int64_t E = y->ne[0], T = y->ne[1];
    y = dade_reshape_3d(ctx0, y, E / n_head, n_head, T);
    y = dade_norm(ctx0, y, 64e-5f);
    y = dade_reshape_2d(ctx0, y, E, T);
    return dade_add(ctx0, dade_mul(ctx0, y, w), b);
}

// The recurrence returns one tensor with the n_tokens output rows first and the advanced states
// behind them; this view covers the outputs alone.
dade_tensor * llm_build_rwkv6_base::wkv_outputs(dade_tensor * out, int64_t n_tokens) const {
    return dade_view_2d(ctx0, out, out->ne[0], n_tokens, out->nb[1], 0);
}

// Makes the copy of the advanced states into layer il's memory, but does not add it to the graph;
// the caller must expand it. Source and destination are flat views of n_s * n_seqs elements.
dade_tensor * llm_build_rwkv6_base::wkv_state_store(llm_graph_input_rs * inp, dade_tensor * out, int64_t n_tokens,
                                                    int64_t n_seqs, int il) const {
    const auto *  mc    = inp->mctx;
    const int64_t E     = out->ne[0];
    const int64_t n_s   = hparams.n_embd_s();
    dade_tensor * s_all = mc->get_s_l(il);
    // The states begin right after the outputs: with E = 2048 and 4 tokens, at element 8192.
    dade_tensor * st    = dade_view_1d(ctx0, out, n_s * n_seqs, size_t(E * n_tokens) * dade_element_size(out));
    dade_tensor * dst   = dade_view_1d(ctx0, s_all, n_s * n_seqs, size_t(mc->get_head()) * size_t(n_s) *
                                                                      dade_element_size(s_all));
    return dade_cpy(ctx0, st, dst);
}

// The outputs do not depend on the copy, so without this expansion the graph would never reach it
// and the next batch would start from the old state. The expansion also brings in the recurrence,
// and with it the read of the old state, before the write.
dade_tensor * llm_build_rwkv6_base::store_wkv_states(llm_graph_input_rs * inp, dade_tensor * out, int64_t n_tokens,
                                                     int64_t n_seqs, int il) const {
    dade_build_forward_expand(gf, wkv_state_store(inp, out, n_tokens, n_seqs, il));
    return wkv_outputs(out, n_tokens);
}

// Takes cur and x_prev with E values per token and returns [E, L, S]. Tokens are handled as one
// flat run of T = L * S rows up to the recurrence, which is told the sequence count through the
// state's shape.
dade_tensor * llm_build_rwkv6_base::build_rwkv6_time_mix(llm_graph_input_rs * inp, dade_tensor * cur,
                                                         dade_tensor * x_prev, const rodiv_ubatch & ub,
                                                         int il) const {
    const rodiv_layer & l      = model.layers[size_t(il)];
    // The presence of time_mix_first selects the recurrence and what goes with it. With it: the
    // WKV-6 operator, a SiLU gate and a group norm per head. Without it: gated linear attention, a
    // sigmoid gate, keys scaled by 1 - w and no group norm.
    const bool          rwkv6  = l.time_mix_first != nullptr;
    const int64_t       E      = hparams.n_embd;
    const int64_t       H      = hparams.wkv_head_size;
    const int64_t       N      = E / H;
    const int64_t       n_kv   = hparams.n_head_kv(il);
    const int64_t       L      = ub.n_seq_tokens;
    const int64_t       S      = ub.n_seqs;
    const int64_t       T      = L * S;
    const int64_t       D      = l.time_mix_w2->ne[0];

    cur    = dade_reshape_2d(ctx0, cur, E, T);
    x_prev = dade_reshape_2d(ctx0, x_prev, E, T);

    // Each interpolation is cur + (x_prev - cur) * lerp, so a factor of 0 keeps the current token
    // and 1 takes the previous one. The difference is shared by all the interpolations below.
    dade_tensor * sx  = dade_sub(ctx0, x_prev, cur);
    dade_tensor * xxx = dade_add(ctx0, dade_mul(ctx0, sx, l.time_mix_lerp_x), cur);
    xxx = dade_tanh(ctx0, dade_mul_mat(ctx0, l.time_mix_w1, xxx));
    // The down-projection yields 5 * D values per token. They are split into five groups of D, and
    // the permutation moves the group axis outermost, giving [D, 1, T, 5], so that the product
    // below pairs group p with slice p of time_mix_w2 for all tokens at once.
    xxx = dade_cont(ctx0, dade_permute(ctx0, dade_reshape_4d(ctx0, xxx, D, 1, 5, T), 0, 1, 3, 2));
    // one up-projected plane per mixed input: [E, 1, T, 5]
    dade_tensor * m = dade_mul_mat(ctx0, dade_reshape_4d(ctx0, l.time_mix_w2, D, E, 1, 5), xxx);

    // The extra axis of length 1 lines these up with m's [E, 1, T, 5], so one copy of the
    // difference and of cur serves all five planes.
    dade_tensor * sx3  = dade_reshape_3d(ctx0, sx, E, 1, T);
    dade_tensor * cur3 = dade_reshape_3d(ctx0, cur, E, 1, T);
    dade_tensor * planes[5];
    // Plane p starts p * E * T elements in, which holds only for a contiguous z: with E = 2048 and
    // T = 4, plane 2 starts at element 16384.
    auto plane = [&](dade_tensor * z, int p) {
        return dade_view_2d(ctx0, z, E, T, size_t(E) * dade_element_size(z), size_t(p * E * T) * dade_element_size(z));
    };
    if (l.time_mix_lerp_fused) {
        dade_tensor * z = dade_add(ctx0, dade_mul(ctx0, dade_add(ctx0, m, l.time_mix_lerp_fused), sx3), cur3);
        for (int p = 0; p < 5; ++p) {
            planes[p] = plane(z, p);
        }
    } else {
        // The order here must match both the slices of time_mix_w2 and the unpacking into xw, xk,
        // xv, xr and xg below; swapping two entries would keep the shapes valid and silently mix
        // the wrong inputs.
        dade_tensor * lerps[5] = { l.time_mix_lerp_w, l.time_mix_lerp_k, l.time_mix_lerp_v, l.time_mix_lerp_r,
                                   l.time_mix_lerp_g };
        for (int p = 0; p < 5; ++p) {
            planes[p] = dade_add(ctx0, dade_mul(ctx0, dade_add(ctx0, plane(m, p), lerps[p]), sx), cur);
        }
    }
    dade_tensor * xw = planes[0], * xk = planes[1], * xv = planes[2], * xr = planes[3], * xg = planes[4];

    dade_tensor * r = build_lora_mm(l.time_mix_receptance, xr);
    dade_tensor * k = build_lora_mm(l.time_mix_key, xk);
    dade_tensor * v = build_lora_mm(l.time_mix_value, xv);
    if (l.time_mix_receptance_b) {
        r = dade_add(ctx0, r, l.time_mix_receptance_b);
    }
    if (l.time_mix_key_b) {
        k = dade_add(ctx0, k, l.time_mix_key_b);
    }
    if (l.time_mix_value_b) {
        v = dade_add(ctx0, v, l.time_mix_value_b);
    }
    dade_tensor * g = build_lora_mm(l.time_mix_gate, xg);
    g               = rwkv6 ? dade_silu(ctx0, g) : dade_sigmoid(ctx0, g);

    // With fewer key and value heads than receptance heads, each one is repeated for a group of N
    // / n_kv heads. For N = 32 and n_kv = 8, [H, 1, 8, T] becomes [H, 4, 8, T], and the reshape to
    // [H, 32, T] then gives heads 0 to 3 the first key head. A count of 0 means no grouping.
    if (n_kv != 0 && n_kv != N) {
        DADE_ASSERT(N % n_kv == 0);
        k = dade_repeat_4d(ctx0, dade_reshape_4d(ctx0, k, H, 1, n_kv, T), H, N / n_kv, n_kv, T);
        v = dade_repeat_4d(ctx0, dade_reshape_4d(ctx0, v, H, 1, n_kv, T), H, N / n_kv, n_kv, T);
    }
    k = dade_reshape_3d(ctx0, k, H, N, T);
    v = dade_reshape_3d(ctx0, v, H, N, T);
    r = dade_reshape_3d(ctx0, r, H, N, T);

    dade_tensor * w = dade_mul_mat(ctx0, l.time_mix_decay_w2, dade_tanh(ctx0, dade_mul_mat(ctx0, l.time_mix_decay_w1, xw)));
    w = dade_add(ctx0, w, l.time_mix_decay);
    // Maps any sum to a factor between 0 and 1 without clamping: a sum of 0 gives exp(-1), about
    // 0.368, and a sum of -5 gives about 0.993, so lower sums forget more slowly.
    w = dade_exp(ctx0, dade_neg(ctx0, dade_exp(ctx0, w)));
    w = dade_reshape_3d(ctx0, w, H, N, T);
    // Weights the new key by 1 - w, the complement of what the decay keeps: with w = 0.9 a key of
    // 2 enters as 0.2. It has to wait until w has the [H, N, T] shape of k.
    if (!rwkv6) {
        k = dade_sub(ctx0, k, dade_mul(ctx0, k, w));
    }

    dade_tensor * state = build_rs(inp, inp->mctx->get_s_l(il), int32_t(hparams.n_embd_s()), int32_t(S));
    // The linear attention's scale is 1 / sqrt(H), which is 0.125 for heads of 64.
    dade_tensor * out   = rwkv6 ? dade_rwkv_wkv6(ctx0, k, v, r, l.time_mix_first, w, state)
                                : dade_gated_linear_attn(ctx0, k, v, r, w, state, float(std::pow(double(H), -0.5)));
    dade_tensor * y = store_wkv_states(inp, out, T, S, il);
    if (rwkv6) {
        y = head_group_norm(y, l.time_mix_ln, l.time_mix_ln_b, N);
    }
    y = dade_mul(ctx0, y, g);
    y = build_lora_mm(l.time_mix_output, y);
    return dade_reshape_3d(ctx0, y, E, L, S);
}

// Computes sigmoid(R xr) times V relu(K xk)^2, so a key product of 3 enters the value projection
// as 9 and one of -3 as 0. Each row uses only its own cur and x_prev, which lets a caller drop
// unneeded rows from both beforehand, as long as it drops the same ones.
dade_tensor * llm_build_rwkv6_base::build_rwkv6_channel_mix(const rodiv_layer & layer, dade_tensor * cur,
                                                            dade_tensor * x_prev, llm_arch arch) const {
    dade_tensor * sx = dade_sub(ctx0, x_prev, cur);
    if (arch != LLM_ARCH_RWKV6) {
        DADE_ABORT("fatal error");
    }
    dade_tensor * xk = dade_add(ctx0, dade_mul(ctx0, sx, layer.channel_mix_lerp_k), cur);
    dade_tensor * xr = dade_add(ctx0, dade_mul(ctx0, sx, layer.channel_mix_lerp_r), cur);
    dade_tensor * r  = dade_sigmoid(ctx0, build_lora_mm(layer.channel_mix_receptance, xr));
    dade_tensor * k  = dade_sqr(ctx0, dade_relu(ctx0, build_lora_mm(layer.channel_mix_key, xk)));
    return dade_mul(ctx0, r, build_lora_mm(layer.channel_mix_value, k));
}

// Norms x, keeps that as the embedding result and projects it to logits. Expanding the logits
// pulls in whatever they depend on that is not yet in the graph, so this comes after the last
// layer.
void llm_build_rwkv6_base::build_rwkv_head(dade_tensor * x, llm_norm_type type) const {
    dade_tensor * y = build_norm(x, model.output_norm, model.output_norm_b, type, -1);
    cb(y, "result_norm", -1);
    res->t_embd = y;
    y           = build_lora_mm(model.output, y, model.output_s);
    cb(y, "result_output", -1);
    res->t_logits = y;
    dade_build_forward_expand(gf, y);
}

// Creates the weights for one layer. The branches in build_rwkv6_time_mix test other fields, such
// as time_mix_first, the fused lerp and the biases, which the caller sets up itself. The key and
// value width kv must equal the head size times the key head count, 512 for 8 heads of 64, or the
// reshapes there do not fit.
void rodiv_create_rwkv6_time_mix(rodiv_model_base & m, int il, int64_t kv) {
    const int64_t E  = m.hparams.n_embd;
    const int64_t Dm = m.hparams.time_mix_extra_dim;
    const int64_t Dd = m.hparams.time_decay_extra_dim;
    rodiv_layer & l  = m.layers[size_t(il)];
    l.time_mix_w1       = m.create_tensor(m.tn(LLM_TENSOR_TIME_MIX_W1, "weight", il), { E, 5 * Dm }, 0);
    // The mix reads its low-rank width back from this tensor's first dimension, so Dm must agree
    // with the 5 * Dm rows of time_mix_w1.
    l.time_mix_w2       = m.create_tensor(m.tn(LLM_TENSOR_TIME_MIX_W2, "weight", il), { Dm, E, 5 }, 0);
    l.time_mix_lerp_x   = m.create_tensor(m.tn(LLM_TENSOR_TIME_MIX_LERP_X, "weight", il), { E, 1, 1 }, 0);
    l.time_mix_decay    = m.create_tensor(m.tn(LLM_TENSOR_TIME_MIX_DECAY, "weight", il), { E }, 0);
    l.time_mix_decay_w1 = m.create_tensor(m.tn(LLM_TENSOR_TIME_MIX_DECAY_W1, "weight", il), { E, Dd }, 0);
    l.time_mix_decay_w2 = m.create_tensor(m.tn(LLM_TENSOR_TIME_MIX_DECAY_W2, "weight", il), { Dd, E }, 0);
    l.time_mix_key        = m.create_tensor(m.tn(LLM_TENSOR_TIME_MIX_KEY, "weight", il), { E, kv }, 0);
    l.time_mix_value      = m.create_tensor(m.tn(LLM_TENSOR_TIME_MIX_VALUE, "weight", il), { E, kv }, 0);
    l.time_mix_receptance = m.create_tensor(m.tn(LLM_TENSOR_TIME_MIX_RECEPTANCE, "weight", il), { E, E }, 0);
    l.time_mix_gate       = m.create_tensor(m.tn(LLM_TENSOR_TIME_MIX_GATE, "weight", il), { E, E }, 0);
    l.time_mix_output     = m.create_tensor(m.tn(LLM_TENSOR_TIME_MIX_OUTPUT, "weight", il), { E, E }, 0);
}

// Runs layers whose norms have scale and shift, with two shift rows per sequence: the normed input
// of the time mix and that of the channel mix. The two planes callbacks are optional and take
// inputs already interpolated. The plain time_mix is still needed beside them, because a layer
// that starts from a finished x, as layer 0 does, has no fused sum node to take the interpolations
// from.
void llm_build_rwkv6_base::build_rwkv_layernorm_stack(const time_mix_fn & time_mix, const channel_mix_fn & channel_mix,
                                                      uint32_t rescale, const time_mix_planes_fn & time_mix_planes,
                                                      const channel_mix_planes_fn & channel_mix_planes) const {
    const int64_t E = hparams.n_embd;
    const int64_t L = ubatch.n_seq_tokens;
    const int64_t S = ubatch.n_seqs;

    dade_tensor * x = build_inp_embd(model.tok_embd, 1.0f);
    x               = build_norm(x, model.tok_norm, model.tok_norm_b, LLM_NORM, 0);
    llm_graph_input_rs * rs_inp  = build_rs_inp();
    dade_tensor *        out_ids = build_inp_out_ids();

    // Each residual sum is made by the node that norms it (the next layer
    // norm), as plane 0 beside the normed plane 1; a sum halved or given a
    // control vector first is a node of its own.
    auto planes = [&](dade_tensor * s, int p) {
        // Plane p lies p * L * S rows in: with 4 tokens in each of 2 sequences, plane 1 starts at
        // row 8 and is seen as [E, 4, 2].
        return dade_view_3d(ctx0, s, E, L, S, s->nb[1], size_t(L) * s->nb[1], size_t(p) * size_t(L * S) * s->nb[1]);
    };
    dade_tensor * res_a = nullptr, * res_b = nullptr; // the last layer's sum, when not yet made
    for (int il = 0; il < int(n_layer); ++il) {
        const rodiv_layer & l = model.layers[size_t(il)];

        dade_tensor * r_l   = rs_inp->mctx->get_r_l(il);
        // Reads the shift rows straight from memory where that is allowed and falls back to the
        // gathering load otherwise. Either way the result has the time mix's row first and the
        // channel mix's second for each sequence.
        dade_tensor * shift = shift_row_views ? states_in_place(rs_inp, r_l, int64_t(hparams.n_embd_r()), S) : nullptr;
        shift = shift ? dade_reshape_3d(ctx0, shift, E, hparams.token_shift_count, S)
                      : build_rwkv_token_shift_load(rs_inp, ubatch, il);
        dade_tensor * att_shift = dade_view_3d(ctx0, shift, E, 1, S, shift->nb[1], shift->nb[2], 0);
        dade_tensor * ffn_shift = dade_view_3d(ctx0, shift, E, 1, S, shift->nb[1], shift->nb[2], shift->nb[1]);

        // one token a sequence: the shift rows are the mixes' x_prev as
        // they are, and (given the mixes from their interpolated rows) each
        // norm node after a residual sum interpolates its normed rows too
        const bool    views    = shift_row_views && L == 1;
        const bool    fold     = views && time_mix_planes && channel_mix_planes;
        // The stride nb[2] steps over a whole sequence, skipping the other mix's row: with two
        // rows per sequence, the time mix takes rows 0, 2, 4 and the channel mix rows 1, 3, 5.
        dade_tensor * att_prev = views ? dade_view_2d(ctx0, shift, E, S, shift->nb[2], 0) : nullptr;
        dade_tensor * ffn_prev = views ? dade_view_2d(ctx0, shift, E, S, shift->nb[2], shift->nb[1]) : nullptr;
        // planes from n on of a norm node's result s, as [E, L * S, P]
        auto lerped = [&](dade_tensor * s, int64_t n, int64_t P) {
            return dade_view_3d(ctx0, s, E, L * S, P, s->nb[1], size_t(L * S) * s->nb[1], size_t(n * L * S) * s->nb[1]);
        };

        dade_tensor * x3  = nullptr;
        dade_tensor * att = nullptr;
        dade_tensor * z   = nullptr;
        // Set when the layer before left its residual sum as two addends. The norm node then adds
        // them, and plane 0 is that layer's output, hence the name with il - 1. Otherwise x
        // already holds the finished sum and only needs the norm.
        if (res_a) {
            dade_tensor * s = fold ? rwkv_add_norm_lerp(ctx0, res_a, res_b, l.attn_norm, l.attn_norm_b, norm_eps,
                                                        att_prev, l.time_mix_lerp_fused)
                                   : rwkv_add_layer_norm(ctx0, res_a, res_b, l.attn_norm, l.attn_norm_b, norm_eps);
            x3              = planes(s, 0);
            cb(x3, "l_out", il - 1);
            att = planes(s, 1);
            // Planes 0 and 1 are the sum and the normed rows, so the interpolations start at plane
            // 2, one per entry of the fused lerp's last dimension.
            z   = fold ? lerped(s, 2, l.time_mix_lerp_fused->ne[3]) : nullptr;
        } else {
            x3  = dade_reshape_3d(ctx0, x, E, L, S);
            att = rwkv_layer_norm(ctx0, x3, l.attn_norm, l.attn_norm_b, norm_eps);
        }
        cb(att, "attn_norm", il);
        dade_tensor * t = nullptr;
        if (z) {
            dade_build_forward_expand(gf, z);
            t = time_mix_planes(rs_inp, z, il);
        } else {
            t = time_mix(rs_inp, att, views ? att_prev : token_shifted(att, att_shift), il);
        }

        dade_tensor * s = fold ? rwkv_add_norm_lerp(ctx0, t, x3, l.attn_norm_2, l.attn_norm_2_b, norm_eps, ffn_prev,
                                                    l.channel_mix_lerp_k)
                               : rwkv_add_layer_norm(ctx0, t, x3, l.attn_norm_2, l.attn_norm_2_b, norm_eps);
        dade_tensor * ffn_inp = planes(s, 0);
        cb(ffn_inp, "ffn_inp", il);
        dade_tensor * ffn = planes(s, 1);
        cb(ffn, "ffn_norm", il);
        dade_tensor * xk      = fold ? dade_reshape_2d(ctx0, lerped(s, 2, 1), E, L * S) : nullptr;
        dade_tensor * x_prev2 = fold    ? nullptr
                                : views ? ffn_prev
                                        : dade_reshape_2d(ctx0, token_shifted(ffn, ffn_shift), E, L * S);

        // Built while att and ffn still have the [E, L, S] shape and all their tokens, as
        // last_token needs. The row selection below may drop a sequence's last token, but its
        // shift row must be stored all the same.
        dade_tensor * shift_store = nullptr;
        if (shift_row_views && r_l->type == DADE_TYPE_F32 && hparams.token_shift_count == 2) {
            const size_t row = size_t(hparams.n_embd_r()) * sizeof(float);
            shift_store      = rwkv_shift_store(
                ctx0, dade_view_3d(ctx0, r_l, E, 2, S, size_t(E) * sizeof(float), row, rs_inp->mctx->get_head() * row),
                last_token(att), last_token(ffn));
        } else {
            shift_store =
                build_rwkv_token_shift_store(dade_concat(ctx0, last_token(att), last_token(ffn), 1), ubatch, il);
        }

        ffn_inp = dade_reshape_2d(ctx0, ffn_inp, E, L * S);
        ffn     = dade_reshape_2d(ctx0, ffn, E, L * S);
        const bool last = il == int(n_layer) - 1;
        // In the last layer only the rows whose output is wanted go through the channel mix. The
        // time mix has already seen every token, so the recurrent state stays complete. ffn and
        // x_prev2 are picked with the same ids to keep each token beside its predecessor.
        if (last && out_ids) {
            ffn_inp = dade_get_rows(ctx0, ffn_inp, out_ids);
            if (xk) {
                xk = dade_get_rows(ctx0, xk, out_ids);
            } else {
                ffn     = dade_get_rows(ctx0, ffn, out_ids);
                x_prev2 = dade_get_rows(ctx0, x_prev2, out_ids);
            }
        }
        if (xk) {
            dade_build_forward_expand(gf, xk);
        }
        dade_tensor * cm    = xk ? channel_mix_planes(l, xk) : channel_mix(l, ffn, x_prev2);
        // after the channel mix's first nodes, so that the next layer's
        // shift load follows it and shares a step with the channel mix's
        // first product (the store stays after this layer's shift load,
        // which reads the rows it overwrites)
        dade_build_forward_expand(gf, shift_store);
        dade_tensor * c     = dade_add(ctx0, cm, ffn_inp);
        // A rescale of 6 halves the sum after layers 5, 11 and so on; 0 turns it off and is tested
        // first because it would be the divisor.
        const bool    halve = rescale != 0 && (il + 1) % int(rescale) == 0;
        res_a = res_b = nullptr;
        // Getting the same tensor back from build_cvec means this layer has no control vector to
        // add. The last layer never defers its sum, since the head reads x and no later layer norm
        // would make it.
        if (!last && !halve && build_cvec(c, il) == c) {
            // the next layer's norm makes the sum (c stays out of the graph)
            res_a = cm;
            res_b = ffn_inp;
            continue;
        }
        if (halve) {
            c = dade_scale(ctx0, c, 0.5f);
        }
        x = build_cvec(c, il);
        cb(x, "l_out", il);
    }
    build_rwkv_head(x, LLM_NORM);
}

// Runs layers with RMS norms in which only the time mix looks at the previous token. One shift row
// per sequence is therefore enough, which the assertion on n_embd_r checks. The feed-forward part
// is a SiLU-gated network without token shift.
void llm_build_rwkv6_base::build_rwkv_rms_stack(const time_mix_fn & time_mix) const {
    const int64_t E = hparams.n_embd;
    DADE_ASSERT(E == int64_t(hparams.n_embd_r()));
    const int64_t L = ubatch.n_seq_tokens;
    const int64_t S = ubatch.n_seqs;

    dade_tensor *        x       = build_inp_embd(model.tok_embd, 1.0f);
    llm_graph_input_rs * rs_inp  = build_rs_inp();
    dade_tensor *        out_ids = build_inp_out_ids();

    for (int il = 0; il < int(n_layer); ++il) {
        const rodiv_layer & l     = model.layers[size_t(il)];
        dade_tensor *       x3    = dade_reshape_3d(ctx0, x, E, L, S);
        dade_tensor *       shift = build_rwkv_token_shift_load(rs_inp, ubatch, il);

        dade_tensor * att = build_norm(x3, l.attn_norm, nullptr, LLM_NORM_RMS, il);
        cb(att, "attn_norm", il);
        dade_tensor * t = time_mix(rs_inp, att, token_shifted(att, shift), il);
        // The normed input is stored, not the raw one, because the next batch's first token is
        // interpolated against normed rows.
        dade_build_forward_expand(gf, build_rwkv_token_shift_store(dade_cont(ctx0, last_token(att)), ubatch, il));

        dade_tensor * ffn_inp = dade_add(ctx0, t, x3);
        cb(ffn_inp, "ffn_inp", il);
        ffn_inp = dade_reshape_2d(ctx0, ffn_inp, E, L * S);
        // Rows are dropped after the time mix, which needs every token to advance its state, and
        // before the feed-forward part, which needs only the wanted ones.
        if (il == int(n_layer) - 1 && out_ids) {
            ffn_inp = dade_get_rows(ctx0, ffn_inp, out_ids);
        }
        dade_tensor * y = build_norm(ffn_inp, l.ffn_norm, nullptr, LLM_NORM_RMS, il);
        cb(y, "ffn_norm", il);
        y = build_ffn(y, l.ffn_up, nullptr, nullptr, l.ffn_gate, nullptr, nullptr, l.ffn_down, nullptr, nullptr,
                      nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
        cb(y, "ffn_out", il);
        x = build_cvec(dade_add(ctx0, y, ffn_inp), il);
        cb(x, "l_out", il);
    }

    build_rwkv_head(x, LLM_NORM_RMS);
}

// Creates the weights used outside the layers by build_rwkv_layernorm_stack: tok_norm with its
// bias is applied to the embeddings before layer 0, and output_norm with its bias before the
// projection to the vocabulary.
void rodiv_create_rwkv_layernorm_head(rodiv_model_base & m) {
    const int64_t E = m.hparams.n_embd;
    const int64_t V = m.vocab.n_tokens();
    m.tok_embd      = m.create_tensor(m.tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { E, V }, 0);
    m.tok_norm      = m.create_tensor(m.tn(LLM_TENSOR_TOKEN_EMBD_NORM_OUT, "weight"), { E }, 0);
    m.tok_norm_b    = m.create_tensor(m.tn(LLM_TENSOR_TOKEN_EMBD_NORM_OUT, "bias"), { E }, 0);
    m.output_norm   = m.create_tensor(m.tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { E }, 0);
    m.output_norm_b = m.create_tensor(m.tn(LLM_TENSOR_OUTPUT_NORM, "bias"), { E }, 0);
    m.output        = m.create_tensor(m.tn(LLM_TENSOR_OUTPUT, "weight"), { E, V }, 0);
}

// Despite its name, attn_norm_2 is the norm in front of the channel mix; attn_norm is the one in
// front of the time mix. Both need their bias, since the fused norm nodes take a scale and a
// shift.
void rodiv_create_rwkv_layernorms(rodiv_model_base & m, int il) {
    const int64_t E = m.hparams.n_embd;
    rodiv_layer & l = m.layers[size_t(il)];
    l.attn_norm     = m.create_tensor(m.tn(LLM_TENSOR_ATTN_NORM, "weight", il), { E }, 0);
    l.attn_norm_b   = m.create_tensor(m.tn(LLM_TENSOR_ATTN_NORM, "bias", il), { E }, 0);
    l.attn_norm_2   = m.create_tensor(m.tn(LLM_TENSOR_ATTN_NORM_2, "weight", il), { E }, 0);
    l.attn_norm_2_b = m.create_tensor(m.tn(LLM_TENSOR_ATTN_NORM_2, "bias", il), { E }, 0);
}
