// The projection previews: which table serves a latent, and the one pass
// over the latent that turns it into bytes. The host tensor and the tensor
// library's strided tensor share the pass; only the element read differs.
#include "pipeline/preview.h"

#include "dade.h"

#include <limits>

namespace {

// Linear search over a short list, so the order of versions in a call has no effect on the answer.
bool has_version(ModelVersion v, std::initializer_list<ModelVersion> list) {
    for (ModelVersion x : list) {
        if (x == v) {
            return true;
        }
    }
    return false;
}

// c·0.5 + 0.5 (colour) or c (alpha) into [0, 1], times 255, truncated; a
// value not above 0, NaN included, is 0.
uint8_t to_byte(float v) {
    // Written as a negated comparison because each ordered comparison with NaN is false: testing
    // `v <= 0.0f` instead would let NaN through to the integer cast below, whose result is
    // undefined for it.
    if (!(v > 0.0f)) {
        return 0;
    }
    // Caught before the cast, since converting a float beyond the range of uint8_t is undefined;
    // positive infinity ends here too.
    if (v >= 1.0f) {
        return 255;
    }
    // Truncation, not rounding: 0.5 becomes 127.5 and is stored as 127.
    return (uint8_t) (v * 255.0f);
}

// value(i, j, k, c): channel c of cell (i, j) in frame k.
template <typename Value>
void project(uint8_t * buffer, int64_t W, int64_t H, int64_t frames, int64_t D, const Value & value,
             const float (*rgb_proj)[3], const float * rgb_bias, int patch_size, const float * alpha_proj,
             float alpha_bias) {
    // A patch size of zero or below counts as 1, which keeps the divisions by p and p·p below from
    // dividing by zero.
    const int64_t p  = patch_size < 1 ? 1 : patch_size;
    const int64_t OW = p * W, OH = p * H;
    if (frames <= 0 || OW <= 0 || OH <= 0) {
        return;
    }
    // Unpatched channels, which is also the number of rows read from rgb_proj and alpha_proj, so
    // the tables must have at least that many. With D = 128 and p = 2 it is 32. Channels left over
    // when D is no multiple of p·p are ignored.
    const int64_t n = D / (p * p);
    // The presence of alpha_proj alone decides the pixel size, so the caller's buffer has to be
    // sized with 4 channels exactly when it passes that table.
    const int64_t s = alpha_proj != nullptr ? 4 : 3;
    for (int64_t k = 0; k < frames; ++k) {
        for (int64_t y = 0; y < OH; ++y) {
            for (int64_t x = 0; x < OW; ++x) {
                const int64_t i = x / p, j = y / p;
                // Index of the pixel inside its cell, row by row. For p = 2, pixel (2, 5) lies in
                // cell (1, 2) and has o = 1·2 + 0 = 2.
                const int64_t o = p < 2 ? 0 : (y % p) * p + (x % p);
                float r = 0.0f, g = 0.0f, b = 0.0f, a = 0.0f;
                if (rgb_proj == nullptr) {
                    // With fewer than three channels the colour stays 0, which without a bias
                    // comes out as mid-grey 127 instead of reading past the latent.
                    if (D >= 3) {
                        r = value(i, j, k, 0);
                        g = value(i, j, k, 1);
                        b = value(i, j, k, 2);
                    }
                } else if (D >= p * p) {
                    for (int64_t d = 0; d < n; ++d) {
                        // The p·p sub-positions of one unpatched channel are neighbours in the
                        // channel dimension: d = 3, p = 2, o = 2 reads channel 14.
                        const float v = value(i, j, k, d * p * p + o);
                        r += v * rgb_proj[d][0];
                        g += v * rgb_proj[d][1];
                        b += v * rgb_proj[d][2];
                        if (alpha_proj != nullptr) {
                            a += v * alpha_proj[d];
                        }
                    }
                }
                // Applied to the direct RGB case as well, and before the halving below, so a bias
                // of 0.2 shifts the scaled colour by 0.1.
                if (rgb_bias != nullptr) {
                    r += rgb_bias[0];
                    g += rgb_bias[1];
                    b += rgb_bias[2];
                }
                // Pixels are packed with no row or frame padding. With OW = 4, OH = 2 and s = 3,
                // pixel (2, 1) of frame 1 starts at byte ((1·2 + 1)·4 + 2)·3 = 42.
                uint8_t * px = buffer + ((k * OH + y) * OW + x) * s;
                px[0] = to_byte(r * 0.5f + 0.5f);
                px[1] = to_byte(g * 0.5f + 0.5f);
                px[2] = to_byte(b * 0.5f + 0.5f);
                if (alpha_proj != nullptr) {
                    px[3] = to_byte(a + alpha_bias);
                }
            }
        }
    }
}

} // namespace

