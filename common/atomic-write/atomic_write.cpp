// Atomic replacement of a file: an unnamed temporary linked into place
// where the system allows it, else a marked, locked temporary renamed over
// the target; the folder forced to disk after either. See atomic_write.h.

#include "atomic_write.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <set>

namespace atomic_write {

namespace {

const char kMark[] = ".atomic-";  // between the target's name and six random characters

// When this process started, as the realtime clock gives it: a marked
// temporary older than this belongs to a writer that is gone or that holds
// its lock. (File times come from a coarser clock and may stand a few
// milliseconds behind; a temporary made in that moment by a live writer is
// still kept by its lock.)
const struct timespec g_process_start = [] {
    struct timespec t {};
    clock_gettime(CLOCK_REALTIME, &t);
    return t;
}();

bool older_than_process(const struct stat & st) {
    return st.st_mtim.tv_sec < g_process_start.tv_sec ||
           (st.st_mtim.tv_sec == g_process_start.tv_sec && st.st_mtim.tv_nsec < g_process_start.tv_nsec);
}

std::string random_suffix() {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static std::mutex mu;
    static unsigned   state = unsigned(getpid()) * 2654435761u ^ unsigned(g_process_start.tv_nsec);
    std::lock_guard<std::mutex> lock(mu);
    std::string s(6, 'x');
    for (char & c : s) {
        state = state * 1103515245u + 12345u;
        c     = alphabet[(state >> 16) % (sizeof alphabet - 1)];
    }
    return s;
}

// Each folder is cleaned once per process: what a writer leaves after this
// process started is not stale to it.
bool first_visit(const std::string & dir) {
    static std::mutex            mu;
    static std::set<std::string> seen;
    std::lock_guard<std::mutex>  lock(mu);
    return seen.insert(dir).second;
}

void split_path(const std::string & path, std::string & dir, std::string & name) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        dir  = ".";
        name = path;
    } else {
        dir  = slash == 0 ? "/" : path.substr(0, slash);
        name = path.substr(slash + 1);
    }
}

bool write_all(int fd, const void * data, size_t n) {
    const char * p = static_cast<const char *>(data);
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n > (size_t(1) << 30) ? (size_t(1) << 30) : n);
        if (w < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        p += w;
        n -= size_t(w);
    }
    return true;
}

}  // namespace

bool is_marked_name(const std::string & name) {
    const size_t mark = name.rfind(kMark);
    if (name.size() < 2 || name[0] != '.' || mark == std::string::npos || mark == 0 ||
        name.size() != mark + sizeof kMark - 1 + 6) {
        return false;
    }
    for (size_t i = mark + sizeof kMark - 1; i < name.size(); ++i) {
        const char c = name[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
            return false;
        }
    }
    return true;
}

void remove_stale(const std::string & dir) {
    DIR * d = opendir(dir.c_str());
    if (!d) {
        return;
    }
    while (const dirent * e = readdir(d)) {
        const std::string name = e->d_name;
        if (!is_marked_name(name)) {
            continue;
        }
        const int fd = openat(dirfd(d), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) {
            continue;
        }
        struct stat st;
        // a live writer holds its temporary's lock until it is in place
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && older_than_process(st) &&
            flock(fd, LOCK_EX | LOCK_NB) == 0) {
            unlinkat(dirfd(d), name.c_str(), 0);
        }
        close(fd);
    }
    closedir(d);
}

File::File(const std::string & target, mode_t mode, Form form) : target_(target) {
    split_path(target, dir_, name_);
    if (name_.empty() || name_ == "." || name_ == "..") {
        error_ = "\"" + target + "\" names a folder, not a file";
        errno_ = EISDIR;
        return;
    }
    dir_fd_ = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd_ < 0) {
        fail("cannot open the folder \"" + dir_ + "\"", errno);
        return;
    }
    open_temporary(mode, form);
}

File::File(int dirfd, const std::string & name, mode_t mode, Form form) : target_(name), dir_("."), name_(name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        error_ = "\"" + name + "\" is not a file name";
        errno_ = EINVAL;
        return;
    }
    dir_fd_ = dirfd == AT_FDCWD ? open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    if (dir_fd_ < 0) {
        fail("cannot open the folder of \"" + name + "\"", errno);
        return;
    }
    if (dirfd != AT_FDCWD) {
        dir_ = "/proc/self/fd/" + std::to_string(dir_fd_);  // for the clean-up's listing
    }
    open_temporary(mode, form);
}

