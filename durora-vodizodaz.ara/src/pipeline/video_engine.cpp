// The video road's seam over the loaded engine: what only the video
// families ask of it, read from the engine's runners.
#include "pipeline/video_generation.h"

#include "core/log.h"
#include "model/diffusion/model.h"
#include "model/vae/audio_vae.h"
#include "model/vae/vae.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/ltx_latent_upscale.h"

#include <algorithm>

namespace dv::pipeline {
namespace {

// Adapter that holds no generation state of its own: calls go to the engine, and what is set
// through it stays there for later calls. Where a method tests for a runner and finds none, it
// answers false, 0 or an empty value, which generate_video uses to choose its path.
class EngineVideo : public VideoEngine {
  public:
    explicit EngineVideo(ZeziriZereduvivDADE * engine) : e_(engine) {}

    int  get_latent_channel() const override { return e_->get_latent_channel(); }
    bool motion_module_loaded() const override {
        return e_->model_config != nullptr && e_->model_config->motion_module_loaded;
    }
    // The count stays on the engine until it is set again, so animatediff_dispatch puts it back to
    // 0 after its run.
    void        set_animatediff_frames(int frames) override { e_->animatediff_frames = frames; }
    std::string diffusion_model_desc() override {
        return e_->diffusion_model != nullptr ? e_->diffusion_model->get_desc() : std::string();
    }
    // A reference to the engine's own pointer, not a copy of it, and returned without a null test.
    std::shared_ptr<DiffusionModelRunner> & high_noise_diffusion_runner() override {
        return e_->high_noise_diffusion_model;
    }
    void end_conditioner_run() override {
        if (e_->cond_stage_model != nullptr) {
            e_->cond_stage_model->runner_end();
        }
    }
    // The image-prompt tokens and scale are cleared here as well, so values left on the engine by
    // an earlier request do not reach this clip.
    void reset_generation_extensions() override {
        e_->reset_generation_extensions();
        e_->ip_adapter_cond_tokens   = dv::Tensor<float>();
        e_->ip_adapter_uncond_tokens = dv::Tensor<float>();
        e_->ip_adapter_scale         = 1.0f;
    }
    dv::Tensor<float> get_clip_vision_output(const dv::Tensor<float> & image, bool pooled, int clip_skip,
                                             bool zero_out) override {
        return e_->get_clip_vision_output(image, pooled, clip_skip, zero_out);
    }
    bool has_audio_encoder() const override { return e_->audio_encoder != nullptr; }
    dv::Tensor<float> get_audio_embedding(const dv_audio_t & audio) override {
        return e_->get_audio_embedding(audio);
    }
    bool has_audio_vae() const override { return e_->audio_vae != nullptr; }
    int  audio_input_sample_rate() const override {
        return e_->audio_vae != nullptr ? e_->audio_vae->input_sample_rate() : 0;
    }
    int audio_output_sample_rate() const override {
        return e_->audio_vae != nullptr ? e_->audio_vae->output_sample_rate() : 0;
    }
    dv::Tensor<float> encode_audio(const dv::Tensor<float> & waveform) override {
        return e_->audio_vae != nullptr ? e_->audio_vae->encode(e_->n_threads, waveform) : dv::Tensor<float>();
    }
    // Unlike encode_audio this makes no test for the audio autoencoder; generate_video asks
    // has_audio_vae first.
    dv::Tensor<float> decode_audio_latent(const dv::Tensor<float> & latent) override {
        return e_->decode_ltx_audio_latent(latent);
    }
    dv::Tensor<float> upscale_ltx_spatial_latent(const char * model_path, const dv::Tensor<float> & latent,
                                                 int audio_frames) override {
        return upscale_ltx_spatial_video_latent(e_, model_path, latent, audio_frames);
    }
    FirstStageNeed first_stage_need(int64_t lw, int64_t lh, int64_t lt, int64_t width, int64_t height,
                                    int64_t encoded_frames) override {
        FirstStageNeed need;
        if (e_->first_stage_model == nullptr) {
            return need;
        }
        VAE &                    vae    = *e_->first_stage_model;
        const dv_tiling_params_t tiling = vae.resolve_tiling_params(e_->vae_tiling_params);
        // One reason is reported: decoding is asked about only when encoding raised no objection.
        need.refusal                    = vae.encode_refusal(encoded_frames);
        if (need.refusal.empty()) {
            need.refusal = vae.decode_refusal(lt, tiling);
        }
        // a tiled decode holds one tile's activations at a time
        int64_t out_w = width, out_h = height;
        // Tile sizes are in latent cells and are scaled to pixels. With width 1024 over 128 cells,
        // a 32-cell tile is 32 * 8 = 256 pixels wide. The minimum keeps a tile from counting as
        // larger than the picture, and the tests on lw and lh keep the divisions from meeting
        // zero.
        if (tiling.enabled && lw > 0 && lh > 0) {
            int   tile_w = 0, tile_h = 0;
            float overlap = 0.0f;
            if (vae.get_tile_sizes(tile_w, tile_h, overlap, tiling, lw, lh)) {
                out_w = std::min<int64_t>(width, (int64_t) tile_w * (width / lw));
                out_h = std::min<int64_t>(height, (int64_t) tile_h * (height / lh));
            }
        }
        // Computed even after a refusal, so callers must look at the refusal before the byte
        // count.
        need.activation_bytes = vae.decode_activation_bytes(out_w, out_h, lt);
        return need;
    }

  private:
    // Not owned: the engine must outlive this adapter.
    ZeziriZereduvivDADE * e_;
};

} // namespace

std::unique_ptr<VideoEngine> make_video_engine(ZeziriZereduvivDADE * engine) {
    return std::make_unique<EngineVideo>(engine);
}

} // namespace dv::pipeline
