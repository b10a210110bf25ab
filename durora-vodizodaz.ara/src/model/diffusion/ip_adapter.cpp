// The image-prompt adapter's projection runner: detection of its form and
// sizes from the weight file, and the two forms' block trees.
#include "model/diffusion/ip_adapter.h"

#include "core/dade_extend.h"
#include "core/log.h"

#include <cmath>

namespace IPAdapter {

namespace {

// The stored tensor's extent `axis`, or fallback when the map lacks it.
int64_t probe_extent(const TensorStorageMap & map, const std::string & name, int axis, int64_t fallback) {
    auto it = map.find(name);
    return it != map.end() ? it->second.ne[axis] : fallback;
}

} // namespace

ImageProjModel::ImageProjModel(int64_t num_tokens_, int64_t cross_attention_dim_, int64_t clip_embeddings_dim_) :
    num_tokens(num_tokens_),
    cross_attention_dim(cross_attention_dim_),
    clip_embeddings_dim(clip_embeddings_dim_) {
    // One projection gives all tokens of an image side by side: 4 tokens of width 768 need an
    // output of 3072. The norm works on one token's width, so forward() must split the tokens
    // before it.
    blocks["proj"] = std::make_shared<Linear>(clip_embeddings_dim, num_tokens * cross_attention_dim, true);
    blocks["norm"] = std::make_shared<LayerNorm>(cross_attention_dim, 1e-5f);
}

// The head count follows from a fixed head width of 64, so dim 1280 gives 20 heads; forward() uses
// the same width, as dim_head, for its attention scale.
Resampler::Resampler(int64_t dim_, int64_t depth_, int64_t num_queries_, int64_t embedding_dim_, int64_t output_dim_,
                     int64_t ff_inner_dim_) :
    dim(dim_),
    depth(depth_),
    num_queries(num_queries_),
    embedding_dim(embedding_dim_),
    output_dim(output_dim_),
    ff_inner_dim(ff_inner_dim_),
    heads(dim_ / 64) {
    blocks["proj_in"]  = std::make_shared<Linear>(embedding_dim, dim, true);
    blocks["proj_out"] = std::make_shared<Linear>(dim, output_dim, true);
    blocks["norm_out"] = std::make_shared<LayerNorm>(output_dim, 1e-5f);
    // The keys of blocks are the weight names below the prefix, so they must match the file. to_kv
    // is twice as wide because keys and values leave it side by side. The activation that
    // forward() applies between "1.1" and "1.3" has no weights and therefore no entry.
    for (int64_t i = 0; i < depth; ++i) {
        const std::string l        = "layers." + std::to_string(i) + ".";
        blocks[l + "0.norm1"]  = std::make_shared<LayerNorm>(dim, 1e-5f);
        blocks[l + "0.norm2"]  = std::make_shared<LayerNorm>(dim, 1e-5f);
        blocks[l + "0.to_q"]   = std::make_shared<Linear>(dim, dim, false);
        blocks[l + "0.to_kv"]  = std::make_shared<Linear>(dim, 2 * dim, false);
        blocks[l + "0.to_out"] = std::make_shared<Linear>(dim, dim, false);
        blocks[l + "1.0"]      = std::make_shared<LayerNorm>(dim, 1e-5f);
        blocks[l + "1.1"]      = std::make_shared<Linear>(dim, ff_inner_dim, false);
        blocks[l + "1.3"]      = std::make_shared<Linear>(ff_inner_dim, dim, false);
    }
}

void Resampler::init_params(dade_context * ctx, const TensorStorageMap &, const std::string) {
    // The last extent of 1 is the image axis, along which forward() repeats the latents for a
    // larger batch.
    params["latents"] = dade_new_tensor_3d(ctx, DADE_TYPE_F32, dim, num_queries, 1);
}

IPAdapterRunner::IPAdapterRunner(dade_backend * backend, const TensorStorageMap & tensor_map,
                                 const std::string & prefix_, std::shared_ptr<DeviceResidencyManager> residency) :
    DADERunner(backend, std::move(residency)),
    prefix(prefix_) {
    const std::string p = prefix + ".image_proj.";
    is_plus             = tensor_map.find(p + "latents") != tensor_map.end();
    if (is_plus) {
        // For a linear weight, extent 0 is the input width and extent 1 the output width. That is
        // why proj_in is read on axis 0, but proj_out and the feed-forward's first layer on axis
        // 1.
        const int64_t dim           = probe_extent(tensor_map, p + "latents", 0, 1280);
        const int64_t num_queries   = probe_extent(tensor_map, p + "latents", 1, 16);
        const int64_t embedding_dim = probe_extent(tensor_map, p + "proj_in.weight", 0, 1280);
        const int64_t output_dim    = probe_extent(tensor_map, p + "proj_out.weight", 1, 2048);
        const int64_t ff_inner_dim  = probe_extent(tensor_map, p + "layers.0.1.1.weight", 1, 5120);
        // Counts upwards from layer 0 and stops at the first index without a to_q weight, so
        // layers behind a gap would not be built.
        int64_t       depth         = 0;
        while (tensor_map.find(p + "layers." + std::to_string(depth) + ".0.to_q.weight") != tensor_map.end()) {
            ++depth;
        }
        resampler = std::make_shared<Resampler>(dim, depth, num_queries, embedding_dim, output_dim, ff_inner_dim);
        resampler->init(params_ctx, tensor_map, prefix + ".image_proj");
    } else {
        const int64_t cross_attention_dim = probe_extent(tensor_map, p + "norm.weight", 0, 768);
        const int64_t width               = probe_extent(tensor_map, p + "proj.weight", 1, 3072);
        const int64_t clip_embeddings_dim = probe_extent(tensor_map, p + "proj.weight", 0, 1024);
        // The zero test stands before the remainder, which would otherwise divide by zero. A
        // stored width of 8192 with a norm of 2048 gives 4 tokens; 3072 with 1280 leaves 512 over
        // and is refused.
        if (cross_attention_dim <= 0 || width <= 0 || width % cross_attention_dim != 0) {
            throw BlockLoadError(prefix + ".image_proj.proj.weight: width " + std::to_string(width) +
                                 " is not a whole number of tokens of the norm's width " +
                                 std::to_string(cross_attention_dim));
        }
        const int64_t num_tokens = width / cross_attention_dim;
        image_proj = std::make_shared<ImageProjModel>(num_tokens, cross_attention_dim, clip_embeddings_dim);
        image_proj->init(params_ctx, tensor_map, prefix + ".image_proj");
    }
}

// The projection's output [num_tokens · cross_attention_dim, N] is only reshaped, not permuted:
// consecutive runs of cross_attention_dim values become the tokens, and the norm then treats them
// separately.
dade_tensor * ImageProjModel::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c = ctx->dade_ctx;
    const int64_t  N = x->ne[1];
    x = std::static_pointer_cast<Linear>(blocks["proj"])->forward(ctx, x);
    x = dade_reshape_3d(c, x, cross_attention_dim, num_tokens, N);
    return std::static_pointer_cast<LayerNorm>(blocks["norm"])->forward(ctx, x);
}

