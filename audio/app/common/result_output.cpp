// Outputs are handled in a fixed order (single file, named audio, segments,
// turns, words, transcript, artifacts). Every file goes out through an
// output file (framework/io/output_file.h): a file is replaced only by the
// complete new one, so a reader never sees a half-written one, a link keeps
// pointing where it did, and a device or FIFO is written in place; a failed
// write fails the run instead of being reported as done.
#include "result_output.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "framework/io/json.h"
#include "framework/io/output_file.h"

namespace corvel::app {

namespace fs = std::filesystem;
namespace rt = engine::runtime;
using engine::io::json::stringify_string;

namespace {

// A bare name such as "out.wav" has no parent path, and then there is no directory to make. The
// full path is handed on only so that an error can name the output.
void create_parent(const fs::path & path, const std::string & what) {
    if (path.has_parent_path()) make_output_folder(path.parent_path(), what, path);
}

// Prepares a file output: its directory, and no stale "<name>.tmp" that an
// older writer may have left beside a file that is replaced. Nothing is
// removed beside a device or FIFO, which is written in place.
void prepare_output(const fs::path & path, const std::string & what) {
    create_parent(path, what);
    struct stat st {};
    // stat follows links, so a link to a device is treated as the device. When nothing exists at
    // the path yet, stat fails and the leftover is still looked for.
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return;
    // For out/a.wav the leftover is out/a.wav.tmp. Failing to remove it does not stop the output,
    // hence the error code that is not read.
    std::error_code ignored;
    fs::remove(path.parent_path() / (path.filename().string() + ".tmp"), ignored);
}

void write_bytes_file(const fs::path & path, std::string_view bytes, const std::string & what) {
    prepare_output(path, what);
    engine::io::write_output_file(path, bytes, engine::io::OutputFileWords::of(what));
}

// Default stream formatting keeps six significant digits, so a float 0.9 prints as 0.9 and not as
// its widened value 0.899999976. Infinity and NaN would print as words, which is why
// confidence_json filters them first.
std::string number(double value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

// A confidence that is not finite has no JSON number form.
std::string confidence_json(float value) { return std::isfinite(value) ? number(value) : "null"; }

// Adds no line breaks or spaces of its own, so the array can stand on one report line as well as
// in a file. "text" is left out when empty, so a consumer must not expect it in each segment.
std::string segments_to_json(const std::vector<rt::SpeechSegment> & segments) {
    std::string text = "[";
    for (size_t i = 0; i < segments.size(); ++i) {
        const auto & s = segments[i];
        if (i != 0) text += ',';
        text += "{\"start_sample\":" + std::to_string(s.start_sample) + ",\"end_sample\":" +
                std::to_string(s.end_sample) + ",\"confidence\":" + confidence_json(s.confidence);
        if (!s.text.empty()) text += ",\"text\":" + stringify_string(s.text);
        text += '}';
    }
    return text + "]";
}

// Laid out like the segments, with a speaker. "speaker_id" is written even when empty; only "text"
// is optional.
std::string turns_to_json(const std::vector<rt::SpeakerTurn> & turns) {
    std::string text = "[";
    for (size_t i = 0; i < turns.size(); ++i) {
        const auto & t = turns[i];
        if (i != 0) text += ',';
        text += "{\"start_sample\":" + std::to_string(t.start_sample) + ",\"end_sample\":" +
                std::to_string(t.end_sample) + ",\"speaker_id\":" + stringify_string(t.speaker_id) +
                ",\"confidence\":" + confidence_json(t.confidence);
        if (!t.text.empty()) text += ",\"text\":" + stringify_string(t.text);
        text += '}';
    }
    return text + "]";
}

std::string artifact_kind_name(rt::ArtifactKind kind) {
    // Indexed by the numeric value of the kind, so the order here must match rt::ArtifactKind, and
    // the bound 9 below must grow with the list. A value outside it gives "unknown" instead of
    // reading past the array.
    static const char * const names[] = {"speaker_embedding",    "style_embedding",   "prompt_embedding",
                                         "acoustic_tokens",      "midi",              "transcript_alignment",
                                         "diarization_state",    "vad_state",         "custom"};
    const auto index = static_cast<int32_t>(kind);
    return index >= 0 && index < 9 ? names[index] : "unknown";
}

// A JSON form for artifacts that are not written as raw bytes: identity, metadata and the payload
// as hex text, so binary content fits in a JSON string.
std::string artifact_wrapper_json(const rt::VoiceArtifact & artifact) {
    std::vector<std::pair<std::string, std::string>> meta(artifact.metadata.begin(), artifact.metadata.end());
    // Sorted by key so that the same artifact gives the same text whatever order the metadata
    // container yields.
    std::sort(meta.begin(), meta.end());
    std::string text = "{\"id\":" + stringify_string(artifact.id) + ",\"kind\":" +
                       stringify_string(artifact_kind_name(artifact.kind)) +
                       ",\"bytes\":" + std::to_string(artifact.payload.size()) + ",\"meta\":{";
    for (size_t i = 0; i < meta.size(); ++i) {
        if (i != 0) text += ',';
        text += stringify_string(meta[i].first) + ":" + stringify_string(meta[i].second);
    }
    text += "},\"payload_hex\":\"";
    static const char digits[] = "0123456789abcdef";
    // Two digits per byte, high half first: 0xaf becomes "af". The hex text is thus twice as long
    // as "bytes", which counts the payload itself.
    for (uint8_t byte : artifact.payload) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text + "\"}";
}

// Escapes nothing. Text that comes from a request or a model has to pass through printable_value
// or a JSON writer before it gets here, or it could break the line.
void print_line(const std::string & key, const std::string & value) {
    std::cout << key << '=' << value << '\n';
}

std::string path_text(const fs::path & path) { return printable_value(path.string()); }

void print_artifact_line(const rt::VoiceArtifact & artifact) {
    std::cout << "artifact=" << printable_value(artifact.id) << " kind=" << artifact_kind_name(artifact.kind)
              << " bytes=" << artifact.payload.size() << '\n';
}

// With a path the report line names the file, without one it carries the JSON itself, under a
// different key. The line is printed after the write, so a failed write leaves no line claiming
// the file.
void emit_json_output(const std::string & json, const OptionalPath & path, const char * file_key,
                      const char * inline_key, const std::string & what) {
    if (path) {
        write_text_file_checked(*path, json, what);
        print_line(file_key, path_text(*path));
    } else {
        print_line(inline_key, json);
    }
}

}  // namespace

// Keeps a usable name as it is, dots and spaces included: "drums.v2" stays. A name that could
// leave the folder or cannot be a file name is rewritten: "a/b" becomes "a_b", ".." becomes "__"
// and an empty one becomes "request".
std::string output_file_stem(const std::string & name) {
    const bool plain = !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
                       name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
    return plain ? name : safe_output_name(name);
}

// A folder that already exists is no error, so this may be called again for each file. The output
// argument only serves the message.
void make_output_folder(const fs::path & folder, const std::string & what, const fs::path & output) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) {
        throw std::runtime_error("failed to write " + what + ": " + output.string() + ": cannot make the folder " +
                                 folder.string() + ": " + error.message());
    }
}

