// The lookups scan argv directly; the two name sets remember what any part
// of the program asked about, so the unasked-option scan can tell a value
// option (skip it and its value) from a flag (skip only the name).
#include "cli_args.h"

#include <algorithm>
#include <iostream>
#include <map>
#include <set>
#include <stdexcept>

namespace corvel::cli {
namespace {

std::set<std::string> & value_option_names() {
    static std::set<std::string> names;
    return names;
}

std::set<std::string> & flag_option_names() {
    static std::set<std::string> names;
    return names;
}

bool & strict_check_ran() {
    static bool ran = false;
    return ran;
}

// Every option pemrik-host has, and whether it takes a value: the lookups
// below judge a command line against the options a road asked about, this
// table against the program as a whole, so that a mistyped option is
// refused before any work rather than after a model load. Options that no
// road of this build reads but that the usage lists stay here too: they
// exist, and are refused as unknown only where a road commits to work.
const std::map<std::string, bool> & option_table() {
    static const std::map<std::string, bool> table = [] {
        std::map<std::string, bool> t;
        for (const char * flag : {"--help", "-h", "--inspect", "--json", "--list-devices", "--list-loaders",
                                  "--list-pipelines", "--log", "--metrics", "--version"}) {
            t[flag] = false;
        }
        for (const char * value :
             {"--audio", "--audio-converter", "--backend", "--batch-audio-dir", "--batch-audio-role",
              "--batch-manifest-out", "--batch-merge-audio", "--batch-text-dir", "--batch-text-file", "--config",
              "--device", "--emotion", "--energy-scale", "--family", "--input-channels", "--input-format",
              "--input-rate", "--language", "--load-option", "--log-file", "--max-text-length", "--mode", "--model",
              "--model-spec-override", "--out", "--out-dir", "--out-format", "--pipeline", "--pitch-shift",
              "--registry-config", "--request-option", "--request-sequence", "--segments-out", "--session-option",
              "--speaking-rate", "--style-language", "--style-tag", "--task", "--text", "--text-out", "--threads",
              "--turns-out", "--vad-chunk-max-seconds", "--vad-chunk-merge-gap-seconds",
              "--vad-chunk-padding-seconds", "--vad-chunks-out", "--voice-id", "--voice-ref", "--voice-state-out",
              "--weight", "--words-out", "--workflow-input",
              // the request options passed through by name
              "--task-route", "--source-audio", "--target-voice", "--prosody-ref", "--style-ref", "--target-text",
              "--style-ref-text", "--lyrics", "--track-name", "--speaker", "--duration-seconds", "--repaint-start",
              "--repaint-end", "--repaint-mode", "--repaint-strength", "--seed", "--max-tokens", "--max-steps",
              "--temperature", "--top-k", "--top-p", "--repetition-penalty", "--do-sample", "--num-beams",
              "--guidance-scale", "--num-inference-steps", "--text-chunk-size", "--text-chunk-mode",
              "--audio-chunk-seconds", "--audio-chunk-mode", "--use-prosody-code", "--predict-target-prosody",
              "--use-pitch-shift", "--source-shift-steps", "--prosody-shift-steps", "--style-shift-steps",
              "--target-duration-seconds", "--reference-duration-seconds", "--reference-text", "--instruct"}) {
            t[value] = true;
        }
        return t;
    }();
    return table;
}

std::vector<std::string> unasked_options(int argc, char ** argv) {
    std::vector<std::string> unasked;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.size() <= 2 || arg.compare(0, 2, "--") != 0) {
            continue;
        }
        if (value_option_names().count(arg) != 0) {
            ++i;
            continue;
        }
        if (flag_option_names().count(arg) == 0) {
            unasked.push_back(arg);
            // an option of the program that this road never read still
            // takes its value: the value is not an option of its own
            const auto known = option_table().find(arg);
            if (known != option_table().end() && known->second) ++i;
        }
    }
    return unasked;
}

