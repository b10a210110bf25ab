// How the song family finds the files it is told about (sidecars, the
// vocabulary, a request's score, prefix and noise files): a path that
// names nothing is the caller's "missing" case; a path that names
// something other than a regular file (a FIFO, a device, a directory) is
// refused by the file's name at once rather than read or waited on.
#pragma once

#include <filesystem>
#include <string_view>

namespace engine::models::doz2 {

// True for a regular file, false when nothing is there; otherwise throws
// "<label> is not a regular file: <path>".
bool doz2_file_present(const std::filesystem::path & path, std::string_view label);

}  // namespace engine::models::doz2
