// Command-line lookups for pemrik-host. Options are not parsed up front:
// each caller looks up the option it needs, and every lookup records the
// name as known. When a run commits to work, require_known_args refuses any
// long option nobody asked about; on roads that end earlier, the unasked
// options are only reported as ignored when the process ends.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "framework/audio/wav.h"
#include "framework/core/backend.h"

namespace corvel::cli {

using OptionMap = std::unordered_map<std::string, std::string>;

std::optional<std::string> find_arg(int argc, char ** argv, const std::string & name);
bool has_arg(int argc, char ** argv, const std::string & name);
std::vector<std::string> collect_args(int argc, char ** argv, const std::string & name);
OptionMap collect_key_value_args(int argc, char ** argv, const std::string & name);
std::optional<std::filesystem::path> optional_path_arg(int argc, char ** argv, const std::string & name);
int parse_int_arg(int argc, char ** argv, const std::string & name, int fallback);
std::optional<float> parse_optional_float_arg(int argc, char ** argv, const std::string & name);

void set_option(OptionMap & options, const std::string & key, const std::string & value);
void set_option_from_arg(int argc, char ** argv, const std::string & option_name, const std::string & key,
                         OptionMap & options);

void require_known_args(int argc, char ** argv);

// An argument that begins with "-" and is no option of pemrik-host at all
// (the values of value options are skipped, whatever they look like).
struct UnknownOptionError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// Throws UnknownOptionError for the first such argument: "unknown option
// '--tsk' (did you mean '--task'?)".
void refuse_unknown_options(int argc, char ** argv);
// The names looked up so far that the option table lacks, or lists with the
// other kind (flag or value); for tests that keep the table whole.
std::vector<std::string> looked_up_options_missing_from_table();
void warn_ignored_args(int argc, char ** argv);

engine::core::BackendType parse_backend(const std::string & name);
engine::audio::WavSampleFormat parse_wav_sample_format(const std::string & name);
engine::audio::WavWriteOptions wav_write_options_from_cli(int argc, char ** argv);

// Forgets every looked-up name and the strict-check mark; for tests that
// run several command lines in one process.
void reset_known_args_for_testing();

}  // namespace corvel::cli
