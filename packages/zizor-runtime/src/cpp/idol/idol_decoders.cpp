// The IDOL decoders' shared dimensions and layers. Extents are fastest
// first: [C, L] is L tokens of width C.
#include "idol/idol_decoders.h"

#include "idol/idol_layers.h"

#include "core/log.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace Idol {

// Builds and runs the two decoders' graphs, and reads their dimensions back from a weight file's
// shapes. Points are embedded by a linear layer plus a sine and cosine position embedding, pass
// through attention blocks conditioned on the object latent, and are normalised and projected by
// the head. The octree decoder also modulates its blocks by the level's resolution, while the
// Gaussian decoder can be cut into stages that hand the hidden rows on. Constructors abort on
// invalid dimensions, so invalid() has to be asked first; the runners answer bad inputs with an
// empty tensor.
std::string DecoderParams::invalid() const {
    if (model_channels <= 0 || cond_channels <= 0 || depth <= 0 || num_heads <= 0 || in_channels <= 0 ||
        num_gaussians <= 0) {
        return "every dimension must be positive";
    }
    if (in_channels != 3) {
        return "the decoders embed 3D points, so in_channels must be 3";
    }
    if (model_channels % num_heads != 0) {
        return "model_channels must divide into num_heads";
    }
    if (model_channels < 6) {
        return "the position embedding needs a model_channels of at least 6";
    }
    if (!(double(mlp_ratio) * double(model_channels) >= 1.0)) {
        return "the MLP width rounds to zero";
    }
    return {};
}

// Gives model_channels / 6 frequencies spaced evenly in the exponent from 2^0 to 2^10; the 6 is a
// sine and a cosine for each of three coordinates. A width of 18 gives n = 3 and a step of 5,
// hence 1, 32 and 1024. A single frequency is handled apart because the step divides by n - 1.
std::vector<float> point_frequencies(int64_t model_channels) {
    const int64_t n = model_channels / 6;
    if (n <= 0) {
        return {};
    }
    if (n == 1) {
        return { 1.0f };
    }
    std::vector<float> out(size_t(n), 0.0f);
    const float        s = 10.0f / float(n - 1);
    for (int64_t k = 0; k < n; ++k) {
        // From both ends, so that the ramp ends at 10 exactly.
        const float e  = k < n / 2 ? float(k) * s : std::fmaf(-float(n - 1 - k), s, 10.0f);
        out[size_t(k)] = float(std::pow(2.0, double(e)));
    }
    return out;
}

namespace {

// The angle reduction of sin_cos_reduced, value by value: k = floor(a / 2pi
// + 1/2), then a - 6.28125 k - (2pi - 6.28125) k, twice.
float reduced(float a) {
    for (int pass = 0; pass < 2; ++pass) {
        const float k = std::floor(a * 0.15915494f + 0.5f);
        a             = (a - k * 6.28125f) - k * 0.0019353072f;
    }
    return a;
}

// The whole embedding as one node, its points split among the tasks: the
// same operations on each value as the chain of element-wise nodes below
// (each of which the CPU backend runs on one thread), so the same bits.
void embed_node(dade_tensor * dst, int ith, int nth, void *) {
    const dade_tensor * pts = dst->src[0];
    const dade_tensor * fr  = dst->src[1];
    const int64_t       n = fr->ne[0], L = dst->ne[1], width = dst->ne[0];
    // Rows per task are rounded up and both ends clamped to L. Ten rows on four tasks give 0-3,
    // 3-6, 6-9 and 9-10; with fewer rows than tasks the last ranges are empty.
    const int64_t       per = (L + nth - 1) / nth, l0 = std::min(L, per * ith), l1 = std::min(L, l0 + per);
    const float *       f   = static_cast<const float *>(fr->data);
    for (int64_t l = l0; l < l1; ++l) {
        const float * p = reinterpret_cast<const float *>(static_cast<const char *>(pts->data) + l * pts->nb[1]);
        float *       y = reinterpret_cast<float *>(static_cast<char *>(dst->data) + l * dst->nb[1]);
        for (int64_t c = 0; c < 3; ++c) {
            for (int64_t k = 0; k < n; ++k) {
                // one call for both: the C library's sincosf gives sinf's
                // and cosf's bits (held by the test against the chain)
                ::sincosf(reduced((f[k] * p[c]) * 3.1415927f), y + 2 * n * c + k, y + 2 * n * c + n + k);
            }
        }
        // A width that isn't a multiple of 6 leaves a tail: 1024 gives n = 170, so 1020 values are
        // written and the last 4 are zeroed. The destination isn't cleared beforehand, so the tail
        // would otherwise hold leftovers.
        std::fill(y + 6 * n, y + width, 0.0f);
    }
}

} // namespace

