// File helpers. Status queries use the error-code forms so that a dangling
// link or an unreadable path answers false instead of throwing.
#include "framework/io/filesystem.h"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace engine::io {

namespace fs = std::filesystem;

bool is_existing_directory(const fs::path & path) {
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    return !ec && fs::is_directory(st);
}

bool is_existing_file(const fs::path & path) {
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    return !ec && fs::is_regular_file(st);
}

fs::path require_directory(const fs::path & path, std::string_view label) {
    if (!is_existing_directory(path)) {
        throw std::runtime_error("missing " + std::string(label) + " directory: " + path.native());
    }
    return fs::weakly_canonical(path);
}

fs::path require_file(const fs::path & path, std::string_view label) {
    if (!is_existing_file(path)) {
        throw std::runtime_error("missing " + std::string(label) + " file: " + path.native());
    }
    return fs::weakly_canonical(path);
}

namespace {

bool exists_as_file_or_directory(const fs::path & path) {
    return is_existing_file(path) || is_existing_directory(path);
}

}  // namespace

std::optional<fs::path> find_first_existing(const fs::path & root, const std::vector<std::string> & names) {
    for (const std::string & name : names) {
        const fs::path candidate = root / name;
        if (exists_as_file_or_directory(candidate)) {
            return fs::weakly_canonical(candidate);
        }
    }
    return std::nullopt;
}

std::vector<fs::path> collect_existing(const fs::path & root, const std::vector<std::string> & names) {
    std::vector<fs::path> found;
    found.reserve(names.size());
    for (const std::string & name : names) {
        const fs::path candidate = root / name;
        if (exists_as_file_or_directory(candidate)) {
            found.push_back(fs::weakly_canonical(candidate));
        }
    }
    return found;
}

std::string read_text_file(const fs::path & path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("failed to open text file: " + path.native());
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace engine::io
