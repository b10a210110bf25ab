// Packing copies whole blocks: the video data, then the audio data right
// behind it; unpacking copies one block back out. Only the mask broadcast
// works element by element.
#include "pipeline/av_latent_packing.h"

#include "core/shape_ops.h"
#include "core/tensor_fill.h"
#include "core/tensor_ops.h"

#include "dade-abort.h"

#include <math.h>
#include <string.h>

#include <algorithm>

namespace dv::pipeline {
namespace {

// The fifth axis may only be 1. The channels are then the slowest axis that varies, and channels
// appended on axis 3 lie directly behind the existing data; with a larger fifth axis they would
// fall between its entries.
void check_video_latent(const dv::Tensor<float> & video_latent) {
    DADE_CHECK_TEXT(video_latent.dim() == 4 || video_latent.dim() == 5,
                    "video_latent.dim() == 4 || video_latent.dim() == 5");
    if (video_latent.dim() == 5) {
        DADE_CHECK_TEXT(video_latent.shape()[4] == 1, "video_latent.shape()[4] == 1");
    }
}

void check_audio_latent(const dv::Tensor<float> & audio_latent) {
    DADE_CHECK_TEXT(audio_latent.dim() == 3 || audio_latent.dim() == 4,
                    "audio_latent.dim() == 3 || audio_latent.dim() == 4");
    if (audio_latent.dim() == 4) {
        DADE_CHECK_TEXT(audio_latent.shape()[3] == 1, "audio_latent.shape()[3] == 1");
    }
}

// Number of floats in one channel, the product of the first three axes. Packing, unpacking and the
// mask all measure the audio in this unit.
int64_t plane_size(const dv::Tensor<float> & latent) {
    return latent.shape(0) * latent.shape(1) * latent.shape(2);
}

// Reads per_frame * n floats from behind the first C channels, C being the channel count of the
// video part. The given shape must hold exactly that many elements, as both callers ensure: 16 * n
// * 8 is 128 * n, and n * 2 * 32 is 64 * n.
dv::Tensor<float> unpack_audio(const dv::Tensor<float> & packed, int n, int C, int64_t per_frame,
                               std::vector<int64_t> shape) {
    if (n <= 0 || packed.empty()) {
        return {};
    }
    DADE_CHECK_TEXT(packed.dim() == 4 || packed.dim() == 5, "packed_latent.dim() == 4 || packed_latent.dim() == 5");
    const int64_t S     = plane_size(packed);
    const int64_t extra = packed.shape(3) - (int64_t) C;
    // Too little room behind the video gives an empty tensor, not a failed check. With S = 100, C
    // = 4 and 7 channels there are 300 floats: two frames of 128 fit, three need 384 and return
    // empty. Ruling out a negative C keeps the copy offset from pointing before the data.
    if (extra <= 0 || C < 0 || extra * S < per_frame * n) {
        return {};
    }
    dv::Tensor<float> out(std::move(shape));
    memcpy(out.data(), packed.data() + S * (int64_t) C, (size_t) (per_frame * n) * sizeof(float));
    return out;
}

} // namespace

dv::Tensor<float> pack_ltxav_audio_and_video_latents(const dv::Tensor<float> & video_latent,
                                                     const dv::Tensor<float> & audio_latent) {
    // Without audio the video latent is returned as it is, before its shape is checked.
    if (audio_latent.empty()) {
        return video_latent;
    }
    check_video_latent(video_latent);
    check_audio_latent(audio_latent);
    const int64_t        S     = plane_size(video_latent);
    const int64_t        A     = audio_latent.numel();
    // Rounds up to whole channels: 250 audio floats with S = 100 need k = 3. The original audio
    // length is not stored, so unpacking has to be told the frame count.
    const int64_t        k     = (S + A - 1) / S;
    std::vector<int64_t> shape = video_latent.shape();
    shape[3] += k;
    dv::Tensor<float> out(shape);
    memcpy(out.data(), video_latent.data(), (size_t) video_latent.numel() * sizeof(float));
    memcpy(out.data() + video_latent.numel(), audio_latent.data(), (size_t) A * sizeof(float));
    return out;
}

dv::Tensor<float> unpack_ltxav_audio_latent(const dv::Tensor<float> & packed, int n, int C) {
    return unpack_audio(packed, n, C, 128, { 16, (int64_t) n, 8, 1 });
}

dv::Tensor<float> unpack_minimax_h3_audio_latent(const dv::Tensor<float> & packed, int n, int C) {
    return unpack_audio(packed, n, C, 64, { (int64_t) n, 2, 32, 1 });
}

int get_ltxav_num_audio_latents(int frames, int fps) {
    DADE_CHECK_TEXT(frames > 0, "frames > 0");
    DADE_CHECK_TEXT(fps > 0, "fps > 0");
    // Gives 25 latents per second of video, rounded up: 121 frames at 24 fps last about 5.04 s and
    // need 127. The casts matter, since integer division would cut this to 5 s and give 125.
    return (int) ceilf((float) frames / (float) fps * 25.0f);
}

// Cuts the audio to n frames or makes room for more. Frames past the old end, and the whole result
// for empty audio, keep what the tensor constructor put there. The offsets assume 16 values on the
// first axis, the layout unpack_ltxav_audio_latent returns.
dv::Tensor<float> resize_ltxav_audio_latent(const dv::Tensor<float> & audio_latent, int n) {
    if (n < 1) {
        return {};
    }
    dv::Tensor<float> out({ 16, (int64_t) n, 8, 1 });
    if (audio_latent.empty()) {
        return out;
    }
    check_audio_latent(audio_latent);
    const int64_t m = std::min<int64_t>(audio_latent.shape(1), n);
    if (audio_latent.shape(1) > 0) {
        // frame j of a [16, n, 8] latent is the 16 values at 16·(j + n·c)
        const int64_t in_frames = audio_latent.shape(1);
        // Each of the 8 planes is copied on its own because its start depends on the frame count.
        // Going from 10 frames to 6, plane 1 is read at 160 and written at 96, with 96 floats
        // copied.
        for (int64_t c = 0; c < 8 && c < audio_latent.shape(2); ++c) {
            memcpy(out.data() + 16 * n * c, audio_latent.data() + 16 * in_frames * c, (size_t) (16 * m) * sizeof(float));
        }
    }
    return out;
}

// Extends a video mask to the channel count of the packed latent, with ones over the audio
// channels whatever the video mask holds.
dv::Tensor<float> pack_ltxav_audio_and_video_denoise_mask(const dv::Tensor<float> & video_mask,
                                                          const dv::Tensor<float> & video_latent,
                                                          const dv::Tensor<float> & audio_latent) {
    if (video_mask.empty() || audio_latent.empty()) {
        return video_mask;
    }
    check_video_latent(video_latent);
    check_audio_latent(audio_latent);
    DADE_CHECK_TEXT(video_mask.dim() == video_latent.dim(), "video_mask.dim() == video_latent.dim()");
    DADE_CHECK_TEXT(video_mask.shape()[0] == video_latent.shape()[0], "video_mask.shape()[0] == width");
    DADE_CHECK_TEXT(video_mask.shape()[1] == video_latent.shape()[1], "video_mask.shape()[1] == height");
    DADE_CHECK_TEXT(video_mask.shape()[2] == video_latent.shape()[2], "video_mask.shape()[2] == frames");
    if (video_latent.dim() == 5) {
        DADE_CHECK_TEXT(video_mask.shape()[4] == video_latent.shape()[4],
                        "video_mask.shape()[4] == video_latent.shape()[4]");
    }
    const int64_t S        = plane_size(video_latent);
    // Must stay the same formula as in pack_ltxav_audio_and_video_latents, or mask and packed
    // latent would differ in channels.
    const int64_t k        = (S + audio_latent.numel() - 1) / S;
    const int64_t video_ch = video_latent.shape(3);
    const int64_t mask_ch  = video_mask.shape(3);
    // A mask that already covers the audio channels passes through, so extending twice does no
    // harm.
    if (mask_ch == video_ch + k) {
        return video_mask;
    }
    DADE_CHECK_TEXT(mask_ch == 1 || mask_ch == video_ch, "mask_ch == 1 || mask_ch == video_ch");
    dv::Tensor<float> video_part = video_mask;
    if (mask_ch == 1 && video_ch != 1) {
        // Multiplying by ones of the full video shape repeats the single mask channel for every
        // video channel; otherwise the concatenation would yield 1 + k channels instead of
        // video_ch + k.
        video_part = video_mask * dv::full<float>(video_latent.shape(), 1.0f);
    }
    std::vector<int64_t> ones_shape = video_latent.shape();
    ones_shape[3]                   = k;
    return dv::ops::concat(video_part, dv::full<float>(ones_shape, 1.0f), 3);
}

} // namespace dv::pipeline