// Answers one column per point: n sines then n cosines of x, the same for y, then for z, then
// zeros up to width. Both paths must keep this order, since the layer after it has learned weights
// for each position.
dade_tensor * position_embedding_v2(DADERunnerContext * ctx, dade_tensor * points, dade_tensor * freqs,
                                    int64_t width) {
    dade_context * c = ctx->dade_ctx;
    const int64_t  n = freqs->ne[0], L = points->ne[1];
    // The single node reads raw floats on the host, so it is used only for F32 sources and only
    // where the backend says it can run it; otherwise the chain of ordinary nodes below does the
    // work. Fewer than 64 points stay on one task.
    if (ctx->backend != nullptr && points->type == DADE_TYPE_F32 && freqs->type == DADE_TYPE_F32) {
        dade_tensor * args[2] = { dade_cont(c, points), dade_cont(c, freqs) };
        dade_tensor * node    = dade_custom_4d(c, DADE_TYPE_F32, std::max(6 * n, width), L, 1, 1, args, 2, embed_node,
                                               L < 64 ? 1 : DADE_N_TASKS_MAX, nullptr);
        if (dade_backend_supports_op(ctx->backend, node)) {
            return node;
        }
    }
    // One product of a frequency and a coordinate per entry: exact as the
    // element-wise product, [n, 3L].
    dade_tensor * column = dade_reshape_2d(c, dade_cont(c, points), 1, 3 * L);
    dade_tensor * angles = dade_mul_mat(c, dade_reshape_2d(c, freqs, 1, n), column);
    angles               = dade_scale(c, angles, 3.1415927f);
    const auto [s, co]   = sin_cos_reduced(ctx, angles);
    // Joining along the first extent gives [2n, 3L], one column for each coordinate. As the
    // coordinates of a point are adjacent, the reshape puts its three columns end to end, the same
    // layout embed_node writes.
    dade_tensor * pe     = dade_reshape_2d(c, dade_concat(c, s, co, 0), 6 * n, L);
    if (6 * n < width) {
        pe = dade_pad(c, pe, int(width - 6 * n), 0, 0, 0);
    }
    return pe;
}

// Only the ends a stage owns are registered as blocks. embed_points therefore needs front and
// project needs head; calling either without it looks up a layer that was never made.
DecoderEnds::DecoderEnds(const DecoderParams & params, int64_t head_width, bool front, bool head) : p(params) {
    const std::string why = p.invalid();
    if (!why.empty()) {
        LOG_ERROR("%s: %s", "IDOL decoder", why.c_str());
        DADE_ABORT("%s: invalid configuration", "IDOL decoder");
    }
    const int64_t C = p.model_channels;
    if (front) {
        blocks["in_proj"]     = std::make_shared<Linear>(p.in_channels, C);
        blocks["input_layer"] = std::make_shared<Linear>(C, C);
    }
    if (head) {
        blocks["out_proj"] = std::make_shared<Linear>(C, head_width);
    }
}

// The position embedding is added after in_proj has widened the points to model_channels and
// before input_layer mixes the two, so the widths of both terms have to be equal.
dade_tensor * DecoderEnds::embed_points(DADERunnerContext * ctx, dade_tensor * points, dade_tensor * freqs) {
    dade_tensor * h = unary("in_proj", ctx, points);
    h = dade_add(ctx->dade_ctx, h, position_embedding_v2(ctx, points, freqs, p.model_channels));
    return unary("input_layer", ctx, h);
}

dade_tensor * DecoderEnds::project(DADERunnerContext * ctx, dade_tensor * h) {
    return unary("out_proj", ctx, dade_norm(ctx->dade_ctx, h, 1e-5f));
}

