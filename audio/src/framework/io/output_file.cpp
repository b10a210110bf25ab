// Output files; see output_file.h. The kind of target is looked up through
// links (stat), because what decides the road is the object the bytes
// would reach; a link is never the thing renamed over.
#include "framework/io/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace engine::io {

namespace fs = std::filesystem;

namespace {

// Bound on the links followed for a link to nothing, as the kernel's own.
constexpr int kMaxLinkHops = 40;

// The name a chain of links ends in when nothing exists there; empty when
// the chain is too long.
fs::path end_of_links(const fs::path & path) {
    fs::path at = path;
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        std::error_code ec;
        const fs::path next = fs::read_symlink(at, ec);
        if (ec) return at;
        at = next.is_absolute() ? next : at.parent_path() / next;
    }
    return {};
}

}  // namespace

OutputFileWords OutputFileWords::of(std::string_view label) {
    const std::string l(label);
    return {"failed to open " + l, "failed to write " + l, "failed to replace " + l};
}

OutputFile::OutputFile(const fs::path & path, OutputFileWords words, OutputFileOptions options)
    : path_(path), destination_(path), words_(std::move(words)) {
    if (!options.replace_entry) {
        struct stat st {};
        struct stat lst {};
        if (::stat(path.c_str(), &st) == 0) {
            if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) && open_through()) return;
            // A directory takes the road of a file: the rename refuses it
            // and nothing is left behind.
            if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
                std::error_code ec;
                const fs::path real = fs::canonical(path, ec);
                if (!ec) destination_ = real;
            }
        } else if (errno == ENOENT && ::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
            destination_ = end_of_links(path);
            if (destination_.empty()) fail(words_.open, ELOOP);
        }
    }
    open_temporary(options.mode);
}

OutputFile::~OutputFile() {
    fd_.close();
    if (!temp_.empty()) ::unlink(temp_.c_str());
}

// Opens a device or FIFO for writing in place; false when the path turned
// out to be a regular file after all (it changed since it was looked at).
bool OutputFile::open_through() {
    struct stat st {};
    const bool fifo = ::stat(path_.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
    // Non-blocking, so that a FIFO nobody reads fails at once instead of
    // waiting for a reader; writes block again once it is open.
    fd_ = FileDescriptor(::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd_) {
        const int error = errno;
        fail(words_.open, error, fifo && error == ENXIO ? "no process is reading the FIFO" : nullptr);
    }
    if (::fstat(fd_.get(), &st) == 0 && S_ISREG(st.st_mode)) {
        fd_.close();
        return false;
    }
    const int flags = ::fcntl(fd_.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd_.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) fail(words_.open, errno);
    through_ = true;
    return true;
}

// A new file beside the destination under a name no one else holds; it
// never follows a link, so it cannot be pointed at another file.
void OutputFile::open_temporary(unsigned mode) {
    static std::atomic<unsigned> counter{0};
    const fs::path dir = destination_.has_parent_path() ? destination_.parent_path() : fs::path(".");
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path temp = dir / ("." + destination_.filename().native() + ".tmp-" + std::to_string(::getpid()) +
                                     "-" + std::to_string(counter.fetch_add(1)));
        fd_ = FileDescriptor(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (fd_) {
            temp_ = temp;
            return;
        }
        if (errno != EEXIST) break;
    }
    fail(words_.open, errno);
}

void OutputFile::write(const void * data, size_t size) {
    const char * p = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd_.get(), p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail(words_.write, n < 0 ? errno : EIO);
        p += n;
        size -= static_cast<size_t>(n);
    }
}

void OutputFile::commit() {
    // A deferred write error (a full disk over a network file system)
    // surfaces at the close.
    if (!fd_.close()) fail(words_.write, errno);
    if (!temp_.empty()) {
        if (::rename(temp_.c_str(), destination_.c_str()) != 0) fail(words_.replace, errno);
        temp_.clear();
    }
}

void OutputFile::fail(const std::string & words, int error, const char * reason) {
    fd_.close();
    if (!temp_.empty()) {
        ::unlink(temp_.c_str());
        temp_.clear();
    }
    throw std::runtime_error(words + ": " + path_.native() + ": " + (reason ? reason : std::strerror(error)));
}

void write_output_file(const fs::path & path, std::string_view bytes, OutputFileWords words,
                       OutputFileOptions options) {
    OutputFile out(path, std::move(words), options);
    out.write(bytes);
    out.commit();
}

}  // namespace engine::io
