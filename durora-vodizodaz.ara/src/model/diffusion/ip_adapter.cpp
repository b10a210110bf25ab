// The image-prompt adapter's projection runner: detection of its form and
// sizes from the weight file, and the two forms' block trees.
#include "model/diffusion/ip_adapter.h"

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
    blocks["proj"] = std::make_shared<Linear>(clip_embeddings_dim, num_tokens * cross_attention_dim, true);
    blocks["norm"] = std::make_shared<LayerNorm>(cross_attention_dim, 1e-5f);
}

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
    params["latents"] = dade_new_tensor_3d(ctx, DADE_TYPE_F32, dim, num_queries, 1);
}

IPAdapterRunner::IPAdapterRunner(dade_backend * backend, const TensorStorageMap & tensor_map,
                                 const std::string & prefix_, std::shared_ptr<DeviceResidencyManager> residency) :
    DADERunner(backend, std::move(residency)),
    prefix(prefix_) {
    const std::string p = prefix + ".image_proj.";
    is_plus             = tensor_map.find(p + "latents") != tensor_map.end();
    if (is_plus) {
        const int64_t dim           = probe_extent(tensor_map, p + "latents", 0, 1280);
        const int64_t num_queries   = probe_extent(tensor_map, p + "latents", 1, 16);
        const int64_t embedding_dim = probe_extent(tensor_map, p + "proj_in.weight", 0, 1280);
        const int64_t output_dim    = probe_extent(tensor_map, p + "proj_out.weight", 1, 2048);
        const int64_t ff_inner_dim  = probe_extent(tensor_map, p + "layers.0.1.1.weight", 1, 5120);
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
        // A zero width from the file would divide by zero: no tokens then.
        const int64_t num_tokens = cross_attention_dim > 0 ? width / cross_attention_dim : 0;
        image_proj = std::make_shared<ImageProjModel>(num_tokens, cross_attention_dim, clip_embeddings_dim);
        image_proj->init(params_ctx, tensor_map, prefix + ".image_proj");
    }
}

IPAdapterRunner::~IPAdapterRunner() = default;

void IPAdapterRunner::get_param_tensors(std::map<std::string, dade_tensor *> & tensors, const std::string &) {
    if (is_plus && resampler != nullptr) {
        resampler->get_param_tensors(tensors, prefix + ".image_proj");
    } else if (image_proj != nullptr) {
        image_proj->get_param_tensors(tensors, prefix + ".image_proj");
    }
}

} // namespace IPAdapter