namespace {

Linear & linear(DADEBlock & b, const std::string & name) {
    return *std::static_pointer_cast<Linear>(b.blocks.at(name));
}

// Whether l's product may take a modulation into its weights: a plain F32
// weight with a bias, no weight scale, input scale or run-time adapter.
bool foldable(DADERunnerContext * ctx, const Linear & l) {
    auto w = l.params.find("weight");
    return ctx->weight_adapter == nullptr && ctx->linear_scale_override <= 0.0f && l.bias && !l.has_weight_scale &&
           l.scale == 1.0f && w != l.params.end() && w->second->type == DADE_TYPE_F32;
}

// l(x * s + t) * g (s, t or g null: left out) as one product of folded
// weights, W' = (W * s) * g and b' = (W t + b) * g: the modulation costs
// passes over the weights instead of over the L rows of x.
dade_tensor * modulated_linear(DADERunnerContext * ctx, Linear & l, dade_tensor * x, dade_tensor * s, dade_tensor * t,
                               dade_tensor * g) {
    dade_context * c = ctx->dade_ctx;
    dade_tensor *  w = l.params.at("weight");  // [in, out]
    dade_tensor *  b = l.params.at("bias");
    // The shift has to be folded while w is still unscaled, because x * s + t adds t after the
    // scaling. With w = 2, b = 1, s = 4, t = 5 and g = 10, the bias becomes 11 and then 110 and
    // the weight 8 and then 80; x = 3 gives 350, as (2 * 17 + 1) * 10 does.
    if (t != nullptr) {
        dade_tensor * wt = dade_mul_mat(c, w, dade_reshape_2d(c, t, t->ne[0], 1));
        dade_prec_set_acc(wt, DADE_PREC_F32);
        b = dade_add(c, dade_reshape_1d(c, wt, l.out_features), b);
    }
    if (s != nullptr) {
        w = dade_mul(c, w, s);
    }
    if (g != nullptr) {
        // The gate has one entry per output, so it is reshaped to [1, out] to scale whole rows of
        // weights, whereas s has one entry per input and broadcasts along the first extent. The
        // bias is gated too, since the gate applies to the finished output.
        w = dade_mul(c, w, dade_reshape_2d(c, g, 1, l.out_features));
        b = dade_mul(c, b, g);
    }
    return dade_ext_linear(c, x, w, b, true, 1.0f);
}

} // namespace

// Cross-attention takes its keys and values from the condition, whose width may differ from the
// model's, so it has its own to_q. Self-attention gets all three from a single product. The two
// kinds expect different tensor names in the file.
MultiHeadAttention::MultiHeadAttention(const DecoderParams & params, bool cross) : p(params), cross_(cross) {
    const int64_t C = p.model_channels;
    if (cross) {
        blocks["to_q"]  = std::make_shared<Linear>(C, C);
        blocks["to_kv"] = std::make_shared<Linear>(p.cond_channels, 2 * C);
    } else {
        blocks["to_qkv"] = std::make_shared<Linear>(C, 3 * C);
    }
    blocks["q_rms_norm"] = std::make_shared<HeadRMSNorm>(p.head_width(), p.num_heads);
    blocks["k_rms_norm"] = std::make_shared<HeadRMSNorm>(p.head_width(), p.num_heads);
    blocks["to_out"]     = std::make_shared<Linear>(C, C);
}

// Attends from the rows of x to context, or to x itself when this is self-attention; context must
// be given exactly when the block was built as cross. A mod folds its scale and shift into to_q
// and its gate into to_out, so x must then come unmodulated and the caller must not gate the
// result again.
dade_tensor * MultiHeadAttention::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * context,
                                          const Varozi3::AttentionBudget & budget, const Modulation * mod) {
    DADE_ASSERT((context != nullptr) == cross_);
    dade_context * c = ctx->dade_ctx;
    const int64_t  C = p.model_channels, H = p.num_heads, d = p.head_width(), L = x->ne[1];
    // Width d at offset `at` of every row of t, as [d, H, rows].
    auto heads = [&](dade_tensor * t, int64_t at) {
        // The view steps over the other parts of each row, so its data isn't contiguous; dade_cont
        // packs it before the norms see it.
        return dade_cont(c, dade_view_3d(c, t, d, H, t->ne[1], size_t(d) * t->nb[0], t->nb[1],
                                         size_t(at) * t->nb[0]));
    };
    dade_tensor *q = nullptr, *k = nullptr, *v = nullptr;
    if (cross_) {
        dade_tensor * kv = unary("to_kv", ctx, context);  // [2C, N]
        dade_tensor * qx = mod != nullptr ? modulated_linear(ctx, linear(*this, "to_q"), x, mod->scale, mod->shift,
                                                             nullptr)
                                          : unary("to_q", ctx, x);
        q                = dade_reshape_3d(c, qx, d, H, L);
        // One product holds both halves: the first C values of a row are the key and the next C
        // the value. Swapping the offsets would still run, with the wrong weights in each role.
        k                = heads(kv, 0);
        v                = heads(kv, C);
    } else {
        dade_tensor * qkv = unary("to_qkv", ctx, x);  // [3C, L]
        q                 = heads(qkv, 0);
        k                 = heads(qkv, C);
        v                 = heads(qkv, 2 * C);
    }
    // Queries and keys are normalised while the extents are still [d, H, tokens], the order the
    // per-head gamma of [d, H] lines up with. The permutation to [d, tokens, H] has to follow.
    q = unary("q_rms_norm", ctx, q);
    k = unary("k_rms_norm", ctx, k);
    q = dade_permute(c, q, 0, 2, 1, 3);  // [d, tokens, H]
    k = dade_permute(c, k, 0, 2, 1, 3);
    v = dade_cont(c, dade_permute(c, v, 0, 2, 1, 3));
    dade_tensor * o = attend(ctx, q, k, v, budget);
    if (mod != nullptr) {
        return modulated_linear(ctx, linear(*this, "to_out"), o, nullptr, nullptr, mod->gate);
    }
    return unary("to_out", ctx, o);
}

