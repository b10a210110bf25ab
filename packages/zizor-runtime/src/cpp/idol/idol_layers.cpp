// The IDOL block tree's graphs. Extents are fastest first: [W, L] is L
// tokens of W values.
#include "idol/idol_layers.h"

#include "model/common/rope.h"

#include "core/dade_extend.h"

#include "core/log.h"

#include "dade-halden.h"

namespace Idol {
namespace {

// Built at once into the graph, so that small per-step vectors are not
// recomputed where they are read.
dade_tensor * expand(DADERunnerContext * ctx, dade_tensor * t) {
    if (ctx->gf != nullptr) {
        dade_build_forward_expand(ctx->gf, t);
    }
    return t;
}

// Row `row` of a [W, rows...] tensor as [W].
dade_tensor * row_of(dade_context * c, dade_tensor * t, int64_t row) {
    return dade_view_1d(c, t, t->ne[0], size_t(row) * t->nb[1]);
}

// Rows [first, first + count) of x [W, rows] as [W, count].
dade_tensor * rows_of(dade_context * c, dade_tensor * x, int64_t first, int64_t count) {
    return dade_view_2d(c, x, x->ne[0], count, x->nb[1], size_t(first) * x->nb[1]);
}

template <class T> std::shared_ptr<T> child(DADEBlock & b, const std::string & name) {
    return std::static_pointer_cast<T>(b.blocks.at(name));
}

dade_tensor * unary(DADEBlock & b, const std::string & name, DADERunnerContext * ctx, dade_tensor * x) {
    return std::static_pointer_cast<UnaryBlock>(b.blocks.at(name))->forward(ctx, x);
}

} // namespace

// Takes whole turns off the angles before sin and cos, which keeps precision at large angles. k is
// the nearest whole number of turns, and 2 pi is subtracted in two parts: 6.28125 has so few bits
// that k times it is exact in single precision for k up to 65536, and 0.0019353072 carries the
// rest. For a = 100, k = floor(16.415) = 16, and 100 - 100.5 - 0.030965 = -0.530965. The second
// pass folds back what rounding in the first left outside half a turn.
std::pair<dade_tensor *, dade_tensor *> sin_cos_reduced(DADERunnerContext * ctx, dade_tensor * a) {
    dade_context * c = ctx->dade_ctx;
    for (int pass = 0; pass < 2; ++pass) {
        dade_tensor * k = dade_floor(c, dade_scale_bias(c, a, 0.15915494f, 0.5f));
        a               = dade_sub(c, dade_sub(c, a, dade_scale(c, k, 6.28125f)), dade_scale(c, k, 0.0019353072f));
    }
    return { dade_sin(c, a), dade_cos(c, a) };
}

// q, k and v come as [head width, tokens, heads]; the result is [heads x head width, L]. The flash
// node is built first and the backend is then asked whether it can run it. A refused node is not
// linked to the result, so it does not become part of the computation. Without a backend to ask,
// the fallback is taken at once. budget only bears on that fallback.
dade_tensor * attend(DADERunnerContext * ctx, dade_tensor * q, dade_tensor * k, dade_tensor * v,
                     const Varozi3::AttentionBudget & budget) {
    dade_context * c  = ctx->dade_ctx;
    const int64_t  Hd = q->ne[0], L = q->ne[1], H = q->ne[2];
    if (ctx->flash_attn_enabled && ctx->backend != nullptr) {
        dade_tensor * kf   = dade_cast(c, k, DADE_TYPE_F16);
        dade_tensor * vf   = dade_cast(c, v, DADE_TYPE_F16);
        dade_tensor * node = dade_flash_attn_ext(c, q, kf, vf, nullptr, 1.0f / std::sqrt(float(Hd)), 0.0f, 0.0f);
        if (dade_backend_supports_op(ctx->backend, node)) {
            dade_prec_set_acc(node, DADE_PREC_F32);
            dade_prec_set_softmax(node, dade_prec(20));
            return dade_reshape_2d(c, node, Hd * H, L);  // [Hd, H, L] underneath
        }
    }
    bool          used_flash = false;
    dade_tensor * qc         = dade_cont(c, q);
    dade_tensor * kc         = dade_cont(c, k);
    dade_tensor * vp         = dade_cont(c, dade_permute(c, v, 0, 2, 1, 3));  // [Hd, H, L]
    vp                       = dade_reshape_4d(c, vp, Hd, H, k->ne[1], 1);  // keys may outnumber queries
    dade_tensor * o = dade_ext_attention_ext(c, ctx->backend, qc, kc, vp, H, nullptr, true, false, 1.0f, false,
                                             &used_flash, budget.chunk_bytes);
    return dade_reshape_2d(c, o, Hd * H, L);
}

// n widths make n - 1 linears, numbered 0, 2, 4 and so on; the odd numbers stay free for the
// activations, which hold no weights. { 1024, 4096, 1024 } gives mlp.0 and mlp.2. The numbering is
// part of the tensor names: held_dims reads the MLP width and cam_channels from an mlp.0 weight.
GeluMlp::GeluMlp(const std::vector<int64_t> & widths) {
    linears = int64_t(widths.size()) - 1;
    for (int64_t j = 0; j < linears; ++j) {
        blocks["mlp." + std::to_string(2 * j)] = std::make_shared<Linear>(widths[size_t(j)], widths[size_t(j) + 1]);
    }
}

dade_tensor * GeluMlp::forward(DADERunnerContext * ctx, dade_tensor * x) {
    for (int64_t j = 0; j < linears; ++j) {
        if (j > 0) {
            x = dade_gelu(ctx->dade_ctx, x);
        }
        x = unary(*this, "mlp." + std::to_string(2 * j), ctx, x);
    }
    return x;
}

HeadRMSNorm::HeadRMSNorm(int64_t head_width, int64_t heads) : head_width(head_width), heads(heads) {}

void HeadRMSNorm::init_params(dade_context * ctx, const TensorStorageMap &, const std::string) {
    params["gamma"] = dade_new_tensor_2d(ctx, DADE_TYPE_F32, head_width, heads);
}

dade_tensor * HeadRMSNorm::forward(DADERunnerContext * ctx, dade_tensor * x) {
    return dade_mul(ctx->dade_ctx, dade_rms_norm(ctx->dade_ctx, x, 1e-12f), params.at("gamma"));
}

// The three sizes sum to head_width / 2, one angle for each pair of channels, because 2s +
// (head_width - 4s) / 2 cancels s. The third takes what the division by six leaves over.
std::array<int64_t, 3> RePo::sections(int64_t head_width) {
    const int64_t s = head_width / 6;
    return { s, s, (head_width - 4 * s) / 2 };
}

RePo::RePo(const Params & params) : p(params) {
    const int64_t W = p.model_channels, Wr = p.repo_width();
    blocks["norm"]        = std::make_shared<LayerNorm>(W, 1e-5f);
    blocks["gate_map"]    = std::make_shared<Linear>(W, Wr, false);
    blocks["content_map"] = std::make_shared<Linear>(W, Wr, false);
    blocks["final_map"]   = std::make_shared<Linear>(Wr, 3 * p.num_heads, false);
}

void RePo::init_params(dade_context * ctx, const TensorStorageMap &, const std::string) {
    const auto s = sections(p.head_width());
    for (int k = 0; k < 3; ++k) {
        params["freqs_" + std::to_string(k)] = dade_new_tensor_1d(ctx, DADE_TYPE_F32, s[size_t(k)]);
    }
}

// Derives the rotary angles from the tokens' content instead of their index. A gated projection
// gives three coordinates per head and token, each coordinate is multiplied by its own list of
// frequencies, and the lists are joined and scaled by pi. The result is [head width / 2, H * L]
// with the head running fastest, the same row order RopeAttention::forward gives its queries and
// keys before rotating them.
dade_tensor * RePo::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c = ctx->dade_ctx;
    const int64_t  H = p.num_heads, L = x->ne[1];
    dade_tensor *  h = unary(*this, "norm", ctx, x);
    dade_tensor *  g = dade_swiglu_split(c, unary(*this, "gate_map", ctx, h), unary(*this, "content_map", ctx, h));
    dade_tensor *  q = unary(*this, "final_map", ctx, g);  // [3H, L]: head h's coordinates at 3h .. 3h + 2
    q                = dade_reshape_3d(c, dade_cont(c, q), 3, H, L);
    const auto     s   = sections(p.head_width());
    dade_tensor *  out = nullptr;
    for (int k = 0; k < 3; ++k) {
        dade_tensor * coord = dade_view_3d(c, q, 1, H, L, q->nb[1], q->nb[2], size_t(k) * q->nb[0]);
        coord               = dade_repeat_4d(c, dade_cont(c, coord), s[size_t(k)], H, L, 1);
        coord               = dade_mul(c, coord, params.at("freqs_" + std::to_string(k)));
        out                 = out == nullptr ? coord : dade_concat(c, out, coord, 0);
    }
    out = dade_scale(c, out, 3.1415927f);
    return dade_reshape_2d(c, out, p.head_width() / 2, H * L);
}

