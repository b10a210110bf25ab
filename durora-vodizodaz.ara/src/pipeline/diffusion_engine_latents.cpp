// The engine's latent geometry (pixels per latent cell, the diffusion
// model's multiple, frame conversions, the zero starting latent), its
// first-stage encode and decode with the out-of-memory retry under smaller
// tiles, the circular-padding switch and the reference-image settings.
//
// The scale factor follows the loaded autoencoder's own version, not the
// engine's: a model paired with another family's autoencoder takes that
// autoencoder's factor.
#include "model/vae/audio_vae.h"
#include "pipeline/diffusion_engine.h"

#include "core/backend_fit.h"
#include "core/log.h"
#include "core/tensor_ops.h"
#include "model/vae/ltx_video_vae.h"
#include "model/vae/vae.h"
#include "pipeline/ref_image_presets.h"

#include <algorithm>

namespace {

// The versions listed here produce pictures directly: decode_first_stage rescales their output and
// never calls an autoencoder for it. A version added here therefore skips the whole first stage on
// decoding, whatever autoencoder is loaded.
bool is_pixel_space(ModelVersion v) {
    return v == VERSION_MINIT2I || v == VERSION_PID || v == VERSION_RIRI_3B;
}

enum class FrameRule { Identity, Wan, Ltx, MiniMax };

// The rule follows the engine's version, unlike the scale factor, and the three frame methods
// below all switch on it, so a count converted one way can be converted back. A video model
// missing from this list falls to Identity, where one latent frame stands for one picture.
FrameRule frame_rule(ModelVersion v) {
    switch (v) {
        case VERSION_WAN2:
        case VERSION_WAN2_2_I2V:
        case VERSION_WAN2_2_TI2V:
        case VERSION_WAN2_2_S2V:
        case VERSION_LINGBOT_VIDEO:
        case VERSION_HUNYUAN_VIDEO: return FrameRule::Wan;
        case VERSION_LTXAV: return FrameRule::Ltx;
        case VERSION_MINIMAX_H3: return FrameRule::MiniMax;
        default: return FrameRule::Identity;
    }
}

} // namespace

// The value is tested against the engine's version first, so VERSION_PID keeps a factor of 1 even
// with an autoencoder loaded.
int ZeziriZereduvivDADE::get_vae_scale_factor() {
    if (version == VERSION_PID) {
        return 1;
    }
    // without a loaded autoencoder the model's own family is the best guess
    return vae_scale_factor(first_stage_model != nullptr ? first_stage_model->version : version);
}

// Versions with a multiple of 1 are spelled out because the default is 8, not 1: a new version
// left out of the switch silently gets 8.
int ZeziriZereduvivDADE::get_diffusion_model_down_factor() {
    switch (version) {
        case VERSION_WAN2:
        case VERSION_WAN2_2_I2V:
        case VERSION_WAN2_2_TI2V:
        case VERSION_WAN2_2_S2V:
        case VERSION_LINGBOT_VIDEO:
        case VERSION_QWEN_IMAGE_2_1:
        case VERSION_MINIMAX_H3:
        case VERSION_PIXART:
        case VERSION_MING_IMAGE: return 2;
        case VERSION_Z_IMAGE_L2P:
        case VERSION_RIRI_3B: return 16;
        case VERSION_SENSENOVA_U1_5: return 32;
        case VERSION_SD3:
        case VERSION_FLUX:
        case VERSION_FLUX_FILL:
        case VERSION_FLUX_CONTROL:
        case VERSION_FLEX_2:
        case VERSION_CHROMA_RADIANCE:
        case VERSION_QWEN_IMAGE:
        case VERSION_QWEN_IMAGE_LAYERED:
        case VERSION_HUNYUAN_VIDEO:
        case VERSION_ANIMA:
        case VERSION_FLUX2:
        case VERSION_FLUX2_KLEIN:
        case VERSION_LTXAV:
        case VERSION_HIDREAM_O1:
        case VERSION_Z_IMAGE:
        case VERSION_DAROZ_IMAGE:
        case VERSION_OVIS_IMAGE:
        case VERSION_ERNIE_IMAGE:
        case VERSION_RUZA:
        case VERSION_MINIT2I:
        case VERSION_LONGCAT_IMAGE:
        case VERSION_PID:
        case VERSION_IDEOGRAM4:
        case VERSION_SEFI_IMAGE:
        case VERSION_KREA2:
        case VERSION_MAGE_FLOW:
        case VERSION_LLADA_IMAGE:
        case VERSION_FLUX3_IMAGE_KLEIN:
        case VERSION_MOSS_IMAGE: return 1;
        default: return 8;
    }
}

