// The VeVeDiro head of a DFlash draft: after the draft's logits, a small
// transformer over the top K candidates of every drafted position emits a
// candidate lattice (per position the K candidate ids and K·K scores that
// link them to the candidates before, or to the block's anchor).
//
// The one idea: a lattice batch is a block micro-batch whose entries carry,
// besides their tokens, one state row each (the anchor rows, n_embd wide);
// only then, and only when the batch is whole blocks of block_size rows, is
// the head built. Every other block batch is the plain draft graph, and an
// injection hands its projected rows out as next-n rows, which is where a
// caller takes the anchor rows from. The head's layers are the file's
// blocks n_layer .. n_layer + L (the last one the candidates' feature MLP),
// kept in records of their own.
#include "models/dflash-graph.h"

#include "rodiv-model-loader.h"

#include <memory>
#include <stdexcept>
#include <string>

void rodiv_model_dflash::load_hparams_vevediro(rodiv_model_loader & ml) {
    rodiv_hparams &       hp = hparams;
    rodiv_vevediro_meta & v  = vevediro;
    ml.get_key(LLM_KV_VEVEDIRO_CANDIDATE_TOPK, v.n_cand);
    ml.get_key(LLM_KV_VEVEDIRO_NUM_HEADS, v.n_head);
    ml.get_key(LLM_KV_VEVEDIRO_NUM_LAYERS, v.n_layer);
    ml.get_key(LLM_KV_VEVEDIRO_VECTOR_EPS, hp.vevediro_vector_eps);
    ml.get_key(LLM_KV_VEVEDIRO_LOGIT_SCALE, hp.vevediro_logit_scale);
    const uint64_t H = hp.vevediro_hidden_size;
    const uint64_t K = v.n_cand;
    const bool ok = hp.draft_block_size > 1 && H != 0 && v.n_head != 0 && H % v.n_head == 0 && K != 0 &&
                    v.n_layer != 0 && hp.selector_top_k == 0 && uint64_t(hp.n_embd) >= K * (K + 1);
    if (!ok) {
        throw std::runtime_error("invalid VeVeDiro DFlash metadata");
    }
    // every block entry may carry its anchor row
    hp.has_state_inp = true;
}

uint32_t rodiv_model_dflash::n_block_names() const {
    if (variant != RODIV_DFLASH_VEVEDIRO) {
        return hparams.n_layer_all;
    }
    return hparams.n_layer_all + vevediro.n_layer + 1;
}

