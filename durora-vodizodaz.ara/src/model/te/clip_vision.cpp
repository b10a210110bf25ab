// The CLIP vision tower's blocks, graph and runner.
#include "model/te/clip_vision.h"

#include "core/dade_extend.h"
#include "core/graph_cut.h"
#include "core/log.h"

namespace {

// The constructor looks for fused attention weights under this name, while loading and listing use
// the runner's prefix member. The two strings must stay equal, or the attention layout would be
// chosen from other tensors than the ones loaded.
const char * const kVisionPrefix = "cond_stage_model.transformer";

} // namespace

CLIPVisionConfig CLIPVisionConfig::of(CLIPVersion version) {
    CLIPVisionConfig c;
    // Image and patch size are left at their defaults for CLIP_L too, so both towers cut a
    // 224-pixel side into 224 / 14 = 16 patches and have 16 x 16 + 1 = 257 positions.
    if (version == CLIP_L) {
        c.version           = CLIP_L;
        c.hidden_size       = 1024;
        c.intermediate_size = 4096;
        c.num_hidden_layers = 24;
        c.projection_dim    = 768;
    }
    return c;
}

// -- CLIPVisionEmbeddings --

CLIPVisionEmbeddings::CLIPVisionEmbeddings(const CLIPVisionConfig & config) : config(config) {}

// The types are fixed here and the storage map is ignored, unlike CLIPProjection, which follows
// the stored type.
void CLIPVisionEmbeddings::init_params(dade_context * ctx, const TensorStorageMap &, const std::string) {
    params["patch_embedding.weight"] = dade_new_tensor_4d(ctx, DADE_TYPE_F16, config.patch_size, config.patch_size,
                                                          config.num_channels, config.hidden_size);
    params["class_embedding"]        = dade_new_tensor_1d(ctx, DADE_TYPE_F32, config.hidden_size);
    params["position_embedding.weight"] =
        dade_new_tensor_2d(ctx, DADE_TYPE_F32, config.hidden_size, config.num_positions());
}

dade_tensor * CLIPVisionEmbeddings::forward(DADERunnerContext * ctx, dade_tensor * pixel_values) {
    dade_context * c = ctx->dade_ctx;
    // The position table has a fixed number of rows, so another image size could not be added to
    // it. The runner's check_inputs refuses such pixels before they get this far.
    DADE_ASSERT(pixel_values->ne[0] == config.image_size && pixel_values->ne[1] == config.image_size &&
                pixel_values->ne[2] == config.num_channels);
    const int     p = int(config.patch_size);
    const int64_t N = pixel_values->ne[3];
    const int64_t D = config.hidden_size;
    // Stride equals kernel size and there is no padding, so patches neither overlap nor leave
    // gaps: 224 pixels at 14 per patch give g = 16.
    dade_tensor * x = dade_ext_conv_2d(c, pixel_values, params["patch_embedding.weight"], nullptr, p, p, 0, 0, 1, 1,
                                       false, false, false, 1.0f);  // [g, g, D, N]
    x               = dade_reshape_3d(c, x, config.num_patches(), D, N);
    // The convolution leaves the channels behind the patches, but the transformer wants each
    // token's D values adjacent. The permute only changes strides, so the copy is needed to get
    // that order in memory.
    x               = dade_cont(c, dade_permute(c, x, 1, 0, 2, 3));  // [D, patches, N]
    dade_tensor * cls = dade_reshape_3d(c, params["class_embedding"], D, 1, 1);
    // There is one learned class token, repeated for each of the N images; the new tensor serves
    // as the target shape.
    cls               = dade_repeat(c, cls, dade_new_tensor_3d(c, DADE_TYPE_F32, D, 1, N));
    // The class token goes in front and becomes token 0. The pooled branch of
    // CLIPVisionModel::forward reads it at offset 0, so this order must not change.
    x                 = dade_concat(c, cls, x, 1);
    // The table [D, positions] has no image dimension and is broadcast over all N images.
    return dade_add(c, x, params["position_embedding.weight"]);
}

// -- CLIPVisionModel --

CLIPVisionModel::CLIPVisionModel(CLIPVersion version, bool fused_qkv) :
    CLIPVisionModel(CLIPVisionConfig::of(version), fused_qkv) {}

