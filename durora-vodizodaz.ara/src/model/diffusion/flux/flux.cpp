// The Flux transformer: construction under the weight names and the three
// passes that the classic road and the stages share.
//
// Patch tokens are made by padding the latent up to whole patches and
// patchifying with the channel outermost; the head drops the reference
// tokens, unpatchifies and cuts the padding off again, so any latent size
// goes in and comes out unchanged. Marks after the prelude, after every
// block and after every PuLID injection let the executor cut the graph at
// block boundaries.
#include "model/diffusion/flux/flux.h"

#include "core/dade_extend.h"
#include "core/graph_cut.h"
#include "core/log.h"
#include "model/diffusion/dit/dit.h"
#include "model/diffusion/sefi_image/sefi_image.h"

#include <algorithm>
#include <string>

namespace Flux {

namespace {

using dv::dade_graph_cut::mark_graph_cut;

// Rounds the quotient up, so 19 over 2 gives 10. A divisor of zero or less gives 0 instead of a
// division fault.
int64_t ceil_div(int64_t a, int64_t b) {
    return b > 0 ? (a + b - 1) / b : 0;
}

// (p - n mod p) mod p
int64_t pad_to(int64_t n, int64_t p) {
    // The outer modulo turns a full p back into 0 when n is already a multiple: with p = 2, n = 65
    // gives 1 and n = 64 gives 0, not 2.
    return (p - n % p) % p;
}

// Every scalar input (timestep, guidance, modulation row index) is embedded through here with the
// same constants, so only the width differs between callers.
dade_tensor * timestep_embedding(dade_context * ctx, dade_tensor * t, int dim) {
    return dade_ext_timestep_embedding(ctx, t, dim, 10000, 1000.0f);
}

// Channels [first, first + count) of a condition tensor, batch 1.
dade_tensor * channels(dade_context * ctx, dade_tensor * t, int64_t first, int64_t count) {
    // A view that shares the condition tensor's memory and strides; only the byte offset picks the
    // first channel. The range must lie inside the tensor, which the caller ensures by checking
    // the channel count beforehand.
    return dade_view_4d(ctx, t, t->ne[0], t->ne[1], count, 1, t->nb[1], t->nb[2], t->nb[3], size_t(first) * t->nb[2]);
}

// Layers are numbered across both kinds of block: double blocks by their own index, single blocks
// after all config.depth double ones.
bool skipped(const std::vector<int> & skip_layers, int64_t layer) {
    return std::find(skip_layers.begin(), skip_layers.end(), int(layer)) != skip_layers.end();
}

} // namespace

// Counts the injections forward_blocks makes over the full depth: one at block 0 and at every
// multiple of the interval, hence the rounding up. 19 double blocks at interval 2 give 10, and 38
// single blocks at interval 4 give 10 more. The constructor and the injection index must agree on
// this count.
int64_t pulid_block_count(const FluxConfig & config) {
    return ceil_div(config.depth, config.pulid_double_interval) +
           ceil_div(config.depth_single_blocks, config.pulid_single_interval);
}

// Registers only the children that the stage's ownership flags and block ranges call for. The
// forward passes look them up under the same names and take a null child as "not this stage's
// work", so a name changed here must be changed there too. The references are bound to the member,
// because cfg has been moved from by then.
Flux::Flux(FluxConfig cfg) : config(std::move(cfg)) {
    const FluxConfig &    c      = config;
    const FluxStageSpec & s      = c.stage;
    const int64_t         hidden = c.hidden_size;
    const bool            bias   = !c.no_linear_bias;
    const bool            radiance = c.version == VERSION_CHROMA_RADIANCE;
    if (c.is_chroma && (c.depth != 19 || c.depth_single_blocks != 38)) {
        throw BlockLoadError("flux: Chroma weights: depth == 19 && depth_single_blocks == 38 does not hold (" +
                             std::to_string(c.depth) + " double and " + std::to_string(c.depth_single_blocks) +
                             " single blocks; the distilled modulation rows are fixed to 19 and 38)");
    }
    if (s.owns_embedders) {
        if (radiance) {
            // Kernel and stride are equal, so the patches tile the image without overlap. With
            // fake_x2_patch the forward pass halves the image first, so the kernel halves as well:
            // a patch size of 16 on 512 pixels gives 512 / 16 = 32 tokens, and 256 / 8 = 32 again.
            const int k = c.fake_x2_patch ? c.patch_size / 2 : c.patch_size;
            blocks["img_in_patch"] =
                std::make_shared<Conv2d>(c.in_channels, hidden, std::pair<int, int>{ k, k }, std::pair<int, int>{ k, k },
                                         std::pair<int, int>{ 0, 0 }, std::pair<int, int>{ 1, 1 }, true);
        } else {
            // in_channels here means the features of one patchified token, condition channels
            // included, whereas for Chroma Radiance it is the channel count of the image itself.
            blocks["img_in"] = std::make_shared<Linear>(c.in_channels, hidden, bias);
        }
        if (c.text_input_norm) {
            blocks["txt_norm"] = std::make_shared<RMSNorm>(c.context_in_dim, 1e-6f);
        }
        blocks["txt_in"] = std::make_shared<Linear>(c.context_in_dim, hidden, bias);
    }
    // The three sources of the modulation vector exclude each other, and forward_stage tests the
    // same config flags in the same order. vector_in and guidance_in exist only for the plain
    // timestep variant.
    if (s.owns_modulation) {
        if (c.is_chroma) {
            blocks["distilled_guidance_layer"] = std::make_shared<ChromaApproximator>(c.approximator_in_dim, hidden);
        } else if (c.dual_timestep) {
            blocks["dual_time_embed"] = std::make_shared<SefiImage::SefiDualTimestepEmbeddings>(256, hidden);
        } else {
            blocks["time_in"] = std::make_shared<MLPEmbedder>(256, hidden, bias);
            if (c.vector_in_dim > 0) {
                blocks["vector_in"] = std::make_shared<MLPEmbedder>(c.vector_in_dim, hidden, bias);
            }
            if (c.guidance_embed) {
                blocks["guidance_in"] = std::make_shared<MLPEmbedder>(256, hidden, bias);
            }
        }
        // One set of modulation layers serves all blocks of a kind. Their packed outputs can
        // travel to later stages, which then need none of these weights.
        if (c.shared_modulation) {
            blocks["double_stream_modulation_img"] = std::make_shared<Modulation>(hidden, true, bias);
            blocks["double_stream_modulation_txt"] = std::make_shared<Modulation>(hidden, true, bias);
            blocks["single_stream_modulation"]     = std::make_shared<Modulation>(hidden, false, bias);
        }
    }
    // The ranges are half open and the names carry the index within the whole model, not within
    // the stage, so each stage finds its own weights under the full model's names.
    for (int i = s.double_begin; i < s.double_end; ++i) {
        blocks["double_blocks." + std::to_string(i)] =
            std::make_shared<DoubleStreamBlock>(hidden, c.num_heads, c.mlp_ratio, i, c.qkv_bias, c.is_chroma,
                                                c.shared_modulation, bias, c.yak_mlp, c.silu_gated_mlp);
    }
    for (int j = s.single_begin; j < s.single_end; ++j) {
        blocks["single_blocks." + std::to_string(j)] =
            std::make_shared<SingleStreamBlock>(hidden, c.num_heads, c.mlp_ratio, j, 0.0f, c.is_chroma,
                                                c.shared_modulation, bias, c.yak_mlp, c.silu_gated_mlp);
    }
    if (s.owns_head) {
        if (radiance) {
            blocks["nerf_image_embedder"] = std::make_shared<NerfEmbedder>(c.in_channels, c.nerf_hidden, c.nerf_freq_count);
            for (int k = 0; k < c.nerf_block_count; ++k) {
                blocks["nerf_blocks." + std::to_string(k)] =
                    std::make_shared<NerfGLUBlock>(hidden, c.nerf_hidden, c.nerf_mlp_ratio);
            }
            blocks["nerf_final_layer_conv"] = std::make_shared<NerfFinalLayerConv>(c.nerf_hidden, c.in_channels);
        } else {
            blocks["final_layer"] = std::make_shared<LastLayer>(hidden, 1, c.out_channels, c.is_chroma, bias, 0);
        }
    }
    // The layers are numbered in one run over the double and then the single blocks, whatever the
    // stage's ranges are; forward_blocks refuses to run them when stages are enabled.
    if (c.pulid_enabled) {
        const int64_t n = pulid_block_count(c);
        for (int64_t k = 0; k < n; ++k) {
            blocks["pulid_ca." + std::to_string(k)] = std::make_shared<PuLIDPerceiverAttentionCA>(hidden, 128, 16, 2048);
        }
    }
}

// Chooses the pass by version alone. The Chroma Radiance pass ignores c_concat and ref_latents,
// and the other one ignores dct.
dade_tensor * Flux::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * timesteps, dade_tensor * context,
                            dade_tensor * c_concat, dade_tensor * y, dade_tensor * guidance, dade_tensor * pe,
                            dade_tensor * mod_index_arange, dade_tensor * dct, std::vector<dade_tensor *> ref_latents,
                            std::vector<int> skip_layers, dade_tensor * pulid_id, float pulid_weight) {
    if (config.version == VERSION_CHROMA_RADIANCE) {
        return forward_chroma_radiance(ctx, x, timesteps, context, c_concat, y, guidance, pe, mod_index_arange, dct,
                                       std::move(ref_latents), std::move(skip_layers), pulid_id, pulid_weight);
    }
    return forward_flux_chroma(ctx, x, timesteps, context, c_concat, y, guidance, pe, mod_index_arange, dct,
                               std::move(ref_latents), std::move(skip_layers), pulid_id, pulid_weight);
}