void rodiv_model_dflash::load_tensors_vevediro(int64_t n_draft_vocab) {
    const auto &          hp = hparams;
    rodiv_vevediro_meta & v  = vevediro;
    ml->get_key(LLM_KV_VEVEDIRO_FACTOR_DIM, v.n_factor);
    ml->get_key(LLM_KV_VEVEDIRO_MLP_HIDDEN_SIZE, v.n_mlp);
    if (v.n_factor == 0 || v.n_mlp == 0) {
        throw std::runtime_error("invalid VeVeDiro head dimensions");
    }
    // fewer draft tokens than candidates would rank −inf logits
    if (n_draft_vocab < int64_t(v.n_cand)) {
        throw std::runtime_error("VeVeDiro draft of " + std::to_string(n_draft_vocab) + " tokens cannot rank " +
                                 std::to_string(v.n_cand) + " candidates");
    }
    const int64_t n_embd = hp.n_embd;
    const int64_t H      = hp.vevediro_hidden_size;
    const int64_t K      = v.n_cand;
    const int64_t P      = int64_t(hp.draft_block_size) - 1;
    const int64_t F      = v.n_factor;
    const int64_t M      = v.n_mlp;
    const int     opt    = TENSOR_NOT_REQUIRED;
    const int     n_main = int(hp.n_layer());
    const int     L      = int(v.n_layer);

    // a projection's weight, bias and optional scale
    auto proj = [&](llm_tensor t, int64_t n_in, int64_t n_out, int bid, dade_tensor *& w, dade_tensor *& b,
                    dade_tensor ** s) {
        w = create_tensor(tn(t, "weight", bid), { n_in, n_out }, 0);
        b = create_tensor(tn(t, "bias", bid), { n_out }, 0);
        if (s) {
            *s = create_tensor(tn(t, "scale", bid), { 1 }, opt);
        }
    };
    if (n_embd != H) {
        proj(LLM_TENSOR_VEVEDIRO_TOKEN_PROJ, n_embd, H, -1, v.token_proj, v.token_proj_b, &v.token_proj_s);
    }
    proj(LLM_TENSOR_VEVEDIRO_PASS_HIDDEN_PROJ, n_embd, H, -1, v.pass_proj, v.pass_proj_b, &v.pass_proj_s);
    const int feat = n_main + L;
    v.feat_norm    = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", feat), { 5 }, 0);
    v.feat_norm_b  = create_tensor(tn(LLM_TENSOR_FFN_NORM, "bias", feat), { 5 }, 0);
    proj(LLM_TENSOR_FFN_UP, 5, H, feat, v.feat_up, v.feat_up_b, nullptr);
    proj(LLM_TENSOR_FFN_DOWN, H, H, feat, v.feat_down, v.feat_down_b, nullptr);
    v.slot_embd = create_tensor(tn(LLM_TENSOR_VEVEDIRO_SLOT_EMBEDDING, "weight"), { H, P }, 0);
    v.rank_embd = create_tensor(tn(LLM_TENSOR_VEVEDIRO_RANK_EMBEDDING, "weight"), { H, K }, 0);
    v.attn_bias = create_tensor(tn(LLM_TENSOR_VEVEDIRO_ATTENTION_BIAS, "bias"), { P * K, P * K, int64_t(v.n_head) }, 0);
    // the bias is the soft-max's mask, which takes only these types
    if (v.attn_bias && v.attn_bias->type != DADE_TYPE_F32 && v.attn_bias->type != DADE_TYPE_F16) {
        throw std::runtime_error(std::string("VeVeDiro attention_bias must be F32 or F16, not ") +
                                 dade_type_name(v.attn_bias->type));
    }
    proj(LLM_TENSOR_VEVEDIRO_CONTEXT_PROJ, n_embd, H, -1, v.context_proj, v.context_proj_b, &v.context_proj_s);
    v.layers.assign(size_t(L), rodiv_vevediro_layer{});
    for (int i = 0; i < L; ++i) {
        rodiv_vevediro_layer & l  = v.layers[size_t(i)];
        const int              il = n_main + i;
        l.attn_norm = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { H }, 0);
        l.ffn_norm  = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", il), { H }, 0);
        proj(LLM_TENSOR_VEVEDIRO_LAYERS_ATTN_IN_PROJ, H, 3 * H, i, l.in_proj, l.in_proj_b, nullptr);
        proj(LLM_TENSOR_ATTN_OUTPUT, H, H, il, l.wo, l.wo_b, &l.wo_s);
        proj(LLM_TENSOR_FFN_UP, H, M, il, l.ffn_up, l.ffn_up_b, &l.ffn_up_s);
        proj(LLM_TENSOR_FFN_DOWN, M, H, il, l.ffn_down, l.ffn_down_b, &l.ffn_down_s);
    }
    v.output_norm = create_tensor(tn(LLM_TENSOR_VEVEDIRO_OUTPUT_NORM, "weight"), { H }, 0);
    v.anchor_norm = create_tensor(tn(LLM_TENSOR_VEVEDIRO_ANCHOR_NORM, "weight"), { H }, 0);
    proj(LLM_TENSOR_VEVEDIRO_FACTOR_INPUT_PROJ, 3 * H, H, -1, v.factor_in, v.factor_in_b, nullptr);
    proj(LLM_TENSOR_VEVEDIRO_OUT_HEAD, H, F, -1, v.out_head, v.out_head_b, nullptr);
    proj(LLM_TENSOR_VEVEDIRO_IN_HEAD, H, F, -1, v.in_head, v.in_head_b, nullptr);
    proj(LLM_TENSOR_VEVEDIRO_ANCHOR_OUT_HEAD, H, F, -1, v.anchor_head, v.anchor_head_b, nullptr);
    load_tensors_dflash2_conv();
}

// ---------------------------------------------------------------------------
// Graph
// ---------------------------------------------------------------------------

struct rodiv_model_dflash::graph_vevediro : graph_base {
    const rodiv_vevediro_meta & v;

