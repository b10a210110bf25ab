// The LingBot-Video runner: the configuration detected and checked against
// the weights, the inputs checked, the position ids and rotary table made,
// one graph built over LingBotVideoModel::forward.
#include "model/diffusion/lingbot_video/lingbot_video.h"

#include "core/log.h"

#include <utility>

namespace LingBotVideo {

namespace {

// A configuration passed in replaces detection, but it is still compared with the weights and
// validated, so an override cannot skip either check. The checked copy is returned by value and
// becomes the runner's own.
LingBotVideoConfig checked(const TensorStorageMap & map, const std::string & prefix, const LingBotVideoConfig * given) {
    LingBotVideoConfig c = given != nullptr ? *given : LingBotVideoConfig::detect_from_weights(map, prefix);
    validate_weights(c, map, prefix);
    c.validate();
    return c;
}

} // namespace

// The model is built from config, so config has to be initialised first; the class must declare it
// before model, since members are initialised in declaration order. checked runs in that step,
// ahead of the init call that creates the parameter tensors.
LingBotVideoRunner::LingBotVideoRunner(dade_backend * backend, const TensorStorageMap & tensor_storage_map,
                                       const std::string & prefix_in, std::shared_ptr<DeviceResidencyManager> residency,
                                       const std::string &, const LingBotVideoConfig * given) :
    DiffusionModelRunner(backend, prefix_in, std::move(residency)),
    config(checked(tensor_storage_map, prefix_in, given)),
    model(config) {
    model.init(params_ctx, tensor_storage_map, prefix_in);
}

LingBotVideoRunner::~LingBotVideoRunner() = default;

void LingBotVideoRunner::get_param_tensors(std::map<std::string, dade_tensor *> & tensors, const std::string & p) {
    model.get_param_tensors(tensors, p);
}

// Gives one row of three axis positions per token. Text tokens take 1 to L on the first axis and
// the video grid is handed L + 1 to start from, so with L = 3 the text rows are (1,0,0), (2,0,0),
// (3,0,0) and the grid gets 4. The video rows nevertheless come first in the result, and
// model.forward must lay out its tokens in the same order.
Rope::Ids LingBotVideoRunner::position_ids(const LingBotVideoConfig & c, int64_t T, int64_t H, int64_t W, int64_t L) {
    Rope::Ids video = Rope::gen_vid_ids(int(T), int(H), int(W), c.patch_t, c.patch_h, c.patch_w, 1, int(L + 1), false);
    Rope::Ids text;
    for (int64_t k = 0; k < L; ++k) {
        text.push_back({ float(k + 1), 0.0f, 0.0f });
    }
    return Rope::concat_ids(video, text, 1);
}

dv::Tensor<float> LingBotVideoRunner::compute(int n_threads, const DiffusionParams & params) {
    if (params.x == nullptr || params.timesteps == nullptr) {
        LOG_ERROR("lingbot_video: the evaluation has no %s", params.x == nullptr ? "latent x" : "timesteps");
        return {};
    }
    // A missing context becomes an empty tensor, which the overload below refuses with its own
    // message. Being static, it stays valid as a reference for the whole call.
    static const dv::Tensor<float> kEmpty;
    return compute(n_threads, *params.x, *params.timesteps, params.context != nullptr ? *params.context : kEmpty);
}

// The conditions run from rank to content and the first failure is reported, as a log line and an
// empty result. The rank test comes first because the later ones read x's dimensions by index. A
// size that does not divide by the patch is refused here and not padded.
dv::Tensor<float> LingBotVideoRunner::compute(int n_threads, const dv::Tensor<float> & x,
                                              const dv::Tensor<float> & timesteps, const dv::Tensor<float> & context) {
    const int64_t C = config.in_channels;
    std::string   problem;
    if (x.dim() != 5 || x.numel() == 0 || x.shape(3) != C) {
        problem = "x " + dv::tensor_shape_to_string(x) + " is not a latent [W, H, T, " + std::to_string(C) + ", 1]";
    } else if (x.shape(4) != 1) {
        problem = "x " + dv::tensor_shape_to_string(x) + " holds a batch of " + std::to_string(x.shape(4)) +
                  "; one latent per call";
    } else if (x.shape(2) % config.patch_t != 0 || x.shape(1) % config.patch_h != 0 ||
               x.shape(0) % config.patch_w != 0) {
        problem = "x " + dv::tensor_shape_to_string(x) + ": frames, height and width must be multiples of the patch " +
                  std::to_string(config.patch_t) + " x " + std::to_string(config.patch_h) + " x " +
                  std::to_string(config.patch_w);
    } else if (timesteps.numel() != 1 || timesteps.dim() > 4) {
        problem = "timesteps " + dv::tensor_shape_to_string(timesteps) + " must hold the one timestep of the latent";
    } else if (context.numel() == 0) {
        // Comparing numel with the first two sizes forces a third dimension of 1: [text_dim, 10,
        // 2] holds twice text_dim x 10 values and is refused.
        problem = "the text conditioning is required; the evaluation has none";
    } else if (context.dim() > 3 || context.shape(0) != config.text_dim ||
               context.numel() != context.shape(0) * context.shape(1)) {
        problem = "context " + dv::tensor_shape_to_string(context) + " is not [" + std::to_string(config.text_dim) +
                  ", L, 1]";
    }
    if (!problem.empty()) {
        LOG_ERROR("lingbot_video: %s", problem.c_str());
        return {};
    }
    auto result = DADERunner::compute([&]() { return build_graph(x, timesteps, context); }, n_threads, false, false);
    // The result is brought back to x's five dimensions, so a caller can combine it with the
    // latent directly.
    return restore_trailing_singleton_dims(std::move(result), size_t(x.dim()));
}

// Relies on the checks in compute: it reads the text length from the context's second size without
// testing it.
dade_cgraph * LingBotVideoRunner::build_graph(const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                                              const dv::Tensor<float> & context) {
    dade_cgraph * gf   = new_graph_custom(65536);
    dade_tensor * x_in = make_optional_input(x);
    dade_tensor * t_in = make_optional_input(timesteps);
    dade_tensor * c_in = make_optional_input(context);
    const int64_t L    = c_in->ne[1];

    Rope::Embedding e;
    // ne runs from the fastest dimension, W, H, T, while position_ids takes T, H, W, hence the
    // reversed indices.
    e.ids    = position_ids(config, x_in->ne[2], x_in->ne[1], x_in->ne[0], L);
    // One theta entry is passed per rotary axis, all with the same value.
    e.values = Rope::embed_nd(e.ids, 1, std::vector<float>(config.axes_dim.size(), float(config.rope_theta)),
                              config.axes_dim, e.layout, &e.frequencies);
    dade_tensor * pe = rope_pe_input(std::move(e), config.head_dim, model.pe_vec);

    DADERunnerContext ctx = get_context(gf);
    dade_tensor *     out = model.forward(&ctx, x_in, t_in, c_in, pe);
    dade_build_forward_expand(gf, out);
    return gf;
}

} // namespace LingBotVideo