// Runs the whole model as a single stage. The zeros for n_img, h and w are placeholders, since a
// stage that owns the embedders measures them from x. A refused input comes back as an empty stage
// result, so the caller gets a null tensor.
dade_tensor * Flux::forward_flux_chroma(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * timesteps,
                                        dade_tensor * context, dade_tensor * c_concat, dade_tensor * y,
                                        dade_tensor * guidance, dade_tensor * pe, dade_tensor * mod_index_arange,
                                        dade_tensor * /*dct*/, std::vector<dade_tensor *> ref_latents,
                                        std::vector<int> skip_layers, dade_tensor * pulid_id, float pulid_weight) {
    const int64_t n_txt = context != nullptr ? context->ne[1] : 0;
    return forward_stage_pipeline(ctx, FluxStageIO(), x, timesteps, context, c_concat, y, guidance, pe, n_txt, 0, 0, 0,
                                  mod_index_arange, std::move(ref_latents), std::move(skip_layers), pulid_id,
                                  pulid_weight)
        .out;
}

// Enters below patchifying, with image tokens already made. For Chroma Radiance neither img_in nor
// final_layer is registered, so the tokens go in without a projection and the hidden rows of the
// image tokens come out.
dade_tensor * Flux::forward_orig(DADERunnerContext * ctx, dade_tensor * img, dade_tensor * txt, dade_tensor * timesteps,
                                 dade_tensor * y, dade_tensor * guidance, dade_tensor * pe,
                                 dade_tensor * mod_index_arange, std::vector<int> skip_layers, dade_tensor * pulid_id,
                                 float pulid_weight) {
    FluxStageIO io;
    io.img = img;
    io.txt = txt;
    const int64_t n_txt = txt != nullptr ? txt->ne[1] : 0;
    return forward_stage(ctx, io, timesteps, y, guidance, pe, n_txt, mod_index_arange, std::move(skip_layers),
                         pulid_id, pulid_weight)
        .img;
}

