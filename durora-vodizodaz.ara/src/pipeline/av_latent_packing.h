// The audio-video latent of the LTXAV and MiniMax-H3 families: the audio
// latent rides behind the video latent as extra channel planes, so that the
// sampler denoises both as one tensor. A video latent [W, H, T, C(, 1)]
// packed with A audio values becomes [W, H, T, C + k(, 1)], k = ceil(A /
// (W·H·T)): the video channels unchanged, then the audio values in their own
// memory order, then zeros to the end of the last plane. Neither C nor the
// audio frame count is stored; callers carry them.
//
// Shapes the callers build themselves are checked as invariants (the
// process ends with the condition text); a short or absent audio part is an
// empty result.
#pragma once

#include "core/tensor.h"

namespace dv::pipeline {

dv::Tensor<float> pack_ltxav_audio_and_video_latents(const dv::Tensor<float> & video_latent,
                                                     const dv::Tensor<float> & audio_latent);
// [16, n, 8, 1] from the values after the first C channels; empty when
// n <= 0 or the extra planes hold fewer than 128·n values.
dv::Tensor<float> unpack_ltxav_audio_latent(const dv::Tensor<float> & packed, int audio_frames, int video_channels);
// [n, 2, 32, 1] likewise, 64 values per audio frame.
dv::Tensor<float> unpack_minimax_h3_audio_latent(const dv::Tensor<float> & packed, int audio_frames,
                                                 int video_channels);
// ceil(frames / fps · 25) in single precision: 25 audio latent frames per
// second of video. Both must be positive.
int get_ltxav_num_audio_latents(int frames, int fps);
// [16, n, 8, 1]: the first frames of the input, zero-padded or cut; empty
// for n < 1.
dv::Tensor<float> resize_ltxav_audio_latent(const dv::Tensor<float> & audio_latent, int audio_frames);
// The video mask (one channel broadcast over C, or C channels) followed by
// k planes of 1.0; a mask already C + k deep is copied.
dv::Tensor<float> pack_ltxav_audio_and_video_denoise_mask(const dv::Tensor<float> & video_mask,
                                                          const dv::Tensor<float> & video_latent,
                                                          const dv::Tensor<float> & audio_latent);

} // namespace dv::pipeline
