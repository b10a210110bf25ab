// The engine's previews: at each preview point of a pass the loop hands the
// current latent here, and it becomes 8-bit pictures for the preview
// callback, by the family's linear projection or through an autoencoder
// (the tiny one when loaded, else the first stage).
//
// A preview never changes the pass: every failure (no projection, a failed
// decode, pixel counts past size_t, memory that cannot be had) is one log
// line and no callback, and the loop goes on. The pictures belong to this
// code and are freed when the callback returns.
#include "pipeline/diffusion_engine.h"

#include "core/image_convert.h"
#include "core/log.h"
#include "core/shape_ops.h"
#include "model/vae/vae.h"
#include "pipeline/preview.h"

#include <stdlib.h>

#include <exception>
#include <limits>
#include <memory>
#include <vector>

namespace {

// Blocks from the engine's allocator, returned with free().
struct FreeBlock {
    void operator()(void * p) const { free(p); }
};

// The images handed to one callback, each with its own pixels.
struct OwnedImages {
    std::unique_ptr<dv_image_t, FreeBlock> array;
    int                                    count = 0;
    ~OwnedImages() {
        for (int i = 0; array != nullptr && i < count; ++i) {
            free(array.get()[i].data);
        }
    }
};

bool fits_image(int64_t frames, int64_t width, int64_t height) {
    return frames <= std::numeric_limits<int>::max() && width <= std::numeric_limits<uint32_t>::max() &&
           height <= std::numeric_limits<uint32_t>::max();
}

} // namespace

void ZeziriZereduvivDADE::preview_image(int step, const dv::Tensor<float> & latent, bool noisy) {
    PreviewCall call{ step, noisy, {} };
    if (record_preview_latents) {
        call.latent = latent;
    }
    preview_calls.push_back(std::move(call));
    preview_image(step, latent, version, dv_get_preview_mode(), dv_get_preview_callback(),
                  dv_get_preview_callback_data(), noisy);
}

