// The Anima runner: the network built and declared under ".net", inputs
// checked on the host, the image and adapter rotary tables made, one graph
// built over the network.
#include "model/diffusion/anima/anima_runner.h"

#include "core/log.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace Anima {

namespace {

// The width of one adapter head. The tables below are built for it, and the constructor refuses an
// adapter whose heads are of another width.
constexpr int   kAdapterRopeDim   = 64;
constexpr float kAdapterRopeTheta = 10000.0f;

// Lets the initialiser list validate the configuration, so a bad one throws before the network is
// created.
AnimaConfig checked(AnimaConfig c) {
    c.validate();
    return c;
}

int64_t batch_of(const dv::Tensor<float> & t) {
    // The product of all dimensions past the third: 1 for a three-dimensional latent, and the
    // batch for [W, H, C, N]. The first three must be non-zero, which latent_problem checks before
    // calling.
    return t.numel() / (t.shape(0) * t.shape(1) * t.shape(2));
}

} // namespace

// Reads the block count under the same ".net" prefix that the main constructor declares the
// network with; two different prefixes would leave the count at its default.
AnimaRunner::AnimaRunner(dade_backend * backend, const TensorStorageMap & map, const std::string & prefix_in,
                         std::shared_ptr<DeviceResidencyManager> residency) :
    AnimaRunner(backend, map, prefix_in, std::move(residency),
                AnimaConfig::detect_from_weights(map, prefix_in + ".net")) {}

AnimaRunner::AnimaRunner(dade_backend * backend, const TensorStorageMap & map, const std::string & prefix_in,
                         std::shared_ptr<DeviceResidencyManager> residency, AnimaConfig config_in,
                         AdapterConfig adapter_in) :
    DiffusionModelRunner(backend, prefix_in, std::move(residency)),
    config(checked(std::move(config_in))),
    adapter(adapter_in) {
    // The head count is tested first because the next two conditions divide by it. The adapter's
    // output becomes the cross-attention's context, hence target_dim must equal context_dim. By
    // default 1024 / 16 gives the required 64.
    if (adapter.num_heads < 1 || adapter.model_dim % adapter.num_heads != 0 ||
        adapter.model_dim / adapter.num_heads != kAdapterRopeDim || adapter.target_dim != config.context_dim ||
        adapter.num_layers < 1) {
        throw std::runtime_error("anima: the adapter's model_dim " + std::to_string(adapter.model_dim) + " over " +
                                 std::to_string(adapter.num_heads) + " heads must give heads of 64 and its target_dim " +
                                 std::to_string(adapter.target_dim) + " must equal context_dim " +
                                 std::to_string(config.context_dim));
    }
    net = std::make_unique<AnimaNet>(config, adapter);
    // Declares the tensors in params_ctx, so config and adapter have to be settled by now; later
    // changes to them would not resize the network.
    net->init(params_ctx, map, prefix_in + ".net");
}

AnimaRunner::~AnimaRunner() = default;

void AnimaRunner::get_param_tensors(std::map<std::string, dade_tensor *> & tensors, const std::string & p) {
    net->get_param_tensors(tensors, p + ".net");
}

dv::Tensor<float> AnimaRunner::compute(int n_threads, const DiffusionParams & params) {
    // Failures of a call are logged and answered with an empty tensor rather than thrown, unlike
    // those of the constructor.
    if (params.x == nullptr || params.timesteps == nullptr) {
        LOG_ERROR("anima: diffusion_params.x != nullptr && diffusion_params.timesteps != nullptr failed");
        return {};
    }
    // Yields null when the variant holds another alternative, so a mismatched call is refused
    // instead of misread.
    const AnimaExtra * extra = std::get_if<AnimaExtra>(&params.extra);
    if (extra == nullptr) {
        LOG_ERROR("anima: extra != nullptr failed (the evaluation carries another family's side inputs)");
        return {};
    }
    // Empty objects take the place of absent inputs, so the overload below works on references and
    // tests numel() instead of null pointers.
    static const dv::Tensor<float>              kEmpty;
    static const dv::Tensor<int>                kNoIds;
    static const std::vector<dv::Tensor<float>> kNoRefs;
    // References are used only if they are present and the parameters also ask for them to reach
    // the network.
    const bool refs = params.ref_image_params.pass_to_dit && params.ref_latents != nullptr;
    return compute(n_threads, *params.x, *params.timesteps, params.context ? *params.context : kEmpty,
                   extra->aux_ids ? *extra->aux_ids : kNoIds, extra->aux_values ? *extra->aux_values : kEmpty,
                   refs ? *params.ref_latents : kNoRefs, params.ref_image_params);
}

