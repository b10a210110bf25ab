// The video road of one request on a loaded engine: resolution,
// preprocessing, LoRAs, the family's latent preparation (WAN text, image,
// first/last-frame, VACE and speech-to-video; LingBot; Hunyuan; LTXAV with
// its keyframe; MiniMax-H3 with references or keyframes), conditioning, a
// high-noise and a main sampling stage, for LTXAV the latent spatial
// upscale and a refine stage at the new size, audio decoding, trimming of
// the extra latent frames and decoded frames with their audio. SD 1.x UNets
// with a motion module go to the image road as one AnimateDiff clip.
//
// The road holds the engine through two seams: the image road's
// GenerationEngine and VideoEngine, what only the video families need (the
// high-noise model, CLIP vision, the audio autoencoder and speech encoder,
// the LTX latent upsampler).
// Tests drive both with a recording fake.
#pragma once

#include "conditioning/conditioner.h"
#include "core/tensor.h"
#include "pipeline/generation_engine.h"
#include "pipeline/image_api.h"
#include "pipeline/image_latents.h"
#include "pipeline/request.h"

#include <stdint.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

class DiffusionModelRunner;
class ZeziriZereduvivDADE;

namespace dv::pipeline {

class VideoEngine {
  public:
    virtual ~VideoEngine() = default;