CLIPVisionModel::CLIPVisionModel(const CLIPVisionConfig & cfg, bool fused_qkv) : config(cfg) {
    // The block names become part of the tensor names looked up in the file, and forward fetches
    // the blocks by the same strings. Renaming one breaks both.
    blocks["embeddings"]     = std::make_shared<CLIPVisionEmbeddings>(config);
    blocks["pre_layernorm"]  = std::make_shared<LayerNorm>(config.hidden_size, 1e-5f);
    blocks["encoder"]        = std::make_shared<CLIPEncoder>(config.num_hidden_layers, config.hidden_size,
                                                             config.n_head, config.intermediate_size, fused_qkv,
                                                             config.use_gelu);
    blocks["post_layernorm"] = std::make_shared<LayerNorm>(config.hidden_size, 1e-5f);
}

dade_tensor * CLIPVisionModel::forward(DADERunnerContext * ctx, dade_tensor * pixel_values, bool pooled,
                                       int clip_skip) {
    dade_context * c          = ctx->dade_ctx;
    // These casts are unchecked: each type must be the one the constructor stored under that name.
    auto           embeddings = std::static_pointer_cast<CLIPVisionEmbeddings>(blocks["embeddings"]);
    auto           pre_norm   = std::static_pointer_cast<LayerNorm>(blocks["pre_layernorm"]);
    auto           encoder    = std::static_pointer_cast<CLIPEncoder>(blocks["encoder"]);
    auto           post_norm  = std::static_pointer_cast<LayerNorm>(blocks["post_layernorm"]);

    dade_tensor * x = pre_norm->forward(ctx, embeddings->forward(ctx, pixel_values));
    dv::dade_graph_cut::mark_graph_cut(x, "clip_vision.prelude", "x");
    // With 32 layers, a clip_skip of 2 runs 32 - 2 + 1 = 31 of them, while 0 or 1 runs all 32.
    // Pooling below then works on whatever layer the encoder stopped at.
    x = encoder->forward(ctx, x, nullptr, clip_skip, "clip_vision");
    if (!pooled) {
        return x;
    }
    dade_tensor * y = post_norm->forward(ctx, x);
    // The view below treats dimension 2 as the image index and would miss data if a fourth
    // dimension were in use.
    DADE_ASSERT(y->ne[3] == 1);
    // the class token of every image: [D, 1, N] viewed as [D, N]
    dade_tensor * cls = dade_view_2d(c, y, y->ne[0], y->ne[2], y->nb[2], 0);
    // The view steps by nb[2], one whole image of tokens, so its rows lie far apart in memory. The
    // copy packs them into a plain [D, N] matrix for the projection.
    return dade_cont(c, cls);
}

// -- CLIPProjection --

CLIPProjection::CLIPProjection(int64_t in_features, int64_t out_features, bool transpose_weight) :
    in_features(in_features),
    out_features(out_features),
    transpose_weight(transpose_weight) {}

void CLIPProjection::init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) {
    const dade_type type = block_storage_type(storage_map, prefix + "weight", DADE_TYPE_F32);
    // The shape declared has to match the file's layout, so a transposed weight is loaded as [out,
    // in] and only turned round in forward.
    params["weight"]     = transpose_weight ? dade_new_tensor_2d(ctx, type, out_features, in_features)
                                            : dade_new_tensor_2d(ctx, type, in_features, out_features);
}

dade_tensor * CLIPProjection::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c = ctx->dade_ctx;
    dade_tensor *  w = params["weight"];
    if (transpose_weight) {
        // The linear step expects [in, out]. The transpose swaps strides only, hence the copy,
        // which is part of every graph built with this setting.
        w = dade_cont(c, dade_transpose(c, w));
    }
    return dade_ext_linear(c, x, w, nullptr, false, 1.0f);
}

// -- CLIPVisionModelProjection --

CLIPVisionModelProjection::CLIPVisionModelProjection(CLIPVersion version, bool transpose_proj_w, bool fused_qkv) :
    CLIPVisionModelProjection(CLIPVisionConfig::of(version), transpose_proj_w, fused_qkv) {}

CLIPVisionModelProjection::CLIPVisionModelProjection(const CLIPVisionConfig & cfg, bool transpose_proj_w,
                                                     bool fused_qkv) :
    config(cfg) {
    // Both blocks are created whatever the caller will ask for; the projection takes part in the
    // graph only for pooled calls.
    blocks["vision_model"] = std::make_shared<CLIPVisionModel>(config, fused_qkv);
    blocks["visual_projection"] =
        std::make_shared<CLIPProjection>(config.hidden_size, config.projection_dim, transpose_proj_w);
}

