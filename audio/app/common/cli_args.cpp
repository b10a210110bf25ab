// The lookups scan argv directly; the two name sets remember what any part
// of the program asked about, so the unasked-option scan can tell a value
// option (skip it and its value) from a flag (skip only the name).
#include "cli_args.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <sstream>
#include <iostream>
#include <map>
#include <set>
#include <stdexcept>

#include "closest.h"

namespace corvel::cli {
namespace {

using runtime::closest_name;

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

// The option asked about that lies nearest to `typed`.
std::optional<std::string> closest_known_option(const std::string & typed) {
    std::optional<std::string> value = closest_name(typed, value_option_names());
    std::optional<std::string> flag = closest_name(typed, flag_option_names());
    if (!value || !flag) return value ? value : flag;
    const size_t dv = runtime::name_edit_distance(typed, *value), df = runtime::name_edit_distance(typed, *flag);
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
        // an option of the program this road does not read was meant as typed
        if (option_table().count(option) != 0) continue;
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
            throw UsageError("expected " + name + " key=value, got: " + value);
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

int64_t parse_integer_value(const std::string & name, const std::string & text, int64_t min, int64_t max) {
    const std::string range = std::to_string(min) + " to " + std::to_string(max);
    // digits with an optional sign and nothing else: the standard
    // conversions skip blanks and stop at the first stray character
    const size_t digits_at = !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
    const bool digits = text.size() > digits_at &&
                        std::all_of(text.begin() + digits_at, text.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits) throw UsageError(name + " '" + text + "' is not an integer (expected " + range + ")");
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data() + (text[0] == '+' ? 1 : 0), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < min || value > max) {
        throw UsageError(name + " " + text + " is outside " + range);
    }
    return value;
}

double parse_number_value(const std::string & name, const std::string & text, double min, double max) {
    const auto shown = [](double v) {
        if (std::fabs(v) < 1e15 && v == std::trunc(v)) return std::to_string(int64_t(v));
        std::ostringstream out;
        out << v;
        return out.str();
    };
    const std::string range = std::isinf(max) && std::isinf(min) ? "a finite number"
                                                                  : shown(min) + " to " + shown(max);
    double value = 0.0;
    // one sign at most: from_chars takes no "+", so "+-1" would pass as -1
    const bool plus = !text.empty() && text[0] == '+' && (text.size() < 2 || (text[1] != '-' && text[1] != '+'));
    const char * first = text.data() + (plus ? 1 : 0);
    const auto [end, error] = std::from_chars(first, text.data() + text.size(), value);
    const bool whole = !text.empty() && end == text.data() + text.size() && error != std::errc::invalid_argument;
    // "inf" and "nan" parse, but name no amount
    if (!whole || (error == std::errc() && !std::isfinite(value))) {
        throw UsageError(name + " '" + text + "' is not a number (expected " + range + ")");
    }
    if (error != std::errc() || value < min || value > max) throw UsageError(name + " " + text + " is outside " + range);
    return value;
}

int parse_int_arg(int argc, char ** argv, const std::string & name, int fallback, int min, int max) {
    auto value = find_arg(argc, argv, name);
    return value ? static_cast<int>(parse_integer_value(name, *value, min, max)) : fallback;
}

std::optional<float> parse_optional_float_arg(int argc, char ** argv, const std::string & name, double min,
                                              double max) {
    auto value = find_arg(argc, argv, name);
    if (!value) {
        return std::nullopt;
    }
    // the range is at most the float's own, so the narrowing stays finite
    const double lo = std::max(min, -double(std::numeric_limits<float>::max()));
    const double hi = std::min(max, double(std::numeric_limits<float>::max()));
    return static_cast<float>(parse_number_value(name, *value, lo, hi));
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
    throw UsageError((unasked.size() == 1 ? "unknown option:" : "unknown options:") + with_suggestions(unasked));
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
        const auto known = table.find(arg);
        if (known != table.end()) {
            if (!known->second) continue;
            // the last word cannot be a value option's value: the road
            // would run as if the option were not there
            if (i + 1 >= argc) throw UsageError(arg + " needs a value; see --help");
            ++i;  // its value, whatever it looks like
            continue;
        }
        if (arg.size() < 2 || arg[0] != '-') {
            throw UsageError("unexpected argument '" + arg + "': every input is given through an option; see --help");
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
        throw UsageError(message);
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
    throw std::runtime_error("unsupported backend: " + name + " (expected cpu, cuda, hip, rocm, vulkan, metal or best)");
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