void ZeziriZereduvivDADE::preview_image(int step, const dv::Tensor<float> & latents, ModelVersion for_version,
                                        preview_t mode, dv_preview_cb_t callback, void * data, bool is_noisy) {
    if (mode == PREVIEW_NONE || callback == nullptr) {
        return;
    }
    if (mode < PREVIEW_NONE || mode >= PREVIEW_COUNT) {
        LOG_WARN("Unsupported preview mode: %d", (int) mode);
        return;
    }
    if (latents.dim() != 4 && latents.dim() != 5) {
        LOG_WARN("preview skipped at step %d: a latent of rank %d is neither an image nor a video", step,
                 (int) latents.dim());
        return;
    }
    // Extra channels that a model concatenates to its latent are not
    // pictures: only the model's own channels are previewed.
    const bool    video          = latents.dim() == 5;
    const size_t  channel_dim    = video ? 3 : 2;
    const int64_t given_channels = latents.shape(channel_dim);
    const int64_t own_channels   = get_latent_channel();
    dv::Tensor<float>         sliced;
    const dv::Tensor<float> * x = &latents;
    if (own_channels > 0 && given_channels > own_channels) {
        sliced = dv::ops::slice(latents, channel_dim, 0, own_channels);
        x      = &sliced;
    }
    const int64_t channels = x->shape(channel_dim);

    if (mode == PREVIEW_PROJ) {
        PreviewProjection proj;
        switch (find_preview_projection(channels, for_version, &proj)) {
            case PreviewProjectionLookup::FOUND:
                break;
            case PreviewProjectionLookup::NO_VERSION:
                LOG_WARN("No latent to RGB projection known for this model");
                return;
            case PreviewProjectionLookup::NO_CHANNELS:
                LOG_WARN("No latent to RGB projection known for this model (dim = %d)", (int) given_channels);
                return;
        }
        const int64_t frames = video ? x->shape(2) : 1;
        const int64_t width = proj.patch_size * x->shape(0), height = proj.patch_size * x->shape(1);
        size_t        bytes = 0;
        if (!preview_buffer_bytes(proj.channels, frames, x->shape(0), x->shape(1), proj.patch_size, &bytes) ||
            !fits_image(frames, width, height)) {
            LOG_WARN("preview skipped at step %d: %lld frames of %lld x %lld pixels are too many to hold", step,
                     (long long) frames, (long long) width, (long long) height);
            return;
        }
        std::unique_ptr<uint8_t, FreeBlock> buffer((uint8_t *) preview_alloc(bytes > 0 ? bytes : 1));
        std::unique_ptr<dv_image_t, FreeBlock> images(
            (dv_image_t *) preview_alloc(sizeof(dv_image_t) * (size_t) (frames > 0 ? frames : 1)));
        if (buffer == nullptr || images == nullptr) {
            LOG_WARN("preview skipped at step %d: cannot allocate %zu bytes of pixels", step, bytes);
            return;
        }
        preview_latent_video(buffer.get(), *x, proj.rgb_proj, proj.rgb_bias, proj.patch_size, proj.alpha_proj,
                             proj.alpha_bias);
        const size_t frame_bytes = (size_t) width * (size_t) height * (size_t) proj.channels;
        for (int64_t i = 0; i < frames; ++i) {
            images.get()[i] = { (uint32_t) width, (uint32_t) height, (uint32_t) proj.channels,
                                buffer.get() + (size_t) i * frame_bytes };
        }
        callback(step, (int) frames, images.get(), is_noisy, data);
        return;
    }

    // "tae" and "vae": one quiet decode, never retried in smaller tiles.
    VAE *             vae = tae_first_stage != nullptr ? tae_first_stage.get() : first_stage_model.get();
    dv::Tensor<float> decoded;
    if (vae != nullptr) {
        try {
            const dv::Tensor<float> z = vae->diffusion_to_vae_latents(*x);
            decoded = vae->decode(n_threads, z, vae_tiling_params, video, circular_x, circular_y, true);
        } catch (const std::exception & e) {
            LOG_DEBUG("preview decode: %s", e.what());
            decoded = dv::Tensor<float>();
        }
    }
    if (decoded.empty() || (decoded.dim() != 4 && decoded.dim() != 5)) {
        LOG_ERROR("preview decode failed at step %d", step);
        return;
    }
    const bool    decoded_video = decoded.dim() == 5;
    const int64_t frames        = decoded_video ? decoded.shape(2) : 1;
    const int64_t width = decoded.shape(0), height = decoded.shape(1);
    const int64_t depth = decoded_video ? decoded.shape(3) : decoded.shape(2);
    size_t        bytes = 0;
    if (!dv_image_byte_count(width, height, depth, &bytes) || !fits_image(frames, width, height)) {
        LOG_WARN("preview skipped at step %d: %lld frames of %lld x %lld pixels are too many to hold", step,
                 (long long) frames, (long long) width, (long long) height);
        return;
    }
    OwnedImages owned;
    owned.array.reset((dv_image_t *) preview_alloc(sizeof(dv_image_t) * (size_t) (frames > 0 ? frames : 1)));
    if (owned.array == nullptr) {
        LOG_WARN("preview skipped at step %d: cannot allocate %lld images", step, (long long) frames);
        return;
    }
    for (int64_t j = 0; j < frames; ++j) {
        uint8_t * pixels = (uint8_t *) preview_alloc(bytes > 0 ? bytes : 1);
        if (pixels == nullptr) {
            LOG_WARN("preview skipped at step %d: cannot allocate %zu bytes of pixels", step, bytes);
            return;
        }
        preprocessing_tensor_frame_to_dv_image(decoded, (int) j, pixels);
        owned.array.get()[j] = { (uint32_t) width, (uint32_t) height, (uint32_t) depth, pixels };
        owned.count          = (int) j + 1;
    }
    callback(step, (int) frames, owned.array.get(), is_noisy, data);
}
