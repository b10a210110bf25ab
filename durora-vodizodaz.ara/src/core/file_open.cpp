// Non-blocking opens of named files; see file_open.h.
#include "core/file_open.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ext/stdio_filebuf.h>

int open_regular_file(const std::string & path, std::string * why) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (why != nullptr) {
            *why = strerror(errno);
        }
        return -1;
    }
    struct stat st;
    const bool  stated = fstat(fd, &st) == 0;
    if (!stated || !S_ISREG(st.st_mode)) {
        if (why != nullptr) {
            *why = !stated ? strerror(errno) : S_ISDIR(st.st_mode) ? strerror(EISDIR) : "not a regular file";
        }
        ::close(fd);
        return -1;
    }
    // Reads of a regular file never wait on O_NONBLOCK, but the readers may
    // hand the descriptor to code that expects a plain one.
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) {
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    return fd;
}

bool is_regular_file_openable(const std::string & path, std::string * why) {
    const int fd = open_regular_file(path, why);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

RegularFileStream::RegularFileStream() : std::istream(nullptr) {
    setstate(std::ios::failbit);
}

RegularFileStream::~RegularFileStream() {
    rdbuf(nullptr);
}

bool RegularFileStream::open(const std::string & path, std::string * why) {
    close();
    const int fd = open_regular_file(path, why);
    if (fd < 0) {
        return false;
    }
    // the buffer owns the descriptor and closes it
    auto buf = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(fd, std::ios::in | std::ios::binary);
    if (!buf->is_open()) {
        ::close(fd);
        if (why != nullptr) {
            *why = "cannot attach a stream";
        }
        return false;
    }
    buf_ = std::move(buf);
    rdbuf(buf_.get());
    clear();
    return true;
}

void RegularFileStream::close() {
    rdbuf(nullptr);
    buf_.reset();
    setstate(std::ios::failbit);
}