void write_text_file_checked(const fs::path & path, const std::string & text, const std::string & what) {
    write_bytes_file(path, text, what);
}

// A voice-activity result without any output makes emit_task_result print nothing at all, which
// looks like a run that did not happen. The note goes to the given error stream, so the report
// lines on standard output stay unchanged.
void note_no_speech(std::ostream & err, engine::runtime::VoiceTaskKind task, const engine::runtime::TaskResult & result,
                    const std::string & what) {
    // only a result that holds nothing at all: a family whose voice-activity
    // result carries other outputs has reported those
    const bool empty = !result.audio && result.audio_outputs.empty() && !result.text_output &&
                       result.speech_segments.empty() && result.speaker_turns.empty() &&
                       result.word_timestamps.empty() && !result.artifact && result.artifacts.empty();
    if (task == engine::runtime::VoiceTaskKind::Vad && empty) {
        err << "pemrik-host: no speech found in " << printable_value(what) << '\n';
    }
}


// Works on bytes and tests ASCII ranges, so the locale has no influence. "my take.1" becomes
// "my_take_1", and a character of two UTF-8 bytes becomes two underscores. Dots go too, so the
// only extension is the one the caller appends.
std::string safe_output_name(const std::string & text) {
    std::string out;
    for (unsigned char c : text) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        out += keep ? static_cast<char>(c) : '_';
    }
    return out.empty() ? "request" : out;
}

// Each entry has the same four members; "word" is written even when empty.
std::string word_timestamps_to_json(const std::vector<rt::WordTimestamp> & words) {
    std::string text = "[";
    for (size_t i = 0; i < words.size(); ++i) {
        const auto & w = words[i];
        if (i != 0) text += ',';
        text += "{\"start_sample\":" + std::to_string(w.start_sample) + ",\"end_sample\":" +
                std::to_string(w.end_sample) + ",\"word\":" + stringify_string(w.word) +
                ",\"confidence\":" + confidence_json(w.confidence) + "}";
    }
    return text + "]";
}

