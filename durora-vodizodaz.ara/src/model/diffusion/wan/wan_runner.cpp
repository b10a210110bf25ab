// The WAN runner: the variant resolved at construction, the inputs checked
// before any graph, the rotary table of the video (and of a speech model's
// reference frames) made on the host, one graph over Wan::forward.
#include "model/diffusion/wan/wan_runner.h"

#include "core/log.h"

#include <utility>

namespace Rope {

// Runs one evaluation of the video transformer and hands back a tensor of x's rank. The
// DiffusionParams overload unpacks optional pointers into references and calls the typed overload,
// which asks refusal for a problem and, if there is none, gives build_graph to the base runner as
// a callback. The constructors must settle config before build, because the model is made from it
// and the later checks compare against it. build_graph refills pe_vec, which has to stay unchanged
// until the graph has run.
std::vector<float> gen_wan_pe(int T, int H, int W, int pt, int ph, int pw, int theta,
                              const std::vector<int32_t> & axes_dim, int t_offset) {
    const Ids ids = gen_vid_ids(T, H, W, pt, ph, pw, 1, t_offset, false, nullptr);
    return embed_nd(ids, 1, std::vector<float>(axes_dim.size(), float(theta)), axes_dim);
}

} // namespace Rope

namespace WAN {

namespace {

// A missing trailing extent counts as 1, so a latent [W, H, T] reads as having one channel and the
// shape checks need no case per rank.
int64_t extent(const dv::Tensor<float> & t, size_t i) {
    return size_t(t.dim()) > i ? t.shape(i) : 1;
}

// Whether t is [a, b, c, d] with every further extent 1.
bool is_4d(const dv::Tensor<float> & t) {
    // Ranks below four pass as well, because extent fills the missing ones with 1; an empty tensor
    // never passes.
    if (t.numel() == 0 || t.dim() < 1 || t.dim() > 5) {
        return false;
    }
    return t.dim() < 5 || t.shape(4) == 1;
}

} // namespace

WanRunner::WanRunner(dade_backend * backend, const TensorStorageMap & tensor_storage_map, const std::string & prefix_in,
                     ModelVersion version, std::shared_ptr<DeviceResidencyManager> residency) :
    DiffusionModelRunner(backend, prefix_in, std::move(residency)),
    config(WanConfig::detect_from_weights(tensor_storage_map, prefix_in)) {
    // Needs the config detected in the initializer list; until this assignment desc holds its
    // default "wan".
    desc = resolve_variant(config, version, &tensor_storage_map, prefix_in);
    build(tensor_storage_map, prefix_in);
}

// Skips both detection and resolve_variant, so config and description are taken as given; the
// stored tensors still reach the model through build.
WanRunner::WanRunner(dade_backend * backend, const TensorStorageMap & tensor_storage_map, const std::string & prefix_in,
                     const WanConfig & c, const std::string & d, std::shared_ptr<DeviceResidencyManager> residency) :
    DiffusionModelRunner(backend, prefix_in, std::move(residency)),
    desc(d),
    config(c) {
    build(tensor_storage_map, prefix_in);
}

WanRunner::~WanRunner() = default;

// Shared end of both constructors. The order matters: validate comes before Wan is constructed
// from config, and init needs the constructed model to create its parameters in params_ctx.
void WanRunner::build(const TensorStorageMap & tensor_storage_map, const std::string & prefix_in) {
    config.validate();
    model = std::make_unique<Wan>(config);
    model->init(params_ctx, tensor_storage_map, prefix_in);
}

void WanRunner::get_param_tensors(std::map<std::string, dade_tensor *> & tensors, const std::string & p) {
    model->get_param_tensors(tensors, p);
}

dv::Tensor<float> WanRunner::compute(int n_threads, const DiffusionParams & params) {
    if (params.x == nullptr || params.timesteps == nullptr) {
        LOG_ERROR("%s: diffusion_params.x != nullptr && diffusion_params.timesteps != nullptr failed", desc.c_str());
        return {};
    }
    // get_if yields null when the variant holds another model's record, so a mismatched caller
    // gets an error line and an empty result instead of an exception.
    const WanExtra * extra = std::get_if<WanExtra>(&params.extra);
    if (extra == nullptr) {
        LOG_ERROR("%s: extra != nullptr failed: the evaluation carries no WAN side inputs", desc.c_str());
        return {};
    }
    static const dv::Tensor<float> kEmpty;
    auto or_empty = [](const dv::Tensor<float> * t) -> const dv::Tensor<float> & { return t ? *t : kEmpty; };
    // Takes the first reference and ignores further ones; for a model type other than s2v the
    // references are dropped without an error.
    const dv::Tensor<float> & ref = config.model_type == "s2v" && params.ref_latents != nullptr &&
                                            !params.ref_latents->empty()
                                        ? params.ref_latents->front()
                                        : kEmpty;
    // The positional order carries the meaning here: c_vector becomes clip_fea and aux_tensor
    // becomes audio_embed. time_dim_concat is always empty on this path; a direct call of the
    // typed overload can supply it.
    return compute(n_threads, *params.x, *params.timesteps, or_empty(params.context), or_empty(params.c_vector),
                   or_empty(params.c_concat), kEmpty, or_empty(extra->vace_context), extra->vace_strength,
                   or_empty(extra->aux_tensor), ref);
}

// Returns the first problem found. x is checked first because the later checks measure the other
// inputs against its W, H and T.
std::string WanRunner::refusal(const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                               const dv::Tensor<float> & context, const dv::Tensor<float> & clip_fea,
                               const dv::Tensor<float> & c_concat, const dv::Tensor<float> & vace_context,
                               const dv::Tensor<float> & audio_embed, const dv::Tensor<float> & ref_latent) const {
    const std::string in = std::to_string(config.in_dim);
    if (!is_4d(x)) {
        return "x " + dv::tensor_shape_to_string(x) +
               " is not a latent video [W, H, T, C] (a fifth extent of 1 allowed)";
    }
    const int64_t W = extent(x, 0), H = extent(x, 1), T = extent(x, 2);
    // The channels of x and c_concat add up because build_graph joins them on axis 3: 16 in x and
    // 20 in c_concat give 36, which must equal in_dim.
    const int64_t C = extent(x, 3) + (c_concat.numel() > 0 ? extent(c_concat, 3) : 0);
    if (c_concat.numel() > 0 && (!is_4d(c_concat) || extent(c_concat, 0) != W || extent(c_concat, 1) != H ||
                                 extent(c_concat, 2) != T)) {
        return "c_concat " + dv::tensor_shape_to_string(c_concat) + " does not share x " +
               dv::tensor_shape_to_string(x) + "'s W, H and T";
    }
    if (C != config.in_dim) {
        return "x " + dv::tensor_shape_to_string(x) + " with c_concat " + dv::tensor_shape_to_string(c_concat) +
               " gives " + std::to_string(C) + " channels; the patch embedding takes " + in;
    }
    const int     pt = std::get<0>(config.patch_size);
    // Frames left after patching in time, rounded: T = 5 with pt = 2 gives (5 + 1) / 2 = 3, and
    // with pt = 1 it is T itself.
    const int64_t t_len = (T + pt / 2) / pt;
    const int64_t nt    = timesteps.numel();
    const bool    speech_ref = config.model_type == "s2v" && ref_latent.numel() > 0;
    if (nt != 1 && nt != t_len) {
        return "timesteps " + dv::tensor_shape_to_string(timesteps) + " must hold one value or one per latent frame (" +
               std::to_string(t_len) + ")";
    }
    // The emptiness test comes first so that shape(0) is not read from an absent tensor. The token
    // count L is left open, but the batch must be 1.
    if (context.numel() == 0 || context.dim() > 3 || context.shape(0) != config.text_dim ||
        (context.dim() == 3 && context.shape(2) != 1)) {
        return "context " + dv::tensor_shape_to_string(context) + " is not the text tokens [" +
               std::to_string(config.text_dim) + ", L, 1]";
    }
    // every block with an image cross-attention reads the image tokens:
    // the main ones of an image model, the control ones of any but a text model
    const bool image_blocks = config.model_type == "i2v" || (config.vace_layers > 0 && config.model_type != "t2v");
    if (image_blocks && clip_fea.numel() == 0) {
        return "an image-to-video model needs the CLIP image tokens (c_vector) in front of the text";
    }
    if (config.model_type == "i2v") {
        const int64_t Li = extent(clip_fea, 1);
        // An i2v model has already passed the emptiness check above, so shape(0) can be read here.
        if (clip_fea.dim() > 3 || clip_fea.shape(0) != 1280 || extent(clip_fea, 2) != 1) {
            return "clip_fea " + dv::tensor_shape_to_string(clip_fea) + " is not the image tokens [1280, L, 1]";
        }
        // A position table of size 0 sets no limit on the length. With a table of 514, clip_fea
        // may hold 514 tokens or 1, while 257 are refused.
        if (config.flf_pos_tokens > 0 && Li != config.flf_pos_tokens && Li != 1) {
            return "clip_fea " + dv::tensor_shape_to_string(clip_fea) + " holds " + std::to_string(Li) +
                   " tokens; the position table has " + std::to_string(config.flf_pos_tokens);
        }
    }
    if (config.vace_layers > 0) {
        if (vace_context.numel() == 0) {
            return "a VACE model needs its control latent (vace_context)";
        }
        if (!is_4d(vace_context) || extent(vace_context, 0) != W || extent(vace_context, 1) != H ||
            extent(vace_context, 2) != T || extent(vace_context, 3) != config.vace_in_dim) {
            return "vace_context " + dv::tensor_shape_to_string(vace_context) + " is not [" + std::to_string(W) + ", " +
                   std::to_string(H) + ", " + std::to_string(T) + ", " + std::to_string(config.vace_in_dim) + "]";
        }
    }
    if (config.model_type == "s2v") {
        // Speech features are optional, but when present they need four steps per latent frame: T
        // = 20 asks for 80.
        if (audio_embed.numel() > 0 &&
            (audio_embed.dim() > 3 || audio_embed.shape(0) != config.audio_dim || extent(audio_embed, 1) != 4 * T ||
             extent(audio_embed, 2) != 25)) {
            return "audio_embed " + dv::tensor_shape_to_string(audio_embed) + " is not the speech features [" +
                   std::to_string(config.audio_dim) + ", 4 * " + std::to_string(T) + ", 25]";
        }
        // The frame count Tr is left open, since build_graph makes a separate rotary table from
        // the reference's own size.
        if (speech_ref && (!is_4d(ref_latent) || extent(ref_latent, 0) != W || extent(ref_latent, 1) != H ||
                           extent(ref_latent, 3) != config.in_dim)) {
            return "ref_latent " + dv::tensor_shape_to_string(ref_latent) + " is not [" + std::to_string(W) + ", " +
                   std::to_string(H) + ", Tr, " + in + "]";
        }
        // Applies on top of the earlier rule. For pt = 1 both ask for T values; for T = 6 and pt =
        // 2 the earlier one asks for 3 and this one for 6, which leaves a single value as the
        // accepted form.
        if (speech_ref && nt != 1 && nt != T) {
            return "timesteps " + dv::tensor_shape_to_string(timesteps) + " must hold one value or " +
                   std::to_string(T);
        }
    }
    return "";
}

dv::Tensor<float> WanRunner::compute(int n_threads, const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                                     const dv::Tensor<float> & context, const dv::Tensor<float> & clip_fea,
                                     const dv::Tensor<float> & c_concat, const dv::Tensor<float> & time_dim_concat,
                                     const dv::Tensor<float> & vace_context, float vace_strength,
                                     const dv::Tensor<float> & audio_embed, const dv::Tensor<float> & ref_latent) {
    const std::string problem =
        refusal(x, timesteps, context, clip_fea, c_concat, vace_context, audio_embed, ref_latent);
    if (!problem.empty()) {
        LOG_ERROR("%s: %s", desc.c_str(), problem.c_str());
        return {};
    }
    // The qualified name is needed because the compute overloads of this class hide the base
    // runner's. The callback captures the inputs by reference, so they must outlive its use.
    auto result = DADERunner::compute(
        [&]() {
            return build_graph(x, timesteps, context, clip_fea, c_concat, time_dim_concat, vace_context,
                               vace_strength, audio_embed, ref_latent);
        },
        n_threads, false, false);
    // x's rank goes along so that trailing extents of 1 can be put back: an x of [W, H, T, C, 1]
    // asks for rank 5.
    return restore_trailing_singleton_dims(std::move(result), size_t(x.dim()));
}

// Does no checking of its own and reads the sizes straight from x_in, so a direct caller must pass
// inputs that refusal would accept.
dade_cgraph * WanRunner::build_graph(const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                                     const dv::Tensor<float> & context, const dv::Tensor<float> & clip_fea,
                                     const dv::Tensor<float> & c_concat, const dv::Tensor<float> & time_dim_concat,
                                     const dv::Tensor<float> & vace_context, float vace_strength,
                                     const dv::Tensor<float> & audio_embed, const dv::Tensor<float> & ref_latent) {
    dade_cgraph * gf   = new_graph_custom(10240);
    dade_tensor * x_in = make_optional_input(x);
    dade_tensor * t_in = make_optional_input(timesteps);
    dade_tensor * c_in = make_optional_input(context);
    dade_tensor * clip = make_optional_input(clip_fea);
    dade_tensor * cc   = make_optional_input(c_concat);
    dade_tensor * tdc  = make_optional_input(time_dim_concat);
    dade_tensor * vace = make_optional_input(vace_context);
    // Audio and references are ignored for other model types, matching refusal, which checks their
    // shapes for s2v alone.
    dade_tensor * aud  = config.model_type == "s2v" ? make_optional_input(audio_embed) : nullptr;
    dade_tensor * ref  = config.model_type == "s2v" ? make_optional_input(ref_latent) : nullptr;

    const auto [pt, ph, pw] = config.patch_size;
    const int T = int(x_in->ne[2]), H = int(x_in->ne[1]), W = int(x_in->ne[0]);
    // Assignment replaces the table of the previous graph, so nothing accumulates from one
    // evaluation to the next.
    pe_vec = Rope::gen_wan_pe(T, H, W, pt, ph, pw, config.theta, config.axes_dim, 0);
    if (ref != nullptr) {
        // the reference frames sit at least ten frames past the video, never below 30
        const int offset = T < 22 ? 30 : T + 9;
        const std::vector<float> r = Rope::gen_wan_pe(int(ref->ne[2]), int(ref->ne[1]), int(ref->ne[0]), pt, ph, pw,
                                                      config.theta, config.axes_dim, offset);
        pe_vec.insert(pe_vec.end(), r.begin(), r.end());
    }
    // One position takes 2 * 2 * half floats, that is twice axes_dim_sum. With a sum of 128, half
    // is 64 and a position takes 256 floats, so 256000 floats make 1000 positions.
    const int64_t half = config.axes_dim_sum / 2;
    dade_tensor * pe   = dade_new_tensor_4d(compute_ctx, DADE_TYPE_F32, 2, 2, half,
                                            int64_t(pe_vec.size()) / config.axes_dim_sum / 2);
    // The pointer is taken after the insert above, which may move the vector's buffer; changing
    // pe_vec before the graph has run would leave it dangling or stale.
    set_backend_tensor_data(pe, pe_vec.data());
    // Joined after W, H and T were read, which is harmless since axis 3 is the channels; x_in now
    // has the in_dim channels that refusal counted.
    if (cc != nullptr) {
        x_in = dade_concat(compute_ctx, x_in, cc, 3);
    }
    DADERunnerContext ctx = get_context(gf);
    dade_tensor *     out = model->forward(&ctx, x_in, t_in, c_in, pe, clip, tdc, vace, vace_strength, aud, ref);
    dade_build_forward_expand(gf, out);
    return gf;
}

} // namespace WAN
