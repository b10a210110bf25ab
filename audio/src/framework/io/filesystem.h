// Existence tests, required paths and whole-file text reads shared by the
// whole engine. Tests follow symbolic links and never throw; the require
// forms throw one uniform message that names what was sought and the path
// exactly as the caller gave it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine::io {

bool is_existing_directory(const std::filesystem::path & path);
bool is_existing_file(const std::filesystem::path & path);

// Both return the weakly canonical form of the path; failures read
// "missing <label> directory: <path>" and "missing <label> file: <path>".
std::filesystem::path require_directory(const std::filesystem::path & path, std::string_view label);
std::filesystem::path require_file(const std::filesystem::path & path, std::string_view label);

// The first of root/name, in list order, that is a file or a directory.
std::optional<std::filesystem::path> find_first_existing(const std::filesystem::path & root,
                                                         const std::vector<std::string> & names);
// Every root/name that is a file or a directory, in list order.
std::vector<std::filesystem::path> collect_existing(const std::filesystem::path & root,
                                                    const std::vector<std::string> & names);

// The whole file, bytes as stored (no line-ending or encoding changes).
std::string read_text_file(const std::filesystem::path & path);

}  // namespace engine::io