// The choice is collected in a local record and copied to `out` only for FOUND, so after either
// failure the caller's record is as it was.
PreviewProjectionLookup find_preview_projection(int64_t channels, ModelVersion v, PreviewProjection * out) {
    PreviewProjection p;
    bool              known = true;
    switch (channels) {
        case 3:
            // The default record already fits: a null rgb_proj shows the three channels directly,
            // whatever the version.
            break;
        case 4:
            // Both tests rely on the numeric order of the enum; the first covers VERSION_SD1 up to
            // VERSION_SDXS_09.
            if (v >= VERSION_SD1 && v < VERSION_SDXL) {
                p.rgb_proj = sd_latent_rgb_proj, p.rgb_bias = sd_latent_rgb_bias;
            } else if (v >= VERSION_SDXL && v <= VERSION_SDXL_SSD1B) {
                p.rgb_proj = sdxl_latent_rgb_proj, p.rgb_bias = sdxl_latent_rgb_bias;
            } else {
                known = false;
            }
            break;
        case 16:
            if (v == VERSION_SD3) {
                p.rgb_proj = sd3_latent_rgb_proj, p.rgb_bias = sd3_latent_rgb_bias;
            } else if (has_version(v, { VERSION_FLUX, VERSION_FLUX_FILL, VERSION_FLUX_CONTROL, VERSION_FLEX_2,
                                        VERSION_CHROMA_RADIANCE, VERSION_Z_IMAGE, VERSION_DAROZ_IMAGE,
                                        VERSION_OVIS_IMAGE, VERSION_LONGCAT_IMAGE })) {
                p.rgb_proj = flux_latent_rgb_proj, p.rgb_bias = flux_latent_rgb_bias;
            } else if (has_version(v, { VERSION_WAN2, VERSION_WAN2_2_I2V, VERSION_WAN2_2_TI2V, VERSION_WAN2_2_S2V,
                                        VERSION_LINGBOT_VIDEO, VERSION_QWEN_IMAGE, VERSION_QWEN_IMAGE_LAYERED,
                                        VERSION_QWEN_IMAGE_2_1, VERSION_ANIMA, VERSION_KREA2, VERSION_MING_IMAGE,
                                        VERSION_VAROZI3_NANO })) {
                p.rgb_proj = wan_21_latent_rgb_proj, p.rgb_bias = wan_21_latent_rgb_bias;
            } else {
                known = false;
            }
            break;
        case 24:
            // The tables are filled in even for a version that does not match; the check after the
            // switch then discards the record.
            known = v == VERSION_MINIMAX_H3;
            p.rgb_proj = minimax_latent_rgb_proj, p.rgb_bias = minimax_latent_rgb_bias;
            break;
        case 48:
            known = has_version(v, { VERSION_WAN2, VERSION_WAN2_2_I2V, VERSION_WAN2_2_TI2V, VERSION_WAN2_2_S2V });
            p.rgb_proj = wan_22_latent_rgb_proj, p.rgb_bias = wan_22_latent_rgb_bias;
            break;
        case 64:
            known        = v == VERSION_QWEN_IMAGE_2_1;
            p.rgb_proj   = qwen21_latent_rgb_proj, p.rgb_bias = qwen21_latent_rgb_bias;
            p.alpha_proj = qwen21_latent_alpha_proj, p.alpha_bias = qwen21_latent_alpha_bias;
            // Must go together with alpha_proj, because the projection writes four bytes a pixel
            // as soon as that table is set.
            p.channels   = 4;
            break;
        case 128:
            if (v == VERSION_LTXAV) {
                p.rgb_proj = ltxav_latent_rgb_proj, p.rgb_bias = ltxav_latent_rgb_bias;
            } else if (has_version(v, { VERSION_FLUX2, VERSION_FLUX2_KLEIN, VERSION_ERNIE_IMAGE, VERSION_RUZA,
                                        VERSION_IDEOGRAM4, VERSION_SEFI_IMAGE, VERSION_LLADA_IMAGE,
                                        VERSION_FLUX3_IMAGE_KLEIN, VERSION_MOSS_IMAGE, VERSION_FIBO2_EDIT,
                                        VERSION_IDOL })) {
                // A patch size of 2 turns the 128 channels into 32 unpatched ones, the row count
                // of this table; the LTXAV table has 128 rows and keeps patch size 1.
                p.rgb_proj = flux2_latent_rgb_proj, p.rgb_bias = flux2_latent_rgb_bias, p.patch_size = 2;
            } else {
                known = false;
            }
            break;
        default:
            return PreviewProjectionLookup::NO_CHANNELS;
    }
    if (!known) {
        return PreviewProjectionLookup::NO_VERSION;
    }
    *out = p;
    return PreviewProjectionLookup::FOUND;
}

