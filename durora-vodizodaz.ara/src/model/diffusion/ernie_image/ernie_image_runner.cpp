// The Ernie-Image runner: inputs checked, the position ids of image and
// text tokens made, one graph built over ErnieImageModel::forward.
#include "model/diffusion/ernie_image/ernie_image_runner.h"

#include "core/log.h"

#include <utility>

namespace ErnieImage {

namespace {

// Evaluates the transformer for one latent, one timestep and one prompt context per call. The
// constructor takes its configuration from the weights through detected, whose three checks run in
// order, so unfit weights throw before the model is made. The compute overload for DiffusionParams
// resolves the pointers and hands on to the typed overload, which refuses misfit shapes and then
// lets DADERunner::compute call build_graph. That step fills pe_vec, the state shared between the
// host side and the graph.
ErnieImageConfig detected(const TensorStorageMap & map, const std::string & prefix) {
    ErnieImageConfig c = ErnieImageConfig::detect_from_weights(map, prefix);
    c.validate();
    require_layer_weights(c, map, prefix);
    return c;
}

} // namespace

ErnieImageRunner::ErnieImageRunner(dade_backend * backend, const TensorStorageMap & tensor_storage_map,
                                   const std::string & prefix_in, std::shared_ptr<DeviceResidencyManager> residency) :
    DiffusionModelRunner(backend, prefix_in, std::move(residency)),
    config(detected(tensor_storage_map, prefix_in)) {
    // config is already detected and checked here, because member initialisers run before the
    // body.
    model = std::make_unique<ErnieImageModel>(config);
    model->init(params_ctx, tensor_storage_map, prefix_in);
}

ErnieImageRunner::~ErnieImageRunner() = default;

void ErnieImageRunner::get_param_tensors(std::map<std::string, dade_tensor *> & tensors, const std::string & p) {
    model->get_param_tensors(tensors, p);
}

Rope::Ids ErnieImageRunner::position_ids(int64_t h_len, int64_t w_len, int64_t L, int bs) {
    Rope::Ids img, txt;
    for (int b = 0; b < bs; ++b) {
        for (int64_t i = 0; i < h_len; ++i) {
            for (int64_t j = 0; j < w_len; ++j) {
                // Text tokens take 0 to L - 1 on the first axis, so the image at L sits one step
                // past the last of them. With L = 5 and a 2 x 3 grid the image ids run from (5, 0,
                // 0) to (5, 1, 2).
                img.push_back({ float(L), float(i), float(j) });
            }
        }
        for (int64_t j = 0; j < L; ++j) {
            txt.push_back({ float(j), 0.0f, 0.0f });
        }
    }
    return Rope::concat_ids(img, txt, bs);
}

dv::Tensor<float> ErnieImageRunner::compute(int n_threads, const DiffusionParams & params) {
    if (params.x == nullptr || params.timesteps == nullptr) {
        LOG_ERROR("ernie_image: diffusion_params.x != nullptr && diffusion_params.timesteps != nullptr failed");
        return {};
    }
    // A null context becomes an empty tensor, so the typed overload refuses it with its own
    // message.
    static const dv::Tensor<float> kEmpty;
    return compute(n_threads, *params.x, *params.timesteps, params.context ? *params.context : kEmpty);
}

dv::Tensor<float> ErnieImageRunner::compute(int n_threads, const dv::Tensor<float> & x,
                                            const dv::Tensor<float> & timesteps, const dv::Tensor<float> & context) {
    const int64_t C = config.in_channels, p = config.patch_size, width = config.text_in_dim;
    std::string   problem;
    // The order of the tests matters: once the element count is known to be non-zero, the
    // divisions below cannot meet a zero side.
    if (x.numel() == 0 || x.dim() < 3 || x.dim() > 4 || x.shape(2) != C) {
        problem = "x " + dv::tensor_shape_to_string(x) + " is not a latent [W, H, " + std::to_string(C) + ", 1]";
    } else if (x.numel() / (x.shape(0) * x.shape(1) * C) != 1) {
        problem = "x " + dv::tensor_shape_to_string(x) + ": x->ne[3] == 1 failed (one image per call)";
    } else if (x.shape(0) % p != 0 || x.shape(1) % p != 0) {
        problem = "x " + dv::tensor_shape_to_string(x) + ": its sides are not whole patches of " + std::to_string(p);
    } else if (timesteps.numel() != 1 || timesteps.dim() > 4) {
        problem = "timesteps " + dv::tensor_shape_to_string(timesteps) + " must hold the one timestep of the image";
    } else if (context.numel() == 0 || context.dim() > 4) {
        problem = "the prompt context is required: !context_tensor.empty() failed";
    } else if (context.shape(0) != width || context.numel() / width != context.shape(1)) {
        problem = "context " + dv::tensor_shape_to_string(context) + " is not [" + std::to_string(width) + ", L, 1]";
    }
    if (!problem.empty()) {
        LOG_ERROR("ernie_image: %s", problem.c_str());
        return {};
    }
    auto result =
        DADERunner::compute([&]() { return build_graph(x, timesteps, context); }, n_threads, false, false);
    return restore_trailing_singleton_dims(std::move(result), size_t(x.dim()));
}

dade_cgraph * ErnieImageRunner::build_graph(const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                                            const dv::Tensor<float> & context) {
    dade_cgraph * gf   = new_graph_custom(40960);
    dade_tensor * x_in = make_optional_input(x);
    dade_tensor * t_in = make_optional_input(timesteps);
    DADE_ASSERT(x_in->ne[3] == 1);
    DADE_ASSERT(!context.empty());
    dade_tensor * c_in = make_optional_input(context);

    const int     p     = config.patch_size;
    const int64_t L     = c_in->ne[1];
    const int64_t h_len = x_in->ne[1] / p, w_len = x_in->ne[0] / p;
    const int     bs    = int(x_in->ne[3]);

    Rope::Embedding e;
    e.batch_size = bs;
    e.layout     = Rope::EmbedNDLayout::COS_SIN_TABLES;
    e.positions.append_image(h_len, w_len, 1, 1.0f, 1.0f);
    // append_image is told only of the image grid, so the text tokens are added to the count by
    // hand.
    e.positions.token_count += L;
    e.ids    = position_ids(h_len, w_len, L, bs);
    e.values = Rope::embed_nd(e.ids, bs, std::vector<float>(3, float(config.rope_theta)), config.axes_dim, e.layout,
                              &e.frequencies);
    pe_vec   = finish_rope_pe(std::move(e));
    // The token count is derived from the table: at rot_dim 128, 3092 tokens make 791552 floats,
    // and dividing by 128 and by 2 gives 3092 again.
    dade_tensor * pe = dade_new_tensor_4d(compute_ctx, DADE_TYPE_F32, config.rot_dim, 1,
                                          int64_t(pe_vec.size()) / config.rot_dim / 2, 2);
    set_backend_tensor_data(pe, pe_vec.data());

    DADERunnerContext ctx = get_context(gf);
    dade_tensor *     out = model->forward(&ctx, x_in, t_in, c_in, pe);
    dade_build_forward_expand(gf, out);
    return gf;
}

} // namespace ErnieImage
