// Latent preparation of the image road, in the order the sampler needs its
// inputs: schedule cut, pixel tensors, latent mask, starting latent,
// control and reference latents, then the per-version extra channels and
// the dilated denoise mask.
#include "pipeline/image_latents.h"

#include "core/image_convert.h"
#include "core/interpolate.h"
#include "core/log.h"
#include "core/parallel.h"
#include "core/shape_ops.h"
#include "core/util.h"
#include "runtime/denoiser/denoiser.h"

#include "dade.h"

#include <float.h>
#include <math.h>

#include <algorithm>
#include <initializer_list>

namespace dv::pipeline {

namespace {

using dv::Tensor;

// Flex 2 counts as an inpainting version here, so it gets the missing-input warning and the
// widened denoise mask, but its extra channels are built in a branch of their own.
bool is_inpaint_version(ModelVersion v) {
    return model_version_in(
        v, { VERSION_SD1_INPAINT, VERSION_SD2_INPAINT, VERSION_SDXL_INPAINT, VERSION_FLUX_FILL, VERSION_FLEX_2 });
}

bool is_pix2pix_version(ModelVersion v) {
    return v == VERSION_SD1_PIX2PIX || v == VERSION_SDXL_PIX2PIX;
}

// An absent image is marked by null data alone; width and height are not looked at.
bool has_pixels(const dv_image_t & image) {
    return image.data != nullptr;
}

// There is no fill step, so this counts on a tensor built from a shape starting out as zeros.
Tensor<float> zeros_like(const Tensor<float> & t) {
    return Tensor<float>(t.shape());
}

// Joins on axis 2, the channel axis, in the order given, so that order is the channel order the
// model sees. The parts must agree on the other axes.
Tensor<float> cat(std::initializer_list<const Tensor<float> *> parts) {
    Tensor<float> out;
    for (const Tensor<float> * p : parts) {
        out = out.empty() ? *p : dv::ops::concat(out, *p, 2);
    }
    return out;
}

// (image - 0.5) * (1 - mask) + 0.5: masked pixels become mid-grey.
Tensor<float> grey_masked(const Tensor<float> & image, const Tensor<float> & mask) {
    // With mask 0 a pixel of 0.9 gives 0.4 * 1 + 0.5 = 0.9 and is unchanged; with mask 1 it gives
    // 0.4 * 0 + 0.5 = 0.5. The mask needs the image's width and height, and one batch entry is
    // processed.
    Tensor<float> out(image.shape());
    const int64_t plane = image.shape(0) * image.shape(1);
    const int64_t C     = image.shape(2);
    for (int64_t c = 0; c < C; ++c) {
        // a mask of one channel covers every colour, one of as many
        // channels as the image masks each
        const float * m = mask.data() + (mask.shape(2) == C ? c : 0) * plane;
        for (int64_t i = 0; i < plane; ++i) {
            out[c * plane + i] = (image[c * plane + i] - 0.5f) * (1.0f - m[i]) + 0.5f;
        }
    }
    return out;
}

// Each f x f cell of a one-channel mask as f * f channels of its latent
// cell, channel x + f * y.
Tensor<float> pack_mask(Tensor<float> mask, int64_t f) {
    // The mask was taken by value, so cutting it to its first channel and reshaping it leaves the
    // caller's pixel mask as it was.
    if (mask.shape(2) > 1) {
        mask = dv::ops::slice(mask, 2, 0, 1);
    }
    const int64_t W = mask.shape(0), H = mask.shape(1);
    // Splitting each side into (place in cell, cell) lets the permute bring the cell axes to the
    // front. With f = 8, pixel (3, 9) lies in cell (0, 1) at place (3, 1) and lands in channel 3 +
    // 8 * 1 = 11. W and H must be multiples of f, or the element counts do not match.
    mask.reshape_({ f, W / f, f, H / f });
    Tensor<float> packed = mask.permute({ 1, 3, 0, 2 });
    packed.reshape_({ W / f, H / f, f * f, 1 });
    return packed;
}

// The image-to-image cut of the schedule: sample only its last t_enc + 1
// steps.
void truncate_schedule(GenerationEngine * engine, const dv_img_gen_params_t & params, float strength,
                       SamplePlan & plan) {
    bool as_noise_level = false, force_first_sigma = false;
    for (const auto & [key, value] : parse_key_value_args(params.sample_params.extra_sample_args, "img2img arg")) {
        // Keys other than these two give a null target and are skipped without a message.
        bool * target = key == "strength_as_noise_level" ? &as_noise_level
                        : key == "force_first_sigma"     ? &force_first_sigma
                                                         : nullptr;
        if (target != nullptr && !parse_strict_bool(value, *target)) {
            LOG_WARN("ignoring invalid img2img sample arg '%s=%s'", key.c_str(), value.c_str());
        }
    }
    const int64_t n = (int64_t) plan.sigmas.size();
    const int64_t S = plan.sample_steps;
    // A schedule without a single full step is left as it is; the bounds n - 2 and n - 1 below
    // also rely on n being at least 2.
    if (n < 2 || S < 1) {
        return;
    }
    int64_t t_enc  = 0;
    float   target = -1.0f;
    if (as_noise_level) {
        LOG_DEBUG("Interpreting denoise strength as relative noise level");
        target    = engine->get_denoiser()->noise_level_to_sigma(strength);
        int64_t j = 0;
        // Finds the first sigma that is not above the target. For sigmas 14, 7, 3, 1, 0 with S = 4
        // and a target of 5, j is 2, t_enc is 4 - 1 - 2 = 1 and start is 2, which leaves 3, 1, 0,
        // or two steps.
        for (int64_t i = 0; i < n; ++i) {
            if (!(plan.sigmas[(size_t) i] > target)) {
                j = i;
                break;
            }
        }
        // Capping j at n - 2 keeps at least two sigmas, and so one step, even when only the last
        // sigma is at or below the target.
        t_enc = S - 1 - std::min(j, n - 2);
    } else {
        // The product is truncated: 20 steps at strength 0.75 give t_enc 15 and start 4, so 17 of
        // 21 sigmas and 16 steps remain.
        t_enc = (int64_t) ((float) S * strength);
        // A t_enc of S would put the start at -1; one less makes it 0, the whole schedule.
        if (t_enc == S) {
            t_enc -= 1;
        }
    }
    LOG_INFO("target t_enc is %zu steps", (size_t) std::max<int64_t>(t_enc, 0));
    // Strength 0 still samples one step: with 20 steps and 21 sigmas the start is 19, and the last
    // two sigmas stay.
    const int64_t start = std::clamp<int64_t>(S - t_enc - 1, 0, n - 1);
    std::vector<float> cut(plan.sigmas.begin() + (ptrdiff_t) start, plan.sigmas.end());
    // The first sigma kept is usually somewhat below the requested level, and this puts the exact
    // level in its place; in the example above 3 becomes 5. The option has an effect only together
    // with strength_as_noise_level.
    if (target > 0.0f && as_noise_level && force_first_sigma) {
        LOG_DEBUG("force_first_sigma to %.4f (from %.4f)", (double) target, (double) cut[0]);
        cut[0] = target;
    }
    plan.sigmas       = std::move(cut);
    // A step runs between two neighbouring sigmas, so the step count is taken anew from the cut
    // list to keep the two fields of the plan in agreement.
    plan.sample_steps = (int32_t) plan.sigmas.size() - 1;
}

} // namespace

// Picks a target area, keeps the reference's aspect ratio unless the output size is asked for, and
// rounds each side to the nearest multiple of m. A 2048x1024 reference for a 1024x1024 output
// gives about 1448.2 x 724.1, which becomes 1456x720 at a multiple of 16. Small references are
// enlarged too, as their own area sets no limit.
void ref_image_vae_size(ModelVersion version, const RefImageParams & ref, int64_t out_w, int64_t out_h, int64_t w,
                        int64_t h, int64_t * new_w, int64_t * new_h) {
    const int64_t m = (version == VERSION_QWEN_IMAGE || version == VERSION_QWEN_IMAGE_LAYERED ||
                       version == VERSION_QWEN_IMAGE_2_1)
                          ? 32
                          : 16;
    double tw = 0, th = 0;
    if (w < 1 || h < 1) {
        // no picture to keep the aspect of
        tw = th = (double) m;
    } else if (ref.resize_to_output_size) {
        tw = (double) out_w;
        th = (double) out_h;
    } else {
        int64_t area = ref.vae_input_max_pixels >= 1        ? ref.vae_input_max_pixels
                       : version == VERSION_QWEN_IMAGE_2_1 ? out_w * out_h
                                                            : 1048576;
        // The output area is the upper limit, even when vae_input_max_pixels asks for more.
        area = std::min(area, out_w * out_h);
        // The multiplication has to come first: these are integers, and w / h alone would be 0 for
        // a portrait image.
        tw   = sqrt((double) (area * w / h));
        th   = (double) h * tw / (double) w;
    }
    // at least one multiple a side: a sliver of an image still encodes
    *new_w = std::max<int64_t>(m, (int64_t) (round(tw / (double) m) * (double) m));
    *new_h = std::max<int64_t>(m, (int64_t) (round(th / (double) m) * (double) m));
}

// Returns the image itself when it is empty or already fits. A failed conversion is logged and
// also gives an empty tensor, so callers need just one empty() check for both cases.
dv::Tensor<float> ensure_image_tensor_channels(dv::Tensor<float> image, int channels) {
    if (image.empty() || (image.dim() >= 3 && image.shape(2) == channels)) {
        return image;
    }
    if (image.dim() != 4) {
        LOG_ERROR("cannot convert image tensor of shape %s to %d channels",
                  dv::tensor_shape_to_string(image.shape()).c_str(), channels);
        return {};
    }
    const int64_t C     = image.shape(2);
    const int64_t plane = image.shape(0) * image.shape(1);
    const int64_t N     = image.shape(3);
    // A grey image has its one plane copied into all three colours, and the added alpha plane is
    // filled with 1, fully opaque.
    if (channels == 4 && (C == 1 || C == 3)) {
        Tensor<float> out({ image.shape(0), image.shape(1), 4, N });
        for (int64_t b = 0; b < N; ++b) {
            const float * src = image.data() + b * plane * C;
            float *       dst = out.data() + b * plane * 4;
            for (int64_t c = 0; c < 3; ++c) {
                std::copy(src + (C == 1 ? 0 : c) * plane, src + ((C == 1 ? 0 : c) + 1) * plane, dst + c * plane);
            }
            std::fill(dst + 3 * plane, dst + 4 * plane, 1.0f);
        }
        return out;
    }
    if (channels == 3 && C == 4) {
        Tensor<float> out({ image.shape(0), image.shape(1), 3, N });
        for (int64_t b = 0; b < N; ++b) {
            // Channels lie plane after plane within a batch entry, so copying the first three
            // planes drops alpha. The colours are not blended with it.
            std::copy(image.data() + b * plane * 4, image.data() + b * plane * 4 + 3 * plane,
                      out.data() + b * plane * 3);
        }
        return out;
    }
    LOG_ERROR("cannot convert image tensor from %lld to %d channels", (long long) C, channels);
    return {};
}

// Works on the caller's request and plan in place: the schedule may be cut and the guidance
// changed. Both can already have happened when a later step fails and nullopt is returned, so the
// caller can't take them as untouched.
std::optional<ImageGenerationLatents> prepare_image_generation_latents(GenerationEngine * engine,
                                                                       const dv_img_gen_params_t & params,
                                                                       GenerationRequest & request, SamplePlan & plan,
                                                                       const RefImageParams & ref_image_params) {
    DADE_ASSERT(engine != nullptr);
    const ModelVersion version = engine->get_version();
    const int          C       = engine->get_image_channels();
    const int64_t      W = request.width, H = request.height;
    const int64_t      f       = request.vae_scale_factor;
    const int64_t      t0      = dade_time_ms();

    ImageGenerationLatents out;
    Tensor<float>          init_image, mask, control_latent;

    const bool has_init = has_pixels(params.init_image);
    if (has_init) {
        LOG_INFO("IMG2IMG");
        // At strength 1 or more the whole schedule runs; without an init image the strength is not
        // looked at here.
        if (request.strength < 1.0f) {
            truncate_schedule(engine, params, request.strength, plan);
        }
        init_image = ensure_image_tensor_channels(dv_image_to_tensor(params.init_image, (int) W, (int) H, true), C);
        if (init_image.empty()) {
            return std::nullopt;
        }
    }
    const bool has_mask = has_pixels(params.mask_image);
    if (has_mask) {
        // Rounding makes the mask hard, with a grey of 0.5 going to 1, so that the products with 1
        // - mask below either keep a value or remove it.
        mask = dv::ops::round(dv_image_to_tensor(params.mask_image, (int) W, (int) H, true));
    }
    if (has_pixels(params.control_image)) {
        out.control_image = dv_image_to_tensor(params.control_image, (int) W, (int) H, true);
    }
    // This only warns. The run goes on with an all-ones mask, or with zeros in place of the masked
    // picture.
    if (is_inpaint_version(version) && (!has_init || !has_mask)) {
        LOG_WARN("inpainting model requires both an init image and a mask image.");
    }
    // A mask of 1 means repaint, so a missing mask stands for the whole image.
    if (!has_mask) {
        mask = Tensor<float>({ W, H, 1, 1 });
        mask.fill_(1.0f);
    }
    // With Max one masked pixel is enough to mark its whole latent cell; an average over an 8x8
    // cell would leave 1/64 there.
    Tensor<float> latent_mask = dv::ops::interpolate(mask, { W / f, H / f, 1, 1 }, dv::ops::InterpolateMode::Max);

    if (!has_init) {
        out.init_latent = version == VERSION_QWEN_IMAGE_LAYERED
                              ? engine->generate_init_latent((int) W, (int) H, request.qwen_image_layers + 1, true)
                              : engine->generate_init_latent((int) W, (int) H, 1, false);
    } else {
        out.init_latent = engine->encode_first_stage(init_image);
        if (out.init_latent.empty()) {
            LOG_ERROR("failed to encode init image");
            return std::nullopt;
        }
    }

    const int frames = engine->get_animatediff_frames();
    // Only a batch of one is widened to a clip, with the encoded init image repeated in every
    // frame; a latent that already has several batch entries stays as it is.
    if (frames > 1 && out.init_latent.dim() >= 4 && out.init_latent.shape(3) == 1) {
        std::vector<int64_t> shape = out.init_latent.shape();
        shape[3]                   = frames;
        Tensor<float> clip(shape);
        if (has_init) {
            for (int64_t i = 0; i < frames; ++i) {
                dv::ops::slice_assign(&clip, 3, i, i + 1, out.init_latent);
            }
        }
        out.init_latent = std::move(clip);
    }

    if (!out.control_image.empty()) {
        control_latent = engine->encode_first_stage(out.control_image);
        if (control_latent.empty()) {
            LOG_ERROR("failed to encode control image");
            return std::nullopt;
        }
    }

    // A null array counts as no references, whatever the count says. One unusable reference fails
    // the whole preparation.
    for (int32_t i = 0; params.ref_images != nullptr && i < params.ref_images_count; ++i) {
        Tensor<float> ref = ensure_image_tensor_channels(dv_image_to_tensor(params.ref_images[i], -1, -1, true), C);
        if (ref.empty()) {
            return std::nullopt;
        }
        out.condition_images.push_back(std::move(ref));
    }
    if (!out.condition_images.empty()) {
        LOG_INFO("EDIT mode");
    } else if (is_pix2pix_version(version)) {
        LOG_WARN("This model needs at least one reference image; using an empty reference");
        // The blank reference keeps the later steps uniform: it is encoded like a real one and
        // fills the extra channels. It holds nothing to guide by, so the image guidance is set to
        // the text guidance and the image-unconditional flag is cleared.
        out.condition_images.emplace_back(std::vector<int64_t>{ W, H, C, 1 });
        request.guidance.img_cfg = request.guidance.txt_cfg;
        request.use_img_uncond   = false;
    }

    for (size_t i = 0; i < out.condition_images.size(); ++i) {
        // This version gets its references as pixels in condition_images only, and its ref_latents
        // stay empty.
        if (version == VERSION_HIDREAM_O1) {
            continue;
        }
        const Tensor<float> & image = out.condition_images[i];
        Tensor<float>         latent;
        // PiD references are encoded at their own size even when resizing is switched on.
        if (version == VERSION_PID || !ref_image_params.resize_before_vae) {
            latent = engine->encode_first_stage(image);
        } else {
            LOG_DEBUG("auto resize ref images");
            int64_t nw = 0, nh = 0;
            ref_image_vae_size(version, ref_image_params, W, H, image.shape(0), image.shape(1), &nw, &nh);
            Tensor<float> resized = dv::ops::interpolate(image, { nw, nh, image.shape(2), image.shape(3) },
                                                         dv::ops::InterpolateMode::Nearest);
            LOG_DEBUG("resize vae ref image %d from %lldx%lld to %lldx%lld", (int) i, (long long) image.shape(1),
                      (long long) image.shape(0), (long long) nh, (long long) nw);
            latent = engine->encode_first_stage(resized);
            // Here the condition image must match the size that was encoded. The move comes after
            // the encoding because it empties resized, and it also replaces what the reference
            // named image refers to.
            if (version == VERSION_QWEN_IMAGE_2_1) {
                out.condition_images[i] = std::move(resized);
            }
        }
        if (latent.empty()) {
            LOG_ERROR("failed to encode reference image %d", (int) i);
            return std::nullopt;
        }
        out.ref_latents.push_back(std::move(latent));
    }
    if (version == VERSION_PID && out.ref_latents.empty()) {
        LOG_ERROR("PiD requires a reference image");
        return std::nullopt;
    }

    if (model_version_in(version,
                         { VERSION_SD1_INPAINT, VERSION_SD2_INPAINT, VERSION_SDXL_INPAINT, VERSION_FLUX_FILL })) {
        Tensor<float> masked;
        if (has_init) {
            // The grey is painted in before encoding, so the latent carries nothing of the content
            // that is to be replaced.
            masked = engine->encode_first_stage(grey_masked(init_image, mask));
            if (masked.empty()) {
                LOG_ERROR("failed to encode masked init image");
                return std::nullopt;
            }
        } else {
            masked = zeros_like(out.init_latent);
        }
        // The unconditional input drops the picture but keeps the mask, so both passes agree on
        // which area is repainted.
        const Tensor<float> zeros = zeros_like(masked);
        if (version == VERSION_FLUX_FILL) {
            // Flux Fill takes the full-resolution mask, which at f = 8 becomes 64 channels behind
            // the picture's. The other versions take the one-channel latent mask in front of it.
            const Tensor<float> packed = pack_mask(mask, f);
            out.concat_latent          = cat({ &masked, &packed });
            out.uncond_concat_latent   = cat({ &zeros, &packed });
        } else {
            out.concat_latent        = cat({ &latent_mask, &masked });
            out.uncond_concat_latent = cat({ &latent_mask, &zeros });
        }
    } else if (version == VERSION_FLEX_2) {
        Tensor<float> masked(out.init_latent.shape());
        const int64_t plane = latent_mask.numel();
        // Flex 2 masks the latent itself rather than the pixels. The mask has one plane, and the
        // remainder repeats it for each channel: in a 64x64 latent the plane is 4096, so element
        // 4100 uses mask cell 4.
        for (int64_t i = 0; i < masked.numel(); ++i) {
            masked[i] = (1.0f - latent_mask[i % plane]) * out.init_latent[i];
        }
        const Tensor<float> zeros   = zeros_like(masked);
        // The model's input width is fixed, so without a control image its channels are still
        // present, as zeros.
        const Tensor<float> control = control_latent.empty() ? zeros : control_latent;
        out.concat_latent           = cat({ &masked, &latent_mask, &control });
        out.uncond_concat_latent    = cat({ &zeros, &latent_mask, &zeros });
    } else if (is_pix2pix_version(version) && !out.ref_latents.empty()) {
        // Only the first reference is used. It may have been encoded at another size, so it is
        // brought to the starting latent's shape, which it has to share to be joined with it.
        out.concat_latent = dv::ops::interpolate(out.ref_latents[0], out.init_latent.shape(),
                                                 dv::ops::InterpolateMode::Nearest);
        out.uncond_concat_latent = zeros_like(out.concat_latent);
    } else if (version == VERSION_FLUX_CONTROL) {
        out.concat_latent        = control_latent.empty() ? zeros_like(out.init_latent) : control_latent;
        out.uncond_concat_latent = zeros_like(out.concat_latent);
    }

    if (has_init || !out.condition_images.empty()) {
        LOG_INFO("encode_first_stage completed, taking %.2fs", (double) (dade_time_ms() - t0) / 1000.0);
    }
    // Widens the repainted area by one cell on each side, so a single marked cell becomes a 3x3
    // block; padding 1 with stride 1 keeps the size. It has to follow the concat channels, which
    // take the mask before widening.
    if (is_inpaint_version(version)) {
        latent_mask = dv::ops::max_pool_2d(latent_mask, { 3, 3 }, { 1, 1 }, { 1, 1 });
    }
    out.denoise_mask = std::move(latent_mask);
    return out;
}

} // namespace dv::pipeline

