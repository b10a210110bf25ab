// ZAYA1: the CCA attention block and the router mixture of experts.
//
// CCA: Q and K (their raw rows also the convolutions' input) are mixed by
// the mean of each query group with its key head; the depthwise kernel of
// two taps and then a two-tap hd x hd matrix per head run over the last
// two raw rows of the sequence plus the new ones, so a step needs the
// sequence's last two raw query-key rows (the r state). Key head 1 attends
// to the previous token's second value half (the s state), key head 0 to
// the current token's first half.
//
// Router: the layer's pre-activation plus the previous layer's times a
// carry weight, RMS-normed, two GELU layers, then a softmax over the
// experts and one skip entry; the best expert by biased probability runs,
// weighted by its plain probability, unless the skip entry's biased
// probability is above it.
#include "models/zaya1.h"

#include "rodiv-graph-context.h"
#include "rodiv-graph-mem.h"
#include "rodiv-memory-recurrent.h"
#include "rodiv-model-loader.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <cmath>
#include <memory>
#include <stdexcept>

// Only a 40-layer file gets a label; any other count yields 0, and loading carries on regardless.
llm_type rodiv_zaya1_type(uint32_t n_layer) { return n_layer == 40 ? llm_type_by_name("8B.A1B") : 0; }

namespace {

// The constructor builds the whole graph, and the two block builders are its steps. For each layer
// it runs build_cca_block, then build_router_moe, with a scaled residual sum after each. zm is the
// same object as the base's model, seen by its own type so that the layer_extra records can be
// reached.
struct zaya1_graph : llm_graph_context {
    const rodiv_model_zaya1 & zm;

    // Copies only when the rows are not already packed, since the reshapes that follow need
    // contiguous data.
    dade_tensor * cont(dade_tensor * t) const { return dade_is_contiguous(t) ? t : dade_cont(ctx0, t); }

