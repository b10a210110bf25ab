// `halden`'s frame channel: request frames read from standard input, reply
// and event frames written to the channel descriptor, and the loop between
// them: requests answered one after another, in order, with the next frame
// read ahead during a long call only so that a "cancel" can reach it.
//
// A frame is a 12-byte header (JSON length u32, payload length u64, both
// little-endian, no magic), the JSON text and the payload. Requests carry 1
// to 16 MiB of JSON and at most 1 GiB of payload; a header outside these
// limits, like the end of input anywhere in a frame, ends the loop quietly.
#pragma once

#include "dv_protocol.h"
#include "frame_io.h"

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <mutex>
#include <string>

namespace halden {

constexpr uint32_t kFrameJsonMax    = 16u * 1024u * 1024u;    // 16,777,216
constexpr uint64_t kFramePayloadMax = 1ull * 1024 * 1024 * 1024;  // 1 GiB

// The descriptor frames go to, and whether a write to it has failed. A
// failed write may leave part of a frame behind, so nothing is written after
// it. Writers lock: a handler's worker task may emit while another frame is
// on its way.
class FrameChannel {
  public:
    explicit FrameChannel(int fd = -1) : fd_(fd) {}

    void set_fd(int fd);
    // One whole frame, or false: the JSON does not fit the 32-bit length
    // (nothing written), or a write failed or had failed before.
    bool write(const std::string & json, const uint8_t * payload, size_t payload_size);
    bool write(const dvproto::Frame & frame) { return write(frame.json, frame.payload.data(), frame.payload.size()); }
    bool broken();

  private:
    std::mutex mu_;
    int        fd_     = -1;
    bool       broken_ = false;
};

// The worker's channel: the duplicate of the standard output it was started
// with.
FrameChannel & frame_channel();

// The request payload, grown as its bytes arrive: a header that announces a
// gigabyte and then ends costs what was sent, not what was announced. Kept
// between frames so that a run of large payloads reuses one allocation.
class PayloadBuffer {
  public:
    PayloadBuffer() = default;
    ~PayloadBuffer();
    PayloadBuffer(const PayloadBuffer &)             = delete;
    PayloadBuffer & operator=(const PayloadBuffer &) = delete;

    enum class Read { kOk, kShort, kNoMemory };
    // Reads exactly n bytes from fd. kNoMemory: the buffer could not grow;
    // the rest of the payload has been read and dropped (kShort when the
    // input ended meanwhile).
    Read read_from(int fd, uint64_t n);
    // Gives the memory back; the next read grows a new buffer.
    void release();

    const uint8_t * data() const { return size_ ? data_ : nullptr; }
    size_t          size() const { return size_; }
    size_t          capacity() const { return cap_; }

  private:
    bool grow(size_t want);

    uint8_t * data_ = nullptr;
    size_t    size_ = 0;
    size_t    cap_  = 0;
};

// Bytes held by the running frame loop's payload buffer; 0 outside the
// loop and after a verb released its payload.
size_t live_payload_bytes();

using frame_io::read_exact;

// Answers one request: JSON text, payload (null when empty), its size and
// the emit callback; returns the reply.
using RequestHandler =
    std::function<dvproto::Frame(const std::string &, const uint8_t *, size_t, const dvproto::Emit &)>;

// Reads frames from in_fd and writes each reply to the channel until the end
// of input, an out-of-limit header, a failed write or `finished()` after a
// reply. A payload that does not fit in memory is answered with an error
// beginning with the request's type.
//
// With `cancel_now`, one thread of the loop watches the input while a
// request for which `watch_during(json)` is true is handled (a long call;
// every other request is followed strictly by the next read): it reads the next frame's header and JSON text (never
// its payload, so what it holds stays within the JSON limit) and, when that
// frame's "type" is "cancel", calls `cancel_now` at once, from its own
// thread, so that the running call can stop. The held frame is still the
// loop's next one, dispatched and answered in order after the reply; an end
// of input or an out-of-limit header the watcher meets ends the loop after
// the reply, as it would have.
void run_frame_loop(int in_fd, FrameChannel & channel, const RequestHandler & handle,
                    const std::function<bool()> & finished,
                    const std::function<bool(const std::string &)> & watch_during = nullptr,
                    const std::function<void()> &                    cancel_now   = nullptr);

// The program: probe switches, channel set-up, session, hello, loop. The
// test build passes a handler for its own requests.
int halden_main(int argc, char ** argv, dvproto::Session::ExtraHandler extra);

}  // namespace halden
