// File helpers. Status queries use the error-code forms so that a dangling
// link or an unreadable path answers false instead of throwing. Reads go
// through descriptors opened without waiting and checked to be regular
// files: a plain open of a FIFO waits for a writer, and a device never
// ends.
#include "framework/io/filesystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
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

// The check has to come before weakly_canonical, which accepts paths that do not exist and so
// would not report a missing directory.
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

// FIFOs, sockets and devices count as absent here, so both searches below pass over them.
bool exists_as_file_or_directory(const fs::path & path) {
    return is_existing_file(path) || is_existing_directory(path);
}

}  // namespace

std::optional<fs::path> find_first_existing(const fs::path & root, const std::vector<std::string> & names) {
    for (const std::string & name : names) {
        // Joining with an absolute name discards root: "/m" joined with "/x/y" is "/x/y".
        const fs::path candidate = root / name;
        if (exists_as_file_or_directory(candidate)) {
            return fs::weakly_canonical(candidate);
        }
    }
    return std::nullopt;
}

// Names that do not exist are left out, so positions in the result need not match those in names.
// Two names that lead to the same target through a link give two equal entries.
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

FileDescriptor & FileDescriptor::operator=(FileDescriptor && other) noexcept {
    // Without this test, a self-assignment would close the descriptor and lose it.
    if (this != &other) {
        // The old descriptor is closed before fd_ is overwritten, or it would leak. An error from
        // that close is dropped; a caller who needs it calls close() first.
        close();
        fd_ = other.release();
    }
    return *this;
}

FileDescriptor::~FileDescriptor() { close(); }

// Hands ownership to the caller, who must close the result. The object is left empty, so its
// destructor does nothing.
int FileDescriptor::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

bool FileDescriptor::close() {
    if (fd_ < 0) return true;
    const int rc = ::close(fd_);
    // Cleared even when the close failed: the number may already be in use again, and a second
    // close could hit a descriptor opened elsewhere in the process. It also makes repeated calls
    // harmless.
    fd_ = -1;
    return rc == 0;
}

namespace {

[[noreturn]] void throw_not_regular(const fs::path & path, std::string_view label) {
    throw std::runtime_error(std::string(label) + " is not a regular file: " + path.native());
}

// pread that retries after a signal; -1 only for a real error.
ssize_t pread_all_or_less(int fd, char * dst, size_t size, off_t offset) {
    // A short count is returned as it is, and 0 means end of file. pread does not move the
    // descriptor's own position, so FileInputBuffer has to keep track of the offset itself.
    for (;;) {
        const ssize_t n = ::pread(fd, dst, size, offset);
        if (n >= 0 || errno != EINTR) return n;
    }
}

}  // namespace

FileDescriptor open_regular_file(const fs::path & path, std::string_view label) {
    // What is already known not to be a regular file is not opened at all:
    // opening some devices acts on them (a tape rewinds). The check after
    // the open covers a path that changes in between.
    struct stat st {};
    // A failing stat is not reported here; the open below then fails or succeeds on its own and
    // sets errno for the caller.
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) throw_not_regular(path, label);
    // Without O_NONBLOCK a FIFO's open waits for a writer; reads of a
    // regular file are not affected by the flag.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return fd;
    if (::fstat(fd.get(), &st) != 0) {
        // The close may overwrite errno, yet the caller reads the reason from errno once it sees
        // the empty descriptor.
        const int error = errno;
        fd.close();
        errno = error;
        return fd;
    }
    // The throw closes the descriptor through fd's destructor.
    if (!S_ISREG(st.st_mode)) throw_not_regular(path, label);
    return fd;
}

FileInputBuffer::FileInputBuffer(FileDescriptor fd) : fd_(std::move(fd)), buffer_(size_t(1) << 16) {
    // Starts with an empty get area, so the first read has to fetch. Throughout the class
    // buffer_start_ is the file offset of eback(), and the stream position is buffer_start_ +
    // (gptr() - eback()).
    setg(buffer_.data(), buffer_.data(), buffer_.data());
}

FileInputBuffer::int_type FileInputBuffer::underflow() {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    // The offset just past the buffered bytes: a full first buffer starting at 0 gives 65536.
    const off_type next = buffer_start_ + (egptr() - eback());
    const ssize_t n = pread_all_or_less(fd_.get(), buffer_.data(), buffer_.size(), off_t(next));
    // Updated even when nothing was read. The area is then empty at this offset, so the position
    // is kept and a later read tries the same place again.
    buffer_start_ = next;
    char * base = buffer_.data();
    // The clamp turns a failed read (-1) into an empty area instead of an end pointer before the
    // start.
    setg(base, base, base + std::max<ssize_t>(n, 0));
    // to_int_type keeps a 0xFF byte distinct from eof.
    return n > 0 ? traits_type::to_int_type(*base) : traits_type::eof();
}