// MIDI wins over any metadata. Otherwise the "extension" entry is used with or without its dot, so
// "npy" and ".npy" both give ".npy"; a missing or empty entry gives ".json".
std::string artifact_extension(const rt::VoiceArtifact & artifact) {
    if (artifact.kind == rt::ArtifactKind::Midi) return ".mid";
    auto it = artifact.metadata.find("extension");
    if (it == artifact.metadata.end() || it->second.empty()) return ".json";
    return it->second.front() == '.' ? it->second : "." + it->second;
}

void write_wav_output(const fs::path & path, const rt::AudioBuffer & audio,
                      const engine::audio::WavWriteOptions & wav_options) {
    // Runs first because the target directory has to exist before the WAV writer opens its file.
    prepare_output(path, "WAV output");
    engine::audio::write_wav(path, audio.sample_rate, audio.channels, audio.samples, wav_options);
}

void write_artifact_output(const fs::path & path, const rt::VoiceArtifact & artifact) {
    // The view is built with an explicit length, so zero bytes inside the payload are written like
    // any others.
    write_bytes_file(path,
                     std::string_view(reinterpret_cast<const char *>(artifact.payload.data()), artifact.payload.size()),
                     "artifact output");
}

// Each kind of output is handled on its own, so one result can fill several destinations: a single
// named audio goes to single_out and again into audio_outputs_dir. An exception ends the run of
// steps, while files written and lines printed before it remain.
void emit_task_result(const rt::TaskResult & result, const OptionalPath & single_out,
                      const OptionalPath & audio_outputs_dir, const OptionalPath & artifacts_dir,
                      const OptionalPath & segments_out, const OptionalPath & turns_out, const OptionalPath & words_out,
                      const engine::audio::WavWriteOptions & wav_options) {
    // The first match is taken: the main audio, then a lone named audio, then the artifact. A
    // result with none of these, such as a plain transcript, writes nothing here and raises no
    // error.
    if (single_out) {
        if (result.audio) {
            write_wav_output(*single_out, *result.audio, wav_options);
            print_line("audio_out", path_text(*single_out));
        } else if (!result.audio_outputs.empty()) {
            // Tested before anything is written; taking the first of several would silently drop
            // the rest.
            if (result.audio_outputs.size() != 1) {
                throw std::runtime_error("--out requires exactly one audio output");
            }
            write_wav_output(*single_out, result.audio_outputs.front().audio, wav_options);
            print_line("audio_out", path_text(*single_out));
        } else if (result.artifact) {
            write_artifact_output(*single_out, *result.artifact);
            print_line("artifact_out", path_text(*single_out));
        }
    }
    if (!result.audio_outputs.empty()) {
        if (audio_outputs_dir) {
            // Made once up front, so a folder that cannot be created is reported under its own
            // name rather than under the first file's.
            make_output_folder(*audio_outputs_dir, "audio outputs", *audio_outputs_dir);
            for (const auto & output : result.audio_outputs) {
                const fs::path path = *audio_outputs_dir / (output_file_stem(output.id) + ".wav");
                write_wav_output(path, output.audio, wav_options);
                print_line("audio_out[" + printable_value(output.id) + "]", path_text(path));
            }
        } else {
            // Without a folder the audio is only described: a count, then one line for each
            // output. "samples" counts over all channels, so one second of 48000 Hz stereo shows
            // 96000.
            print_line("audio_outputs", std::to_string(result.audio_outputs.size()));
            for (const auto & output : result.audio_outputs) {
                std::cout << "audio_output_id=" << printable_value(output.id)
                          << " sample_rate=" << output.audio.sample_rate << " channels=" << output.audio.channels
                          << " samples=" << output.audio.samples.size() << '\n';
            }
        }
    }
    // An empty list is skipped altogether: no line is printed, and a file already at segments_out
    // is neither replaced nor emptied. The turns and words below behave the same way.
    if (!result.speech_segments.empty()) {
        emit_json_output(segments_to_json(result.speech_segments), segments_out, "segments_out", "speech_segments",
                         "segments output");
    }
    if (!result.speaker_turns.empty()) {
        emit_json_output(turns_to_json(result.speaker_turns), turns_out, "turns_out", "speaker_turns", "turns output");
    }
    if (!result.word_timestamps.empty()) {
        emit_json_output(word_timestamps_to_json(result.word_timestamps), words_out, "words_out", "word_timestamps",
                         "words output");
    }
    // Escaped to stay on one line; write_text_output stores the same text unescaped.
    if (result.text_output) {
        print_line("text_output", printable_value(result.text_output->text));
    }
    // The single artifact is described in any case and written only when there is a folder. Its
    // payload goes out as raw bytes, never in the JSON wrapper that the list below may use.
    if (result.artifact) {
        print_artifact_line(*result.artifact);
        if (artifacts_dir) {
            make_output_folder(*artifacts_dir, "artifact output", *artifacts_dir);
            const fs::path path =
                *artifacts_dir / (safe_output_name(result.artifact->id) + artifact_extension(*result.artifact));
            write_artifact_output(path, *result.artifact);
            print_line("artifact_out[" + printable_value(result.artifact->id) + "]", path_text(path));
        }
    }
    if (!result.artifacts.empty()) {
        print_line("artifacts", std::to_string(result.artifacts.size()));
        for (const auto & artifact : result.artifacts) {
            // Printed before the folder test, so each artifact is reported even when none is
            // written.
            print_artifact_line(artifact);
            if (!artifacts_dir) continue;
            make_output_folder(*artifacts_dir, "artifact output", *artifacts_dir);
            const fs::path path = *artifacts_dir / (safe_output_name(artifact.id) + artifact_extension(artifact));
            auto mime = artifact.metadata.find("mime");
            // Raw bytes are for MIDI and for a stated type other than JSON, such as
            // application/octet-stream. The prefix test also takes "application/json;
            // charset=utf-8" as JSON. A missing or empty type is wrapped, since nothing then says
            // how to read the bytes.
            const bool raw = artifact.kind == rt::ArtifactKind::Midi ||
                             (mime != artifact.metadata.end() && !mime->second.empty() &&
                              mime->second.rfind("application/json", 0) != 0);
            if (raw) {
                write_artifact_output(path, artifact);
            } else {
                write_text_file_checked(path, artifact_wrapper_json(artifact) + "\n", "artifact output");
            }
            print_line("artifact_out[" + printable_value(artifact.id) + "]", path_text(path));
        }
    }
}

