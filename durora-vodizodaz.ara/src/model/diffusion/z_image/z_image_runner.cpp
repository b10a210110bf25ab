// The Z-Image runner: inputs checked, the position table of the padded
// sequence made, one graph built over ZImageModel::forward.
#include "model/diffusion/z_image/z_image_runner.h"

#include "core/log.h"

#include <utility>

namespace ZImage {

namespace {

// Must agree with the multiple the model pads its token runs to; otherwise the table's row count
// no longer fits the padded sequence.
constexpr int kPositionMultiple = 32;

// Called from the constructor's initialiser list, so a configuration that breaks a rule throws
// before any block is sized from it.
ZImageConfig detected(const TensorStorageMap & map, const std::string & prefix) {
    ZImageConfig c = ZImageConfig::detect_from_weights(map, prefix);
    c.validate();
    return c;
}

} // namespace

ZImageRunner::ZImageRunner(dade_backend * backend, const TensorStorageMap & tensor_storage_map,
                           const std::string & prefix_in, ModelVersion, std::shared_ptr<DeviceResidencyManager> residency) :
    DiffusionModelRunner(backend, prefix_in, std::move(residency)),
    config(detected(tensor_storage_map, prefix_in)) {
    // The blocks take their sizes from config, which is therefore filled before the body runs;
    // init then creates the parameters under the same prefix that the detection read.
    model = std::make_unique<ZImageModel>(config);
    model->init(params_ctx, tensor_storage_map, prefix_in);
}

ZImageRunner::~ZImageRunner() = default;

void ZImageRunner::get_param_tensors(std::map<std::string, dade_tensor *> & tensors, const std::string & p) {
    model->get_param_tensors(tensors, p);
}

dv::Tensor<float> ZImageRunner::compute(int n_threads, const DiffusionParams & params) {
    // Both pointers are dereferenced below, so a null one ends here with a log line and an empty
    // result.
    if (params.x == nullptr || params.timesteps == nullptr) {
        LOG_ERROR("z_image: diffusion_params.x != nullptr && diffusion_params.timesteps != nullptr failed");
        return {};
    }
    static const dv::Tensor<float>              kEmpty;
    static const std::vector<dv::Tensor<float>> kNoRefs;
    // References count only if the caller also asks for them to reach the transformer; with
    // pass_to_dit off they are dropped without an error.
    const bool refs = params.ref_image_params.pass_to_dit && params.ref_latents != nullptr;
    // A null context turns into an empty tensor, which the typed overload then reports as a
    // missing caption.
    return compute(n_threads, *params.x, *params.timesteps, params.context ? *params.context : kEmpty,
                   refs ? *params.ref_latents : kNoRefs, params.ref_image_params.ref_index_mode);
}

dv::Tensor<float> ZImageRunner::compute(int n_threads, const dv::Tensor<float> & x,
                                        const dv::Tensor<float> & timesteps, const dv::Tensor<float> & context,
                                        const std::vector<dv::Tensor<float>> & ref_latents,
                                        Rope::RefIndexMode ref_index_mode) {
    // The position table gives reference tokens no rows.
    if (!ref_latents.empty()) {
        LOG_ERROR("Z-Image: reference latents are not supported");
        return {};
    }
    std::string problem;
    // This test comes first because the later ones rely on it: with no elements ruled out, the
    // shape products used as divisors below cannot be zero.
    if (x.numel() == 0 || timesteps.numel() == 0 || x.dim() > 5 || timesteps.dim() > 5) {
        problem = "x " + dv::tensor_shape_to_string(x) + " and timesteps " + dv::tensor_shape_to_string(timesteps) +
                  " are required (rank 1 to 5)";
    } else if (timesteps.numel() != 1) {
        problem = "timesteps " + dv::tensor_shape_to_string(timesteps) + " must hold the one timestep of the image";
    } else if (context.numel() == 0 || context.dim() > 5) {
        problem = "the caption context is required: !context_tensor.empty() failed";
    } else if (x.dim() >= 4 && x.numel() / (x.shape(0) * x.shape(1) * x.shape(2)) != 1) {
        // Whatever remains after W, H and C are divided out must be 1: [128, 128, 16, 2] leaves 2
        // and is refused, while a rank 3 latent passes as a single image.
        problem = "x " + dv::tensor_shape_to_string(x) + ": x->ne[3] == 1 failed (one image per call)";
    } else if (x.dim() < 3 || x.shape(2) != config.in_channels) {
        problem = "x " + dv::tensor_shape_to_string(x) + " is not a latent [W, H, " +
                  std::to_string(config.in_channels) + ", 1]";
    } else if (context.shape(0) != config.cap_feat_dim ||
               context.numel() / config.cap_feat_dim != (context.dim() > 1 ? context.shape(1) : 1)) {
        // With 2560 features, [2560, 77, 2] holds 154 rows where shape(1) says 77, so a batched
        // caption ends here. A rank 1 context counts as one token.
        problem = "context " + dv::tensor_shape_to_string(context) + " is not [" + std::to_string(config.cap_feat_dim) +
                  ", L, 1]";
    }
    // The chain stops at the first broken rule, so one call reports one problem.
    if (!problem.empty()) {
        LOG_ERROR("z_image: %s", problem.c_str());
        return {};
    }
    auto result = DADERunner::compute(
        [&]() { return build_graph(x, timesteps, context, ref_latents, ref_index_mode); }, n_threads, false, false);
    return restore_trailing_singleton_dims(std::move(result), size_t(x.dim()));
}

dade_cgraph * ZImageRunner::build_graph(const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                                        const dv::Tensor<float> & context,
                                        const std::vector<dv::Tensor<float>> & ref_latents,
                                        Rope::RefIndexMode ref_index_mode) {
    dade_cgraph * gf   = new_graph_custom(20480);
    dade_tensor * x_in = make_optional_input(x);
    dade_tensor * t_in = make_optional_input(timesteps);
    // build_graph is public and can be reached without the checks in compute, hence the
    // assertions.
    DADE_ASSERT(x_in->ne[3] == 1);
    DADE_ASSERT(!context.empty());
    dade_tensor *              c_in = make_optional_input(context);
    std::vector<dade_tensor *> refs;
    // Through compute this list is empty; the loop has work only for a direct caller of
    // build_graph.
    for (const dv::Tensor<float> & r : ref_latents) {
        refs.push_back(make_optional_input(r));
    }

    // Height goes in before width, the reverse of the tensor's dimension order. The caption length
    // is the unpadded one, and the multiple accounts for the rest: 77 tokens take 96 rows.
    Rope::Embedding e = Rope::gen_z_image_pe(int(x_in->ne[1]), int(x_in->ne[0]), config.patch_size, int(x_in->ne[3]),
                                             int(c_in->ne[1]), kPositionMultiple, refs, ref_index_mode, config.theta,
                                             config.axes_dim);
    // axes_dim_sum has to match the sum of axes_dim, by default 32 + 48 + 48 = 128, the size of
    // one head.
    dade_tensor * pe = rope_pe_input(std::move(e), config.axes_dim_sum, pe_table);

    DADERunnerContext ctx = get_context(gf);
    dade_tensor *     out = model->forward(&ctx, x_in, t_in, c_in, pe, refs);
    dade_build_forward_expand(gf, out);
    return gf;
}

} // namespace ZImage
