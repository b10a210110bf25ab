// The frame channel of the worker: the reader thread, the bounded queue and
// the reply writer.
//
// The reader never trusts a header's payload length with memory: the payload
// buffer grows as its bytes arrive, so a header that announces gigabytes and
// then ends costs no more than what was sent. A buffer that cannot grow ends
// the input like a short read does, and the loop still answers every frame
// queued before it.

#include "corrow_frames.h"

#include "corrow_engram.h"
#include "corrow_json.h"
#include "dade-cpu.h"
#include "dudavo.h"
#include "frame_io.h"

#include <errno.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <new>

std::mutex       g_prefetch_mu;
dudavo_context * g_prefetch_ctx = nullptr;
int              g_reply_seq    = -1;

namespace {

int g_frame_out_fd = 1;
// set by the loop between requests; a bench's writer thread reads it too
std::atomic<bool> g_reply_text_first{false};

// Rows below this go out with their text in one write: their copy is
// shorter than the host's wake-up, and a second write only costs a call.
constexpr uint64_t kTextFirstPayload = 16u * 1024u;

using frame_io::load_u32le;
using frame_io::load_u64le;
using frame_io::read_exact;
using frame_io::store_le;

// The processor's hint that this thread is spinning.
inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Spins until `changed` holds or `until` passes; false when it passed.
template <class Changed> bool watch(Changed changed, std::chrono::steady_clock::time_point until) {
    for (int i = 1; !changed(); ++i) {
        spin_pause();
        if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) {
            return false;
        }
    }
    return true;
}

// Reads a payload of n bytes, growing the buffer in steps as data arrives.
bool read_payload(int fd, uint64_t n, std::vector<uint8_t> & out) {
    out.clear();
    uint64_t got = 0;
    while (got < n) {
        const size_t step = (size_t) std::min<uint64_t>(n - got, kFramePayloadChunk);
        out.resize((size_t) got + step);
        if (!read_exact(fd, out.data() + got, step)) {
            return false;
        }
        got += step;
    }
    return true;
}

// Writes every byte of the parts, in order, in as few calls as the system
// takes: a reply's header, text and rows reach the host in one write, so
// that the host wakes once for them instead of once per part. No call asks
// for more than frame_io's piece bound (some systems refuse a gathered
// write whose total passes 2 GiB).
bool write_gathered(int fd, std::vector<struct iovec> & parts) {
    constexpr size_t kWindow = 64;
    size_t           first   = 0;
    while (first < parts.size()) {
        struct iovec window[kWindow];
        size_t       n = 0, total = 0;
        for (; n < kWindow && first + n < parts.size() && total < frame_io::kIoPieceMax; ++n) {
            window[n]         = parts[first + n];
            window[n].iov_len = std::min(window[n].iov_len, frame_io::kIoPieceMax - total);
            total += window[n].iov_len;
        }
        const ssize_t w = ::writev(fd, window, (int)n);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            return false;
        }
        // skip what was written; a part cut short goes on where it stopped
        size_t left = (size_t)w;
        while (first < parts.size() && left >= parts[first].iov_len) {
            left -= parts[first].iov_len;
            ++first;
        }
        if (left > 0) {
            parts[first].iov_base = (uint8_t *)parts[first].iov_base + left;
            parts[first].iov_len -= left;
        }
    }
    return true;
}

} // namespace

bool is_run_like(const std::string & type) {
    return type == "run" || type == "run_batch" || type == "mtp_draft";
}

bool prefetch_request_ids(const std::string & json, std::vector<int32_t> & ids, int & n_tokens) {
    const std::string type = json_string(json, "type", "");
    if (type != "run" && type != "run_batch" && type != "prefetch") {
        return false;
    }
    if (json.find("\"ngramIds\"") == std::string::npos) {
        return false;
    }
    int64_t n = zorv_engram::declared_tokens(json);
    if (type == "run" && n < 0 && json.find("\"nTokens\"") == std::string::npos) {
        n = 1;
    }
    if (n < 1) {
        return false;
    }
    bool present = false;
    if (!zorv_engram::parse_i32_list(json, "ngramIds", ids, present) || !present || n > zorv_engram::kTokenLimit ||
        (int64_t) ids.size() != 3 * n) {
        return false;
    }
    n_tokens = (int) n;
    return true;
}