dade_tensor * CLIPVisionModelProjection::forward(DADERunnerContext * ctx, dade_tensor * pixel_values, bool pooled,
                                                 int clip_skip) {
    auto          vision = std::static_pointer_cast<CLIPVisionModel>(blocks["vision_model"]);
    dade_tensor * x      = vision->forward(ctx, pixel_values, pooled, clip_skip);
    // Hidden states leave at the tower's own width, hidden_size. Only the pooled vector is mapped
    // to projection_dim.
    if (!pooled) {
        return x;
    }
    return std::static_pointer_cast<CLIPProjection>(blocks["visual_projection"])->forward(ctx, x);
}

// -- FrozenCLIPVisionEmbedder --

FrozenCLIPVisionEmbedder::FrozenCLIPVisionEmbedder(dade_backend * backend, const TensorStorageMap & tensors,
                                                   std::shared_ptr<DeviceResidencyManager> residency) :
    FrozenCLIPVisionEmbedder(backend, tensors, CLIPVisionConfig::of(CLIP_H), std::move(residency)) {}

FrozenCLIPVisionEmbedder::FrozenCLIPVisionEmbedder(dade_backend * backend, const TensorStorageMap & tensors,
                                                   const CLIPVisionConfig & config,
                                                   std::shared_ptr<DeviceResidencyManager> residency) :
    DADERunner(backend, std::move(residency)),
    model(config, false, clip_has_fused_qkv(tensors, kVisionPrefix)) {
    // The attention layout was settled while the model was constructed, from the tensor names,
    // because it decides which weights are declared here.
    model.init(params_ctx, tensors, prefix);
}

void FrozenCLIPVisionEmbedder::get_param_tensors(std::map<std::string, dade_tensor *> & tensors) {
    // This must be the prefix given to init above, so that the names listed are those of the
    // stored tensors.
    model.get_param_tensors(tensors, prefix);
}

std::string FrozenCLIPVisionEmbedder::check_inputs(const dv::Tensor<float> & pixel_values) const {
    const CLIPVisionConfig & c = model.config;
    const std::vector<int64_t> & s = pixel_values.shape();
    // The rank is tested before s[0] to s[2] are read, so a short shape cannot be indexed past its
    // end. Three dimensions are enough: [224, 224, 3] counts as a single image, and N itself is
    // not limited.
    const bool fits = pixel_values.numel() != 0 && s.size() >= 3 && s.size() <= 5 && s[0] == c.image_size &&
                      s[1] == c.image_size && s[2] == c.num_channels;
    if (!fits) {
        return "clip_vision: pixel values " + dv::tensor_shape_to_string(pixel_values) + " are not [" +
               std::to_string(c.image_size) + ", " + std::to_string(c.image_size) + ", " +
               std::to_string(c.num_channels) + ", N]";
    }
    return "";
}

dv::Tensor<float> FrozenCLIPVisionEmbedder::compute(int n_threads, const dv::Tensor<float> & pixel_values, bool pooled,
                                                    int clip_skip) {
    // The check runs before any graph exists, so a wrong size ends in an error line and an empty
    // result instead of the assertion in the embeddings.
    const std::string refusal = check_inputs(pixel_values);
    if (!refusal.empty()) {
        LOG_ERROR("%s", refusal.c_str());
        return {};
    }
    auto result = DADERunner::compute([&]() { return build_graph(pixel_values, pooled, clip_skip); }, n_threads, true,
                                      false);
    // The rank is 2 for [projection, N] and 3 for [hidden, positions, N], so a single image keeps
    // its N of 1.
    return restore_trailing_singleton_dims(std::move(result), pooled ? 2 : 3);
}

dade_cgraph * FrozenCLIPVisionEmbedder::build_graph(const dv::Tensor<float> & pixel_values, bool pooled,
                                                    int clip_skip) {
    dade_cgraph *     gf  = new_graph_custom(2048);
    dade_tensor *     in  = make_optional_input(pixel_values);
    // The context is taken from the graph, so the graph has to be created first.
    DADERunnerContext ctx = get_context(gf);
    dade_tensor *     out = model.forward(&ctx, in, pooled, clip_skip);
    dade_build_forward_expand(gf, out);
    return gf;
}