bool preview_buffer_bytes(int64_t channels, int64_t frames, int64_t width, int64_t height, int64_t patch,
                          size_t * bytes) {
    // The patch size appears twice because it scales both width and height: 3 channels, 1 frame,
    // 64 x 64 and patch 2 give 3·64·64·4 = 49152 bytes.
    const int64_t parts[] = { channels, frames, width, height, patch, patch };
    size_t        total   = 1;
    for (int64_t v : parts) {
        if (v < 0) {
            return false;
        }
        // Dividing the limit tests for overflow before the multiplication happens. A zero extent
        // skips the division and makes the total 0, which counts as success, though a negative
        // extent later in the list is still refused.
        if (v != 0 && total > std::numeric_limits<size_t>::max() / (size_t) v) {
            return false;
        }
        total *= (size_t) v;
    }
    *bytes = total;
    return true;
}

void preview_latent_video(uint8_t * buffer, const dv::Tensor<float> & latents, const float (*rgb_proj)[3],
                          const float * rgb_bias, int patch_size, const float * alpha_proj, float alpha_bias) {
    if (latents.dim() < 3) {
        return;
    }
    const int64_t W = latents.shape(0), H = latents.shape(1);
    // Only exactly five dimensions mean video; a tensor of four is read as [W, H, C, ...] and just
    // its first picture is projected.
    const bool    video  = latents.dim() == 5;
    const int64_t frames = video ? latents.shape(2) : 1;
    const int64_t D      = video ? latents.shape(3) : latents.shape(2);
    const float * data   = latents.data();
    // [W, H, C, ...] or [W, H, T, C, 1], dimension 0 fastest
    const int64_t channel_stride = W * H * (video ? frames : 1);
    // Assumes densely packed data. With W = 4, H = 3 and two frames the channel stride is 24, so
    // (i, j, k, c) = (1, 2, 1, 1) reads element 1 + 8 + 12 + 24 = 45.
    auto value = [&](int64_t i, int64_t j, int64_t k, int64_t c) {
        return data[i + W * j + W * H * k + channel_stride * c];
    };
    project(buffer, W, H, frames, D, value, rgb_proj, rgb_bias, patch_size, alpha_proj, alpha_bias);
}

void preview_latent_video(uint8_t * buffer, dade_tensor * latents, const float (*rgb_proj)[3],
                          const float * rgb_bias, int patch_size, const float * alpha_proj, float alpha_bias) {
    // The reader below reinterprets raw bytes as float, so another element type would yield
    // meaningless values.
    DADE_ASSERT(latents->type == DADE_TYPE_F32);
    // The fourth extent is the only sign of video here: when it is 1, the third dimension is taken
    // as channels, not frames.
    const bool    four   = latents->ne[3] > 1;
    const int64_t frames = four ? latents->ne[2] : 1;
    const int64_t D      = four ? latents->ne[3] : latents->ne[2];
    const size_t  nb0 = latents->nb[0], nb1 = latents->nb[1], nb2 = latents->nb[2];
    const size_t  nb_channel = four ? latents->nb[3] : latents->nb[2];
    const char *  data       = (const char *) latents->data;
    auto value = [&](int64_t i, int64_t j, int64_t k, int64_t c) {
        // Offsets are in bytes and come from the tensor's own strides, so a view whose rows or
        // channels are not contiguous is read correctly.
        const size_t at = (size_t) i * nb0 + (size_t) j * nb1 + (four ? (size_t) k * nb2 : 0) + (size_t) c * nb_channel;
        return *(const float *) (data + at);
    };
    project(buffer, latents->ne[0], latents->ne[1], frames, D, value, rgb_proj, rgb_bias, patch_size, alpha_proj,
            alpha_bias);
}
