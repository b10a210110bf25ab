// The Z-Image L2P runner: the family's refusals, the position table of the
// padded sequence and one graph over ZImageL2PModel::forward.
#include "model/diffusion/z_image_l2p/z_image_l2p_runner.h"

#include "core/log.h"

#include <utility>

namespace ZImageL2P {

namespace {

constexpr int kPositionMultiple = 32;

ZImageL2PConfig detected(const TensorStorageMap & map, const std::string & prefix) {
    ZImageL2PConfig c = ZImageL2PConfig::detect_from_weights(map, prefix);
    c.validate();
    return c;
}

} // namespace

ZImageL2PRunner::ZImageL2PRunner(dade_backend * backend, const TensorStorageMap & tensor_storage_map,
                                 const std::string & prefix_in, std::shared_ptr<DeviceResidencyManager> residency) :
    DiffusionModelRunner(backend, prefix_in, std::move(residency)),
    config(detected(tensor_storage_map, prefix_in)) {
    model = std::make_unique<ZImageL2PModel>(config);
    model->init(params_ctx, tensor_storage_map, prefix_in);
}

ZImageL2PRunner::~ZImageL2PRunner() = default;

void ZImageL2PRunner::get_param_tensors(std::map<std::string, dade_tensor *> & tensors, const std::string & p) {
    model->get_param_tensors(tensors, p);
}

dv::Tensor<float> ZImageL2PRunner::compute(int n_threads, const DiffusionParams & params) {
    DADE_ASSERT(params.x != nullptr);
    DADE_ASSERT(params.timesteps != nullptr);
    if (params.ref_latents != nullptr && !params.ref_latents->empty()) {
        LOG_ERROR("Z-Image L2P reference-image conditioning is not supported");
        return {};
    }
    if (params.context == nullptr || params.context->empty()) {
        LOG_ERROR("Z-Image L2P requires a text condition");
        return {};
    }
    return compute(n_threads, *params.x, *params.timesteps, *params.context);
}

dv::Tensor<float> ZImageL2PRunner::compute(int n_threads, const dv::Tensor<float> & x,
                                           const dv::Tensor<float> & timesteps, const dv::Tensor<float> & context) {
    std::string   problem;
    const int64_t p = config.patch_size;
    if (context.numel() == 0) {
        LOG_ERROR("Z-Image L2P requires a text condition");
        return {};
    }
    if (x.numel() == 0 || timesteps.numel() == 0 || x.dim() > 5 || timesteps.dim() > 5) {
        problem = "x " + dv::tensor_shape_to_string(x) + " and timesteps " + dv::tensor_shape_to_string(timesteps) +
                  " are required (rank 1 to 5)";
    } else if (timesteps.numel() != 1) {
        problem = "timesteps " + dv::tensor_shape_to_string(timesteps) + " must hold the one timestep of the image";
    } else if (x.dim() < 3 || x.shape(2) != config.in_channels ||
               x.numel() / (x.shape(0) * x.shape(1) * x.shape(2)) != 1) {
        problem = "x " + dv::tensor_shape_to_string(x) + " is not one image [W, H, 3, 1]";
    } else if (x.shape(0) % p != 0 || x.shape(1) % p != 0) {
        problem = "the image of " + std::to_string(x.shape(0)) + " x " + std::to_string(x.shape(1)) +
                  " pixels is not made of whole " + std::to_string(p) + " x " + std::to_string(p) +
                  " patches: width and height must be multiples of " + std::to_string(p);
    } else if (context.dim() > 5 || context.shape(0) != config.cap_feat_dim ||
               context.numel() / config.cap_feat_dim != (context.dim() > 1 ? context.shape(1) : 1)) {
        problem = "context " + dv::tensor_shape_to_string(context) + " is not [" + std::to_string(config.cap_feat_dim) +
                  ", L, 1]";
    }
    if (!problem.empty()) {
        LOG_ERROR("z_image_l2p: %s", problem.c_str());
        return {};
    }
    auto result = DADERunner::compute([&]() { return build_graph(x, timesteps, context); }, n_threads, false, false);
    return restore_trailing_singleton_dims(std::move(result), size_t(x.dim()));
}

dade_cgraph * ZImageL2PRunner::build_graph(const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                                           const dv::Tensor<float> & context) {
    dade_cgraph * gf   = new_graph_custom(20480);
    dade_tensor * x_in = make_optional_input(x);
    dade_tensor * t_in = make_optional_input(timesteps);
    dade_tensor * c_in = make_optional_input(context);
    DADE_ASSERT(x_in->ne[3] == 1);
    DADE_ASSERT(x_in->ne[0] % config.patch_size == 0 && x_in->ne[1] % config.patch_size == 0);

    Rope::Embedding e = Rope::gen_z_image_pe(int(x_in->ne[1]), int(x_in->ne[0]), config.patch_size, 1,
                                             int(c_in->ne[1]), kPositionMultiple, {}, Rope::RefIndexMode::FIXED,
                                             config.theta, config.axes_dim);
    dade_tensor * pe = rope_pe_input(std::move(e), config.axes_dim_sum, pe_table);

    DADERunnerContext ctx = get_context(gf);
    dade_tensor *     out = model->forward(&ctx, x_in, t_in, c_in, pe);
    dade_build_forward_expand(gf, out);
    return gf;
}

} // namespace ZImageL2P
