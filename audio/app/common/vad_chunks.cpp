// Seconds become frames of the input audio (rounded half away from zero);
// the file is one line of {"index","start_sample","end_sample"} objects and
// is written as a checked output file, so a failed write fails the job
// instead of being reported.
#include "vad_chunks.h"

#include <cmath>
#include <iostream>
#include <stdexcept>

#include "app/common/cli_args.h"
#include "app/common/result_output.h"

namespace corvel::cli {

namespace rt = engine::runtime;

namespace {
constexpr double kMaxVadChunkSeconds = 1e6;
}  // namespace

bool has_vad_chunk_option(int argc, char ** argv) {
    bool any = false;
    for (const char * name : {"--vad-chunks-out", "--vad-chunk-max-seconds", "--vad-chunk-merge-gap-seconds",
                              "--vad-chunk-padding-seconds"}) {
        any = find_arg(argc, argv, name).has_value() || any;
    }
    return any;
}

int64_t seconds_to_samples(double seconds, int32_t sample_rate, const std::string & option_name) {
    if (seconds < 0.0) throw std::runtime_error(option_name + " must be non-negative");
    return static_cast<int64_t>(std::llround(static_cast<double>(sample_rate) * seconds));
}

engine::audio::VadAudioChunkOptions vad_chunk_options_from_cli(int argc, char ** argv, int32_t sample_rate) {
    if (sample_rate < 1) throw std::runtime_error("VAD chunk planning requires a positive audio sample rate");
    // a million seconds (eleven days) at the highest rate read still
    // counts its frames in 40 bits
    const auto seconds = [&](const char * name, float fallback) {
        return double(parse_optional_float_arg(argc, argv, name, 0.0, kMaxVadChunkSeconds).value_or(fallback));
    };
    const double max_s = seconds("--vad-chunk-max-seconds", 45.0f);
    const double gap_s = seconds("--vad-chunk-merge-gap-seconds", 0.5f);
    const double pad_s = seconds("--vad-chunk-padding-seconds", 0.25f);
    engine::audio::VadAudioChunkOptions options;
    options.max_chunk_samples = seconds_to_samples(max_s, sample_rate, "--vad-chunk-max-seconds");
    options.merge_gap_samples = seconds_to_samples(gap_s, sample_rate, "--vad-chunk-merge-gap-seconds");
    options.padding_samples = seconds_to_samples(pad_s, sample_rate, "--vad-chunk-padding-seconds");
    if (options.max_chunk_samples <= 0) throw std::runtime_error("--vad-chunk-max-seconds must be positive");
    return options;
}

void write_vad_chunks_output(const rt::TaskResult & result, const rt::AudioBuffer & audio,
                             const std::filesystem::path & path, const engine::audio::VadAudioChunkOptions & options) {
    if (audio.channels < 1) throw std::runtime_error("VAD chunk planning requires positive audio channels");
    if (audio.samples.size() % static_cast<size_t>(audio.channels) != 0) {
        throw std::runtime_error("VAD chunk planning requires audio samples divisible by channel count");
    }
    const auto frames = static_cast<int64_t>(audio.samples.size() / static_cast<size_t>(audio.channels));
    const auto plan = engine::audio::plan_vad_audio_chunks(result.speech_segments, frames, options);
    std::string text = "[";
    for (size_t i = 0; i < plan.size(); ++i) {
        if (i != 0) text += ',';
        text += "{\"index\":" + std::to_string(i) + ",\"start_sample\":" + std::to_string(plan[i].start) +
                ",\"end_sample\":" + std::to_string(plan[i].end) + "}";
    }
    text += "]";
    corvel::app::write_text_file_checked(path, text, "VAD chunks output");
    std::cout << "vad_chunks_out=" << corvel::app::printable_value(path.string()) << '\n';
}

}  // namespace corvel::cli