// Tries three ways in turn: an operation that takes the angles, one that takes a table of 2x2
// matrices, and Rope::apply_rope on the same table. The table is built on first need and kept in
// the object, so the keys reuse what the queries built. Once it exists, the attempt with angles is
// skipped as well.
dade_tensor * PairRotations::rotate(dade_tensor * x, bool interleaved) {
    dade_context * c = ctx->dade_ctx;
    if (table == nullptr && prefer_angles && ctx->backend != nullptr) {
        dade_tensor * node = dade_rope_apply_angles(c, x, angles, interleaved);
        if (dade_backend_supports_op(ctx->backend, node)) {
            return node;
        }
    }
    if (table == nullptr) {
        const auto [sn, cs] = sin_cos_reduced(ctx, angles);
        const int64_t n = angles->ne[0], rows = angles->ne[1];
        auto one = [&](dade_tensor * t) { return dade_reshape_4d(c, t, 1, 1, n, rows); };
        // [cos, -sin, sin, cos] per angle: m(k, r) at k + 2r, input k, output r
        dade_tensor * r0 = dade_concat(c, one(cs), one(dade_neg(c, sn)), 0);
        dade_tensor * r1 = dade_concat(c, one(sn), one(cs), 0);
        // The shape is [2, 2, n, rows]. An angle with cosine 0.6 and sine 0.8 is stored as 0.6,
        // -0.8, 0.8, 0.6, so the pair (1, 0) turns into (0.6, 0.8).
        table            = dade_concat(c, r0, r1, 1);
    }
    if (ctx->backend != nullptr) {
        dade_tensor * node = dade_rope_apply(c, x, table, interleaved);
        if (dade_backend_supports_op(ctx->backend, node)) {
            return node;
        }
    }
    return Rope::apply_rope(ctx, x, table, interleaved);
}

