// The PhotoMaker identity encoder's block trees and its graph: the class
// mask, the positions and the zero fills as host inputs, the fusion, and
// version 2's perceiver over the vision tower's tokens.
#include "extensions/photomaker_id_encoder.h"

#include "core/dade_extend.h"
#include "core/log.h"

#include <cmath>

namespace PhotoMaker {

namespace {

// Builds and runs the graph that replaces the class-word columns of the prompt embeddings with
// rows fused from the identity images. Each block's constructor registers its layers by name, and
// its forward fetches them through sub, whose cast is unchecked, so name and type must agree in
// both places. compute lets check_inputs refuse bad shapes first; build_graph then fills the mask,
// positions and zero columns in member vectors and calls version 1 or 2. Both versions end in
// FuseModule and differ in how they derive the identity rows.
template <typename T> std::shared_ptr<T> sub(DADEBlock & block, const std::string & name) {
    return std::static_pointer_cast<T>(block.blocks.at(name));
}

} // namespace

// With residual set, in and out must be equal, because forward adds the untouched input to fc2's
// output.
FuseBlock::FuseBlock(int64_t in, int64_t out, int64_t hidden, bool residual_) : residual(residual_) {
    blocks["fc1"]       = std::make_shared<Linear>(in, hidden, true);
    blocks["fc2"]       = std::make_shared<Linear>(hidden, out, true);
    blocks["layernorm"] = std::make_shared<LayerNorm>(in, 1e-5f);
}

dade_tensor * FuseBlock::forward(DADERunnerContext * ctx, dade_tensor * x) {
    // Kept from before the layer norm, so the residual path carries the raw input.
    dade_tensor * r = x;
    x               = sub<LayerNorm>(*this, "layernorm")->forward(ctx, x);
    x               = sub<Linear>(*this, "fc1")->forward(ctx, x);
    x               = dade_ext_gelu(ctx->dade_ctx, x, true);
    x               = sub<Linear>(*this, "fc2")->forward(ctx, x);
    return residual ? dade_add(ctx->dade_ctx, x, r) : x;
}

// mlp1 reads prompt and identity rows side by side, hence twice the width. It halves the width, so
// it cannot add its own input; fuse_fn adds the prompt rows instead.
FuseModule::FuseModule(int64_t e) : embed_width(e) {
    blocks["mlp1"]       = std::make_shared<FuseBlock>(2 * e, e, e, false);
    blocks["mlp2"]       = std::make_shared<FuseBlock>(e, e, e, true);
    blocks["layer_norm"] = std::make_shared<LayerNorm>(e, 1e-5f);
}

// p and d must both be [E, K], with row i of one belonging to row i of the other. Prompt values go
// first in the joined row, and mlp1's weights depend on that order.
dade_tensor * FuseModule::fuse_fn(DADERunnerContext * ctx, dade_tensor * p, dade_tensor * d) {
    dade_tensor * x = dade_concat(ctx->dade_ctx, p, d, 0);
    x               = dade_add(ctx->dade_ctx, sub<FuseBlock>(*this, "mlp1")->forward(ctx, x), p);
    x               = sub<FuseBlock>(*this, "mlp2")->forward(ctx, x);
    return sub<LayerNorm>(*this, "layer_norm")->forward(ctx, x);
}

// Computes prompt * mask + stacked, where mask is 0 at class positions and 1 elsewhere, while
// stacked is zero outside them. Each column thus comes from one side only. With 6 positions and
// class positions 2 and 3, left and right hold 2 zero columns each around the 2 fused ones, and
// the mask reads 1, 1, 0, 0, 1, 1.
dade_tensor * FuseModule::forward(DADERunnerContext * ctx, dade_tensor * prompt, dade_tensor * id_embeds,
                                  dade_tensor * mask, dade_tensor * positions, dade_tensor * left,
                                  dade_tensor * right) {
    dade_context * c = ctx->dade_ctx;
    dade_set_name(positions, "class_tokens_mask_pos");
    dade_set_name(prompt, "prompt_embeds");
    dade_tensor * rows = dade_get_rows(c, prompt, positions);  // [E, K]
    dade_set_name(rows, "image_token_embeds");
    // Flattens version 2's [E, tokens, N] to [E, tokens * N], so that there is one identity row
    // for each picked prompt row; version 1's [E, N] keeps its shape.
    dade_tensor * valid   = dade_reshape_2d(c, id_embeds, embed_width, dade_nelements(id_embeds) / embed_width);
    dade_tensor * stacked = fuse_fn(ctx, rows, valid);
    // A null fill means the class run touches that end of the prompt, so there is nothing to pad
    // there.
    if (left != nullptr) {
        stacked = dade_concat(c, left, stacked, 1);
    }
    if (right != nullptr) {
        stacked = dade_concat(c, stacked, right, 1);
    }
    // The flat mask of length L becomes one value per column, which the repeat then spreads over
    // all E values of that column.
    dade_tensor * m = dade_cont(c, dade_transpose(c, dade_reshape_2d(c, mask, mask->ne[0], 1)));  // [1, L]
    m               = dade_repeat(c, m, prompt);
    dade_tensor * out = dade_add(c, dade_mul(c, prompt, m), stacked);
    dade_set_name(out, "updated_prompt_embeds");
    return out;
}

// attention_scale is head_width to the power -1/4 because it is applied to keys and queries alike.
// For a head width of 64 it is about 0.354, and the product of both is 0.125, or 1 / sqrt(64).
PerceiverAttention::PerceiverAttention(int64_t dim, int64_t head_width_, int64_t heads_) :
    head_width(head_width_),
    heads(heads_),
    attention_scale(1.0f / std::sqrt(std::sqrt(float(head_width_)))) {
    const int64_t inner = heads * head_width;
    blocks["norm1"]     = std::make_shared<LayerNorm>(dim, 1e-5f);
    blocks["norm2"]     = std::make_shared<LayerNorm>(dim, 1e-5f);
    blocks["to_q"]      = std::make_shared<Linear>(dim, inner, false);
    blocks["to_kv"]     = std::make_shared<Linear>(dim, 2 * inner, false);
    blocks["to_out"]    = std::make_shared<Linear>(inner, dim, false);
}

// The latents ask the queries; keys and values come from x and the latents together, so a latent
// can attend to the image tokens and to the other latents. The output has the shape of latents,
// ready for the caller's residual add.
dade_tensor * PerceiverAttention::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * latents) {
    dade_context * c = ctx->dade_ctx;
    const int64_t  D = heads * head_width;
    x                = sub<LayerNorm>(*this, "norm1")->forward(ctx, x);
    dade_tensor * l  = sub<LayerNorm>(*this, "norm2")->forward(ctx, latents);
    dade_tensor * q  = sub<Linear>(*this, "to_q")->forward(ctx, l);
    dade_tensor * kv = sub<Linear>(*this, "to_kv")->forward(ctx, dade_concat(c, x, l, 1));  // [2D, n_x + n_q, B]
    // to_kv yields keys and values in one row of 2D values. The first view takes the front half
    // and the second starts D elements in; both are copied because the halves are not contiguous,
    // and the reshape in heads_first needs them to be.
    dade_tensor * k  = dade_cont(c, dade_view_3d(c, kv, D, kv->ne[1], kv->ne[2], kv->nb[1], kv->nb[2], 0));
    dade_tensor * v  = dade_cont(c, dade_view_3d(c, kv, D, kv->ne[1], kv->ne[2], kv->nb[1], kv->nb[2],
                                                 size_t(D) * dade_element_size(kv)));
    const auto heads_first = [&](dade_tensor * t) {  // [D, n, B] -> [head width, n, heads, B]
        // The width is split into heads first and the axes swapped after; reshaping straight to
        // the final order would mix values of different tokens.
        t = dade_reshape_4d(c, t, head_width, heads, t->ne[1], t->ne[2]);
        return dade_cont(c, dade_permute(c, t, 0, 2, 1, 3));
    };
    q = heads_first(q);
    k = heads_first(k);
    v = heads_first(v);
    // both sides scaled by head width^-1/4: their product carries 1/sqrt
    k                = dade_ext_scale(c, k, attention_scale, true);
    q                = dade_ext_scale(c, q, attention_scale, true);
    // The softmax runs over the first axis, the keys, so the weights of each query add up to 1.
    // Working in place is fine here because the product has no other reader.
    dade_tensor * w  = dade_soft_max_inplace(c, dade_mul_mat(c, k, q));  // [n_kv, n_q, heads, B]
    // Values are turned so that the key axis comes first, the axis over which the next product
    // sums.
    dade_tensor * vt = dade_cont(c, dade_transpose(c, v));               // [n_kv, head width, heads, B]
    dade_tensor * o  = dade_mul_mat(c, vt, w);                           // [head width, n_q, heads, B]
    o                = dade_cont(c, dade_permute(c, o, 0, 2, 1, 3));     // [head width, heads, n_q, B]
    // Merges the heads back into rows as wide as the latents. This needs heads * head_width to
    // equal the latent width; QFormerPerceiver gets there by passing cross_width / head_width as
    // the head count, so head_width must divide cross_width.
    const int64_t per_batch = latents->ne[0] * latents->ne[1];
    o = dade_reshape_3d(c, o, latents->ne[0], latents->ne[1], dade_nelements(o) / per_batch);
    return sub<Linear>(*this, "to_out")->forward(ctx, o);
}

