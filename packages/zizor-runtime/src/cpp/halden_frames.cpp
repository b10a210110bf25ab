// The frame channel, the request loop and its watcher thread.
//
// Reads and writes retry interruptions, so a signal that the host or a
// library uses never ends the worker. SIGPIPE is ignored: a host that closed
// its end makes the next write fail, which ends the loop with status 0.

#include "halden_frames.h"

#include "frame_io.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <system_error>
#include <thread>

namespace halden {
namespace {

using frame_io::kIoPieceMax;
using frame_io::load_u32le;
using frame_io::load_u64le;
using frame_io::store_le;
using frame_io::write_all;

// Reads and drops n bytes; false when the input ends first.
bool drain(int fd, uint64_t n) {
    uint8_t scratch[1 << 16];
    while (n > 0) {
        const size_t step = (size_t) std::min<uint64_t>(n, sizeof(scratch));
        if (!read_exact(fd, scratch, step)) {
            return false;
        }
        n -= step;
    }
    return true;
}

}  // namespace

void FrameChannel::set_fd(int fd) {
    std::lock_guard<std::mutex> lock(mu_);
    fd_     = fd;
    broken_ = false;
}

bool FrameChannel::broken() {
    std::lock_guard<std::mutex> lock(mu_);
    return broken_;
}

bool FrameChannel::write(const std::string & json, const uint8_t * payload, size_t payload_size) {
    if (json.size() > 0xFFFFFFFFull) {
        return false;
    }
    uint8_t header[12];
    store_le(header, json.size(), 4);
    store_le(header + 4, payload_size, 8);
    std::lock_guard<std::mutex> lock(mu_);
    if (broken_) {
        return false;
    }
    if (!write_all(fd_, header, sizeof(header)) || !write_all(fd_, json.data(), json.size()) ||
        (payload_size > 0 && !write_all(fd_, payload, payload_size))) {
        broken_ = true;
        return false;
    }
    return true;
}

FrameChannel & frame_channel() {
    static FrameChannel channel;
    return channel;
}

// The buffer is an anonymous mapping of its own: it grows by remapping
// (no copy of what arrived), and it asks for huge pages, so a gigabyte
// arriving costs hundreds of page faults rather than a quarter of a million.
// Pages are touched only as bytes arrive.
PayloadBuffer::~PayloadBuffer() {
    if (data_) {
        munmap(data_, cap_);
    }
}

void PayloadBuffer::release() {
    if (data_) {
        munmap(data_, cap_);
    }
    data_ = nullptr;
    size_ = 0;
    cap_  = 0;
}

namespace {
// The buffer of the running frame loop, for live_payload_bytes().
std::atomic<const PayloadBuffer *> g_loop_payload{ nullptr };
}  // namespace

size_t live_payload_bytes() {
    const PayloadBuffer * p = g_loop_payload.load();
    return p ? p->capacity() : 0;
}

bool PayloadBuffer::grow(size_t want) {
    void * grown = data_ ? mremap(data_, cap_, want, MREMAP_MAYMOVE)
                         : mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (grown == MAP_FAILED) {
        return false;
    }
    madvise(grown, want, MADV_HUGEPAGE);
    data_ = (uint8_t *) grown;
    cap_  = want;
    return true;
}

PayloadBuffer::Read PayloadBuffer::read_from(int fd, uint64_t n) {
    size_ = 0;
    constexpr size_t kStep = size_t(2) << 20;  // one huge page
    while (size_ < n) {
        if (size_ == cap_) {
            const uint64_t rounded = (n + kStep - 1) / kStep * kStep;
            if (!grow((size_t) std::min<uint64_t>(rounded, std::max(kStep, cap_ * 2)))) {
                const uint64_t rest = n - size_;
                size_               = 0;
                return drain(fd, rest) ? Read::kNoMemory : Read::kShort;
            }
        }
        const size_t  room = (size_t) std::min<uint64_t>(n - size_, cap_ - size_);
        const ssize_t r    = ::read(fd, data_ + size_, std::min(room, kIoPieceMax));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            size_ = 0;
            return Read::kShort;
        }
        size_ += (size_t) r;
    }
    return Read::kOk;
}