RopeAttention::RopeAttention(const Params & params) : p(params) {
    const int64_t W = p.model_channels;
    blocks["qkv"]    = std::make_shared<Linear>(W, 3 * W, false);
    blocks["out"]    = std::make_shared<Linear>(W, W, false);
    blocks["q_norm"] = std::make_shared<HeadRMSNorm>(p.head_width(), p.num_heads);
    blocks["k_norm"] = std::make_shared<HeadRMSNorm>(p.head_width(), p.num_heads);
}

void RopeAttention::init_params(dade_context * ctx, const TensorStorageMap &, const std::string) {
    // Both linears are made without a bias of their own. The two biases are declared here under
    // the names a linear would give them, so that forward can add each part at the point where it
    // is needed.
    params["qkv.bias"] = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 3 * p.model_channels);
    params["out.bias"] = dade_new_tensor_1d(ctx, DADE_TYPE_F32, p.model_channels);
}

dade_tensor * RopeAttention::forward(DADERunnerContext * ctx, dade_tensor * x, PairRotations & rotations,
                                     const Varozi3::AttentionBudget & budget) {
    dade_context * c  = ctx->dade_ctx;
    const int64_t  W = p.model_channels, H = p.num_heads, Hd = p.head_width(), L = x->ne[1];
    dade_tensor *  y    = unary(*this, "qkv", ctx, x);  // [3W, L]
    dade_tensor *  bias = params.at("qkv.bias");
    // Part k of the fused projection, seen as [head width, heads, tokens] without a copy. With W =
    // 1024 the queries start at value 0 of each row, the keys at 1024 and the values at 2048.
    auto third = [&](int64_t k) {
        return dade_view_3d(c, y, Hd, H, L, size_t(Hd) * y->nb[0], y->nb[1], size_t(k * W) * y->nb[0]);
    };
    auto turned = [&](int64_t k, const char * norm) {
        dade_tensor * b = dade_view_2d(c, bias, Hd, H, size_t(Hd) * bias->nb[0], size_t(k * W) * bias->nb[0]);
        dade_tensor * t = dade_add(c, third(k), b);
        // The rotation comes before the norm. Turning a pair leaves the head's RMS alone, but
        // gamma scales the two channels of a pair separately, so swapping the two steps would
        // change the result.
        t               = rotations.rotate(dade_reshape_4d(c, t, Hd, 1, H * L, 1), true);
        t               = dade_reshape_3d(c, t, Hd, H, L);
        return unary(*this, norm, ctx, t);
    };
    dade_tensor * q = turned(0, "q_norm");
    dade_tensor * k = turned(1, "k_norm");
    dade_tensor * v = third(2);
    q               = dade_permute(c, q, 0, 2, 1, 3);  // [Hd, L, H]
    k               = dade_permute(c, k, 0, 2, 1, 3);
    v               = dade_cont(c, dade_permute(c, v, 0, 2, 1, 3));
    dade_tensor * o = attend(ctx, q, k, v, budget);
    // The values went into the attention without their bias. A token's attention weights sum to 1,
    // so a bias on every value comes out unchanged: weights 0.25 and 0.75 over values 2 and 6 with
    // bias 1 give 6 either way. The projection is linear, so out(o + b) = out(o) + out(b), and one
    // projected vector replaces an addition on all tokens. This holds only while the weights sum
    // to 1 and nothing nonlinear touches the values.
    dade_tensor * vb = dade_view_2d(c, bias, W, 1, size_t(W) * bias->nb[0], size_t(2 * W) * bias->nb[0]);
    dade_tensor * cb = unary(*this, "out", ctx, dade_cont(c, vb));
    cb               = expand(ctx, dade_add(c, dade_reshape_1d(c, cb, W), params.at("out.bias")));
    return dade_add(c, unary(*this, "out", ctx, o), cb);
}

