// DFlash2: the plain DFlash block graph with a per-position convolution
// around every layer's attention and feed-forward part, and a selector
// lattice after the logits. Each position computes its own taps (per group
// of G channels) from its normalised input and mixes in the K − 1
// positions before it within its own block only; the lattice keeps the
// top-k candidates of each position and scores every (predecessor,
// successor) pair with a low-rank form conditioned on the hidden state.
// Everything is views, broadcasts, products and sums: no convolution
// operator is needed.
#include "models/dflash-graph.h"

#include <algorithm>
#include <memory>

dade_tensor * rodiv_model_dflash::build_dflash2_conv(const llm_graph_context & g, dade_tensor * x, dade_tensor * w,
                                                     dade_tensor * base, int side) {
    dade_context * ctx      = g.ctx0;
    const int64_t  n_tokens = g.n_tokens;
    const int64_t  n_blocks = g.ubatch.n_seqs_unq;
    RODIV_GRAPH_CHECK(n_blocks > 0 && n_tokens % n_blocks == 0);
    RODIV_GRAPH_CHECK(w && base && side >= 0 && side < 2);
    const int64_t L      = n_tokens / n_blocks;
    const int64_t n_embd = base->ne[0];
    const int64_t K      = base->ne[1];
    const int64_t n_grp  = w->ne[0] / (K * 2);
    const int64_t G      = n_embd / n_grp;
    if (!dade_is_contiguous(x) || x->ne[1] != n_tokens) {
        x = dade_reshape_2d(ctx, dade_cont(ctx, x), n_embd, n_tokens);
    }
    if (!dade_is_contiguous(w) || w->ne[1] != n_tokens) {
        w = dade_reshape_2d(ctx, dade_cont(ctx, w), n_grp * K * 2, n_tokens);
    }
    // this side's taps {groups, K, T}, each group value over its G channels
    const size_t  es = dade_element_size(w);
    dade_tensor * t  = dade_view_3d(ctx, w, n_grp, K, n_tokens, size_t(n_grp) * es, w->nb[1],
                                    size_t(side * K * n_grp) * es);
    t                = dade_reshape_4d(ctx, dade_cont(ctx, t), 1, n_grp, K, n_tokens);
    t                = dade_repeat_4d(ctx, t, G, n_grp, K, n_tokens);
    t                = dade_reshape_3d(ctx, dade_cont(ctx, t), n_embd, K, n_tokens);
    dade_tensor * b  = dade_view_3d(ctx, base, n_embd, K, 1, base->nb[1], base->nb[2], size_t(side) * base->nb[2]);
    t                = dade_add(ctx, t, b);

    auto tap = [&](int64_t j) { return dade_view_2d(ctx, t, n_embd, n_tokens, t->nb[2], size_t(j) * t->nb[1]); };
    dade_tensor * y  = dade_mul(ctx, tap(0), x);
    dade_tensor * x3 = dade_reshape_3d(ctx, x, n_embd, L, n_blocks);
    for (int64_t j = 1; j < std::min(L, K); ++j) {
        // position p of a block reads position p − j of the same block
        dade_tensor * head = dade_view_3d(ctx, x3, n_embd, L - j, n_blocks, x3->nb[1], x3->nb[2], 0);
        dade_tensor * sh   = dade_pad_ext(ctx, head, 0, 0, int(j), 0, 0, 0, 0, 0);
        sh                 = dade_reshape_2d(ctx, sh, n_embd, n_tokens);
        y                  = dade_add(ctx, y, dade_mul(ctx, tap(j), sh));
    }
    return y;
}

