// The LLaDA-Image runner: the choice between the text-to-image and edit
// graphs, their position tables, and the refusal of a reference of another
// shape before any graph is built.
#include "model/diffusion/llada_image/llada_image.h"

#include "core/dade_extend.h"
#include "core/log.h"
#include "model/diffusion/dit/dit.h"

#include <utility>

namespace LLaDAImage {

namespace {

// Keeps detection and validation together so that the constructor can initialise config in one
// expression, and sizes that break a rule throw before the model is allocated.
LLaDAImageConfig detected(const TensorStorageMap & map, const std::string & prefix) {
    LLaDAImageConfig c = LLaDAImageConfig::detect_from_weights(map, prefix);
    c.validate();
    return c;
}

} // namespace

// config is declared ahead of model, so it is complete when the body builds the model from it. The
// prefix is copied into the base class because it is needed twice more here.
LLaDAImageRunner::LLaDAImageRunner(dade_backend * backend, const TensorStorageMap & map, std::string prefix_in,
                                   std::shared_ptr<DeviceResidencyManager> residency) :
    DiffusionModelRunner(backend, prefix_in, std::move(residency)),
    config(detected(map, prefix_in)) {
    model = std::make_unique<LLaDAImageModel>(config);
    model->init(params_ctx, map, prefix_in);
}

LLaDAImageRunner::~LLaDAImageRunner() = default;

void LLaDAImageRunner::get_param_tensors(std::map<std::string, dade_tensor *> & tensors, const std::string & p) {
    model->get_param_tensors(tensors, p);
}

// Picks the graph from the inputs: a reference latent selects editing, its absence text to image.
// Missing x or timesteps abort, whereas a reference of the wrong shape is logged and answered with
// an empty result, which the caller has to check for.
dv::Tensor<float> LLaDAImageRunner::compute(int n_threads, const DiffusionParams & params) {
    if (params.x == nullptr) {
        dade_abort(__FILE__, __LINE__, "DADE_ASSERT(%s) failed", "diffusion_params.x != nullptr");
    }
    if (params.timesteps == nullptr) {
        dade_abort(__FILE__, __LINE__, "DADE_ASSERT(%s) failed", "diffusion_params.timesteps != nullptr");
    }
    static const dv::Tensor<float> kEmpty;
    // get_if yields null when the extra parameters belong to another model, so such a call is
    // treated as one without SigVQ features.
    const auto *                   extra     = std::get_if<LLaDAImageExtra>(&params.extra);
    const dv::Tensor<float> *      sigvq     = extra != nullptr ? extra->extra_context : nullptr;
    const bool                     has_sigvq = sigvq != nullptr && !sigvq->empty();
    const bool has_ref = params.ref_latents != nullptr && !params.ref_latents->empty();
    const dv::Tensor<float> & context = params.context != nullptr ? *params.context : kEmpty;
    // The features are dropped here with a warning, since the text-to-image graph has no input for
    // them.
    if (has_sigvq && !has_ref) {
        LOG_WARN("llada_image: SigVQ features without a reference latent are not supported; falling back to text to "
                 "image");
    }
    if (!has_ref) {
        return compute(n_threads, *params.x, *params.timesteps, context);
    }
    // The first reference latent is the one used; further entries in the list are ignored.
    const dv::Tensor<float> & ref = params.ref_latents->front();
    // The edit graph gives reference and target the same grid size and token count, so equal
    // shapes are a precondition of build_edit_graph.
    if (ref.shape() != params.x->shape()) {
        LOG_ERROR("llada_image: reference latent must match the target shape; use resize_vae_to_target=1");
        return {};
    }
    const dv::Tensor<float> & x = *params.x;
    // The builder captures by reference, which works because the tensors it names outlive this
    // call to compute.
    auto result = DADERunner::compute(
        [&]() { return build_edit_graph(x, *params.timesteps, context, has_sigvq ? *sigvq : kEmpty, ref); }, n_threads,
        false, false);
    return restore_trailing_singleton_dims(std::move(result), size_t(x.dim()));
}

dv::Tensor<float> LLaDAImageRunner::compute(int n_threads, const dv::Tensor<float> & x,
                                            const dv::Tensor<float> & timesteps, const dv::Tensor<float> & context) {
    auto result = DADERunner::compute([&]() { return build_graph(x, timesteps, context); }, n_threads, false, false);
    return restore_trailing_singleton_dims(std::move(result), size_t(x.dim()));
}

// Prepares the inputs and the position table for LLaDAImageModel::forward. The table's rows,
// padded caption and then padded image, have to match the sequence forward_core assembles.
dade_cgraph * LLaDAImageRunner::build_graph(const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                                            const dv::Tensor<float> & context) {
    dade_cgraph * gf   = new_graph_custom(20480);
    dade_tensor * x_in = make_optional_input(x);
    dade_tensor * t_in = make_optional_input(timesteps);
    if (x_in->ne[3] != 1) {
        dade_abort(__FILE__, __LINE__, "DADE_ASSERT(%s) failed", "x->ne[3] == 1");
    }
    if (context.empty()) {
        dade_abort(__FILE__, __LINE__, "DADE_ASSERT(%s) failed", "!context_tensor.empty()");
    }
    dade_tensor * c_in = make_optional_input(context);
    const int     W = int(x_in->ne[0]), H = int(x_in->ne[1]), p = config.patch_size;
    const int64_t L = c_in->ne[1];

    Rope::Embedding e;
    Rope::Ids       ids     = caption_ids(L, 0);
    const int64_t   Lp      = int64_t(ids.size());
    // Set before image_ids, which adds its padding to the count; assigning it later would wipe
    // that out.
    e.positions.token_count = Lp;
    // The image index follows the padded caption length: 10 caption tokens pad to 32, so the image
    // sits at 33 on the first axis.
    ids                     = Rope::concat_ids(ids, image_ids(H, W, p, int(Lp) + 1, e.positions), 1);
    // Copied before ids is moved into the embedding, as ids is unspecified after the move.
    last_ids                = ids;
    e.ids                   = std::move(ids);
    e.values = Rope::embed_nd(e.ids, 1, std::vector<float>(config.axes_dim.size(), float(config.theta)),
                              config.axes_dim, e.layout, &e.frequencies);
    // pe_data is a member, so this storage outlives the function that builds the graph. The
    // embedding is moved away here and must not be read afterwards.
    dade_tensor * pe = rope_pe_input(std::move(e), config.axes_dim_sum, pe_data);

    DADERunnerContext ctx = get_context(nullptr);
    dade_build_forward_expand(gf, model->forward(&ctx, x_in, t_in, c_in, pe));
    return gf;
}

// Lays out positions for the five-part sequence of forward_editing, then performs the patching,
// cropping and sign change around it that the text-to-image path leaves to the model's forward.
dade_cgraph * LLaDAImageRunner::build_edit_graph(const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                                                 const dv::Tensor<float> & context, const dv::Tensor<float> & sigvq,
                                                 const dv::Tensor<float> & ref) {
    dade_cgraph * gf     = new_graph_custom(20480);
    dade_tensor * x_in   = make_optional_input(x);
    dade_tensor * t_in   = make_optional_input(timesteps);
    dade_tensor * c_in   = make_optional_input(context);
    dade_tensor * s_in   = sigvq.empty() ? nullptr : make_optional_input(sigvq);
    dade_tensor * ref_in = make_optional_input(ref);
    if (x_in->ne[3] != 1) {
        dade_abort(__FILE__, __LINE__, "DADE_ASSERT(%s) failed", "x->ne[3] == 1");
    }
    const int     W = int(x_in->ne[0]), H = int(x_in->ne[1]), p = config.patch_size;
    const int64_t L = c_in->ne[1];
    // Zero stands for no SigVQ part; the positions below and the null s_in passed to the model
    // then agree on leaving it out.
    const int64_t M = s_in != nullptr ? s_in->ne[1] : 0;

    Rope::Embedding e;
    Rope::Ids       ids     = caption_ids(L, 0);
    const int64_t   Lc      = int64_t(ids.size());
    // With L = 5 the first caption holds positions 1 to 5 and the reference 6, the second caption
    // 8 to 12 and the target 13. The rows are stored in another order, both captions before both
    // images, so a token's place in the table does not follow from its position.
    ids                     = Rope::concat_ids(ids, caption_ids(L, L + 2), 1);
    e.positions.token_count = 2 * Lc;
    ids                     = Rope::concat_ids(ids, image_ids(H, W, p, int(L) + 1, e.positions), 1);
    ids                     = Rope::concat_ids(ids, image_ids(H, W, p, int(2 * L) + 3, e.positions), 1);
    if (M > 0) {
        const int64_t first = int64_t(ids.size());  // 2 Lc + 2 Li
        Rope::Ids     sig   = caption_ids(M, first);
        // caption_ids returns padded rows, so the count grows by the padded length and not by M.
        e.positions.token_count += int64_t(sig.size());
        ids = Rope::concat_ids(ids, sig, 1);
    }
    last_ids = ids;
    e.ids    = std::move(ids);
    e.values = Rope::embed_nd(e.ids, 1, std::vector<float>(config.axes_dim.size(), float(config.theta)),
                              config.axes_dim, e.layout, &e.frequencies);
    dade_tensor * pe = rope_pe_input(std::move(e), config.axes_dim_sum, pe_data);

    DADERunnerContext ctx = get_context(nullptr);
    dade_context *    c   = ctx.dade_ctx;
    // Target and reference go through the same padding and patching, which, given equal shapes,
    // yields equal token counts.
    auto tokens = [&](dade_tensor * t) {
        const int ph = int((p - t->ne[1] % p) % p), pw = int((p - t->ne[0] % p) % p);
        return DiT::patchify(c, dade_ext_pad(c, t, pw, ph, 0, 0, ctx.circular_x_enabled, ctx.circular_y_enabled), p,
                             p, false);
    };
    const int     pad_h = int((p - H % p) % p), pad_w = int((p - W % p) % p);
    dade_tensor * out   = model->forward_editing(&ctx, tokens(x_in), t_in, c_in, s_in, tokens(ref_in), pe);
    // The model returns just the target's tokens, so they fill exactly one padded grid; the slices
    // then restore H and W.
    out                 = DiT::unpatchify(c, out, (H + pad_h) / p, (W + pad_w) / p, p, p, false);
    out                 = dade_ext_slice(c, out, 1, 0, H, false);
    out                 = dade_ext_slice(c, out, 0, 0, W, true);
    dade_build_forward_expand(gf, dade_scale(c, out, -1.0f));
    return gf;
}

} // namespace LLaDAImage
