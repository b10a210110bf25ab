// The Hunyuan video runner: detection at construction, the inputs checked
// before any graph, one graph over HunyuanVideoModel::forward.
#include "model/diffusion/hunyuan_video/hunyuan_video_runner.h"

#include "core/dade_extend.h"
#include "core/log.h"
#include "model/common/rope.h"

#include <utility>

namespace Hunyuan {

namespace {

// Reads an axis that t may not have: past the last dimension the extent counts as 1, so a 2-D [W,
// H] latent reads as T = 1 and C = 1. The refusal checks can then ask for T, C or a batch extent
// without testing the rank first.
int64_t extent(const dv::Tensor<float> & t, size_t i) {
    return size_t(t.dim()) > i ? t.shape(i) : 1;
}

// Tokens [width, L] or [width, L, 1].
bool tokens_of(const dv::Tensor<float> & t, int64_t width) {
    // The element count is tested first, so shape(0) is not read on an empty tensor. A 1-D [width]
    // tensor passes as a single token, since its missing axes read as 1.
    return t.numel() > 0 && t.dim() <= 3 && t.shape(0) == width && extent(t, 2) == 1;
}

} // namespace

// The configuration is detected while the members are initialised, because build() already needs
// it in the constructor body. A width check that fails there throws out of the constructor, so no
// half-built runner is left behind.
HunyuanVideoRunner::HunyuanVideoRunner(dade_backend * backend, const TensorStorageMap & tensor_storage_map,
                                       const std::string & prefix_in, ModelVersion v,
                                       std::shared_ptr<DeviceResidencyManager> residency) :
    DiffusionModelRunner(backend, prefix_in, std::move(residency)),
    config(HunyuanVideoConfig::detect_from_weights(tensor_storage_map, prefix_in)),
    version(v) {
    build(tensor_storage_map, prefix_in);
}

// Takes the configuration as given, with no detection from the weights; version keeps its default
// from the class.
HunyuanVideoRunner::HunyuanVideoRunner(dade_backend * backend, const TensorStorageMap & tensor_storage_map,
                                       const std::string & prefix_in, const HunyuanVideoConfig & c,
                                       std::shared_ptr<DeviceResidencyManager> residency) :
    DiffusionModelRunner(backend, prefix_in, std::move(residency)),
    config(c) {
    build(tensor_storage_map, prefix_in);
}

HunyuanVideoRunner::~HunyuanVideoRunner() = default;

// The order matters: HunyuanVideoModel requires a validated configuration, and init() can only
// declare the parameters in params_ctx once the block tree exists.
void HunyuanVideoRunner::build(const TensorStorageMap & tensor_storage_map, const std::string & prefix_in) {
    config.validate();
    LOG_INFO("HunyuanVideo blocks: %d double, %d single", config.depth, config.depth_single);
    model = std::make_unique<HunyuanVideoModel>(config);
    model->init(params_ctx, tensor_storage_map, prefix_in);
}

// The names are formed with the caller's prefix p, which need not be the one given to build().
void HunyuanVideoRunner::get_param_tensors(std::map<std::string, dade_tensor *> & tensors, const std::string & p) {
    model->get_param_tensors(tensors, p);
}

// Unpacks the generic parameters for the typed overload. The three required pointers are checked
// here because they are dereferenced below; an optional pointer that is null becomes an empty
// tensor instead.
dv::Tensor<float> HunyuanVideoRunner::compute(int n_threads, const DiffusionParams & params) {
    if (params.x == nullptr || params.timesteps == nullptr || params.context == nullptr) {
        LOG_ERROR("hunyuan_video: diffusion_params.x, timesteps and context != nullptr failed");
        return {};
    }
    // get_if gives null when the variant holds another model's record, so an evaluation prepared
    // for a different model ends here with an empty result.
    const HunyuanVideoExtra * extra = std::get_if<HunyuanVideoExtra>(&params.extra);
    if (extra == nullptr) {
        LOG_ERROR("hunyuan_video: extra != nullptr failed: the evaluation carries no Hunyuan video side inputs");
        return {};
    }
    // Static, because the lambda returns a reference to it that must stay valid during the call
    // below.
    static const dv::Tensor<float> kEmpty;
    auto or_empty = [](const dv::Tensor<float> * t) -> const dv::Tensor<float> & { return t ? *t : kEmpty; };
    // Two fields are called c_vector: the one in params is the pooled vector, the one in extra
    // holds the vision tokens. The typed overload takes tensors of one type throughout, so a
    // swapped pair would still compile.
    return compute(n_threads, *params.x, *params.timesteps, *params.context, or_empty(params.c_concat),
                   or_empty(params.c_vector), or_empty(extra->guidance), or_empty(extra->extra_context),
                   or_empty(extra->c_vector), or_empty(extra->next_sigma));
}

// Returns the text of the first check that fails, or an empty string when the inputs fit. Later
// checks rely on earlier ones: the concat comparison reads x.shape(0) only after x is known to be
// non-empty.
std::string HunyuanVideoRunner::refusal(const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                                        const dv::Tensor<float> & context, const dv::Tensor<float> & concat,
                                        const dv::Tensor<float> & vector, const dv::Tensor<float> & byt5,
                                        const dv::Tensor<float> & vision) const {
    const std::string out = std::to_string(config.out_channels), in = std::to_string(config.in_channels);
    if (x.numel() == 0 || x.dim() < 1 || x.dim() > 5 || (x.dim() == 5 && x.shape(4) != 1)) {
        return "x " + dv::tensor_shape_to_string(x) +
               " is not a latent video [W, H, T, C] (a fifth extent of 1 allowed)";
    }
    // x must bring exactly the channels the model predicts, not the larger number it reads; the
    // rest comes from the concat latent or from padding in build_graph.
    if (extent(x, 3) != config.out_channels) {
        return "x " + dv::tensor_shape_to_string(x) + ": x->ne[3] == config.out_channels failed (" + out + ")";
    }
    if (concat.numel() > 0) {
        if (concat.dim() > 5 || extent(concat, 0) != x.shape(0) || extent(concat, 1) != extent(x, 1) ||
            extent(concat, 2) != extent(x, 2) || extent(concat, 4) != 1) {
            return "concat latent " + dv::tensor_shape_to_string(concat) + " does not share x " +
                   dv::tensor_shape_to_string(x) + "'s W, H and T";
        }
        // With 32 output and 65 input channels, a concat latent of 33 channels fills the input
        // exactly and one of 34 is refused. Fewer are accepted, because build_graph pads the
        // remainder.
        if (extent(x, 3) + extent(concat, 3) > config.in_channels) {
            return "x " + dv::tensor_shape_to_string(x) + " with the concat latent " +
                   dv::tensor_shape_to_string(concat) + ": x->ne[3] <= config.in_channels failed (" + in + ")";
        }
    }
    if (timesteps.numel() != 1) {
        return "timesteps " + dv::tensor_shape_to_string(timesteps) + " must hold the one timestep of the clip";
    }
    if (!tokens_of(context, config.context_in_dim)) {
        return "context " + dv::tensor_shape_to_string(context) + " is not the text tokens [" +
               std::to_string(config.context_in_dim) + ", L, 1]";
    }
    // Checked only if the model has a vector input and a vector was given; leaving it out is
    // allowed.
    if (config.vec_in_dim > 0 && vector.numel() > 0 && vector.numel() != config.vec_in_dim) {
        return "the pooled vector " + dv::tensor_shape_to_string(vector) + " is not [" +
               std::to_string(config.vec_in_dim) + "]";
    }
    // Tokens for an embedder the model lacks are ignored rather than refused, matching
    // build_graph, which makes no input for them.
    if (model->takes_byt5() && byt5.numel() > 0 && !tokens_of(byt5, 1472)) {
        return "the ByT5 tokens " + dv::tensor_shape_to_string(byt5) + " are not [1472, L, 1]";
    }
    if (model->takes_vision() && vision.numel() > 0 && !tokens_of(vision, config.vision_in_dim)) {
        return "the vision tokens " + dv::tensor_shape_to_string(vision) + " are not [" +
               std::to_string(config.vision_in_dim) + ", L, 1]";
    }
    return "";
}

dv::Tensor<float> HunyuanVideoRunner::compute(int n_threads, const dv::Tensor<float> & x,
                                              const dv::Tensor<float> & timesteps, const dv::Tensor<float> & context,
                                              const dv::Tensor<float> & concat, const dv::Tensor<float> & vector,
                                              const dv::Tensor<float> & guidance, const dv::Tensor<float> & byt5,
                                              const dv::Tensor<float> & vision, const dv::Tensor<float> & timestep_r) {
    const std::string problem = refusal(x, timesteps, context, concat, vector, byt5, vision);
    if (!problem.empty()) {
        LOG_ERROR("hunyuan_video: %s", problem.c_str());
        return {};
    }
    auto result = DADERunner::compute(
        [&]() { return build_graph(x, timesteps, context, concat, vector, guidance, byt5, vision, timestep_r); },
        n_threads, false, false);
    // x's own rank is passed on so that trailing extents of 1, such as the fifth of a 5-D latent,
    // can be restored in the result.
    return restore_trailing_singleton_dims(std::move(result), size_t(x.dim()));
}

dade_cgraph * HunyuanVideoRunner::build_graph(const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                                              const dv::Tensor<float> & context, const dv::Tensor<float> & concat,
                                              const dv::Tensor<float> & vector, const dv::Tensor<float> & guidance,
                                              const dv::Tensor<float> & byt5, const dv::Tensor<float> & vision,
                                              const dv::Tensor<float> & timestep_r) {
    dade_cgraph * gf   = new_graph_custom(65536);
    dade_tensor * x_in = make_optional_input(x);
    dade_tensor * t_in = make_optional_input(timesteps);
    dade_tensor * c_in = make_optional_input(context);
    dade_tensor * cc   = make_optional_input(concat);
    dade_tensor * vec  = make_optional_input(vector);
    dade_tensor * g    = make_optional_input(guidance);
    // A null here keeps these tokens out of both the forward pass and the position count L_txt
    // below; the two must agree.
    dade_tensor * b    = model->takes_byt5() ? make_optional_input(byt5) : nullptr;
    dade_tensor * v    = model->takes_vision() ? make_optional_input(vision) : nullptr;
    dade_tensor * tr   = make_optional_input(timestep_r);
    // Joined along the channel axis before the padding, so the zeros fill only what the concat
    // latent leaves open.
    if (cc != nullptr) {
        x_in = dade_concat(compute_ctx, x_in, cc, 3);
    }
    if (x_in->ne[3] < config.in_channels) {
        // a call without the condition channels feeds zeros into them
        x_in = dade_ext_pad(compute_ctx, x_in, 0, 0, 0, int(config.in_channels - x_in->ne[3]), false, false);
    }
    // one text position for every conditioning token that joins the
    // sequence (tokens of an embedder the model lacks never do)
    int64_t L_txt = c_in->ne[1] + (b != nullptr ? b->ne[1] : 0) + (v != nullptr ? v->ne[1] : 0);
    const auto [pt, ph, pw] = config.patch_size;
    // Conditioning tokens all sit at position (0, 0, 0), so only their number matters here, not
    // their order among themselves.
    const Rope::Ids txt(size_t(L_txt), std::vector<float>(3, 0.0f));
    // The extents go in as frames, rows, columns, the reverse of the tensor's W, H, T order, to
    // match patch_size.
    const Rope::Ids img = Rope::gen_vid_ids(int(x_in->ne[2]), int(x_in->ne[1]), int(x_in->ne[0]), pt, ph, pw, 1, 0,
                                            false, nullptr);
    pe_vec = Rope::embed_nd(Rope::concat_ids(txt, img, 1), 1, std::vector<float>(3, config.theta), config.axes_dim);
    // Each position takes a 2x2 matrix per pair of rotary dimensions. With axes_dim_sum 128 that
    // is 64 matrices or 256 floats, so 25600 floats give 25600 / 128 / 2 = 100 positions.
    dade_tensor * pe = dade_new_tensor_4d(compute_ctx, DADE_TYPE_F32, 2, 2, config.axes_dim_sum / 2,
                                          int64_t(pe_vec.size()) / config.axes_dim_sum / 2);
    set_backend_tensor_data(pe, pe_vec.data());
    DADERunnerContext ctx = get_context(gf);
    // The argument order differs from this method's own: pe follows the context, and guidance
    // comes before the vector.
    dade_tensor *     out = model->forward(&ctx, x_in, t_in, c_in, pe, g, vec, b, v, tr);
    dade_build_forward_expand(gf, out);
    return gf;
}

} // namespace Hunyuan