    explicit graph_vevediro(const llm_graph_params & params) : graph_base(params), v(dm.vevediro) {
        check_unmixed();
        if (is_inject()) {
            // the projected rows are the anchors a caller hands back
            set_nextn_rows(build_inject(), "inp_g_embeddings");
            return;
        }
        // a lattice batch is whole blocks of B rows, one sequence each (a
        // count of B × sequences alone would take unequal blocks for whole
        // ones, read across their sequences); anything else is a plain block
        const int64_t B = hparams.draft_block_size;
        if (!ubatch.embd_state || equal_block_length(ubatch) != B) {
            build_logits(build_layers(build_inp_tokens()));
            return;
        }
        auto          inp     = std::make_unique<llm_graph_input_embd_h>(n_embd, n_embd);
        dade_tensor * tokens  = dade_new_tensor_1d(ctx0, DADE_TYPE_I32, n_tokens);
        dade_tensor * anchors = dade_new_tensor_2d(ctx0, DADE_TYPE_F32, n_embd, n_tokens);
        dade_set_input(tokens);
        dade_set_input(anchors);
        dade_set_name(anchors, "vevediro_anchors");
        inp->tokens   = tokens;
        inp->h        = anchors;
        res->t_tokens = tokens;
        add_input(std::move(inp));

        dade_tensor * logits   = build_logits(build_layers(tokens));
        const int64_t n_blocks = ubatch.n_seqs_unq;
        RODIV_GRAPH_CHECK(n_blocks > 0 && n_tokens % n_blocks == 0);
        RODIV_GRAPH_CHECK(res->t_logits->ne[1] == n_tokens);
        dade_tensor * tok_embd = get_tok_embd(*this, dm);
        RODIV_GRAPH_CHECK(anchors && tok_embd);
        const int64_t tokens_per_block = n_tokens / n_blocks;
        RODIV_GRAPH_CHECK(tokens_per_block == int64_t(hparams.draft_block_size));
        build_lattice(logits, anchors, tok_embd, n_blocks);
    }

    // rows 1 .. B − 1 of every block of a {w, B · blocks} tensor: {w, B − 1, blocks}
    dade_tensor * drafted(dade_tensor * a, int64_t n_blocks) const {
        const int64_t B = hparams.draft_block_size;
        return dade_cont(ctx0, dade_view_3d(ctx0, a, a->ne[0], B - 1, n_blocks, a->nb[1], a->nb[1] * size_t(B),
                                            a->nb[1]));
    }

    // (W x) · s + b over the rows of x, whatever its extents past the first
    dade_tensor * affine(dade_tensor * w, dade_tensor * b, dade_tensor * s, dade_tensor * x) const {
        dade_tensor * y = dade_mul_mat(ctx0, w, x);
        if (s) {
            y = dade_mul(ctx0, y, s);
        }
        return dade_add(ctx0, y, b);
    }

    dade_tensor * rms(dade_tensor * x, dade_tensor * w) const {
        return dade_mul(ctx0, dade_rms_norm(ctx0, x, hparams.f_norm_rms_eps), w);
    }

    // The five features of every candidate {K, P, blocks} through the
    // feature MLP: {H, K, P, blocks}.
    dade_tensor * candidate_features(dade_tensor * vals, dade_tensor * probs, int64_t K, int64_t P,
                                     int64_t n_blocks) const {
        // log p from the logit gap to the best candidate and the best's own
        // probability (at least 1 / n_vocab), so a far candidate stays finite
        dade_tensor * best  = dade_cont(ctx0, dade_view_3d(ctx0, vals, 1, P, n_blocks, vals->nb[1], vals->nb[2], 0));
        dade_tensor * gap   = dade_sub(ctx0, vals, best);
        dade_tensor * p0    = dade_view_3d(ctx0, probs, 1, P, n_blocks, probs->nb[1], probs->nb[2], 0);
        dade_tensor * logp  = dade_add(ctx0, gap, dade_log(ctx0, dade_cont(ctx0, p0)));
        dade_tensor * rank  = dade_scale(ctx0, dade_arange(ctx0, 0.0f, float(K), 1.0f), K > 1 ? 1.0f / float(K - 1) : 0.0f);
        dade_tensor * first = dade_fill(ctx0, dade_new_tensor_1d(ctx0, DADE_TYPE_F32, 1), 1.0f);
        if (K > 1) {
            first = dade_concat(ctx0, first, dade_fill(ctx0, dade_new_tensor_1d(ctx0, DADE_TYPE_F32, K - 1), 0.0f), 0);
        }
        auto col   = [&](dade_tensor * t) { return dade_reshape_4d(ctx0, dade_cont(ctx0, t), 1, K, P, n_blocks); };
        auto fixed = [&](dade_tensor * t) {
            return dade_repeat_4d(ctx0, dade_reshape_4d(ctx0, t, 1, K, 1, 1), 1, K, P, n_blocks);
        };
        dade_tensor * f = col(logp);
        f               = dade_concat(ctx0, f, col(probs), 0);
        f               = dade_concat(ctx0, f, col(gap), 0);
        f               = dade_concat(ctx0, f, fixed(rank), 0);
        f               = dade_concat(ctx0, f, fixed(first), 0);
        f               = dade_reshape_2d(ctx0, f, 5, K * P * n_blocks);
        cb(f, "vevediro_features", -1);
        f = dade_add(ctx0, dade_mul(ctx0, dade_norm(ctx0, f, 1e-5f), v.feat_norm), v.feat_norm_b);
        f = dade_silu(ctx0, affine(v.feat_up, v.feat_up_b, nullptr, f));
        f = affine(v.feat_down, v.feat_down_b, nullptr, f);
        return dade_reshape_4d(ctx0, f, f->ne[0], K, P, n_blocks);
    }