// The hidden layer is mult times as wide as dim, and the output returns to dim so that the
// resampler can add it to its input.
PMFeedForward::PMFeedForward(int64_t dim, int64_t mult) {
    blocks["0"] = std::make_shared<LayerNorm>(dim, 1e-5f);
    blocks["1"] = std::make_shared<SD3::Mlp>(dim, dim * mult, dim, false);
}

dade_tensor * PMFeedForward::forward(DADERunnerContext * ctx, dade_tensor * x) {
    return sub<SD3::Mlp>(*this, "1")->forward(ctx, sub<LayerNorm>(*this, "0")->forward(ctx, x));
}

// Only x passes through proj_in, so the latents must already be dim wide when they arrive. The
// layer keys built here are built again in forward and have to stay the same.
FacePerceiverResampler::FacePerceiverResampler(int64_t dim, int64_t depth_, int64_t head_width, int64_t heads,
                                               int64_t embedding_dim, int64_t output_dim, int64_t ff_mult) :
    depth(depth_) {
    blocks["proj_in"]  = std::make_shared<Linear>(embedding_dim, dim, true);
    blocks["proj_out"] = std::make_shared<Linear>(dim, output_dim, true);
    blocks["norm_out"] = std::make_shared<LayerNorm>(output_dim, 1e-5f);
    for (int64_t i = 0; i < depth; ++i) {
        const std::string l = "layers." + std::to_string(i);
        blocks[l + ".0"]    = std::make_shared<PerceiverAttention>(dim, head_width, heads);
        blocks[l + ".1"]    = std::make_shared<PMFeedForward>(dim, ff_mult);
    }
}