    // Takes the normed rows {E, T} and returns the attention output. With Nq = 4, Nkv = 2 and hd =
    // 8, g is 2, G is 6, Qd is 32, Vd is 16 and C is 48. It reads both recurrent states of the
    // layer and also queues their new contents.
    dade_tensor * build_cca_block(dade_tensor * cur, dade_tensor * inp_pos, llm_graph_input_mem_hybrid * inp,
                                  int il) const {
        const rodiv_layer &                    l   = model.layers[size_t(il)];
        const rodiv_model_zaya1::layer_extra & x   = zm.extra[size_t(il)];
        const int64_t                          hd  = hparams.n_embd_head_k;
        const int64_t                          Nq  = hparams.n_head(uint32_t(il));
        const int64_t                          Nkv = hparams.n_head_kv(uint32_t(il));
        const int64_t                          g   = Nq / Nkv;
        const int64_t                          G   = Nq + Nkv;
        const int64_t                          Qd = Nq * hd, Vd = Nkv * hd, C = G * hd;
        const int64_t                          L = ubatch.n_seq_tokens, S = ubatch.n_seqs, T = n_tokens;
        // One history row for each of the two chained two-tap convolutions: with ssm_d_conv = 2
        // this is 2 * (2 - 1) = 2.
        const int64_t                          n_hist = 2 * (int64_t(hparams.ssm_d_conv) - 1);
        // The views below split T into L consecutive tokens for each of S sequences. A batch with
        // sequences of unequal length would mix one sequence's rows with another's.
        DADE_ASSERT(S != 0);
        DADE_ASSERT(ubatch.equal_seqs());
        DADE_ASSERT(ubatch.n_tokens == L * S);

        llm_graph_qkv qkv = build_qkv(l, cur, hd, Nq, Nkv, il);
        dade_tensor * Q   = dade_reshape_2d(ctx0, cont(qkv.q), Qd, T);
        dade_tensor * K   = dade_reshape_2d(ctx0, cont(qkv.k), Nkv * hd, T);
        dade_tensor * V   = dade_reshape_2d(ctx0, cont(qkv.v), Vd, T);
        // Queries come first and keys after them, so byte offset Qd * es is where the keys start.
        // The convolution weights, the biases and the stored history use this same channel order.
        dade_tensor * qk  = dade_concat(ctx0, Q, K, 0);
        cb(qk, "cca_qk_raw", il);
        cb(V, "cca_v_raw", il);

        // each query head with its group's key head, and the group's mean
        const size_t  es  = dade_element_size(qk);
        // Query heads are grouped consecutively: with g = 2, heads 0 and 1 go with key head 0,
        // heads 2 and 3 with key head 1. The view steps over the key part of each row, hence the
        // copy before the sum.
        dade_tensor * qg  = dade_view_4d(ctx0, qk, hd, g, Nkv, T, hd * es, g * hd * es, qk->nb[1], 0);
        // The size 1 in the second dimension lets one key head broadcast over the g query heads of
        // its group.
        dade_tensor * kx  = dade_view_4d(ctx0, qk, hd, 1, Nkv, T, hd * es, hd * es, qk->nb[1], size_t(Qd) * es);
        // Each query head becomes the average of itself and its key head. For one component with
        // key 2 and queries 4 and 6, m holds 3 and 4.
        dade_tensor * m   = dade_scale(ctx0, dade_add(ctx0, cont(qg), kx), 0.5f);
        dade_tensor * sum = nullptr;
        // Sums the mixed heads of each group one slice at a time; the division by g comes in
        // k_mix. For the mixed values 3 and 4 the key gets 3.5, so it already holds its own raw
        // value too.
        for (int64_t i = 0; i < g; ++i) {
            dade_tensor * mi = dade_view_4d(ctx0, m, hd, 1, Nkv, T, m->nb[1], m->nb[2], m->nb[3], size_t(i) * m->nb[1]);
            sum              = sum ? dade_add(ctx0, sum, mi) : cont(mi);
        }
        dade_tensor * q_mix = dade_reshape_3d(ctx0, m, hd, Nq, T);
        dade_tensor * k_mix = dade_reshape_3d(ctx0, dade_scale(ctx0, sum, 1.0f / float(g)), hd, Nkv, T);

        llm_graph_input_rs * rs   = inp->inp_rs.get();
        const auto *         mctx = rs->mctx;
        dade_tensor *        r_all = mctx->get_r_l(il), * s_all = mctx->get_s_l(il);
        // Fetches one history row set for each sequence. The reshape after it holds only if a cell
        // stores n_hist * C values, which ties n_embd_r to the channel count used here.
        dade_tensor * hist = build_rs(rs, r_all, int32_t(hparams.n_embd_r()), int32_t(S));
        hist               = dade_reshape_3d(ctx0, hist, n_hist, C, S);
        // Time is the first dimension here, unlike in qk, because the convolution slides along it.
        // The stored rows go in front, giving {n_hist + L, C, S}.
        dade_tensor * x_in = dade_concat(ctx0, hist, dade_transpose(ctx0, dade_reshape_3d(ctx0, qk, C, L, S)), 0);

        dade_tensor * vh    = dade_reshape_3d(ctx0, build_rs(rs, s_all, int32_t(hparams.n_embd_s()), int32_t(S)), Vd / 2, 1, S);
        // The second half of each value row, split by sequence so that each one can be joined to
        // its own stored row.
        dade_tensor * v_hi  = dade_view_3d(ctx0, V, Vd / 2, L, S, V->nb[1], V->nb[1] * L, size_t(Vd / 2) * es);
        // Row 0 is the half kept from the previous batch and rows 1 to L are this batch's, so row
        // i belongs to the token before token i.
        dade_tensor * v_cat = dade_concat(ctx0, vh, v_hi, 1);

        // the sequences' last raw rows and last value half, for the next batch
        build_conv_state_store(rs, r_all, x_in, n_hist, 0);
        // Row L is the last token's half. With L = 3 the rows are the stored one and then tokens
        // 0, 1 and 2, and row 3 is the one to keep.
        dade_tensor * v_last = dade_view_2d(ctx0, v_cat, Vd / 2, S, v_cat->nb[2], size_t(L) * v_cat->nb[1]);
        // The S sequences write to consecutive cells starting at the memory's head.
        dade_tensor * v_dst  = dade_view_2d(ctx0, s_all, Vd / 2, S, s_all->nb[1], size_t(mctx->get_head()) * s_all->nb[1]);
        // Nothing on the way to the logits reads this copy, so it must be put in the graph
        // explicitly. Otherwise the next batch would find an old value half.
        dade_build_forward_expand(gf, dade_cpy(ctx0, v_last, v_dst));

        // the depthwise taps, then the two-tap matrix of each head
        dade_tensor * c1 = dade_add(ctx0, dade_ssm_conv(ctx0, x_in, l.ssm_conv1d), l.ssm_conv1d_b);
        dade_tensor * w  = x.cca_conv_grp;
        // The code below adds exactly two lagged products, so a kernel with another number of taps
        // would be applied in part.
        DADE_ASSERT(w->ne[3] == 2);
        // The depthwise step uses up one history row and the head matrices the other. With L = 3,
        // five rows go in, Lp = 4 come out, and the pairing below leaves 3, one for each token.
        const int64_t Lp = c1->ne[1];
        // Puts the heads in the third dimension, {hd, Lp, G, S}, so that one batched product
        // applies a separate matrix to each head.
        c1               = dade_cont(ctx0, dade_permute(ctx0, dade_reshape_4d(ctx0, c1, hd, G, Lp, S), 0, 2, 1, 3));
        // Start 0 gives each token's predecessor and start 1 the token itself, both Lp - 1 = L
        // rows long.
        auto pos_view    = [&](int64_t first) {
            return dade_cont(ctx0, dade_view_4d(ctx0, c1, hd, Lp - 1, G, S, c1->nb[1], c1->nb[2], c1->nb[3],
                                                size_t(first) * c1->nb[1]));
        };
        // The last dimension of the kernel is the lag: tap 0 multiplies the older row, tap 1 the
        // current one. Swapping them would reverse the convolution in time.
        auto tap = [&](int64_t t) { return dade_view_3d(ctx0, w, hd, hd, G, w->nb[1], w->nb[2], size_t(t) * w->nb[3]); };
        dade_tensor * y = dade_add(ctx0, dade_mul_mat(ctx0, tap(0), pos_view(0)), dade_mul_mat(ctx0, tap(1), pos_view(1)));
        // Back to {hd, G, L, S}, so that the bias lines up by head and the rows flatten to {C, T}
        // in batch order.
        y               = dade_cont(ctx0, dade_permute(ctx0, y, 0, 2, 1, 3));
        y               = dade_add(ctx0, y, dade_reshape_2d(ctx0, x.cca_conv_grp_b, hd, G));
        y               = dade_reshape_2d(ctx0, y, C, T);
        cb(y, "cca_qk_conv", il);

        const size_t  ys     = dade_element_size(y);
        dade_tensor * q_conv = dade_view_3d(ctx0, y, hd, Nq, T, hd * ys, y->nb[1], 0);
        dade_tensor * k_conv = dade_view_3d(ctx0, y, hd, Nkv, T, hd * ys, y->nb[1], size_t(Qd) * ys);
        const float   root   = std::sqrt(float(hd));
        // Every head vector gets length sqrt(hd), and the epsilon covers a vector of zeros. With
        // hd = 64 the root is 8, so q times k is at most 64 and the attention scale 1/8 brings it
        // to at most 8 before the temperature.
        dade_tensor * q      = dade_scale(ctx0, dade_l2_norm(ctx0, dade_add(ctx0, q_conv, q_mix), 1e-6f), root);
        dade_tensor * k      = dade_scale(ctx0, dade_l2_norm(ctx0, dade_add(ctx0, k_conv, k_mix), 1e-6f), root);
        // One learned factor for each key head. It has to follow the normalisation, which would
        // cancel it, and the rotation after it does not change lengths.
        k                    = dade_mul(ctx0, k, dade_reshape_3d(ctx0, x.cca_temp, 1, Nkv, 1));
        cb(q, "cca_q", il);
        cb(k, "cca_k", il);
        // Rotation comes last, so the mixing, the convolutions and the stored history all work on
        // unrotated rows. History rotated by position would not match what the kernels expect.
        q = build_rope(q, inp_pos, il);
        k = build_rope(k, inp_pos, il);

        // key head 0: this token's first value half; key head 1: the previous token's second
        dade_tensor * v_lo   = dade_view_3d(ctx0, V, Vd / 2, L, S, V->nb[1], V->nb[1] * L, 0);
        // Starts at row 0 of v_cat and stops before the last, which shifts the halves by one
        // token. The first token of the batch thus reads the recurrent state.
        dade_tensor * v_prev = dade_view_3d(ctx0, v_cat, Vd / 2, L, S, v_cat->nb[1], v_cat->nb[2], 0);
        // The two halves become the two heads because Vd / 2 equals hd with 2 key heads, which
        // load_arch_hparams enforces.
        dade_tensor * v      = dade_reshape_3d(ctx0, dade_concat(ctx0, v_lo, v_prev, 0), hd, Nkv, T);
        cb(v, "cca_v", il);
        return build_attn(inp->inp_attn.get(), l.wo, nullptr, l.wo_s, q, k, v, nullptr, nullptr, nullptr,
                          1.0f / root, il);
    }