dv::Tensor<float> AnimaRunner::compute(int n_threads, const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                                       const dv::Tensor<float> & context, const dv::Tensor<int> & ids,
                                       const dv::Tensor<float> & weights,
                                       const std::vector<dv::Tensor<float>> & ref_latents, const RefImageParams &) {
    const std::string C = std::to_string(config.in_channels);
    // Returns an empty string for a usable latent and otherwise the reason. It serves x and each
    // reference, with the name passed in as what.
    auto latent_problem = [&](const std::string & what, const dv::Tensor<float> & t) -> std::string {
        if (t.dim() == 5) {
            return what + " " + dv::tensor_shape_to_string(t) +
                   " is five-dimensional; the model takes one latent [W, H, " + C + ", 1]";
        }
        // The order matters: emptiness and the number of dimensions are settled before shape(2) is
        // read and before batch_of divides by the first three sizes.
        if (t.numel() == 0 || t.dim() < 3 || t.dim() > 4 || t.shape(2) != config.in_channels) {
            return what + " " + dv::tensor_shape_to_string(t) + " is not a latent [W, H, " + C + ", 1]";
        }
        if (batch_of(t) != 1) {
            return what + " " + dv::tensor_shape_to_string(t) + ": x->ne[3] == 1 failed (one latent per call)";
        }
        return "";
    };
    std::string problem = latent_problem("x", x);
    // Every check from here on runs only while problem is empty, so the first fault is the one
    // reported and later checks can count on the earlier ones.
    if (problem.empty() && (timesteps.numel() != 1 || timesteps.dim() > 4)) {
        problem = "timesteps " + dv::tensor_shape_to_string(timesteps) + " must hold the one timestep of the latent";
    }
    // With ids the context is the adapter's source, without them it goes straight to the
    // cross-attention, so the width expected of it depends on ids.
    const int64_t width = ids.numel() > 0 ? adapter.source_dim : config.context_dim;
    // Comparing the quotient with shape(1) forces any third dimension to be 1: [1024, 77, 1] gives
    // 78848 / 1024 = 77 and passes, while [1024, 77, 2] gives 154 and fails.
    if (problem.empty() && context.numel() > 0 &&
        (context.dim() > 3 || context.shape(0) != width || context.numel() / width != context.shape(1))) {
        problem = "context " + dv::tensor_shape_to_string(context) + " is not [" + std::to_string(width) + ", L, 1]";
    }
    if (problem.empty() && context.numel() == 0 && ids.numel() > 0) {
        // the adapter's keys come from the hidden states
        problem = "target ids " + dv::tensor_shape_to_string(ids) +
                  " came without a context: the adapter needs the hidden states";
    }
    if (problem.empty() && context.numel() == 0 && config.hidden_size != config.context_dim) {
        // without a context the cross-attention would read the image tokens,
        // which are hidden_size wide where it takes context_dim
        problem = "no context: the cross-attention takes context_dim " + std::to_string(config.context_dim) +
                  " and the image tokens are hidden_size " + std::to_string(config.hidden_size) + " wide";
    }
    if (problem.empty() && ids.numel() > 0 && (ids.dim() > 2 || ids.numel() != ids.shape(0))) {
        problem = "target ids " + dv::tensor_shape_to_string(ids) + " are not [n] or [n, 1]";
    }
    // Each id picks a row of the adapter's embedding, and the network leaves the range check to
    // its caller. The largest id accepted is 32127.
    for (int64_t i = 0; problem.empty() && i < ids.numel(); ++i) {
        const int id = ids.data()[i];
        if (id < 0 || id >= ADAPTER_VOCAB) {
            problem = "target id " + std::to_string(id) + " at " + std::to_string(i) +
                      " lies outside the adapter's vocabulary 0 .. " + std::to_string(ADAPTER_VOCAB - 1);
        }
    }
    // Also refuses weights that come without ids, since any positive count differs from 0.
    if (problem.empty() && weights.numel() > 0 && weights.numel() != ids.numel()) {
        problem = "target weights " + dv::tensor_shape_to_string(weights) + " hold " + std::to_string(weights.numel()) +
                  " values for " + std::to_string(ids.numel()) + " target ids; one weight per id";
    }
    // References go through the same test as x but are not compared with it, so their width and
    // height may differ.
    for (size_t i = 0; problem.empty() && i < ref_latents.size(); ++i) {
        problem = latent_problem("reference latent " + std::to_string(i), ref_latents[i]);
    }
    if (!problem.empty()) {
        LOG_ERROR("anima: %s", problem.c_str());
        return {};
    }
    // The graph is made inside the callback, after all checks have passed, so build_graph can rely
    // on the shapes without testing them again.
    auto result = DADERunner::compute(
        [&]() { return build_graph(x, timesteps, context, ids, weights, ref_latents); }, n_threads, false, false);
    return restore_trailing_singleton_dims(std::move(result), size_t(x.dim()));
}