dade_tensor * FacePerceiverResampler::forward(DADERunnerContext * ctx, dade_tensor * latents, dade_tensor * x) {
    dade_context * c = ctx->dade_ctx;
    x                = sub<Linear>(*this, "proj_in")->forward(ctx, x);
    for (int64_t i = 0; i < depth; ++i) {
        const std::string l = "layers." + std::to_string(i);
        // Each layer reads the same projected x and changes only the latents. Attention and
        // feed-forward both add to what came in, so the order of the two matters.
        latents = dade_add(c, sub<PerceiverAttention>(*this, l + ".0")->forward(ctx, x, latents), latents);
        latents = dade_add(c, sub<PMFeedForward>(*this, l + ".1")->forward(ctx, latents), latents);
    }
    latents = sub<Linear>(*this, "proj_out")->forward(ctx, latents);
    return sub<LayerNorm>(*this, "norm_out")->forward(ctx, latents);
}

// token_proj produces all tokens of one identity in a single row, cross_width * tokens wide, which
// forward then cuts apart.
QFormerPerceiver::QFormerPerceiver(int64_t id_width, int64_t cross_width_, int64_t tokens_, int64_t embedding_dim,
                                   bool residual_, int64_t ratio, int64_t depth, int64_t head_width) :
    cross_width(cross_width_),
    tokens(tokens_),
    residual(residual_) {
    blocks["token_proj"] = std::make_shared<SD3::Mlp>(id_width, id_width * ratio, cross_width * tokens, true);
    blocks["token_norm"] = std::make_shared<LayerNorm>(cross_width, 1e-5f);
    blocks["perceiver_resampler"] = std::make_shared<FacePerceiverResampler>(
        cross_width, depth, head_width, cross_width / head_width, embedding_dim, cross_width, 4);
}

