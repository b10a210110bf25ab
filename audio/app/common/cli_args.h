// Command-line lookups for pemrik-host. Options are not parsed up front:
// each caller looks up the option it needs, and every lookup records the
// name as known. When a run commits to work, require_known_args refuses any
// long option nobody asked about; on roads that end earlier, the unasked
// options are only reported as ignored when the process ends.
#pragma once

#include <cstdint>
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

// A command line the program cannot act on: a mistyped or misplaced
// option, a bad value, a missing one. The entry answers it in one
// "pemrik-host: " line with exit status 2, as the other programs do; every
// other failure is the job's, status 1.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Numbers are read whole: "12abc", "1e9" for an integer, " 3" and "0x10"
// are refused as the value they are, not read as their leading digits, and
// a number outside [min, max] is refused naming the range. Both throw
// UsageError: "--threads 'abc' is not an integer (expected 1 to 1024)",
// "--input-rate 2147483648 is outside 4000 to 768000".
int64_t parse_integer_value(const std::string & name, const std::string & text, int64_t min, int64_t max);
double parse_number_value(const std::string & name, const std::string & text, double min, double max);
int parse_int_arg(int argc, char ** argv, const std::string & name, int fallback, int min, int max);
std::optional<float> parse_optional_float_arg(int argc, char ** argv, const std::string & name, double min,
                                              double max);

void set_option(OptionMap & options, const std::string & key, const std::string & value);
void set_option_from_arg(int argc, char ** argv, const std::string & option_name, const std::string & key,
                         OptionMap & options);

void require_known_args(int argc, char ** argv);

// The command line judged against every option the program has, before
// any road reads it; throws UsageError for the first argument that is
// none of them ("unknown option '--tsk' (did you mean '--task'?)"), a
// value option with nothing after it ("--task needs a value"), and a word
// that is no option's value ("unexpected argument 'x'"). The values of
// value options are skipped, whatever they look like.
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
