// The Ideogram 4 runner: the model (and the unconditional one) built and
// declared, inputs checked, the position table and indicator ids made, one
// graph built over the chosen transformer.
#include "model/diffusion/ideogram4/ideogram4_runner.h"

#include "core/log.h"

#include <algorithm>

#include <utility>

namespace Ideogram4 {

namespace {

// Returning the configuration lets the check sit in the constructor's initialiser list, so a bad
// one throws before either transformer is made or a tensor is declared.
Ideogram4Config checked(Ideogram4Config c) {
    c.validate();
    return c;
}

} // namespace

// Detection runs as an argument of the delegated constructor, so when it throws, neither the base
// class nor a member has been constructed yet.
Ideogram4Runner::Ideogram4Runner(dade_backend * backend, const TensorStorageMap & map, const std::string & prefix_in,
                                 std::shared_ptr<DeviceResidencyManager> residency) :
    Ideogram4Runner(backend, map, prefix_in, std::move(residency),
                    Ideogram4Config::detect_from_weights(map, prefix_in)) {}

Ideogram4Runner::Ideogram4Runner(dade_backend * backend, const TensorStorageMap & map, const std::string & prefix_in,
                                 std::shared_ptr<DeviceResidencyManager> residency, Ideogram4Config config_in) :
    DiffusionModelRunner(backend, prefix_in, std::move(residency)),
    config(checked(std::move(config_in))),
    uncond_prefix(prefix_in + ".uncond") {
    model = std::make_unique<Ideogram4Transformer>(config);
    model->init(params_ctx, map, prefix_in);
    // One key that starts with uncond_prefix is enough; rfind with position 0 tests the start of
    // the name and nowhere else.
    for (const auto & entry : map) {
        if (entry.first.rfind(uncond_prefix, 0) == 0) {
            has_uncond = true;
            break;
        }
    }
    if (has_uncond) {
        LOG_DEBUG("using uncond model");
        // Built from the same configuration, so the block count detected under the main prefix
        // decides the unconditional model's depth as well.
        uncond_model = std::make_unique<Ideogram4Transformer>(config);
        uncond_model->init(params_ctx, map, uncond_prefix);
    }
}

Ideogram4Runner::~Ideogram4Runner() = default;

// The argument p names the conditional model's tensors; the unconditional ones go under the prefix
// fixed at construction, whatever p is.
void Ideogram4Runner::get_param_tensors(std::map<std::string, dade_tensor *> & tensors, const std::string & p) {
    model->get_param_tensors(tensors, p);
    if (has_uncond) {
        uncond_model->get_param_tensors(tensors, uncond_prefix);
    }
}

dv::Tensor<float> Ideogram4Runner::compute(int n_threads, const DiffusionParams & params) {
    if (params.x == nullptr || params.timesteps == nullptr) {
        LOG_ERROR("ideogram4: diffusion_params.x != nullptr && diffusion_params.timesteps != nullptr failed");
        return {};
    }
    static const dv::Tensor<float> kEmpty;
    // The test is on the pointer, not on its contents: a context that is present but empty still
    // counts as a context and runs the conditional model without text tokens.
    const bool use_uncond = selects_uncond(params.context != nullptr, has_uncond, params.c_vector);
    return compute(n_threads, *params.x, *params.timesteps, params.context ? *params.context : kEmpty, use_uncond);
}

dv::Tensor<float> Ideogram4Runner::compute(int n_threads, const dv::Tensor<float> & x,
                                           const dv::Tensor<float> & timesteps, const dv::Tensor<float> & context,
                                           bool use_uncond) {
    std::string   problem;
    const int64_t C = config.in_channels;
    // The order of the tests matters. The empty and rank tests come before the division below,
    // whose divisor is then not zero. For 128 channels a latent [64, 64, 128, 2] holds 1048576
    // values, divided by 524288 gives 2, and is refused as two latents. An empty context passes
    // and means no text.
    if (x.dim() == 5) {
        problem = "x " + dv::tensor_shape_to_string(x) +
                  " is five-dimensional; the model takes one packed latent [W, H, " + std::to_string(C) + ", 1]";
    } else if (x.numel() == 0 || x.dim() < 3 || x.dim() > 4 || x.shape(2) != C) {
        problem = "x " + dv::tensor_shape_to_string(x) + " is not a packed latent [W, H, " + std::to_string(C) + ", 1]";
    } else if (x.numel() / (x.shape(0) * x.shape(1) * C) != 1) {
        problem = "x " + dv::tensor_shape_to_string(x) + ": x->ne[3] == 1 failed (one latent per call)";
    } else if (timesteps.numel() != 1 || timesteps.dim() > 4) {
        problem = "timesteps " + dv::tensor_shape_to_string(timesteps) + " must hold the one timestep of the latent";
    } else if (context.numel() > 0 && (context.dim() > 3 || context.shape(0) != config.llm_cond_dim ||
                                       context.numel() / config.llm_cond_dim != context.shape(1))) {
        // another multiple of 13 would pass the layer split but not the
        // norm and the projection of the context
        problem = "context " + dv::tensor_shape_to_string(context) + " is not [" + std::to_string(config.llm_cond_dim) +
                  ", L, 1]";
    }
    if (!problem.empty()) {
        LOG_ERROR("ideogram4: %s", problem.c_str());
        return {};
    }
    auto result = DADERunner::compute([&]() { return build_graph(x, timesteps, context, use_uncond); }, n_threads,
                                      false, false);
    return restore_trailing_singleton_dims(std::move(result), size_t(x.dim()));
}

// Relies on compute() having checked the inputs; of those rules it repeats only the assertion on
// the fourth extent.
dade_cgraph * Ideogram4Runner::build_graph(const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                                           const dv::Tensor<float> & context, bool use_uncond) {
    dade_cgraph * gf   = new_graph_custom(65536);
    dade_tensor * x_in = make_optional_input(x);
    dade_tensor * t_in = make_optional_input(timesteps);
    DADE_ASSERT(x_in->ne[3] == 1);
    // Falls back to the conditional model when the unconditional one was not loaded, even if
    // use_uncond is set.
    Ideogram4Transformer * chosen = use_uncond && uncond_model ? uncond_model.get() : model.get();
    dade_tensor *          c_in   = context.numel() > 0 ? make_optional_input(context) : nullptr;
    const int              d      = c_in != nullptr ? int(c_in->ne[1]) : 0;
    const int              H = int(x_in->ne[1]), W = int(x_in->ne[0]);
    const int              head_dim = int(config.head_dim());

    Rope::Embedding e;
    e.batch_size = 1;
    // The ids must be made first, since the rotary table is computed from them; e is then moved
    // away and must not be read afterwards.
    e.ids        = gen_position_ids(d, H, W, &e.positions);
    Rope::embed_interleaved_mrope(e, head_dim, float(config.rope_theta), config.mrope_section);
    dade_tensor * pe = rope_pe_input(std::move(e), head_dim, pe_vec);

    // Widened before the multiplication so that the product of the grid sides is not computed in
    // int. With d = 77 and a 64 x 64 grid n is 4173: 77 zeros for the text, then 4096 ones for the
    // image cells, the same order as the position ids.
    const int64_t n = int64_t(d) + int64_t(H) * W;
    indicator_ids.assign(size_t(n), 1);
    std::fill(indicator_ids.begin(), indicator_ids.begin() + d, 0);
    dade_tensor * ind = dade_new_tensor_1d(compute_ctx, DADE_TYPE_I32, n);
    set_backend_tensor_data(ind, indicator_ids.data());

    DADERunnerContext ctx = get_context(gf);
    dade_tensor *     out = chosen->forward(&ctx, x_in, t_in, c_in, pe, ind);
    dade_build_forward_expand(gf, out);
    return gf;
}

} // namespace Ideogram4