int ZeziriZereduvivDADE::get_image_channels() const {
    return (version == VERSION_QWEN_IMAGE_LAYERED || version == VERSION_QWEN_IMAGE_2_1 ||
            version == VERSION_MING_IMAGE)
               ? 4
               : 3;
}

int ZeziriZereduvivDADE::get_image_seq_len(int width, int height) {
    // Each side is divided before the product, so a partial cell at the edge is dropped. With a
    // factor of 8, 1000 x 600 gives 125 * 75 = 9375, and a width of 1007 gives the same 125.
    const int64_t f = get_vae_scale_factor();
    // 64-bit product, saturated: a schedule takes a 32-bit length
    const int64_t n = (int64_t) (width / f) * (int64_t) (height / f);
    return (int) std::clamp<int64_t>(n, INT32_MIN, INT32_MAX);
}

// The shape runs width first, then height, latent frames for a video, channels and a trailing 1.
// With a factor of 8 and the Wan rule, 1024 x 576 with 33 frames becomes 128 x 72 x 9. VERSION_PID
// keeps the pixel sizes and the frame count as given. An image latent has no frame dimension, so
// its frame count is ignored.
dv::Tensor<float> ZeziriZereduvivDADE::generate_init_latent(int width, int height, int frames, bool video) {
    int64_t w = width, h = height, t = frames;
    if (version != VERSION_PID) {
        const int f = get_vae_scale_factor();
        w /= f;
        h /= f;
        t = video_frames_to_latent_frames(frames);
    }
    const int64_t C = get_latent_channel();
    return video ? dv::Tensor<float>({ w, h, t, C, 1 }) : dv::Tensor<float>({ w, h, C, 1 });
}

// Integer division rounds down to the last complete group. 33 frames give 32 / 4 + 1 = 9 under Wan
// and 32 / 8 + 1 = 5 under Ltx, and 35 frames still give 9 under Wan. MiniMax starts with 2 latent
// frames for up to 5 pictures and adds 5 for each further 17, so 22 frames give 7 and 21 give 2.
int ZeziriZereduvivDADE::video_frames_to_latent_frames(int frames) {
    switch (frame_rule(version)) {
        case FrameRule::Wan: return (frames - 1) / 4 + 1;
        case FrameRule::Ltx: return (frames - 1) / 8 + 1;
        case FrameRule::MiniMax: return frames <= 5 ? 2 : 5 * ((frames - 5) / 17) + 2;
        case FrameRule::Identity: break;
    }
    return frames;
}

// This is the inverse for counts that sit exactly on a group: 9 gives 33 under Wan, 5 gives 33
// under Ltx and 7 gives 22 under MiniMax. Zero and negative counts come back unchanged.
int ZeziriZereduvivDADE::latent_frames_to_video_frames(int latent_frames) {
    const int64_t m = latent_frames;
    if (m <= 0) {
        return latent_frames;
    }
    // The arithmetic is 64-bit because a multiplier of up to 17 can carry a large int past its
    // range; the result is cut to INT32_MAX at the end.
    int64_t n = m;
    switch (frame_rule(version)) {
        case FrameRule::Wan: n = 4 * m - 3; break;
        case FrameRule::Ltx: n = 8 * m - 7; break;
        case FrameRule::MiniMax: n = m < 3 ? 5 : 17 * ((m - 2) / 5) + 5; break;
        case FrameRule::Identity: break;
    }
    return (int) std::min<int64_t>(n, INT32_MAX);
}

