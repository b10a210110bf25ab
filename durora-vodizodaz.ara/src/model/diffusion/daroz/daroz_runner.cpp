// The Daroz runner: inputs checked, the positions of caption, references
// and image made, one graph built over DarozImageModel::forward.
#include "model/diffusion/daroz/daroz_runner.h"

#include "core/log.h"

#include <utility>

namespace Daroz {

namespace {

// Turns host tensors into one transformer evaluation and back. The constructor settles the
// configuration first, because the model is shaped by it, and unusable weights end there with an
// exception. The params overload of compute unpacks pointers for the typed overload, which checks
// shapes and then lets the base class run build_graph. build_graph derives the rotary table from
// the same input sizes it hands to the model, so positions and token order have to change
// together.
DarozConfig detected(const TensorStorageMap & map, const std::string & prefix) {
    DarozConfig c = DarozConfig::detect_from_weights(map, prefix);
    c.validate();
    require_block_weights(c, map, prefix);
    return c;
}

// "" when t is a single latent [W, H, C] or [W, H, C, 1] of C channels
std::string latent_problem(const char * what, const dv::Tensor<float> & t, int64_t C) {
    // The rank test stands before shape(2), so the channel axis is read only where it exists. With
    // C = 16, [128, 128, 16] passes and [128, 128, 4] is refused.
    if (t.numel() == 0 || t.dim() < 3 || t.dim() > 4 || t.shape(2) != C) {
        return std::string(what) + " " + dv::tensor_shape_to_string(t) + " is not a latent [W, H, " +
               std::to_string(C) + ", 1]";
    }
    if (t.dim() == 4 && t.shape(3) != 1) {
        return std::string(what) + " " + dv::tensor_shape_to_string(t) + ": x->ne[3] == 1 failed (one image per call)";
    }
    return "";
}

} // namespace

DarozImageRunner::DarozImageRunner(dade_backend * backend, const TensorStorageMap & tensor_storage_map,
                                   const std::string & prefix_in, std::shared_ptr<DeviceResidencyManager> residency) :
    DiffusionModelRunner(backend, prefix_in, std::move(residency)),
    config(detected(tensor_storage_map, prefix_in)) {
    model = std::make_unique<DarozImageModel>(config);
    model->init(params_ctx, tensor_storage_map, prefix_in);
}

DarozImageRunner::~DarozImageRunner() = default;

void DarozImageRunner::get_param_tensors(std::map<std::string, dade_tensor *> & tensors, const std::string & p) {
    model->get_param_tensors(tensors, p);
}

dv::Tensor<float> DarozImageRunner::compute(int n_threads, const DiffusionParams & params) {
    if (params.x == nullptr || params.timesteps == nullptr) {
        LOG_ERROR("daroz_image: diffusion_params.x != nullptr && diffusion_params.timesteps != nullptr failed");
        return {};
    }
    // Static empties give the references below something to bind to that outlives the call. An
    // absent context reaches the typed overload as an empty tensor, which it refuses; absent
    // references are valid.
    static const dv::Tensor<float>              kEmpty;
    static const std::vector<dv::Tensor<float>> kNoRefs;
    const bool refs = params.ref_image_params.pass_to_dit && params.ref_latents != nullptr;
    return compute(n_threads, *params.x, *params.timesteps, params.context ? *params.context : kEmpty,
                   refs ? *params.ref_latents : kNoRefs);
}

dv::Tensor<float> DarozImageRunner::compute(int n_threads, const dv::Tensor<float> & x,
                                            const dv::Tensor<float> & timesteps, const dv::Tensor<float> & context,
                                            const std::vector<dv::Tensor<float>> & refs) {
    const int64_t C = config.in_channels, width = config.caption_dim;
    std::string   problem = latent_problem("x", x, C);
    // The empty branch makes a problem with x skip the later tests, so the first one found is
    // logged.
    if (!problem.empty()) {
    } else if (timesteps.numel() != 1 || timesteps.dim() > 4) {
        problem = "timesteps " + dv::tensor_shape_to_string(timesteps) + " must hold the one timestep of the image";
    } else if (context.numel() == 0 || context.dim() > 4) {
        problem = "the prompt context is required: !context_tensor.empty() failed";
    } else if (context.shape(0) != width || context.numel() / width != context.shape(1)) {
        // Dividing by the width counts rows over all remaining axes, so a batch is caught too:
        // [4096, 77, 2] gives 154 rows against shape(1) = 77.
        problem = "context " + dv::tensor_shape_to_string(context) + " is not [" + std::to_string(width) + ", L, 1]";
    } else {
        for (size_t k = 0; k < refs.size() && problem.empty(); ++k) {
            problem = latent_problem(("reference " + std::to_string(k)).c_str(), refs[k], C);
        }
    }
    if (!problem.empty()) {
        LOG_ERROR("daroz_image: %s", problem.c_str());
        return {};
    }
    auto result =
        DADERunner::compute([&]() { return build_graph(x, timesteps, context, refs); }, n_threads, false, false);
    // A result with fewer axes than x gains trailing ones of size 1 up to x's rank; a compute
    // without a result comes back as an empty tensor.
    return restore_trailing_singleton_dims(std::move(result), size_t(x.dim()));
}

dade_cgraph * DarozImageRunner::build_graph(const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                                            const dv::Tensor<float> & context,
                                            const std::vector<dv::Tensor<float>> & refs) {
    dade_cgraph * gf   = new_graph_custom(65536);
    dade_tensor * x_in = make_optional_input(x);
    dade_tensor * t_in = make_optional_input(timesteps);
    DADE_ASSERT(x_in->ne[3] == 1);
    DADE_ASSERT(!context.empty());
    dade_tensor *              c_in = make_optional_input(context);
    std::vector<dade_tensor *> ref_in;
    std::vector<std::pair<int64_t, int64_t>> ref_sizes;
    for (const dv::Tensor<float> & r : refs) {
        ref_in.push_back(make_optional_input(r));
        ref_sizes.push_back({ ref_in.back()->ne[0], ref_in.back()->ne[1] });
    }

    const int       p  = config.patch_size;
    const int       bs = int(x_in->ne[3]);
    Rope::Embedding e;
    e.batch_size = bs;
    e.layout     = Rope::EmbedNDLayout::MATRIX_2X2;
    // The table needs one row per token, in the order the model joins them. With p = 2, 77 caption
    // tokens and a 128 x 128 latent without references make 77 + 64 · 64 = 4173 positions.
    e.ids        = position_ids(c_in->ne[1], ref_sizes, x_in->ne[0], x_in->ne[1], p, bs, &e.positions);
    e.values     = Rope::embed_nd(e.ids, bs, std::vector<float>(config.rope_axes.size(), float(config.rope_theta)),
                                  config.rope_axes, e.layout, &e.frequencies);
    pe_vec       = finish_rope_pe(std::move(e));
    // Each position holds rope_dim / 2 matrices of four floats, so a rope_dim of 120 takes 240
    // floats per position.
    const int64_t n  = int64_t(pe_vec.size()) / config.rope_dim / 2;
    dade_tensor * pe = dade_new_tensor_4d(compute_ctx, DADE_TYPE_F32, 2, 2, config.rope_dim / 2, n);
    set_backend_tensor_data(pe, pe_vec.data());

    DADERunnerContext ctx = get_context(gf);
    dade_tensor *     out = model->forward(&ctx, x_in, t_in, c_in, pe, ref_in);
    dade_build_forward_expand(gf, out);
    return gf;
}

} // namespace Daroz
