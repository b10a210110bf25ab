// The frame channel and the request loop.
//
// Reads and writes retry interruptions, so a signal that the host or a
// library uses never ends the worker. SIGPIPE is ignored: a host that closed
// its end makes the next write fail, which ends the loop with status 0.

#include "halden_frames.h"

#include "frame_io.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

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

void run_frame_loop(int in_fd, FrameChannel & channel, const RequestHandler & handle,
                    const std::function<bool()> & finished) {
    const dvproto::Emit emit = [&channel](const dvproto::Frame & f) { channel.write(f); };
    std::string         json;
    PayloadBuffer       payload;
    g_loop_payload.store(&payload);
    struct Forget {
        ~Forget() { g_loop_payload.store(nullptr); }
    } forget;
    while (true) {
        uint8_t header[12];
        if (!read_exact(in_fd, header, sizeof(header))) {
            return;
        }
        const uint32_t json_len    = load_u32le(header);
        const uint64_t payload_len = load_u64le(header + 4);
        if (json_len < 1 || json_len > kFrameJsonMax || payload_len > kFramePayloadMax) {
            return;
        }
        json.resize(json_len);
        if (!read_exact(in_fd, json.data(), json_len)) {
            return;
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
            reply   = handle(json, payload.data(), payload.size(), emit);
            in_call = false;
        }
        // An event frame that failed half-written leaves the channel
        // unreadable: the write below refuses, and the loop ends.
        if (!channel.write(reply)) {
            return;
        }
        if (finished()) {
            return;
        }
    }
}

}  // namespace halden
