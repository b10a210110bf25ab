// What the audio engine's tests share: a scratch directory removed at the
// end of a test, whole-file reads and writes, and running a Python reference
// script with its standard output captured.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace audio_test {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir & operator=(const ScratchDir &) = delete;

    const std::filesystem::path & path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

void write_bytes(const std::filesystem::path & path, std::string_view bytes);
std::string read_bytes(const std::filesystem::path & path);

// Runs a shell command; fails the current test when it exits non-zero.
std::string run_command(const std::string & command);

// Lines of a text, without their line feeds; no empty last line.
std::vector<std::string> split_lines(std::string_view text);

std::string to_hex(std::string_view bytes);

// The message of the exception f throws, or "(no exception)".
std::string error_message(const std::function<void()> & f);

}  // namespace audio_test
