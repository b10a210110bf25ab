// The recording fake engine: plain loops for the first stage, the real
// preset resolver and a discrete-time denoiser unless a test installs
// another.
#include "fake_generation_engine.h"

#include "pipeline/ref_image_presets.h"

#include <algorithm>

namespace dv_test {

// Stands in for an engine by answering each call with plain arithmetic on its own fields. Encoding
// and sampling store their input before applying a failure set by the test, so a failing call is
// still on record. Latent sizes, encoding and decoding all divide or multiply by the same
// scale_factor, which keeps their shapes in step. The constructor leaves a usable denoiser in a
// public field.
FakeGenerationEngine::FakeGenerationEngine(ModelVersion v, int f, int down) :
    version(v),
    scale_factor(f),
    down_factor(down) {
    // the Stable Diffusion noise levels, so that schedules are real ones
    auto  compvis = std::make_shared<CompVisDenoiser>();
    float alphas[TIMESTEPS];
    calculate_alphas_cumprod(alphas, 0.00085f, 0.012f, TIMESTEPS);
    compvis->set_alphas_cumprod(alphas);
    // Stored through the base pointer only after the noise table is set, because the table is
    // filled through the concrete type.
    denoiser = compvis;
}

int FakeGenerationEngine::get_image_seq_len(int width, int height) {
    // Each side is rounded down before multiplying: 100 x 64 at factor 8 gives 12 * 8 = 96. The
    // down factor takes no part.
    return (width / scale_factor) * (height / scale_factor);
}

dv::Tensor<float> FakeGenerationEngine::generate_init_latent(int width, int height, int frames, bool video) {
    const int64_t w = width / scale_factor, h = height / scale_factor;
    // The frame count goes in unconverted, and only for video: 64 x 48 with 5 frames at factor 8
    // gives [8, 6, 5, 4, 1], a still [8, 6, 4, 1].
    return video ? dv::Tensor<float>({ w, h, frames, latent_channels, 1 })
                 : dv::Tensor<float>({ w, h, latent_channels, 1 });
}

dv::Tensor<float> FakeGenerationEngine::encode_first_stage(const dv::Tensor<float> & x) {
    // Taken before the push, so the first call is number 0 and the default fail_encode_at of -1
    // never matches.
    const int call = (int) encode_inputs.size();
    encode_inputs.push_back(x);
    if (call == fail_encode_at) {
        return {};
    }
    const int64_t f = scale_factor;
    const int64_t W = x.shape(0), H = x.shape(1), C = x.shape(2), N = x.shape(3);
    dv::Tensor<float> out({ W / f, H / f, C, N });
    // Channels and batch fold into one plane index, since width varies fastest, then height.
    // Pixels past the last whole cell are not read: a width of 20 at factor 8 gives two cells and
    // skips columns 16 to 19.
    for (int64_t p = 0; p < C * N; ++p) {
        for (int64_t y = 0; y < H / f; ++y) {
            for (int64_t xx = 0; xx < W / f; ++xx) {
                float sum = 0.0f;
                for (int64_t dy = 0; dy < f; ++dy) {
                    for (int64_t dx = 0; dx < f; ++dx) {
                        sum += x[(p * H + y * f + dy) * W + xx * f + dx];
                    }
                }
                out[(p * (H / f) + y) * (W / f) + xx] = sum / (float) (f * f);
            }
        }
    }
    return out;
}

dv::Tensor<float> FakeGenerationEngine::decode_first_stage(const dv::Tensor<float> & z, bool) {
    const int64_t f = scale_factor;
    // All dimensions after the first two count as planes, so [8, 6, 4, 1] has 192 / 48 = 4. The
    // lower bound of 1 avoids dividing by zero when a side is 0.
    const int64_t w = z.shape(0), h = z.shape(1), planes = z.numel() / std::max<int64_t>(w * h, 1);
    std::vector<int64_t> shape = z.shape();
    shape[0] *= f;
    shape[1] *= f;
    dv::Tensor<float> out(shape);
    for (int64_t p = 0; p < planes; ++p) {
        for (int64_t y = 0; y < h * f; ++y) {
            for (int64_t x = 0; x < w * f; ++x) {
                out[(p * h * f + y) * w * f + x] = z[(p * h + y / f) * w + x / f];
            }
        }
    }
    return out;
}

std::string FakeGenerationEngine::get_default_ref_image_preset(ModelVersion v) const {
    return default_ref_image_preset(v);
}

RefImageParams FakeGenerationEngine::resolve_ref_image_params(const char * args) const {
    // The leading :: selects the free function; without it the name would resolve to this
    // one-argument member and not compile.
    return ::resolve_ref_image_params(version, args);
}

dv::Tensor<float> FakeGenerationEngine::sample(
    std::shared_ptr<DiffusionModelRunner> & runner, bool inverse_noise_scaling, const dv::Tensor<float> & init_latent,
    dv::Tensor<float> noise, const DiffusionCondition & cond, const DiffusionCondition & uncond,
    const DiffusionCondition & img_cond, const dv::Tensor<float> & control_hint, float control_strength,
    const dv_guidance_params_t & guidance, float eta, int shifted_timestep, sample_method_t method, bool is_flow,
    const char * extra_sample_args, const std::vector<float> & sigmas,
    const std::vector<dv::Tensor<float>> & ref_latents, const RefImageParams & ref_image_params,
    const dv::Tensor<float> & denoise_mask, const dv::Tensor<float> & vace_context, float vace_strength,
    int num_audio_latents, float frame_rate, const dv_cache_params_t * cache_params, bool final_step_preview,
    const dv::Tensor<float> & extra_av_tensor) {
    SampleCall c;
    c.runner                = runner;
    c.inverse_noise_scaling = inverse_noise_scaling;
    c.init_latent           = init_latent;
    c.noise                 = std::move(noise);
    c.cond                  = cond;
    c.uncond                = uncond;
    c.img_cond              = img_cond;
    c.control_hint          = control_hint;
    c.control_strength      = control_strength;
    c.guidance              = guidance;
    c.eta                   = eta;
    c.shifted_timestep      = shifted_timestep;
    c.method                = method;
    c.is_flow               = is_flow;
    // A std::string cannot be built from null, so null is recorded as empty text.
    c.extra_sample_args     = extra_sample_args != nullptr ? extra_sample_args : "";
    c.sigmas                = sigmas;
    c.ref_latents           = ref_latents;
    c.ref_image_params      = ref_image_params;
    c.denoise_mask          = denoise_mask;
    c.vace_context          = vace_context;
    c.vace_strength         = vace_strength;
    c.num_audio_latents     = num_audio_latents;
    c.frame_rate            = frame_rate;
    // Only the pointer is kept, so a test may read through it only while the caller's struct is
    // alive.
    c.cache_params          = cache_params;
    c.final_step_preview    = final_step_preview;
    c.extra_av_tensor       = extra_av_tensor;
    sample_calls.push_back(std::move(c));
    if (cancel_during_sample) {
        // Moved after the call is recorded and before returning, so the caller meets the new mode
        // as soon as the pass ends, whether or not it failed.
        cancel_mode = cancel_to;
    }
    return fail_sample ? dv::Tensor<float>() : init_latent;
}

} // namespace dv_test