FrameQueue::FrameQueue(int input_fd, uint64_t budget) : input_fd_(input_fd), budget_(budget) {
    reader_ = std::thread([this] { reader_main(); });
    reader_.detach();
}

void FrameQueue::close_input() {
    {
        std::lock_guard<std::mutex> lock(mu);
        closed = true;
        arrivals.fetch_add(1, std::memory_order_release);
    }
    frame_ready.notify_all();
}

void FrameQueue::reader_main() {
    try {
        while (true) {
            uint8_t header[12];
            if (!read_exact(input_fd_, header, sizeof(header))) {
                break;
            }
            const uint32_t json_len    = load_u32le(header);
            const uint64_t payload_len = load_u64le(header + 4);
            if (json_len < 1 || json_len > kFrameJsonMax || payload_len > kFramePayloadMax) {
                break;
            }
            // A take asleep that asked for it is woken now, while this thread
            // reads the rest of the frame: its wake-up (40-60 us after the
            // call on a machine whose idle processors halt) then runs beside
            // the reads, parse and queueing instead of after them.
            bool announce = false;
            {
                std::lock_guard<std::mutex> lock(mu);
                if (wants_early) {
                    wants_early = false;
                    ++headers;
                    announce = true;
                }
            }
            if (announce) {
                frame_ready.notify_one();
            }
            Frame frame;
            frame.json.resize(json_len);
            if (!read_exact(input_fd_, frame.json.data(), json_len)) {
                break;
            }
            const std::string type = json_string(frame.json, "type", "");

            std::vector<int32_t> ids;
            int                  n_tokens = 0;
            if (prefetch_request_ids(frame.json, ids, n_tokens)) {
                std::lock_guard<std::mutex> lock(g_prefetch_mu);
                if (g_prefetch_ctx) {
                    dudavo_prefetch_engram_ids(g_prefetch_ctx, ids.data(), n_tokens);
                }
            }

            const uint64_t frame_bytes = payload_len + json_len;
            {
                std::unique_lock<std::mutex> lock(mu);
                space_ready.wait(lock,
                                 [&] { return frames.empty() || queued_bytes + frame_bytes <= budget_; });
            }
            if (!read_payload(input_fd_, payload_len, frame.payload)) {
                break;
            }
            if (type == "prefetch") {
                dropped.fetch_add(1, std::memory_order_release);
                continue;
            }
            {
                std::lock_guard<std::mutex> lock(mu);
                queued_bytes += frame_bytes;
                frames.push_back(std::move(frame));
                arrivals.fetch_add(1, std::memory_order_release);
            }
            // told once the lock is let go: a loop woken while this thread
            // held it would only find it held and sleep again (on one
            // processor the woken loop ran first, and this thread had to run
            // again to let the lock go and wake it a second time)
            frame_ready.notify_one();
            // The graph of a run follows once the loop has taken the frame
            // and built it (50-100 us from here on a 1.1B decode): the
            // compute threads that slept since the last graph wake now, so
            // the graph finds them running instead of waiting for their
            // wake-up (at 15 threads the last one started 120-135 us after
            // the graph's start). The wake-up calls come after the frame
            // is queued, beside the loop's work rather than before it: made
            // before, they held the frame back, and the worker's time
            // outside its evaluation rose by about 0.02 ms a token at 15
            // threads. A frame behind others only keeps the threads
            // spinning a little longer.
            if (is_run_like(type)) {
                dade_threadpool_wake_ahead_all();
            }
        }
    } catch (const std::bad_alloc &) {
        // A frame that does not fit in memory ends the input; what was
        // queued before it is still answered.
    }
    close_input();
}

void FrameQueue::pop_front_locked(Frame & out) {
    out = std::move(frames.front());
    frames.pop_front();
    queued_bytes -= out.json.size() + out.payload.size();
    space_ready.notify_all();
}

