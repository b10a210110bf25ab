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
    std::string message = unasked.size() == 1 ? "unknown option:" : "unknown options:";
    for (const auto & option : unasked) {
        message += " " + option;
    }
    throw std::runtime_error(message);
}

void warn_ignored_args(int argc, char ** argv) {
    if (strict_check_ran()) {
        return;
    }
    const auto unasked = unasked_options(argc, argv);
    if (unasked.empty()) {
        return;
    }
    std::string line = unasked.size() == 1 ? "pemrik_cli warning: ignored option:" : "pemrik_cli warning: ignored options:";
    for (const auto & option : unasked) {
        line += " " + option;
    }
    std::cerr << line << '\n';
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
