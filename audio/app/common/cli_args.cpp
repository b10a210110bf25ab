// The lookups scan argv directly; the two name sets remember what any part
// of the program asked about, so the unasked-option scan can tell a value
// option (skip it and its value) from a flag (skip only the name).
#include "cli_args.h"

#include <algorithm>
#include <iostream>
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

// The option asked about that lies nearest to `typed`, when it is near
// enough to be the likely intent (a third of its length in edits, at
// least two); the first in name order wins a tie.
std::optional<std::string> closest_known_option(const std::string & typed) {
    std::optional<std::string> best;
    size_t best_distance = std::max<size_t>(2, typed.size() / 3) + 1;
    for (const auto * names : {&value_option_names(), &flag_option_names()}) {
        for (const auto & name : *names) {
            const size_t distance = edit_distance(typed, name);
            if (distance < best_distance || (distance == best_distance && best && name < *best)) {
                best = name;
                best_distance = distance;
            }
        }
    }
    return best;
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
    std::cerr << (unasked.size() == 1 ? "pemrik_cli warning: ignored option:" : "pemrik_cli warning: ignored options:")
              << with_suggestions(unasked) << '\n';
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
