// Where the benchmarks keep what they write: generated models in one cache
// folder of their own, reused from run to run, and a scratch folder per run
// for what a benchmark writes as its work (state files, saved models).
//
// The cache is a folder "runtime-bench-<uid>" in the system's temporary
// folder (TMPDIR when set), made with only its owner's permissions and
// refused when it is a link or another user's. A cached file is named by
// its content: a stem and a key that changes with whatever would make the
// file differently. It is written under a temporary name of its own and
// renamed into place, so that a run that starts while another writes the
// same file never reads half of it, and a killed run leaves no file that a
// later run would take for a whole one. Compiled once (the library
// bench_files) for every benchmark program.
#pragma once

#include <functional>
#include <string>

// The cache folder, made on first use; ends the program, naming the folder
// and the reason, when it cannot be made or is not the user's own.
const std::string & bench_cache_dir();

// The path of "<stem>-<key><ext>" in the cache folder, made first by
// write(temporary path) when it is not there yet; ends the program, naming
// the file, when write returns false or the file cannot be put in place.
// The temporary is an empty file; a writer that makes a folder removes it
// and makes a folder of that name (a folder another run puts in place
// first is kept, and this one's dropped).
std::string bench_cached_file(const std::string & stem, const std::string & key, const std::string & ext,
                              const std::function<bool(const std::string &)> & write);

// A folder of this run's own in the cache folder, removed with what it
// holds when the program ends.
const std::string & bench_scratch_dir();

// A key of sixteen hexadecimal digits for a text (parameters spelt out by
// a benchmark that writes something other than a generated model).
std::string bench_key(const std::string & text);