// Frequencies of the level embedding, falling from 1 to just above 2^-10: entry 64 is 2^-5 =
// 0.03125. The power is taken in double and rounded once to float.
const std::array<float, 128> kLevelFreqBits = [] {
    std::array<float, 128> t{};
    for (int i = 0; i < 128; ++i) {
        t[size_t(i)] = float(std::pow(2.0, -10.0 * double(i) / 128.0));
    }
    return t;
}();

OctreeBlock::OctreeBlock(const DecoderParams & p) {
    const int64_t C = p.model_channels;
    blocks["norm1"]      = std::make_shared<LayerNorm>(C, 1e-6f, false, false);
    blocks["cross_attn"] = std::make_shared<MultiHeadAttention>(p, true);
    blocks["norm2"]      = std::make_shared<LayerNorm>(C, 1e-6f, false, false);
    blocks["mlp"]        = std::make_shared<GeluMlp>(std::vector<int64_t>{ C, p.mlp_width(), C });
}

// Runs cross-attention and then the MLP, each on normalised input that is scaled and shifted, with
// the gated result added to h. m holds six vectors of width C in the order shift, scale, gate for
// the attention and the same for the MLP. Both paths below compute the same function and must stay
// in step.
dade_tensor * OctreeBlock::forward(DADERunnerContext * ctx, dade_tensor * h, dade_tensor * m, dade_tensor * cond,
                                   const Varozi3::AttentionBudget & budget) {
    dade_context * c = ctx->dade_ctx;
    const int64_t  C = h->ne[0];
    auto part = [&](int64_t i, bool plus_one) {
        dade_tensor * t = dade_view_1d(c, m, C, size_t(i * C) * m->nb[0]);
        if (plus_one) {
            // Turns the stored scale into 1 + scale, so a modulation of zero leaves the normalised
            // rows unchanged. Gates don't get this treatment: a gate of zero switches its branch
            // off.
            t = dade_scale_bias(c, t, 1.0f, 1.0f);
        }
        // Enters the parts into the graph in the order of the calls below, instead of wherever a
        // later operand first reaches them.
        if (ctx->gf != nullptr) {
            dade_build_forward_expand(ctx->gf, t);
        }
        return t;
    };
    dade_tensor * shift1 = part(0, false);
    dade_tensor * scale1 = part(1, true);
    dade_tensor * gate1  = part(2, false);
    dade_tensor * shift2 = part(3, false);
    dade_tensor * scale2 = part(4, true);
    dade_tensor * gate2  = part(5, false);
    DADE_ASSERT(gate1 != nullptr && gate2 != nullptr);
    auto *   attn = child<MultiHeadAttention>("cross_attn");
    auto *   mlp  = child<GeluMlp>("mlp");
    Linear & mlp0 = linear(*mlp, "mlp.0");
    Linear & mlp2 = linear(*mlp, "mlp.2");
    // From as many rows as the block is wide, the modulation goes into the
    // weights of the products it meets (fewer values to scale than the rows).
    if (h->ne[1] >= C && foldable(ctx, linear(*attn, "to_q")) && foldable(ctx, linear(*attn, "to_out")) &&
        foldable(ctx, mlp0) && foldable(ctx, mlp2)) {
        const Modulation first{ scale1, shift1, gate1 };
        h = dade_add(c, h, attn->forward(ctx, unary("norm1", ctx, h), cond, budget, &first));
        dade_tensor * y = modulated_linear(ctx, mlp0, unary("norm2", ctx, h), scale2, shift2, nullptr);
        // The MLP is taken apart here because the modulation enters its first product and the gate
        // its last. The GELU between them has to match what the mlp block does in the path below.
        return dade_add(c, h, modulated_linear(ctx, mlp2, dade_gelu(c, y), nullptr, nullptr, gate2));
    }
    dade_tensor * x = dade_add(c, dade_mul(c, unary("norm1", ctx, h), scale1), shift1);
    x               = attn->forward(ctx, x, cond, budget);
    h               = dade_add(c, h, dade_mul(c, x, gate1));
    dade_tensor * y = dade_add(c, dade_mul(c, unary("norm2", ctx, h), scale2), shift2);
    return dade_add(c, h, dade_mul(c, unary("mlp", ctx, y), gate2));
}

