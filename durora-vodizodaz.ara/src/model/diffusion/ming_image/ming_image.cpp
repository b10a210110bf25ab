// Ming-Image's configuration detection, model graph and runner.
#include "model/diffusion/ming_image/ming_image.h"
#include "model/diffusion/z_image_l2p/token_runs.h"

#include "core/dade_extend.h"
#include "core/graph_cut.h"
#include "core/log.h"
#include "model/diffusion/dit/dit.h"
#include "model/diffusion/dit/timestep_embedder.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace MingImage {

using dv::dade_graph_cut::mark_graph_cut;
using ZImage::FinalLayer;
using ZImage::JointTransformerBlock;
using dv::token_runs::child;
using dv::token_runs::pe_rows;
using dv::token_runs::tokens_of;

namespace {

// The multiple to which the text length is rounded up in the padded position layout. Generating
// the table and cutting its padding out again both use it, and they must agree or the image rows
// are taken from the wrong place.
constexpr int kPositionMultiple = 32;

// Runs while the runner's config member is initialised, so unusable weights throw before any model
// is built.
MingImageConfig detected(const TensorStorageMap & map, const std::string & prefix) {
    MingImageConfig c = MingImageConfig::detect_from_weights(map, prefix);
    c.validate();
    // The head count came from an integer division, so multiplying back reveals a remainder: 3000
    // rows with heads of 128 give 23 heads, or 2944 rows, and throw. With key_rows at 0 no key
    // projection was read and the check is skipped.
    if (c.key_rows > 0 && c.key_rows != c.num_kv_heads * c.head_dim) {
        throw std::runtime_error("ming_image: layers.0.attention.to_k.weight has " + std::to_string(c.key_rows) +
                                 " rows, not a whole number of heads of " + std::to_string(c.head_dim));
    }
    return c;
}

} // namespace

MingImageConfig MingImageConfig::detect_from_weights(const TensorStorageMap & map, const std::string & prefix) {
    MingImageConfig c;
    // Assigns only the base part; the fields added by MingImageConfig keep their defaults until
    // set below.
    static_cast<ZImage::ZImageConfig &>(c) = ZImage::ZImageConfig::detect_from_weights(map, prefix);
    c.split_projections                    = map.find(prefix + ".layers.0.attention.qkv.weight") == map.end();
    // Z-Image reads the key/value heads from the fused projection alone; a
    // split file shows them in its key projection
    const auto k = map.find(prefix + ".layers.0.attention.to_k.weight");
    // head_dim is tested before it is used as a divisor. For a two-dimensional weight ne[1] counts
    // the rows: 3840 rows with heads of 128 give 30 key/value heads.
    if (c.split_projections && k != map.end() && k->second.n_dims == 2 && c.head_dim > 0) {
        c.key_rows     = k->second.ne[1];
        c.num_kv_heads = c.key_rows / c.head_dim;
    }
    return c;
}

MingImageModel::MingImageModel(const MingImageConfig & config_in) : config(config_in) {
    const MingImageConfig & c = config;
    const int64_t           p = c.patch_size;
    // One input vector is a whole flattened patch, p * p elements of every channel.
    blocks["x_embedder"]     = std::make_shared<Linear>(p * p * c.in_channels, c.hidden_size, true);
    blocks["t_embedder"]     = std::make_shared<TimestepEmbedder>(1024, 256, std::min<int64_t>(c.hidden_size, 256));
    blocks["cap_embedder.0"] = std::make_shared<RMSNorm>(c.cap_feat_dim, c.norm_eps, true);
    blocks["cap_embedder.1"] = std::make_shared<Linear>(c.cap_feat_dim, c.hidden_size, true);
    auto block = [&](int64_t i, bool modulated) {
        return std::make_shared<JointTransformerBlock>(i, c.hidden_size, c.head_dim, c.num_heads, c.num_kv_heads,
                                                       c.multiple_of, c.ffn_dim_multiplier, c.norm_eps, c.qk_norm,
                                                       modulated, true, c.split_projections, 1e-5f);
    };
    for (int64_t i = 0; i < c.num_refiner_layers; ++i) {
        blocks["noise_refiner." + std::to_string(i)] = block(i, true);
    }
    for (int64_t i = 0; i < c.num_refiner_layers; ++i) {
        // Context refiners are built without modulation, which is why forward() passes them no
        // time embedding; the noise refiners and main layers are modulated and need it.
        blocks["context_refiner." + std::to_string(i)] = block(i, false);
    }
    for (int64_t i = 0; i < c.num_layers; ++i) {
        blocks["layers." + std::to_string(i)] = block(i, true);
    }
    blocks["final_layer"] = std::make_shared<FinalLayer>(c.hidden_size, p, c.out_channels);
}

