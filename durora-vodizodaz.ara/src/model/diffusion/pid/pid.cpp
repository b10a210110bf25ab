// PixelDiT's graph and its position tables.
#include "model/diffusion/pid/pid.h"

#include "core/dade_extend.h"
#include "core/graph_cut.h"
#include "core/tensor_util.h"
#include "model/diffusion/dit/dit.h"

#include <cmath>
#include <memory>
#include <string>

namespace Pid {

using dv::dade_graph_cut::mark_graph_cut;

namespace {

// The cast is unchecked: T must be the type the constructor stored under that name. A name that is
// absent stops at the assertion. The block stays owned by the map, so the returned pointer is only
// borrowed.
template <typename T> T * model_child(DADEBlock & block, const std::string & name) {
    const auto it = block.blocks.find(name);
    DADE_ASSERT(it != block.blocks.end());
    return static_cast<T *>(it->second.get());
}

} // namespace

PixelDiT::PixelDiT(const PixelDiTConfig & c) : config(c) {
    const int64_t p = c.patch_size;
    blocks["pixel_embedder"] = std::make_shared<PixelTokenEmbedder>(c.in_channels, c.pixel_dim);
    // One patch token holds all channels of p · p pixels, the size patchify yields in forward: 3
    // channels and p = 16 give 768.
    blocks["s_embedder"]     = std::make_shared<PatchTokenEmbedder>(c.in_channels * p * p, c.hidden_size, false, true);
    blocks["t_embedder"]     = std::make_shared<PixelDiTTimestepEmbedder>(c.hidden_size, 256);
    blocks["y_embedder"]     = std::make_shared<PatchTokenEmbedder>(c.context_dim, c.hidden_size, true, true);
    for (int64_t i = 0; i < c.patch_depth; ++i) {
        blocks["patch_blocks." + std::to_string(i)] =
            std::make_shared<MMDiTBlockT2I>(c.hidden_size, c.num_heads, c.patch_mlp_hidden_dim);
    }
    for (int64_t i = 0; i < c.pixel_depth; ++i) {
        blocks["pixel_blocks." + std::to_string(i)] =
            std::make_shared<PiTBlock>(c.pixel_dim, c.hidden_size, p, c.pixel_attn_dim, c.pixel_attn_heads);
    }
    blocks["final_layer"] = std::make_shared<FinalLayer>(c.pixel_dim, c.in_channels);
    blocks["lq_proj"]     = std::make_shared<LQProjection2D>(c);
    // forward looks this gate up under the same flag, so the two conditions must stay alike.
    if (c.has_pit_head) {
        blocks["pit_lq_gate"] = std::make_shared<SigmaAwareGate>(c.hidden_size, c.lq_scalar_gate);
    }
}

void PixelDiT::init_params(dade_context * ctx, const TensorStorageMap &, const std::string) {
    // The table is allocated at full text length; forward views just its first L rows, which is
    // why L is capped at max_text_tokens there.
    params["y_pos_embedding"] = dade_new_tensor_3d(ctx, DADE_TYPE_F32, config.hidden_size, config.max_text_tokens, 1);
}

dade_tensor * PixelDiT::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * timesteps,
                                dade_tensor * context, dade_tensor * lq, dade_tensor * sigma, dade_tensor * patch_pe,
                                dade_tensor * text_pe, dade_tensor * pixel_pos, dade_tensor * pixel_pe) {
    dade_context * c = ctx->dade_ctx;
    const int      p = int(config.patch_size);
    const int64_t  W = x->ne[0], H = x->ne[1];
    // The outer modulo turns a full patch of padding into none. With p = 16, W = 1000 gets 8 more
    // columns (w = 63), while W = 1024 gets 0 and not 16. W and H keep the unpadded size for the
    // final crop.
    x = dade_ext_pad(c, x, int((p - W % p) % p), int((p - H % p) % p), 0, 0, ctx->circular_x_enabled,
                     ctx->circular_y_enabled);
    const int64_t Wp = x->ne[0], Hp = x->ne[1], h = Hp / p, w = Wp / p;
    dade_tensor * patches = DiT::patchify(c, x, p, p, true);  // [C·p·p, T, N]

    dade_tensor * t    = model_child<PixelDiTTimestepEmbedder>(*this, "t_embedder")->forward(ctx, timesteps);  // [hidden, N]
    // The patch blocks take the activated embedding, but the plain t is kept because it is added
    // to the patch tokens after them.
    dade_tensor * cond = dade_silu(c, t);
    DADE_ASSERT(context != nullptr);
    // Text beyond max_text_tokens is cut off at the end, as the position table has no rows for it.
    const int64_t L = std::min(config.max_text_tokens, context->ne[1]);
    if (L < context->ne[1]) {
        context = dade_ext_slice(c, context, 1, 0, L, true);
    }
    dade_tensor * pos = dade_view_3d(c, params["y_pos_embedding"], config.hidden_size, L, 1,
                                     params["y_pos_embedding"]->nb[1], params["y_pos_embedding"]->nb[2], 0);
    dade_tensor * y   = dade_add(c, model_child<PatchTokenEmbedder>(*this, "y_embedder")->forward(ctx, context), pos);

    LQProjection2D *           lq_proj = model_child<LQProjection2D>(*this, "lq_proj");
    std::vector<dade_tensor *> F       = lq_proj->forward(ctx, lq, h, w);
    dade_tensor *              P       = nullptr;
    // With this head the last projected feature belongs to pit_lq_gate. It must leave F before the
    // loop, or the F.size() test could hand it to a patch block.
    if (config.has_pit_head) {
        P = F.back();
        F.pop_back();
    }
    dade_tensor * s = model_child<PatchTokenEmbedder>(*this, "s_embedder")->forward(ctx, patches);
    for (int64_t i = 0; i < config.patch_depth; ++i) {
        // Feature k gates the tokens ahead of block k · lq_interval. With an interval of 2 and two
        // features, blocks 0 and 2 are gated, and from block 4 on the tokens pass ungated.
        const int64_t k = i / config.lq_interval;
        if (i % config.lq_interval == 0 && k < int64_t(F.size())) {
            s = lq_proj->gate(ctx, s, F[size_t(k)], sigma, k);
        }
        const std::string name = "patch_blocks." + std::to_string(i);
        auto [s2, y2]          = model_child<MMDiTBlockT2I>(*this, name)->forward(ctx, s, y, cond, patch_pe, text_pe);
        s                      = s2;
        y                      = y2;
        mark_graph_cut(s, "pid." + name, "s");
        mark_graph_cut(y, "pid." + name, "y");
    }
    const int64_t T = s->ne[1], N = s->ne[2];
    // Reshaping t to [hidden, 1, N] lets each image's timestep broadcast over its T patch tokens.
    dade_tensor * u = dade_silu(c, dade_add(c, s, dade_reshape_3d(c, t, t->ne[0], 1, t->ne[1])));
    if (config.has_pit_head) {
        u = model_child<SigmaAwareGate>(*this, "pit_lq_gate")->forward(ctx, u, P, sigma);
    }
    // Patches of all images become one list of T · N rows, matching the last dimension of the
    // pixel tokens, so that each patch's pixels find their own modulation row.
    u = dade_reshape_2d(c, dade_cont(c, u), config.hidden_size, T * N);

    dade_tensor * X = model_child<PixelTokenEmbedder>(*this, "pixel_embedder")->forward(ctx, x, p, pixel_pos);
    for (int64_t i = 0; i < config.pixel_depth; ++i) {
        const std::string name = "pixel_blocks." + std::to_string(i);
        X = model_child<PiTBlock>(*this, name)->forward(ctx, X, u, Hp, Wp, pixel_pe);
        mark_graph_cut(X, "pid." + name, "pixels");
    }
    dade_tensor * O = model_child<FinalLayer>(*this, "final_layer")->forward(ctx, X);  // [C, p·p, T·N]
    // Flattening [C, p·p] leaves the channels running fastest inside each patch vector; the patch
    // flag passed to unpatchify differs from the one given to patchify above.
    O = dade_reshape_3d(c, O, config.in_channels * p * p, T, N);
    O = DiT::unpatchify(c, O, h, w, p, p, false);  // [W', H', C, N]
    // Cropping from index 0 relies on the padding lying after the original rows and columns.
    O = dade_ext_slice(c, O, 1, 0, H, true);
    return dade_ext_slice(c, O, 0, 0, W, true);
}

