// What the audio engine's tests share: a scratch directory removed at the
// end of a test, whole-file reads and writes, and running a Python reference
// script with its standard output captured.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>
#include "table_fn.h"

namespace audio_test {

// A fresh directory in the program's scratch folder, removed with
// everything in it.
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
std::string error_message(const runtime_test::table_fn<void()> & f);

// n seeded values drawn uniformly from [lo, hi).
std::vector<float> uniform_values(size_t n, uint32_t seed, float lo, float hi);

// While alive, opens the FIFO for writing and closes it again whenever a
// reader waits in its open, so that code which wrongly waits there reads an
// empty file and fails its test instead of hanging it.
class FifoRescuer {
public:
    explicit FifoRescuer(std::filesystem::path fifo);
    ~FifoRescuer();
    FifoRescuer(const FifoRescuer &) = delete;
    FifoRescuer & operator=(const FifoRescuer &) = delete;

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A reader of a FIFO, open from construction on, collecting what writers
// send. finish() returns the bytes once the writer has closed, or at once
// when none ever came.
class FifoReader {
public:
    explicit FifoReader(const std::filesystem::path & fifo);
    ~FifoReader();
    FifoReader(const FifoReader &) = delete;
    FifoReader & operator=(const FifoReader &) = delete;
    std::string finish();

private:
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::string bytes_;
    std::thread thread_;
};

// A character device for a test to name as an output: a node of the
// device made in dir where the process may make one (as root), so that a
// writer that wrongly replaces it replaces only the copy; else the
// system's own /dev/<name>, which such a writer cannot replace either
// (or, for root, a link to it in dir).
std::filesystem::path device_node(const ScratchDir & dir, const std::string & name, unsigned major, unsigned minor);

}  // namespace audio_test