// Text and image tokens are embedded and refined apart, then joined for the main layers, and only
// the image part is turned back into a picture. Text comes before image throughout, in the
// sequence as in pe.
dade_tensor * MingImageModel::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * timesteps,
                                      dade_tensor * query, dade_tensor * direct, dade_tensor * pe) {
    dade_context * c = ctx->dade_ctx;
    const int      p = config.patch_size;
    const int64_t  W = x->ne[0], H = x->ne[1];
    // The outer remainder keeps an exact multiple unpadded: with p = 2 a height of 33 gets 1 extra
    // row and a height of 32 gets none. H and W keep the unpadded size for the crop at the end.
    const int      pad_h = int((p - H % p) % p), pad_w = int((p - W % p) % p);
    dade_tensor *  xp  = dade_ext_pad(c, x, pad_w, pad_h, 0, 0, ctx->circular_x_enabled, ctx->circular_y_enabled);
    dade_tensor *  img = child<Linear>(*this, "x_embedder")->forward(ctx, DiT::patchify(c, xp, p, p, false));
    dade_tensor *  txt = child<RMSNorm>(*this, "cap_embedder.0")->forward(ctx, query);
    txt                = child<Linear>(*this, "cap_embedder.1")->forward(ctx, txt);
    // The direct condition is joined after the caption embedder because it already has the hidden
    // width; dimension 1 counts tokens.
    txt                = dade_concat(c, txt, direct, 1);
    dade_tensor * t_emb = child<TimestepEmbedder>(*this, "t_embedder")->forward(ctx, timesteps);
    const int64_t Lt = txt->ne[1], N = img->ne[1];
    // pe holds one row per token. The split below takes the first Lt rows for the text and the
    // next N for the image, so padding rows left in the table would shift the image positions.
    DADE_ASSERT(Lt + N == pe->ne[3]);
    dade_tensor * txt_pe = pe_rows(c, pe, 0, Lt);
    dade_tensor * img_pe = pe_rows(c, pe, Lt, N);
    for (int64_t i = 0; i < config.num_refiner_layers; ++i) {
        const std::string n = "context_refiner." + std::to_string(i);
        // The null last argument is the time embedding, which the unmodulated context blocks do
        // without.
        txt = child<JointTransformerBlock>(*this, n)->forward(ctx, txt, txt_pe, nullptr, nullptr);
        mark_graph_cut(txt, "ming_image." + n, "txt");
    }
    for (int64_t i = 0; i < config.num_refiner_layers; ++i) {
        const std::string n = "noise_refiner." + std::to_string(i);
        img = child<JointTransformerBlock>(*this, n)->forward(ctx, img, img_pe, nullptr, t_emb);
        mark_graph_cut(img, "ming_image." + n, "img");
    }
    // Joining in text, image order matches the rows of pe, so the main layers can use the table
    // whole.
    dade_tensor * u = dade_concat(c, txt, img, 1);
    for (int64_t i = 0; i < config.num_layers; ++i) {
        const std::string n = "layers." + std::to_string(i);
        u = child<JointTransformerBlock>(*this, n)->forward(ctx, u, pe, nullptr, t_emb);
        mark_graph_cut(u, "ming_image." + n, "combined");
    }
    // Only the N tokens after the Lt text tokens are decoded; the text has served its purpose in
    // the attention.
    dade_tensor * out = child<FinalLayer>(*this, "final_layer")->forward(ctx, dade_cont(c, tokens_of(c, u, Lt, N)), t_emb);
    out               = DiT::unpatchify(c, out, (H + pad_h) / p, (W + pad_w) / p, p, p, false);
    // The two slices cut the padding off again: a height of 33 was processed as 34 rows and
    // returns to 33.
    out               = dade_ext_slice(c, out, 1, 0, H, false);
    out               = dade_ext_slice(c, out, 0, 0, W, true);
    // The sign is flipped here, inside the graph, so callers receive the negated output of the
    // final layer.
    return dade_scale(c, out, -1.0f);
}

// -- runner --

MingImageRunner::MingImageRunner(dade_backend * backend, const TensorStorageMap & map, const std::string & prefix_in,
                                 std::shared_ptr<DeviceResidencyManager> residency) :
    DiffusionModelRunner(backend, prefix_in, std::move(residency)),
    config(detected(map, prefix_in)) {
    model = std::make_unique<MingImageModel>(config);
    model->init(params_ctx, map, prefix_in);
}

MingImageRunner::~MingImageRunner() = default;

void MingImageRunner::get_param_tensors(std::map<std::string, dade_tensor *> & tensors, const std::string & p) {
    model->get_param_tensors(tensors, p);
}

