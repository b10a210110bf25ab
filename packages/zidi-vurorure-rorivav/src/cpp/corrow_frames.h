// The worker's frame channel: the frame format, the bounded queue that the
// reader thread fills from standard input, and the writer of reply frames.
//
// A frame is a 12-byte header (JSON length u32, payload length u64, both
// little-endian), the JSON text and the payload. The reader thread reads
// frames ahead of the request loop, holds at most 256 MiB of them (a larger
// frame passes alone into an empty queue), starts n-gram row prefetches for
// requests that carry n-gram ids, and closes the queue at the end of its
// input, which a malformed header or a short read also is.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct dudavo_context;

struct Frame {
    std::string          json;
    std::vector<uint8_t> payload;
};

constexpr uint32_t kFrameJsonMax        = 16u * 1024u * 1024u;       // 16,777,216
constexpr uint64_t kFramePayloadMax     = 8ull * 1024 * 1024 * 1024; // 8 GiB
constexpr uint64_t kFrameQueueBudget    = 256ull * 1024 * 1024;      // back-pressure
constexpr size_t   kFramePayloadChunk   = 16u * 1024u * 1024u;       // payload growth step
// The longest watch of a take woken by a frame's header; a frame whose
// payload takes longer to arrive is waited for asleep.
constexpr std::chrono::nanoseconds kEarlyWatch = std::chrono::milliseconds(1);

class FrameQueue {
  public:
    // Starts the reader thread on input_fd and detaches it. Throws
    // std::system_error when the thread cannot be started. `budget` bounds
    // the queued bytes (tests use small ones).
    explicit FrameQueue(int input_fd = 0, uint64_t budget = kFrameQueueBudget);
    FrameQueue(const FrameQueue &)             = delete;
    FrameQueue & operator=(const FrameQueue &) = delete;

    // Waits for the oldest frame; false when the queue is empty and closed.
    // With a spin, the wait first watches the queue for that long before it
    // sleeps: a frame that arrives meanwhile is taken without a wake-up.
    // With `early`, a take that sleeps is woken as soon as the reader has a
    // frame's header, and watches the queue (at most kEarlyWatch) while the
    // reader reads the rest: the take's own wake-up runs beside the reader's
    // work instead of after it. Only where the reader can run beside it.
    bool take(Frame & out, std::chrono::nanoseconds spin = std::chrono::nanoseconds(0), bool early = false);
    // Takes the oldest frame when one is waiting, without blocking.
    bool try_take(Frame & out);

    std::mutex              mu;
    std::condition_variable frame_ready;
    std::condition_variable space_ready;
    std::deque<Frame>       frames;
    uint64_t                queued_bytes = 0;
    bool                    closed       = false;
    // frames queued and closes, ever; watched without the lock by a
    // spinning take
    std::atomic<uint64_t> arrivals{0};
    // frames the reader read and dropped ("prefetch"), ever: the end of a
    // frame an early wake-up announced that never comes to the queue
    std::atomic<uint64_t> dropped{0};
    // headers the reader announced to a sleeping take that asked for them
    uint64_t headers    = 0;
    bool     wants_early = false;

  private:
    void reader_main();
    void pop_front_locked(Frame & out);
    void close_input();

    int         input_fd_;
    uint64_t    budget_;
    std::thread reader_;
};

// The stage the reader thread may prefetch n-gram rows into; null while no
// stage exists and while an init runs. Guarded by g_prefetch_mu.
extern std::mutex       g_prefetch_mu;
extern dudavo_context * g_prefetch_ctx;
// The "seq" of the request being answered, -1 when none; main thread only.
extern int g_reply_seq;

// The descriptor reply frames go to (standard output unless the worker
// moved its channel); main thread only.
void set_frame_output_fd(int fd);
// Whether a reply with a payload goes out as two writes, the header and
// text first, so that the host wakes while the rows are still being
// copied: only where the host can run beside the worker (on one processor
// the woken host would take it, find the rows not there and sleep again).
// Main thread only.
void set_reply_text_first(bool on);
// Writes one frame, putting {"seq":<g_reply_seq>, first while a request with
// a "seq" of 0 or more is answered. False when any byte was not accepted.
bool write_frame(const std::string & json, const void * payload, size_t payload_size);

// A payload given as pieces written one after another: the frame's bytes are
// those of write_frame over the pieces laid end to end.
struct FramePiece {
    const void * data;
    size_t       size;
};
bool write_frame_pieces(const std::string & json, const FramePiece * pieces, size_t n_pieces);

// Whether a request of this type computes the model's graph ("run",
// "run_batch", "mtp_draft").
bool is_run_like(const std::string & type);

// For a "run", "run_batch" or "prefetch" frame whose JSON carries usable
// n-gram ids: the ids and the declared token count. False when no prefetch
// applies.
bool prefetch_request_ids(const std::string & json, std::vector<int32_t> & ids, int & n_tokens);