    // router_state is read and replaced: on entry it is the previous layer's row, or null at layer
    // 0, and on return this layer's. The result is zero for tokens whose skip entry won.
    dade_tensor * build_router_moe(dade_tensor * cur, dade_tensor *& router_state, int il) const {
        const rodiv_layer &                    l = model.layers[size_t(il)];
        const rodiv_model_zaya1::layer_extra & x = zm.extra[size_t(il)];
        const int64_t                          X = hparams.n_expert;
        const int64_t                          T = cur->ne[1];

        dade_tensor * r = dade_add(ctx0, build_lora_mm(l.ffn_gate_inp, cur), l.ffn_gate_inp_b);
        // Layer 0 has no state, so its router_eda is not touched and may be null.
        if (router_state) {
            r = dade_add(ctx0, r, dade_mul(ctx0, router_state, x.router_eda));
        }
        // Saved after the carry is added and before the norm, so earlier layers keep contributing.
        // With projections of 1 and carry weights of 0.5 the states run 1, 1.5, 1.75.
        router_state = r;
        r            = build_norm(r, x.router_norm, nullptr, LLM_NORM_RMS, il);
        r            = dade_gelu_erf(ctx0, dade_add(ctx0, build_lora_mm(x.router_fc1, r), x.router_fc1_b));
        r            = dade_gelu_erf(ctx0, dade_add(ctx0, build_lora_mm(x.router_fc2, r), x.router_fc2_b));
        dade_tensor * logits = build_lora_mm(x.router_out, r);
        dade_tensor * probs  = dade_soft_max(ctx0, logits);
        cb(probs, "router_probs", il);

        // The bias affects the choice alone; the weight of the chosen expert comes from the
        // unbiased logits further down.
        dade_tensor * biased = dade_add(ctx0, probs, l.ffn_exp_probs_b);
        const size_t  es     = dade_element_size(biased);
        // Leaves out the skip column, since index X has no slice in the expert tensors and must
        // not be selected.
        dade_tensor * real   = dade_cont(ctx0, dade_view_2d(ctx0, biased, X, T, biased->nb[1], 0));
        dade_tensor * skip   = dade_view_2d(ctx0, biased, 1, T, biased->nb[1], size_t(X) * es);
        dade_tensor * sel    = dade_argsort_top_k(ctx0, real, 1);
        dade_tensor * best   = dade_reshape_2d(ctx0, dade_get_rows(ctx0, dade_reshape_3d(ctx0, real, 1, X, T), sel), 1, T);
        // The step is 1 where skip exceeds best, and keep is its complement. Skip 0.4 against best
        // 0.3 gives 0, while a tie gives 1 and the expert runs.
        dade_tensor * keep   = dade_scale_bias(ctx0, dade_step(ctx0, dade_sub(ctx0, skip, best)), -1.0f, 1.0f);
        cb(keep, "router_keep", il);

        // the merged experts: the gate rows, then the up rows
        dade_tensor * gu   = l.ffn_gate_up_exps;
        const int64_t Fx   = gu->ne[1] / 2;
        dade_tensor * gate = dade_view_3d(ctx0, gu, gu->ne[0], Fx, gu->ne[2], gu->nb[1], gu->nb[2], 0);
        dade_tensor * up   = dade_view_3d(ctx0, gu, gu->ne[0], Fx, gu->ne[2], gu->nb[1], gu->nb[2], size_t(Fx) * gu->nb[1]);
        // The count is X + 1 because the logits include the skip entry, so the expert's weight is
        // its share of the full softmax. The choice is handed in as sel, and no bias or router
        // matrix is passed as both have been applied already.
        dade_tensor * moe  = build_moe_ffn(cur, nullptr, up, gate, l.ffn_down_exps, nullptr, X + 1, 1, LLM_FFN_SILU,
                                           false, 0.0f, RODIV_EXPERT_GATING_FUNC_TYPE_SOFTMAX, il, nullptr, nullptr,
                                           nullptr, nullptr, logits, nullptr, sel);
        // The expert is computed for skipped tokens as well; the mask then removes its output and
        // leaves the residual terms in the caller.
        return dade_mul(ctx0, moe, keep);
    }