// Works in two steps: the transformer turns patch tokens into one hidden row per patch, then the
// nerf blocks compute every pixel of a patch under the guidance of that row. Returns null when an
// input is refused.
dade_tensor * Flux::forward_chroma_radiance(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * timesteps,
                                            dade_tensor * context, dade_tensor * /*c_concat*/, dade_tensor * y,
                                            dade_tensor * guidance, dade_tensor * pe, dade_tensor * mod_index_arange,
                                            dade_tensor * dct, std::vector<dade_tensor *> /*ref_latents*/,
                                            std::vector<int> skip_layers, dade_tensor * pulid_id, float pulid_weight) {
    dade_context * c      = ctx->dade_ctx;
    const int      p      = config.patch_size;
    const int64_t  hidden = config.hidden_size;
    DADE_ASSERT(x->ne[3] == 1);
    DADE_ASSERT(dct != nullptr && timesteps != nullptr);
    const int64_t W = x->ne[0], H = x->ne[1], C = x->ne[2];
    if (C != config.in_channels) {
        LOG_ERROR("flux: the image has %lld channels, the Chroma Radiance model takes %lld", (long long) C,
                  (long long) config.in_channels);
        return nullptr;
    }
    // For a width of 1000 and a patch size of 16 the padding is 8, which makes 1008 pixels or 63
    // whole patches.
    const int64_t pad_w = pad_to(W, p), pad_h = pad_to(H, p);
    dade_tensor * xp    = dade_ext_pad(c, x, int(pad_w), int(pad_h), 0, 0, ctx->circular_x_enabled,
                                       ctx->circular_y_enabled);
    // The half-size patch convolution reads the padded image halved, so it
    // yields one token per full patch whatever the input's size.
    dade_tensor * a = xp;
    if (config.fake_x2_patch) {
        a = dade_interpolate(c, xp, xp->ne[0] / 2, xp->ne[1] / 2, C, 1, DADE_SCALE_MODE_BILINEAR);
    }
    dade_tensor * t = child<Conv2d>(*this, "img_in_patch")->forward(ctx, a);  // [W', H', hidden, 1]
    const int64_t n = t->ne[0] * t->ne[1];
    // The convolution leaves the features outermost; the transpose puts each token's features side
    // by side, as the blocks take them. A transpose is only a view, so it has to be made
    // contiguous.
    dade_tensor * tokens = dade_cont(c, dade_transpose(c, dade_reshape_3d(c, t, n, hidden, 1)));  // [hidden, n, 1]

    // Null means the pass refused an input and has already logged why, so it is handed straight
    // on.
    dade_tensor * s = forward_orig(ctx, tokens, context, timesteps, y, guidance, pe, mod_index_arange,
                                   std::move(skip_layers), pulid_id, pulid_weight);
    if (s == nullptr) {
        return nullptr;
    }

    // every pixel of a patch as a row of its C values: [C, p², n]
    dade_tensor * u = DiT::patchify(c, xp, p, p, true);  // [C p², n, 1]
    // Patchifying with the channel outermost lays a patch out as all pixels of one channel, then
    // the next. Reading that as [p², C, n] and transposing gives one row per pixel.
    u               = dade_cont(c, dade_transpose(c, dade_reshape_3d(c, u, int64_t(p) * p, C, n)));
    // Without a final layer the transformer's result is a view into the joined text and image
    // rows, so it is copied before the reshape. Row k must describe patch k of u, so both need the
    // same n and the same patch order.
    dade_tensor * s2 = dade_reshape_2d(c, dade_cont(c, s), hidden, n);

    dade_tensor * e = child<NerfEmbedder>(*this, "nerf_image_embedder")->forward(ctx, u, dct);  // [X, p², n]
    for (int k = 0; k < config.nerf_block_count; ++k) {
        e = child<NerfGLUBlock>(*this, "nerf_blocks." + std::to_string(k))->forward(ctx, e, s2);
        mark_graph_cut(e, "flux.nerf_blocks." + std::to_string(k), "pixels");
    }
    // Undoes the per-pixel layout: the features go back outermost, so that unpatchify can read
    // nerf_hidden as the channel count.
    e = dade_cont(c, dade_transpose(c, e));  // [p², X, n]
    e = dade_reshape_3d(c, e, int64_t(p) * p * config.nerf_hidden, n, 1);
    dade_tensor * img = DiT::unpatchify(c, e, (H + pad_h) / p, (W + pad_w) / p, p, p, true);
    dade_tensor * out = child<NerfFinalLayerConv>(*this, "nerf_final_layer_conv")->forward(ctx, img);
    // This has to happen before the padding is cut, because xp and the prediction must have the
    // same padded size.
    if (config.x0_prediction) {
        // the predicted clean image as a velocity, (x - x0) / t; a timestep
        // below 1e-6 is raised to it so the last step never divides by 0
        dade_tensor * ts = dade_clamp(c, timesteps, 1e-6f, 3.4028235e38f);
        out              = dade_div(c, dade_sub(c, xp, out), ts);
    }
    // the caller's size: the padding was only there to make whole patches
    if (pad_h > 0) {
        out = dade_ext_slice(c, out, 1, 0, H, true);
    }
    if (pad_w > 0) {
        out = dade_ext_slice(c, out, 0, 0, W, true);
    }
    return out;
}

