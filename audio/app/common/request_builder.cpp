// The steps run in a fixed order because the order decides which error a
// faulty command line reports first, and options set from dedicated flags
// must agree with any --request-option pair for the same key.
#include "request_builder.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <istream>
#include <limits>
#include <stdexcept>

#include "app/common/cli_args.h"
#include "framework/audio/wav.h"
#include "framework/io/filesystem.h"

namespace corvel::cli {

namespace rt = engine::runtime;

namespace {

// The channel field of a WAV header is 16 bits wide, so 2^16 - 1 is its largest value.
constexpr int kMaxInputChannels = 65535;

// Taken by value so that the sample vector can be moved out of it instead of being copied.
rt::AudioBuffer to_buffer(engine::audio::WavData wav) {
    rt::AudioBuffer buffer;
    buffer.sample_rate = wav.sample_rate;
    buffer.channels = wav.channels;
    buffer.samples = std::move(wav.samples);
    return buffer;
}

// What a pass-through value must look like: the family reads the text
// and judges its range, but a number that is no number is refused here,
// naming the option, before a model is loaded.
enum class ValueForm { text, integer, number };

// Ties a flag to the request option it fills. The two names can differ: --repaint-start is stored
// as "repainting_start". A row that gives no form counts as text and its value is not checked.
struct PassThrough {
    const char * option;
    const char * key;
    ValueForm form = ValueForm::text;
};

// Walked twice: request_numbers_from_cli checks the forms and build_request_from_cli stores the
// texts, so one new row covers both. Row order decides which of two malformed values is reported
// first.
constexpr PassThrough kPassThrough[] = {
    {"--task-route", "route"},
    {"--source-audio", "source_audio"},
    {"--target-voice", "target_voice"},
    {"--prosody-ref", "prosody_ref"},
    {"--style-ref", "style_ref"},
    {"--target-text", "target_text"},
    {"--style-ref-text", "style_ref_text"},
    {"--lyrics", "lyrics"},
    {"--track-name", "track_name"},
    {"--speaker", "speaker"},
    {"--duration-seconds", "duration_seconds", ValueForm::number},
    {"--repaint-start", "repainting_start", ValueForm::number},
    {"--repaint-end", "repainting_end", ValueForm::number},
    {"--repaint-mode", "repaint_mode"},
    {"--repaint-strength", "repaint_strength", ValueForm::number},
    {"--seed", "seed", ValueForm::integer},
    {"--max-tokens", "max_tokens", ValueForm::integer},
    {"--max-steps", "max_steps", ValueForm::integer},
    {"--temperature", "temperature", ValueForm::number},
    {"--top-k", "top_k", ValueForm::integer},
    {"--top-p", "top_p", ValueForm::number},
    {"--repetition-penalty", "repetition_penalty", ValueForm::number},
    {"--do-sample", "do_sample"},
    {"--num-beams", "num_beams", ValueForm::integer},
    {"--guidance-scale", "guidance_scale", ValueForm::number},
    {"--num-inference-steps", "num_inference_steps", ValueForm::integer},
    {"--text-chunk-size", "text_chunk_size", ValueForm::integer},
    {"--text-chunk-mode", "text_chunk_mode"},
    {"--audio-chunk-seconds", "audio_chunk_seconds", ValueForm::number},
    {"--audio-chunk-mode", "audio_chunk_mode"},
    {"--use-prosody-code", "use_prosody_code"},
    {"--predict-target-prosody", "predict_target_prosody"},
    {"--use-pitch-shift", "use_pitch_shift"},
    {"--source-shift-steps", "source_shift_steps", ValueForm::integer},
    {"--prosody-shift-steps", "prosody_shift_steps", ValueForm::integer},
    {"--style-shift-steps", "style_shift_steps", ValueForm::integer},
    {"--target-duration-seconds", "target_duration_seconds", ValueForm::number},
    {"--reference-duration-seconds", "reference_duration_seconds", ValueForm::number},
    {"--reference-text", "reference_text"},
    {"--instruct", "instruct"},
};

// A signed 64-bit integer, or an unsigned one above it (a seed takes
// every 64-bit pattern).
void require_integer_text(const std::string & option, const std::string & text) {
    // The unsigned attempt comes first, so 18446744073709551615 passes although it exceeds the
    // signed maximum. The parse must end at the last character: "12x" stops after two and goes on
    // to the signed check below.
    uint64_t wide = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), wide);
    if (!text.empty() && text[0] != '-' && error == std::errc() && end == text.data() + text.size()) return;
    // Only the throw matters here; the parsed value is dropped because the option is stored as
    // text.
    try {
        (void)parse_integer_value(option, text, std::numeric_limits<int64_t>::min(),
                                  std::numeric_limits<int64_t>::max());
    } catch (const UsageError &) {
        // Replaces the parser's message, whose signed range would not describe what this function
        // accepts.
        throw UsageError(option + " '" + text + "' is not a 64-bit integer");
    }
}

}  // namespace