dade_tensor * QFormerPerceiver::forward(DADERunnerContext * ctx, dade_tensor * id_embeds, dade_tensor * vision_tokens) {
    dade_context * c = ctx->dade_ctx;
    dade_tensor *  x = sub<SD3::Mlp>(*this, "token_proj")->forward(ctx, id_embeds);  // [C T, N]
    // Cuts each row into its tokens: with cross_width 2048, 2 tokens and 3 images, [4096, 3]
    // becomes [2048, 2, 3]. The last axis must match the image axis of vision_tokens, since the
    // resampler joins the two.
    x                = dade_reshape_3d(c, x, cross_width, tokens, dade_nelements(x) / (cross_width * tokens));
    x                = sub<LayerNorm>(*this, "token_norm")->forward(ctx, x);
    dade_tensor * out = sub<FacePerceiverResampler>(*this, "perceiver_resampler")->forward(ctx, x, vision_tokens);
    // With residual set, the result is the normalized tokens from the face embedding plus what the
    // resampler read from the image.
    return residual ? dade_add(c, x, out) : out;
}

// The widths of both projections must add up to embed_width, because forward joins their outputs
// into one identity row for FuseModule.
IDEncoderV1::IDEncoderV1(const PhotoMakerConfig & config) : CLIPVisionModelProjection(config.vision, false, false) {
    blocks["visual_projection_2"] = std::make_shared<CLIPProjection>(config.vision.hidden_size, config.projection2, false);
    blocks["fuse_module"]         = std::make_shared<FuseModule>(config.embed_width());
}

// The vision model is asked for one row per image here, so N images give N identity rows and the
// class mask must set N positions.
dade_tensor * IDEncoderV1::forward(DADERunnerContext * ctx, dade_tensor * pixels, dade_tensor * prompt,
                                   dade_tensor * mask, dade_tensor * positions, dade_tensor * left,
                                   dade_tensor * right) {
    dade_tensor * s  = sub<CLIPVisionModel>(*this, "vision_model")->forward(ctx, pixels, true, -1);  // [hidden, N]
    dade_tensor * a  = sub<CLIPProjection>(*this, "visual_projection")->forward(ctx, s);
    dade_tensor * b  = sub<CLIPProjection>(*this, "visual_projection_2")->forward(ctx, s);
    dade_tensor * id = dade_concat(ctx->dade_ctx, a, b, 0);  // [E, N]: the first projection's values first
    return sub<FuseModule>(*this, "fuse_module")->forward(ctx, prompt, id, mask, positions, left, right);
}

// The perceiver takes vision tokens of hidden_size, before any projection, and gives rows of
// embed_width, the width FuseModule is built for.
IDEncoderV2::IDEncoderV2(const PhotoMakerConfig & config) : CLIPVisionModelProjection(config.vision, false, false) {
    const int64_t e = config.embed_width();
    blocks["visual_projection_2"] = std::make_shared<CLIPProjection>(config.vision.hidden_size, config.projection2, false);
    blocks["fuse_module"]         = std::make_shared<FuseModule>(e);
    blocks["qformer_perceiver"] =
        std::make_shared<QFormerPerceiver>(config.id_width, e, config.id_tokens, config.vision.hidden_size, true,
                                           config.ff_mult, config.perceiver_depth, config.head_width);
}

// Unlike version 1 this keeps the whole token sequence of each image, which the perceiver reads
// along with the face embeddings. Each image ends up as config.id_tokens rows.
dade_tensor * IDEncoderV2::forward(DADERunnerContext * ctx, dade_tensor * pixels, dade_tensor * prompt,
                                   dade_tensor * mask, dade_tensor * positions, dade_tensor * id_embeds,
                                   dade_tensor * left, dade_tensor * right) {
    dade_tensor * h = sub<CLIPVisionModel>(*this, "vision_model")->forward(ctx, pixels, false, -1);  // [hidden, T, N]
    dade_tensor * e = sub<QFormerPerceiver>(*this, "qformer_perceiver")->forward(ctx, id_embeds, h);
    return sub<FuseModule>(*this, "fuse_module")->forward(ctx, prompt, e, mask, positions, left, right);
}

} // namespace PhotoMaker