    explicit zaya1_graph(const llm_graph_params & params)
        : llm_graph_context(params), zm(static_cast<const rodiv_model_zaya1 &>(model)) {
        dade_tensor * x = build_inp_embd(model.tok_embd, 1.0f);
        // Here the bias is added before the scale. The residual sums in the layers do it the other
        // way round.
        x               = dade_mul(ctx0, dade_add(ctx0, x, zm.res_scale_in_b), zm.res_scale_in);
        cb(x, "inp_scaled", -1);
        auto *        inp          = build_inp_mem_hybrid();
        dade_tensor * inp_pos      = build_inp_pos();
        dade_tensor * out_ids      = build_inp_out_ids();
        dade_tensor * router_state = nullptr;

        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer &                    l  = model.layers[size_t(il)];
            const rodiv_model_zaya1::layer_extra & ex = zm.extra[size_t(il)];
            res->t_layer_inp[size_t(il)]              = x;
            dade_tensor * a = build_cca_block(build_norm(x, l.attn_norm, nullptr, LLM_NORM_RMS, il), inp_pos, inp, il);
            cb(a, "attn_out", il);
            // Rows without an output are dropped only after the last attention, since the
            // attention and the recurrent states need all tokens. The router state is cut as well,
            // or its row count would no longer match the layer's rows.
            if (il == int(n_layer) - 1 && out_ids) {
                a = dade_get_rows(ctx0, a, out_ids);
                x = dade_get_rows(ctx0, x, out_ids);
                if (router_state) {
                    router_state = dade_get_rows(ctx0, router_state, out_ids);
                }
            }
            // Both terms have their own scale per channel, and the bias belongs to the residual: h
            // = a * s_a + x * s_x + b.
            dade_tensor * h = dade_add(ctx0, dade_mul(ctx0, a, ex.attn_res_scale_hs),
                                       dade_add(ctx0, dade_mul(ctx0, x, l.attn_resid_scale), ex.attn_resid_scale_b));
            dade_tensor * m = build_router_moe(build_norm(h, l.ffn_norm, nullptr, LLM_NORM_RMS, il), router_state, il);
            cb(m, "ffn_moe_out", il);
            dade_tensor * o = dade_add(ctx0, dade_mul(ctx0, m, ex.ffn_res_scale_hs),
                                       dade_add(ctx0, dade_mul(ctx0, h, l.ffn_resid_scale), ex.ffn_resid_scale_b));
            x = build_cvec(o, il);
            cb(x, "l_out", il);
        }
        dade_tensor * y = build_norm(x, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(y, "result_norm", -1);
        res->t_embd = y;
        y           = build_lora_mm(model.output, y);
        cb(y, "result_output", -1);
        res->t_logits = y;
        dade_build_forward_expand(gf, y);
    }
};

}  // namespace