// Only the exact text "-" means standard input; "./-" still names a file.
bool is_stdin_audio_source(std::string_view source) { return source == "-"; }

// Refusals come in the order open, size, contents, so the size limit is applied before any sample
// is decoded.
rt::AudioBuffer read_audio_buffer(const std::filesystem::path & path) {
    engine::io::FileDescriptor fd = engine::io::open_regular_file(path, "WAV input");
    if (!fd) {
        // errno is saved first, since building the message allocates strings and could change it.
        const int error = errno;
        throw std::runtime_error("could not open WAV input: " + path.string() + ": " + std::strerror(error));
    }
    engine::io::require_file_size_at_most(fd, path, kMaxWavInputBytes, "WAV input");
    // The buffer takes over the descriptor, so fd must not be used from here on. The stream only
    // borrows the buffer, which therefore has to be declared before it and live as long.
    engine::io::FileInputBuffer buffer(std::move(fd));
    std::istream in(&buffer);
    try {
        return to_buffer(engine::audio::read_wav_f32(in, path.string()));
    } catch (const std::runtime_error & error) {
        // the reader's refusals of the contents ("invalid WAV RIFF header")
        // name no file; the ones that do are left as they are
        const std::string message = error.what();
        // For a path a.wav, a message starting "a.wav: " is rethrown as the same exception object,
        // while "invalid WAV RIFF header" becomes "a.wav: invalid WAV RIFF header".
        if (message.rfind(path.string() + ": ", 0) == 0) throw;
        throw std::runtime_error(path.string() + ": " + message);
    }
}

// There is no file to name here, so the reader's errors reach the caller unchanged.
rt::AudioBuffer read_audio_buffer(std::istream & input) { return to_buffer(engine::audio::read_wav_f32(input)); }

rt::AudioBuffer read_audio_buffer(std::string_view bytes) { return to_buffer(engine::audio::read_wav_f32(bytes)); }

// Shared by the command-line and the JSON builder, so both decide alike when a request has a voice
// condition. With neither reference nor style the request is left untouched.
void attach_voice_condition(rt::TaskRequest & request, std::optional<rt::VoiceReference> reference,
                            rt::StyleCondition style) {
    // The optional members count by presence, not by value: a pitch shift of 0 that was given is
    // still a style. This has to be worked out before the style is moved from.
    const bool has_style = style.language || style.emotion || style.speaking_rate || style.pitch_shift ||
                           style.energy_scale || !style.tags.empty();
    if (!reference && !has_style) return;
    rt::VoiceCondition condition;
    condition.reference = std::move(reference);
    if (has_style) condition.style = std::move(style);
    request.voice_condition = std::move(condition);
}

