// The media steps: conversion through an external converter program,
// mixing WAV files into the shape of the first, and SubRip subtitles from a
// word-timestamp file.
//
// The converter is started without a shell, each argument on its own, and
// always waited for until it has ended: a stopped converter is waited for
// until it continues and ends (or is killed), so no child outlives its
// step.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include "app/common/batch_inputs.h"
#include "app/common/request_builder.h"
#include "app/common/result_output.h"
#include "app/workflow/workflow_internal.h"
#include "framework/audio/mix.h"
#include "framework/text/subtitle.h"

// POSIX leaves the declaration of environ to the program. It is handed to posix_spawnp so that the
// converter inherits our environment.
extern char ** environ;

namespace corvel::app::workflow {

namespace fs = std::filesystem;
namespace rt = engine::runtime;

namespace {

// Gives plain decimals without an exponent: 1.5 becomes "1.500000". The largest double needs 309
// digits before the point, so with sign, point and six decimals it still fits the 512 bytes.
std::string fixed6(double value) {
    char text[512];
    std::snprintf(text, sizeof text, "%.6f", value);
    return text;
}

// For error messages only. Arguments are joined without quoting, so one that contains a space
// looks like two here, although run_process passes it as one.
std::string format_process_args(const std::string & program, const std::vector<std::string> & arguments) {
    std::string text = program;
    for (const auto & argument : arguments) text += " " + argument;
    return text;
}

// A bare file name has no parent, so there is nothing to create.
void create_parent(const fs::path & path) {
    if (path.has_parent_path()) make_output_folder(path.parent_path(), "workflow output", path);
}

// Runs the program with the arguments and returns its exit code (1 when a
// signal ended it).
int run_process(const std::string & program, const std::vector<std::string> & arguments) {
    // argv_text owns the characters that argv points to. It must be complete before the first
    // pointer is taken, because growing the vector can move its strings and leave the pointers
    // dangling. The null pointer marks the end of the list for the child.
    std::vector<std::string> argv_text;
    argv_text.push_back(program);
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv;
    for (auto & text : argv_text) argv.push_back(text.data());
    argv.push_back(nullptr);
    // The converter reads /dev/null, not our standard input: a converter that
    // polls its terminal for keys (ffmpeg does) would otherwise be stopped
    // by the terminal when the workflow runs as a background job, or eat
    // input meant for a host's pipe.
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    // The program is looked up in PATH when its name has no slash. The call returns the error
    // number itself instead of setting errno, hence strerror(spawned). Some systems report a
    // program that cannot be started as exit code 127 from the child instead, which the convert
    // step also treats as a failure.
    const int spawned = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        throw std::runtime_error("failed to launch process: " + format_process_args(program, arguments) + ": " +
                                 std::strerror(spawned));
    }
    int status = 0;
    bool told = false;
    for (;;) {
        // WUNTRACED makes waitpid return when the child is stopped as well as when it ends, which
        // is how the notice below becomes possible. EINTR means that a signal interrupted our
        // wait, not that the child ended, so the wait is repeated.
        if (::waitpid(pid, &status, WUNTRACED) < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            throw std::runtime_error("failed waiting for process: " + program + ": " + std::strerror(error));
        }
        if (!WIFSTOPPED(status)) break;
        // A child can be stopped and continued many times; the flag keeps the notice to one for
        // each run.
        if (!told) {
            std::cerr << "pemrik-host: " << program << " was stopped (signal " << WSTOPSIG(status)
                      << "); waiting for it to continue and end\n";
            told = true;
        }
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 1;
}

void print_step(const std::string & id, const char * key, const fs::path & path) {
    std::cout << "workflow_step=" << id << '\n' << key << '=' << printable_value(path.string()) << '\n';
}

engine::audio::WavData read_wav(const fs::path & path) {
    const rt::AudioBuffer buffer = corvel::cli::read_audio_buffer(path);
    return engine::audio::WavData{buffer.sample_rate, buffer.channels, buffer.samples};
}

// The second check is needed because the first one sees a double: 1e39 is finite there but above
// the largest float, about 3.4e38, and turns into infinity when narrowed.
float finite_f32(const json::Value & object, const std::string & key, float fallback) {
    const float value = float(workflow_number(object, key, fallback));
    if (!std::isfinite(value)) throw std::runtime_error("workflow field must be a finite number: " + key);
    return value;
}

}  // namespace

// Builds an ffmpeg command line, so whatever program audio_converter names has to understand the
// same options. The path variable is set only after exit code 0; after a failure a later step
// finds no variable from this one.
void run_convert_audio_step(const json::Value & step, const WorkflowRunOptions & options, WorkflowContext & context) {
    const std::string id = workflow_string(step, "id");
    const fs::path input = resolve_workflow_path(workflow_string(step, "input"), context);
    const fs::path output = resolve_workflow_path(workflow_string(step, "output"), context);
    // The converter opens the output file itself, and ffmpeg does not create missing folders.
    create_parent(output);
    const int32_t sample_rate = workflow_int32(step, "sample_rate", 48000);
    const int32_t channels = workflow_int32(step, "channels", 2);
    if (sample_rate < 1 || channels < 1) {
        throw std::runtime_error("convert_audio step requires positive sample_rate and channels");
    }
    // With -y an existing output is overwritten without a question, which could not be answered
    // anyway because the converter's input is /dev/null.
    std::vector<std::string> arguments = {"-y", "-hide_banner", "-loglevel", "error"};
    // Both time options must stand before -i: there ffmpeg applies them to the input, seeking to
    // the start and limiting how much is read. A start of 1.5 and a duration of 2 give "-ss
    // 1.500000 -t 2.000000 -i". A missing field leaves its option out, so the file is read from
    // its beginning or to its end.
    if (present(step, "start_seconds")) {
        arguments.push_back("-ss");
        arguments.push_back(fixed6(workflow_number(step, "start_seconds", 0.0)));
    }
    if (present(step, "duration_seconds")) {
        const double duration = workflow_number(step, "duration_seconds", 0.0);
        if (!(duration > 0.0)) throw std::runtime_error("convert_audio duration_seconds must be positive");
        arguments.push_back("-t");
        arguments.push_back(fixed6(duration));
    }
    arguments.insert(arguments.end(), {"-i", input.string(), "-ac", std::to_string(channels), "-ar",
                                       std::to_string(sample_rate), output.string()});
    if (run_process(options.audio_converter, arguments) != 0) {
        throw std::runtime_error("convert_audio step failed: " + id);
    }
    context.variables[id + ".audio_path"] = output.string();
    print_step(id, "audio_path", output);
}

// The inputs are read into memory in list order before mixing starts. That order matters, because
// the first one sets the shape of the result.
void run_mix_audio_step(const json::Value & step, WorkflowContext & context) {
    const std::string id = workflow_string(step, "id");
    const json::Value * list = present(step, "inputs");
    if (list == nullptr || !list->is_array()) throw std::runtime_error("mix_audio step requires inputs array: " + id);
    std::vector<engine::audio::AudioMixInput> inputs;
    for (const auto & entry : list->as_array()) {
        engine::audio::AudioMixInput input;
        input.audio = read_wav(resolve_workflow_path(workflow_string(entry, "path"), context));
        input.gain = finite_f32(entry, "gain", 1.0f);
        // The activity settings are read only together with activity_ref. Without it they keep the
        // defaults of AudioMixInput, and values given for them in the entry are ignored.
        if (auto reference = workflow_optional_path(entry, "activity_ref", context)) {
            input.activity_ref = read_wav(*reference);
            input.activity_threshold_dbfs = finite_f32(entry, "activity_threshold_dbfs", -40.0f);
            input.activity_window_seconds = workflow_number(entry, "activity_window_seconds", 0.1);
            input.activity_margin_seconds = workflow_number(entry, "activity_margin_seconds", 0.35);
            input.activity_fade_seconds = workflow_number(entry, "activity_fade_seconds", 0.03);
        }
        inputs.push_back(std::move(input));
    }
    // On by default; a step has to say false to turn it off.
    const bool normalize_peak = workflow_optional_bool(step, "normalize_peak", true);
    const engine::audio::AudioBuffer mixed = engine::audio::mix_audio_to_reference_shape(inputs, normalize_peak);
    const fs::path output = resolve_workflow_path(workflow_string(step, "output"), context);
    // The mixer returns the audio library's own buffer type, so its fields are put into the
    // runtime buffer that the writer takes.
    write_runtime_audio(output, rt::AudioBuffer{mixed.sample_rate, mixed.channels, mixed.samples});
    context.variables[id + ".audio_path"] = output.string();
    print_step(id, "audio_path", output);
}

void run_format_subtitles_step(const json::Value & step, WorkflowContext & context) {
    const std::string id = workflow_string(step, "id");
    if (workflow_string(step, "format") != "srt") {
        throw std::runtime_error("format_subtitles currently supports only format=srt: " + id);
    }
    const fs::path words_path = resolve_workflow_path(workflow_string(step, "words"), context);
    const fs::path output = resolve_workflow_path(workflow_string(step, "output"), context);
    // Word times are sample positions and mean nothing without a rate: start_sample 24000 is 1.5 s
    // at 16000 Hz but 0.5 s at 48000 Hz. The field therefore has no default, and the 0 passed as
    // fallback below is not reached.
    if (present(step, "sample_rate") == nullptr) throw std::runtime_error("format_subtitles requires sample_rate: " + id);
    engine::text::SubtitleFormatOptions options;
    options.sample_rate = workflow_int32(step, "sample_rate", 0);
    // The fallbacks are the values options already holds, so the defaults are kept in
    // SubtitleFormatOptions alone.
    options.max_chars_per_line = workflow_int32(step, "max_chars_per_line", options.max_chars_per_line);
    options.max_lines = workflow_int32(step, "max_lines", options.max_lines);
    options.max_block_seconds = workflow_number(step, "max_block_seconds", options.max_block_seconds);
    options.max_gap_seconds = workflow_number(step, "max_gap_seconds", options.max_gap_seconds);

    // The file is named by the "words" field, which can be the "words_path" variable of an earlier
    // model step. It must hold an array of objects with start_sample, end_sample and word;
    // confidence may be missing or null.
    const json::Value root = json::parse(
        read_bounded_batch_file(words_path, "word timestamp input", "failed to open text file: "));
    if (!root.is_array()) {
        throw std::runtime_error("word timestamp input must be a JSON array: " + words_path.string());
    }
    std::vector<rt::WordTimestamp> words;
    for (const auto & element : root.as_array()) {
        rt::WordTimestamp word;
        word.start_sample = element.require("start_sample").as_i64();
        word.end_sample = element.require("end_sample").as_i64();
        word.word = element.require("word").as_string();
        if (const json::Value * confidence = present(element, "confidence")) word.confidence = confidence->as_f32();
        words.push_back(std::move(word));
    }
    const std::string srt = engine::text::format_srt(words, options);
    write_text_file_checked(output, srt, "subtitle output");
    // The variable ends in "srt_path" while the printed key is "srt_out", so a later step has to
    // write "${<id>.srt_path}". In the convert and mix steps both names are "audio_path".
    context.variables[id + ".srt_path"] = output.string();
    print_step(id, "srt_out", output);
}

}  // namespace corvel::app::workflow