    // One head layer over the candidates x {H, N, blocks}: attention among
    // the N candidates of each block, then the feed-forward part.
    dade_tensor * head_layer(const rodiv_vevediro_layer & l, dade_tensor * x, int il) const {
        const int64_t H  = x->ne[0];
        const int64_t N  = x->ne[1];
        const int64_t nb = x->ne[2];
        const int64_t nh = v.n_head;
        const int64_t hd = H / nh;
        dade_tensor * h   = rms(x, l.attn_norm);
        dade_tensor * qkv = affine(l.in_proj, l.in_proj_b, nullptr, h);  // {3H, N, blocks}
        auto part = [&](int64_t k, int ax0, int ax1, int ax2) {
            dade_tensor * t = dade_view_4d(ctx0, qkv, hd, nh, N, nb, size_t(hd) * sizeof(float), qkv->nb[1],
                                           qkv->nb[2], size_t(k * H) * sizeof(float));
            return dade_cont(ctx0, dade_permute(ctx0, t, ax0, ax1, ax2, 3));
        };
        dade_tensor * q  = part(0, 0, 2, 1);  // {hd, N, heads, blocks}
        dade_tensor * k  = part(1, 0, 2, 1);
        dade_tensor * vt = part(2, 1, 2, 0);  // {N, hd, heads, blocks}
        dade_tensor * kq = dade_mul_mat(ctx0, k, q);  // {N keys, N queries, heads, blocks}
        kq               = dade_soft_max_ext(ctx0, kq, v.attn_bias, 1.0f / std::sqrt(float(hd)), 0.0f);
        dade_tensor * o  = dade_mul_mat(ctx0, vt, kq);  // {hd, N, heads, blocks}
        o = dade_reshape_3d(ctx0, dade_cont(ctx0, dade_permute(ctx0, o, 0, 2, 1, 3)), H, N, nb);
        x = dade_add(ctx0, x, affine(l.wo, l.wo_b, l.wo_s, o));
        cb(x, "vevediro_attn_out", il);
        dade_tensor * f = rms(x, l.ffn_norm);
        f               = dade_silu(ctx0, affine(l.ffn_up, l.ffn_up_b, l.ffn_up_s, f));
        f               = affine(l.ffn_down, l.ffn_down_b, l.ffn_down_s, f);
        x               = dade_add(ctx0, x, f);
        cb(x, "vevediro_l_out", il);
        return x;
    }