// Edits (insertions, deletions, substitutions, swaps of neighbours) that
// turn a into b: a typed option is usually one or two of them away.
size_t edit_distance(const std::string & a, const std::string & b) {
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1] ? 1 : 0)});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

// The name among `candidates` that lies nearest to `typed`, when it is
// near enough to be the likely intent (a third of its length in edits, at
// least two); the first in name order wins a tie.
template <typename Names>
std::optional<std::string> closest_name(const std::string & typed, const Names & candidates) {
    std::optional<std::string> best;
    size_t best_distance = std::max<size_t>(2, typed.size() / 3) + 1;
    for (const std::string & name : candidates) {
        const size_t distance = edit_distance(typed, name);
        if (distance < best_distance || (distance == best_distance && best && name < *best)) {
            best = name;
            best_distance = distance;
        }
    }
    return best;
}

// The option asked about that lies nearest to `typed`.
std::optional<std::string> closest_known_option(const std::string & typed) {
    std::optional<std::string> value = closest_name(typed, value_option_names());
    std::optional<std::string> flag = closest_name(typed, flag_option_names());
    if (!value || !flag) return value ? value : flag;
    const size_t dv = edit_distance(typed, *value), df = edit_distance(typed, *flag);
    return dv < df || (dv == df && *value < *flag) ? value : flag;
}

// The options named, each followed by the known option it most likely
// meant: " --bogus (did you mean '--bogs'?)".
std::string with_suggestions(const std::vector<std::string> & options) {
    std::string text;
    for (const auto & option : options) {
        text += " " + option;
    }
    std::vector<std::string> hints;
    for (const auto & option : options) {
        if (auto near = closest_known_option(option)) {
            hints.push_back(options.size() == 1 ? "'" + *near + "'" : "'" + *near + "' for " + option);
        }
    }
    for (size_t i = 0; i < hints.size(); ++i) {
        text += (i == 0 ? " (did you mean " : ", ") + hints[i];
    }
    return hints.empty() ? text : text + "?)";
}

}  // namespace

std::optional<std::string> find_arg(int argc, char ** argv, const std::string & name) {
    value_option_names().insert(name);
    for (int i = 1; i + 1 < argc; ++i) {
        if (name == argv[i]) {
            return std::string(argv[i + 1]);
        }
    }
    return std::nullopt;
}

bool has_arg(int argc, char ** argv, const std::string & name) {
    flag_option_names().insert(name);
    for (int i = 1; i < argc; ++i) {
        if (name == argv[i]) {
            return true;
        }
    }
    return false;
}

std::vector<std::string> collect_args(int argc, char ** argv, const std::string & name) {
    value_option_names().insert(name);
    std::vector<std::string> values;
    for (int i = 1; i + 1 < argc; ++i) {
        if (name == argv[i]) {
            values.emplace_back(argv[i + 1]);
        }
    }
    return values;
}

OptionMap collect_key_value_args(int argc, char ** argv, const std::string & name) {
    OptionMap options;
    for (const std::string & value : collect_args(argc, argv, name)) {
        const size_t eq = value.find('=');
        if (eq == std::string::npos || eq == 0 || eq + 1 == value.size()) {
            throw std::runtime_error("expected " + name + " key=value, got: " + value);
        }
        options[value.substr(0, eq)] = value.substr(eq + 1);
    }
    return options;
}

std::optional<std::filesystem::path> optional_path_arg(int argc, char ** argv, const std::string & name) {
    auto value = find_arg(argc, argv, name);
    if (!value) {
        return std::nullopt;
    }
    return std::filesystem::path(*value);
}

int parse_int_arg(int argc, char ** argv, const std::string & name, int fallback) {
    auto value = find_arg(argc, argv, name);
    return value ? std::stoi(*value) : fallback;
}

std::optional<float> parse_optional_float_arg(int argc, char ** argv, const std::string & name) {
    auto value = find_arg(argc, argv, name);
    if (!value) {
        return std::nullopt;
    }
    return std::stof(*value);
}