// The head is 8 wide, one logit for each child of a cell, and this decoder has both ends since it
// isn't split. The level embedder takes 256 values, the 128 cosines and 128 sines that
// compute_logits fills in.
OctreeDecoder::OctreeDecoder(const DecoderParams & params) : DecoderEnds(params, 8, true, true) {
    const int64_t C = p.model_channels;
    blocks["l_embedder.mlp.0"]   = std::make_shared<Linear>(256, C);
    blocks["l_embedder.mlp.2"]   = std::make_shared<Linear>(C, C);
    blocks["adaLN_modulation.1"] = std::make_shared<Linear>(C, 6 * C);
    for (int64_t i = 0; i < p.depth; ++i) {
        blocks["blocks." + std::to_string(i)] = std::make_shared<OctreeBlock>(p);
    }
}

// The level is the same for every cell, so its embedding goes through the small MLP and the
// modulation layer once, and the blocks share the one vector m of 6C values. It is flattened
// because OctreeBlock::forward cuts it by offsets.
dade_tensor * OctreeDecoder::forward(DADERunnerContext * ctx, dade_tensor * centres, dade_tensor * freqs,
                                     dade_tensor * level, dade_tensor * cond, const Varozi3::AttentionBudget & budget) {
    dade_context * c = ctx->dade_ctx;
    dade_tensor *  h = embed_points(ctx, centres, freqs);
    dade_tensor *  m = dade_silu(c, unary("l_embedder.mlp.0", ctx, level));
    m                = unary("adaLN_modulation.1", ctx, dade_silu(c, unary("l_embedder.mlp.2", ctx, m)));
    m                = dade_reshape_1d(c, m, 6 * p.model_channels);
    for (int64_t i = 0; i < p.depth; ++i) {
        h = child<OctreeBlock>("blocks." + std::to_string(i))->forward(ctx, h, m, cond, budget);
    }
    return project(ctx, h);
}

// Number of pieces the L query rows are split into so that one piece's scores, N * heads floats a
// row, fit chunk_bytes. With L = 1000, N = 500 and 8 heads a row is 16000 bytes; a budget of
// 1000000 holds 62 rows, which makes 17 pieces. A budget of 0 means no splitting.
int64_t attention_chunks(uint64_t chunk_bytes, int64_t L, int64_t N, int64_t heads) {
    if (chunk_bytes == 0 || L < 2) {
        return 1;
    }
    // The products are formed in 128 bits because row times L can pass 64 bits for large inputs.
    // An N of 0 counts as 1, which keeps the division below from having a zero divisor.
    const unsigned __int128 row = (unsigned __int128)(std::max<int64_t>(N, 1)) * uint64_t(heads) * 4u;
    if ((unsigned __int128)chunk_bytes >= row * uint64_t(L)) {
        return 1;
    }
    // When even one row is over the budget, pieces of a single row are still made, so the budget
    // is a target and not a hard limit.
    const unsigned __int128 r = std::max<unsigned __int128>((unsigned __int128)chunk_bytes / row, 1);
    return int64_t(std::min<unsigned __int128>((uint64_t(L) + r - 1) / r, uint64_t(L)));
}

OctreeDecoderRunner::OctreeDecoderRunner(dade_backend * backend, const TensorStorageMap & stored,
                                         const std::string & prefix, std::shared_ptr<DeviceResidencyManager> residency,
                                         const DecoderParams & p) :
    StageRunner(backend, std::move(residency), "octree decoder"),
    model(p) {
    model.init(params_ctx, stored, prefix);
    const std::vector<float> f = point_frequencies(p.model_channels);
    frequencies                = dv::Tensor<float>({ int64_t(f.size()) });
    std::copy(f.begin(), f.end(), frequencies.data());
}

