// The video road. Every failure logs one error and returns false, after
// freeing whatever audio it produced; the frame rate written early stays.
// Only cancel mode 0 stops the road at its checkpoints (before each stage,
// the audio decode and the frame decode); mode 1 lets the clip finish.
#include "pipeline/video_generation.h"

#include "core/image_convert.h"
#include "core/log.h"
#include "core/shape_ops.h"
#include "core/system.h"
#include "core/util.h"
#include "pipeline/av_latent_packing.h"
#include "pipeline/image_generation.h"
#include "runtime/image_preprocess.h"

#include "dade.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <initializer_list>
#include <limits>

namespace dv::pipeline {
namespace {

using Tensor = dv::Tensor<float>;

// The subtraction is done on the integers, since a float could not hold a large millisecond clock
// value exactly. A difference of 1500 gives 1.5.
float seconds_since(int64_t start_ms) {
    return (float) (dade_time_ms() - start_ms) / 1000.0f;
}

// Gate for the AnimateDiff path. A loaded motion module on another model version does not divert
// the request, which then takes the ordinary video road.
bool animatediff_version(ModelVersion v) {
    return v == VERSION_SD1 || v == VERSION_SD1_INPAINT || v == VERSION_SD1_PIX2PIX;
}

// Logs the caller's message itself, so a checkpoint only has to return false when this is true.
bool cancelled(GenerationEngine * engine, const char * what) {
    if (engine->get_cancel_flag() == DV_CANCEL_ALL) {
        LOG_ERROR("%s", what);
        return true;
    }
    return false;
}

// Makes the clip through the image road: the video request is copied into an image request with a
// batch of one, and the frame count travels separately, on the engine. The frames come back
// through generate_image's own outputs.
bool animatediff_dispatch(GenerationEngine * engine, VideoEngine * video, const dv_vid_gen_params_t & p,
                          dv_image_t ** frames_out, int32_t * frame_count_out, int32_t * fps_out) {
    LOG_INFO("AnimateDiff dispatch: %d frames, %dx%d", p.video_frames, p.width, p.height);
    // Set before the frame count is checked, so it is written even when that check fails. Rates
    // below 2, zero and negatives included, are reported as 1.
    if (fps_out != nullptr) {
        *fps_out = p.fps >= 2 ? p.fps : 1;
    }
    int frames = p.video_frames;
    if (frames < 1) {
        LOG_ERROR("AnimateDiff: video_frames must be >= 1");
        return false;
    }
    // A request for 40 frames is not refused but shortened to 32, so the caller must rely on the
    // returned count and not on the one it asked for.
    if (frames > 32) {
        LOG_WARN("AnimateDiff motion modules have a 32-frame positional-encoding context; capping to 32");
        frames = 32;
    }
    // Initialised first so that fields not copied below hold the image road's defaults. Pointers
    // such as the prompts and LoRAs are shared with the video request, which must stay alive
    // during the call.
    dv_img_gen_params_t ip;
    dv_img_gen_params_init(&ip);
    ip.loras             = p.loras;
    ip.lora_count        = p.lora_count;
    ip.prompt            = p.prompt;
    ip.negative_prompt   = p.negative_prompt;
    ip.clip_skip         = p.clip_skip;
    ip.width             = p.width;
    ip.height            = p.height;
    ip.sample_params     = p.sample_params;
    ip.strength          = p.strength;
    ip.init_image        = p.init_image;
    ip.seed              = p.seed;
    ip.vae_tiling_params = p.vae_tiling_params;
    ip.cache             = p.cache;
    ip.hires             = p.hires;
    ip.circular_x        = p.circular_x;
    ip.circular_y        = p.circular_y;
    ip.image_preprocess  = p.image_preprocess;
    ip.batch_count       = 1;
    ip.control_strength  = 1.0f;
    ip.qwen_image_layers = 0;
    // The count must be on the engine before generate_image runs. The result is kept in a variable
    // so that the count goes back to 0 on failure too; left in place, it would still be there for
    // the next request.
    video->set_animatediff_frames(frames);
    const bool ok = generate_image(engine, &ip, frames_out, frame_count_out);
    video->set_animatediff_frames(0);
    return ok;
}

// The driving speech of a Wan 2.2 S2V request as the clip's sound; null
// (logged) when its size does not fit or memory runs out.
dv_audio_t * copy_driving_audio(const dv_audio_t & clip) {
    // An empty clip gives null without a log line. The test for zero channels also protects the
    // division below.
    if (clip.data == nullptr || clip.channels == 0 || clip.sample_count == 0) {
        return nullptr;
    }
    const uint64_t max_values = std::numeric_limits<size_t>::max() / sizeof(float);
    // Dividing the limit instead of multiplying the sizes keeps the check itself from overflowing.
    // Past it, samples times channels times the size of a float fits in size_t.
    if (clip.sample_count > max_values / clip.channels) {
        LOG_WARN("s2v output audio copy skipped: %u channels x %llu samples does not fit in memory", clip.channels,
                 (unsigned long long) clip.sample_count);
        return nullptr;
    }
    const size_t bytes = (size_t) (clip.sample_count * clip.channels) * sizeof(float);
    auto *       audio = (dv_audio_t *) malloc(sizeof(dv_audio_t));
    // The samples are allocated only when the header was, so a null data pointer covers both
    // failures, and the header is freed in either case.
    float *      data  = audio != nullptr ? (float *) malloc(bytes) : nullptr;
    if (data == nullptr) {
        free(audio);
        LOG_WARN("s2v output audio copy failed (out of memory)");
        return nullptr;
    }
    // A deep copy: the result owns its samples and can be freed or shortened without touching the
    // request's clip.
    memcpy(data, clip.data, bytes);
    audio->sample_rate  = clip.sample_rate;
    audio->channels     = clip.channels;
    audio->sample_count = clip.sample_count;
    audio->data         = data;
    LOG_VERBOSE("s2v output audio: %u Hz, %u channels, %llu samples", audio->sample_rate, audio->channels,
                (unsigned long long) audio->sample_count);
    return audio;
}

// Frees the audio on every way out unless released.
struct AudioHolder {
    dv_audio_t * audio = nullptr;
    ~AudioHolder() { free_dv_audio(audio); }
    // Hands ownership to the caller and clears the pointer, so the destructor cannot free audio
    // that has been given away.
    dv_audio_t * release() {
        dv_audio_t * a = audio;
        audio          = nullptr;
        return a;
    }
};

// Ends the conditioner's run when conditioning is over, failed or not.
struct ConditionerRun {
    VideoEngine * video;
    // Makes end() run once: an explicit call followed by the destructor ends the run a single
    // time. The flag is set before the call.
    bool          ended = false;
    void          end() {
        if (!ended) {
            ended = true;
            video->end_conditioner_run();
        }
    }
    ~ConditionerRun() { end(); }
};

// Adds to a text condition the latents the model family needs, for the positive and the negative
// prompt alike. The negative flag matters only for the speech-to-video model, whose other inputs
// are the same on both sides.
void add_family_inputs(ModelVersion v, const VideoGenerationLatents & latents, DiffusionCondition & c,
                       bool negative) {
    c.c_concat = latents.concat_latent;
    c.c_vector = latents.clip_vision_output;
    if (v == VERSION_MINIMAX_H3) {
        c.c_ref_latents      = latents.ref_latents;
        c.c_extra_tensors    = latents.ref_audio_latents;
        c.c_reference_blocks = latents.reference_blocks;
        if (!latents.keyframe_indices.empty()) {
            // the keyframe index tensor rides in c_ids_d
            c.c_ids_d = dv::Tensor<int>({ (int64_t) latents.keyframe_indices.size() },
                                        std::vector<int>(latents.keyframe_indices.begin(), latents.keyframe_indices.end()));
        }
    } else if (v == VERSION_WAN2_2_S2V) {
        c.c_ref_latents = latents.ref_latents;
        if (!latents.s2v_audio_window.empty()) {
            // The negative condition gets a new tensor of the window's shape in place of the
            // speech, so the two conditions differ in their audio while their layouts match.
            c.c_extra_tensors = { negative ? Tensor(latents.s2v_audio_window.shape()) : latents.s2v_audio_window };
        }
    }
}

// Extent d of t, 1 past its dimensions.
int extent_of(const Tensor & t, int64_t d) {
    return (int) (t.dim() > d ? t.shape(d) : 1);
}

// The appended keyframe through the upsampler. Its record counts latent
// frames of the first stage, and a temporal x2 upsampler changes them: T
// frames become 2T - 1 (frame 0 stays one frame, every later frame becomes
// two), so the n video frames in front become 2n - 1 and the keyframe
// region behind them doubles. The region is cut back to its K frames (the
// refine writes the last image there again) and the record moves with the
// video frames, so the refine and the cut before decoding find the keyframe
// where it now is. A spatial upsampler keeps every frame and the record.
bool follow_upscaled_keyframe(VideoEngine * video, int64_t frames_in, VideoGenerationLatents & latents,
                              Tensor & current) {
    // Worked case: 4 video frames and 1 keyframe frame go in as 5. A temporal upsampler returns 2
    // * 5 - 1 = 9, the video part becomes 2 * 4 - 1 = 7, and 7 + 1 = 8 frames are kept.
    const int64_t K        = latents.keyframe_latent_frames;
    const int64_t base_in  = latents.base_latent_frames > 0 ? latents.base_latent_frames : frames_in - K;
    const int64_t frames   = extent_of(current, 2);
    // Stays -1 when the frame count matches neither rule or when no video frame lies in front of
    // the keyframe. Both end in the error below, because the keyframe's position would be unknown.
    int64_t       base_out = -1;
    if (base_in > 0 && frames == frames_in) {
        base_out = base_in;
    } else if (base_in > 0 && frames == 2 * frames_in - 1) {
        base_out = 2 * base_in - 1;
    }
    if (base_out < 0) {
        LOG_ERROR("LTX latent upsampler output has %lld latent frames for %lld; the appended keyframe behind %lld "
                  "video latent frames cannot be placed in it",
                  (long long) frames, (long long) frames_in, (long long) base_in);
        return false;
    }
    const int64_t keep = base_out + K;
    if (keep < frames) {
        // the audio is packed over every latent cell: cut the video part
        // alone and pack the sound behind it again
        const int C = video->get_latent_channel();
        // More channels than the video latent has means that sound is packed behind them. Slicing
        // frames off the packed tensor would cut away part of that sound, so it is unpacked first.
        if (current.dim() > 3 && current.shape(3) > C) {
            const Tensor audio = unpack_ltxav_audio_latent(current, latents.num_audio_latents, C);
            if (audio.empty()) {
                LOG_ERROR("failed to unpack LTX audio latent of %d frames to cut the upscaled keyframe",
                          latents.num_audio_latents);
                return false;
            }
            current =
                pack_ltxav_audio_and_video_latents(dv::ops::slice(dv::ops::slice(current, 3, 0, C), 2, 0, keep), audio);
        } else {
            current = dv::ops::slice(current, 2, 0, keep);
        }
    }
    // Written only when the cut succeeded. The length calculation, the refine and the final cut in
    // generate_video all read this record.
    latents.base_latent_frames = base_out;
    return true;
}

// What the main stage leaves to the LTX latent spatial upscale: the
// conditions and the plan it samples with again.
struct RefineInputs {
    // These are references only. The struct is built as a temporary in generate_video's call, so
    // it must not be stored beyond that call. The working request carries the preprocessed inputs,
    // while request still has the size of the main stage.
    const dv_vid_gen_params_t & working;
    const GenerationRequest &   request;
    const SamplePlan &          plan;
    const DiffusionCondition &  cond;
    const DiffusionCondition &  uncond;
};

// The sampled latent enlarged by the latent upsampler, its sound made as
// long as the new clip, the request's images written again at the new size
// and a short pass of the high-resolution schedule over it. The output
// request takes the new size; on success `sampled` is the refined latent.
bool upscale_and_refine(GenerationEngine * engine, VideoEngine * video, const RefineInputs & in,
                        GenerationRequest & output, VideoGenerationLatents & latents, Tensor & sampled) {
    if (cancelled(engine, "cancelling generation before latent upscale")) {
        return false;
    }
    const int64_t upscale_start = dade_time_ms();
    Tensor current = video->upscale_ltx_spatial_latent(in.request.hires.model_path, sampled, latents.num_audio_latents);
    if (current.empty()) {
        return false;
    }
    LOG_INFO("LTX latent spatial upscale completed, taking %.2fs", seconds_since(upscale_start));
    // Must come before the length calculation below, which reads the moved record. The frame count
    // is taken from the latent as it was before the upscale.
    if (latents.keyframe_latent_frames > 0 &&
        !follow_upscaled_keyframe(video, extent_of(sampled, 2), latents, current)) {
        return false;
    }

    // The clip's length counts the video latent frames only: a last frame
    // appended as a keyframe is cut before decoding, and counting it would
    // lengthen the sound and move the keyframe's position past the clip.
    const int s = output.vae_scale_factor;
    // The output size follows from the latent the upsampler really returned: 40 cells at a scale
    // factor of 32 make 1280 pixels.
    output.width  = extent_of(current, 0) * s;
    output.height = extent_of(current, 1) * s;
    const int video_latent_frames =
        latents.keyframe_latent_frames > 0 ? (int) latents.base_latent_frames : extent_of(current, 2);
    // The new frame count goes into the output request because the decode trims to it. With the
    // old count, the frames a temporal upsampler added would be cut off again.
    const int F = engine->latent_frames_to_video_frames(video_latent_frames);
    if (F != output.frames) {
        LOG_INFO("LTX latent upsampler output latent frames %d, frames %d -> %d", video_latent_frames, output.frames, F);
        output.frames = F;
    }

    // The sound's latent length depends on frames and frame rate, so a clip with a new frame count
    // needs its sound refitted before the refine samples both together.
    if (engine->get_version() == VERSION_LTXAV && latents.num_audio_latents > 0) {
        const int n = latents.num_audio_latents;
        const int A = get_ltxav_num_audio_latents(F, output.fps);
        if (A != n) {
            const int C          = video->get_latent_channel();
            Tensor    video_part = current;
            Tensor    audio_part = latents.audio_latent;
            // When the latent carries packed sound, that is what gets resized; otherwise the sound
            // kept in latents is used. The unpacking takes the old length n, since the tensor is
            // still packed that way.
            if (current.dim() > 3 && current.shape(3) > C) {
                video_part = dv::ops::slice(current, 3, 0, C);
                audio_part = unpack_ltxav_audio_latent(current, n, C);
            }
            Tensor resized = resize_ltxav_audio_latent(audio_part, A);
            if (resized.empty()) {
                LOG_ERROR("failed to resize LTX audio latent for latent upscale: %d -> %d", n, A);
                return false;
            }
            // Packing comes before the move, which leaves the resized tensor empty. The stored
            // count changes last; the refine and the later audio unpacking both need the new
            // value.
            current              = pack_ltxav_audio_and_video_latents(video_part, resized);
            latents.audio_latent = std::move(resized);
            LOG_INFO("LTX audio latent length adjusted for latent upscale: %d -> %d", n, A);
            latents.num_audio_latents = A;
        }
    }

    const dv_hires_params_t & hires = in.request.hires;
    // A differing target only draws a warning: the latent is never resized to it. Targets of 0 or
    // less count as not given.
    if ((hires.target_width > 0 || hires.target_height > 0) &&
        (hires.target_width != output.width || hires.target_height != output.height)) {
        LOG_WARN("LTX latent spatial upsampler output is %dx%d; ignoring hires target %dx%d", output.width,
                 output.height, hires.target_width, hires.target_height);
    }

    if (cancelled(engine, "cancelling generation before latent upscale refine")) {
        return false;
    }
    // The conditioning gets pointers to the latent, the mask and the positions, so it can change
    // all three. The noise is therefore drawn afterwards, to fit the latent that is really
    // sampled.
    Tensor mask, positions;
    if (!apply_ltxv_refine_image_conditioning(engine, video, in.working, output, latents, &current, &mask,
                                              &positions)) {
        return false;
    }
    Tensor             noise           = engine->initial_noise_like(current);
    const int          latent_frames   = extent_of(current, 2);
    int                scheduler_steps = 0;
    // The sequence length is that of one picture times the latent frames, and those include an
    // appended keyframe, since it is sampled too.
    std::vector<float> sigmas          = make_hires_sigma_schedule(
        engine, hires, in.working.sample_params, in.plan.sample_method, in.plan.sample_steps,
        engine->get_image_seq_len(output.width, output.height) * latent_frames, &scheduler_steps);
    const float eta = resolve_eta(engine, in.working.sample_params.eta, in.plan.sample_method);
    LOG_DEBUG("sample(latent upscale) %dx%dx%d", output.width / std::max(s, 1), output.height / std::max(s, 1),
              latent_frames);
    // The bounds are tested before the name table is indexed, so a method outside it is logged as
    // unknown.
    const int method = (int) in.plan.sample_method;
    LOG_INFO("LTX latent spatial upscale refine: scheduler_steps=%d, denoising_strength=%.2f, sampler=%s, "
             "sigma_sched_size=%zu%s",
             scheduler_steps, hires.denoising_strength,
             method >= 0 && method < SAMPLE_METHOD_COUNT ? sampling_methods_str[method] : "unknown", sigmas.size(),
             hires.custom_sigmas_count > 0 ? ", custom_sigmas=true" : "");
    const DiffusionCondition  none;
    const RefImageParams      ref_params{};
    const std::vector<Tensor> no_refs;
    const int64_t             start   = dade_time_ms();
    // Runs on the main diffusion model with the mask and positions just made, not those of the
    // first stage, and without a VACE context. The unconditional side is an empty condition unless
    // the output request asks for guidance against it.
    Tensor                    refined = engine->sample(
        engine->diffusion_runner(), true, current, noise, in.cond, output.use_uncond ? in.uncond : none, none,
        Tensor(), 0.0f, in.working.sample_params.guidance, eta, in.working.sample_params.shifted_timestep,
        in.plan.sample_method, engine->is_flow_denoiser(), in.plan.extra_sample_args, sigmas, no_refs, ref_params,
        mask, Tensor(), output.vace_strength, latents.num_audio_latents, (float) output.fps, output.cache, false,
        positions);
    if (refined.empty()) {
        LOG_ERROR("sampling(latent upscale) failed after %.2fs", seconds_since(start));
        return false;
    }
    LOG_INFO("sampling(latent upscale) completed, taking %.2fs", seconds_since(start));
    // The caller's latent is replaced only here, so a failed refine leaves it as the main stage
    // made it.
    sampled = std::move(refined);
    return true;
}

// Product that stops at UINT64_MAX instead of wrapping round. The test divides before it
// multiplies: 2^40 times 2^30 is caught because 2^40 exceeds UINT64_MAX / 2^30. Zero factors skip
// the division and make the product 0.
uint64_t mul_saturating(std::initializer_list<uint64_t> factors) {
    uint64_t out = 1;
    for (uint64_t f : factors) {
        if (f != 0 && out > UINT64_MAX / f) {
            return UINT64_MAX;
        }
        out *= f;
    }
    return out;
}

// For log lines only; the comparison itself is made in whole bytes.
double megabytes(uint64_t bytes) {
    return (double) bytes / 1048576.0;
}

} // namespace

// Refuses a clip that cannot be decoded or held in memory before any sampling time is spent. The
// estimate is a lower bound, made of the frames, three latents and the autoencoder's activations,
// so passing it does not promise that later allocations succeed.
bool video_request_fits(GenerationEngine * engine, VideoEngine * video, const GenerationRequest & request,
                        uint64_t obtainable) {
    // Both values are held to at least 1: the scale factor is a divisor below, and a clip of no
    // latent frames would make the estimate vanish.
    const int64_t s  = std::max(request.vae_scale_factor, 1);
    const int64_t lt = std::max(engine->video_frames_to_latent_frames(request.frames), 1);
    const VideoEngine::FirstStageNeed need =
        video->first_stage_need(request.width / s, request.height / s, lt, request.width, request.height,
                                frames_encoded_whole(video->diffusion_model_desc(), request));
    if (!need.refusal.empty()) {
        LOG_ERROR("generate_video: %d frames make %lld latent frames: %s", request.frames, (long long) lt,
                  need.refusal.c_str());
        return false;
    }
    const uint64_t w = (uint64_t) std::max(request.width, 1), h = (uint64_t) std::max(request.height, 1);
    const uint64_t f = (uint64_t) std::max(request.frames, 1);
    // three float channels per decoded pixel, then one byte each; the
    // start latent, the noise and the sampled state
    const uint64_t frames  = mul_saturating({ w, h, f, 3 * sizeof(float) + 3 });
    // At a scale factor of 8, the same picture has 104 x 60 cells. With 21 latent frames, 16
    // channels and 12 bytes each, that is 25,159,680 bytes or about 24 MB.
    const uint64_t latents = mul_saturating({ w / (uint64_t) s, h / (uint64_t) s, (uint64_t) lt,
                                              (uint64_t) std::max(video->get_latent_channel(), 1), 3 * sizeof(float) });
    // The sums saturate as well, so a product that hit the ceiling stays there and cannot wrap
    // round to a small total that would pass.
    const uint64_t total   = dv_add_saturating(dv_add_saturating(frames, latents), need.activation_bytes);
    if (total > obtainable) {
        LOG_ERROR("generate_video: a %dx%d clip of %d frames needs at least %.2f MB of host memory (frames %.2f MB, "
                  "latents %.2f MB, autoencoder activations %.2f MB) and the machine can give at most %.2f MB",
                  request.width, request.height, request.frames, megabytes(total), megabytes(frames),
                  megabytes(latents), megabytes(need.activation_bytes), megabytes(obtainable));
        return false;
    }
    return true;
}

// Turns a sampled latent into an array of images that the caller owns and frees with its count.
// Null means failure, and the count is then not written. The request matters only for its frame
// count, which caps the clip.
dv_image_t * decode_video_outputs(GenerationEngine * engine, VideoEngine * video, const GenerationRequest & request,
                                  const Tensor & latent_in, int32_t * frame_count_out) {
    if (latent_in.empty()) {
        LOG_ERROR("no latent video to decode");
        return nullptr;
    }
    if (engine->get_cancel_flag() == DV_CANCEL_ALL) {
        LOG_ERROR("cancelling video decode");
        return nullptr;
    }
    // Works on a local tensor because the input is const and the slice below replaces it.
    Tensor             latent = latent_in;
    const ModelVersion v      = engine->get_version();
    const int64_t      C      = video->get_latent_channel();
    // For these two families, channels past the video latent's own carry packed sound, which the
    // picture decoder must not receive.
    if ((v == VERSION_LTXAV || v == VERSION_MINIMAX_H3) && latent.dim() >= 4 && latent.shape(3) > C && C > 0) {
        latent = dv::ops::slice(latent, 3, 0, C);
    }
    auto extent = [](const Tensor & t, int64_t d) { return (int) (t.dim() > d ? t.shape(d) : 1); };
    LOG_DEBUG("decode_video_outputs latent %dx%dx%dx%d", extent(latent, 0), extent(latent, 1), extent(latent, 2),
              extent(latent, 3));
    const int64_t start   = dade_time_ms();
    Tensor        decoded = engine->decode_first_stage(latent, true);
    LOG_INFO("decode_first_stage completed, taking %.2fs", seconds_since(start));
    if (decoded.empty()) {
        LOG_ERROR("decode_first_stage failed for video");
        return nullptr;
    }
    LOG_DEBUG("decode_video_outputs decoded %dx%dx%dx%d", extent(decoded, 0), extent(decoded, 1), extent(decoded, 2),
              extent(decoded, 3));
    // With fewer than three dimensions there is no frame axis to count or slice.
    if (decoded.dim() < 3) {
        LOG_ERROR("decode_first_stage failed for video");
        return nullptr;
    }
    // Surplus frames at the end are dropped. A decode that yields fewer than requested is kept as
    // it is, and the smaller count is reported.
    if (request.frames > 0 && decoded.shape(2) > request.frames) {
        decoded = dv::ops::slice(decoded, 2, 0, request.frames);
    }
    const int64_t n      = decoded.shape(2);
    // At least one element is asked for, because calloc of zero may return null and a clip of no
    // frames would then look like a failed allocation.
    auto *        frames = (dv_image_t *) calloc((size_t) std::max<int64_t>(n, 1), sizeof(dv_image_t));
    if (frames == nullptr) {
        return nullptr;
    }
    if (frame_count_out != nullptr) {
        *frame_count_out = (int32_t) n;
    }
    for (int64_t i = 0; i < n; ++i) {
        frames[i] = tensor_to_dv_image(decoded, (int) i);
    }
    return frames;
}

// Copies a decoded waveform, samples first and channels second, into the interleaved form of the
// audio struct. A null result is not logged here, and the caller owns anything else.
dv_audio_t * waveform_to_dv_audio(const VideoEngine * video, const Tensor & waveform) {
    if (video == nullptr || waveform.empty()) {
        return nullptr;
    }
    const int64_t S        = waveform.shape(0);
    const int64_t channels = waveform.dim() >= 2 ? waveform.shape(1) : 1;
    // extents past the second must be 1: [S, channels] is all a waveform has
    if (S <= 0 || channels <= 0 || S * channels != waveform.numel()) {
        return nullptr;
    }
    auto * audio = (dv_audio_t *) malloc(sizeof(dv_audio_t));
    if (audio == nullptr) {
        return nullptr;
    }
    // A negative rate is held to 0 before the cast, which would otherwise turn it into a huge
    // unsigned number.
    audio->sample_rate  = (uint32_t) std::max(video->audio_output_sample_rate(), 0);
    audio->channels     = (uint32_t) channels;
    audio->sample_count = (uint64_t) S;
    audio->data         = (float *) malloc((size_t) waveform.numel() * sizeof(float));
    if (audio->data == nullptr) {
        free(audio);
        return nullptr;
    }
    // A single dimension is one channel, so there is nothing to interleave and the values are
    // copied straight across.
    if (waveform.dim() == 1) {
        memcpy(audio->data, waveform.data(), (size_t) S * sizeof(float));
        return audio;
    }
    // Starts from the identity order so that trailing axes keep their place; only samples and
    // channels change over.
    std::vector<size_t> order(waveform.dim());
    for (size_t d = 0; d < order.size(); ++d) {
        order[d] = d;
    }
    std::swap(order[0], order[1]);  // channels fastest: L0 R0 L1 R1 ...
    const Tensor interleaved = waveform.permute(order);
    memcpy(audio->data, interleaved.data(), (size_t) waveform.numel() * sizeof(float));
    return audio;
}

// Runs one request from start to finish: checks, latents, conditioning, one or two sampling
// stages, the optional upscale, sound, then frames. Settings placed on the engine early are read
// by the later steps, so their order matters. Null engine, video or params return false without a
// log line; the output pointers may be null.
bool generate_video(GenerationEngine * engine, VideoEngine * video, const dv_vid_gen_params_t * params,
                    dv_image_t ** frames_out, int32_t * frame_count_out, dv_audio_t ** audio_out, int32_t * fps_out) {
    if (engine == nullptr || video == nullptr || params == nullptr) {
        return false;
    }
    const ModelVersion v = engine->get_version();
    if (video->motion_module_loaded() && animatediff_version(v)) {
        return animatediff_dispatch(engine, video, *params, frames_out, frame_count_out, fps_out);
    }

    // 5-7: resolution, preprocessing, the output request
    engine->set_cancel_flag(DV_CANCEL_NONE);
    const int64_t total_start = dade_time_ms();
    // Tiling is set before the fit check below, whose activation estimate depends on it.
    engine->set_vae_tiling_params(params->vae_tiling_params);
    engine->apply_circular_axes(params->circular_x, params->circular_y);
    GenerationRequest request(engine, *params);
    if (!request.valid) {
        return false;
    }
    dv::ImagePreprocessor preprocessor(params->image_preprocess);
    // A shallow copy whose images the preprocessor may replace, while the caller's params stay
    // unchanged. The preprocessor is declared in the same scope and lives as long as the copy
    // does.
    dv_vid_gen_params_t   working = *params;
    if (!preprocessor.prepare_inputs(working, request.width, request.height)) {
        return false;
    }
    if (fps_out != nullptr) {
        *fps_out = request.fps;
    }
    // A missing input is looked for first, and the memory estimate runs only when none is missing.
    // Both come before LoRAs are applied or latents are prepared.
    if (image_to_video_input_missing(video->diffusion_model_desc(), working) ||
        !video_request_fits(engine, video, request, dv_host_memory_obtainable())) {
        return false;
    }
    // Only the upscale changes this copy. The original keeps the size the main stage samples at,
    // and the decode later picks whichever matches the latent.
    GenerationRequest output = request;

    // 8: latent spatial upscale mode
    const bool upscale = request.hires.enabled;
    // The upscale's requirements are tested up front, so an unsuitable model or an empty path
    // fails now instead of after the whole main stage.
    if (upscale) {
        if (v != VERSION_LTXAV) {
            LOG_ERROR("LTX latent spatial upscale is only supported for LTX video models");
            return false;
        }
        if (request.hires.upscaler != DV_HIRES_UPSCALER_MODEL) {
            LOG_ERROR("LTX latent spatial upscale currently requires hires upscaler MODEL");
            return false;
        }
        if (request.hires.model_path == nullptr || request.hires.model_path[0] == '\0') {
            LOG_ERROR("LTX latent spatial upscale is enabled but hires model path was not provided");
            return false;
        }
    }

    // 9-10: seeds, flow shift, LoRAs, the plan and the latents
    engine->seed_generators(request.seed);
    engine->set_flow_shift(working.sample_params.flow_shift);
    if (!engine->apply_loras(working.loras, working.lora_count)) {
        return false;
    }
    // Must come before the latents are prepared: clearing the extensions later could wipe what the
    // preparation sets up.
    video->reset_generation_extensions();
    SamplePlan                            plan(engine, working, request);
    std::optional<VideoGenerationLatents> prepared = prepare_video_generation_latents(engine, video, working, request);
    if (!prepared) {
        return false;
    }
    // A reference into the optional, not a copy. The upscale changes the keyframe record and audio
    // length through it, and the steps after sampling read the changed values.
    VideoGenerationLatents & latents = *prepared;

    // 11-13: conditioning
    DiffusionCondition cond, uncond;
    {
        // The inner block ends the conditioner's run before sampling starts, and also on the error
        // returns inside it.
        ConditionerRun    run{ video };
        ConditionerParams cp;
        cp.text               = request.prompt;
        cp.clip_skip          = request.clip_skip;
        cp.width              = -1;
        cp.height             = -1;
        cp.zero_masked        = true;
        cp.ref_images         = &latents.condition_images;
        cp.presentation_items = &latents.presentation_items;
        const int64_t cond_start = dade_time_ms();
        cond                     = engine->get_learned_condition(cp);
        if (cond.empty()) {
            LOG_ERROR("failed to encode video prompt");
            return false;
        }
        add_family_inputs(v, latents, cond, false);
        if (request.use_uncond) {
            // Only the text changes between the two passes, so both prompts are encoded with the
            // same images and settings.
            cp.text = request.negative_prompt;
            uncond  = engine->get_learned_condition(cp);
            if (uncond.empty()) {
                LOG_ERROR("failed to encode negative video prompt");
                return false;
            }
            add_family_inputs(v, latents, uncond, true);
        }
        LOG_INFO("get_learned_condition completed, taking %.2fs", seconds_since(cond_start));
    }

    // 14-16: the sampling stages
    if (upscale) {
        LOG_INFO("generate_video %dx%dx%d -> LTX latent spatial upscale", request.width, request.height, request.frames);
    } else {
        LOG_INFO("generate_video %dx%dx%d", request.width, request.height, request.frames);
    }
    const int64_t latent_start = dade_time_ms();
    // These three sizes serve the log lines only; the sampler takes its shape from the latent
    // itself.
    const int     lw           = request.width / std::max(request.vae_scale_factor, 1);
    const int     lh           = request.height / std::max(request.vae_scale_factor, 1);
    const int     lt           = latents.init_latent.dim() > 2 ? (int) latents.init_latent.shape(2) : 1;
    Tensor        current      = latents.init_latent;
    Tensor        noise        = engine->initial_noise_like(current);
    const bool    is_flow      = engine->is_flow_denoiser();
    // An empty condition that stands in for the unconditional side when a stage does not use one.
    const DiffusionCondition none;
    const RefImageParams     ref_params{};
    const std::vector<Tensor> no_refs;
    const int                k          = plan.high_noise_sample_steps;
    // A copy, because the high-noise stage removes its part from the front while the plan's own
    // schedule stays whole.
    std::vector<float>       sigmas     = plan.sigmas;
    const bool               high_noise = k > 0;
    if (high_noise) {
        if (cancelled(engine, "cancelling generation before high-noise sampling")) {
            return false;
        }
        LOG_DEBUG("sample(high noise) %dx%dx%d", lw, lh, lt);
        // The two stages share the sigma at the split. With 9 sigmas and k = 3, the first stage
        // gets sigmas 0 to 3, three steps, and the second gets 3 to 8, five steps. A larger k is
        // held to the last index, and an empty schedule gives 0.
        const size_t       split = std::min<size_t>((size_t) k, sigmas.empty() ? 0 : sigmas.size() - 1);
        std::vector<float> high(sigmas.begin(), sigmas.begin() + (std::ptrdiff_t) std::min(split + 1, sigmas.size()));
        sigmas.erase(sigmas.begin(), sigmas.begin() + (std::ptrdiff_t) split);
        const int64_t start = dade_time_ms();
        // The flag before the keyframe positions is true for a clip's first sampling pass only:
        // true here, !high_noise in the main stage and false in the refine.
        Tensor        out   = engine->sample(
            video->high_noise_diffusion_runner(), false, current, noise, cond,
            request.high_noise_use_uncond ? uncond : none, none, Tensor(), 0.0f, request.high_noise_guidance,
            plan.high_noise_eta, request.shifted_timestep, plan.high_noise_sample_method, is_flow,
            plan.high_noise_extra_sample_args, high, no_refs, ref_params, latents.denoise_mask, latents.vace_context,
            request.vace_strength, latents.num_audio_latents, (float) request.fps, request.cache, true,
            latents.keyframe_positions);
        if (out.empty()) {
            LOG_ERROR("sampling(high noise) failed after %.2fs", seconds_since(start));
            return false;
        }
        LOG_INFO("sampling(high noise) completed, taking %.2fs", seconds_since(start));
        current = std::move(out);
        // The main stage continues from a partly denoised latent, so the starting noise is dropped
        // and it is handed an empty tensor.
        noise   = Tensor();
    }
    if (cancelled(engine, "cancelling generation before sampling")) {
        return false;
    }
    LOG_DEBUG("sample %dx%dx%d", lw, lh, lt);
    Tensor sampled;
    {
        const int64_t start = dade_time_ms();
        // Without a high-noise stage this pass starts from the initial latent and noise with the
        // full schedule. Otherwise it takes up the first stage's result at the shared sigma.
        sampled             = engine->sample(
            engine->diffusion_runner(), true, current, noise, cond, request.use_uncond ? uncond : none, none, Tensor(),
            0.0f, working.sample_params.guidance, plan.eta, working.sample_params.shifted_timestep, plan.sample_method,
            is_flow, plan.extra_sample_args, sigmas, no_refs, ref_params, latents.denoise_mask, latents.vace_context,
            request.vace_strength, latents.num_audio_latents, (float) request.fps, request.cache, !high_noise,
            latents.keyframe_positions);
        if (sampled.empty()) {
            LOG_ERROR("sampling failed after %.2fs", seconds_since(start));
            return false;
        }
        LOG_INFO("sampling completed, taking %.2fs", seconds_since(start));
    }
    // From here on the sampled latent may have a new size, so the sound and keyframe steps read
    // the updated latents and the decode takes the output request.
    if (upscale && !upscale_and_refine(engine, video, RefineInputs{ working, request, plan, cond, uncond }, output,
                                       latents, sampled)) {
        return false;
    }
    LOG_INFO("generating latent video completed, taking %.2fs", seconds_since(latent_start));

    // 23-24: sound
    AudioHolder audio;
    // Only the first clip is used. When it cannot be copied, the holder stays null and the video
    // goes on without sound.
    if (v == VERSION_WAN2_2_S2V && working.audio_clips_count > 0 && working.audio_clips != nullptr) {
        audio.audio = copy_driving_audio(working.audio_clips[0]);
    }
    // Sound is taken out before the frame cuts below: it is packed over the whole latent, so
    // removing frames first would lose part of it.
    if ((v == VERSION_LTXAV || v == VERSION_MINIMAX_H3) && latents.num_audio_latents > 0 && video->has_audio_vae()) {
        if (cancelled(engine, "cancelling generation before audio decode")) {
            return false;
        }
        const int64_t start = dade_time_ms();
        const int     C     = video->get_latent_channel();
        const Tensor  packed_audio = v == VERSION_MINIMAX_H3
                                         ? unpack_minimax_h3_audio_latent(sampled, latents.num_audio_latents, C)
                                         : unpack_ltxav_audio_latent(sampled, latents.num_audio_latents, C);
        // Trouble with the sound does not fail the request. An empty unpacking is passed over and
        // a failed decode only warns, so the frames are still delivered.
        if (!packed_audio.empty()) {
            LOG_DEBUG("decode audio latent %dx%dx%dx%d", (int) packed_audio.shape(0), (int) packed_audio.shape(1),
                      (int) packed_audio.shape(2), (int) packed_audio.shape(3));
            const Tensor waveform = video->decode_audio_latent(packed_audio);
            if (waveform.empty()) {
                LOG_WARN("audio latent decode failed; continuing with silent video output");
            } else {
                // Frees what the holder has before the pointer is overwritten, since assignment
                // alone would leak it.
                free_dv_audio(audio.audio);
                audio.audio = waveform_to_dv_audio(video, waveform);
            }
        }
        LOG_INFO("decoding audio latent completed, taking %.2fs", seconds_since(start));
    }

    // 25: the appended keyframe and the VACE reference frame go
    if (latents.keyframe_latent_frames > 0 && sampled.dim() > 2) {
        const int64_t frames = sampled.shape(2);
        const int64_t keep   = latents.base_latent_frames > 0 ? latents.base_latent_frames
                                                              : frames - latents.keyframe_latent_frames;
        sampled = dv::ops::slice(sampled, 2, 0, std::clamp<int64_t>(keep, 0, frames));
    }
    // The reference lies in front, so the slice starts after it: 1 reference frame in 22 leaves
    // frames 1 to 21. The minimum turns an overlong reference into an empty slice instead of one
    // out of range.
    if (latents.vace_ref_latent_frames > 0 && sampled.dim() > 2) {
        const int64_t frames = sampled.shape(2);
        sampled = dv::ops::slice(sampled, 2, std::min<int64_t>(latents.vace_ref_latent_frames, frames), frames);
    }

    // 26-29: frames, the clip's length of speech, hand-back
    if (cancelled(engine, "cancelling generation before video decode")) {
        return false;
    }
    int32_t      count  = 0;
    // The request decides how many decoded frames are kept, so an upscaled clip needs the output
    // copy with its new count. The local count is filled even when the caller passes no pointer
    // for it.
    dv_image_t * frames = decode_video_outputs(engine, video, upscale ? output : request, sampled, &count);
    LOG_VERBOSE("decode_video_outputs returned %s", frames != nullptr ? "frames" : "nullptr (failed)");
    if (frames == nullptr) {
        return false;
    }
    if (frame_count_out != nullptr) {
        *frame_count_out = count;
    }
    engine->lora_stat();
    LOG_INFO("generate_video completed in %.2fs", seconds_since(total_start));
    // With nowhere to deliver them, the frames are freed here and the call still succeeds.
    if (frames_out != nullptr) {
        *frames_out = frames;
    } else {
        free_dv_images(frames, count);
    }
    // Trims speech that outlasts the clip: 77 frames at 16 a second last 4.8125 s, which at 16000
    // Hz is 77000 samples. Without a frame count pointer the result is 0 and the audio keeps its
    // full length.
    if (v == VERSION_WAN2_2_S2V && audio.audio != nullptr) {
        const uint64_t F = frame_count_out != nullptr ? (uint64_t) *frame_count_out : 0;
        const uint64_t n = (uint64_t) ((double) audio.audio->sample_rate * ((double) F / (double) request.fps));
        LOG_VERBOSE("s2v audio truncate: %llu samples -> %llu (video %llu frames @ %d fps)",
                    (unsigned long long) audio.audio->sample_count, (unsigned long long) n, (unsigned long long) F,
                    request.fps);
        if (n != 0 && n < audio.audio->sample_count) {
            // Only the count shrinks, and the buffer stays as allocated. The count is per channel,
            // so the tail is cut alike for each one.
            audio.audio->sample_count = n;
        }
    }
    // Ownership passes to the caller, and null means a clip without sound. When no pointer was
    // given, the holder frees the audio on return.
    if (audio_out != nullptr) {
        *audio_out = audio.release();
    }
    return true;
}

} // namespace dv::pipeline