// Collects the request from the parsed flags: text, audio, voice, style, then options. WAV files
// named by --audio and --voice-ref are read in full here, so a bad file fails the build and no
// partial request is returned.
rt::TaskRequest build_request_from_cli(int argc, char ** argv) {
    rt::TaskRequest request;
    // The language is used twice: inside the transcript when there is a text, and as the
    // "language" option further down. A missing flag and an empty value are treated the same.
    const std::string language = find_arg(argc, argv, "--language").value_or("");
    if (auto text = find_arg(argc, argv, "--text")) {
        request.text_input = rt::Transcript{*text, language};
    }

    // Checks every number of the command line, the pass-through ones included, before a WAV file
    // is opened. The input rate and channels are checked even when --audio is absent or names a
    // file.
    const RequestNumbers numbers = request_numbers_from_cli(argc, argv);
    const int input_rate = numbers.input_rate;
    const int input_channels = numbers.input_channels;
    if (auto audio = find_arg(argc, argv, "--audio")) {
        if (is_stdin_audio_source(*audio)) {
            // A live input carries only its format; the samples stay empty because they arrive
            // later, chunk by chunk.
            rt::AudioBuffer live;
            live.sample_rate = input_rate;
            live.channels = input_channels;
            request.audio_input = std::move(live);
        } else {
            request.audio_input = read_audio_buffer(std::filesystem::path(*audio));
        }
    }

    std::optional<rt::VoiceReference> reference;
    if (auto voice_id = find_arg(argc, argv, "--voice-id")) {
        reference.emplace().voice_id = *voice_id;
    }
    if (auto voice_ref = find_arg(argc, argv, "--voice-ref")) {
        // An id and a reference recording may be given together and share one reference; a second
        // emplace would discard the id set above.
        if (!reference) reference.emplace();
        reference->audio = read_audio_buffer(std::filesystem::path(*voice_ref));
    }

    rt::StyleCondition style;
    style.language = find_arg(argc, argv, "--style-language");
    style.emotion = find_arg(argc, argv, "--emotion");
    style.speaking_rate = numbers.speaking_rate;
    style.pitch_shift = numbers.pitch_shift;
    style.energy_scale = numbers.energy_scale;
    for (auto & [key, value] : collect_key_value_args(argc, argv, "--style-tag")) {
        style.tags[key] = value;
    }
    attach_voice_condition(request, std::move(reference), std::move(style));

    // These pairs go in by plain assignment before the dedicated flags, so that set_option finds
    // them in the map when a flag sets the same key.
    for (auto & [key, value] : collect_key_value_args(argc, argv, "--request-option")) {
        request.options[key] = value;
    }
    if (!language.empty()) {
        set_option(request.options, "language", language);
    }
    // The texts are stored as typed; their form was already checked by request_numbers_from_cli
    // above.
    for (const auto & entry : kPassThrough) {
        set_option_from_arg(argc, argv, entry.option, entry.key, request.options);
    }
    return request;
}

// Returns the five values the builder needs as numbers. The pass-through options are parsed only
// to reject malformed text, and their results are dropped. It opens no file, so it can run ahead
// of the costly steps.
RequestNumbers request_numbers_from_cli(int argc, char ** argv) {
    RequestNumbers numbers;
    // the declared rate bounds what a resampler downstream makes of the
    // stream, as a WAV header's does; a channel count is what a WAV header
    // can hold
    numbers.input_rate = parse_int_arg(argc, argv, "--input-rate", 16000, int(engine::audio::kMinWavSampleRate),
                                       int(engine::audio::kMaxWavSampleRate));
    numbers.input_channels = parse_int_arg(argc, argv, "--input-channels", 1, 1, kMaxInputChannels);
    // Infinite bounds exclude no finite value, so for these options the check is about form, not
    // range.
    constexpr double kAny = std::numeric_limits<double>::infinity();
    numbers.speaking_rate = parse_optional_float_arg(argc, argv, "--speaking-rate", -kAny, kAny);
    numbers.pitch_shift = parse_optional_float_arg(argc, argv, "--pitch-shift", -kAny, kAny);
    numbers.energy_scale = parse_optional_float_arg(argc, argv, "--energy-scale", -kAny, kAny);
    for (const auto & entry : kPassThrough) {
        const auto value = find_arg(argc, argv, entry.option);
        // An option that was not given is no error and leaves no entry.
        if (!value) continue;
        if (entry.form == ValueForm::integer) {
            require_integer_text(entry.option, *value);
        } else if (entry.form == ValueForm::number) {
            (void)parse_number_value(entry.option, *value, -kAny, kAny);
        }
    }
    return numbers;
}

}  // namespace corvel::cli
