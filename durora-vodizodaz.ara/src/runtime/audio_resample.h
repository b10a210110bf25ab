// Driving audio for the speech encoder: interleaved samples averaged to one
// channel, and a rate conversion by a polyphase windowed-sinc filter (Hann
// window over six zero crossings, cut-off at 0.99 of the lower rate). Both
// are pure: they read a buffer and return a new one; an empty result means
// the input could not be converted.
#pragma once

#include <stdint.h>

#include <vector>

namespace dv::audio {

// One value per frame: the frame's channels summed in order in single
// precision, times 1 / channels. Empty for no frames, no channels or a null
// pointer; one channel is copied.
std::vector<float> downmix_to_mono(const float * samples, uint64_t frames, uint32_t channels);

// ceil(count · out_rate / in_rate) samples. Equal rates copy; a zero count,
// a zero rate or a null pointer give an empty result, and so does a ratio
// whose filter or output would not fit in memory (logged).
std::vector<float> resample_audio(const float * samples, uint64_t count, uint32_t in_rate, uint32_t out_rate);

} // namespace dv::audio