    void build_lattice(dade_tensor * logits, dade_tensor * anchors, dade_tensor * tok_embd, int64_t n_blocks) const {
        const int64_t K  = v.n_cand;
        const int64_t B  = hparams.draft_block_size;
        const int64_t P  = B - 1;
        const int64_t N  = P * K;
        const int64_t nv = logits->ne[0];

        // candidates in rank order, their logits and probabilities: the top
        // K of each row (a partial selection, not a sort of the vocabulary),
        // then those K sorted
        auto          pick  = [&](dade_tensor * a, dade_tensor * idx, int64_t w) {
            return dade_reshape_2d(ctx0, dade_get_rows(ctx0, dade_reshape_3d(ctx0, a, 1, w, n_tokens), idx), K, n_tokens);
        };
        dade_tensor * top   = dade_top_k(ctx0, logits, int(K));  // {K, T}, unordered
        dade_tensor * order = dade_argsort(ctx0, pick(logits, top, nv), DADE_SORT_ORDER_DESC);
        dade_tensor * ids   = pick(top, order, K);
        dade_tensor * vals  = pick(logits, ids, nv);
        dade_tensor * probs = pick(dade_soft_max(ctx0, logits), ids, nv);
        ids   = drafted(ids, n_blocks);  // {K, P, blocks}
        vals  = drafted(vals, n_blocks);
        probs = drafted(probs, n_blocks);

        // the candidates' states {H, K, P, blocks}
        dade_tensor * e = dade_get_rows(ctx0, tok_embd, dade_reshape_1d(ctx0, ids, N * n_blocks));
        if (v.token_proj) {
            e = affine(v.token_proj, v.token_proj_b, v.token_proj_s, e);
        }
        const int64_t H = e->ne[0];
        dade_tensor * x = dade_reshape_4d(ctx0, e, H, K, P, n_blocks);
        dade_tensor * pass = affine(v.pass_proj, v.pass_proj_b, v.pass_proj_s, drafted(res->t_embd, n_blocks));
        x = dade_add(ctx0, x, dade_reshape_4d(ctx0, pass, H, 1, P, n_blocks));
        x = dade_add(ctx0, x, candidate_features(vals, probs, K, P, n_blocks));
        x = dade_add(ctx0, x, dade_reshape_4d(ctx0, v.slot_embd, H, 1, P, 1));
        x = dade_add(ctx0, x, dade_reshape_4d(ctx0, v.rank_embd, H, K, 1, 1));
        x = dade_reshape_3d(ctx0, x, H, N, n_blocks);
        cb(x, "vevediro_candidates", -1);

        // the block's context: its first entry's anchor row
        dade_tensor * a0 = dade_view_2d(ctx0, anchors, n_embd, n_blocks, anchors->nb[1] * size_t(B), 0);
        dade_tensor * c  = affine(v.context_proj, v.context_proj_b, v.context_proj_s, dade_cont(ctx0, a0));

        for (size_t i = 0; i < v.layers.size(); ++i) {
            x = head_layer(v.layers[i], x, int(i));
        }
        dade_tensor * y  = rms(x, v.output_norm);                                         // {H, N, blocks}
        dade_tensor * a  = rms(c, v.anchor_norm);                                         // {H, blocks}
        dade_tensor * ar = dade_repeat_4d(ctx0, dade_reshape_3d(ctx0, a, H, 1, n_blocks), H, N, n_blocks, 1);
        dade_tensor * u  = dade_concat(ctx0, dade_concat(ctx0, y, ar, 0), dade_mul(ctx0, y, ar), 0);
        u                = dade_silu(ctx0, affine(v.factor_in, v.factor_in_b, nullptr, u));
        const float   eps   = hparams.vevediro_vector_eps;
        const int64_t F     = v.n_factor;
        dade_tensor * out_v = dade_l2_norm(ctx0, affine(v.out_head, v.out_head_b, nullptr, u), eps);
        dade_tensor * in_v  = dade_l2_norm(ctx0, affine(v.in_head, v.in_head_b, nullptr, u), eps);
        dade_tensor * anc   = dade_l2_norm(ctx0, affine(v.anchor_head, v.anchor_head_b, nullptr, a), eps);
        out_v = dade_reshape_4d(ctx0, out_v, F, K, P, n_blocks);
        in_v  = dade_reshape_4d(ctx0, in_v, F, K, P, n_blocks);

        // position 1 against the anchor, padded to K·K; position p against p − 1
        auto slots = [&](dade_tensor * t, int64_t first, int64_t count) {
            return dade_cont(ctx0, dade_view_4d(ctx0, t, F, K, count, n_blocks, t->nb[1], t->nb[2], t->nb[3],
                                                t->nb[2] * size_t(first)));
        };
        dade_tensor * s = dade_mul_mat(ctx0, slots(in_v, 0, 1), dade_reshape_4d(ctx0, anc, F, 1, 1, n_blocks));
        s               = dade_pad(ctx0, dade_reshape_3d(ctx0, s, K, 1, n_blocks), int(K * K - K), 0, 0, 0);
        if (P > 1) {
            dade_tensor * pair = dade_mul_mat(ctx0, slots(in_v, 1, P - 1), slots(out_v, 0, P - 1));  // {K, K, P − 1, blocks}
            s = dade_concat(ctx0, s, dade_reshape_3d(ctx0, pair, K * K, P - 1, n_blocks), 1);
        }
        s = dade_scale(ctx0, s, hparams.vevediro_logit_scale);

        dade_tensor * row = dade_concat(ctx0, dade_cast(ctx0, ids, DADE_TYPE_F32), s, 0);  // {K + K², P, blocks}
        row               = dade_pad(ctx0, row, int(n_embd - K - K * K), 0, 0, 0);
        dade_tensor * zero = dade_fill(ctx0, dade_new_tensor_3d(ctx0, DADE_TYPE_F32, n_embd, 1, n_blocks), 0.0f);
        dade_tensor * lat  = dade_reshape_2d(ctx0, dade_cont(ctx0, dade_concat(ctx0, zero, row, 1)), n_embd, n_tokens);
        set_nextn_rows(lat, "vevediro_lattice");
    }
};

llm_graph_context * rodiv_model_dflash_new_graph_vevediro(const llm_graph_params & params) {
    return std::make_unique<rodiv_model_dflash::graph_vevediro>(params).release();
}