dv::Tensor<float> MingImageRunner::compute(int n_threads, const DiffusionParams & params) {
    // Failures take two forms: a wrong kind of extra, or a null x or timesteps, aborts, while
    // reference images or missing text conditions are logged and answered with an empty tensor,
    // which the caller has to check for.
    const auto * extra = std::get_if<MingImageExtra>(&params.extra);
    if (extra == nullptr) {
        dade_abort(__FILE__, __LINE__, "DADE_ASSERT(%s) failed", "extra != nullptr");
    }
    if (params.ref_latents != nullptr && !params.ref_latents->empty()) {
        LOG_ERROR("Ming-Image reference-image conditioning is not supported");
        return {};
    }
    // a condition that is present but empty is as absent: no graph has a
    // text of no tokens
    if (params.context == nullptr || extra->extra_context == nullptr || params.context->empty() ||
        extra->extra_context->empty()) {
        LOG_ERROR("Ming-Image requires both query and direct text conditions");
        return {};
    }
    if (params.x == nullptr || params.timesteps == nullptr) {
        dade_abort(__FILE__, __LINE__, "DADE_ASSERT(%s) failed", "inputs.x != nullptr && inputs.timesteps != nullptr");
    }
    const dv::Tensor<float> & x      = *params.x;
    const dv::Tensor<float> & t      = *params.timesteps;
    const dv::Tensor<float> & query  = *params.context;
    const dv::Tensor<float> & direct = *extra->extra_context;
    auto result = DADERunner::compute([&]() { return build_graph(x, t, query, direct); }, n_threads, false, false);
    return restore_trailing_singleton_dims(std::move(result), size_t(x.dim()));
}

std::vector<float> MingImageRunner::unpadded_rows(const std::vector<float> & values, int64_t L, int64_t image_tokens,
                                                  int64_t axes_dim_sum) {
    // Floats per row: axes_dim_sum / 2 rotation pairs of 4 values each, so a sum of 128 gives 256.
    const size_t  per = size_t(2 * axes_dim_sum);
    // The padded text length. For L = 77 the remainder is 13 and 19 is added, giving 96; for L =
    // 64 the outer remainder turns 32 into 0 and P stays 64.
    const int64_t P   = L + (kPositionMultiple - L % kPositionMultiple) % kPositionMultiple;
    // Guards the iterator ranges below; a longer table is accepted and its tail ignored.
    DADE_ASSERT(values.size() >= per * size_t(P + image_tokens));
    std::vector<float> out(values.begin(), values.begin() + long(per * size_t(L)));
    // With L = 77 and P = 96, rows 0 to 76 are kept above, rows 77 to 95 dropped, and the image
    // rows start at 96.
    out.insert(out.end(), values.begin() + long(per * size_t(P)), values.begin() + long(per * size_t(P + image_tokens)));
    return out;
}

dade_cgraph * MingImageRunner::build_graph(const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                                           const dv::Tensor<float> & query, const dv::Tensor<float> & direct) {
    dade_cgraph * gf   = new_graph_custom(20480);
    dade_tensor * x_in = make_optional_input(x);
    dade_tensor * t_in = make_optional_input(timesteps);
    dade_tensor * q_in = make_optional_input(query);
    dade_tensor * d_in = make_optional_input(direct);
    if (x_in->ne[3] != 1) {
        dade_abort(__FILE__, __LINE__, "DADE_ASSERT(%s) failed", "x->ne[3] == 1");
    }
    const int     p = config.patch_size;
    const int     H = int(x_in->ne[1]), W = int(x_in->ne[0]);
    const int64_t L = q_in->ne[1] + d_in->ne[1];
    // Rounds up as the padding in the model's forward() does, so both count the same patches: 33 x
    // 32 with p = 2 gives 17 * 16 = 272. A mismatch would trip the length check there.
    const int64_t n = int64_t((H + p - 1) / p) * int64_t((W + p - 1) / p);

    // Positions are generated for the padded text length, and the padding rows are removed
    // afterwards. Generating them for the bare length instead could shift the image's positions.
    Rope::Embedding e = Rope::gen_z_image_pe(H, W, p, 1, int(L), kPositionMultiple, {}, Rope::RefIndexMode::FIXED,
                                             config.theta, config.axes_dim);
    last_ids          = e.ids;
    // The ids were copied just above because e is moved here. The rows go into a member, so the
    // address passed on below outlives this function.
    pe_data           = unpadded_rows(finish_rope_pe(std::move(e)), L, n, config.axes_dim_sum);
    // The shape holds 4 * (axes_dim_sum / 2) * (L + n) floats, exactly what unpadded_rows()
    // returns for an even axes_dim_sum.
    dade_tensor * pe  = dade_new_tensor_4d(compute_ctx, DADE_TYPE_F32, 2, 2, config.axes_dim_sum / 2, L + n);
    set_backend_tensor_data(pe, pe_data.data());

    DADERunnerContext ctx = get_context(gf);
    dade_build_forward_expand(gf, model->forward(&ctx, x_in, t_in, q_in, d_in, pe));
    return gf;
}

} // namespace MingImage
