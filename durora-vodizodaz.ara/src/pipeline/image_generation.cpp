// The image road. Every failure logs one error and returns false with no
// image handed out; cancel mode 1 ends the batch early and keeps what is
// done, mode 0 fails (except while decoding, which returns the images
// decoded so far). Exceptions of the engine pass through; the circular
// flags are restored on every way out.

#include "pipeline/image_generation.h"

#include "core/image_convert.h"
#include "core/interpolate.h"
#include "core/log.h"
#include "core/shape_ops.h"
#include "core/tensor_ops.h"
#include "pipeline/image_latents.h"
#include "runtime/image_preprocess.h"
#include "runtime/tiling.h"
#include "upscaler.h"

#include <stdlib.h>

#include <chrono>
#include <memory>

namespace dv::pipeline {
namespace {

// Reads the steady clock, so a change of the system time during a long run cannot distort the
// logged durations or make them negative.
double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Holds the same version numbers as video_only_version in image_api_context.cpp. The two must
// change together: a version added to one alone would make dv_ctx_supports_image_generation
// promise something generate_image refuses, or the reverse.
bool video_only(ModelVersion v) {
    const int n = (int) v;
    return n == 14 || (n >= 21 && n <= 25) || n == 29 || n == 33 || n == 34;
}

// Both ends belong to the range, so 9 and 13 count and 14 does not. The result decides whether an
// empty negative prompt is encoded with zero_masked set.
bool sdxl_family(ModelVersion v) {
    return (int) v >= 9 && (int) v <= 13;
}

// Versions for which the image-guidance condition is encoded anew without reference images when
// the request has some, instead of being assembled from the negative condition.
bool ref_editing(ModelVersion v) {
    for (int n : { 16, 26, 27, 31, 32, 36, 37, 42, 47 }) {
        if ((int) v == n) {
            return true;
        }
    }
    return false;
}

bool condition_empty(const DiffusionCondition & c) {
    return c.empty();
}

} // namespace

// Saves the engine's circular flags, then keeps an axis circular only where a tile is smaller than
// the latent. With width 1024, a scale factor of 8 and 64-wide tiles, the latent is 128 wide and x
// keeps its flag; a tile of 128 or more clears it. The flags are read before the early returns
// because the destructor writes them back in every case.
ImageVaeAxesGuard::ImageVaeAxesGuard(GenerationEngine * engine, const dv_img_gen_params_t & params,
                                     const GenerationRequest & request) :
    engine_(engine) {
    engine_->get_circular_flags(&x_, &y_);
    // Without tiling the flags stay as they are. The factor test also keeps the divisions below
    // from dividing by zero.
    if (!params.vae_tiling_params.enabled || request.vae_scale_factor < 1) {
        return;
    }
    const int64_t latent_w = request.width / request.vae_scale_factor;
    const int64_t latent_h = request.height / request.vae_scale_factor;
    int           tile_w = 0, tile_h = 0;
    if (!engine_->get_vae_tile_sizes(params.vae_tiling_params, latent_w, latent_h, &tile_w, &tile_h)) {
        return;
    }
    engine_->set_circular_flags(x_ && tile_w < latent_w, y_ && tile_h < latent_h);
}

// Also runs when the constructor returned early; it then writes back the values the engine already
// holds.
ImageVaeAxesGuard::~ImageVaeAxesGuard() {
    engine_->set_circular_flags(x_, y_);
}

// Enlarges one first-pass latent to the hires target in one of two ways. The latent modes resize
// the latent itself; Lanczos, nearest and model decode it to pixels, resize those and encode the
// result. An empty tensor means failure or cancellation, which the caller detects with numel() and
// answers by failing the request.
dv::Tensor<float> upscale_hires_latent(GenerationEngine * engine, const dv::Tensor<float> & latent,
                                       const GenerationRequest & request, UpscalerDADE * upscaler) {
    if (engine->get_cancel_flag() == DV_CANCEL_ALL) {
        LOG_ERROR("cancelling hires latent upscale");
        return {};
    }
    const dv_hires_upscaler_t up   = request.hires.upscaler;
    const int                 f    = request.vae_scale_factor;
    const char *              name = dv_hires_upscaler_name(up);
    struct Mode {
        dv::ops::InterpolateMode mode;
        bool                     antialias;
    };
    if (up >= DV_HIRES_UPSCALER_LATENT && up <= DV_HIRES_UPSCALER_LATENT_BICUBIC_ANTIALIASED) {
        // The rows follow the enumeration's values 1 to 6 and are read as modes[up - 1], so
        // DV_HIRES_UPSCALER_LATENT_BICUBIC (5) takes row 4, bicubic without antialiasing.
        // Reordering either list without the other selects the wrong filter without any error.
        static const Mode modes[6] = {
            { dv::ops::InterpolateMode::Bilinear, false }, { dv::ops::InterpolateMode::Nearest, false },
            { dv::ops::InterpolateMode::NearestExact, false }, { dv::ops::InterpolateMode::Bilinear, true },
            { dv::ops::InterpolateMode::Bicubic, false }, { dv::ops::InterpolateMode::Bicubic, true },
        };
        if (latent.dim() < 2) {
            LOG_ERROR("latent has invalid shape for hires upscale");
            return {};
        }
        std::vector<int64_t> shape = latent.shape();
        // The target is given in pixels and the latent is smaller by the scale factor: a target
        // width of 1536 with a factor of 8 gives 192. The axes after the first two keep their
        // lengths.
        shape[0]                   = request.hires.target_width / f;
        shape[1]                   = request.hires.target_height / f;
        LOG_INFO("hires %s upscale %lldx%lld -> %lldx%lld", name, (long long) latent.shape()[0],
                 (long long) latent.shape()[1], (long long) shape[0], (long long) shape[1]);
        const Mode & m = modes[up - 1];
        return dv::ops::interpolate(latent, shape, m.mode, false, m.antialias);
    }
    if (up == DV_HIRES_UPSCALER_LANCZOS || up == DV_HIRES_UPSCALER_NEAREST || up == DV_HIRES_UPSCALER_MODEL) {
        // Tested before the decode, so a missing upscaler does not cost a full pass through the
        // autoencoder first.
        if (up == DV_HIRES_UPSCALER_MODEL && upscaler == nullptr) {
            LOG_ERROR("hires model upscaler context is null");
            return {};
        }
        dv::Tensor<float> image = engine->decode_first_stage(latent, false);
        if (image.numel() == 0) {
            LOG_ERROR("decode_first_stage failed before hires %s upscale", name);
            return {};
        }
        // The flag is read again between decoding, resizing and encoding, since each stage can
        // take long and a cancel should not have to wait for all of them.
        if (engine->get_cancel_flag() == DV_CANCEL_ALL) {
            LOG_ERROR("cancelling hires image upscale");
            return {};
        }
        std::vector<int64_t> shape = image.shape();
        shape[0]                   = request.hires.target_width;
        shape[1]                   = request.hires.target_height;
        // The model enlarges by its own scale, whatever the target is. A 512-wide image through a
        // 4x model comes out 2048 wide, so a target of 1024 needs the nearest-neighbour resize
        // that follows; when both sides already match, that resize is skipped.
        if (up == DV_HIRES_UPSCALER_MODEL) {
            image = upscaler->upscale_tensor(image);
            if (image.numel() == 0) {
                LOG_ERROR("hires model upscale failed");
                return {};
            }
            if (image.shape(0) != shape[0] || image.shape(1) != shape[1]) {
                image = dv::ops::interpolate(image, shape, dv::ops::InterpolateMode::Nearest);
            }
        } else {
            LOG_INFO("hires %s image upscale %lldx%lld -> %dx%d", name, (long long) image.shape()[0],
                     (long long) image.shape()[1], request.hires.target_width, request.hires.target_height);
            image = dv::ops::interpolate(image, shape,
                                         up == DV_HIRES_UPSCALER_LANCZOS ? dv::ops::InterpolateMode::Lanczos
                                                                         : dv::ops::InterpolateMode::Nearest);
            // Lanczos weights can be negative, so the result may overshoot near sharp edges;
            // clamping brings the pixels back to 0..1 before they are encoded.
            image = dv::ops::clamp(image, 0.0f, 1.0f);
        }
        if (engine->get_cancel_flag() == DV_CANCEL_ALL) {
            LOG_ERROR("cancelling hires latent encode");
            return {};
        }
        dv::Tensor<float> out = engine->encode_first_stage(image);
        // The failure is logged here, while the empty tensor itself is returned and tells the
        // caller.
        if (out.numel() == 0) {
            LOG_ERROR("encode_first_stage failed after hires %s upscale", name);
        }
        return out;
    }
    // Reached by DV_HIRES_UPSCALER_NONE and by values outside 1 to 9. Enabling the hires pass
    // without choosing an upscaler therefore fails the request rather than skipping the pass.
    LOG_ERROR("unsupported hires upscaler '%s'", up == DV_HIRES_UPSCALER_NONE ? "None" : name);
    return {};
}

// Turns sampled latents into an array that the caller releases with free_dv_images. One latent may
// give several images: a batch of 2 with qwen_image_layers at 3 on version 27 gives 8. A null
// return leaves *count untouched, and count itself must not be null.
dv_image_t * decode_image_outputs(GenerationEngine * engine, const GenerationRequest & request,
                                  const std::vector<dv::Tensor<float>> & latents, int32_t * count) {
    if (latents.empty()) {
        LOG_ERROR("no latent images to decode");
        return nullptr;
    }
    // Fewer latents than the batch count is normal after a cancel of the latents not yet started;
    // more of them is treated as an error.
    if ((int64_t) latents.size() > request.batch_count) {
        LOG_ERROR("expected at most %d latents, got %zu", request.batch_count, latents.size());
        return nullptr;
    }
    if ((int64_t) latents.size() < request.batch_count) {
        LOG_INFO("decoding %zu/%d latents", latents.size(), request.batch_count);
    } else {
        LOG_INFO("decoding %zu latents", latents.size());
    }
    const auto                     start     = std::chrono::steady_clock::now();
    bool                           cancelled = false;
    std::vector<dv::Tensor<float>> decoded;
    // Records the cancel in a variable as well as returning it, because a break in the layer or
    // frame loop leaves just that loop; the outer loop then ends on cancelled. What is already in
    // decoded is kept.
    auto                           stop_now = [&] {
        if (engine->get_cancel_flag() == DV_CANCEL_ALL) {
            LOG_ERROR("cancelling latent decodings");
            cancelled = true;
        }
        return cancelled;
    };
    const int frames = engine->get_animatediff_frames();
    for (size_t i = 0; i < latents.size() && !cancelled; ++i) {
        if (stop_now()) {
            break;
        }
        const auto               t0 = std::chrono::steady_clock::now();
        const dv::Tensor<float> & latent = latents[i];
        if ((int) engine->get_version() == 27) {
            // The third axis must hold at least layers + 1 entries, and the loop below runs from 0
            // to layers inclusive: with 3 layers it needs 4 entries and yields 4 images. A failed
            // decode, unlike a cancel, drops the images decoded before it.
            const int layers = request.qwen_image_layers;
            if (latent.dim() < 5 || latent.shape()[2] < layers + 1) {
                LOG_ERROR("qwen image layered expected at least %d latent layers, got shape dim=%d", layers + 1,
                          (int) latent.dim());
                return nullptr;
            }
            for (int k = 0; k <= layers; ++k) {
                if (stop_now()) {
                    break;
                }
                dv::Tensor<float> layer = dv::ops::slice(latent, 2, k, k + 1);
                // The slice leaves an axis of length 1, which is removed so that the decoder
                // receives the layer as an ordinary image latent.
                layer.squeeze_(2);
                dv::Tensor<float> image = engine->decode_first_stage(layer, false);
                if (image.numel() == 0) {
                    LOG_ERROR("decode_first_stage failed for latent %zu layer %d", i + 1, k + 1);
                    return nullptr;
                }
                decoded.push_back(std::move(image));
            }
        } else if (frames >= 2 && latent.dim() >= 4 && latent.shape()[3] == frames) {
            // Frames are counted from 1 for the log, so frame g is the slice from g - 1 up to g.
            // This branch needs the fourth axis to equal the frame count; otherwise the latent is
            // decoded whole.
            for (int g = 1; g <= frames; ++g) {
                if (engine->get_cancel_flag() == DV_CANCEL_ALL) {
                    LOG_ERROR("cancelling latent decodings");
                    cancelled = true;
                    break;
                }
                dv::Tensor<float> image = engine->decode_first_stage(dv::ops::slice(latent, 3, g - 1, g), false);
                if (image.numel() == 0) {
                    LOG_ERROR("decode_first_stage failed for AnimateDiff frame %d/%d", g, frames);
                    return nullptr;
                }
                decoded.push_back(std::move(image));
            }
        } else {
            dv::Tensor<float> image = engine->decode_first_stage(latent, false);
            if (image.numel() == 0) {
                LOG_ERROR("decode_first_stage failed for latent %lld", (long long) (i + 1));
                return nullptr;
            }
            decoded.push_back(std::move(image));
        }
        LOG_INFO("latent %zu decoded, taking %.2fs", i + 1, seconds_since(t0));
    }
    LOG_INFO("decode_first_stage completed, taking %.2fs", seconds_since(start));
    if (decoded.empty()) {
        LOG_ERROR(cancelled ? "cancelled before any latent images were decoded" : "no decoded images");
        return nullptr;
    }
    // Allocated with calloc because free_dv_images hands the array to free; new[] would not match.
    auto * out = (dv_image_t *) calloc(decoded.size(), sizeof(dv_image_t));
    if (out == nullptr) {
        return nullptr;
    }
    *count = (int32_t) decoded.size();
    for (size_t i = 0; i < decoded.size(); ++i) {
        out[i] = tensor_to_dv_image(decoded[i], 0);
    }
    return out;
}

// Resolves the request, prepares latents and conditions, samples the batch, optionally runs the
// hires pass, and decodes last. All latents are finished before the first decode, so a sampling
// failure on a late image returns no images at all. Failures after the clearing below leave the
// caller with null and 0.
bool generate_image(GenerationEngine * engine, const dv_img_gen_params_t * params, dv_image_t ** images,
                    int32_t * count) {
    if (images) {
        *images = nullptr;
    }
    if (count) {
        *count = 0;
    }
    if (engine == nullptr || params == nullptr) {
        return false;
    }
    const ModelVersion version = engine->get_version();
    if (video_only(version)) {
        LOG_ERROR("%s cannot be run with generate_image(); use generate_video() or --mode vid_gen in the CLI",
                  model_version_to_str[version]);
        return false;
    }
    // Forgets a cancel left over from an earlier request, which would otherwise stop this one.
    // Cancels that arrive after this line act on this request.
    engine->set_cancel_flag(DV_CANCEL_NONE);
    // a picture of thousands of tiles stops between two of them
    const TileStopScope stop_tiles([engine] { return engine->get_cancel_flag() == DV_CANCEL_ALL; });
    const auto start = std::chrono::steady_clock::now();
    // The encode and decode calls below take no tiling argument, so the engine must hold this
    // request's settings before the first of them.
    engine->set_vae_tiling_params(params->vae_tiling_params);

    // From here on sizes, seed, batch count and guidance are read from the resolved request, not
    // from the caller's record.
    GenerationRequest request(engine, *params);
    if (!request.valid) {
        return false;  // resolution has logged which size or count
    }
    dv::ImagePreprocessor preprocessor(params->image_preprocess);
    // Preprocessing may replace inputs, and the caller's record is const, so it works on a copy.
    // The copy is shallow: texts and arrays it did not replace are still the caller's. Later steps
    // must read copy, or they would see the unprocessed inputs.
    dv_img_gen_params_t   copy = *params;
    if (!preprocessor.prepare_inputs(copy, request.width, request.height)) {
        return false;
    }
    LOG_INFO("generate_image %dx%d", request.width, request.height);
    // Seeds what is drawn before the batch loop. The loop seeds again for each image, so random
    // numbers used during preparation do not shift the images' noise.
    engine->seed_generators(request.seed);
    engine->set_flow_shift(copy.sample_params.flow_shift);
    if (!engine->apply_loras(copy.loras, copy.lora_count)) {
        return false;
    }
    engine->apply_circular_axes(copy.circular_x, copy.circular_y);
    // Resolved once and handed to latent preparation, conditioning and sampling, so that all of
    // them treat the reference images alike.
    const RefImageParams ref = engine->resolve_ref_image_params(copy.ref_image_args);
    // Must follow apply_circular_axes, since it saves the flags the engine holds at this moment.
    // It lives until the function returns, so its adjusted flags still apply while decoding.
    ImageVaeAxesGuard    guard(engine, copy, request);
    SamplePlan           plan(engine, copy, request);

    std::optional<ImageGenerationLatents> prepared = prepare_image_generation_latents(engine, copy, request, plan, ref);
    if (!prepared) {
        return false;
    }
    ImageGenerationLatents & latents = *prepared;

    // Conditioning.
    const auto        cond_start = std::chrono::steady_clock::now();
    // The template for up to three encodings: the prompt, the negative prompt and the
    // image-guidance prompt. The later two start from a copy of it.
    ConditionerParams cp;
    cp.text             = request.prompt;
    cp.clip_skip        = request.clip_skip;
    cp.width            = request.width;
    cp.height           = request.height;
    cp.ref_image_params = ref;
    if (ref.pass_to_vlm) {
        // Borrows a vector inside latents, which therefore has to outlive the encodings.
        cp.ref_images = &latents.condition_images;
    }
    engine->prepare_generation_extensions(copy.pm_params, copy.pulid_params, cp, plan.total_steps);
    engine->compute_ip_adapter_tokens(copy.ip_adapter_image, copy.ip_adapter_strength);
    DiffusionCondition cond = engine->get_learned_condition(cp);
    if (condition_empty(cond)) {
        LOG_ERROR("failed to encode prompt");
        return false;
    }
    // The latent of the reference images fills c_concat just when the encoding left it empty, so a
    // value the encoder supplied is not overwritten. The two other conditions follow the same rule
    // where they are encoded.
    if (ref.pass_to_dit && cond.c_concat.numel() == 0) {
        cond.c_concat = latents.concat_latent;
    }
    DiffusionCondition uncond;
    // Copies cp at the moment of the call, after the extensions were prepared, and returns a value
    // of its own. Callers can thus clear ref_images without affecting the other encodings.
    auto               negative_params = [&] {
        ConditionerParams n = cp;
        n.text              = request.negative_prompt;
        n.zero_masked       = sdxl_family(version) && request.negative_prompt.empty();
        return n;
    };
    // One negative condition serves both guidance settings. When neither asks for it, uncond stays
    // empty and is passed to the sampler that way.
    if (request.use_uncond || request.high_noise_use_uncond) {
        ConditionerParams n = negative_params();
        if ((int) version == 49) {
            n.ref_images = nullptr;
        }
        uncond = engine->get_learned_condition(n);
        if (condition_empty(uncond)) {
            LOG_ERROR("failed to encode negative prompt");
            return false;
        }
        if (ref.pass_to_dit && uncond.c_concat.numel() == 0) {
            uncond.c_concat = latents.concat_latent;
        }
    }
    DiffusionCondition img_uncond;
    if (request.use_img_uncond) {
        const bool no_uncond = !request.use_uncond && !request.high_noise_use_uncond;
        // The negative condition can be reused unless there is none, or unless it was encoded for
        // a reference-editing version with reference images present. In those cases the negative
        // prompt is encoded again, for the editing versions without the images, so that image
        // guidance has a condition that lacks them.
        if (no_uncond || (ref_editing(version) && request.has_ref_images)) {
            ConditionerParams n = negative_params();
            if (ref_editing(version)) {
                n.ref_images = nullptr;
            }
            img_uncond = engine->get_learned_condition(n);
            if (condition_empty(img_uncond)) {
                LOG_ERROR("failed to encode image guidance prompt");
                return false;
            }
            if (ref.pass_to_dit && img_uncond.c_concat.numel() == 0) {
                img_uncond.c_concat = latents.uncond_concat_latent;
            }
        } else {
            // The text part equals that of the negative condition, so an encoder run is saved; the
            // concatenated latent is the one difference.
            img_uncond.c_crossattn = uncond.c_crossattn;
            img_uncond.c_vector    = uncond.c_vector;
            img_uncond.c_concat    = latents.uncond_concat_latent;
        }
    }
    LOG_INFO("get_learned_condition completed, taking %.2fs", seconds_since(cond_start));

    // Sampling of the batch.
    std::vector<dv::Tensor<float>> sampled;
    const auto                     batch_start = std::chrono::steady_clock::now();
    // The parameters are what differs between the first pass and the hires pass: start latent,
    // noise, sigmas, mask and preview. Everything else is captured by reference, so both passes
    // share conditions, guidance and control image. The noise is consumed by the call and must be
    // drawn afresh for the next.
    auto run_sample = [&](const dv::Tensor<float> & start_latent, dv::Tensor<float> noise,
                          const std::vector<float> & sigmas, const dv::Tensor<float> & mask, bool preview) {
        return engine->sample(engine->diffusion_runner(), true, start_latent, std::move(noise), cond, uncond,
                              img_uncond, latents.control_image, request.control_strength, request.guidance, plan.eta,
                              request.shifted_timestep, plan.sample_method, engine->is_flow_denoiser(),
                              plan.extra_sample_args, sigmas, latents.ref_latents, ref, mask, dv::Tensor<float>(),
                              1.0f, 0, (float) request.fps, request.cache, preview, dv::Tensor<float>());
    };
    // The flag is read before each image. Cancelling new latents after two of four images leaves
    // two to continue with; if it arrives before the first, during conditioning for example,
    // sampled is empty and the check after the loop fails the request.
    for (int i = 0; i < request.batch_count; ++i) {
        const dv_cancel_mode_t mode = engine->get_cancel_flag();
        if (mode == DV_CANCEL_NEW_LATENTS) {
            LOG_INFO("cancelling new latent generation, returning %zu/%d completed latents", sampled.size(),
                     request.batch_count);
            break;
        }
        if (mode == DV_CANCEL_ALL) {
            LOG_ERROR("cancelling generation");
            return false;
        }
        // Consecutive seeds: a request with seed 42 and three images uses 42, 43 and 44. Seeding
        // per image keeps its noise independent of how many numbers the images before it drew.
        const int64_t seed = request.seed + i;
        LOG_INFO("generating image: %i/%i - seed %lld", i + 1, request.batch_count, (long long) seed);
        engine->seed_generators(seed);
        const auto        t0    = std::chrono::steady_clock::now();
        dv::Tensor<float> noise = engine->initial_noise_like(latents.init_latent);
        dv::Tensor<float> x     = run_sample(latents.init_latent, std::move(noise), plan.sigmas, latents.denoise_mask,
                                             true);
        if (x.numel() == 0) {
            LOG_ERROR("sampling for image %d/%d failed after %.2fs", i + 1, request.batch_count, seconds_since(t0));
            return false;
        }
        LOG_INFO("sampling completed, taking %.2fs", seconds_since(t0));
        sampled.push_back(std::move(x));
    }
    LOG_INFO("generating %zu latent images completed, taking %.2fs", sampled.size(), seconds_since(batch_start));
    if (sampled.empty()) {
        LOG_ERROR("no latent images generated");
        return false;
    }

    if (request.hires.enabled && request.hires.target_width > 0) {
        if (engine->get_cancel_flag() == DV_CANCEL_ALL) {
            LOG_ERROR("cancelling generation before hires fix");
            return false;
        }
        LOG_INFO("hires fix: upscaling to %dx%d", request.hires.target_width, request.hires.target_height);
        // Loaded once, before the loop, and shared by all images of the batch. It stays null for
        // the other upscalers, which do not use it.
        std::unique_ptr<UpscalerDADE> model_upscaler;
        if (request.hires.upscaler == DV_HIRES_UPSCALER_MODEL) {
            if (engine->get_cancel_flag() == DV_CANCEL_ALL) {
                LOG_ERROR("cancelling generation before hires model load");
                return false;
            }
            LOG_INFO("hires fix: loading model upscaler from '%s'", request.hires.model_path);
            UpscalerSettings settings = engine->upscaler_settings();
            // Only the two backend texts are moved out of settings; the thread count and the
            // memory limit are still read from it afterwards.
            model_upscaler = std::make_unique<UpscalerDADE>(settings.n_threads, false, request.hires.upscale_tile_size,
                                                            std::move(settings.backend_spec),
                                                            std::move(settings.params_backend_spec));
            model_upscaler->set_max_graph_vram_bytes(settings.max_graph_vram_bytes);
            if (!model_upscaler->load_from_file(request.hires.model_path, settings.n_threads)) {
                LOG_ERROR("load hires model upscaler failed");
                return false;
            }
        }
        const auto         hires_start     = std::chrono::steady_clock::now();
        int                scheduler_steps = 0;
        // The schedule is built for the sequence length of the target size, not of the first pass,
        // and is the same for all images, so it is computed once.
        std::vector<float> sigmas          = make_hires_sigma_schedule(
            engine, request.hires, copy.sample_params, plan.sample_method, plan.sample_steps,
            engine->get_image_seq_len(request.hires.target_width, request.hires.target_height), &scheduler_steps);
        LOG_INFO("hires fix: scheduler_steps=%d, denoising_strength=%.2f, sigma_sched_size=%zu%s", scheduler_steps,
                 request.hires.denoising_strength, sigmas.size(),
                 request.hires.custom_sigmas_count > 0 ? ", custom_sigmas=true" : "");
        std::vector<dv::Tensor<float>> refined;
        // Tests for a full cancel alone. After a cancel of new latents, the images already sampled
        // still go through the hires pass and are returned.
        for (size_t i = 0; i < sampled.size(); ++i) {
            if (engine->get_cancel_flag() == DV_CANCEL_ALL) {
                LOG_ERROR("cancelling generation during hires fix");
                return false;
            }
            // The same seed the image had in the first pass, set before the upscale so that the
            // noise does not depend on the image refined before it.
            engine->seed_generators(request.seed + (int64_t) i);
            const auto        t0 = std::chrono::steady_clock::now();
            dv::Tensor<float> up = upscale_hires_latent(engine, sampled[i], request, model_upscaler.get());
            if (up.numel() == 0) {
                return false;
            }
            dv::Tensor<float> noise = engine->initial_noise_like(up);
            dv::Tensor<float> mask;
            // The mask has to match the enlarged latent in width and height, so it is resized to
            // the size the upscale really produced. An empty mask stays empty.
            if (latents.denoise_mask.numel() > 0) {
                std::vector<int64_t> shape = latents.denoise_mask.shape();
                shape[0]                   = up.shape()[0];
                shape[1]                   = up.shape()[1];
                mask = dv::ops::interpolate(latents.denoise_mask, shape, dv::ops::InterpolateMode::Max);
            }
            dv::Tensor<float> x = run_sample(up, std::move(noise), sigmas, mask, false);
            if (x.numel() == 0) {
                LOG_ERROR("hires sampling for image %d/%d failed after %.2fs", (int) i + 1, (int) sampled.size(),
                          seconds_since(t0));
                return false;
            }
            LOG_INFO("hires sampling %d/%d completed, taking %.2fs", (int) i + 1, (int) sampled.size(),
                     seconds_since(t0));
            refined.push_back(std::move(x));
        }
        LOG_INFO("hires fix completed, taking %.2fs", seconds_since(hires_start));
        // Replaces the first-pass latents once all are refined, with count and order unchanged, so
        // decoding needs no knowledge of the hires pass.
        sampled = std::move(refined);
    }

    int32_t      n   = 0;
    dv_image_t * out = decode_image_outputs(engine, request, sampled, &n);
    if (out == nullptr) {
        return false;
    }
    engine->lora_stat();
    LOG_INFO("generate_image completed in %.2fs", seconds_since(start));
    // Ownership passes to the caller here. Without a place for the images they are freed, the
    // count stays 0 so that it does not describe a freed array, and the call still succeeds.
    if (images) {
        *images = out;
        if (count) {
            *count = n;
        }
    } else {
        free_dv_images(out, n);
    }
    return true;
}

} // namespace dv::pipeline
