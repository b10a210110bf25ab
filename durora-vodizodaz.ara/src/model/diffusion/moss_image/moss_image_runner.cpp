// The MOSS-Image runner: inputs checked, the four-axis rotary table and the
// sinusoidal timestep input made on the host, one graph built over
// Model::forward.
#include "model/diffusion/moss_image/moss_image_runner.h"

#include "core/log.h"

#include <cmath>
#include <utility>

namespace MOSSImage {

namespace {

// Validation runs before the configuration reaches the member initialiser list, so a rejected one
// throws out of the constructor before any Model is built from it.
MOSSImageConfig detected(const TensorStorageMap & map, const std::string & prefix) {
    MOSSImageConfig c = MOSSImageConfig::detect_from_weights(map, prefix);
    c.validate();
    return c;
}

} // namespace

MOSSImageRunner::MOSSImageRunner(dade_backend * backend, const TensorStorageMap & tensor_storage_map,
                                 const std::string & prefix_in, std::shared_ptr<DeviceResidencyManager> residency) :
    DiffusionModelRunner(backend, prefix_in, std::move(residency)),
    config(detected(tensor_storage_map, prefix_in)) {
    model = std::make_unique<Model>(config);
    model->init(params_ctx, tensor_storage_map, prefix_in);
}

MOSSImageRunner::~MOSSImageRunner() = default;

void MOSSImageRunner::get_param_tensors(std::map<std::string, dade_tensor *> & tensors, const std::string & p) {
    model->get_param_tensors(tensors, p);
}

// Image tokens come first, then text, and the rotary table keeps that row order. Axis 1 puts the
// whole image at L, one past the last text position L - 1. For W = 3, H = 2, L = 5 the centres are
// row0 = 0.5 and col0 = 1, so g = 4 (row 1, column 1) gives {0, 5, 0.5, 0}.
Rope::Ids MOSSImageRunner::position_ids(int64_t W, int64_t H, int64_t L) {
    Rope::Ids   ids;
    const float row0 = float(H - 1) * 0.5f, col0 = float(W - 1) * 0.5f;
    for (int64_t g = 0; g < W * H; ++g) {
        ids.push_back({ 0.0f, float(L), float(g / W) - row0, float(g % W) - col0 });
    }
    for (int64_t j = 0; j < L; ++j) {
        ids.push_back({ 0.0f, float(j), 0.0f, 0.0f });
    }
    return ids;
}

// Width 256 gives half = 128: v[0] is cos(t), v[128] is sin(t), and f_64 = 0.01. Angles are formed
// in double and narrowed only when stored. A width of 1 gives a single zero, and a negative one an
// empty vector.
std::vector<float> MOSSImageRunner::time_input(int64_t time_dim, float t) {
    std::vector<float> v(size_t(std::max<int64_t>(time_dim, 0)), 0.0f);
    if (time_dim > 1) {
        const int64_t half = time_dim / 2;
        for (int64_t i = 0; i < half; ++i) {
            const double f = std::pow(10000.0, -double(i) / double(half));
            const double a = double(t) * f;
            v[size_t(i)]        = float(std::cos(a));
            v[size_t(half + i)] = float(std::sin(a));
        }
    }
    return v;
}

dv::Tensor<float> MOSSImageRunner::compute(int n_threads, const DiffusionParams & params) {
    if (params.x == nullptr || params.timesteps == nullptr || params.context == nullptr || params.context->empty()) {
        LOG_ERROR("MOSS-Image requires latents, timesteps and text features");
        return {};
    }
    const dv::Tensor<float> & x = *params.x;
    const dv::Tensor<float> & context = *params.context;
    std::string               problem;
    // The empty test stands before the division, so a zero width or height never becomes a
    // divisor. The quotient is the size of what lies beyond the channels: [64, 64, 128, 2] gives 2
    // and is refused, as one image is built per graph.
    if (x.dim() < 3 || x.dim() > 4 || x.shape(2) != config.channels || x.numel() == 0 ||
        x.numel() / (x.shape(0) * x.shape(1) * config.channels) != 1) {
        problem = "x " + dv::tensor_shape_to_string(x) + " is not a latent [W, H, " + std::to_string(config.channels) +
                  ", 1]";
    } else if (params.timesteps->numel() == 0) {
        problem = "timesteps " + dv::tensor_shape_to_string(*params.timesteps) + " hold no value";
    } else if (context.dim() > 4 || context.shape(0) != config.text_dim ||
               context.numel() / config.text_dim != context.shape(1)) {
        problem = "text features " + dv::tensor_shape_to_string(context) + " are not [" +
                  std::to_string(config.text_dim) + ", L, 1]";
    }
    if (!problem.empty()) {
        LOG_ERROR("MOSS-Image: %s", problem.c_str());
        return {};
    }
    std::vector<int> skip;
    // Without a skip list in the extra parameters, skip stays empty and no block is left out.
    if (const SkipLayersExtra * extra = std::get_if<SkipLayersExtra>(&params.extra);
        extra != nullptr && extra->skip_layers != nullptr) {
        skip = *extra->skip_layers;
    }
    // Only the first timestep is read; further values are ignored.
    const float t      = params.timesteps->values()[0];
    auto        result = DADERunner::compute([&]() { return build_graph(x, t, context, skip); }, n_threads, false,
                                             false);
    return restore_trailing_singleton_dims(std::move(result), size_t(x.dim()));
}

dade_cgraph * MOSSImageRunner::build_graph(const dv::Tensor<float> & x, float t, const dv::Tensor<float> & context,
                                           const std::vector<int> & skip_layers) {
    dade_cgraph * gf   = new_graph_custom(65536);
    dade_tensor * x_in = make_optional_input(x);
    dade_tensor * c_in = make_optional_input(context);
    DADE_ASSERT(x_in->ne[3] == 1 && x_in->ne[2] == config.channels && c_in->ne[0] == config.text_dim);
    const int64_t W = x_in->ne[0], H = x_in->ne[1], L = c_in->ne[1];
    // The reshape needs exactly text_dim · L elements, which the shape test in compute has already
    // established.
    c_in            = dade_reshape_2d(compute_ctx, c_in, config.text_dim, L);

    // The four position axes share a head equally: head_dim 128 gives 32 each, or 16 rotation
    // pairs, and 4 · 16 matches the head_dim / 2 of pe.
    const int64_t   axis = config.head_dim / 4;
    Rope::Embedding e;
    e.batch_size = 1;
    e.positions.append_image(H, W, 1, 1.0f, 1.0f);
    // These indices name the slots where position_ids puts row and column, so both have to change
    // together.
    e.positions.regions.back().row_axis = 2;
    e.positions.regions.back().col_axis = 3;
    e.positions.token_count += L;
    e.ids    = position_ids(W, H, L);
    e.values = Rope::embed_nd(e.ids, 1, std::vector<float>(4, 10000.0f), std::vector<int32_t>(4, int32_t(axis)),
                              Rope::EmbedNDLayout::MATRIX_2X2, &e.frequencies);
    pe_vec   = finish_rope_pe(std::move(e));
    dade_tensor * pe = dade_new_tensor_4d(compute_ctx, DADE_TYPE_F32, 2, 2, config.head_dim / 2, W * H + L);
    // The upload receives a bare pointer, so the element counts must agree first. With W = H = 2,
    // L = 3 and head_dim 128, seven tokens of 256 floats make 1792.
    DADE_ASSERT(int64_t(pe_vec.size()) == dade_nelements(pe));
    set_backend_tensor_data(pe, pe_vec.data());

    time_vec              = time_input(config.time_dim, t);
    dade_tensor * time_in = dade_new_tensor_3d(compute_ctx, DADE_TYPE_F32, config.time_dim, 1, 1);
    set_backend_tensor_data(time_in, time_vec.data());

    DADERunnerContext ctx = get_context(gf);
    dade_tensor *     out = model->forward(&ctx, x_in, time_in, c_in, pe, skip_layers);
    dade_build_forward_expand(gf, out);
    return gf;
}

} // namespace MOSSImage