Block::Block(const Params & params, bool modulation) : p(params), modulation_(modulation) {
    const int64_t W = p.model_channels;
    blocks["norm1"] = std::make_shared<LayerNorm>(W, 1e-6f, !modulation, !modulation);
    blocks["norm2"] = std::make_shared<LayerNorm>(W, 1e-6f, !modulation, !modulation);
    blocks["attn"]  = std::make_shared<RopeAttention>(p);
    blocks["mlp"]   = std::make_shared<GeluMlp>(std::vector<int64_t>{ W, p.mlp_width(), W });
}

void Block::init_params(dade_context * ctx, const TensorStorageMap &, const std::string) {
    if (modulation_) {
        params["shift_table"] = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 6 * p.model_channels, 1);
    }
}

dade_tensor * Block::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * t_mod, PairRotations & rotations,
                             const Varozi3::AttentionBudget & budget) {
    // t_mod must be given exactly when the block was built with modulation: condition() passes
    // null to its blocks, while front() and joint() pass the step's.
    DADE_ASSERT((t_mod != nullptr) == modulation_);
    dade_context * c    = ctx->dade_ctx;
    auto           attn = child<RopeAttention>(*this, "attn");
    if (!modulation_) {
        dade_tensor * x1 = dade_add(c, x, attn->forward(ctx, unary(*this, "norm1", ctx, x), rotations, budget));
        return dade_add(c, x1, unary(*this, "mlp", ctx, unary(*this, "norm2", ctx, x1)));
    }
    const int64_t W = p.model_channels;
    // The block's own offsets are added to the modulation that the layers of the step share.
    // Pieces 0 to 2 are the shift, scale and gate of the attention branch, and pieces 3 to 5 are
    // the same three for the MLP.
    dade_tensor * m = dade_add(c, dade_reshape_1d(c, t_mod, 6 * W), dade_reshape_1d(c, params.at("shift_table"), 6 * W));
    auto piece = [&](int64_t k) { return dade_view_1d(c, m, W, size_t(k * W) * m->nb[0]); };
    dade_tensor * shift1 = expand(ctx, dade_cont(c, piece(0)));
    // The scale is held as an offset from 1, so 0 leaves the normalized values as they are. A gate
    // has no such offset: at 0 its branch adds nothing and the input passes through.
    dade_tensor * scale1 = expand(ctx, dade_scale_bias(c, piece(1), 1.0f, 1.0f));
    dade_tensor * gate1  = expand(ctx, dade_cont(c, piece(2)));
    dade_tensor * shift2 = expand(ctx, dade_cont(c, piece(3)));
    dade_tensor * scale2 = expand(ctx, dade_scale_bias(c, piece(4), 1.0f, 1.0f));
    dade_tensor * gate2  = expand(ctx, dade_cont(c, piece(5)));
    dade_tensor * h  = dade_add(c, dade_mul(c, unary(*this, "norm1", ctx, x), scale1), shift1);
    dade_tensor * x1 = dade_add(c, x, dade_mul(c, attn->forward(ctx, h, rotations, budget), gate1));
    h                = dade_add(c, dade_mul(c, unary(*this, "norm2", ctx, x1), scale2), shift2);
    return dade_add(c, x1, dade_mul(c, unary(*this, "mlp", ctx, h), gate2));
}