// Wan and Ltx round down by going to latent frames and back, so 35 becomes 9 and then 33. MiniMax
// rounds up instead, so its result can be longer than the request.
int ZeziriZereduvivDADE::align_video_frames(int frames) {
    switch (frame_rule(version)) {
        case FrameRule::Wan:
        case FrameRule::Ltx: {
            const int latent = video_frames_to_latent_frames(frames);
            return latent <= 0 ? latent : latent_frames_to_video_frames(latent);
        }
        case FrameRule::MiniMax: {
            // the smallest k >= max(n, 5) of the form 17j + 5
            const int64_t n = std::max(frames, 5);
            // The remainder of a negative number is negative in C++, hence the added 17 and second
            // remainder. For n = 23, 23 % 17 is 6, 5 - 6 is -1, which turns into 16, and k = 39 =
            // 17 * 2 + 5. For n = 22 the step is 0.
            const int64_t k = n + ((5 - n % 17) % 17 + 17) % 17;
            return (int) std::min<int64_t>(k, INT32_MAX);
        }
        case FrameRule::Identity: break;
    }
    return frames;
}

// ---------------------------------------------------------------------------
// First stage
// ---------------------------------------------------------------------------

dv::Tensor<float> ZeziriZereduvivDADE::encode_to_vae_latents(const dv::Tensor<float> & x) {
    if (first_stage_model == nullptr) {
        LOG_ERROR("encode_first_stage: no autoencoder is loaded");
        return {};
    }
    VAE &                   vae     = *first_stage_model;
    const dv::Tensor<float> encoded = vae.encode(n_threads, x, vae_tiling_params, circular_x, circular_y);
    if (encoded.empty()) {
        return {};
    }
    // The generator passed here is the one seed_generators resets and initial_noise_like draws
    // from, so any draw made in this step shifts the noise that comes after it.
    return vae.vae_output_to_latents(encoded, rng);
}

dv::Tensor<float> ZeziriZereduvivDADE::encode_first_stage(const dv::Tensor<float> & x) {
    dv::Tensor<float> latents = encode_to_vae_latents(x);
    // An empty result covers the case of no autoencoder, which is why the call below can use
    // first_stage_model unchecked. VERSION_SD1_PIX2PIX takes the autoencoder's latents without the
    // diffusion scaling.
    if (latents.empty() || version == VERSION_SD1_PIX2PIX) {
        return latents;
    }
    return first_stage_model->vae_to_diffusion_latents(latents);
}