namespace {

bool out_of_limits(uint32_t json_len, uint64_t payload_len) {
    return json_len < 1 || json_len > kFrameJsonMax || payload_len > kFramePayloadMax;
}

// The thread that reads ahead while a request is handled (see
// run_frame_loop). It owns the input only between begin() and the end() that
// follows; end() waits for a frame it has begun to read, so the loop never
// reads beside it. A pipe wakes it when watching ends or the loop leaves.
class FrameWatcher {
  public:
    enum class Seen { kNothing, kHeld, kEnd };

    FrameWatcher(int fd, std::function<void()> cancel_now) : fd_(fd), cancel_now_(std::move(cancel_now)) {
        if (pipe(wake_) != 0) {
            wake_[0] = wake_[1] = -1;
            return;
        }
        fcntl(wake_[0], F_SETFL, fcntl(wake_[0], F_GETFL) | O_NONBLOCK);
        fcntl(wake_[0], F_SETFD, FD_CLOEXEC);
        fcntl(wake_[1], F_SETFD, FD_CLOEXEC);
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error &) {
            // without the thread the loop reads strictly between requests
        }
    }

    ~FrameWatcher() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        wake();
        if (thread_.joinable()) {
            thread_.join();
        }
        for (int fd : wake_) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }

    FrameWatcher(const FrameWatcher &)             = delete;
    FrameWatcher & operator=(const FrameWatcher &) = delete;

    bool running() const { return thread_.joinable(); }

    void begin() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            watching_ = true;
        }
        cv_.notify_all();
    }

    // What the watcher saw during the request, after it has stopped.
    Seen end() {
        std::unique_lock<std::mutex> lock(mu_);
        watching_ = false;
        wake();
        cv_.wait(lock, [this] { return !busy_; });
        return seen_;
    }

    // The held frame, taken by the loop; the watcher holds nothing after it.
    void take(std::string & json, uint64_t & payload_len) {
        std::lock_guard<std::mutex> lock(mu_);
        json.swap(json_);
        json_.clear();
        payload_len = payload_len_;
        seen_       = Seen::kNothing;
    }

  private:
    void wake() {
        if (wake_[1] >= 0) {
            const char b = 1;
            (void) !::write(wake_[1], &b, 1);
        }
    }

    // Waits until the input is readable; false when the loop is leaving.
    bool wait_readable() {
        while (true) {
            pollfd fds[2] = { { fd_, POLLIN, 0 }, { wake_[0], POLLIN, 0 } };
            const int r = poll(fds, 2, -1);
            if (r < 0 && errno != EINTR) {
                return false;
            }
            if (r > 0 && (fds[1].revents & POLLIN)) {
                char drop[64];
                while (::read(wake_[0], drop, sizeof(drop)) > 0) {
                }
            }
            std::lock_guard<std::mutex> lock(mu_);
            if (stop_) {
                return false;
            }
            if (r > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
                return true;
            }
            if (!watching_ && !busy_) {
                return false;  // watching ended before anything arrived
            }
        }
    }

    // Reads exactly n bytes, waiting as the host writes them; false at the
    // end of input, on a read error or when the loop is leaving.
    bool read_watched(void * dst, size_t n) {
        uint8_t * p = (uint8_t *) dst;
        while (n > 0) {
            if (!wait_readable()) {
                return false;
            }
            const ssize_t r = ::read(fd_, p, std::min(n, frame_io::kIoPieceMax));
            if (r < 0 && errno == EINTR) {
                continue;
            }
            if (r <= 0) {
                return false;
            }
            p += r;
            n -= (size_t) r;
        }
        return true;
    }

    Seen read_one() {
        uint8_t header[12];
        if (!read_watched(header, sizeof(header))) {
            return Seen::kEnd;
        }
        const uint32_t json_len    = load_u32le(header);
        const uint64_t payload_len = load_u64le(header + 4);
        if (out_of_limits(json_len, payload_len)) {
            return Seen::kEnd;
        }
        std::string json(json_len, '\0');
        if (!read_watched(json.data(), json_len)) {
            return Seen::kEnd;
        }
        const bool cancel = dvproto::json_string(json, "type", "") == "cancel";
        {
            std::lock_guard<std::mutex> lock(mu_);
            json_.swap(json);
            payload_len_ = payload_len;
        }
        if (cancel && cancel_now_) {
            cancel_now_();
        }
        return Seen::kHeld;
    }

    void run() {
        std::unique_lock<std::mutex> lock(mu_);
        while (true) {
            cv_.wait(lock, [this] { return stop_ || (watching_ && seen_ == Seen::kNothing); });
            if (stop_) {
                return;
            }
            lock.unlock();
            const bool readable = wait_readable();
            lock.lock();
            if (stop_) {
                return;
            }
            if (!readable || !watching_) {
                continue;
            }
            // from the first byte on, the frame is the watcher's to finish
            busy_ = true;
            lock.unlock();
            const Seen got = read_one();
            lock.lock();
            if (stop_ && got == Seen::kEnd) {
                busy_ = false;
                cv_.notify_all();
                return;
            }
            seen_ = got;
            busy_ = false;
            cv_.notify_all();
        }
    }

    const int                   fd_;
    const std::function<void()> cancel_now_;
    int                         wake_[2] = { -1, -1 };
    std::mutex                  mu_;
    std::condition_variable     cv_;
    bool                        watching_ = false;
    bool                        busy_     = false;
    bool                        stop_     = false;
    Seen                        seen_     = Seen::kNothing;
    std::string                 json_;
    uint64_t                    payload_len_ = 0;
    std::thread                 thread_;
};

}  // namespace