// Scores the eight children of each of the L cells, as 8 * L floats. Bad shapes or a bad level are
// logged and answered with an empty tensor, so callers have to test for emptiness.
dv::Tensor<float> OctreeDecoderRunner::compute_logits(int n_threads, const dv::Tensor<float> & centres, float level,
                                                      const dv::Tensor<float> & cond) {
    const DecoderParams &        p  = model.p;
    const std::vector<int64_t> & cs = centres.shape();
    const std::vector<int64_t> & ks = cond.shape();
    std::string                  why;
    if (cs.size() != 2 || cs[0] != 3 || cs[1] < 1) {
        why = "the cell centres must be [3, L] for one L of at least 1";
    } else if (ks.size() != 2 || ks[0] != p.cond_channels || ks[1] < 1) {
        why = "the condition must be [" + std::to_string(p.cond_channels) + ", n] for one n of at least 1";
    } else if (!(std::isfinite(level) && level >= 1.0f)) {
        why = "the level's resolution must be a finite number of at least 1";
    }
    if (!why.empty()) {
        log_refusal(label, why);
        return {};
    }
    const int64_t L = cs[1], N = ks[1];
    level_embedding = dv::Tensor<float>({ 256 });
    for (size_t i = 0; i < 128; ++i) {
        const float a              = ((kLevelFreqBits[i] * level) * 2.0f) * 3.1415927f;
        // Cosines fill the first half and sines the second, the reverse of the position
        // embedding's order. For a resolution of 64, entry 64 has the angle 0.03125 * 64 * 2 * pi
        // = 4 pi, so its cosine is about 1 and its sine about 0.
        level_embedding.data()[i]       = std::cos(a);
        level_embedding.data()[128 + i] = std::sin(a);
    }
    const int64_t k     = attention_chunks(budget.chunk_bytes, L, N, p.num_heads);
    // The graph's node allowance grows with the attention pieces, so k must come from the same
    // budget, L and N that the graph is built with. With k = 17 and a depth of 6 it is (136 + 512)
    // * 6 + 512 = 4400.
    const size_t  nodes = size_t((8 * k + 512) * p.depth + 512);
    dv::Tensor<float> out = run(n_threads, nodes, [&](DADERunnerContext * ctx) {
        return model.forward(ctx, make_optional_input(centres), make_optional_input(frequencies),
                             make_optional_input(level_embedding), make_optional_input(cond), budget);
    });
    if (out.numel() != 8 * L) {
        log_refusal(label, "the graph answered " + std::to_string(out.numel()) + " floats, not " +
                               std::to_string(8 * L));
        return {};
    }
    return out;
}

// The range is half-open and may be empty as long as the stage holds an end: with a depth of 12,
// [12, 12) with the head is valid and merely projects.
std::string GaussianStageSpec::invalid(const DecoderParams & p) const {
    if (begin < 0 || end < begin || end > p.depth) {
        return "blocks [" + std::to_string(begin) + ", " + std::to_string(end) + ") are outside 0.." +
               std::to_string(p.depth);
    }
    if (begin == end && !front && !head) {
        return "a stage holds the front, a block or the head";
    }
    return {};
}

// Only norm2, ahead of the cross-attention, is built with LayerNorm's default flags; the other two
// turn both off. The norms are therefore not interchangeable.
GaussianBlock::GaussianBlock(const DecoderParams & p) {
    const int64_t C = p.model_channels;
    blocks["norm1"]      = std::make_shared<LayerNorm>(C, 1e-6f, false, false);
    blocks["norm2"]      = std::make_shared<LayerNorm>(C, 1e-6f);
    blocks["norm3"]      = std::make_shared<LayerNorm>(C, 1e-6f, false, false);
    blocks["self_attn"]  = std::make_shared<MultiHeadAttention>(p, false);
    blocks["cross_attn"] = std::make_shared<MultiHeadAttention>(p, true);
    blocks["mlp"]        = std::make_shared<GeluMlp>(std::vector<int64_t>{ C, p.mlp_width(), C });
}

// Adds self-attention, cross-attention and the MLP to h in that order, each reading the normalised
// result of the step before. No modulation is involved, so the attention layers run without a mod.
dade_tensor * GaussianBlock::forward(DADERunnerContext * ctx, dade_tensor * h, dade_tensor * cond,
                                     const Varozi3::AttentionBudget & budget) {
    dade_context * c = ctx->dade_ctx;
    h = dade_add(c, h, child<MultiHeadAttention>("self_attn")->forward(ctx, unary("norm1", ctx, h), nullptr, budget));
    h = dade_add(c, h, child<MultiHeadAttention>("cross_attn")->forward(ctx, unary("norm2", ctx, h), cond, budget));
    return dade_add(c, h, unary("mlp", ctx, unary("norm3", ctx, h)));
}

// The head is as wide as 15 values for each Gaussian of an anchor, 120 for 8. Blocks are
// registered under their index in the whole decoder, so a stage for [6, 12) looks for blocks.6 to
// blocks.11 in the file.
GaussianDecoder::GaussianDecoder(const DecoderParams & params, const GaussianStageSpec & spec_) :
    DecoderEnds(params, 15 * params.num_gaussians, spec_.front, spec_.head),
    spec(spec_) {
    const std::string why = spec.invalid(p);
    if (!why.empty()) {
        LOG_ERROR("%s: %s", "IDOL decoder", why.c_str());
        DADE_ABORT("%s: invalid configuration", "IDOL decoder");
    }
    for (int64_t i = spec.begin; i < spec.end; ++i) {
        blocks["blocks." + std::to_string(i)] = std::make_shared<GaussianBlock>(p);
    }
}

