// The PixArt runner: the configuration detected and the model arguments
// read once; per evaluation the inputs checked, the position table made on
// the host, one graph built over PixArtModel::forward and the predicted
// channels kept (the learned-variance ones dropped).
#include "model/diffusion/pixart/pixart_runner.h"

#include "core/dade_extend.h"
#include "core/log.h"

#include <utility>

namespace PixArt {

namespace {

// Detection comes first so that the model arguments override it. Doing both in one function gives
// the constructor a finished configuration for its initializer list.
PixArtConfig configured(const TensorStorageMap & map, const std::string & prefix, const char * model_args) {
    PixArtConfig c = PixArtConfig::detect_from_weights(map, prefix);
    c.apply_model_args(model_args);
    return c;
}

} // namespace

PixArtRunner::PixArtRunner(dade_backend * backend, const TensorStorageMap & tensor_storage_map,
                           const std::string & prefix_in, std::shared_ptr<DeviceResidencyManager> residency,
                           const char * model_args) :
    DiffusionModelRunner(backend, prefix_in, std::move(residency)),
    config(configured(tensor_storage_map, prefix_in, model_args)),
    model(config) {
    // The model was built from config, which is declared before it in the class and so is
    // initialized first; swapping the two members would build the model from an uninitialized
    // configuration.
    model.init(params_ctx, tensor_storage_map, prefix_in);
}

PixArtRunner::~PixArtRunner() = default;

void PixArtRunner::get_param_tensors(std::map<std::string, dade_tensor *> & tensors, const std::string & p) {
    model.get_param_tensors(tensors, p);
}

dv::Tensor<float> PixArtRunner::compute(int n_threads, const DiffusionParams & params) {
    // Only these two pointers are refused here. A null context becomes an empty tensor, which
    // check_inputs then rejects, while an empty mask is accepted and means no masking.
    if (params.x == nullptr || params.timesteps == nullptr) {
        LOG_ERROR("pixart: diffusion_params.x != nullptr && diffusion_params.timesteps != nullptr failed");
        return {};
    }
    static const dv::Tensor<float> kEmpty;
    return compute(n_threads, *params.x, *params.timesteps, params.context ? *params.context : kEmpty,
                   params.c_vector ? *params.c_vector : kEmpty);
}

// The order matters: the element count and the number of dimensions are tested before an extent is
// read, and the context is checked before its L is used for the mask.
std::string PixArtRunner::check_inputs(const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                                       const dv::Tensor<float> & context, const dv::Tensor<float> & mask) const {
    const int64_t C = config.in_channels, p = config.patch_size;
    if (x.numel() == 0 || x.dim() < 3 || x.dim() > 4 || x.shape(2) != C) {
        return "x " + dv::tensor_shape_to_string(x) + " is not a latent [W, H, " + std::to_string(C) + ", 1]";
    }
    if (x.dim() == 4 && x.shape(3) != 1) {
        return "x " + dv::tensor_shape_to_string(x) + ": x->ne[3] == 1 failed (one latent per call)";
    }
    // A side shorter than a patch would divide to a grid of zero and leave no tokens. A side that
    // is merely not a multiple passes, and its remainder is dropped.
    if (x.shape(0) < p || x.shape(1) < p) {
        return "x " + dv::tensor_shape_to_string(x) + " is smaller than one " + std::to_string(p) + " x " +
               std::to_string(p) + " patch";
    }
    if (timesteps.numel() != 1 || timesteps.dim() > 5) {
        return "timesteps " + dv::tensor_shape_to_string(timesteps) + " must hold the one timestep of the latent";
    }
    if (context.numel() == 0 || context.dim() > 3) {
        return "the caption features are required: every block attends to them";
    }
    // A one-dimensional context counts as a single caption token. Comparing the element count as
    // well refuses a batch: [4096, 77, 2] has twice the 4096 * 77 values expected.
    const int64_t L = context.dim() > 1 ? context.shape(1) : 1;
    if (context.shape(0) != config.caption_channels || context.numel() != config.caption_channels * L) {
        return "context " + dv::tensor_shape_to_string(context) + " is not [" +
               std::to_string(config.caption_channels) + ", L, 1]";
    }
    // Requiring both the first extent and the element count to be L forces all other extents to 1.
    // With L = 77, [77, 1] passes and [1, 77] does not.
    if (mask.numel() != 0 && (mask.dim() > 5 || mask.shape(0) != L || mask.numel() != L)) {
        return "caption mask " + dv::tensor_shape_to_string(mask) + " does not hold one value for each of the " +
               std::to_string(L) + " caption tokens";
    }
    return "";
}

dv::Tensor<float> PixArtRunner::compute(int n_threads, const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                                        const dv::Tensor<float> & context, const dv::Tensor<float> & mask) {
    const std::string problem = check_inputs(x, timesteps, context, mask);
    if (!problem.empty()) {
        LOG_ERROR("pixart: %s", problem.c_str());
        return {};
    }
    // The lambda holds the inputs by reference, so they have to outlive this call.
    auto result = DADERunner::compute([&]() { return build_graph(x, timesteps, context, mask); }, n_threads, false,
                                      false);
    // Gives the result as many dimensions as x had, so a [W, H, C, 1] latent does not come back as
    // three-dimensional.
    return restore_trailing_singleton_dims(std::move(result), size_t(x.dim()));
}

dade_cgraph * PixArtRunner::build_graph(const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                                        const dv::Tensor<float> & context, const dv::Tensor<float> & mask) {
    dade_cgraph * gf   = new_graph_custom(20480);
    dade_tensor * x_in = make_optional_input(x);
    dade_tensor * t_in = make_optional_input(timesteps);
    dade_tensor * c_in = make_optional_input(context);
    dade_tensor * m_in = make_optional_input(mask);
    // An empty mask yields a null input, which the attention reads as unmasked. Otherwise the
    // shape is fixed to [L, 1, 1, 1], the form PixArtAttention repeats over its queries.
    if (m_in != nullptr) {
        m_in = dade_reshape_4d(compute_ctx, m_in, mask.shape(0), 1, 1, 1);
    }
    const int64_t p = config.patch_size, D = config.hidden_size;
    // The same division as in PixArtModel::forward; the table must have exactly one row per token
    // for the two to be added.
    const int64_t grid_w = x.shape(0) / p, grid_h = x.shape(1) / p;
    // Rebuilt for each graph because the grid follows the latent's size. The assignment may move
    // the vector's storage, so data() is taken only afterwards, and the member must not change
    // again before the graph has run.
    pos_embed_vec = sincos_pos_table(grid_w, grid_h, D, config.pos_embed_base_size, config.interpolation_scale);
    dade_tensor * pos = dade_new_tensor_3d(compute_ctx, DADE_TYPE_F32, D, grid_w * grid_h, 1);
    set_backend_tensor_data(pos, pos_embed_vec.data());
    DADERunnerContext ctx = get_context(gf);
    dade_tensor *     out = model.forward(&ctx, x_in, t_in, c_in, pos, m_in);
    // Keeps channels 0 to in_channels - 1 along axis 2: with 8 outputs and 4 inputs, the first 4.
    // The result then has the channel count of x.
    out                   = dade_ext_slice(compute_ctx, out, 2, 0, config.in_channels, true);
    dade_build_forward_expand(gf, out);
    return gf;
}

} // namespace PixArt