void run_frame_loop(int in_fd, FrameChannel & channel, const RequestHandler & handle,
                    const std::function<bool()> & finished,
                    const std::function<bool(const std::string &)> & watch_during,
                    const std::function<void()> &                    cancel_now) {
    const dvproto::Emit emit = [&channel](const dvproto::Frame & f) { channel.write(f); };
    std::string         json;
    PayloadBuffer       payload;
    g_loop_payload.store(&payload);
    struct Forget {
        ~Forget() { g_loop_payload.store(nullptr); }
    } forget;
    std::unique_ptr<FrameWatcher> watcher;
    if (cancel_now) {
        watcher = std::make_unique<FrameWatcher>(in_fd, cancel_now);
        if (!watcher->running()) {
            watcher.reset();
        }
    }
    bool held = false;
    while (true) {
        uint64_t payload_len = 0;
        if (held) {
            watcher->take(json, payload_len);
            held = false;
        } else {
            uint8_t header[12];
            if (!read_exact(in_fd, header, sizeof(header))) {
                return;
            }
            const uint32_t json_len = load_u32le(header);
            payload_len             = load_u64le(header + 4);
            if (out_of_limits(json_len, payload_len)) {
                return;
            }
            json.resize(json_len);
            if (!read_exact(in_fd, json.data(), json_len)) {
                return;
            }
        }
        const PayloadBuffer::Read got = payload.read_from(in_fd, payload_len);
        if (got == PayloadBuffer::Read::kShort) {
            return;
        }
        dvproto::Frame reply;
        if (got == PayloadBuffer::Read::kNoMemory) {
            const std::string type = dvproto::json_string(json, "type", "");
            reply = dvproto::error_frame((type.empty() ? std::string("request") : type) + ": a payload of " +
                                         std::to_string(payload_len) + " bytes does not fit in memory");
        } else {
            // A verb that has copied its inputs out frees the payload (up to
            // a gigabyte) before its model work, not after the reply. A
            // payload no verb released stays, for the next frame to reuse:
            // the scope's own release at its end finds the call over.
            bool                          in_call = true;
            dvproto::ScopedPayloadRelease release([&payload, &in_call] {
                if (in_call) {
                    payload.release();
                }
            });
            if (watcher && watch_during && watch_during(json)) {
                watcher->begin();
            }
            reply   = handle(json, payload.data(), payload.size(), emit);
            in_call = false;
        }
        // An event frame that failed half-written leaves the channel
        // unreadable: the write below refuses, and the loop ends.
        const bool written = channel.write(reply);
        const FrameWatcher::Seen seen = watcher ? watcher->end() : FrameWatcher::Seen::kNothing;
        if (!written || finished() || seen == FrameWatcher::Seen::kEnd) {
            return;
        }
        held = seen == FrameWatcher::Seen::kHeld;
    }
}

}  // namespace halden