void set_option(OptionMap & options, const std::string & key, const std::string & value) {
    auto [it, inserted] = options.emplace(key, value);
    if (!inserted && it->second != value) {
        throw std::runtime_error("conflicting request option value for " + key);
    }
}

void set_option_from_arg(int argc, char ** argv, const std::string & option_name, const std::string & key,
                         OptionMap & options) {
    if (auto value = find_arg(argc, argv, option_name)) {
        set_option(options, key, *value);
    }
}

void require_known_args(int argc, char ** argv) {
    strict_check_ran() = true;
    const auto unasked = unasked_options(argc, argv);
    if (unasked.empty()) {
        return;
    }
    throw std::runtime_error((unasked.size() == 1 ? "unknown option:" : "unknown options:") +
                             with_suggestions(unasked));
}

void warn_ignored_args(int argc, char ** argv) {
    if (strict_check_ran()) {
        return;
    }
    const auto unasked = unasked_options(argc, argv);
    if (unasked.empty()) {
        return;
    }
    std::cerr << (unasked.size() == 1 ? "pemrik-host warning: ignored option:" : "pemrik-host warning: ignored options:")
              << with_suggestions(unasked) << '\n';
}

void refuse_unknown_options(int argc, char ** argv) {
    const auto & table = option_table();
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.size() < 2 || arg[0] != '-') continue;
        const auto known = table.find(arg);
        if (known != table.end()) {
            if (known->second) ++i;  // its value, whatever it looks like
            continue;
        }
        // ("-h" is never offered: a two-character name lies near any short
        // slip, "--" or "-x", without being what it meant)
        std::vector<std::string> long_names;
        for (const auto & entry : table) {
            if (entry.first.size() > 2) long_names.push_back(entry.first);
        }
        std::string message = "unknown option '" + arg + "'";
        if (auto near = closest_name(arg, long_names)) {
            message += " (did you mean '" + *near + "'?)";
        } else {
            message += "; pemrik-host --help lists the options";
        }
        throw UnknownOptionError(message);
    }
}

std::vector<std::string> looked_up_options_missing_from_table() {
    const auto & table = option_table();
    std::vector<std::string> missing;
    for (const auto & [names, takes_value] :
         {std::pair{&value_option_names(), true}, std::pair{&flag_option_names(), false}}) {
        for (const auto & name : *names) {
            const auto known = table.find(name);
            if (known == table.end() || known->second != takes_value) missing.push_back(name);
        }
    }
    return missing;
}

engine::core::BackendType parse_backend(const std::string & name) {
    using engine::core::BackendType;
    if (name == "cpu") return BackendType::cpu;
    if (name == "cuda") return BackendType::cuda;
    if (name == "hip" || name == "rocm") return BackendType::hip;
    if (name == "vulkan") return BackendType::vulkan;
    if (name == "metal") return BackendType::metal;
    if (name == "best") return BackendType::best;
    throw std::runtime_error("unsupported backend: " + name);
}

engine::audio::WavSampleFormat parse_wav_sample_format(const std::string & name) {
    using engine::audio::WavSampleFormat;
    if (name == "pcm16") return WavSampleFormat::pcm16;
    if (name == "pcm24") return WavSampleFormat::pcm24;
    if (name == "float32") return WavSampleFormat::float32;
    throw std::runtime_error("unsupported --out-format: " + name + " (expected pcm16, pcm24, or float32)");
}

engine::audio::WavWriteOptions wav_write_options_from_cli(int argc, char ** argv) {
    engine::audio::WavWriteOptions options;
    if (auto format = find_arg(argc, argv, "--out-format")) {
        options.sample_format = parse_wav_sample_format(*format);
    }
    return options;
}

void reset_known_args_for_testing() {
    value_option_names().clear();
    flag_option_names().clear();
    strict_check_ran() = false;
}

}  // namespace corvel::cli