PhotoMakerIDEncoder::PhotoMakerIDEncoder(dade_backend * backend, const TensorStorageMap & tensors,
                                         const std::string & prefix_, ModelVersion version, PMVersion pm,
                                         std::shared_ptr<DeviceResidencyManager> residency,
                                         const PhotoMakerConfig & config_) :
    DADERunner(backend, std::move(residency)),
    model_version(version),
    pm_version(pm),
    config(config_),
    prefix(prefix_),
    v1(config_),
    v2(config_) {
    // Both trees are constructed, but only the chosen one is initialized into params_ctx.
    // get_param_tensors and build_graph must branch the same way, or they would use a tree without
    // tensors.
    if (pm_version == PM_VERSION_2) {
        v2.init(params_ctx, tensors, prefix);
    } else {
        v1.init(params_ctx, tensors, prefix);
    }
}

void PhotoMakerIDEncoder::get_param_tensors(std::map<std::string, dade_tensor *> & tensors, const std::string & p) {
    if (pm_version == PM_VERSION_2) {
        v2.get_param_tensors(tensors, p);
    } else {
        v1.get_param_tensors(tensors, p);
    }
}

// Returns an empty string when the inputs fit, else the message to log. build_graph relies on
// these checks: it takes the first and last class position without testing for an empty list.
std::string PhotoMakerIDEncoder::check_inputs(const dv::Tensor<float> & pixels, const dv::Tensor<float> & prompt,
                                              const dv::Tensor<float> & id_embeds,
                                              const std::vector<bool> & mask) const {
    const int64_t                S  = config.vision.image_size;
    const int64_t                E  = config.embed_width();
    const std::vector<int64_t> & ps = pixels.shape();
    if (pixels.numel() == 0 || ps.size() < 3 || ps.size() > 4 || ps[0] != S || ps[1] != S || ps[2] != 3) {
        return "pmid: identity pixels " + dv::tensor_shape_to_string(ps) + " are not [" + std::to_string(S) + ", " +
               std::to_string(S) + ", 3, N]";
    }
    const int64_t                N  = ps.size() > 3 ? ps[3] : 1;
    const std::vector<int64_t> & es = prompt.shape();
    // A third extent other than 1 is refused, as build_graph reshapes the prompt to two
    // dimensions.
    if (prompt.numel() == 0 || es.size() < 2 || es.size() > 3 || es[0] != E || (es.size() == 3 && es[2] != 1)) {
        return "pmid: prompt embeddings " + dv::tensor_shape_to_string(es) + " are not [" + std::to_string(E) +
               ", L, 1]";
    }
    if (int64_t(mask.size()) != es[1]) {
        return "pmid: the class mask has " + std::to_string(mask.size()) + " positions for " + std::to_string(es[1]) +
               " prompt positions";
    }
    int64_t first = -1, last = -1, count = 0;
    for (size_t i = 0; i < mask.size(); ++i) {
        if (mask[i]) {
            first = first < 0 ? int64_t(i) : first;
            last  = int64_t(i);
            ++count;
        }
    }
    int64_t rows = N;
    if (pm_version == PM_VERSION_2) {
        const std::vector<int64_t> & is = id_embeds.shape();
        // The element count test also rejects extra axes longer than 1, which the first two
        // extents alone would let through.
        if (id_embeds.numel() == 0 || is.size() < 2 || is[0] != config.id_width || is[1] != N ||
            id_embeds.numel() != is[0] * is[1]) {
            return "pmid: identity embeddings " + dv::tensor_shape_to_string(is) + " are not [" +
                   std::to_string(config.id_width) + ", " + std::to_string(N) + "]";
        }
        // Three images with two tokens each need 6 class positions.
        rows = N * config.id_tokens;
    }
    // FuseModule puts the fused rows back as one block between the two fills, so the class
    // positions must have no gap. Positions 2, 3 and 5 span 5 - 2 + 1 = 4 for a count of 3 and are
    // refused.
    if (count == 0 || last - first + 1 != count || count != rows) {
        return "pmid: the class mask sets " + std::to_string(count) + " positions" +
               (count > 0 && last - first + 1 != count ? " that are not contiguous" : "") + " for " +
               std::to_string(rows) + " identity rows";
    }
    return "";
}