Model::Model(const Params & params, const StageSpec & s) : p(params), spec(s) {
    std::string why = p.invalid();
    if (why.empty()) {
        why = spec.invalid(p);
    }
    if (!why.empty()) {
        LOG_ERROR("IDOL denoiser stage: %s", why.c_str());
        DADE_ABORT("IDOL denoiser stage: invalid configuration");
    }
    const int64_t W = p.model_channels, Nr = p.num_refiner_blocks;
    if (spec.is_refiner) {
        blocks["cond_embedder"]  = std::make_shared<Linear>(p.cond_channels, W);
        blocks["cond_embedder2"] = std::make_shared<Linear>(p.cond2_channels, W);
        add_layers("context_repo_layers", "context_refiner", 0, Nr, false);
        return;
    }
    if (spec.has_front) {
        blocks["t_embedder.mlp.0"]   = std::make_shared<Linear>(256, W);
        blocks["t_embedder.mlp.2"]   = std::make_shared<Linear>(W, W);
        blocks["adaLN_modulation.1"] = std::make_shared<Linear>(W, 6 * W);
        blocks["input_layer"]        = std::make_shared<Linear>(p.in_channels, W);
        std::vector<int64_t> widths{ p.cam_channels };
        // Fills the list up to Nr + 1 widths: with 5 camera channels, W = 1024 and Nr = 2 it is {
        // 5, 1024, 1024 }, which makes two linears.
        widths.resize(size_t(Nr) + 1, W);
        blocks["cam_refiner"] = std::make_shared<GeluMlp>(widths);
        add_layers("noise_repo_layers", "noise_refiner", 0, Nr, true);
    }
    // Blocks keep their index in the whole model: a stage holding [8, 16) owns blocks.8 to
    // blocks.15, and joint() looks them up by the same numbers.
    add_layers("repo_layers", "blocks", spec.first_block, spec.end_block, true);
    if (spec.has_head) {
        blocks["out_layer"]     = std::make_shared<Linear>(W, p.in_channels);
        blocks["cam_out_layer"] = std::make_shared<Linear>(W, p.cam_channels);
    }
}

void Model::init_params(dade_context * ctx, const TensorStorageMap &, const std::string) {
    if (spec.has_front) {
        params["pos_pe"] = dade_new_tensor_3d(ctx, DADE_TYPE_F32, 3, p.q_token_length, 1);
    }
    if (spec.has_head) {
        params["shift_table"] = dade_new_tensor_3d(ctx, DADE_TYPE_F32, p.model_channels, 2, 1);
    }
}

void Model::add_layers(const std::string & repo_prefix, const std::string & block_prefix, int64_t begin, int64_t end,
                       bool modulated) {
    for (int64_t i = begin; i < end; ++i) {
        blocks[repo_prefix + "." + std::to_string(i)]  = std::make_shared<RePo>(p);
        blocks[block_prefix + "." + std::to_string(i)] = std::make_shared<Block>(p, modulated);
    }
}

std::pair<RePo *, Block *> Model::layer(const std::string & repo_prefix, int64_t i, const std::string & block_prefix) {
    return { child<RePo>(*this, repo_prefix + "." + std::to_string(i)).get(),
             child<Block>(*this, block_prefix + "." + std::to_string(i)).get() };
}

// The RePo reads the same x as the block, before the block's own norm, and its angles serve this
// layer only. rotations lives for this one call, so a table is shared by the layer's queries and
// keys and is not carried to the next layer.
dade_tensor * Model::run_layer(DADERunnerContext * ctx, const std::string & repo, int64_t i, const std::string & block,
                               dade_tensor * x, dade_tensor * t_mod, const Varozi3::AttentionBudget & budget) {
    const auto    l = layer(repo, i, block);
    PairRotations rotations{ ctx, l.first->forward(ctx, x), prefer_angles };
    return l.second->forward(ctx, x, t_mod, rotations, budget);
}

