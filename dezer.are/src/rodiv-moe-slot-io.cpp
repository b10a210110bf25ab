// Expert weight bytes come straight from the model files: each file is
// opened once and read with positioned reads, so several threads read one
// descriptor at once without sharing a file position. A list of reads is
// spread over three worker threads and the caller; the first failure of the
// list is rethrown once every request has been tried.
#include "rodiv-moe-slot-impl.h"

#include "rodiv-impl.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

// Steady clock with an arbitrary starting point: only the difference of two readings has a
// meaning, and changes of the wall clock do not disturb it.
int64_t moe_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

expert_files::~expert_files() {
    for (auto & [path, h] : handles) {
        if (h.fd >= 0) {
            ::close(h.fd);
        }
    }
    handles.clear();
}

// Takes no lock itself: read calls it with the mutex held, since a lookup racing an emplace would
// be undefined. A failed open throws before anything is stored, so the next call for that path
// tries again.
expert_files::handle & expert_files::open(const std::string & path) {
    auto it = handles.find(path);
    if (it != handles.end()) {
        return it->second;
    }
    // close-on-exec: a program the worker starts must not inherit the model files
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw std::runtime_error(format("MoE expert open failed for '%s': %s", path.c_str(), strerror(errno)));
    }
    return handles.emplace(path, handle{ fd }).first->second;
}

void expert_files::read(const std::string & path, uint64_t offset, void * dst, uint64_t size) {
    if (size == 0) {
        return;
    }
    // Copied out under the lock so that the read below runs without it. The destructor closes the
    // descriptors, so no read may still be running by then.
    handle h;
    {
        std::lock_guard<std::mutex> lock(mutex);
        h = open(path);
    }
    read_span(h, path, offset, dst, size);
}

void expert_files::read_span(const handle & h, const std::string & path, uint64_t offset, void * dst,
                             uint64_t size) {
    // Upper bound of one call. A request of 2.5 times this size needs at least three calls, more
    // if the system returns short reads.
    constexpr uint64_t kMaxChunk = 1073741824;
    uint8_t *          out       = static_cast<uint8_t *>(dst);
    while (size > 0) {
        const size_t  want = size_t(std::min(size, kMaxChunk));
        const ssize_t got  = pread_fn ? pread_fn(h.fd, out, want, off_t(offset)) : ::pread(h.fd, out, want, off_t(offset));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // Zero means the file ended before the requested bytes did, which is an error here and not
        // a short result; dst may be partly filled by then.
        if (got <= 0) {
            const char * why = got == 0 ? "eof" : strerror(errno);
            throw std::runtime_error(
                format("MoE expert read failed in '%s' at %zu: %s", path.c_str(), size_t(offset), why));
        }
        out += got;
        offset += uint64_t(got);
        size -= uint64_t(got);
    }
}

read_pool::read_pool(expert_files * f) : files(f) {
    for (int i = 0; i < kMoeReaderThreads; ++i) {
        workers.emplace_back([this] {
            for (;;) {
                {
                    std::unique_lock<std::mutex> lock(mutex);
                    // Sleeps also while the last requests are claimed but unfinished, because next
                    // has then reached the list size; otherwise an idle worker would spin.
                    work_cv.wait(lock, [this] { return stop || (current && next < current->size()); });
                    if (stop) {
                        return;
                    }
                }
                work();
            }
        });
    }
}

read_pool::~read_pool() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
    }
    work_cv.notify_all();
    for (auto & t : workers) {
        t.join();
    }
}

// The pool holds a single current list, so two calls must not overlap. The list, its paths and its
// targets must stay alive until this returns, which the wait on remaining guarantees for the
// caller's own variables.
void read_pool::read_all(const std::vector<read_req> & list) {
    if (list.empty()) {
        return;
    }
    if (list.size() == 1) {
        files->read(*list[0].path, list[0].offset, list[0].dst, list[0].size);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        current   = &list;
        next      = 0;
        remaining = list.size();
        error     = nullptr;
    }
    work_cv.notify_all();
    work();
    std::unique_lock<std::mutex> lock(mutex);
    done_cv.wait(lock, [this] { return remaining == 0; });
    if (error) {
        std::rethrow_exception(error);
    }
}

void read_pool::work() {
    for (;;) {
        const read_req * req = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!current || next >= current->size()) {
                return;
            }
            req = &(*current)[next++];
        }
        std::exception_ptr failed;
        try {
            files->read(*req->path, req->offset, req->dst, req->size);
        } catch (...) {
            failed = std::current_exception();
        }
        std::unique_lock<std::mutex> lock(mutex);
        // The first failure is the first one recorded in time, not the lowest list index; later
        // ones are dropped.
        if (failed && !error) {
            error = failed;
        }
        if (--remaining == 0) {
            // Cleared before the caller can wake, because the list belongs to the caller and the
            // workers must not look at it afterwards.
            current = nullptr;
            lock.unlock();
            done_cv.notify_all();
        }
    }
}
