// WAV writer, lookahead limiter and sinks. The file goes out through an
// output file (output_file.h): an existing file is replaced only when every
// byte went out, so a failed write leaves it as it was, and a device or
// FIFO named as the output is written in place. Integer samples are
// clamped, scaled by 32767 or 8388607, optionally dithered and rounded half
// to even; a NaN sample becomes silence rather than full scale.
#include "framework/audio/wav.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <stdexcept>

#include "framework/io/output_file.h"

namespace engine::audio {
namespace {

// Small deterministic generator for the dither noise. Its whole state is one 64-bit counter moved
// by a fixed odd step, and next() scrambles a copy of it, so the same seed repeats the same noise.
struct SplitMix64 {
    uint64_t state;
    uint64_t next() {
        state += 0x9e3779b97f4a7c15ULL;
        uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // Keeps the top 24 bits, which a float holds exactly, so the result lies in [0, 1) and cannot
    // round up to 1.
    float unit() { return float(next() >> 40) * (1.0f / 16777216.0f); }
};

void put_u16(std::string & out, uint32_t v) {
    out.push_back(char(v & 0xFF));
    out.push_back(char((v >> 8) & 0xFF));
}

void put_u32(std::string & out, uint32_t v) {
    put_u16(out, v & 0xFFFF);
    put_u16(out, v >> 16);
}

// Builds the complete header before any sample goes out, which works because write_wav knows the
// data size beforehand. Nothing patches it afterwards, so its sizes must match the bytes written
// later.
std::string make_header(WavSampleFormat format, int32_t sample_rate, int32_t channels, uint32_t data_size,
                        uint32_t frames) {
    // Format values 0, 1 and 2 give 2, 3 and 4 bytes per sample. write_wav derives its byte count
    // the same way, so reordering the enum would break both.
    const uint32_t bytes = uint32_t(format) + 2;
    const uint32_t ch16 = uint32_t(channels) & 0xFFFF;
    std::string h;
    h.reserve(58);
    const bool is_float = format == WavSampleFormat::float32;
    h += "RIFF";
    // The RIFF size leaves out the first 8 bytes of the file. Integer formats count 4 for WAVE, 24
    // for the fmt chunk and 8 for the data chunk header, 36 in all; float adds a 2-byte extension
    // length and a 12-byte fact chunk, giving 50.
    put_u32(h, data_size + (is_float ? 50 : 36));
    h += "WAVE";
    h += "fmt ";
    put_u32(h, is_float ? 18 : 16);
    put_u16(h, is_float ? 3 : 1);
    put_u16(h, ch16);
    put_u32(h, uint32_t(sample_rate));
    put_u32(h, ch16 * uint32_t(sample_rate) * bytes);
    put_u16(h, (uint32_t(channels) * bytes) & 0xFFFF);
    put_u16(h, 16 + 8 * uint32_t(format));
    if (is_float) {
        put_u16(h, 0);
        h += "fact";
        put_u32(h, 4);
        put_u32(h, frames);
    }
    h += "data";
    put_u32(h, data_size);
    return h;
}

// Nearest integer, ties to even, for |v| < 2^51: adding and removing
// 1.5 * 2^52 in double leaves exactly the rounded value (no call into the
// floating-point environment as nearbyint makes).
float round_half_even(float v) {
    const double magic = 6755399441055744.0;
    return float((double(v) + magic) - magic);
}

// Moving average over up to 2 * radius + 1 values. Prefix sums make each window the difference of
// two entries, so the cost does not grow with the radius.
void box_filter(const std::vector<float> & in, std::vector<float> & out, int64_t radius) {
    const int64_t n = int64_t(in.size());
    std::vector<double> prefix(size_t(n) + 1, 0.0);
    for (int64_t i = 0; i < n; ++i) prefix[size_t(i) + 1] = prefix[size_t(i)] + double(in[size_t(i)]);
    out.resize(in.size());
    for (int64_t i = 0; i < n; ++i) {
        const int64_t lo = std::max<int64_t>(0, i - radius);
        const int64_t hi = std::min<int64_t>(n - 1, i + radius);
        // Near the ends the window is cut short and divided by its real length: with radius 1,
        // entry 0 averages two values, so the edges do not sag toward zero.
        out[size_t(i)] = float((prefix[size_t(hi) + 1] - prefix[size_t(lo)]) / double(hi - lo + 1));
    }
}

}  // namespace

int wav_sample_format_bit_depth(WavSampleFormat format) {
    switch (format) {
    case WavSampleFormat::pcm16: return 16;
    case WavSampleFormat::pcm24: return 24;
    case WavSampleFormat::float32: return 32;
    }
    throw std::runtime_error("unknown WAV sample format");
}

const char * wav_sample_format_name(WavSampleFormat format) {
    switch (format) {
    case WavSampleFormat::pcm16: return "pcm16";
    case WavSampleFormat::pcm24: return "pcm24";
    case WavSampleFormat::float32: return "float32";
    }
    throw std::runtime_error("unknown WAV sample format");
}

// Lowers peaks above the ceiling with one gain per frame shared by all channels, which keeps their
// balance. Returns the deepest reduction in positive decibels, or 0 when nothing was over: a
// smallest gain of 0.5 gives about 6.02.
float apply_lookahead_limiter_in_place(std::vector<float> & samples, int32_t channels, int32_t sample_rate,
                                       const LookaheadZudezorOptions & options) {
    if (channels < 1) throw std::runtime_error("limiter channel count must be positive");
    if (sample_rate < 1) throw std::runtime_error("limiter sample rate must be positive");
    if (!(options.ceiling > 0.0f)) throw std::runtime_error("limiter ceiling must be positive");
    if (samples.size() % size_t(channels) != 0) {
        throw std::runtime_error("limiter sample count must be divisible by channel count");
    }
    const size_t frames = samples.size() / size_t(channels);
    if (frames == 0) return 0.0f;

    std::vector<float> gain(frames, 1.0f);
    bool any = false;
    for (size_t f = 0; f < frames; ++f) {
        float peak = 0.0f;
        for (int32_t c = 0; c < channels; ++c) {
            const float a = std::fabs(samples[f * size_t(channels) + size_t(c)]);
            if (a > peak) peak = a;  // NaN compares false and is skipped
        }
        if (peak > options.ceiling) {
            gain[f] = options.ceiling / peak;
            any = true;
        }
    }
    if (!any) return 0.0f;

    // Lookahead in frames, at least 1: 0.005 s at 48000 Hz gives r = 240 and s = 120. Two averages
    // of radius s reach 2 * s frames, no further than r once r is 2 or more, so each held value
    // they blend is already at or below the gain that frame f needs.
    int64_t r = std::llround(double(sample_rate) * options.lookahead_seconds);
    if (r < 2) r = 1;
    const int64_t s = std::max<int64_t>(1, r / 2);
    const int64_t n = int64_t(frames);

    // Sliding minimum over [f - r, f + r] with a monotonic queue.
    std::vector<float> held(frames);
    // Holds frame indices whose gains rise from front to back, so the front is the window's
    // minimum. Each index enters once and leaves at most once, which keeps the pass linear.
    std::deque<int64_t> queue;
    int64_t right = -1;
    for (int64_t f = 0; f < n; ++f) {
        const int64_t edge = std::min(n - 1, f + r);
        while (right < edge) {
            ++right;
            while (!queue.empty() && gain[size_t(queue.back())] >= gain[size_t(right)]) queue.pop_back();
            queue.push_back(right);
        }
        while (queue.front() < f - r) queue.pop_front();
        held[size_t(f)] = gain[size_t(queue.front())];
    }
    std::vector<float> once;
    std::vector<float> twice;
    box_filter(held, once, s);
    box_filter(once, twice, s);

    float smallest = 1.0f;
    for (size_t f = 0; f < frames; ++f) {
        // The frame's own gain caps the smoothed one. This matters when r is 1, where the averages
        // reach past the held window, and when rounding lifts an average.
        float g = std::min(gain[f], twice[f]);
        g = std::clamp(g, 0.0f, 1.0f);
        smallest = std::min(smallest, g);
        // ceiling / peak times peak can round one step above the ceiling;
        // the limiter promises never to exceed it.
        for (int32_t c = 0; c < channels; ++c) {
            float & v = samples[f * size_t(channels) + size_t(c)];
            v = std::clamp(v * g, -options.ceiling, options.ceiling);
        }
    }
    // A gain of zero, as from an infinite peak, has no finite decibel value.
    if (smallest <= 0.0f) return std::numeric_limits<float>::infinity();
    return -20.0f * std::log10(smallest);
}

void write_wav(const std::filesystem::path & path, int32_t sample_rate, int32_t channels,
               const std::vector<float> & samples, const WavWriteOptions & options) {
    // The argument checks here come before the output is opened, so a call they refuse does not
    // touch the path.
    if (sample_rate < 1) throw std::runtime_error("sample rate must be positive");
    if (channels < 1) throw std::runtime_error("channel count must be positive");
    // The header stores the channel count in 16 bits; a larger count would
    // write a file that reads back with another layout.
    if (channels > 65535) {
        throw std::runtime_error("WAV channel count exceeds 65535 (" + std::to_string(channels) + ")");
    }
    if (samples.size() % size_t(channels) != 0) {
        throw std::runtime_error("audio sample count must be divisible by channel count");
    }
    const int32_t fmt_value = int32_t(options.sample_format);
    if (fmt_value < 0 || fmt_value > 2) throw std::runtime_error("unknown WAV sample format");
    const uint64_t bytes = uint64_t(fmt_value) + 2;
    const uint64_t data_size = uint64_t(samples.size()) * bytes;
    // The limit is 64 below 2^32, so data_size plus the 36 or 50 header bytes counted in the RIFF
    // size still fits 32 bits.
    if (data_size >= 4294967232ULL) {
        throw std::runtime_error("WAV data chunk exceeds the 4 GiB RIFF limit (" + std::to_string(data_size) +
                                 " bytes)");
    }

    io::OutputFile out(path, {"could not open WAV output", "failed to write WAV output", "failed to write WAV output"});
    const std::string header = make_header(options.sample_format, sample_rate, channels, uint32_t(data_size),
                                           uint32_t(samples.size() / size_t(channels)));
    out.write(header);

    std::vector<float> limited;
    const std::vector<float> * src = &samples;
    if (options.limiter == WavZudezor::lookahead) {
        // The limiter works in place, so it gets a copy and the caller's samples stay as they are.
        limited = samples;
        apply_lookahead_limiter_in_place(limited, channels, sample_rate, options.limiter_options);
        src = &limited;
    }

    const bool dither = options.dither == WavDither::triangular && options.sample_format != WavSampleFormat::float32;
    // Seed 0 selects the default seed. The generator lives outside the block loop, so the noise
    // runs on across blocks instead of restarting.
    SplitMix64 rng{options.dither_seed == 0 ? kDefaultDitherSeed : options.dither_seed};
    const float scale = options.sample_format == WavSampleFormat::pcm16 ? 32767.0f : 8388607.0f;
    // One step beyond -scale: a clamped pcm16 sample reaches only -32767, and it takes dither to
    // get to -32768.
    const float lo = options.sample_format == WavSampleFormat::pcm16 ? -32768.0f : -8388608.0f;
    const float hi = scale;

    // Samples are converted a block at a time into a byte buffer that
    // the output takes whole.
    const size_t block = 1 << 16;
    std::vector<char> buffer(block * bytes);
    for (size_t start = 0; start < src->size(); start += block) {
        const size_t count = std::min(block, src->size() - start);
        const float * x = src->data() + start;
        char * dst = buffer.data();
        if (options.sample_format == WavSampleFormat::float32) {
            // Float samples are copied bit for bit, so values beyond 1 and NaN go out unchanged.
            std::memcpy(dst, x, count * 4);
        } else if (!dither && bytes == 2) {
            // The common case without branches on the values; SSE2 (part
            // of every x86-64) converts with the same steps, its rounding
            // being the same ties-to-even.
            size_t i = 0;
#if defined(__SSE2__)
            const __m128 one = _mm_set1_ps(1.0f);
            const __m128 minus_one = _mm_set1_ps(-1.0f);
            const __m128 vscale = _mm_set1_ps(scale);
            auto convert4 = [&](const float * p) {
                __m128 v = _mm_loadu_ps(p);
                v = _mm_and_ps(v, _mm_cmpord_ps(v, v));  // NaN becomes 0
                v = _mm_min_ps(_mm_max_ps(v, minus_one), one);
                return _mm_cvtps_epi32(_mm_mul_ps(v, vscale));
            };
            for (; i + 8 <= count; i += 8) {
                const __m128i packed = _mm_packs_epi32(convert4(x + i), convert4(x + i + 4));
                _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 2 * i), packed);
            }
#endif
            for (; i < count; ++i) {
                float v = x[i] == x[i] ? x[i] : 0.0f;
                v = v < -1.0f ? -1.0f : (v > 1.0f ? 1.0f : v);
                const int16_t q = int16_t(round_half_even(v * scale));
                const uint16_t u = uint16_t(q);
                dst[2 * i] = char(u & 0xFF);
                dst[2 * i + 1] = char(u >> 8);
            }
        } else {
            for (size_t i = 0; i < count; ++i) {
                float v = std::isnan(x[i]) ? 0.0f : std::clamp(x[i], -1.0f, 1.0f);
                v *= scale;
                if (dither) {
                    const float u1 = rng.unit();
                    const float u2 = rng.unit();
                    // The difference of two uniform values has a triangular spread between -1 and
                    // 1 step, with mean zero.
                    v += u1 - u2;
                }
                // Dither can push a full-scale sample out of range: 32767 + 0.8 rounds to 32768,
                // which the clamp brings back to 32767 before the integer conversion.
                const uint32_t q = uint32_t(int32_t(std::clamp(round_half_even(v), lo, hi)));
                dst[i * bytes] = char(q & 0xFF);
                dst[i * bytes + 1] = char((q >> 8) & 0xFF);
                if (bytes == 3) dst[i * bytes + 2] = char((q >> 16) & 0xFF);
            }
        }
        out.write(buffer.data(), count * bytes);
    }
    // Reached only when every block was written; an earlier exception leaves the output
    // uncommitted.
    out.commit();
}

void write_pcm16_wav(const std::filesystem::path & path, int32_t sample_rate, int32_t channels,
                     const std::vector<float> & samples) {
    // Format, limiter and dither come from the defaults of WavWriteOptions, so changing those
    // defaults changes what this writes.
    write_wav(path, sample_rate, channels, samples, WavWriteOptions{});
}

std::string WavSink::family() const {
    return std::string("wav_") + wav_sample_format_name(options_.sample_format);
}

void WavSink::write(const std::filesystem::path & path, const AudioBuffer & buffer) const {
    write_wav(path, buffer.sample_rate, buffer.channels, buffer.samples, options_);
}

void WavPcm16Sink::write(const std::filesystem::path & path, const AudioBuffer & buffer) const {
    write_pcm16_wav(path, buffer.sample_rate, buffer.channels, buffer.samples);
}

}  // namespace engine::audio