// A refusal is logged and gives an empty tensor, which prepare_condition treats as failure. A good
// result is brought back to three dimensions, [E, L, 1].
dv::Tensor<float> PhotoMakerIDEncoder::compute(int n_threads, const dv::Tensor<float> & pixels,
                                               const dv::Tensor<float> & prompt, const dv::Tensor<float> & id_embeds,
                                               const std::vector<bool> & class_mask) {
    const std::string refusal = check_inputs(pixels, prompt, id_embeds, class_mask);
    if (!refusal.empty()) {
        LOG_ERROR("%s", refusal.c_str());
        return {};
    }
    auto result = DADERunner::compute([&]() { return build_graph(pixels, prompt, class_mask, id_embeds); },
                                      n_threads, true, false);
    return restore_trailing_singleton_dims(std::move(result), 3);
}

dade_cgraph * PhotoMakerIDEncoder::build_graph(const dv::Tensor<float> & pixels, const dv::Tensor<float> & prompt,
                                               const std::vector<bool> & class_mask,
                                               const dv::Tensor<float> & id_embeds) {
    // These vectors are members so that the pointers passed to set_backend_tensor_data stay valid
    // after this method returns. They are cleared first because the code below appends to them,
    // and a former graph's values would otherwise remain in front.
    class_mask_values.clear();
    class_positions.clear();
    left_zeros.clear();
    right_zeros.clear();
    dade_cgraph *     gf  = new_graph_custom(4096);
    DADERunnerContext ctx = get_context(gf);
    dade_context *    c   = ctx.dade_ctx;
    dade_tensor *     px  = make_optional_input(pixels);
    dade_tensor *     pe  = make_optional_input(prompt);
    dade_tensor *     ie  = pm_version == PM_VERSION_2 ? make_optional_input(id_embeds) : nullptr;
    const int64_t     H   = pe->ne[0];
    const int64_t     L   = pe->ne[1];
    pe                    = dade_reshape_2d(c, pe, H, L);
    for (size_t i = 0; i < class_mask.size(); ++i) {
        // Inverted on purpose of the fusion: a class position gets 0, which wipes the prompt's own
        // column there before the fused one is added.
        class_mask_values.push_back(class_mask[i] ? 0.0f : 1.0f);
        if (class_mask[i]) {
            class_positions.push_back(int32_t(i));
        }
    }
    dade_tensor * mask = dade_new_tensor_1d(c, DADE_TYPE_F32, int64_t(class_mask_values.size()));
    dade_tensor * left = nullptr, * right = nullptr;
    const int64_t first = class_positions.front(), last = class_positions.back();
    // The fills and the class run together must cover all L columns. With L = 77 and class
    // positions 5 to 8, left has 5 columns and right 77 - 8 - 1 = 68, and 5 + 4 + 68 = 77.
    if (first >= 1) {
        left = dade_new_tensor_2d(c, DADE_TYPE_F32, H, first);
        left_zeros.assign(size_t(H * first), 0.0f);
    }
    if (last < L - 1) {
        right = dade_new_tensor_2d(c, DADE_TYPE_F32, H, L - last - 1);
        right_zeros.assign(size_t(H * (L - last - 1)), 0.0f);
    }
    dade_tensor * pos = dade_new_tensor_1d(c, DADE_TYPE_I32, int64_t(class_positions.size()));
    // Pointers are handed over only now that the vectors have their final size; growing one
    // afterwards could move its storage.
    set_backend_tensor_data(mask, class_mask_values.data());
    set_backend_tensor_data(pos, class_positions.data());
    if (left != nullptr) {
        set_backend_tensor_data(left, left_zeros.data());
    }
    if (right != nullptr) {
        set_backend_tensor_data(right, right_zeros.data());
    }
    dade_tensor * out = pm_version == PM_VERSION_2 ? v2.forward(&ctx, px, pe, mask, pos, ie, left, right)
                                                   : v1.forward(&ctx, px, pe, mask, pos, left, right);
    // Puts back the batch axis that was dropped from the prompt above.
    out = dade_reshape_3d(c, out, H, L, 1);
    dade_build_forward_expand(gf, out);
    return gf;
}