dade_cgraph * AnimaRunner::build_graph(const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                                       const dv::Tensor<float> & context, const dv::Tensor<int> & ids,
                                       const dv::Tensor<float> & weights,
                                       const std::vector<dv::Tensor<float>> & ref_latents) {
    // An empty tensor yields a null input, which the test of i_in below and the null checks in the
    // network depend on.
    dade_tensor * x_in = make_optional_input(x);
    dade_tensor * t_in = make_optional_input(timesteps);
    dade_tensor * c_in = make_optional_input(context);
    dade_tensor * i_in = make_optional_input(ids);
    dade_tensor * w_in = make_optional_input(weights);
    std::vector<dade_tensor *> refs;
    for (const dv::Tensor<float> & r : ref_latents) {
        refs.push_back(make_optional_input(r));
    }
    DADE_ASSERT(x_in->ne[3] == 1);
    dade_cgraph * gf = new_graph_custom(65536);

    const int p = config.patch_size;
    const int H = int(x_in->ne[1]), W = int(x_in->ne[0]);
    // Rounded up as the network pads the latent, so that the table has a row for each of its
    // tokens: H = 65 with p = 2 gives 66, or 33 rows of patches.
    const int Hp = H + (p - H % p) % p, Wp = W + (p - W % p) % p;
    const std::vector<int> axes(config.axes_dim.begin(), config.axes_dim.end());
    Rope::Embedding e = gen_anima_image_pe_vec(1, Hp, Wp, p, config.theta, axes, 4.0f, 4.0f, 1.0f, refs);
    dade_tensor *   pe = rope_pe_input(std::move(e), config.head_dim, image_pe_vec);

    dade_tensor * pe_target = nullptr;
    dade_tensor * pe_source = nullptr;
    if (i_in != nullptr) {
        // One position per id for the target and one per hidden state for the source. c_in cannot
        // be null here, as compute refuses ids that come without a context.
        target_pe_vec = gen_1d_rope_pe_vec(i_in->ne[0], kAdapterRopeDim, kAdapterRopeTheta);
        source_pe_vec = gen_1d_rope_pe_vec(c_in->ne[1], kAdapterRopeDim, kAdapterRopeTheta);
        auto table = [&](std::vector<float> & v) {
            const int64_t q = kAdapterRopeDim / 2;
            // Each position takes 2·2·32 = 128 floats, so the last dimension works out as the
            // number of positions: 9856 values make 77.
            dade_tensor * t = dade_new_tensor_4d(compute_ctx, DADE_TYPE_F32, 2, 2, q, int64_t(v.size()) / (4 * q));
            // The values live in members rather than locals, so the pointer handed over stays
            // valid after build_graph returns and the graph is run.
            set_backend_tensor_data(t, v.data());
            return t;
        };
        pe_target = table(target_pe_vec);
        pe_source = table(source_pe_vec);
    }
    DADERunnerContext ctx = get_context(gf);
    dade_tensor * out = net->forward(&ctx, x_in, t_in, c_in, pe, i_in, w_in, pe_target, pe_source, refs);
    dade_build_forward_expand(gf, out);
    return gf;
}

Rope::Embedding AnimaRunner::gen_anima_image_pe_vec(int bs, int h, int w, int p, int theta,
                                                    const std::vector<int> & axes_dim, float h_ratio, float w_ratio,
                                                    float t_ratio, const std::vector<dade_tensor *> & refs) {
    Rope::Embedding e;
    e.batch_size = bs;
    e.ids = Rope::gen_flux_ids(h, w, p, bs, int(axes_dim.size()), 0, {}, refs, Rope::RefIndexMode::FIXED, 1.0f, false,
                               &e.positions);
    // In the order of the table's axes: image index, row, column.
    const float ratios[3] = { t_ratio, h_ratio, w_ratio };
    std::vector<float> thetas;
    for (size_t k = 0; k < axes_dim.size(); ++k) {
        float      factor = 1.0f;
        const int  d      = axes_dim[k];
        const float r     = k < 3 ? ratios[k] : 1.0f;
        // A width of 2 would divide by zero below, and a ratio of 1 needs no change, so both keep
        // the factor 1.
        if (r != 1.0f && d >= 3) {
            // Raising theta this way slows the axis's slowest pair by exactly r, as its frequency
            // is theta to the power -(d - 2)/d, and leaves the fastest pair as it was. For r = 4
            // and d = 42 the factor is 4^1.05, about 4.29, so a theta of 10000 becomes about
            // 42871.
            factor = powf(r, float(d) / float(d - 2));
        }
        thetas.push_back(factor * float(theta));
    }
    const std::vector<int32_t> dims(axes_dim.begin(), axes_dim.end());
    e.values = Rope::embed_nd(e.ids, bs, thetas, dims, e.layout, &e.frequencies);
    return e;
}

// Numbers the positions 0 .. n - 1 and lays the rows of the table end to end, 2·dim floats for
// each position. A count of zero or less gives an empty vector.
std::vector<float> AnimaRunner::gen_1d_rope_pe_vec(int64_t n, int dim, float theta) {
    std::vector<float> positions;
    for (int64_t i = 0; i < n; ++i) {
        positions.push_back(float(i));
    }
    const Rope::Ids    rows = Rope::rope(positions, Rope::rope_frequencies(dim, theta));
    std::vector<float> out;
    // The clamp keeps a negative n from turning into a huge unsigned size.
    out.reserve(size_t(std::max<int64_t>(n, 0)) * size_t(dim) * 2);
    for (const std::vector<float> & r : rows) {
        out.insert(out.end(), r.begin(), r.end());
    }
    return out;
}

} // namespace Anima
