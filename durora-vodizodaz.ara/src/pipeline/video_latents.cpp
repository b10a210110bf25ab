// Video latent preparation: which mode a request runs in follows from the
// model version (LTXAV, MiniMax-H3, Hunyuan) and, for the WAN family, from
// the diffusion model's description; each branch encodes its conditioning
// frames and fills its fields of the latents record, and a common tail
// makes the zero starting latent and packs the audio latent behind it.
//
// Shapes run innermost first: images [W, H, C, 1], pixel videos
// [W, H, T, C, 1], video latents [Wl, Hl, Tl, C, 1]; frames along axis 2,
// channels along axis 3.
#include "pipeline/video_generation.h"

#include "core/image_convert.h"
#include "core/interpolate.h"
#include "core/log.h"
#include "core/rng.h"
#include "core/shape_ops.h"
#include "core/tensor_fill.h"
#include "core/tensor_ops.h"
#include "pipeline/av_latent_packing.h"
#include "pipeline/ltxv_positions.h"
#include "pipeline/s2v_audio_window.h"
#include "runtime/denoiser/random_generators.h"

#include "dade-abort.h"
#include "dade.h"

#include <math.h>

#include <algorithm>
#include <string>

namespace dv::pipeline {
namespace {

using Tensor = dv::Tensor<float>;

// These axes hold for five-dimensional video tensors only. A still image [W, H, C, 1] keeps its
// channels on axis 2, so it has to pass through as_video_frame before it can be sliced into a clip
// along kFrameAxis.
constexpr int64_t kFrameAxis   = 2;
constexpr int64_t kChannelAxis = 3;

long long ms_since(int64_t start_ms) {
    return (long long) (dade_time_ms() - start_ms);
}

// An image [W, H, C, 1] as RGB: grey (and grey with alpha) repeated, the
// channels past the third (alpha) dropped.
Tensor rgb_of(const Tensor & frame) {
    if (frame.empty() || frame.shape(2) == 3) {
        return frame;
    }
    const int64_t plane = frame.shape(0) * frame.shape(1);
    const int64_t C     = frame.shape(2);
    Tensor        out({ frame.shape(0), frame.shape(1), 3, 1 });
    for (int64_t c = 0; c < 3; ++c) {
        // A channel plane is one contiguous run of W x H floats because the innermost axis comes
        // first. With C = 4 planes 0, 1 and 2 are copied; with C = 1 or 2 plane 0 is copied three
        // times and a second plane is never read.
        const int64_t from = C >= 3 ? c : 0;
        std::copy(frame.data() + from * plane, frame.data() + (from + 1) * plane, out.data() + c * plane);
    }
    return out;
}

// [W, H, C, 1] in [0, 1] at the request's size with the engine's channels,
// or empty without pixels.
Tensor request_image(GenerationEngine * engine, const dv_image_t & image, int width, int height) {
    // The empty tensor is how the branches below learn that the request has no such image: they
    // test init_image.empty() and end_image.empty(), not the request's pointers.
    if (image.data == nullptr) {
        return {};
    }
    const Tensor t        = dv_image_to_tensor(image, width, height, true);
    const int    channels = engine->get_image_channels();
    return channels == 3 ? rgb_of(t) : ensure_image_tensor_channels(t, channels);
}

// [W, H, C, 1] as the one-frame video [W, H, 1, C, 1].
Tensor as_video_frame(const Tensor & image) {
    // Only an axis of length one is inserted, so the channel planes keep their order in memory and
    // a reshape is enough.
    return dv::reshape(image, { image.shape(0), image.shape(1), 1, image.shape(2), 1 });
}

// The comparison is exact, not by prefix: a description with anything added to a listed name
// matches no branch.
bool desc_is(const std::string & desc, std::initializer_list<const char *> names) {
    for (const char * n : names) {
        if (desc == n) {
            return true;
        }
    }
    return false;
}

// What each branch works from. The members are references and borrowed pointers, so this must not
// outlive the call that built it. The request is mutable because the VACE branch rewrites its
// frame count. t0 marks the start of the whole preparation, while the branches take their own t1
// for the encoding time.
struct Inputs {
    GenerationEngine *           engine;
    VideoEngine *                video;
    const dv_vid_gen_params_t &  params;
    GenerationRequest &          request;
    Tensor                       init_image;
    Tensor                       end_image;
    int64_t                      t0;
};

// ---- Hunyuan -------------------------------------------------------------

bool hunyuan_branch(Inputs & in, VideoGenerationLatents & out) {
    // The images do not enter the starting latent here. They go into concat_latent, a clip of
    // latents with a mask channel behind it; init_latent stays empty, and the common tail of
    // prepare_video_generation_latents fills it.
    LOG_INFO("Hunyuan Video IMG2VID");
    const int64_t t1   = dade_time_ms();
    Tensor        base = in.engine->generate_init_latent(in.request.width, in.request.height, in.request.frames, true);
    const int64_t Tl   = base.shape(kFrameAxis);
    // An absent image counts as success, so the two calls below can be chained without asking
    // which images exist. The end image is written second and therefore wins when the clip has a
    // single latent frame and both indices are 0.
    auto condition = [&](const Tensor & image, int64_t index, const char * label) {
        if (image.empty()) {
            return true;
        }
        Tensor latent = in.engine->encode_first_stage(as_video_frame(image));
        if (latent.empty()) {
            LOG_ERROR("failed to encode Hunyuan Video %s conditioning frame", label);
            return false;
        }
        // An encoder result without a frame axis, [Wl, Hl, C, 1], becomes [Wl, Hl, 1, C, 1], so
        // that the shape check and the slice below can treat both forms alike.
        if (latent.dim() == 4) {
            latent.unsqueeze_(2);
        }
        // Width, height and channels must equal those of the clip, or the slice could not be
        // assigned. The frame count only has to be at least one, since just the first latent frame
        // is used.
        if (latent.dim() != 5 || latent.shape(0) != base.shape(0) || latent.shape(1) != base.shape(1) ||
            latent.shape(kChannelAxis) != base.shape(kChannelAxis) || latent.shape(kFrameAxis) < 1) {
            LOG_ERROR("invalid Hunyuan Video %s conditioning latent shape", label);
            return false;
        }
        dv::ops::slice_assign(&base, kFrameAxis, index, index + 1, dv::ops::slice(latent, kFrameAxis, 0, 1));
        return true;
    };
    if (!condition(in.init_image, 0, "start") || !condition(in.end_image, Tl - 1, "end")) {
        return false;
    }
    // In this mask 1 marks a latent frame that carries an image and 0 one that does not. That is
    // the opposite sense of denoise_mask, where 0 holds a frame.
    Tensor mask = dv::zeros<float>({ base.shape(0), base.shape(1), Tl, 1, 1 });
    if (!in.init_image.empty()) {
        dv::ops::fill_slice(&mask, kFrameAxis, 0, 1, 1.0f);
    }
    if (!in.end_image.empty()) {
        dv::ops::fill_slice(&mask, kFrameAxis, Tl - 1, Tl, 1.0f);
    }
    // The mask goes behind the latent channels, giving C + 1 channels. The WAN branch uses the
    // other order, mask first.
    out.concat_latent = dv::ops::concat(base, mask, kChannelAxis);
    LOG_INFO("encode_first_stage completed, taking %lld ms", ms_since(t1));
    return true;
}

// ---- WAN image-to-video and first/last frame -------------------------------

const std::initializer_list<const char *> kWanImageToVideo = { "Wan2.1-I2V-14B", "Wan2.2-I2V-14B", "Wan2.1-I2V-1.3B",
                                                               "Wan2.1-FLF2V-14B" };

// Builds two kinds of conditioning: CLIP vision output for the variants that read it, and a
// concat_latent made from a full-length pixel clip with the given images at its ends. The starting
// latent is left to the common tail.
bool wan_i2v_branch(Inputs & in, const std::string & desc, VideoGenerationLatents & out) {
    LOG_INFO("IMG2VID");
    const int W = in.request.width, H = in.request.height, F = in.request.frames;
    // Wan2.2-I2V-14B is in kWanImageToVideo but not in this list, so it skips the vision encoder
    // and gets only the concatenated latent.
    if (desc_is(desc, { "Wan2.1-I2V-14B", "Wan2.1-I2V-1.3B", "Wan2.1-FLF2V-14B" })) {
        Tensor clip = in.video->get_clip_vision_output(in.init_image, false, -2, in.init_image.empty());
        if (clip.empty()) {
            LOG_ERROR("failed to compute clip vision output for init image");
            return false;
        }
        if (desc == "Wan2.1-FLF2V-14B") {
            // The last argument asks for zeros of the output's shape when there is no end image.
            // The concatenation below then has the same size with or without one, with the start
            // image's part always first.
            Tensor end_clip = in.video->get_clip_vision_output(in.end_image, false, -2, in.end_image.empty());
            if (end_clip.empty()) {
                LOG_ERROR("failed to compute clip vision output for end image");
                return false;
            }
            clip = dv::ops::concat(clip, end_clip, 1);
        }
        out.clip_vision_output = std::move(clip);
        LOG_INFO("get_clip_vision_output completed, taking %lld ms", ms_since(in.t0));
    }
    const int64_t t1    = dade_time_ms();
    // Frames without an image are mid-grey, the neutral value of the [0, 1] range. The clip is
    // encoded in one piece at full length, which is why frames_encoded_whole reports these
    // variants.
    Tensor        video = dv::full<float>({ W, H, F, 3, 1 }, 0.5f);
    if (!in.init_image.empty()) {
        dv::ops::slice_assign(&video, kFrameAxis, 0, 1, as_video_frame(in.init_image));
    }
    if (!in.end_image.empty()) {
        dv::ops::slice_assign(&video, kFrameAxis, F - 1, F, as_video_frame(in.end_image));
    }
    Tensor latent = in.engine->encode_first_stage(video);
    if (latent.empty()) {
        LOG_ERROR("failed to encode video conditioning frames");
        return false;
    }
    const int64_t Tl   = latent.shape(kFrameAxis);
    // The four mask channels stand for the four pixel frames that WAN's autoencoder folds into one
    // latent frame. The first latent frame covers a single pixel frame, so an init image sets all
    // four of its channels.
    Tensor        mask = dv::zeros<float>({ latent.shape(0), latent.shape(1), Tl, 4, 1 });
    if (!in.init_image.empty()) {
        dv::ops::fill_slice(&mask, kFrameAxis, 0, 1, 1.0f);
    }
    if (!in.end_image.empty()) {
        // only the fourth channel of the last latent frame
        Tensor last = dv::ops::slice(mask, kFrameAxis, Tl - 1, Tl);
        // The end image is only the last pixel frame of its group of four, so the other three
        // channels stay 0. The edited slice has to be assigned back into the mask.
        dv::ops::fill_slice(&last, kChannelAxis, 3, 4, 1.0f);
        dv::ops::slice_assign(&mask, kFrameAxis, Tl - 1, Tl, last);
    }
    // The mask comes first here, so the result has 4 + C channels with the latent starting at
    // channel 4.
    out.concat_latent = dv::ops::concat(mask, latent, kChannelAxis);
    LOG_INFO("encode_first_stage completed, taking %lld ms", ms_since(t1));
    return true;
}

// ---- Wan 2.2 TI2V and LingBot ----------------------------------------------

bool first_frame_branch(Inputs & in, bool lingbot, VideoGenerationLatents & out) {
    // Here the encoded image is written into the starting latent itself and protected by
    // denoise_mask, instead of travelling beside it as a concat_latent. The two callers differ in
    // two ways: LingBot ignores the end image, and it also keeps the init image's pixels in
    // condition_images.
    LOG_INFO(lingbot ? "LingBot Video IMG2VID" : "IMG2VID");
    const int64_t t1      = dade_time_ms();
    Tensor        encoded = in.engine->encode_first_stage(as_video_frame(in.init_image));
    if (encoded.empty()) {
        LOG_ERROR("failed to encode init video frame");
        return false;
    }
    Tensor latent = in.engine->generate_init_latent(in.request.width, in.request.height, in.request.frames, true);
    const int64_t Tl = latent.shape(kFrameAxis);
    // The image may encode to more latent frames than the clip has; the smaller count keeps both
    // slices in range.
    const int64_t n  = std::min<int64_t>(encoded.shape(kFrameAxis), Tl);
    dv::ops::slice_assign(&latent, kFrameAxis, 0, n, dv::ops::slice(encoded, kFrameAxis, 0, n));
    // 1 leaves a latent frame to the sampler and 0 holds it at the encoded image. Only the frames
    // just written are held.
    Tensor mask = dv::full<float>({ latent.shape(0), latent.shape(1), Tl, 1, 1 }, 1.0f);
    dv::ops::fill_slice(&mask, kFrameAxis, 0, n, 0.0f);
    if (!lingbot && !in.end_image.empty()) {
        Tensor end = in.engine->encode_first_stage(as_video_frame(in.end_image));
        if (end.empty()) {
            LOG_ERROR("failed to encode end video frame");
            return false;
        }
        // Just the first latent frame of the encoded end image is used, and it replaces the clip's
        // last one. Latent and mask must be changed for the same index.
        dv::ops::slice_assign(&latent, kFrameAxis, Tl - 1, Tl, dv::ops::slice(end, kFrameAxis, 0, 1));
        dv::ops::fill_slice(&mask, kFrameAxis, Tl - 1, Tl, 0.0f);
    }
    if (lingbot) {
        out.condition_images.push_back(in.init_image);
    }
    out.init_latent  = std::move(latent);
    out.denoise_mask = std::move(mask);
    LOG_INFO("encode_first_stage completed, taking %lld ms", ms_since(t1));
    return true;
}

// ---- VACE ------------------------------------------------------------------

bool vace_branch(Inputs & in, VideoGenerationLatents & out) {
    // Builds one vace_context from three parts along the channels: the inactive and the reactive
    // encoding of the control clip and a mask. A reference image adds one latent frame in front of
    // all three.
    LOG_INFO("VACE");
    const int64_t t1 = dade_time_ms();
    const int     W = in.request.width, H = in.request.height, F = in.request.frames;
    const int64_t s  = in.request.vae_scale_factor;
    Tensor        ref;
    if (!in.init_image.empty()) {
        Tensor latent = in.engine->encode_first_stage(as_video_frame(in.init_image));
        if (latent.empty()) {
            LOG_ERROR("failed to encode VACE reference image");
            return false;
        }
        // Doubling the channels gives the reference the same channel count as the inactive and
        // reactive latents joined below. Without that it could not be put in front of them along
        // the frame axis.
        ref = dv::ops::concat(latent, Tensor(latent.shape()), kChannelAxis);
    }
    Tensor        video    = dv::full<float>({ W, H, F, 3, 1 }, 0.5f);
    // A negative count becomes 0 and control frames past the clip's end are ignored. With F = 81
    // and 50 control frames, frames 50 to 80 stay at 0.5.
    const int64_t controls = std::min<int64_t>(F, std::max(in.params.control_frames_count, 0));
    for (int64_t i = 0; i < controls && in.params.control_frames != nullptr; ++i) {
        // a grey or RGBA control frame is made RGB rather than refused
        const dv_image_t & control = in.params.control_frames[i];
        if (control.data == nullptr || control.channel == 0) {
            continue;  // no pixels: the frame stays neutral
        }
        const Tensor frame = rgb_of(dv_image_to_tensor(control, W, H, true));
        dv::ops::slice_assign(&video, kFrameAxis, i, i + 1, as_video_frame(frame));
    }
    const Tensor pixel_mask = dv::full<float>({ W, H, F, 1, 1 }, 1.0f);
    // Centring on zero makes masked-out pixels fall to mid-grey and not to black. A pixel of 0.8
    // becomes 0.3; with the mask at 1 the reactive clip gets 0.3 * 1 + 0.5 = 0.8 and the inactive
    // one 0.3 * 0 + 0.5 = 0.5. As the pixel mask is 1 everywhere, the inactive clip is uniform
    // grey and the reactive clip equals the control video.
    video -= 0.5f;
    Tensor one_minus = dv::full<float>(pixel_mask.shape(), 1.0f) - pixel_mask;
    Tensor inactive  = video * one_minus;
    inactive += 0.5f;
    Tensor reactive = video * pixel_mask;
    reactive += 0.5f;
    Tensor inactive_latent = in.engine->encode_first_stage(inactive);
    if (inactive_latent.empty()) {
        LOG_ERROR("failed to encode VACE inactive context");
        return false;
    }
    Tensor reactive_latent = in.engine->encode_first_stage(reactive);
    if (reactive_latent.empty()) {
        LOG_ERROR("failed to encode VACE reactive context");
        return false;
    }
    const int64_t Tl = inactive_latent.shape(kFrameAxis);
    const int64_t Wl = inactive_latent.shape(0), Hl = inactive_latent.shape(1);
    if (!ref.empty()) {
        // Tl is the length before the reference is put in front, so the request grows by one
        // latent frame. With 81 frames and Tl = 21 it becomes 85 frames, that is 22 latent frames,
        // matching the 21 + 1 of the context. This must happen before the common tail, which sizes
        // the starting latent from request.frames; vace_ref_latent_frames records the extra frame.
        in.request.frames          = (int32_t) (4 * Tl + 1);
        out.vace_ref_latent_frames = 1;
    }
    Tensor context = dv::ops::concat(inactive_latent, reactive_latent, kChannelAxis);
    // each latent cell carries its s x s pixel block as channels
    Tensor mask = dv::reshape(dv::full<float>({ W, H, Tl, 1, 1 }, 1.0f), { s, Wl, s, Hl, Tl });
    // The two in-block axes move behind width, height and frames and are then merged into s * s
    // channels. With s = 8 and 832 x 480 pixels over 21 latent frames, [8, 104, 8, 60, 21] becomes
    // [104, 60, 21, 64]. The reshape needs W = s * Wl and H = s * Hl exactly.
    mask        = dv::reshape(mask.permute({ 1, 3, 4, 0, 2 }), { Wl, Hl, Tl, s * s });
    // Context and mask must gain the reference frame at the same end, or the final concatenation
    // along the channels would not line up. The reference frame's mask is 0, the clip's is 1.
    if (!ref.empty()) {
        context = dv::ops::concat(ref, context, kFrameAxis);
        mask    = dv::ops::concat(dv::zeros<float>({ Wl, Hl, 1, s * s }), mask, kFrameAxis);
    }
    // The mask was built with four axes; the trailing axis of length one makes it five-dimensional
    // like the context.
    mask.unsqueeze_(4);
    out.vace_context = dv::ops::concat(context, mask, kChannelAxis);
    LOG_INFO("encode_first_stage completed, taking %lld ms", ms_since(t1));
    return true;
}

// ---- Wan 2.2 S2V -----------------------------------------------------------

bool s2v_branch(Inputs & in, VideoGenerationLatents & out) {
    // Both inputs are optional: without an init image ref_latents stays empty, without an audio
    // clip s2v_audio_window does, and the branch still succeeds. An end image only draws a
    // warning, whereas a second audio clip fails the request.
    LOG_INFO("S2V");
    if (!in.end_image.empty()) {
        LOG_WARN("Wan2.2 S2V ignores end_image");
    }
    if (in.params.audio_clips_count > 1) {
        LOG_ERROR("Wan2.2 S2V supports a single driving audio track");
        return false;
    }
    const int64_t t1 = dade_time_ms();
    if (!in.init_image.empty()) {
        Tensor latent = in.engine->encode_first_stage(as_video_frame(in.init_image));
        if (latent.empty()) {
            LOG_ERROR("failed to encode S2V reference image");
            return false;
        }
        // Drops the trailing axis and keeps the first four, so [Wl, Hl, 1, C, 1] is stored as [Wl,
        // Hl, 1, C]. A latent that already has four axes or fewer keeps its shape.
        std::vector<int64_t> four(latent.shape().begin(), latent.shape().begin() + std::min<int64_t>(4, latent.dim()));
        out.ref_latents.push_back(dv::reshape(latent, four));
    }
    if (in.params.audio_clips_count == 1 && in.params.audio_clips != nullptr) {
        if (!in.video->has_audio_encoder()) {
            LOG_ERROR("S2V audio conditioning requires audio_encoder_path (wav2vec2)");
            return false;
        }
        Tensor embedding = in.video->get_audio_embedding(in.params.audio_clips[0]);
        if (embedding.empty()) {
            LOG_ERROR("failed to compute wav2vec2 embedding for driving audio");
            return false;
        }
        // The window is sized in whole latent frames, four steps for each, and not by the
        // request's frame count. If 81 frames make 21 latent frames, it asks for 84 steps.
        out.s2v_audio_window =
            build_s2v_audio_window(embedding, 4 * (int64_t) in.engine->video_frames_to_latent_frames(in.request.frames));
        if (out.s2v_audio_window.empty()) {
            LOG_ERROR("failed to build S2V audio window");
            return false;
        }
    }
    LOG_INFO("s2v conditioning prepared, taking %lld ms", ms_since(t1));
    return true;
}

// ---- LTXAV -----------------------------------------------------------------

Tensor encode_ltxav_condition_image(GenerationEngine * engine, const Tensor & image, const char * label) {
    // Both the first stage and the refine stage encode their images through here. An empty result
    // stands for a missing image as well as for a failed encoding, and only the latter is logged,
    // so callers check for an image first and treat empty as failure.
    if (engine == nullptr || image.empty()) {
        return {};
    }
    Tensor latent = engine->encode_first_stage(
        dv::reshape(image, { image.shape(0), image.shape(1), 1, image.shape(2), image.dim() > 3 ? image.shape(3) : 1 }));
    if (latent.empty()) {
        LOG_ERROR("failed to encode LTXAV %s image", label);
    }
    return latent;
}

// Writes the encoded frames over the clip at latent index start and gives the same frames the mask
// value: 0 holds them, 1 leaves them free, values between do so in part. Null or empty targets
// return false without a log line; a wrong shape or range is logged.
bool apply_ltxav_condition_by_latent_index(Tensor * latent, Tensor * mask, const Tensor & condition, int64_t start,
                                           const char * label, float value) {
    if (latent == nullptr || mask == nullptr || latent->empty() || mask->empty()) {
        return false;
    }
    if (condition.empty() || condition.dim() != latent->dim() || condition.shape(0) != latent->shape(0) ||
        condition.shape(1) != latent->shape(1) || condition.shape(kChannelAxis) != latent->shape(kChannelAxis)) {
        LOG_ERROR("invalid LTXAV %s condition latent shape", label);
        return false;
    }
    const int64_t K = condition.shape(kFrameAxis), T = latent->shape(kFrameAxis);
    // The whole condition must fit; nothing is cut off. With 17 latent frames, start = 16 and K =
    // 1 is accepted, while start = 16 and K = 2 is refused.
    if (K > 0 && start >= 0 && start + K <= T) {
        dv::ops::slice_assign(latent, kFrameAxis, start, start + K, condition);
        dv::ops::fill_slice(mask, kFrameAxis, start, start + K, value);
        return true;
    }
    LOG_ERROR("invalid LTXAV %s image latent range: start=%lld, length=%lld, latent_frames=%lld", label,
              (long long) start, (long long) K, (long long) T);
    return false;
}

// Runs for LTXAV requests without images too, because the audio latent is set up here and the
// common tail packs it behind the video.
bool ltxav_branch(Inputs & in, VideoGenerationLatents & out) {
    const int frames = in.request.frames, fps = in.request.fps;
    DADE_CHECK_TEXT(frames > 0, "frames > 0");
    DADE_CHECK_TEXT(fps > 0, "fps > 0");
    // 25 audio latent frames for each second, rounded up so that the sound is not shorter than the
    // picture: 121 frames at 24 fps last about 5.04 s, which gives 126.04 and so 127.
    out.num_audio_latents = (int32_t) ceilf((float) frames / (float) fps * 25.0f);
    out.audio_latent      = Tensor({ 16, out.num_audio_latents, 8, 1 });
    if (in.params.control_frames_count > 0) {
        LOG_ERROR("LTXAV control_frames are not implemented");
        return false;
    }
    const bool has_init = !in.init_image.empty(), has_end = !in.end_image.empty();
    // A text-only request leaves init_latent and denoise_mask empty. The tail then makes the
    // starting latent and packs the audio without a mask.
    if (!has_init && !has_end) {
        return true;
    }
    LOG_INFO(has_init && has_end ? "FLF2V" : has_init ? "IMG2VID" : "END2VID");
    const int64_t t1     = dade_time_ms();
    Tensor        latent = in.engine->generate_init_latent(in.request.width, in.request.height, frames, true);
    // The mask value is one minus the strength: 0.8 gives 0.2, and 1 or more gives 0, a frame held
    // fully. Clamping keeps the value within [0, 1].
    const float   s      = std::clamp(in.request.strength, 0.0f, 1.0f);
    const float   v      = 1.0f - s;
    Tensor        mask   = dv::full<float>({ latent.shape(0), latent.shape(1), latent.shape(kFrameAxis), 1, 1 }, 1.0f);
    if (has_init) {
        // a negative strength leaves the frame free
        const float value   = in.request.strength < 0.0f ? 1.0f : 1.0f - std::min(in.request.strength, 1.0f);
        Tensor      encoded = encode_ltxav_condition_image(in.engine, in.init_image, "init");
        if (encoded.empty() || !apply_ltxav_condition_by_latent_index(&latent, &mask, encoded, 0, "init", value)) {
            return false;
        }
    }
    if (has_end) {
        Tensor condition = encode_ltxav_condition_image(in.engine, in.end_image, "end");
        if (condition.empty()) {
            return false;
        }
        // A one-frame clip has no separate end, so the image goes straight onto latent frame 0,
        // over an init image if there is one.
        if (frames == 1) {
            if (!apply_ltxav_condition_by_latent_index(&latent, &mask, condition, 0, "end", v)) {
                return false;
            }
        } else {
            // the last frame rides behind the video latents as a keyframe
            const int64_t K = condition.dim() == 5 ? condition.shape(kFrameAxis) : 0;
            // A condition without five axes has K = 0 and is refused here. The other sizes must
            // match because the keyframe is joined to the clip along the frame axis.
            if (K <= 0 || condition.shape(0) != latent.shape(0) || condition.shape(1) != latent.shape(1) ||
                condition.shape(kChannelAxis) != latent.shape(kChannelAxis)) {
                LOG_ERROR("invalid LTXAV %s keyframe latent shape", "end");
                return false;
            }
            // The base length has to be recorded before the concatenation, since afterwards
            // shape(kFrameAxis) counts the keyframe too. The refine stage uses this number to find
            // the keyframe again.
            out.base_latent_frames     = latent.shape(kFrameAxis);
            out.keyframe_latent_frames = K;
            latent = dv::ops::concat(latent, condition, kFrameAxis);
            mask   = dv::ops::concat(mask, dv::full<float>({ latent.shape(0), latent.shape(1), K, 1, 1 }, v), kFrameAxis);
            // Stored behind the clip, the keyframe would otherwise count as later than its last
            // frame. The positions are built with pixel frame frames - 1 for it, so it shares the
            // time of the clip's real end.
            out.keyframe_positions = build_ltxv_video_positions(
                latent.shape(0), latent.shape(1), out.base_latent_frames, K, frames - 1, 1, fps,
                in.request.vae_scale_factor, 8, true);
        }
    }
    out.init_latent  = std::move(latent);
    out.denoise_mask = std::move(mask);
    LOG_INFO("encode_first_stage completed, taking %lld ms", ms_since(t1));
    return true;
}

// ---- MiniMax-H3 ------------------------------------------------------------

// 0.999 · latent + (1 − 0.999) · noise, the noise from a Philox generator
// seeded with the request's seed afresh for every latent.
Tensor perturb_reference(const Tensor & latent, int64_t seed) {
    // Because the generator is local and reseeded, the noise depends only on the seed and the
    // latent's shape. Adding or reordering references does not change the noise of the others.
    auto rng = std::make_shared<PhiloxRNG>();
    rng->manual_seed((unsigned long long) seed);
    Tensor       noise = dv::randn_like(latent, std::shared_ptr<RNG>(rng));
    Tensor       out   = latent;
    const float  a     = 0.999f;
    const float  b     = 1.0f - 0.999f;
    for (int64_t i = 0; i < out.numel(); ++i) {
        out[i] = a * latent[i] + b * noise[i];
    }
    return out;
}

// Rounds to the nearest multiple of 32 but never below 32: 1080 / 32 = 33.75 gives 34 * 32 = 1088,
// and 10 gives 32 instead of 0.
int64_t round_to_32(double v) {
    return std::max<int64_t>(32, 32 * (int64_t) std::round(v / 32.0));
}

Tensor own_size_rgb(const dv_image_t & image) {
    if (image.data == nullptr) {
        return {};
    }
    return rgb_of(dv_image_to_tensor(image, -1, -1, true));
}

// An image already at the target size is returned without interpolation; otherwise the nearest
// pixel is taken and the channel count is kept.
Tensor resized(const Tensor & image, int64_t w, int64_t h) {
    if (image.shape(0) == w && image.shape(1) == h) {
        return image;
    }
    return dv::ops::interpolate(image, { w, h, image.shape(2), image.shape(3) }, dv::ops::InterpolateMode::Nearest,
                                false, false);
}

struct H3Context {
    Inputs &                 in;
    VideoGenerationLatents & out;
};

// Resamples one clip to the encoder's rate as two channels, encodes it and appends the latent to
// ref_audio_latents. The caller gets its place through index, which is left untouched on failure,
// and adds the reference block and presentation item itself.
bool h3_reference_audio(H3Context & c, const dv_audio_t & audio, int32_t * index) {
    if (!c.in.video->has_audio_vae()) {
        LOG_ERROR("MiniMax-H3 Ref2VA audio requires audio_vae_path with encoder weights");
        return false;
    }
    const int64_t R = c.in.video->audio_input_sample_rate();
    // Each of these values is used as a divisor, a size or a source below: a zero sample count,
    // for one, would make n - 1 wrap around.
    if (audio.data == nullptr || audio.sample_count == 0 || audio.channels == 0 || audio.sample_rate == 0 || R <= 0) {
        LOG_ERROR("invalid MiniMax-H3 reference audio");
        return false;
    }
    // The length is bounded by the request's duration at the runner's
    // rate: a clip claiming a tiny sample rate cannot ask for a huge
    // buffer, and the model is shown no more sound than the video lasts.
    const long double want  = (long double) audio.sample_count * (long double) R / (long double) audio.sample_rate;
    const long double bound = ceill((long double) c.in.request.frames * (long double) R /
                                    (long double) std::max(c.in.request.fps, 1));
    // The shorter of the clip and the request wins, with at least one sample. Taking R = 16000, a
    // 10 s clip wants 160000 samples, but 124 frames at 24 fps allow only 82667, so d = 82667.
    const int64_t     d     = std::max<int64_t>(1, (int64_t) llroundl(std::min(want, bound)));
    // Rounds the length up to a whole multiple of 800; 82667 samples become 83200. Each channel
    // takes padded entries in the tensor, though only the first d are written by the loop.
    const int64_t padded = (d + 799) / 800 * 800;
    Tensor        wave({ padded, 1, 2, 1 });
    const uint64_t n     = audio.sample_count;
    const uint32_t ch    = audio.channels;
    const double   ratio = (double) audio.sample_rate / (double) R;
    // Linear interpolation between neighbouring source samples. From 44100 to 16000 Hz the ratio
    // is 2.75625, so output 1 lies between samples 2 and 3 with weight 0.756 on the latter.
    for (int64_t i = 0; i < d; ++i) {
        const double   p = (double) i * ratio;
        // Both indices are clamped to the last sample, so the end of the clip repeats it and does
        // not read past the buffer. Once both are equal, the weight f no longer matters.
        const uint64_t l = std::min<uint64_t>((uint64_t) floor(p), n - 1);
        const uint64_t g = std::min<uint64_t>(l + 1, n - 1);
        const float    f = (float) (p - (double) l);
        for (uint32_t side = 0; side < 2; ++side) {
            // Mono sound is used for both sides, and source channels past the second are ignored.
            // The source is interleaved, but the waveform holds the left side whole and then the
            // right side starting at padded.
            const uint32_t src = (side == 1 && ch > 1) ? 1 : 0;
            const float    a   = audio.data[l * ch + src];
            const float    b   = audio.data[g * ch + src];
            wave[i + padded * side] = std::clamp(a + (b - a) * f, -1.0f, 1.0f);
        }
    }
    Tensor latent = c.in.video->encode_audio(wave);
    if (latent.empty()) {
        LOG_ERROR("failed to encode MiniMax-H3 reference audio");
        return false;
    }
    *index = (int32_t) c.out.ref_audio_latents.size();
    // The index was taken from the size before this push, so it names the entry added here.
    c.out.ref_audio_latents.push_back(std::move(latent));
    return true;
}

// Appends to three lists that belong together: the noised latent, a block that points at it, and
// the resized pixels for the conditioner.
bool h3_reference_image(H3Context & c, int i) {
    Tensor image = own_size_rgb(c.in.params.ref_images[i]);
    if (image.empty()) {
        LOG_ERROR("failed to load MiniMax-H3 reference image %d", i + 1);
        return false;
    }
    const double W0 = (double) image.shape(0), H0 = (double) image.shape(1);
    // References are shrunk to the request's pixel area and never enlarged, with their own aspect
    // ratio kept up to rounding. For an 832 x 480 request a 1920 x 1080 image gets scale 0.439, so
    // about 843 x 474, rounded to 832 x 480.
    const double scale = std::min(1.0, sqrt((double) c.in.request.width * c.in.request.height / (W0 * H0)));
    Tensor       sized = resized(image, round_to_32(scale * W0), round_to_32(scale * H0));
    Tensor       latent = c.in.engine->encode_first_stage(as_video_frame(sized));
    if (latent.empty()) {
        LOG_ERROR("failed to encode MiniMax-H3 reference image %d", i + 1);
        return false;
    }
    c.out.ref_latents.push_back(perturb_reference(latent, c.in.request.seed));
    // A block holds its kind, an index into ref_latents and an index into ref_audio_latents, with
    // -1 for none. The kinds built in this branch are 0 for an image, 1 for a video, 2 for audio
    // and 3 for a video with its audio. The latent has to be pushed first, as the index is size -
    // 1.
    c.out.reference_blocks.push_back({ 0, (int32_t) c.out.ref_latents.size() - 1, -1 });
    MiniMaxH3PresentationItem item;
    item.kind = 0;
    item.tensors.push_back(std::move(sized));
    c.out.presentation_items.push_back(std::move(item));
    return true;
}

// Resamples the frames to 24 per second, brings them to one common size and encodes them as a
// single clip. Selected frames also go to the conditioner with their times, and the video's own
// sound is encoded along with it.
bool h3_reference_video(H3Context & c, int j) {
    const dv_ref_video_t & rv = c.in.params.ref_videos[j];
    if (rv.frames == nullptr || rv.frame_count <= 0) {
        LOG_ERROR("invalid MiniMax-H3 reference video %d", j + 1);
        return false;
    }
    const int64_t fps_v = rv.fps > 0 ? rv.fps : 24;
    // The length is counted at 24 fps and capped by the request: 300 frames at 30 fps count as
    // 240, or as request.frames if that is less. A missing rate is taken as 24.
    const int64_t m = std::min<int64_t>(llround((double) rv.frame_count * 24.0 / (double) fps_v), c.in.request.frames);
    if (m < 5) {
        LOG_ERROR("MiniMax-H3 reference video %d needs at least 5 frames at 24 fps", j + 1);
        return false;
    }
    // Cuts the length down to the next value of the form 5 + 17 * i. For m = 100, 95 % 17 = 10, so
    // k = 90 = 5 + 17 * 5. The check above keeps m - 5 from being negative.
    const int64_t k     = m - ((m - 5) % 17);
    Tensor        first = own_size_rgb(rv.frames[0]);
    if (first.empty()) {
        LOG_ERROR("invalid first frame in MiniMax-H3 reference video %d", j + 1);
        return false;
    }
    const double W0 = (double) first.shape(0), H0 = (double) first.shape(1);
    const double r  = W0 / H0;
    // The short side starts at 768 and the long side follows the aspect ratio; then both shrink
    // together if the area is above the limit. 1920 x 1080 gives 1365 x 768, is scaled by 0.992 to
    // about 1355 x 762 and ends at 1344 x 768 after rounding.
    double       w = r >= 1.0 ? 768.0 * r : 768.0, h = r >= 1.0 ? 768.0 : 768.0 / r;
    if (w * h > 1032192.0) {
        const double f = sqrt(1032192.0 / (w * h));
        w *= f;
        h *= f;
    }
    int64_t Wp = round_to_32(w), Hp = round_to_32(h);
    // A source smaller than the computed size is not enlarged to it but only rounded: 640 x 360
    // becomes 640 x 352. The first frame decides the size, and later frames are resized to it even
    // if their own differs.
    if (W0 * H0 < (double) (Wp * Hp)) {
        Wp = round_to_32(W0);
        Hp = round_to_32(H0);
    }
    Tensor                   video({ Wp, Hp, k, 3, 1 });
    std::vector<Tensor>      shown;
    std::vector<float>       times;
    for (int64_t t = 0; t < k; ++t) {
        // Takes the source frame showing at time t / 24. At 30 fps t = 10 gives floor(12.5) = 12;
        // at 12 fps each source frame is used twice. The minimum keeps rounding from stepping past
        // the last frame.
        const int64_t src   = std::min<int64_t>((int64_t) floor((double) t * (double) fps_v / 24.0), rv.frame_count - 1);
        Tensor        frame = own_size_rgb(rv.frames[src]);
        if (frame.empty()) {
            LOG_ERROR("invalid frame %d in MiniMax-H3 reference video %d", (int) src + 1, j + 1);
            return false;
        }
        Tensor sized = resized(frame, Wp, Hp);
        dv::ops::slice_assign(&video, kFrameAxis, t, t + 1, as_video_frame(sized));
        // The conditioner sees one frame for every half second, with its time in seconds. With k =
        // 90 these are t = 0, 12, ... 84, eight frames from 0 to 3.5 s. The frame is moved away
        // here, so it must already be in the clip.
        if (t % 12 == 0) {
            shown.push_back(std::move(sized));
            times.push_back((float) t / 24.0f);
        }
    }
    Tensor latent = c.in.engine->encode_first_stage(video);
    if (latent.empty()) {
        LOG_ERROR("failed to encode MiniMax-H3 reference video %d", j + 1);
        return false;
    }
    int32_t kind = 1, audio_index = -1;
    // Sound without samples is treated as no sound: the block stays kind 1 with audio index -1. If
    // there is sound but it cannot be encoded, the whole reference fails.
    if (rv.audio.data != nullptr && rv.audio.sample_count != 0) {
        if (!h3_reference_audio(c, rv.audio, &audio_index)) {
            return false;
        }
        // The conditioner gets the audio item ahead of the video item, while the reference blocks
        // get a single entry of kind 3 that carries both indices.
        MiniMaxH3PresentationItem item;
        item.kind = 2;
        c.out.presentation_items.push_back(std::move(item));
        kind = 3;
    }
    MiniMaxH3PresentationItem item;
    item.kind    = 1;
    item.tensors = std::move(shown);
    item.values  = std::move(times);
    c.out.presentation_items.push_back(std::move(item));
    c.out.ref_latents.push_back(perturb_reference(latent, c.in.request.seed));
    c.out.reference_blocks.push_back({ kind, (int32_t) c.out.ref_latents.size() - 1, audio_index });
    return true;
}

// A missing image counts as success, so the caller can chain both ends. The clean pixels, the
// noised latent and the pixel frame index are appended together, which keeps the three lists in
// step.
bool h3_keyframe(H3Context & c, const Tensor & image, int32_t frame, const char * label) {
    if (image.empty()) {
        return true;
    }
    Tensor latent = c.in.engine->encode_first_stage(as_video_frame(image));
    if (latent.empty()) {
        LOG_ERROR("failed to encode MiniMax-H3 %s keyframe", label);
        return false;
    }
    c.out.condition_images.push_back(image);
    c.out.ref_latents.push_back(perturb_reference(latent, c.in.request.seed));
    c.out.keyframe_indices.push_back(frame);
    return true;
}

bool minimax_h3_branch(Inputs & in, VideoGenerationLatents & out) {
    const dv_vid_gen_params_t & p = in.params;
    auto bad = [](int32_t count, const void * array) { return count < 0 || (count > 0 && array == nullptr); };
    // A positive count with a null array, or a negative count, is refused before the loops below
    // index these arrays.
    if (bad(p.ref_images_count, p.ref_images) || bad(p.ref_videos_count, p.ref_videos) ||
        bad(p.audio_clips_count, p.audio_clips)) {
        LOG_ERROR("invalid MiniMax-H3 Ref2VA input arrays");
        return false;
    }
    const int frames = in.request.frames, fps = in.request.fps;
    DADE_CHECK_TEXT(frames > 0 && fps > 0, "frames > 0 && fps > 0");
    // 40 audio latent frames for each second, rounded to the nearest and at least one: 124 frames
    // at 24 fps give 206.67 and so 207.
    out.num_audio_latents = (int32_t) std::max<long>(1, lround((double) frames * 40.0 / (double) fps));
    out.audio_latent      = Tensor({ out.num_audio_latents, 2, 32, 1 });
    const bool references = p.ref_images_count > 0 || p.ref_videos_count > 0 || p.audio_clips_count > 0;
    const bool has_init = !in.init_image.empty(), has_end = !in.end_image.empty();
    // Keyframes and references both fill ref_latents, one described by keyframe_indices and the
    // other by reference_blocks, so a request may use only one of the two ways.
    if (references && (has_init || has_end)) {
        LOG_ERROR("MiniMax-H3 keyframes and Ref2VA references cannot be used together");
        return false;
    }
    if (p.control_frames_count >= 1) {
        LOG_ERROR("MiniMax-H3 control_frames are not implemented");
        return false;
    }
    H3Context c{ in, out };
    if (references) {
        LOG_INFO("MiniMax-H3 Ref2VA: %d image(s), %d video(s), %d audio clip(s)", p.ref_images_count,
                 p.ref_videos_count, p.audio_clips_count);
        // The order of images, then videos, then separate audio clips fixes the order of blocks
        // and presentation items. Sound that belongs to a video therefore comes before the
        // separate clips in ref_audio_latents.
        for (int i = 0; i < p.ref_images_count; ++i) {
            if (!h3_reference_image(c, i)) {
                return false;
            }
        }
        for (int j = 0; j < p.ref_videos_count; ++j) {
            if (!h3_reference_video(c, j)) {
                return false;
            }
        }
        for (int a = 0; a < p.audio_clips_count; ++a) {
            int32_t index = -1;
            if (!h3_reference_audio(c, p.audio_clips[a], &index)) {
                return false;
            }
            MiniMaxH3PresentationItem item;
            item.kind = 2;
            out.presentation_items.push_back(std::move(item));
            out.reference_blocks.push_back({ 2, -1, index });
        }
        return true;
    }
    if (has_init && has_end) {
        LOG_INFO("MiniMax-H3 FL2VA");
    } else if (has_init) {
        LOG_INFO("MiniMax-H3 I2VA");
    } else if (has_end) {
        LOG_INFO("MiniMax-H3 end-frame conditioning");
    }
    // With neither image both calls do nothing and return true, which leaves a plain text request
    // with only its audio latent set up.
    return h3_keyframe(c, in.init_image, 0, "start") && h3_keyframe(c, in.end_image, frames - 1, "end");
}

} // namespace

// These variants condition the clip on its first image (the latent mask of
// frame 0, and for the 2.1 ones its CLIP vision tokens); without one they
// would sample from a zeroed conditioning and hand back a clip of nothing.
bool image_to_video_input_missing(const std::string & desc, const dv_vid_gen_params_t & params) {
    if (!desc_is(desc, kWanImageToVideo) || params.init_image.data != nullptr) {
        return false;
    }
    LOG_ERROR("generate_video: %s makes a video from an image, and the request has no init_image", desc.c_str());
    return true;
}

// Has to agree with the branches above: these are the descriptions whose branch hands
// encode_first_stage a clip of request.frames frames. VACE does so even without control frames, as
// its neutral clip is encoded all the same.
int64_t frames_encoded_whole(const std::string & desc, const GenerationRequest & request) {
    return desc_is(desc, kWanImageToVideo) || desc_is(desc, { "Wan2.1-VACE-1.3B", "Wan2.x-VACE-14B" })
               ? request.frames
               : 0;
}

std::optional<VideoGenerationLatents> prepare_video_generation_latents(GenerationEngine * engine, VideoEngine * video,
                                                                       const dv_vid_gen_params_t & params,
                                                                       GenerationRequest & request) {
    Inputs in{ engine, video, params, request, {}, {}, dade_time_ms() };
    // Both images are brought to the request's size here, once, so the branches can place them
    // into clips of that width and height without checking.
    in.init_image = request_image(engine, params.init_image, request.width, request.height);
    in.end_image  = request_image(engine, params.end_image, request.width, request.height);

    VideoGenerationLatents out;
    const ModelVersion     v = engine->get_version();
    // The branches chosen by model version run as separate checks, and those after the description
    // as one chain in which at most one runs. A request that matches none goes on to the tail as
    // text only, and any failure drops the partly filled record.
    if (v == VERSION_MINIMAX_H3 && !minimax_h3_branch(in, out)) {
        return std::nullopt;
    }
    if (v == VERSION_LTXAV && !ltxav_branch(in, out)) {
        return std::nullopt;
    }
    if (v == VERSION_HUNYUAN_VIDEO && (!in.init_image.empty() || !in.end_image.empty()) && !hunyuan_branch(in, out)) {
        return std::nullopt;
    }
    const std::string desc = video->diffusion_model_desc();
    bool              ok   = true;
    if (desc_is(desc, kWanImageToVideo)) {
        // The check comes first, so a request without an image is refused before the vision
        // encoder or the autoencoder runs.
        ok = !image_to_video_input_missing(desc, params) && wan_i2v_branch(in, desc, out);
    } else if (desc == "Wan2.2-TI2V-5B" && !in.init_image.empty()) {
        ok = first_frame_branch(in, false, out);
    } else if (v == VERSION_LINGBOT_VIDEO && !in.init_image.empty()) {
        ok = first_frame_branch(in, true, out);
    } else if (desc_is(desc, { "Wan2.1-VACE-1.3B", "Wan2.x-VACE-14B" })) {
        ok = vace_branch(in, out);
    } else if (desc == "Wan2.2-S2V-14B") {
        ok = s2v_branch(in, out);
    }
    if (!ok) {
        return std::nullopt;
    }
    // Branches that condition through other fields leave this empty. request.frames is read only
    // now, so the extra frame that VACE adds for its reference is included.
    if (out.init_latent.empty()) {
        out.init_latent = engine->generate_init_latent(request.width, request.height, request.frames, true);
    }
    // The mask has to be packed first, because packing it needs the video latent that the next
    // step replaces with the joined audio-video latent.
    if ((v == VERSION_LTXAV || v == VERSION_MINIMAX_H3) && !out.audio_latent.empty()) {
        if (!out.denoise_mask.empty()) {
            out.denoise_mask = pack_ltxav_audio_and_video_denoise_mask(out.denoise_mask, out.init_latent, out.audio_latent);
        }
        out.init_latent = pack_ltxav_audio_and_video_latents(out.init_latent, out.audio_latent);
    }
    return out;
}

bool apply_ltxv_refine_image_conditioning(GenerationEngine * engine, VideoEngine * video,
                                          const dv_vid_gen_params_t & params, const GenerationRequest & request,
                                          const VideoGenerationLatents & latents, Tensor * latent,
                                          Tensor * denoise_mask, Tensor * positions) {
    // Without an image in the request, or without something to work on, this is a successful no-op
    // and the caller's latent, mask and positions stay as they are.
    if (engine == nullptr || video == nullptr || latent == nullptr || denoise_mask == nullptr ||
        positions == nullptr || latent->empty() || (params.init_image.data == nullptr && params.end_image.data == nullptr)) {
        return true;
    }
    const int C     = video->get_latent_channel();
    Tensor    frames = *latent;
    Tensor    audio;
    // More channels than the model's video latent has means that audio is packed behind them. The
    // video part is cut out and conditioned alone, and the audio is unpacked to be joined again
    // unchanged at the end.
    if (latent->dim() > kChannelAxis && latent->shape(kChannelAxis) > C) {
        frames = dv::ops::slice(*latent, kChannelAxis, 0, C);
        audio  = unpack_ltxav_audio_latent(*latent, latents.num_audio_latents, C);
        if (audio.empty()) {
            LOG_ERROR("failed to unpack LTXAV audio latent before image-to-video inplace conditioning");
            return false;
        }
    }
    const int64_t Wl = frames.shape(0), Hl = frames.shape(1), Tl = frames.dim() > kFrameAxis ? frames.shape(kFrameAxis) : 1;
    // The pixel size comes from the latent itself, so the images are encoded to exactly its width
    // and height: with a scale factor of 32, a latent 60 cells wide needs an image of 1920 pixels.
    const int     W = (int) Wl * request.vae_scale_factor, H = (int) Hl * request.vae_scale_factor;
    // The mask is built anew and not carried over from the first stage. The request's strength
    // plays no part here: conditioned frames get 0 and are held fully.
    Tensor        mask          = dv::full<float>({ Wl, Hl, Tl, 1, 1 }, 1.0f);
    Tensor        new_positions = *positions;
    if (params.init_image.data != nullptr) {
        const Tensor condition = encode_ltxav_condition_image(engine, request_image(engine, params.init_image, W, H), "init");
        if (condition.empty() || !apply_ltxav_condition_by_latent_index(&frames, &mask, condition, 0, "init", 0.0f)) {
            return false;
        }
    }
    if (params.end_image.data != nullptr) {
        const Tensor condition = encode_ltxav_condition_image(engine, request_image(engine, params.end_image, W, H), "end");
        if (condition.empty()) {
            return false;
        }
        if (request.frames != 1) {
            // the last frame goes back into the keyframe region the first
            // stage appended, at the new size
            if (latents.keyframe_latent_frames <= 0 || latents.base_latent_frames <= 0) {
                // The first stage sets both counts when it appends an end keyframe. Without them
                // there is no known place in the latent to write the image to.
                LOG_ERROR("LTXV FLF2V refine conditioning requires low-resolution keyframe conditioning metadata");
                return false;
            }
            // Latent index base_latent_frames is the first frame behind the clip: with 16 base
            // frames and one keyframe, this writes frame 16 of 17.
            if (!apply_ltxav_condition_by_latent_index(&frames, &mask, condition, latents.base_latent_frames, "end",
                                                       0.0f)) {
                return false;
            }
            // Positions depend on the latent's width and height, so those of the smaller first
            // stage no longer fit. Only the sizes change; the keyframe still stands for pixel
            // frame frames - 1.
            new_positions = build_ltxv_video_positions(Wl, Hl, latents.base_latent_frames, condition.shape(kFrameAxis),
                                                       request.frames - 1, 1, request.fps, request.vae_scale_factor, 8,
                                                       true);
        } else if (!apply_ltxav_condition_by_latent_index(&frames, &mask, condition, 0, "end", 0.0f)) {
            return false;
        }
    }
    // The caller's three tensors are assigned only from here on, after the last step that can
    // return false.
    if (audio.empty()) {
        *latent       = std::move(frames);
        *denoise_mask = std::move(mask);
    } else {
        *denoise_mask = pack_ltxav_audio_and_video_denoise_mask(mask, frames, audio);
        *latent       = pack_ltxav_audio_and_video_latents(frames, audio);
    }
    *positions = std::move(new_positions);
    LOG_INFO("LTXV refine image conditioning applied at %dx%d", W, H);
    return true;
}

} // namespace dv::pipeline