// Reads the keys and rejects whatever the graph cannot run, then derives the state width that
// load_arch_tensors uses for its shapes.
void rodiv_model_zaya1::load_arch_hparams(rodiv_model_loader & ml) {
    rodiv_hparams & hp = hparams;
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key(LLM_KV_SSM_CONV_KERNEL, hp.ssm_d_conv);
    ml.get_key(LLM_KV_ROUTER_HIDDEN_SIZE, hp.router_hidden_size);
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all);
    if (hp.ssm_d_conv != 2) {
        throw std::runtime_error("zaya1: only ssm.conv_kernel == 2 is supported");
    }
    // The value is split into two halves and each becomes one head, which works only with 2 key
    // heads and equal key and value sizes. The router likewise picks a single expert.
    for (uint32_t il = 0; il < hp.n_layer_all; ++il) {
        if (hp.n_head_kv(il) != 2 || hp.n_embd_head_v != hp.n_embd_head_k || hp.n_expert_used(il) != 1) {
            throw std::runtime_error("zaya1: only 2 kv heads of equal k/v size and 1 used expert are supported");
        }
    }
    // the query heads must fill whole groups of the two key heads, and the
    // router needs experts to choose among
    if (hp.n_embd_head_k == 0 || hp.n_head(0) == 0 || hp.n_head(0) % 2 != 0) {
        throw std::runtime_error("zaya1: attention.head_count " + std::to_string(hp.n_head(0)) +
                                 " must be a multiple of the 2 kv heads, with a key length above 0 (" +
                                 std::to_string(hp.n_embd_head_k) + ")");
    }
    if (hp.n_expert == 0 || hp.router_hidden_size == 0) {
        throw std::runtime_error("zaya1: expert_count " + std::to_string(hp.n_expert) + " and router_hidden_size " +
                                 std::to_string(hp.router_hidden_size) + " must be above 0");
    }
    // The channel count of the joined queries and keys: 16 query heads, 2 key heads and a key
    // length of 128 give 18 * 128 = 2304.
    hp.conv_state_dim = (hp.n_head(0) + hp.n_head_kv(0)) * hp.n_embd_head_k;
    // Every layer keeps convolution rows and a value half, so all are marked recurrent although
    // all attend through the KV cache too.
    hp.recurrent_layer_arr.fill(1);
    type = rodiv_zaya1_type(hp.n_layer());
}