namespace dv::ops {

// Halves go away from zero: 0.5 becomes 1 and -0.5 becomes -1.
Tensor<float> round(const Tensor<float> & input) {
    Tensor<float> out(input.shape());
    const float * src = input.data();
    float *       dst = out.data();
    dv::parallel_for(0, input.numel(), 65536, [&](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i) {
            dst[i] = roundf(src[i]);
        }
    });
    return out;
}

// Pools over the first two axes and keeps the others. Bad arguments are rejected before the sizes
// are computed, since the stride is a divisor there.
Tensor<float> max_pool_2d(const Tensor<float> & input, const std::vector<int64_t> & kernel,
                          const std::vector<int64_t> & stride, const std::vector<int64_t> & padding) {
    if (input.dim() < 2) {
        tensor_throw_invalid_argument("Tensor max_pool_2d requires input_dim >= 2: input_dim=" +
                                      std::to_string(input.dim()) +
                                      ", input_shape=" + tensor_shape_to_string(input.shape()));
    }
    if (kernel.size() != 2 || stride.size() != 2 || padding.size() != 2) {
        tensor_throw_invalid_argument("Tensor max_pool_2d requires kernel_size, stride, and padding to have length 2");
    }
    if (kernel[0] <= 0 || kernel[1] <= 0) {
        tensor_throw_invalid_argument("Tensor max_pool_2d kernel_size must be positive: kernel_size=" +
                                      tensor_shape_to_string(kernel));
    }
    if (stride[0] <= 0 || stride[1] <= 0) {
        tensor_throw_invalid_argument("Tensor max_pool_2d stride must be positive: stride=" +
                                      tensor_shape_to_string(stride));
    }
    if (padding[0] < 0 || padding[1] < 0) {
        tensor_throw_invalid_argument("Tensor max_pool_2d padding must be non-negative: padding=" +
                                      tensor_shape_to_string(padding));
    }
    const int64_t W = input.shape(0), H = input.shape(1);
    // The number of window moves after the first: width 64 with padding 1, kernel 3 and stride 2
    // gives 63 / 2 = 31, so 32 outputs.
    const int64_t qx = (W + 2 * padding[0] - kernel[0]) / stride[0];
    const int64_t qy = (H + 2 * padding[1] - kernel[1]) / stride[1];
    if (qx < 0 || qy < 0) {
        tensor_throw_invalid_argument("max_pool_2d results in invalid output dimensions: " + std::to_string(qx + 1) +
                                      "x" + std::to_string(qy + 1));
    }
    const int64_t OW = qx + 1, OH = qy + 1;
    std::vector<int64_t> shape = input.shape();
    shape[0]                   = OW;
    shape[1]                   = OH;
    Tensor<float> out(shape);
    // An input of zero width or height would mean dividing by zero, so the plane count then comes
    // from the output shape, whose sides are at least 1.
    const int64_t planes = W * H > 0 ? input.numel() / (W * H) : tensor_numel(shape) / (OW * OH);
    // One work item is one output row of one plane: with 10 rows a plane, r = 23 is row 3 of plane
    // 2. Each item writes only its own row, so no locking is needed.
    dv::parallel_for(0, planes * OH, 1, [&](int64_t b, int64_t e) {
        for (int64_t r = b; r < e; ++r) {
            const int64_t p = r / OH, oy = r % OH;
            const float * src = input.data() + p * W * H;
            float *       dst = out.data() + (p * OH + oy) * OW;
            const int64_t y0  = oy * stride[1] - padding[1];
            for (int64_t ox = 0; ox < OW; ++ox) {
                const int64_t x0  = ox * stride[0] - padding[0];
                float         acc = -FLT_MAX;
                bool          any = false;
                // The bounds are clipped to the input, so padding is skipped rather than read as
                // zero, and an all-negative window keeps its true maximum.
                for (int64_t y = std::max<int64_t>(y0, 0); y < std::min(y0 + kernel[1], H); ++y) {
                    for (int64_t x = std::max<int64_t>(x0, 0); x < std::min(x0 + kernel[0], W); ++x) {
                        acc = std::max(acc, src[y * W + x]);
                        any = true;
                    }
                }
                // A window that lies wholly in the padding, such as the first one with kernel 1
                // and padding 1, gives 0 instead of the -FLT_MAX start value.
                dst[ox] = any ? acc : 0.0f;
            }
        }
    });
    return out;
}

} // namespace dv::ops