// Wraps forward_stage with the work at either end of the model. The stage with the embedders
// derives n_img, h and w from x; a later stage that owns the head must be given the same values,
// or it cannot drop the references and restore the size. n_txt always comes from the caller. The
// result holds out for the head's stage, the tensors to pass on for the others, and nothing after
// a refused input.
FluxStageIO Flux::forward_stage_pipeline(DADERunnerContext * ctx, const FluxStageIO & io, dade_tensor * x,
                                         dade_tensor * timesteps, dade_tensor * context, dade_tensor * c_concat,
                                         dade_tensor * y, dade_tensor * guidance, dade_tensor * pe, int64_t n_txt,
                                         int64_t n_img, int64_t h, int64_t w, dade_tensor * mod_index_arange,
                                         std::vector<dade_tensor *> ref_latents, std::vector<int> skip_layers,
                                         dade_tensor * pulid_id, float pulid_weight) {
    dade_context * c = ctx->dade_ctx;
    const int      p = config.patch_size;
    FluxStageIO    r = io;
    // The latent, the conditions and the references all go through this one helper, so equal sizes
    // give equal token grids. With 16 channels and a patch size of 2 a token holds 16 * 4 = 64
    // features.
    auto pp = [&](dade_tensor * t) {
        t = dade_ext_pad(c, t, int(pad_to(t->ne[0], p)), int(pad_to(t->ne[1], p)), 0, 0, ctx->circular_x_enabled,
                         ctx->circular_y_enabled);
        return DiT::patchify(c, t, p, p, true);
    };
    if (config.stage.owns_embedders) {
        DADE_ASSERT(x != nullptr);
        DADE_ASSERT(x->ne[3] == 1);
        const int64_t C = x->ne[2];
        dade_tensor * img = pp(x);
        // Taken before any reference tokens are appended, so the head can tell the latent's own
        // tokens from them.
        n_img             = img->ne[1];
        h                 = x->ne[1];
        w                 = x->ne[0];
        const ModelVersion v = config.version;
        if (v == VERSION_FLUX_FILL || v == VERSION_FLUX_CONTROL || v == VERSION_FLEX_2) {
            if (c_concat == nullptr) {
                LOG_ERROR("flux: a %s model needs the condition channels (c_concat), and none were given",
                          model_version_to_str[v]);
                return FluxStageIO();
            }
            // With a latent of 16 channels Fill needs 80 and Flex 2 needs 33. Control asks for
            // just one here, as the check of the token width below settles its exact count.
            const int64_t needed = v == VERSION_FLUX_FILL ? C + 64 : v == VERSION_FLEX_2 ? 2 * C + 1 : 1;
            if (c_concat->ne[0] != x->ne[0] || c_concat->ne[1] != x->ne[1] || c_concat->ne[2] < needed) {
                LOG_ERROR("flux: the condition channels are %lld x %lld x %lld, the %s model needs %lld x %lld x %lld",
                          (long long) c_concat->ne[0], (long long) c_concat->ne[1], (long long) c_concat->ne[2],
                          model_version_to_str[v], (long long) x->ne[0], (long long) x->ne[1], (long long) needed);
                return FluxStageIO();
            }
            // Conditions widen the tokens and do not add any. With 16 latent channels and a patch
            // size of 2, Fill adds 64 + 256 features to the latent's 64, making 384; Flex 2 adds
            // 64 + 4 + 64, making 196. Fill and Flex 2 leave channels beyond the needed ones
            // unread, while control takes them all.
            dade_tensor * cond;
            if (v == VERSION_FLUX_FILL) {
                cond = dade_concat(c, pp(channels(c, c_concat, 0, C)), pp(channels(c, c_concat, C, 64)), 0);
            } else if (v == VERSION_FLUX_CONTROL) {
                cond = pp(c_concat);
            } else {
                cond = dade_concat(c, pp(channels(c, c_concat, 0, C)), pp(channels(c, c_concat, C, 1)), 0);
                cond = dade_concat(c, cond, pp(channels(c, c_concat, C + 1, C)), 0);
            }
            img = dade_concat(c, img, cond, 0);
        }
        // inputs of the wrong width are the caller's, not a broken graph:
        // refused here instead of by the operators' assertions
        if (img->ne[0] != config.in_channels) {
            LOG_ERROR("flux: the patch tokens hold %lld features (latent and condition channels), the model takes %lld",
                      (long long) img->ne[0], (long long) config.in_channels);
            return FluxStageIO();
        }
        if (context != nullptr && context->ne[0] != config.context_in_dim) {
            LOG_ERROR("flux: the context rows hold %lld values, the model takes %lld", (long long) context->ne[0],
                      (long long) config.context_in_dim);
            return FluxStageIO();
        }
        // Each reference is padded and patchified on its own, so its width and height may differ
        // from the latent's. The channel count may not, because joining along the token axis needs
        // equal features per token.
        for (dade_tensor * ref : ref_latents) {
            if (ref->ne[2] != C || ref->ne[3] != 1) {
                LOG_ERROR("flux: a reference latent has %lld channels and batch %lld, the latent %lld and 1",
                          (long long) ref->ne[2], (long long) ref->ne[3], (long long) C);
                return FluxStageIO();
            }
            img = dade_concat(c, img, pp(ref), 1);
        }
        r.img = img;
        r.txt = context;
    } else {
        // Conditions are merged into the token features by the stage that owns the embedders, so a
        // later stage has no place for them.
        DADE_ASSERT(c_concat == nullptr);
    }

    r = forward_stage(ctx, r, timesteps, y, guidance, pe, n_txt, mod_index_arange, skip_layers, pulid_id,
                      pulid_weight);
    // forward_stage leaves the head's result in img. It moves to out and img is cleared, so that
    // it can't be mistaken for tokens to pass on. A null img is a refused input.
    if (config.stage.owns_head && r.img != nullptr) {
        dade_tensor * o = r.img;
        r.img           = nullptr;
        // References come after the latent, so the first n_img rows are the ones to keep: 4096
        // latent tokens plus a reference of 4096 arrive as 8192 rows and leave as 4096.
        if (o->ne[1] > n_img) {
            o = dade_cont(c, dade_view_3d(c, o, o->ne[0], n_img, o->ne[2], o->nb[1], o->nb[2], 0));
        }
        // The patch grid is worked out again from the unpadded size. A height of 65 with a patch
        // size of 2 pads by 1 and gives 33 rows of patches, and the slice then cuts 66 back to 65.
        const int64_t pad_h = pad_to(h, p);
        const int64_t pad_w = pad_to(w, p);
        o     = DiT::unpatchify(c, o, (h + pad_h) / p, (w + pad_w) / p, p, p, true);
        o     = dade_ext_slice(c, o, 1, 0, h, true);
        o     = dade_ext_slice(c, o, 0, 0, w, true);
        r.out = o;
    }
    return r;
}

