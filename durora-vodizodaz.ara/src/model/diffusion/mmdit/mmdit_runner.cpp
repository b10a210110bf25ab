// The MMDiT runner: inputs checked against the detected configuration, then
// one graph over MMDiT::forward.
#include "model/diffusion/mmdit/mmdit_runner.h"

#include "core/log.h"

#include <utility>
#include <variant>

// Turns one model evaluation into a graph run. The DiffusionParams overload unpacks the caller's
// pointers and forwards to the tensor overload, which has check_inputs vet the shapes and only
// then hands the base runner a callback that builds the graph. The configuration is detected from
// the weights first and the model is built from it, so config has to stay declared ahead of model
// in the class. Input that check_inputs refuses is logged and answered with an empty tensor, while
// a null x or timesteps pointer, or the wrong kind of side input, stops at an assertion.
MMDiTRunner::MMDiTRunner(dade_backend * backend, const TensorStorageMap & tensor_storage_map,
                         const std::string & prefix_in, std::shared_ptr<DeviceResidencyManager> residency) :
    DiffusionModelRunner(backend, prefix_in, std::move(residency)),
    config(MMDiTConfig::detect_from_weights(tensor_storage_map, prefix_in)),
    model(config) {
    model.init(params_ctx, tensor_storage_map, prefix_in);
}

MMDiTRunner::~MMDiTRunner() = default;

void MMDiTRunner::get_param_tensors(std::map<std::string, dade_tensor *> & tensors, const std::string & p) {
    model.get_param_tensors(tensors, p);
}

dv::Tensor<float> MMDiTRunner::compute(int n_threads, const DiffusionParams & diffusion_params) {
    DADE_ASSERT(diffusion_params.x != nullptr);
    DADE_ASSERT(diffusion_params.timesteps != nullptr);
    const DiffusionParams & params = diffusion_params;
    const SkipLayersExtra * extra  = std::get_if<SkipLayersExtra>(&params.extra);
    // get_if gives null when the variant holds another alternative, so a caller has to set
    // SkipLayersExtra even when it skips nothing. A null skip_layers inside it is fine and leaves
    // the list empty.
    DADE_ASSERT(extra != nullptr);
    static const dv::Tensor<float> kEmpty;
    std::vector<int>               skip;
    if (extra->skip_layers != nullptr) {
        skip = *extra->skip_layers;
    }
    // Absent inputs become the shared empty tensor. For the context this leads to a refusal in
    // check_inputs; for the pooled vector it counts as "not given" and passes.
    return compute(n_threads, *params.x, *params.timesteps, params.context ? *params.context : kEmpty,
                   params.c_vector ? *params.c_vector : kEmpty, skip);
}

std::string MMDiTRunner::check_inputs(const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                                      const dv::Tensor<float> & context, const dv::Tensor<float> & y) const {
    // The order of the checks matters: a nonzero element count means no axis is zero, which the
    // divisions further down rely on.
    if (x.numel() == 0 || timesteps.numel() == 0 || x.dim() > 5 || timesteps.dim() > 5) {
        return "x " + dv::tensor_shape_to_string(x) + " and timesteps " + dv::tensor_shape_to_string(timesteps) +
               " are required (rank 1 to 5)";
    }
    if (x.dim() < 3 || x.shape(2) != config.in_channels) {
        return "x " + dv::tensor_shape_to_string(x) + " is not a latent [W, H, " + std::to_string(config.in_channels) +
               ", N]";
    }
    // All axes after the third count as batch: a latent of [128, 128, 16, 2] has 524288 values,
    // divided by 262144 this gives N = 2.
    const int64_t N = x.numel() / (x.shape(0) * x.shape(1) * x.shape(2));
    if (timesteps.numel() != N) {
        return "timesteps " + dv::tensor_shape_to_string(timesteps) + " do not give one timestep for each of the " +
               std::to_string(N) + " latents";
    }
    // the position table holds M x M patches; a larger latent has no rows
    const int64_t p = config.patch_size, M = config.pos_embed_max_size;
    // Rounded up, because a partly filled patch still takes a row or column of the table: with p =
    // 2 a side of 129 needs 65 patches. Axis 0 is the width, so it gives the columns.
    const int64_t rows = (x.shape(1) + p - 1) / p, cols = (x.shape(0) + p - 1) / p;
    if (rows > M || cols > M) {
        return "a latent of " + std::to_string(x.shape(0)) + " x " + std::to_string(x.shape(1)) + " (" +
               std::to_string(cols) + " x " + std::to_string(rows) + " patches) is larger than the position table of " +
               std::to_string(M) + " x " + std::to_string(M) + " patches";
    }
    if (context.numel() == 0 || context.dim() > 5) {
        return "the text context is required: the joint blocks attend over context and image together";
    }
    // A context of rank 1 counts as a single token. The token count L is free; [4096, 154, 2]
    // leaves a batch of 2, which must equal the latent's N.
    if (context.shape(0) != config.context_size ||
        context.numel() / (context.shape(0) * (context.dim() > 1 ? context.shape(1) : 1)) != N) {
        return "context " + dv::tensor_shape_to_string(context) + " is not [" + std::to_string(config.context_size) +
               ", L, " + std::to_string(N) + "]";
    }
    // An empty y skips this test. Otherwise the total size decides, so with 2048 channels and N =
    // 2 it must hold 4096 values.
    if (y.numel() != 0 && (y.dim() > 5 || y.shape(0) != config.adm_in_channels || y.numel() != config.adm_in_channels * N)) {
        return "pooled vector " + dv::tensor_shape_to_string(y) + " is not [" + std::to_string(config.adm_in_channels) +
               ", " + std::to_string(N) + "]";
    }
    // This depends on the weights alone, so such a model refuses every evaluation. The joint
    // blocks take context and image tokens of one and the same hidden width.
    if (config.context_embedder_out_dim != config.hidden_size) {
        return "the context embedder's width " + std::to_string(config.context_embedder_out_dim) +
               " differs from the model's " + std::to_string(config.hidden_size);
    }
    return "";
}

dv::Tensor<float> MMDiTRunner::compute(int n_threads, const dv::Tensor<float> & x,
                                       const dv::Tensor<float> & timesteps, const dv::Tensor<float> & context,
                                       const dv::Tensor<float> & y, const std::vector<int> & skip_layers) {
    const std::string problem = check_inputs(x, timesteps, context, y);
    if (!problem.empty()) {
        LOG_ERROR("mmdit: %s", problem.c_str());
        return {};
    }
    // The callback captures the inputs by reference, so they have to stay alive for as long as it
    // may run.
    auto result = DADERunner::compute([&]() { return build_graph(x, timesteps, context, y, skip_layers); },
                                      n_threads, false, false);
    return restore_trailing_singleton_dims(std::move(result), size_t(x.dim()));
}

dade_cgraph * MMDiTRunner::build_graph(const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                                       const dv::Tensor<float> & context, const dv::Tensor<float> & y,
                                       std::vector<int> skip_layers) {
    dade_cgraph * gf    = new_graph_custom(10240);
    dade_tensor * x_in  = make_optional_input(x);
    dade_tensor * t_in  = make_optional_input(timesteps);
    dade_tensor * c_in  = make_optional_input(context);
    dade_tensor * y_in  = make_optional_input(y);
    DADERunnerContext ctx = get_context(gf);
    // The pooled vector goes before the context here, the reverse of this method's own parameters.
    // Both are plain tensor pointers, so a swap would still compile.
    dade_tensor *     out = model.forward(&ctx, x_in, t_in, y_in, c_in, skip_layers);
    dade_build_forward_expand(gf, out);
    return gf;
}