// The image tokens x are projected once and then stay the same through the layers; what the layers
// update is the latents, by adding the attention's and the feed-forward's output to them. The
// result therefore has num_queries tokens however many image tokens came in.
dade_tensor * Resampler::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c       = ctx->dade_ctx;
    auto           linear  = [&](const std::string & n) { return std::static_pointer_cast<Linear>(blocks[n]); };
    auto           norm    = [&](const std::string & n) { return std::static_pointer_cast<LayerNorm>(blocks[n]); };
    const int64_t  N       = x->ne[2];
    dade_tensor *  latents = params["latents"];
    // A single image uses the stored parameter directly. That leaves it unchanged, because the
    // additions below create new tensors instead of writing into latents.
    if (N > 1) {
        latents = dade_repeat(c, latents, dade_new_tensor_3d(c, DADE_TYPE_F32, dim, num_queries, N));
    }
    x = linear("proj_in")->forward(ctx, x);
    for (int64_t i = 0; i < depth; ++i) {
        const std::string l  = "layers." + std::to_string(i) + ".";
        dade_tensor *     a  = norm(l + "0.norm1")->forward(ctx, x);
        dade_tensor *     lt = norm(l + "0.norm2")->forward(ctx, latents);
        dade_tensor *     q  = linear(l + "0.to_q")->forward(ctx, lt);
        // Keys and values come from the image tokens followed by the latents themselves, so the
        // queries also see one another. With 257 image tokens and 16 latents, 16 queries attend
        // over 273 entries.
        dade_tensor *     kv = linear(l + "0.to_kv")->forward(ctx, dade_concat(c, a, lt, 1));  // [2 dim, T + Q, N]
        // Both views keep the row stride of the double-width kv and so skip the other half of each
        // row; dade_cont packs them. The values start dim elements into the row, which for dim
        // 1280 in F32 is 5120 bytes.
        dade_tensor *     k  = dade_cont(c, dade_view_3d(c, kv, dim, kv->ne[1], kv->ne[2], kv->nb[1], kv->nb[2], 0));
        dade_tensor *     v  = dade_cont(c, dade_view_3d(c, kv, dim, kv->ne[1], kv->ne[2], kv->nb[1], kv->nb[2],
                                                         size_t(dim) * dade_element_size(kv)));
        // The scale is the usual one over the square root of the head width, here 1/8 for 64. It
        // is right only as long as heads equals dim / dim_head.
        dade_tensor * out =
            dade_ext_attention_ext(ctx, q, k, v, heads, nullptr, false, false, 1.0f / std::sqrt(float(dim_head)), nullptr);
        latents         = dade_add(c, latents, linear(l + "0.to_out")->forward(ctx, out));
        dade_tensor * f = norm(l + "1.0")->forward(ctx, latents);
        f               = linear(l + "1.1")->forward(ctx, f);
        // May overwrite f, since nothing else reads the output of "1.1".
        f               = dade_gelu_erf_inplace(c, f);
        latents         = dade_add(c, latents, linear(l + "1.3")->forward(ctx, f));
    }
    latents = linear("proj_out")->forward(ctx, latents);
    return norm("norm_out")->forward(ctx, latents);
}