// Projects the inputs if the stage owns the embedders, obtains the modulation by computing it or
// taking it from io, then hands everything to forward_blocks. An empty result means an input was
// refused and the reason logged.
FluxStageIO Flux::forward_stage(DADERunnerContext * ctx, const FluxStageIO & io, dade_tensor * timesteps,
                                dade_tensor * y, dade_tensor * guidance, dade_tensor * pe, int64_t n_txt,
                                dade_tensor * mod_index_arange, std::vector<int> skip_layers, dade_tensor * pulid_id,
                                float pulid_weight) {
    dade_context * c       = ctx->dade_ctx;
    dade_tensor *  img     = io.img;
    dade_tensor *  txt     = io.txt;
    dade_tensor *  txt_img = io.txt_img;
    // Each of these is null when the constructor did not register it; the tokens are then used as
    // they came.
    auto           img_in  = child<Linear>(*this, "img_in");
    auto           txt_in  = child<Linear>(*this, "txt_in");
    auto           final   = child<LastLayer>(*this, "final_layer");
    if (img_in) {
        img = img_in->forward(ctx, img);
    }

    std::vector<ModulationOut> img_mods, txt_mods, ss_mods;
    FluxStageIO                rec;
    // A stage without modulation layers reuses what an earlier stage computed. This branch returns
    // before txt_norm and txt_in, so a stage that owns the embedders must own the modulation as
    // well.
    if (!config.stage.owns_modulation) {
        DADE_ASSERT(!config.is_chroma);
        if (config.shared_modulation) {
            DADE_ASSERT(io.ds_img_mods != nullptr && io.ds_txt_mods != nullptr && io.ss_mods != nullptr);
            img_mods = Modulation::unpack(c, io.ds_img_mods, true);
            txt_mods = Modulation::unpack(c, io.ds_txt_mods, true);
            ss_mods  = { Modulation::unpack(c, io.ss_mods, false)[0] };
        }
        // Copied to the result unchanged, so that the stage after this one finds them too.
        rec.vec         = io.vec;
        rec.ds_img_mods = io.ds_img_mods;
        rec.ds_txt_mods = io.ds_txt_mods;
        rec.ss_mods     = io.ss_mods;
        return forward_blocks(ctx, rec, img, txt, txt_img, io.vec, pe, nullptr, img_mods, txt_mods, ss_mods, n_txt,
                              final, skip_layers, pulid_id, pulid_weight);
    }

    dade_tensor * vec  = nullptr;
    dade_tensor * mask = nullptr;
    if (timesteps == nullptr) {
        LOG_ERROR("flux: the pass needs its timestep input, and none was given");
        return FluxStageIO();
    }
    // Chroma is exempt because its y is no pooled vector: it becomes the attention mask further
    // down. Dual-timestep models never read y.
    if (!config.is_chroma && !config.dual_timestep && config.vector_in_dim > 0 &&
        (y == nullptr || y->ne[0] != config.vector_in_dim)) {
        LOG_ERROR("flux: the model takes a pooled text vector of %lld values, and %s", (long long) config.vector_in_dim,
                  y == nullptr ? "none was given" : dv_format("one of %lld was given", (long long) y->ne[0]).c_str());
        return FluxStageIO();
    }
    if (config.is_chroma) {
        if (guidance == nullptr) {
            // the runner hands Chroma a zero guidance; without one there is
            // no modulation to compute
            LOG_ERROR("flux: Chroma needs its guidance input (zeros), and none was given");
            return FluxStageIO();
        }
        // Builds one 64-wide row per modulation index and batch entry: 16 values of the timestep
        // and 16 of the guidance, the same in every row, then 32 of the row's own index, which
        // tells the rows apart.
        const int64_t N = img->ne[2];
        dade_tensor * a = timestep_embedding(c, timesteps, 16);
        dade_tensor * b = timestep_embedding(c, guidance, 16);
        DADE_ASSERT(mod_index_arange != nullptr);
        dade_tensor * m = timestep_embedding(c, mod_index_arange, 32);  // [32, 344]
        m               = dade_repeat_4d(c, dade_reshape_3d(c, m, 32, m->ne[1], 1), 32, m->ne[1], N, 1);
        dade_tensor * q = dade_concat(c, a, b, 0);  // [32, N]
        q               = dade_repeat_4d(c, dade_reshape_3d(c, q, 32, 1, N), 32, m->ne[1], N, 1);
        dade_tensor * u = dade_concat(c, q, m, 0);  // [64, 344, N]
        // Swaps the row and batch axes, giving [64, N, 344], and makes the permuted view
        // contiguous.
        u               = dade_cont(c, dade_permute(c, u, 0, 2, 1, 3));
        vec             = child<ChromaApproximator>(*this, "distilled_guidance_layer")->forward(ctx, u);
        if (y != nullptr) {
            // Lengthens the text's entries by one per image token, references included, to cover
            // the joined sequence: 512 text entries and 4096 image tokens make 4608. Without y the
            // mask stays null.
            mask = dade_pad(c, y, int(img->ne[1]), 0, 0, 0);
        }
    } else if (config.dual_timestep) {
        const int64_t n_t = timesteps != nullptr ? dade_nelements(timesteps) : 0;
        if (n_t < 2) {
            LOG_ERROR("flux: SeFi-Image needs two timesteps (semantic, texture), got %lld", (long long) n_t);
            return FluxStageIO();
        }
        // The second view starts one element further on, so the order of the two timesteps
        // matters; values after the second are not read.
        const size_t  es       = dade_element_size(timesteps);
        dade_tensor * semantic = dade_view_1d(c, timesteps, 1, 0);
        dade_tensor * texture  = dade_view_1d(c, timesteps, 1, es);
        vec = child<SefiImage::SefiDualTimestepEmbeddings>(*this, "dual_time_embed")->forward(ctx, semantic, texture);
    } else {
        // The embeddings are all hidden_size wide and simply add up. The 256 must match the input
        // width given to time_in and guidance_in in the constructor.
        vec = child<MLPEmbedder>(*this, "time_in")->forward(ctx, timestep_embedding(c, timesteps, 256));
        if (config.guidance_embed) {
            if (guidance == nullptr) {
                LOG_ERROR("flux: the model embeds a distilled guidance value, and none was given");
                return FluxStageIO();
            }
            vec = dade_add(c, vec,
                           child<MLPEmbedder>(*this, "guidance_in")->forward(ctx, timestep_embedding(c, guidance, 256)));
        }
        if (config.vector_in_dim > 0) {
            vec = dade_add(c, vec, child<MLPEmbedder>(*this, "vector_in")->forward(ctx, y));
        }
    }
    rec.vec = vec;
    // The packed form is kept for the next stage and unpacked here for this one, so both kinds of
    // stage read the modulation through the same unpack calls.
    if (config.shared_modulation) {
        rec.ds_img_mods = child<Modulation>(*this, "double_stream_modulation_img")->forward_packed(ctx, vec);
        rec.ds_txt_mods = child<Modulation>(*this, "double_stream_modulation_txt")->forward_packed(ctx, vec);
        rec.ss_mods     = child<Modulation>(*this, "single_stream_modulation")->forward_packed(ctx, vec);
        img_mods        = Modulation::unpack(c, rec.ds_img_mods, true);
        txt_mods        = Modulation::unpack(c, rec.ds_txt_mods, true);
        ss_mods         = { Modulation::unpack(c, rec.ss_mods, false)[0] };
    }
    // Must come before txt_in: the norm is sized for context_in_dim, and the projection changes
    // the width to hidden_size.
    if (auto norm = child<RMSNorm>(*this, "txt_norm"); norm && config.text_input_norm) {
        txt = norm->forward(ctx, txt);
    }
    if (txt_in) {
        txt = txt_in->forward(ctx, txt);
    }
    return forward_blocks(ctx, rec, img, txt, txt_img, vec, pe, mask, img_mods, txt_mods, ss_mods, n_txt, final,
                          skip_layers, pulid_id, pulid_weight);
}

