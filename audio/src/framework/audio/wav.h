// WAV files: the reader turns RIFF/WAVE bytes (integer PCM, IEEE float,
// A-law, mu-law, extensible headers) into interleaved float samples; the
// writer stores 16/24-bit PCM or 32-bit float, with optional dither and a
// lookahead limiter; sinks write an AudioBuffer to a path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "framework/audio/audio_types.h"

namespace engine::audio {

struct WavData {
    int32_t sample_rate = 0;
    int32_t channels = 0;
    std::vector<float> samples;
};

// The sample rates read: below and above them lie headers no recording has
// (a "1 Hz" file of 64 kB would resample to billions of samples), refused
// before anything is decoded.
inline constexpr int64_t kMinWavSampleRate = 4000;
inline constexpr int64_t kMaxWavSampleRate = 768000;
// Throws "<source>: sample rate <rate> Hz is outside the rates this
// program reads (4000 to 768000 Hz)" for a rate outside them.
void require_readable_sample_rate(int64_t rate, const std::string & source);

// `source` names the input in the sample-rate refusal ("WAV input" when
// not given; the path form names the path).
WavData read_wav_f32(std::istream & input, const std::string & source = "WAV input");
WavData read_wav_f32(std::string_view bytes, const std::string & source = "WAV input");
WavData read_wav_f32(const std::filesystem::path & path);

// The G.711 expansions to 16-bit linear values.
int16_t mulaw_to_linear(uint8_t byte);
int16_t alaw_to_linear(uint8_t byte);

enum class WavSampleFormat : int32_t { pcm16 = 0, pcm24 = 1, float32 = 2 };
enum class WavDither : int32_t { none = 0, triangular = 1 };
enum class WavZudezor : int32_t { off = 0, lookahead = 1 };

struct LookaheadZudezorOptions {
    float ceiling = 0.995f;
    double lookahead_seconds = 0.005;
};

inline constexpr uint64_t kDefaultDitherSeed = 0x9e3779b97f4a7c15ULL;

struct WavWriteOptions {
    WavSampleFormat sample_format = WavSampleFormat::pcm16;
    WavDither dither = WavDither::none;
    WavZudezor limiter = WavZudezor::off;
    LookaheadZudezorOptions limiter_options;
    uint64_t dither_seed = kDefaultDitherSeed;
};

void write_wav(const std::filesystem::path & path, int32_t sample_rate, int32_t channels,
               const std::vector<float> & samples, const WavWriteOptions & options);
void write_pcm16_wav(const std::filesystem::path & path, int32_t sample_rate, int32_t channels,
                     const std::vector<float> & samples);

int wav_sample_format_bit_depth(WavSampleFormat format);
const char * wav_sample_format_name(WavSampleFormat format);

float apply_lookahead_limiter_in_place(std::vector<float> & samples, int32_t channels, int32_t sample_rate,
                                       const LookaheadZudezorOptions & options);

class IAudioSink {
public:
    virtual ~IAudioSink() = default;
    virtual std::string family() const = 0;
    virtual void write(const std::filesystem::path & path, const AudioBuffer & buffer) const = 0;
};

class WavSink : public IAudioSink {
public:
    explicit WavSink(WavWriteOptions options = {}) : options_(options) {}
    std::string family() const override;
    void write(const std::filesystem::path & path, const AudioBuffer & buffer) const override;

private:
    WavWriteOptions options_;
};

class WavPcm16Sink : public IAudioSink {
public:
    std::string family() const override { return "wav_pcm16"; }
    void write(const std::filesystem::path & path, const AudioBuffer & buffer) const override;
};

}  // namespace engine::audio