bool FrameQueue::take(Frame & out, std::chrono::nanoseconds spin, bool early) {
    if (spin.count() > 0) {
        // read before the queue is looked at: a frame queued after the look
        // changes it, and the spin ends
        const uint64_t seen = arrivals.load(std::memory_order_acquire);
        {
            std::lock_guard<std::mutex> lock(mu);
            if (!frames.empty()) {
                pop_front_locked(out);
                return true;
            }
            if (closed) {
                return false;
            }
        }
        watch([&] { return arrivals.load(std::memory_order_acquire) != seen; },
              std::chrono::steady_clock::now() + spin);
    }
    std::unique_lock<std::mutex> lock(mu);
    while (frames.empty() && !closed) {
        const uint64_t announced = headers;
        wants_early              = early;
        frame_ready.wait(lock, [&] { return !frames.empty() || closed || headers != announced; });
        wants_early = false;
        if (!frames.empty() || closed) {
            break;
        }
        // A header came: the frame is queued within microseconds unless
        // its payload is long on the way (or it is dropped); past the
        // watch the take sleeps again, for the queue alone.
        const uint64_t seen_frames = arrivals.load(std::memory_order_acquire);
        const uint64_t seen_drops  = dropped.load(std::memory_order_acquire);
        lock.unlock();
        early = watch(
            [&] {
                return arrivals.load(std::memory_order_acquire) != seen_frames ||
                       dropped.load(std::memory_order_acquire) != seen_drops;
            },
            std::chrono::steady_clock::now() + kEarlyWatch);
        lock.lock();
    }
    if (frames.empty()) {
        return false;
    }
    pop_front_locked(out);
    return true;
}

bool FrameQueue::try_take(Frame & out) {
    std::lock_guard<std::mutex> lock(mu);
    if (frames.empty()) {
        return false;
    }
    pop_front_locked(out);
    return true;
}

void set_frame_output_fd(int fd) {
    g_frame_out_fd = fd;
}

void set_reply_text_first(bool on) {
    g_reply_text_first.store(on, std::memory_order_relaxed);
}

bool write_frame(const std::string & json, const void * payload, size_t payload_size) {
    const FramePiece piece{ payload, payload_size };
    return write_frame_pieces(json, &piece, 1);
}

bool write_frame_pieces(const std::string & json, const FramePiece * pieces, size_t n_pieces) {
    uint64_t payload_size = 0;
    for (size_t i = 0; i < n_pieces; ++i) {
        payload_size += pieces[i].size;
    }
    std::string seq_text;
    const bool  with_seq = g_reply_seq >= 0 && json.size() >= 2 && json[0] == '{';
    if (with_seq) {
        seq_text = "{\"seq\":" + std::to_string(g_reply_seq) + ",";
    }
    const uint64_t text_len = with_seq ? seq_text.size() + json.size() - 1 : json.size();
    if (text_len > 0xFFFFFFFFull) {
        return false;
    }
    uint8_t header[12];
    store_le(header, text_len, 4);
    store_le(header + 4, payload_size, 8);
    std::vector<struct iovec> parts;
    parts.reserve(3 + n_pieces);
    parts.push_back({header, sizeof(header)});
    if (with_seq) {
        parts.push_back({seq_text.data(), seq_text.size()});
        parts.push_back({const_cast<char *>(json.data() + 1), json.size() - 1});
    } else {
        parts.push_back({const_cast<char *>(json.data()), json.size()});
    }
    for (size_t i = 0; i < n_pieces; ++i) {
        if (pieces[i].size > 0) {
            parts.push_back({const_cast<void *>(pieces[i].data), pieces[i].size});
        }
    }
    if (g_reply_text_first.load(std::memory_order_relaxed) && payload_size >= kTextFirstPayload) {
        // the header and text alone first: the host wakes on them while the
        // rows are copied into the pipe
        std::vector<struct iovec> text(parts.begin(), parts.begin() + (with_seq ? 3 : 2));
        parts.erase(parts.begin(), parts.begin() + (with_seq ? 3 : 2));
        if (!write_gathered(g_frame_out_fd, text)) {
            return false;
        }
    }
    return write_gathered(g_frame_out_fd, parts);
}