Rope::Embedding make_rope_2d(int64_t h, int64_t w, int64_t dim, float theta, float s, int64_t base_h,
                             int64_t base_w) {
    // Each of the q steps below writes one column pair and one row pair, four values of dim in
    // all, hence the multiple of 4.
    DADE_ASSERT(dim % 4 == 0);
    const int64_t d = dim / 2, q = dim / 4;
    float         fh = 1.0f, fw = 1.0f;
    // The guard keeps dim = 4 out, where d - 2 would be 0. For dim = 64 the exponent is 32/30, so
    // a grid twice the reference height multiplies theta by about 2.09 for the rows. Without a
    // reference size both factors stay 1.
    if (dim >= 6 && base_h > 0 && base_w > 0) {
        const float e = float(d) / float(d - 2);
        fh            = powf(float(h) / float(base_h), e);
        fw            = powf(float(w) / float(base_w), e);
    }
    // A single row or column would divide by zero, so it sits at position 0 with a nominal step of
    // 1. With h = 5 and s = 16 the step is 4 and the rows lie at 0, 4, 8, 12 and 16.
    const float step_h = h >= 2 ? s / float(h - 1) : 1.0f;
    const float step_w = w >= 2 ? s / float(w - 1) : 1.0f;
    Rope::Embedding emb;
    emb.batch_size = 1;
    emb.positions.append_image(h, w, 1, step_h, step_w);
    const std::vector<float> ww = Rope::rope_frequencies(int(d), theta * fw);
    const std::vector<float> wh = Rope::rope_frequencies(int(d), theta * fh);
    for (int64_t k = 0; k < q; ++k) {
        // The axis numbers 2 and 1 point at the column and row slots of the ids pushed below, and
        // the order matches that of the values, column before row.
        emb.frequencies.push_back({ 2, ww[size_t(k)] });
        emb.frequencies.push_back({ 1, wh[size_t(k)] });
    }
    // Each k adds two 2x2 matrices, eight floats: a 2 x 2 grid with dim = 64 (q = 16) holds 512.
    emb.values.reserve(size_t(h * w * q * 8));
    for (int64_t i = 0; i < h; ++i) {
        const float row = h >= 2 ? float(i) * s / float(h - 1) : 0.0f;
        for (int64_t j = 0; j < w; ++j) {
            const float col = w >= 2 ? float(j) * s / float(w - 1) : 0.0f;
            emb.ids.push_back({ 0.0f, row, col });
            for (int64_t k = 0; k < q; ++k) {
                for (const float a : { col * ww[size_t(k)], row * wh[size_t(k)] }) {
                    const float cs = cosf(a), sn = sinf(a);
                    emb.values.insert(emb.values.end(), { cs, -sn, sn, cs });
                }
            }
        }
    }
    return emb;
}