IPAdapterRunner::~IPAdapterRunner() = default;

int64_t IPAdapterRunner::num_tokens() const {
    if (is_plus) {
        return resampler != nullptr ? resampler->num_queries : 0;
    }
    return image_proj != nullptr ? image_proj->num_tokens : 0;
}

// The first extent must be the width of the chosen form, and the axes from rank onwards must be 1.
// The plain form accepts [1024, 2, 1] as two images when its width is 1024 but refuses [1024, 257,
// 2]; the resampler takes a three-axis shape of that kind as two images of 257 tokens. Missing
// trailing axes count as 1, so a single vector is one image for the plain form.
std::string IPAdapterRunner::check_inputs(const dv::Tensor<float> & e) const {
    const std::vector<int64_t> & s     = e.shape();
    const int64_t                width = is_plus ? resampler->embedding_dim : image_proj->clip_embeddings_dim;
    const size_t                 rank  = is_plus ? 3 : 2;
    bool fits = e.numel() != 0 && s.size() >= 1 && s.size() <= 4 && s[0] == width;
    for (size_t i = rank; fits && i < s.size(); ++i) {
        fits = s[i] == 1;
    }
    if (!fits) {
        return std::string("ip_adapter: image embeddings ") + dv::tensor_shape_to_string(s) + " are not [" +
               std::to_string(width) + (is_plus ? ", T, N]" : ", N]") + " for the " +
               (is_plus ? "resampler" : "plain projection");
    }
    return "";
}

dv::Tensor<float> IPAdapterRunner::compute(int n_threads, const dv::Tensor<float> & image_embeds) {
    // Checked before the runner is started, because build_graph() and the two forward methods take
    // the shapes for granted.
    const std::string refusal = check_inputs(image_embeds);
    if (!refusal.empty()) {
        LOG_ERROR("%s", refusal.c_str());
        return {};
    }
    auto result = DADERunner::compute([&]() { return build_graph(image_embeds); }, n_threads, true, false);
    return restore_trailing_singleton_dims(std::move(result), 3);
}

dade_cgraph * IPAdapterRunner::build_graph(const dv::Tensor<float> & image_embeds) {
    dade_cgraph *     gf  = new_graph_custom(1024);
    dade_tensor *     x   = make_optional_input(image_embeds);
    DADERunnerContext ctx = get_context(gf);
    // Brings the input to the rank the chosen forward() reads its image count from: axis 2 for the
    // resampler, axis 1 for the plain form. After check_inputs() the folded extra axes are 1, so
    // no images are merged.
    if (is_plus) {
        x = dade_reshape_3d(ctx.dade_ctx, x, x->ne[0], x->ne[1], x->ne[2] * x->ne[3]);
    } else {
        x = dade_reshape_2d(ctx.dade_ctx, x, x->ne[0], x->ne[1] * x->ne[2] * x->ne[3]);
    }
    dade_tensor * out = is_plus ? resampler->forward(&ctx, x) : image_proj->forward(&ctx, x);
    dade_build_forward_expand(gf, out);
    return gf;
}

void IPAdapterRunner::get_param_tensors(std::map<std::string, dade_tensor *> & tensors, const std::string &) {
    // The member prefix is the one the parameters were loaded under, so the names reported here
    // match the weight file.
    if (is_plus && resampler != nullptr) {
        resampler->get_param_tensors(tensors, prefix + ".image_proj");
    } else if (image_proj != nullptr) {
        image_proj->get_param_tensors(tensors, prefix + ".image_proj");
    }
}

} // namespace IPAdapter