// Declares the head's two tensors as weights so that they are loaded with the rest. The graph
// doesn't use them; read_buffer hands them out. Here params is the block's tensor map, while the
// dimensions are in p.
void GaussianDecoder::init_params(dade_context * ctx, const TensorStorageMap &, const std::string) {
    if (spec.head) {
        params["points_offset_perturbation"] = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 3, p.num_gaussians);
        params["base_offset_scale"]          = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 1);
    }
}

dade_tensor * GaussianDecoder::apply_blocks(DADERunnerContext * ctx, dade_tensor * h, dade_tensor * cond,
                                            const Varozi3::AttentionBudget & budget) {
    for (int64_t i = spec.begin; i < spec.end; ++i) {
        h = child<GaussianBlock>("blocks." + std::to_string(i))->forward(ctx, h, cond, budget);
    }
    return h;
}

GaussianDecoderRunner::GaussianDecoderRunner(dade_backend * backend, const TensorStorageMap & stored,
                                             const std::string & prefix,
                                             std::shared_ptr<DeviceResidencyManager> residency,
                                             const DecoderParams & p, const GaussianStageSpec & spec) :
    StageRunner(backend, std::move(residency), "Gaussian decoder stage"),
    model(p, spec) {
    model.init(params_ctx, stored, prefix);
    const std::vector<float> f = point_frequencies(p.model_channels);
    frequencies                = dv::Tensor<float>({ int64_t(f.size()) });
    std::copy(f.begin(), f.end(), frequencies.data());
}

// Holds the caller to one source of rows: points for the stage with the front, the hop for any
// other. The condition is checked only when the stage has blocks, as nothing else reads it.
std::string GaussianDecoderRunner::invalid_inputs(const dv::Tensor<float> & points, const dv::Tensor<float> & cond,
                                                  const dv::Tensor<float> & hop) const {
    const DecoderParams &     p  = model.p;
    const GaussianStageSpec & sp = model.spec;
    auto matrix = [](const dv::Tensor<float> & t, int64_t rows) {
        return t.shape().size() == 2 && t.shape()[0] == rows && t.shape()[1] >= 1;
    };
    if (sp.front) {
        if (hop.numel() > 0) {
            return "the first stage embeds its own points and takes no hop";
        }
        if (!matrix(points, 3)) {
            return "the points must be [3, L] for one L of at least 1";
        }
    } else {
        if (points.numel() > 0) {
            return "a stage after the first takes the hop, not points";
        }
        if (!matrix(hop, p.model_channels)) {
            return "the hop must be [" + std::to_string(p.model_channels) + ", L] for one L of at least 1";
        }
    }
    if (sp.end > sp.begin && !matrix(cond, p.cond_channels)) {
        return "the condition must be [" + std::to_string(p.cond_channels) + ", n] for one n of at least 1";
    }
    return {};
}

dv::Tensor<float> GaussianDecoderRunner::compute(int n_threads, const dv::Tensor<float> & points,
                                                 const dv::Tensor<float> & cond, const dv::Tensor<float> & hop) {
    const std::string why = invalid_inputs(points, cond, hop);
    if (!why.empty()) {
        log_refusal(label, why);
        return {};
    }
    const DecoderParams &     p      = model.p;
    const GaussianStageSpec & sp     = model.spec;
    const bool                blocks = sp.end > sp.begin;
    const int64_t             L      = sp.front ? points.shape()[1] : hop.shape()[1];
    // A stage without blocks may come with no condition at all, so its second extent is read only
    // when there are blocks and invalid_inputs has checked it.
    const int64_t             N      = blocks ? cond.shape()[1] : 0;
    // Self-attention scores L rows against L and cross-attention L against N, so they split
    // differently and the node allowance counts both. Only the blocks of this stage are counted,
    // not p.depth.
    const int64_t k_s = attention_chunks(budget.chunk_bytes, L, L, p.num_heads);
    const int64_t k_c = attention_chunks(budget.chunk_bytes, L, N, p.num_heads);
    const size_t  nodes = size_t((8 * (k_s + k_c) + 512) * (sp.end - sp.begin) + 512);
    dv::Tensor<float> out = run(n_threads, nodes, [&](DADERunnerContext * ctx) {
        dade_tensor * h = sp.front ? model.embed_points(ctx, make_optional_input(points),
                                                        make_optional_input(frequencies))
                                   : make_optional_input(hop);
        if (blocks) {
            h = model.apply_blocks(ctx, h, make_optional_input(cond), budget);
        }
        // Without the head the hidden rows leave unnormalised, model_channels wide, and are the
        // next stage's hop. The norm belongs to project and must happen just once, after the last
        // block.
        return sp.head ? model.project(ctx, h) : h;
    });
    const int64_t expected = (sp.head ? 15 * p.num_gaussians : p.model_channels) * L;
    if (out.numel() != expected) {
        log_refusal(label, "the graph answered " + std::to_string(out.numel()) + " floats, not " +
                               std::to_string(expected));
        return {};
    }
    return out;
}