// Row i is the table for position i, laid end to end. A negative n is clamped to zero for the
// allocation.
std::vector<float> make_rope_1d(int64_t n, int64_t dim, float theta) {
    DADE_ASSERT(dim % 2 == 0);
    std::vector<float> positions(size_t(std::max<int64_t>(n, 0)));
    for (int64_t i = 0; i < n; ++i) {
        positions[size_t(i)] = float(i);
    }
    std::vector<float> out;
    for (const std::vector<float> & row : Rope::rope(positions, Rope::rope_frequencies(int(dim), theta))) {
        out.insert(out.end(), row.begin(), row.end());
    }
    return out;
}

std::vector<float> make_pixel_abs_pos(int64_t height, int64_t width, int64_t dim) {
    // Half of dim goes to each coordinate, and that half must itself split evenly into sines and
    // cosines. With dim = 16, pixel (x = 3, y = 1) starts at (width + 3) · 16, with eight values
    // for its column and eight for its row.
    DADE_ASSERT(dim % 4 == 0);
    std::vector<float> out;
    out.reserve(size_t(height * width * dim));
    for (int64_t y = 0; y < height; ++y) {
        for (int64_t x = 0; x < width; ++x) {
            // sines then cosines, the column's embedding before the row's
            for (const float v : { float(x), float(y) }) {
                const std::vector<float> e = timestep_embedding({ v }, int(dim / 2), 10000, false, 1.0f);
                out.insert(out.end(), e.begin(), e.end());
            }
        }
    }
    return out;
}

} // namespace Pid