// Relates the run time to a length of audio, preferring what was produced over what was read.
// Several named outputs have no single length, so they fall back to the input like a result
// without audio.
void emit_task_metrics(const rt::TaskResult & result, const std::optional<AudioMetricsInfo> & input_info,
                       double wall_ms, const std::string & prefix) {
    // Printed before the early return below, so a run without any measurable audio still reports
    // its time.
    std::cout << prefix << ".wall_ms=" << wall_ms << '\n';
    std::optional<AudioMetricsInfo> measured;
    const char * source = "output";
    auto from_buffer = [](const rt::AudioBuffer & audio) {
        return AudioMetricsInfo{audio.sample_rate, audio.channels, static_cast<uint64_t>(audio.samples.size())};
    };
    if (result.audio) {
        measured = from_buffer(*result.audio);
    } else if (result.audio_outputs.size() == 1) {
        measured = from_buffer(result.audio_outputs.front().audio);
    } else if (input_info) {
        measured = input_info;
        source = "input";
    } else {
        return;
    }
    double duration_ms = 0.0;
    // Samples count over all channels, so 96000 samples at 48000 Hz in stereo are 1000 ms. A rate
    // or channel count below 1 leaves the duration at 0 and avoids the division.
    if (measured->sample_rate >= 1 && measured->channels >= 1) {
        duration_ms = static_cast<double>(measured->samples) * 1000.0 /
                      (static_cast<double>(measured->sample_rate) * static_cast<double>(measured->channels));
    }
    std::cout << prefix << ".audio_duration_ms=" << duration_ms << '\n';
    // A run of 500 ms for 1000 ms of audio gives an rtf of 0.5 and an x_realtime of 2. Each
    // division has its own guard, so with no duration both lines are missing, and with a wall time
    // of 0 only the second is.
    if (duration_ms > 0.0) {
        const double rtf = wall_ms / duration_ms;
        std::cout << prefix << ".rtf=" << rtf << '\n';
        if (rtf > 0.0) std::cout << prefix << ".x_realtime=" << 1.0 / rtf << '\n';
    }
    std::cout << prefix << ".audio_duration_source=" << source << '\n'
              << prefix << ".sample_rate=" << measured->sample_rate << '\n'
              << prefix << ".channels=" << measured->channels << '\n';
}

// Throws before a directory is made when there is no text, so a request that cannot be met leaves
// nothing behind.
void write_text_output(const rt::TaskResult & result, const fs::path & path, const std::string & key) {
    if (!result.text_output) {
        throw std::runtime_error("--text-out was requested but the task result has no text output");
    }
    create_parent(path, "text output");
    // The text is written as it is, line breaks included, with one newline added at the end; an
    // empty transcript therefore gives a file holding just that newline.
    engine::io::write_output_file(path, result.text_output->text + "\n", engine::io::OutputFileWords::of("text output"));
    print_line(key, path_text(path));
}

}  // namespace corvel::app