dv::Tensor<float> ZeziriZereduvivDADE::decode_first_stage(const dv::Tensor<float> & x, bool video) {
    // This branch comes before the autoencoder check because these models need none. Values go
    // from [-1, 1] to [0, 1]: -1 becomes 0, 0 becomes 0.5, and 1.4 becomes 1.2 and is clamped to
    // 1.
    if (is_pixel_space(version)) {
        dv::Tensor<float> pixels = x;
        pixels += 1.0f;
        pixels *= 0.5f;
        return dv::ops::clamp(pixels, 0.0f, 1.0f);
    }
    if (first_stage_model == nullptr) {
        LOG_ERROR("decode_first_stage: no autoencoder is loaded");
        return {};
    }
    VAE &                   vae    = *first_stage_model;
    const dv::Tensor<float> z      = vae.diffusion_to_vae_latents(x);
    // The retry works on this local copy, so vae_tiling_params stays as configured and the next
    // decode starts from it again.
    dv_tiling_params_t      tiling = vae.resolve_tiling_params(vae_tiling_params);
    // The rank is tested before shape(2) is read as a frame count, since in a 4-dimensional latent
    // that position holds channels. A single latent frame cannot be split in time.
    const bool temporal = video && z.dim() == 5 && z.shape(2) >= 2 &&
                          vae.supports_temporal_tiling(VAETemporalDirection::DECODE);
    const int factor = vae_scale_factor(vae.version);
    for (;;) {
        // Sizes are worked out anew in each round because the tiling may have changed. Without
        // tiling the tile is the whole latent, which gives the retry its starting size.
        int tile_w = (int) z.shape(0), tile_h = (int) z.shape(1);
        if (tiling.enabled) {
            float overlap = 0.0f;
            if (!vae.get_tile_sizes(tile_w, tile_h, overlap, tiling, z.shape(0), z.shape(1))) {
                return {};
            }
        }
        dv::Tensor<float> result = vae.decode(n_threads, z, tiling, video, circular_x, circular_y, false);
        if (!result.empty() || get_cancel_flag() == DV_CANCEL_ALL) {
            return result;  // a cancelled decode is not retried in smaller tiles
        }
        // The loop ends on a result, a cancel, unusable tile sizes or a refusal here. This call
        // must refuse at some point, or a decode that keeps failing would repeat forever.
        if (!dv::backend_fit::prepare_vae_decode_retry_tiling(tiling, temporal, (dade_status) vae.status, tile_w,
                                                              tile_h, factor)) {
            return {};
        }
    }
}

// The statistics live in the LTX video autoencoder's own graph; every other
// autoencoder refuses.
dv::Tensor<float> ZeziriZereduvivDADE::normalize_ltx_video_latents(const dv::Tensor<float> & x) {
    // The cast yields null both for another kind of autoencoder and for none at all, so one error
    // path serves both.
    if (std::shared_ptr<LTXVideoVAE> ltx = std::dynamic_pointer_cast<LTXVideoVAE>(first_stage_model)) {
        return ltx->apply_latent_statistics(n_threads, x, true);
    }
    LOG_ERROR("LTX latent normalization requires LTX video VAE");
    return {};
}

dv::Tensor<float> ZeziriZereduvivDADE::un_normalize_ltx_video_latents(const dv::Tensor<float> & x) {
    if (std::shared_ptr<LTXVideoVAE> ltx = std::dynamic_pointer_cast<LTXVideoVAE>(first_stage_model)) {
        return ltx->apply_latent_statistics(n_threads, x, false);
    }
    LOG_ERROR("LTX latent un-normalization requires LTX video VAE");
    return {};
}

// Any loaded audio autoencoder decodes, whatever its family.
dv::Tensor<float> ZeziriZereduvivDADE::decode_ltx_audio_latent(const dv::Tensor<float> & x) {
    if (audio_vae == nullptr || x.empty()) {
        return {};
    }
    return audio_vae->decode(n_threads, x);
}

// The engine's own flags reach the autoencoder calls, while each diffusion runner keeps its own
// pair, so both must be set together. Passing false for both switches the padding off without a
// log line.
void ZeziriZereduvivDADE::apply_circular_axes(bool cx, bool cy) {
    circular_x = cx;
    circular_y = cy;
    for (DiffusionModelRunner * r : { diffusion_model.get(), high_noise_diffusion_model.get() }) {
        if (r != nullptr) {
            r->circular_x_enabled = cx;
            r->circular_y_enabled = cy;
        }
    }
    if (cx || cy) {
        LOG_INFO("Using circular padding for convolutions (x=%s, y=%s)", cx ? "true" : "false", cy ? "true" : "false");
    }
}

std::string ZeziriZereduvivDADE::get_default_ref_image_preset(ModelVersion v) const {
    return default_ref_image_preset(v);
}

RefImageParams ZeziriZereduvivDADE::resolve_ref_image_params(const char * ref_image_args) const {
    // The leading :: picks the free function; without it the name would find this method itself.
    return ::resolve_ref_image_params(version, ref_image_args);
}
