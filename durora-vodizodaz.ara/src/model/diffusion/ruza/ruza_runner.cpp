// The Ruza runner: inputs checked, the position ids of image and text
// tokens made, one graph built over RuzaModel::forward.
#include "model/diffusion/ruza/ruza_runner.h"

#include "core/log.h"

#include <algorithm>
#include <utility>

namespace Ruza {

namespace {

// Checks the inputs of a model evaluation and builds a new graph for it. On construction, detected
// validates the sizes and the blocks' presence before config reaches RuzaModel. The compute that
// takes DiffusionParams unwraps the pointers for the typed one, which tests the shapes and hands
// build_graph to the base runner as a callback. There the rotary table is made for the current
// image size and text length.
RuzaConfig detected(const TensorStorageMap & map, const std::string & prefix) {
    RuzaConfig c = RuzaConfig::detect_from_weights(map, prefix);
    c.validate();
    require_block_weights(c, map, prefix);
    return c;
}

} // namespace

RuzaRunner::RuzaRunner(dade_backend * backend, const TensorStorageMap & tensor_storage_map,
                       const std::string & prefix_in, std::shared_ptr<DeviceResidencyManager> residency) :
    DiffusionModelRunner(backend, prefix_in, std::move(residency)),
    config(detected(tensor_storage_map, prefix_in)) {
    model = std::make_unique<RuzaModel>(config);
    model->init(params_ctx, tensor_storage_map, prefix_in);
}

RuzaRunner::~RuzaRunner() = default;

void RuzaRunner::get_param_tensors(std::map<std::string, dade_tensor *> & tensors, const std::string & p) {
    model->get_param_tensors(tensors, p);
}

Rope::Ids RuzaRunner::position_ids(int64_t H, int64_t W, int64_t L, int bs, Rope::PositionLayout * layout) {
    Rope::Ids img = Rope::gen_flux_img_ids(int(H), int(W), 1, bs, 3, 0, 0, 0, true, layout);
    // L points from s to s + L inclusive: the step is L / (L - 1), not 1
    const float s = float(std::max(H / 2, W / 2));
    Rope::Ids   txt;
    for (int b = 0; b < bs; ++b) {
        for (int64_t t = 0; t < L; ++t) {
            // A single token takes s itself, which avoids dividing by L - 1 = 0. For H = 64, W =
            // 48 and L = 5, s is 32 and the positions are 32, 33.25, 34.5, 35.75 and 37.
            const float pos = L == 1 ? s : s + float(t) * float(L) / float(L - 1);
            txt.push_back({ pos, pos, pos });
        }
    }
    if (layout != nullptr) {
        // Counts the text once, although txt holds L rows for each of the bs samples.
        layout->token_count += L;
    }
    return Rope::concat_ids(img, txt, bs);
}

dv::Tensor<float> RuzaRunner::compute(int n_threads, const DiffusionParams & params) {
    if (params.x == nullptr || params.timesteps == nullptr) {
        LOG_ERROR("ruza: diffusion_params.x != nullptr && diffusion_params.timesteps != nullptr failed");
        return {};
    }
    static const dv::Tensor<float> kEmpty;
    // A missing context becomes an empty tensor, so the typed overload refuses it with its own
    // error line.
    return compute(n_threads, *params.x, *params.timesteps, params.context ? *params.context : kEmpty);
}

dv::Tensor<float> RuzaRunner::compute(int n_threads, const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                                      const dv::Tensor<float> & context) {
    const int64_t C = config.in_channels, width = config.text_layer_dim * config.selected_layer_count;
    std::string   problem;
    // This test must stay first: a non-empty x of C channels makes the divisor of the next one
    // nonzero. There a [64, 64, 128, 2] latent gives 2 and is refused.
    if (x.numel() == 0 || x.dim() < 3 || x.dim() > 4 || x.shape(2) != C) {
        problem = "x " + dv::tensor_shape_to_string(x) + " is not a latent [W, H, " + std::to_string(C) + ", 1]";
    } else if (x.numel() / (x.shape(0) * x.shape(1) * C) != 1) {
        problem = "x " + dv::tensor_shape_to_string(x) + ": x->ne[3] == 1 failed (one image per call)";
    } else if (timesteps.numel() != 1 || timesteps.dim() > 4) {
        problem = "timesteps " + dv::tensor_shape_to_string(timesteps) + " must hold the one timestep of the image";
    } else if (context.numel() == 0 || context.dim() > 4) {
        problem = "the prompt context is required: !context_tensor.empty() failed";
    } else if (context.shape(0) != width || context.numel() / width != context.shape(1)) {
        // Also reached by a batch of contexts: [11520, 20, 2] leaves 40 rows where shape(1) says
        // 20.
        problem = "context " + dv::tensor_shape_to_string(context) + " is not [" + std::to_string(width) + ", L, 1]";
    }
    if (!problem.empty()) {
        LOG_ERROR("ruza: %s", problem.c_str());
        return {};
    }
    auto result = DADERunner::compute([&]() { return build_graph(x, timesteps, context); }, n_threads, false, false);
    return restore_trailing_singleton_dims(std::move(result), size_t(x.dim()));
}

dade_cgraph * RuzaRunner::build_graph(const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                                      const dv::Tensor<float> & context) {
    dade_cgraph * gf   = new_graph_custom(40960);
    dade_tensor * x_in = make_optional_input(x);
    dade_tensor * t_in = make_optional_input(timesteps);
    // build_graph is public and can be called without compute's checks, so it asserts its own
    // needs.
    DADE_ASSERT(x_in->ne[3] == 1);
    DADE_ASSERT(!context.empty());
    dade_tensor * c_in = make_optional_input(context);
    const int     bs   = int(x_in->ne[3]);

    Rope::Embedding e;
    e.batch_size = bs;
    // ne[1] is the height and ne[0] the width; swapped, a non-square image would get the positions
    // of its transpose.
    e.ids        = position_ids(x_in->ne[1], x_in->ne[0], c_in->ne[1], bs, &e.positions);
    // One theta for each of the three axes in axes_dim.
    e.values     = Rope::embed_nd(e.ids, bs, std::vector<float>(3, float(config.rope_theta)), config.axes_dim,
                                  e.layout, &e.frequencies);
    // e is moved from here on and must not be read again. rot_dim is the sum of axes_dim, 8 + 28 +
    // 28 = 64.
    dade_tensor * pe = rope_pe_input(std::move(e), config.rot_dim, pe_vec);

    DADERunnerContext ctx = get_context(gf);
    dade_tensor *     out = model->forward(&ctx, x_in, t_in, c_in, pe);
    dade_build_forward_expand(gf, out);
    return gf;
}

} // namespace Ruza