void rodiv_model_zaya1::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    const rodiv_hparams & hp  = hparams;
    const int64_t         E   = hp.n_embd;
    const int64_t         V   = vocab.n_tokens();
    const int64_t         hd  = hp.n_embd_head_k;
    const int64_t         Nq  = hp.n_head(0);
    const int64_t         Nkv = hp.n_head_kv(0);
    const int64_t         C   = hp.conv_state_dim;
    const int64_t         Kc  = hp.ssm_d_conv;
    const int64_t         Rh  = hp.router_hidden_size;
    const int64_t         X   = hp.n_expert;
    const int64_t         Fx  = hp.n_ff_exp(0);

    tok_embd       = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { E, V }, 0);
    res_scale_in   = create_tensor(tn(LLM_TENSOR_RES_SCALE_IN, "weight"), { E }, 0);
    res_scale_in_b = create_tensor(tn(LLM_TENSOR_RES_SCALE_IN, "bias"), { E }, 0);
    output_norm    = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { E }, 0);
    output         = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { E, V }, TENSOR_NOT_REQUIRED);
    // A file without its own output matrix uses the token embedding for the logits.
    if (!output) {
        output = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { E, V }, TENSOR_DUPLICATED);
    }

    // Sized once before the loop, so the references taken into it stay valid.
    extra.assign(hp.n_layer(), layer_extra{});
    for (int il = 0; il < int(hp.n_layer()); ++il) {
        rodiv_layer & l = layers[size_t(il)];
        layer_extra & x = extra[size_t(il)];
        auto          w = [&](llm_tensor t, std::initializer_list<int64_t> ne, const char * suffix = "weight",
                     int flags = 0) { return create_tensor(tn(t, suffix, il), ne, flags); };
        l.attn_norm = w(LLM_TENSOR_ATTN_NORM, { E });
        create_tensor_qkv(l, il, E, Nq * hd, Nkv * hd, Nkv * hd, 0);
        l.ssm_conv1d         = w(LLM_TENSOR_SSM_CONV1D, { Kc, C });
        l.ssm_conv1d_b       = w(LLM_TENSOR_SSM_CONV1D, { C }, "bias");
        // The lag is the last dimension, as the graph's tap views and its assert expect.
        x.cca_conv_grp       = w(LLM_TENSOR_CCA_CONV_GRP, { hd, hd, Nq + Nkv, Kc });
        x.cca_conv_grp_b     = w(LLM_TENSOR_CCA_CONV_GRP, { C }, "bias");
        x.cca_temp           = w(LLM_TENSOR_CCA_TEMP, { Nkv });
        l.wo                 = w(LLM_TENSOR_ATTN_OUTPUT, { Nq * hd, E });
        x.attn_res_scale_hs  = w(LLM_TENSOR_ATTN_RES_SCALE_HS, { E });
        l.attn_resid_scale   = w(LLM_TENSOR_ATTN_RESID_SCALE, { E });
        x.attn_resid_scale_b = w(LLM_TENSOR_ATTN_RESID_SCALE, { E }, "bias");
        l.ffn_norm           = w(LLM_TENSOR_FFN_NORM, { E });
        l.ffn_gate_inp       = w(LLM_TENSOR_FFN_GATE_INP, { E, Rh });
        l.ffn_gate_inp_b     = w(LLM_TENSOR_FFN_GATE_INP, { Rh }, "bias");
        // layer 0 has no earlier router state to carry
        x.router_eda         = w(LLM_TENSOR_FFN_ROUTER_EDA, { Rh }, "weight", il == 0 ? TENSOR_NOT_REQUIRED : 0);
        x.router_norm        = w(LLM_TENSOR_FFN_ROUTER_NORM, { Rh });
        x.router_fc1         = w(LLM_TENSOR_FFN_ROUTER_FC1, { Rh, Rh });
        x.router_fc1_b       = w(LLM_TENSOR_FFN_ROUTER_FC1, { Rh }, "bias");
        x.router_fc2         = w(LLM_TENSOR_FFN_ROUTER_FC2, { Rh, Rh });
        x.router_fc2_b       = w(LLM_TENSOR_FFN_ROUTER_FC2, { Rh }, "bias");
        // Column X is the skip entry. The bias in ffn_exp_probs_b has the same X + 1 entries in
        // the same order.
        x.router_out         = w(LLM_TENSOR_FFN_ROUTER_OUT, { Rh, X + 1 });
        l.ffn_exp_probs_b    = w(LLM_TENSOR_EXP_PROBS_B, { X + 1 }, "bias");
        l.ffn_gate_up_exps   = w(LLM_TENSOR_FFN_GATE_UP_EXPS, { E, 2 * Fx, X });
        l.ffn_down_exps      = w(LLM_TENSOR_FFN_DOWN_EXPS, { Fx, E, X });
        x.ffn_res_scale_hs   = w(LLM_TENSOR_FFN_RES_SCALE_HS, { E });
        l.ffn_resid_scale    = w(LLM_TENSOR_FFN_RESID_SCALE, { E });
        x.ffn_resid_scale_b  = w(LLM_TENSOR_FFN_RESID_SCALE, { E }, "bias");
    }
}

llm_graph_context * rodiv_model_zaya1::build_arch_graph(const llm_graph_params & params) const {
    // The caller takes ownership of the graph; the unique_ptr holds it only until release.
    return std::make_unique<zaya1_graph>(params).release();
}