// Runs the double blocks on separate image and text tokens, joins the two, runs the single blocks
// on the joined sequence and applies the head, each as far as the stage has them. io arrives
// holding only the modulation and leaves with the tokens in the form the stage ended on.
FluxStageIO Flux::forward_blocks(DADERunnerContext * ctx, FluxStageIO io, dade_tensor * img, dade_tensor * txt,
                                 dade_tensor * txt_img, dade_tensor * vec, dade_tensor * pe, dade_tensor * mask,
                                 const std::vector<ModulationOut> & img_mods,
                                 const std::vector<ModulationOut> & txt_mods,
                                 const std::vector<ModulationOut> & ss_mods, int64_t n_txt,
                                 const std::shared_ptr<LastLayer> & final_layer, const std::vector<int> & skip_layers,
                                 dade_tensor * pulid_id, float pulid_weight) {
    dade_context *        c = ctx->dade_ctx;
    const FluxStageSpec & s = config.stage;
    mark_graph_cut(img, "flux.prelude", "img");
    mark_graph_cut(txt, "flux.prelude", "txt");
    mark_graph_cut(vec, "flux.prelude", "vec");

    bool pulid_run = false;
    if (pulid_id != nullptr && config.pulid_enabled) {
        // A skipped block never reaches its injection, so k would not advance and every later
        // injection would use the wrong layer. That is why the two are not combined.
        if (skip_layers.empty()) {
            pulid_run = true;
            // k starts at 0 on every call, so a stage that begins in the middle of the model would
            // count its injections wrongly.
            DADE_ASSERT(!pulid_run || !s.enabled);
        } else {
            LOG_WARN("PuLID + skip_layers is not supported; disabling PuLID for this generation.");
        }
    }
    // Runs on through both loops: if 19 double blocks at interval 2 use layers 0 to 9, the first
    // single block uses layer 10.
    int64_t k = 0;
    // Adds the weighted attention result to the tokens. k is captured by reference, so it may be
    // raised only after the injection and its graph mark are done.
    auto pulid = [&](dade_tensor * tokens) {
        auto ca = child<PuLIDPerceiverAttentionCA>(*this, "pulid_ca." + std::to_string(k));
        return dade_add(c, tokens, dade_scale(c, ca->forward(ctx, pulid_id, tokens), pulid_weight));
    };

    for (int i = s.double_begin; i < s.double_end; ++i) {
        if (skipped(skip_layers, i)) {
            continue;
        }
        const std::string name  = "double_blocks." + std::to_string(i);
        auto              block = child<DoubleStreamBlock>(*this, name);
        std::tie(img, txt)      = block->forward(ctx, img, txt, vec, pe, mask, img_mods, txt_mods);
        mark_graph_cut(img, "flux." + name, "img");
        mark_graph_cut(txt, "flux." + name, "txt");
        // Only the image stream receives the injection; the text stream stays as the block left
        // it.
        if (pulid_run && i % config.pulid_double_interval == 0) {
            img = pulid(img);
            mark_graph_cut(img, "flux.pulid_ca." + std::to_string(k), "img");
            ++k;
        }
    }

    // Joins the streams, text first, only when single blocks or the head follow. A stage that ends
    // within or right after the double blocks keeps them apart, and one that was handed joined
    // tokens skips this.
    if (txt_img == nullptr && (s.single_begin < s.single_end || s.owns_head)) {
        txt_img = dade_concat(c, txt, img, 1);
    }
    for (int j = s.single_begin; j < s.single_end; ++j) {
        // The offset is the model's full depth, not the stage's own range: with a depth of 19,
        // entry 20 in skip_layers means single block 1.
        if (skipped(skip_layers, int64_t(config.depth) + j)) {
            continue;
        }
        const std::string name  = "single_blocks." + std::to_string(j);
        auto              block = child<SingleStreamBlock>(*this, name);
        txt_img                 = block->forward(ctx, txt_img, vec, pe, mask, ss_mods);
        mark_graph_cut(txt_img, "flux." + name, "txt_img");
        if (pulid_run && j % config.pulid_single_interval == 0) {
            // The injection is meant for image tokens only, so the sequence is split at n_txt and
            // joined again in the same order. With 512 text tokens in 4608 rows, the 4096 after
            // them are changed. n_txt must equal the true number of text rows, or text and image
            // tokens get mixed up.
            const int64_t L  = txt_img->ne[1];
            dade_tensor * t  = dade_cont(c, dade_view_3d(c, txt_img, txt_img->ne[0], n_txt, txt_img->ne[2],
                                                         txt_img->nb[1], txt_img->nb[2], 0));
            dade_tensor * m  = dade_cont(c, dade_view_3d(c, txt_img, txt_img->ne[0], L - n_txt, txt_img->ne[2],
                                                         txt_img->nb[1], txt_img->nb[2], size_t(n_txt) * txt_img->nb[1]));
            m                = pulid(m);
            txt_img          = dade_concat(c, t, m, 1);
            mark_graph_cut(txt_img, "flux.pulid_ca." + std::to_string(k), "txt_img");
            ++k;
        }
    }

    if (s.owns_head) {
        // Drops the text rows; reference tokens are still in and are left to the caller.
        dade_tensor * o = dade_view_3d(c, txt_img, txt_img->ne[0], txt_img->ne[1] - n_txt, txt_img->ne[2],
                                       txt_img->nb[1], txt_img->nb[2], size_t(n_txt) * txt_img->nb[1]);
        // Chroma Radiance registers no final layer, so its hidden rows go out as they are, for the
        // nerf blocks to use.
        if (final_layer) {
            o = final_layer->forward(ctx, o, vec);
        }
        io.img = o;
    } else if (txt_img != nullptr) {
        // The stage ended among the single blocks, or was handed joined tokens, so one sequence is
        // passed on; otherwise the two streams go out separately.
        io.txt_img = txt_img;
    } else {
        io.img = img;
        io.txt = txt;
    }
    return io;
}

} // namespace Flux