// x holds Lq latent rows and then one camera row, of which the first cam_channels values are read.
// Only the latents pass through the noise refiner, and the condition must arrive already W wide.
// The tokens leave in the order latents, condition, camera; head() relies on the latents being
// first and the camera last. With Lq = 8192 and 1000 condition tokens the camera is row 9192.
FrontOut Model::front(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * frequencies, dade_tensor * positions,
                      dade_tensor * condition, const Varozi3::AttentionBudget & budget) {
    dade_context * c     = ctx->dade_ctx;
    const int64_t  Lq    = p.q_token_length;
    dade_tensor *  t_emb = unary(*this, "t_embedder.mlp.0", ctx, dade_reshape_2d(c, frequencies, 256, 1));
    t_emb                = unary(*this, "t_embedder.mlp.2", ctx, dade_silu(c, t_emb));  // [W, 1]
    dade_tensor * t_mod  = unary(*this, "adaLN_modulation.1", ctx, dade_silu(c, t_emb));  // [6W, 1]
    t_emb                = dade_reshape_1d(c, t_emb, p.model_channels);
    t_mod                = dade_reshape_1d(c, t_mod, 6 * p.model_channels);
    dade_tensor * latent = dade_cont(c, rows_of(c, x, 0, Lq));
    dade_tensor * cam    = dade_cont(c, dade_view_2d(c, x, p.cam_channels, 1, x->nb[1], size_t(Lq) * x->nb[1]));
    dade_tensor * h      = dade_add(c, unary(*this, "input_layer", ctx, latent), positions);
    for (int64_t i = 0; i < p.num_refiner_blocks; ++i) {
        h = run_layer(ctx, "noise_repo_layers", i, "noise_refiner", h, t_mod, budget);
    }
    cam                  = unary(*this, "cam_refiner", ctx, cam);  // [W, 1]
    dade_tensor * tokens = dade_concat(c, dade_concat(c, h, condition, 1), cam, 1);
    return { tokens, t_mod, t_emb };
}

dade_tensor * Model::joint(DADERunnerContext * ctx, dade_tensor * tokens, dade_tensor * t_mod,
                           const Varozi3::AttentionBudget & budget) {
    for (int64_t i = spec.first_block; i < spec.end_block; ++i) {
        tokens = run_layer(ctx, "repo_layers", i, "blocks", tokens, t_mod, budget);
    }
    return tokens;
}

// Reads only the first Lq rows and the last one; the condition tokens between them have no output.
// t_emb must be the embedding front() returned for the same step.
dade_tensor * Model::head(DADERunnerContext * ctx, dade_tensor * tokens, dade_tensor * t_emb) {
    dade_context * c     = ctx->dade_ctx;
    const int64_t  Lq    = p.q_token_length;
    dade_tensor *  table = params.at("shift_table");
    dade_tensor *  shift = expand(ctx, dade_add(c, row_of(c, table, 0), t_emb));
    dade_tensor *  scale = expand(ctx, dade_scale_bias(c, dade_add(c, row_of(c, table, 1), t_emb), 1.0f, 1.0f));
    auto modulate = [&](dade_tensor * rows) {
        return dade_add(c, dade_mul(c, dade_norm(c, dade_cont(c, rows), 1e-5f), scale), shift);
    };
    dade_tensor * latents = unary(*this, "out_layer", ctx, modulate(rows_of(c, tokens, 0, Lq)));
    dade_tensor * camera  = unary(*this, "cam_out_layer", ctx, modulate(rows_of(c, tokens, tokens->ne[1] - 1, 1)));
    // Zeros bring the camera row up to in_channels, 5 values plus 11 for a width of 16, because
    // joining along the rows needs equal widths. The output then has the row layout front() takes
    // as x.
    if (p.cam_channels < p.in_channels) {
        camera = dade_pad(c, camera, int(p.in_channels - p.cam_channels), 0, 0, 0);
    }
    return dade_concat(c, latents, camera, 1);
}

// The two feature sets are each embedded to W and summed, so they must describe the same tokens,
// row for row.
dade_tensor * Model::condition(DADERunnerContext * ctx, dade_tensor * features, dade_tensor * features2,
                               const Varozi3::AttentionBudget & budget) {
    dade_tensor * t = dade_add(ctx->dade_ctx, unary(*this, "cond_embedder", ctx, features),
                               unary(*this, "cond_embedder2", ctx, features2));
    for (int64_t i = 0; i < p.num_refiner_blocks; ++i) {
        t = run_layer(ctx, "context_repo_layers", i, "context_refiner", t, nullptr, budget);
    }
    return t;
}

} // namespace Idol
