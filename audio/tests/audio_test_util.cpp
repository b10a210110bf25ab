// Shared helpers of the audio engine's tests.
#include "audio_test_util.h"

#include "python_scripts.h"
#include "scratch_root.h"

#include <random>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include "table_fn.h"

namespace audio_test {

ScratchDir::ScratchDir() {
    const std::string dir = runtime_test::make_scratch_dir("audio_test");
    if (dir.empty()) {
        ADD_FAILURE() << "cannot make a scratch directory in " << runtime_test::scratch_root();
        return;
    }
    path_ = dir;
}

ScratchDir::~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) {
        std::filesystem::remove_all(path_, ec);
    }
}

void write_bytes(const std::filesystem::path & path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << "cannot write " << path;
}

std::string read_bytes(const std::filesystem::path & path) {
    std::ifstream in(path, std::ios::binary);
    // by the buffer's blocks: a character iterator, at the tests' -O0, took
    // a second over the song tests' megabytes of reference logits
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return std::move(bytes).str();
}

// A Python reference runs in a process forked from the program's script
// server, anything else through the shell.
std::string run_command(const std::string & command) {
    python_scripts::Run r = python_scripts::run_command(command);
    if (r.status == -1) {
        ADD_FAILURE() << "cannot run " << command;
        return std::move(r.out);
    }
    EXPECT_EQ(r.status, 0) << command;
    return std::move(r.out);
}

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        lines.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string to_hex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        out.push_back(digits[static_cast<unsigned char>(c) >> 4]);
        out.push_back(digits[static_cast<unsigned char>(c) & 15]);
    }
    return out;
}

std::vector<float> uniform_values(size_t n, uint32_t seed, float lo, float hi) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float> v(n);
    for (float & x : v) x = d(rng);
    return v;
}

std::string error_message(const runtime_test::table_fn<void()> & f) {
    try {
        f();
    } catch (const std::exception & e) {
        return e.what();
    }
    return "(no exception)";
}

FifoRescuer::FifoRescuer(std::filesystem::path fifo)
    : thread_([this, fifo = std::move(fifo)] {
          while (!stop_) {
              // Succeeds only while a reader has the FIFO open (or waits in
              // its open).
              const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
              if (fd >= 0) ::close(fd);
              std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
      }) {}

FifoRescuer::~FifoRescuer() {
    stop_ = true;
    thread_.join();
}

FifoReader::FifoReader(const std::filesystem::path & fifo)
    : fd_(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {
    if (fd_ < 0) {
        ADD_FAILURE() << "cannot open " << fifo << " for reading";
        return;
    }
    thread_ = std::thread([this] {
        bool connected = false;
        char chunk[65536];
        for (;;) {
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n > 0) {
                bytes_.append(chunk, size_t(n));
                connected = true;
            } else if (n == 0 && (connected || stop_)) {
                break;  // the writer closed, or none came
            } else if (n < 0 && errno != EAGAIN) {
                break;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    });
}

FifoReader::~FifoReader() {
    finish();
    if (fd_ >= 0) ::close(fd_);
}

std::string FifoReader::finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return bytes_;
}

std::filesystem::path device_node(const ScratchDir & dir, const std::string & name, unsigned major, unsigned minor) {
    const std::filesystem::path own = dir / name;
    if (::mknod(own.c_str(), S_IFCHR | 0666, makedev(major, minor)) == 0) return own;
    // Root without the right to make nodes could still replace the
    // system's node: it gets a link to it instead, which is all such a
    // writer would replace.
    if (::geteuid() == 0) {
        std::filesystem::create_symlink("/dev/" + name, own);
        return own;
    }
    return "/dev/" + name;
}

}  // namespace audio_test
