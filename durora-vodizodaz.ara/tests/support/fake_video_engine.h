// The recording fake engine of the video road: the image road's fake with a
// temporal rule (latent frame t of a clip stands for pixel frames
// temporal·(t − 1) + 1 .. temporal·t, frame 0 alone), a first stage that
// encodes and decodes five-dimensional clips by that rule (a latent cell is
// the mean of its f x f pixel cell in the first pixel frame of its group,
// latent channel c reading pixel channel c mod channels; decoding repeats
// each cell and frame), and the video seam: a settable diffusion model
// description, the high-noise runner, CLIP vision, the speech encoder, the
// audio autoencoder and the LTX latent upsampler, each recording what it
// was asked. Beside it, the solid picture and the small request the video
// tests start from.
#pragma once

#include "support/fake_generation_engine.h"

#include "pipeline/video_generation.h"

#include <string>
#include <vector>

namespace dv_test {

class FakeVideoEngine : public FakeGenerationEngine, public dv::pipeline::VideoEngine {
  public:
    explicit FakeVideoEngine(ModelVersion version, int temporal = 4, int scale_factor = 8);

    // ---- GenerationEngine ----
    dv::Tensor<float> generate_init_latent(int width, int height, int frames, bool video) override;
    int               video_frames_to_latent_frames(int frames) override;
    int               latent_frames_to_video_frames(int latent_frames) override;
    int               align_video_frames(int frames) override;
    dv::Tensor<float> encode_first_stage(const dv::Tensor<float> & x) override;
    dv::Tensor<float> decode_first_stage(const dv::Tensor<float> & x, bool video) override;

    // ---- VideoEngine ----
    int  get_latent_channel() const override { return latent_channels; }
    bool motion_module_loaded() const override { return motion_module; }
    void set_animatediff_frames(int frames) override {
        animatediff_frames = frames;
        animatediff_sets.push_back(frames);
    }
    std::string diffusion_model_desc() override { return desc; }
    std::shared_ptr<DiffusionModelRunner> & high_noise_diffusion_runner() override { return high_noise_runner; }
    void end_conditioner_run() override { ++conditioner_ends; }
    void reset_generation_extensions() override { ++extension_resets; }
    dv::Tensor<float> get_clip_vision_output(const dv::Tensor<float> & image, bool pooled, int clip_skip,
                                             bool zero_out) override;
    bool              has_audio_encoder() const override { return audio_encoder; }
    dv::Tensor<float> get_audio_embedding(const dv_audio_t & audio) override;
    bool              has_audio_vae() const override { return audio_vae; }
    int               audio_input_sample_rate() const override { return audio_vae ? audio_in_rate : 0; }
    int               audio_output_sample_rate() const override { return audio_vae ? audio_out_rate : 0; }
    dv::Tensor<float> encode_audio(const dv::Tensor<float> & waveform) override;
    dv::Tensor<float> decode_audio_latent(const dv::Tensor<float> & latent) override;
    dv::Tensor<float> upscale_ltx_spatial_latent(const char * model_path, const dv::Tensor<float> & latent,
                                                 int audio_frames) override;
    FirstStageNeed    first_stage_need(int64_t lw, int64_t lh, int64_t lt, int64_t width, int64_t height,
                                       int64_t encoded_frames) override {
        decode_need_asked.push_back({ lw, lh, lt, width, height, encoded_frames });
        return decode_need;
    }

    int         temporal;
    // Latent channels of an encoded clip (0: latent_channels), to show a
    // condition the latent cannot take.
    int         encode_channels = 0;
    std::string desc;
    bool        motion_module = false;
    std::vector<int> animatediff_sets;
    std::shared_ptr<DiffusionModelRunner> high_noise_runner;
    int conditioner_ends = 0;
    int extension_resets = 0;

    // CLIP vision: [width, tokens] of the image's mean (zeros when
    // zero_out); every call recorded.
    struct ClipCall {
        bool had_image = false;
        bool pooled    = false;
        int  clip_skip = 0;
        bool zero_out  = false;
    };
    std::vector<ClipCall> clip_calls;
    int                   clip_width  = 8;
    int                   clip_tokens = 257;

    // The speech encoder answers `embedding` for every clip.
    bool                    audio_encoder = false;
    dv::Tensor<float>       embedding;
    std::vector<uint64_t>   embedded_samples;

    // The audio autoencoder: encode gives [waveform frames / 800, 4] of the
    // waveform's first value; decode answers `waveform` (empty: it failed).
    bool                           audio_vae      = false;
    int                            audio_in_rate  = 44100;
    int                            audio_out_rate = 32000;
    std::vector<dv::Tensor<float>> audio_encodes;
    std::vector<dv::Tensor<float>> audio_decodes;
    dv::Tensor<float>              waveform;

    // The latent upsampler: every call recorded; the answer repeats each
    // cell of the video channels upscale_factor times along width and
    // height and, when upscale_frames is set, has that many latent frames
    // (frame t reading input frame t · T / upscale_frames); with
    // temporal_upscale it maps frames as the temporal x2 upsampler does:
    // 2T - 1 frames, frame t reading input frame (t + 1) / 2. Audio
    // unpacked from a packed latent is packed behind it again. Empty when
    // fail_upscale is set; cancel_during_upscale moves the cancel mode to
    // cancel everything.
    struct UpscaleCall {
        std::string       path;
        dv::Tensor<float> latent;
        int               audio_frames = 0;
    };
    std::vector<UpscaleCall> upscale_calls;
    int                      upscale_factor = 2;
    int                      upscale_frames = 0;
    bool                     temporal_upscale      = false;
    bool                     fail_upscale   = false;
    bool                     cancel_during_upscale = false;

    // What the first stage answers before a request's work: a refusal
    // and the bytes of its widest activation; every question recorded as
    // {lw, lh, lt, width, height, encoded frames}.
    FirstStageNeed                    decode_need;
    std::vector<std::vector<int64_t>> decode_need_asked;
    // Every five-dimensional latent decoded.
    std::vector<dv::Tensor<float>> decode_inputs;
};

// A solid image whose bytes it owns.
struct Picture {
    std::vector<uint8_t> bytes;
    dv_image_t           image{};
    Picture(uint32_t w, uint32_t h, uint32_t c, uint8_t v) : bytes((size_t) w * h * c, v) {
        image = { w, h, c, bytes.data() };
    }
};

// A small video request: "a clip" (negative "still"), seed 42, four steps.
inline dv_vid_gen_params_t video_params(int w, int h, int frames) {
    dv_vid_gen_params_t p;
    dv_vid_gen_params_init(&p);
    p.prompt                     = "a clip";
    p.negative_prompt            = "still";
    p.width                      = w;
    p.height                     = h;
    p.video_frames               = frames;
    p.seed                       = 42;
    p.sample_params.sample_steps = 4;
    return p;
}

} // namespace dv_test