// Drains the buffer first, then reads directly or refills. With 1000 bytes buffered and 200000
// wanted, 1000 are copied and the other 199000 are requested straight into dst. A short read just
// goes round the loop again.
std::streamsize FileInputBuffer::xsgetn(char * dst, std::streamsize count) {
    std::streamsize done = 0;
    while (done < count) {
        const std::streamsize buffered = egptr() - gptr();
        if (buffered > 0) {
            const std::streamsize n = std::min(buffered, count - done);
            std::memcpy(dst + done, gptr(), size_t(n));
            // gbump takes an int; n cannot exceed the 65536-byte buffer, so the cast loses
            // nothing.
            gbump(int(n));
            done += n;
            continue;
        }
        // Large reads (a WAV data chunk) go straight into the caller's
        // memory rather than through the buffer.
        const std::streamsize left = count - done;
        if (left >= std::streamsize(buffer_.size())) {
            const off_type at = buffer_start_ + (gptr() - eback());
            const ssize_t n = pread_all_or_less(fd_.get(), dst + done, size_t(left), off_t(at));
            if (n <= 0) break;
            // The direct read bypassed the buffer, so its start moves past those bytes and the
            // area is emptied. Otherwise the next read would start from an old offset.
            buffer_start_ = at + n;
            setg(buffer_.data(), buffer_.data(), buffer_.data());
            done += n;
            continue;
        }
        // Refills the buffer without consuming anything; the next round copies from it.
        if (traits_type::eq_int_type(underflow(), traits_type::eof())) break;
    }
    return done;
}

FileInputBuffer::pos_type FileInputBuffer::seekoff(off_type off, std::ios_base::seekdir dir,
                                                   std::ios_base::openmode which) {
    if ((which & std::ios_base::in) == 0) return pos_type(off_type(-1));
    off_type base = 0;
    if (dir == std::ios_base::cur) {
        base = buffer_start_ + (gptr() - eback());
    } else if (dir == std::ios_base::end) {
        struct stat st {};
        if (::fstat(fd_.get(), &st) != 0) return pos_type(off_type(-1));
        // The size is taken at the time of the call, so a file that has grown is measured anew.
        base = off_type(st.st_size);
    }
    // base is never negative, so only a positive off can overflow. That is tested by subtraction,
    // and the sum is formed only once it is known to fit.
    if ((off > 0 && base > std::numeric_limits<off_type>::max() - off) || base + off < 0) {
        return pos_type(off_type(-1));
    }
    const off_type target = base + off;
    const off_type buffered_end = buffer_start_ + (egptr() - eback());
    // A target inside the buffered range only moves the read pointer: with the buffer starting at
    // 65536, seeking to 70000 puts it at index 4464. The end itself is included, and the next read
    // continues from there.
    if (target >= buffer_start_ && target <= buffered_end) {
        setg(eback(), eback() + (target - buffer_start_), egptr());
    } else {
        // Nothing is read yet; the next underflow fetches from target.
        buffer_start_ = target;
        setg(buffer_.data(), buffer_.data(), buffer_.data());
    }
    return pos_type(target);
}

FileInputBuffer::pos_type FileInputBuffer::seekpos(pos_type pos, std::ios_base::openmode which) {
    return seekoff(off_type(pos), std::ios_base::beg, which);
}

namespace {

[[noreturn]] void throw_too_large(const fs::path & path, uint64_t max_bytes, std::string_view label) {
    throw std::runtime_error(std::string(label) + " is larger than " + std::to_string(max_bytes) +
                             " bytes: " + path.native());
}

// Reads to the end, refusing more than max_bytes: a file may grow after its
// size was checked.
std::string read_all(const FileDescriptor & fd, const fs::path & path, uint64_t max_bytes, std::string_view label) {
    std::string text;
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("failed to read text file: " + path.native() + ": " + std::strerror(errno));
        }
        // text.size() never exceeds max_bytes, so the subtraction cannot wrap, whereas a sum could
        // when the limit is the largest uint64_t. With a limit of 100 and 90 bytes held, a chunk
        // of 20 exceeds the remaining 10 and throws.
        if (uint64_t(n) > max_bytes - text.size()) throw_too_large(path, max_bytes, label);
        text.append(chunk, size_t(n));
    }
    return text;
}

}  // namespace

std::string read_text_file(const fs::path & path) {
    FileDescriptor fd = open_regular_file(path, "text file");
    if (!fd) {
        // Saved first, because building the message may change errno.
        const int error = errno;
        throw std::runtime_error("failed to open text file: " + path.native() + ": " + std::strerror(error));
    }
    return read_all(fd, path, std::numeric_limits<uint64_t>::max(), "text file");
}

void require_file_size_at_most(const FileDescriptor & fd, const fs::path & path, uint64_t max_bytes,
                               std::string_view label) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        throw std::runtime_error("failed to open " + std::string(label) + ": " + path.native());
    }
    // A file of exactly max_bytes is accepted, as in read_all.
    if (uint64_t(st.st_size) > max_bytes) throw_too_large(path, max_bytes, label);
}

std::string read_bounded_text_file(const fs::path & path, uint64_t max_bytes, std::string_view label) {
    FileDescriptor fd = open_regular_file(path, label);
    if (!fd) {
        const int error = errno;
        throw std::runtime_error("failed to open text file: " + path.native() + ": " + std::strerror(error));
    }
    // Refuses an oversized file before reading it; read_all applies the same limit again to the
    // bytes that actually arrive.
    require_file_size_at_most(fd, path, max_bytes, label);
    return read_all(fd, path, max_bytes, label);
}

}  // namespace engine::io