void rodiv_model_dflash::build_dflash2_selector(const llm_graph_context & g, const rodiv_model_dflash & m,
                                                dade_tensor * tokens) {
    dade_context * ctx      = g.ctx0;
    const int64_t  n_tokens = g.n_tokens;
    const int64_t  n_embd   = g.n_embd;
    const int64_t  n_blocks = g.ubatch.n_seqs_unq;
    RODIV_GRAPH_CHECK(n_blocks > 0 && n_tokens % n_blocks == 0);
    RODIV_GRAPH_CHECK(g.res->t_logits->ne[1] == n_tokens);
    dade_tensor * logits  = g.res->t_logits;
    const int64_t L       = n_tokens / n_blocks;
    const int64_t M       = std::min<int64_t>(L, g.hparams.draft_block_size);
    const int64_t k       = g.hparams.selector_top_k;
    const int64_t n_vocab = logits->ne[0];

    dade_tensor * C = dade_argsort_top_k(ctx, logits, int(k));  // {k, T}, best first
    dade_tensor * V = dade_get_rows(ctx, dade_reshape_3d(ctx, logits, 1, n_vocab, n_tokens), C);
    V               = dade_reshape_2d(ctx, V, k, n_tokens);
    dade_tensor * P = g.build_lora_mm(m.selector_hidden, g.res->t_embd);  // {R, T}
    const int64_t R = P->ne[0];

    // Lattice rows of positions first .. first + count − 1 of every block:
    // the k successor ids as floats, then the k · k pair scores (successors
    // fastest), then zeros up to n_embd.
    auto rows = [&](int64_t first, int64_t count, dade_tensor * pred) {
        auto at = [&](dade_tensor * a, int64_t w) {
            dade_tensor * v = dade_view_3d(ctx, a, w, count, n_blocks, a->nb[1], a->nb[1] * size_t(L),
                                           a->nb[1] * size_t(first));
            return dade_cont(ctx, v);
        };
        dade_tensor * succ = at(C, k);
        dade_tensor * vals = at(V, k);
        dade_tensor * hp   = at(P, R);
        const int64_t o    = dade_nelements(pred) / (count * n_blocks);
        dade_tensor * S =
            dade_get_rows(ctx, m.selector_successor, dade_reshape_1d(ctx, succ, k * count * n_blocks));
        S = dade_reshape_4d(ctx, S, R, k, count, n_blocks);
        dade_tensor * Q =
            dade_get_rows(ctx, m.selector_predecessor, dade_reshape_1d(ctx, dade_cont(ctx, pred), o * count * n_blocks));
        Q               = dade_reshape_4d(ctx, Q, R, o, count, n_blocks);
        Q               = dade_mul(ctx, Q, dade_reshape_4d(ctx, hp, R, 1, count, n_blocks));
        dade_tensor * E = dade_mul_mat(ctx, S, Q);  // {k, o, count, blocks}
        if (o == 1) {
            E = dade_repeat_4d(ctx, E, k, k, count, n_blocks);
        }
        E                 = dade_add(ctx, E, dade_reshape_4d(ctx, vals, k, 1, count, n_blocks));
        E                 = dade_reshape_3d(ctx, dade_cont(ctx, E), k * k, count, n_blocks);
        dade_tensor * ids = dade_cast(ctx, succ, DADE_TYPE_F32);
        dade_tensor * row = dade_concat(ctx, ids, E, 0);
        return dade_pad(ctx, row, int(n_embd - k - k * k), 0, 0, 0);
    };

    dade_tensor * lat = dade_fill(ctx, dade_new_tensor_3d(ctx, DADE_TYPE_F32, n_embd, 1, n_blocks), 0.0f);
    if (M > 1) {
        dade_tensor * anchor = dade_view_2d(ctx, tokens, 1, n_blocks, tokens->nb[0] * size_t(L), 0);
        lat                  = dade_concat(ctx, lat, rows(1, 1, anchor), 1);
    }
    if (M > 2) {
        dade_tensor * pred = dade_view_3d(ctx, C, k, M - 2, n_blocks, C->nb[1], C->nb[1] * size_t(L), C->nb[1]);
        lat                = dade_concat(ctx, lat, rows(2, M - 2, pred), 1);
    }
    lat = dade_reshape_2d(ctx, dade_cont(ctx, lat), n_embd, M * n_blocks);
    // handed out as the graph's next-n rows
    g.cb(lat, "dflash2_lattice", -1);
    dade_set_output(lat);
    g.res->t_h_nextn = lat;
    dade_build_forward_expand(g.gf, lat);
}

struct rodiv_model_dflash::graph_dflash2 : graph_base {
    explicit graph_dflash2(const llm_graph_params & params) : graph_base(params) {
        check_unmixed();
        if (is_inject()) {
            build_inject();
            return;
        }
        dade_tensor * tokens = build_inp_tokens();
        dade_tensor * hidden = build_layers(tokens);
        build_logits(hidden);
        build_dflash2_selector(*this, dm, tokens);
    }
};

llm_graph_context * rodiv_model_dflash_new_graph_dflash2(const llm_graph_params & params) {
    return std::make_unique<rodiv_model_dflash::graph_dflash2>(params).release();
}