    // The diffusion model's latent channels (a packed audio-video latent
    // has more).
    virtual int  get_latent_channel() const = 0;
    virtual bool motion_module_loaded() const = 0;
    // The clip length the UNet reads while the image road runs (0 after).
    virtual void set_animatediff_frames(int frames) = 0;
    // The diffusion model's description: the WAN runners answer with their
    // variant ("Wan2.1-I2V-14B", ...); empty without a model.
    virtual std::string diffusion_model_desc() = 0;
    virtual std::shared_ptr<DiffusionModelRunner> & high_noise_diffusion_runner() = 0;
    // Releases the conditioner's compute buffers.
    virtual void end_conditioner_run() = 0;
    // Clears what the identity and image-prompt extensions kept of the last
    // generation.
    virtual void reset_generation_extensions() = 0;
    // Zeros of the unpooled output's shape, without running the encoder,
    // when zero_out; empty on failure.
    virtual dv::Tensor<float> get_clip_vision_output(const dv::Tensor<float> & image, bool pooled, int clip_skip,
                                                     bool zero_out) = 0;
    // The speech encoder's features of one clip; empty on failure.
    virtual bool              has_audio_encoder() const                   = 0;
    virtual dv::Tensor<float> get_audio_embedding(const dv_audio_t & audio) = 0;
    // The audio autoencoder: present, its rates (0 without), its encoder
    // (empty where the family has none or on failure) and decoder.
    virtual bool              has_audio_vae() const                                    = 0;
    virtual int               audio_input_sample_rate() const                          = 0;
    virtual int               audio_output_sample_rate() const                         = 0;
    virtual dv::Tensor<float> encode_audio(const dv::Tensor<float> & waveform)         = 0;
    virtual dv::Tensor<float> decode_audio_latent(const dv::Tensor<float> & latent)    = 0;
    // The LTX latent upsampler file at model_path applied to a normalised
    // latent, plain or packed with audio_frames audio latent frames: the
    // upscaled latent with the same audio packed behind it; empty (logged)
    // on failure. Nothing of the upsampler stays loaded after the call.
    virtual dv::Tensor<float> upscale_ltx_spatial_latent(const char * model_path, const dv::Tensor<float> & latent,
                                                         int audio_frames) = 0;
    // What decoding a latent clip of lw x lh x lt cells into width x height
    // frames asks of the autoencoder under the engine's tiling, after it
    // encoded a clip of encoded_frames frames whole (0: none): why it
    // cannot (empty when it can) and the host bytes of its widest
    // activation (0 when it does not say). Asked before any work.
    struct FirstStageNeed {
        std::string refusal;
        uint64_t    activation_bytes = 0;
    };
    virtual FirstStageNeed first_stage_need(int64_t lw, int64_t lh, int64_t lt, int64_t width, int64_t height,
                                            int64_t encoded_frames) {
        (void) lw, (void) lh, (void) lt, (void) width, (void) height, (void) encoded_frames;
        return {};
    }
};

// False (logged) when the request's clip cannot be decoded in the graphs
// the autoencoder builds, or when what it cannot do without exceeds
// `obtainable` bytes of host memory: the decoded clip in floats and the
// frames handed back, the latents the sampler holds (start, noise, the
// sampled state) and the autoencoder's widest activation, by the geometry
// the request resolved to. The refusal names the request's size, what it
// needs and the limit.
bool video_request_fits(GenerationEngine * engine, VideoEngine * video, const GenerationRequest & request,
                        uint64_t obtainable);

// The latents record of the video road: the image road's, with the
// MiniMax-H3 reference layout and the items shown to its conditioner.
struct VideoGenerationLatents : ImageGenerationLatents {
    std::vector<MiniMaxH3ReferenceBlock>   reference_blocks;
    std::vector<MiniMaxH3PresentationItem> presentation_items;
};

// The seam over the loaded engine.
std::unique_ptr<VideoEngine> make_video_engine(ZeziriZereduvivDADE * engine);

// On success the frames (malloc'd, freed with free_dv_images) and the audio
// or null (free_dv_audio) belong to the caller; a result without a place for
// it is freed here. The resolved frame rate is written early, before any
// later failure.
bool generate_video(GenerationEngine * engine, VideoEngine * video, const dv_vid_gen_params_t * params,
                    dv_image_t ** frames_out, int32_t * frame_count_out, dv_audio_t ** audio_out, int32_t * fps_out);

// True (with the error logged) when the diffusion model, by its
// description, makes a video from an image and the request has none.
bool image_to_video_input_missing(const std::string & desc, const dv_vid_gen_params_t & params);
// The frames of the clip the latent preparation of this diffusion model
// encodes whole (its conditioning video, VACE's control video), 0 when it
// encodes single images or nothing.
int64_t frames_encoded_whole(const std::string & desc, const GenerationRequest & request);

// The starting latent and conditioning tensors of one request (the road's
// own step, reachable for its branch tests). Empty after one error line.
// The VACE branch with a reference image rewrites the request's frames.
std::optional<VideoGenerationLatents> prepare_video_generation_latents(GenerationEngine * engine, VideoEngine * video,
                                                                       const dv_vid_gen_params_t & params,
                                                                       GenerationRequest & request);

// The first and last images written again into the upscaled latent of an
// LTXAV request before its refine stage: the request is the one rewritten
// to the upscaled size, the latents those of the first stage (their
// keyframe record, counted in the upscaled latent's frames, and audio frame
// count). The latent, its mask (empty when nothing was conditioned) and,
// for an appended last frame, the keyframe positions are replaced. True without change when the request has no
// images; false after one error line.
bool apply_ltxv_refine_image_conditioning(GenerationEngine * engine, VideoEngine * video,
                                          const dv_vid_gen_params_t & params, const GenerationRequest & request,
                                          const VideoGenerationLatents & latents, dv::Tensor<float> * latent,
                                          dv::Tensor<float> * denoise_mask, dv::Tensor<float> * positions);

// One dv_image_t per decoded frame (calloc'd array, each with its own
// pixels), cut to the request's frame count; a packed audio-video latent
// loses its audio planes first. Null on failure or cancellation.
dv_image_t * decode_video_outputs(GenerationEngine * engine, VideoEngine * video, const GenerationRequest & request,
                                  const dv::Tensor<float> & latent, int32_t * frame_count_out);

// A waveform [S, channels] (1-D: mono) as interleaved samples at the audio
// decoder's rate (0 without one). Null for an empty waveform or when memory
// runs out.
dv_audio_t * waveform_to_dv_audio(const VideoEngine * video, const dv::Tensor<float> & waveform);

} // namespace dv::pipeline