void File::open_temporary(mode_t mode, Form form) {
    if (first_visit(dir_)) {
        remove_stale(dir_);
    }
    // An unnamed file can be given a name only through /proc (or with a
    // privilege most processes lack); without it the marked name is used.
    const bool can_link = access("/proc/self/fd", X_OK) == 0 || geteuid() == 0;
    if (can_link && form == Form::any) {
        fd_      = openat(dir_fd_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
        unnamed_ = fd_ >= 0;
    }
    if (fd_ < 0) {
        for (int attempt = 0; attempt < 16 && fd_ < 0; ++attempt) {
            temp_ = "." + name_ + kMark + random_suffix();
            fd_   = openat(dir_fd_, temp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
            if (fd_ < 0 && errno != EEXIST) {
                break;
            }
        }
        if (fd_ < 0) {
            temp_.clear();
            fail("cannot create a file in the folder of \"" + target_ + "\"", errno);
            return;
        }
    }
    // marks the temporary as live to other writers' clean-up
    if (flock(fd_, LOCK_EX) != 0) {
        fail("cannot lock a file in the folder of \"" + target_ + "\"", errno);
        discard();
    }
}

File::~File() {
    discard();
    if (dir_fd_ >= 0) {
        close(dir_fd_);
    }
}

bool File::fail(const std::string & what, int err) {
    if (error_.empty()) {
        error_ = what + ": " + strerror(err);
        errno_ = err;
    }
    return false;
}

FILE * File::stream() {
    if (!stream_ && fd_ >= 0) {
        const int dup_fd = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
        if (dup_fd >= 0) {
            stream_ = fdopen(dup_fd, "wb");
            if (!stream_) {
                close(dup_fd);
            }
        }
    }
    return stream_;
}

bool File::write(const void * data, size_t n) {
    if (fd_ < 0) {
        return fail("\"" + target_ + "\" is not open for writing", EBADF);
    }
    if (stream_ && fflush(stream_) != 0) {
        return fail("cannot write \"" + target_ + "\"", errno);
    }
    return write_all(fd_, data, n) || fail("cannot write \"" + target_ + "\"", errno);
}

bool File::place() {
    if (!unnamed_) {
        if (renameat(dir_fd_, temp_.c_str(), dir_fd_, name_.c_str()) != 0) {
            return fail("cannot rename over \"" + target_ + "\"", errno);
        }
        temp_.clear();
        return true;
    }
    const std::string proc = "/proc/self/fd/" + std::to_string(fd_);
    auto link_as = [&](const std::string & name) {
        if (linkat(AT_FDCWD, proc.c_str(), dir_fd_, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            return 0;
        }
        if (errno == ENOENT && linkat(fd_, "", dir_fd_, name.c_str(), AT_EMPTY_PATH) == 0) {
            return 0;
        }
        return errno;
    };
    int err = link_as(name_);
    if (err == 0) {
        return true;
    }
    if (err != EEXIST) {
        return fail("cannot link the new \"" + target_ + "\" into its folder", err);
    }
    // over an existing target: a marked name first, then one rename
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string marked = "." + name_ + kMark + random_suffix();
        err                      = link_as(marked);
        if (err == EEXIST) {
            continue;
        }
        if (err != 0) {
            return fail("cannot link the new \"" + target_ + "\" into its folder", err);
        }
        if (renameat(dir_fd_, marked.c_str(), dir_fd_, name_.c_str()) != 0) {
            err = errno;
            unlinkat(dir_fd_, marked.c_str(), 0);
            return fail("cannot rename over \"" + target_ + "\"", err);
        }
        return true;
    }
    return fail("cannot link the new \"" + target_ + "\" into its folder", EEXIST);
}

bool File::commit() {
    if (fd_ < 0) {
        if (error_.empty()) {
            error_ = "\"" + target_ + "\" is not open for writing";
        }
        return false;
    }
    bool ok = true;
    if (stream_) {
        const bool flushed = fflush(stream_) == 0;
        const int  err     = errno;
        const bool closed  = fclose(stream_) == 0;
        stream_            = nullptr;
        ok                 = (flushed && closed) || fail("cannot write \"" + target_ + "\"", flushed ? errno : err);
    }
    ok = ok && (fsync(fd_) == 0 || fail("cannot force \"" + target_ + "\" to disk", errno));
    ok = ok && place();
    if (!ok) {
        discard();
        return false;
    }
    close(fd_);  // (releases the lock)
    fd_ = -1;
    // the new name is durable only once its folder is
    if (fsync(dir_fd_) != 0) {
        return fail("\"" + target_ + "\" is in place, but its folder could not be forced to disk", errno);
    }
    return true;
}

void File::discard() {
    if (stream_) {
        fclose(stream_);
        stream_ = nullptr;
    }
    if (!temp_.empty()) {
        unlinkat(dir_fd_, temp_.c_str(), 0);
        temp_.clear();
    }
    if (fd_ >= 0) {
        close(fd_);  // an unnamed temporary goes with its last descriptor
        fd_ = -1;
    }
}

bool write_file(const std::string & target, const void * data, size_t n, std::string * error, mode_t mode) {
    File f(target, mode);
    const bool ok = f.ok() && f.write(data, n) && f.commit();
    if (!ok && error) {
        *error = f.error();
    }
    return ok;
}

}  // namespace atomic_write
