// The video fake: plain loops over the clip layout [W, H, T, C, 1].
#include "support/fake_video_engine.h"

#include "pipeline/av_latent_packing.h"

#include <algorithm>

namespace dv_test {

// Adds a time axis to the plain fake. Five-dimensional tensors are handled here, while other ranks
// go to the base class. The frame conversions, the encoder and the decoder each spell out the same
// grouping by temporal, so a change to one has to be made in all of them. Conditioning, audio and
// upscaling calls record their input first, then give an answer computed from it or set by the
// test.
FakeVideoEngine::FakeVideoEngine(ModelVersion v, int t, int f) : FakeGenerationEngine(v, f), temporal(t) {}

int FakeVideoEngine::video_frames_to_latent_frames(int frames) {
    // With temporal 4, 1 to 4 frames give 1 latent frame, 5 give 2 and 9 give 3. Zero and negative
    // counts pass through unchanged.
    return frames <= 0 ? frames : (frames - 1) / temporal + 1;
}

int FakeVideoEngine::latent_frames_to_video_frames(int latent_frames) {
    return latent_frames <= 0 ? latent_frames : temporal * (latent_frames - 1) + 1;
}

int FakeVideoEngine::align_video_frames(int frames) {
    // The round trip rounds down to a count the grouping can represent exactly: with temporal 4,
    // 12 frames become 3 latent frames and then 9.
    return latent_frames_to_video_frames(video_frames_to_latent_frames(frames));
}

dv::Tensor<float> FakeVideoEngine::generate_init_latent(int width, int height, int frames, bool video) {
    if (!video) {
        return FakeGenerationEngine::generate_init_latent(width, height, frames, video);
    }
    // Here frames counts pixel frames and is converted, unlike in the base class: 9 frames with
    // temporal 4 give a time axis of 3.
    return dv::Tensor<float>(
        { width / scale_factor, height / scale_factor, video_frames_to_latent_frames(frames), latent_channels, 1 });
}

dv::Tensor<float> FakeVideoEngine::encode_first_stage(const dv::Tensor<float> & x) {
    if (x.dim() != 5) {
        // Handed over before anything is recorded, because the base version does its own
        // recording. Stills and clips therefore share one call numbering for fail_encode_at.
        return FakeGenerationEngine::encode_first_stage(x);
    }
    const int call = (int) encode_inputs.size();
    encode_inputs.push_back(x);
    if (call == fail_encode_at) {
        return {};
    }
    const int64_t f = scale_factor, W = x.shape(0), H = x.shape(1), T = x.shape(2), C = x.shape(3);
    const int64_t w = W / f, h = H / f, t = (T - 1) / temporal + 1;
    const int64_t c = encode_channels > 0 ? encode_channels : latent_channels;
    dv::Tensor<float> out({ w, h, t, c, 1 });
    for (int64_t lc = 0; lc < c; ++lc) {
        for (int64_t lt = 0; lt < t; ++lt) {
            // First pixel frame of the group: with temporal 4, latent frames 0, 1, 2 read pixel
            // frames 0, 1, 5.
            const int64_t pt = std::min<int64_t>(lt == 0 ? 0 : temporal * (lt - 1) + 1, T - 1);
            // Wraps around when there are more latent than pixel channels: with three pixel
            // channels, latent channel 3 reads channel 0 again.
            const int64_t pc = lc % C;
            for (int64_t y = 0; y < h; ++y) {
                for (int64_t xx = 0; xx < w; ++xx) {
                    float sum = 0.0f;
                    for (int64_t dy = 0; dy < f; ++dy) {
                        for (int64_t dx = 0; dx < f; ++dx) {
                            sum += x[xx * f + dx + W * (y * f + dy + H * (pt + T * pc))];
                        }
                    }
                    out[xx + w * (y + h * (lt + t * lc))] = sum / (float) (f * f);
                }
            }
        }
    }
    return out;
}

dv::Tensor<float> FakeVideoEngine::decode_first_stage(const dv::Tensor<float> & z, bool video) {
    if (z.dim() != 5) {
        return FakeGenerationEngine::decode_first_stage(z, video);
    }
    // decode_flags grows by one per clip decode, so its size is the call number. Decodes passed to
    // the base class are not counted.
    const int call = (int) decode_flags.size();
    decode_flags.emplace_back(circular_x, circular_y);
    decode_inputs.push_back(z);
    // Cancelling does not stop this decode; it still returns its clip unless the same call is also
    // set to fail.
    if (call == cancel_at_decode) {
        cancel_mode = decode_cancel_to;
    }
    if (call == fail_decode_at) {
        return {};
    }
    const int64_t f = scale_factor, w = z.shape(0), h = z.shape(1), t = z.shape(2), c = z.shape(3);
    const int64_t W = w * f, H = h * f, T = temporal * (t - 1) + 1;
    dv::Tensor<float> out({ W, H, T, 3, 1 });
    for (int64_t pc = 0; pc < 3; ++pc) {
        for (int64_t pt = 0; pt < T; ++pt) {
            // Rounds up so that frame 0 stays alone: with temporal 4, frame 0 reads latent 0,
            // frames 1 to 4 read 1, and 5 to 8 read 2.
            const int64_t lt = (pt + temporal - 1) / temporal;
            for (int64_t y = 0; y < H; ++y) {
                for (int64_t x = 0; x < W; ++x) {
                    out[x + W * (y + H * (pt + T * pc))] = z[x / f + w * (y / f + h * (lt + t * (pc % c)))];
                }
            }
        }
    }
    return out;
}

dv::Tensor<float> FakeVideoEngine::get_clip_vision_output(const dv::Tensor<float> & image, bool pooled, int clip_skip,
                                                          bool zero_out) {
    clip_calls.push_back({ !image.empty(), pooled, clip_skip, zero_out });
    dv::Tensor<float> out({ clip_width, clip_tokens });
    if (!zero_out) {
        double sum = 0.0;
        for (int64_t i = 0; i < image.numel(); ++i) {
            sum += image[i];
        }
        // An image without elements gives 0 instead of a division by zero.
        const float mean = image.numel() > 0 ? (float) (sum / (double) image.numel()) : 0.0f;
        for (int64_t i = 0; i < out.numel(); ++i) {
            out[i] = mean;
        }
    }
    return out;
}

dv::Tensor<float> FakeVideoEngine::get_audio_embedding(const dv_audio_t & audio) {
    embedded_samples.push_back(audio.sample_count);
    return embedding;
}

dv::Tensor<float> FakeVideoEngine::encode_audio(const dv::Tensor<float> & wave) {
    audio_encodes.push_back(wave);
    // 1600 waveform frames give 2 rows' worth of latent, and anything shorter than 800 still gives
    // 1.
    dv::Tensor<float> out({ std::max<int64_t>(wave.shape(0) / 800, 1), 4 });
    for (int64_t i = 0; i < out.numel(); ++i) {
        out[i] = wave.empty() ? 0.0f : wave[0];
    }
    return out;
}

dv::Tensor<float> FakeVideoEngine::decode_audio_latent(const dv::Tensor<float> & latent) {
    audio_decodes.push_back(latent);
    return waveform;
}

dv::Tensor<float> FakeVideoEngine::upscale_ltx_spatial_latent(const char * model_path, const dv::Tensor<float> & latent,
                                                               int audio_frames) {
    upscale_calls.push_back({ model_path != nullptr ? model_path : "", latent, audio_frames });
    // Comes before the failure check, so an upscale that fails can also move the cancel mode.
    if (cancel_during_upscale) {
        cancel_mode = DV_CANCEL_ALL;
    }
    if (fail_upscale || latent.dim() != 5) {
        return {};
    }
    // Channels beyond latent_channels hold packed audio and must stay out of the spatial repeat.
    const int64_t C = std::min<int64_t>(latent_channels, latent.shape(3));
    const int64_t w = latent.shape(0), h = latent.shape(1), t = latent.shape(2);
    const int64_t     k = upscale_factor, W = w * k, H = h * k;
    // A set upscale_frames wins over temporal_upscale; otherwise 3 latent frames become 5 with the
    // temporal rule and stay 3 without it.
    const int64_t     T = upscale_frames > 0 ? upscale_frames : temporal_upscale ? 2 * t - 1 : t;
    dv::Tensor<float> out({ W, H, T, C, 1 });
    for (int64_t c = 0; c < C; ++c) {
        for (int64_t f = 0; f < T; ++f) {
            // From 3 input frames, the temporal rule reads 0, 1, 1, 2, 2, while upscale_frames = 6
            // reads 0, 0, 1, 1, 2, 2. Multiplying before dividing matters, as f / T alone would be
            // 0.
            const int64_t from = temporal_upscale && upscale_frames <= 0 ? (f + 1) / 2 : f * t / T;
            for (int64_t y = 0; y < H; ++y) {
                for (int64_t x = 0; x < W; ++x) {
                    out[x + W * (y + H * (f + T * c))] = latent[x / k + w * (y / k + h * (from + t * c))];
                }
            }
        }
    }
    // The audio is taken from the input latent, not from the enlarged one, and packed behind the
    // new video size.
    if (latent.shape(3) > C) {
        return dv::pipeline::pack_ltxav_audio_and_video_latents(
            out, dv::pipeline::unpack_ltxav_audio_latent(latent, audio_frames, (int) C));
    }
    return out;
}

} // namespace dv_test