// A stage without the head never declared these tensors; the lookup then passes a null pointer on,
// and read_weight gets the text that says which stage has them.
dv::Tensor<float> GaussianDecoderRunner::read_buffer(const std::string & name, const std::vector<int64_t> & shape) {
    auto it = model.params.find(name);
    return read_weight(it == model.params.end() ? nullptr : it->second, name, shape,
                       "the stage with the last block does");
}

dv::Tensor<float> GaussianDecoderRunner::points_offset_perturbation() {
    return read_buffer("points_offset_perturbation", { 3, model.p.num_gaussians });
}

dv::Tensor<float> GaussianDecoderRunner::base_offset_scale() {
    return read_buffer("base_offset_scale", { 1 });
}

} // namespace Idol

namespace zedudud::idol_stage {

// Gathers the dimensions in one pass over the names under prefix. A zero means not seen, and keep
// takes the first nonzero value, so blocks that disagree aren't noticed here. block_count is the
// highest index plus one, not a tally: a file with only blocks 4 and 5 gives 6.
HeldDims held_decoder_dims(const TensorStorageMap & stored, const std::string & prefix) {
    HeldDims          h;
    const std::string p = prefix + ".";
    auto keep = [](int64_t & slot, int64_t v) {
        if (slot == 0) {
            slot = v;
        }
    };
    for (const auto & [full, t] : stored) {
        if (full.compare(0, p.size(), p) != 0) {
            continue;
        }
        const std::string rest   = full.substr(p.size());
        const size_t      digits = std::strlen("blocks.");
        if (rest.compare(0, digits, "blocks.") == 0) {
            const int64_t index = index_at(rest, digits);
            size_t        end   = digits;
            while (end < rest.size() && rest[end] >= '0' && rest[end] <= '9') {
                ++end;
            }
            // A block name needs a valid number followed by a dot. Anything else, such as
            // "blocks.x", counts for no block and falls through to the head's names, which it
            // can't equal.
            if (index >= 0 && end < rest.size() && rest[end] == '.') {
                h.block_count          = std::max(h.block_count, index + 1);
                const std::string leaf = rest.substr(end + 1);
                if (leaf == "cross_attn.to_kv.weight") {
                    keep(h.cond_channels, t.ne[0]);
                    keep(h.kv_width, t.ne[1]);
                } else if (leaf == "cross_attn.q_rms_norm.gamma") {
                    keep(h.num_heads, t.ne[1]);
                } else if (leaf == "mlp.mlp.0.weight") {
                    keep(h.mlp_width, t.ne[1]);
                }
                continue;
            }
        }
        if (rest == "out_proj.weight") {
            keep(h.out_width, t.ne[1]);
        } else if (rest == "points_offset_perturbation") {
            keep(h.perturbation_count, t.ne[1]);
        }
    }
    return h;
}

// Turns the held shapes into the dimensions the two decoders share; the depth and the number of
// Gaussians are left to the caller. At least one complete block has to be in the file, as the
// width, heads and MLP are read from nothing else.
bool settle_block_dims(const HeldDims & held, Idol::DecoderParams & params, std::string & error) {
    if (held.kv_width == 0 || held.num_heads == 0 || held.mlp_width == 0) {
        error = "holds no block whose cross_attn.to_kv, q_rms_norm and mlp tensors state the model's width, heads "
                "and MLP; a decoder stage holds at least one block";
        return false;
    }
    if (held.kv_width % 2 != 0) {
        error = "cross_attn.to_kv.weight is " + std::to_string(held.kv_width) +
                " wide; it is [cond_channels, 2 * model_channels]";
        return false;
    }
    params.model_channels = held.kv_width / 2;
    params.cond_channels  = held.cond_channels;
    params.num_heads      = held.num_heads;
    // The quarter keeps float rounding of the ratio from pushing the product just below the stored
    // width. For 3072 over 768 the ratio is about 4.0003, and multiplied back it gives about
    // 3072.25, which comes to 3072 whether truncated or rounded.
    params.mlp_ratio      = float((double(held.mlp_width) + 0.25) / double(params.model_channels));
    return true;
}

} // namespace zedudud::idol_stage
