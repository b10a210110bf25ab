// The frame channel and loop over pipes: what reaches the handler (an empty
// payload as no pointer), where each limit and each truncation ends the
// loop, that nothing follows a half-written frame, that the payload buffer
// grows only with the bytes that arrive, and that interrupted reads are
// retried. The reference is the frame layout, built byte by byte here.
#include "halden_frames.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace test_halden_frames {

using halden::FrameChannel;
using halden::PayloadBuffer;

std::string header(uint64_t json_len, uint64_t payload_len) {
    std::string h(12, '\0');
    for (int i = 0; i < 4; ++i) {
        h[i] = (char) (json_len >> (8 * i));
    }
    for (int i = 0; i < 8; ++i) {
        h[4 + i] = (char) (payload_len >> (8 * i));
    }
    return h;
}

std::string frame(const std::string & json, const std::string & payload = "") {
    return header(json.size(), payload.size()) + json + payload;
}

struct Pipe {
    int r = -1, w = -1;
    Pipe() {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        r = fds[0];
        w = fds[1];
    }
    ~Pipe() {
        close_read();
        close_write();
    }
    void close_read() {
        if (r >= 0) {
            close(r);
            r = -1;
        }
    }
    void close_write() {
        if (w >= 0) {
            close(w);
            w = -1;
        }
    }
};

// Writes the bytes from a thread (a pipe holds only 64 KiB) and closes.
std::thread feed(Pipe & p, std::string bytes) {
    return std::thread([&p, bytes = std::move(bytes)] {
        size_t off = 0;
        while (off < bytes.size()) {
            const ssize_t n = write(p.w, bytes.data() + off, bytes.size() - off);
            if (n <= 0) {
                break;
            }
            off += (size_t) n;
        }
        p.close_write();
    });
}

std::string read_all(int fd) {
    std::string out;
    char        buf[65536];
    ssize_t     n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) {
        out.append(buf, (size_t) n);
    }
    return out;
}

struct Seen {
    std::string json;
    bool        null_payload;
    size_t      size;
    std::string payload;
};

// Runs the loop over `input`; returns what the handler saw and the bytes
// written to the channel.
std::pair<std::vector<Seen>, std::string> serve(const std::string & input, int stop_after = -1) {
    signal(SIGPIPE, SIG_IGN);  // the feeder may still write when the loop has ended
    Pipe              in, out;
    FrameChannel      channel(out.w);
    std::vector<Seen> seen;
    std::thread       feeder = feed(in, input);
    std::string       written;
    std::thread       reader([&] { written = read_all(out.r); });
    halden::run_frame_loop(
        in.r, channel,
        [&](const std::string & json, const uint8_t * payload, size_t size, const dvproto::Emit &) {
            seen.push_back({ json, payload == nullptr, size, std::string((const char *) payload, payload ? size : 0) });
            return dvproto::Frame{ "{\"n\":" + std::to_string(seen.size()) + "}", {} };
        },
        [&] { return stop_after >= 0 && (int) seen.size() >= stop_after; });
    in.close_read();
    feeder.join();
    out.close_write();
    reader.join();
    return { seen, written };
}

TEST(HaldenFrames, FramesReachTheHandlerAndRepliesTheChannel) {
    const auto [seen, written] = serve(frame("{\"a\":1}") + frame("{\"b\":2}", "xyz"));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].json, "{\"a\":1}");
    EXPECT_TRUE(seen[0].null_payload);
    EXPECT_EQ(seen[0].size, 0u);
    EXPECT_EQ(seen[1].json, "{\"b\":2}");
    EXPECT_FALSE(seen[1].null_payload);
    EXPECT_EQ(seen[1].payload, "xyz");
    EXPECT_EQ(written, frame("{\"n\":1}") + frame("{\"n\":2}"));
}

// The watcher: a "cancel" sent while a request runs reaches the hook during
// that call; the held frame and the one after it (with its payload) are
// still handled in order; frames that are not a cancel never call the hook.
TEST(HaldenFrames, ACancelReachesTheRunningCall) {
    signal(SIGPIPE, SIG_IGN);
    Pipe                     in, out;
    FrameChannel             channel(out.w);
    std::atomic<int>         hooked{ 0 };
    std::vector<std::string> seen;
    std::vector<int>         hooked_during;
    std::thread              feeder = feed(in, frame("{\"type\":\"generate\"}") + frame("{\"type\":\"cancel\"}") +
                                                   frame("{\"type\":\"x\"}", "pay") + frame("{\"type\":\"y\"}"));
    std::string              written;
    std::thread              reader([&] { written = read_all(out.r); });
    halden::run_frame_loop(
        in.r, channel,
        [&](const std::string & json, const uint8_t * payload, size_t size, const dvproto::Emit &) {
            if (seen.empty()) {
                // the first call runs until the cancel reaches it (10 s at most)
                for (int i = 0; i < 1000 && hooked.load() == 0; ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            }
            hooked_during.push_back(hooked.load());
            seen.push_back(json + std::string((const char *) payload, payload ? size : 0));
            return dvproto::Frame{ "{\"n\":" + std::to_string(seen.size()) + "}", {} };
        },
        [] { return false; }, [](const std::string & json) { return json.find("generate") != std::string::npos; },
        [&] { ++hooked; });
    in.close_read();
    feeder.join();
    out.close_write();
    reader.join();
    EXPECT_EQ(seen, (std::vector<std::string>{ "{\"type\":\"generate\"}", "{\"type\":\"cancel\"}",
                                               "{\"type\":\"x\"}pay", "{\"type\":\"y\"}" }));
    EXPECT_EQ(hooked_during, (std::vector<int>{ 1, 1, 1, 1 }));
    EXPECT_EQ(written, frame("{\"n\":1}") + frame("{\"n\":2}") + frame("{\"n\":3}") + frame("{\"n\":4}"));
}

TEST(HaldenFrames, FinishedEndsTheLoopAfterItsReply) {
    const auto [seen, written] = serve(frame("{}") + frame("{}") + frame("{}"), 2);
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_EQ(written, frame("{\"n\":1}") + frame("{\"n\":2}"));
}

// Each input serves the first frame and then ends the loop with no reply.
TEST(HaldenFrames, LimitsAndTruncations) {
    const std::string first = frame("{}");
    struct Case {
        const char * name;
        std::string  tail;
    };
    const Case cases[] = {
        { "JSON length 0", header(0, 0) + "{}" },
        { "JSON length 16 MiB + 1", header((16u << 20) + 1, 0) + "{}" },
        { "payload 1 GiB + 1", header(2, (1ull << 30) + 1) + "{}" },
        { "payload length 2^64 - 1", header(2, ~0ull) + "{}" },
        { "end inside a header", header(2, 0).substr(0, 7) },
        { "end inside a JSON text", header(10, 0) + "{\"a\"" },
        { "end inside a payload", header(2, 100) + "{}" + std::string(99, 'p') },
    };
    for (const auto & c : cases) {
        const auto [seen, written] = serve(first + c.tail);
        EXPECT_EQ(seen.size(), 1u) << c.name;
        EXPECT_EQ(written, frame("{\"n\":1}")) << c.name;
    }
}

TEST(HaldenFrames, LargestJsonIsServed) {
    const std::string json = "{\"p\":\"" + std::string((16u << 20) - 8, 'x') + "\"}";
    ASSERT_EQ(json.size(), 16u << 20);
    const auto [seen, written] = serve(frame(json));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].json, json);
}

// An out-of-limit header ends the loop before its body is read: what
// follows it stays in the input.
TEST(HaldenFrames, OutOfLimitHeaderLeavesItsBodyUnread) {
    Pipe         in, out;
    FrameChannel channel(out.w);
    const std::string body = "{\"type\":\"cancel\"}";
    const std::string input = header(body.size(), (1ull << 30) + 1) + body;
    ASSERT_EQ(write(in.w, input.data(), input.size()), (ssize_t) input.size());
    in.close_write();
    halden::run_frame_loop(
        in.r, channel, [](const std::string &, const uint8_t *, size_t, const dvproto::Emit &) { return dvproto::Frame{}; },
        [] { return false; });
    EXPECT_EQ(read_all(in.r), body);
}

// An event frame that fails half-written leaves the channel broken: the
// reply is not written after it and the loop ends with frames still queued.
TEST(HaldenFrames, NothingFollowsAHalfWrittenFrame) {
    signal(SIGPIPE, SIG_IGN);
    Pipe in, out;
    ASSERT_EQ(fcntl(out.w, F_SETFL, O_NONBLOCK), 0);
    const int capacity = fcntl(out.w, F_GETPIPE_SZ);
    ASSERT_GT(capacity, 0);
    FrameChannel channel(out.w);
    const std::string input = frame("{}") + frame("{}");
    ASSERT_EQ(write(in.w, input.data(), input.size()), (ssize_t) input.size());
    in.close_write();
    int calls = 0;
    halden::run_frame_loop(
        in.r, channel,
        [&](const std::string &, const uint8_t *, size_t, const dvproto::Emit & emit) {
            ++calls;
            dvproto::Frame big;
            big.json = "{\"type\":\"progress\"}";
            big.payload.assign((size_t) capacity * 2, 7);
            emit(big);  // fills the pipe, then the non-blocking write fails
            return dvproto::Frame{ "{\"type\":\"reply\"}", {} };
        },
        [] { return false; });
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(channel.broken());
    ASSERT_EQ(fcntl(out.r, F_SETFL, O_NONBLOCK), 0);
    const std::string got = read_all(out.r);
    // Part of the event frame is on the channel, and nothing after it.
    ASSERT_GT(got.size(), 12u + 19u);
    EXPECT_LE((int) got.size(), capacity);
    EXPECT_EQ(got.substr(0, 12 + 19), header(19, (uint64_t) capacity * 2) + "{\"type\":\"progress\"}");
    EXPECT_EQ(got.find("reply"), std::string::npos);
    EXPECT_FALSE(channel.write("{}", nullptr, 0));
}

TEST(HaldenFrames, ClosedReaderEndsWrites) {
    signal(SIGPIPE, SIG_IGN);
    Pipe         out;
    FrameChannel channel(out.w);
    EXPECT_TRUE(channel.write("{\"a\":1}", nullptr, 0));
    std::string got(frame("{\"a\":1}").size(), '\0');
    ASSERT_TRUE(halden::read_exact(out.r, got.data(), got.size()));
    EXPECT_EQ(got, frame("{\"a\":1}"));
    out.close_read();
    EXPECT_FALSE(channel.write("{\"a\":2}", nullptr, 0));
    EXPECT_TRUE(channel.broken());
}

// A header that announces a gigabyte and then ends costs what was sent.
TEST(HaldenFrames, PayloadGrowsWithTheBytesThatArrive) {
    Pipe        in;
    const std::string sent(3u << 20, 'q');
    std::thread feeder = feed(in, sent);
    PayloadBuffer buf;
    EXPECT_EQ(buf.read_from(in.r, 1ull << 30), PayloadBuffer::Read::kShort);
    feeder.join();
    EXPECT_LE(buf.capacity(), 4u << 20);
    EXPECT_EQ(buf.size(), 0u);
    EXPECT_EQ(buf.data(), nullptr);

    // A later, smaller payload reuses the allocation.
    Pipe        again;
    std::thread f2 = feed(again, std::string(1000, 'r'));
    EXPECT_EQ(buf.read_from(again.r, 1000), PayloadBuffer::Read::kOk);
    f2.join();
    EXPECT_EQ(buf.size(), 1000u);
    EXPECT_EQ(std::string((const char *) buf.data(), 1000), std::string(1000, 'r'));
    EXPECT_LE(buf.capacity(), 4u << 20);
}

std::atomic<int> g_interrupts{ 0 };
void             on_signal(int) { ++g_interrupts; }

// A read interrupted by a signal (installed without restart) is retried.
TEST(HaldenFrames, InterruptedReadsAreRetried) {
    struct sigaction sa = {};
    sa.sa_handler       = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    struct sigaction old;
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    Pipe            in;
    const pthread_t reader = pthread_self();
    std::thread     sender([&] {
        // Each signal waits for the one before to be handled: two pending at
        // once would merge into one on a busy machine.
        for (int i = 0; i < 3; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            pthread_kill(reader, SIGUSR1);
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (g_interrupts.load() <= i && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const std::string bytes = "0123456789ab";
        EXPECT_EQ(write(in.w, bytes.data(), bytes.size()), 12);
    });
    char buf[12];
    EXPECT_TRUE(halden::read_exact(in.r, buf, sizeof(buf)));
    sender.join();
    EXPECT_EQ(std::string(buf, 12), "0123456789ab");
    EXPECT_EQ(g_interrupts.load(), 3);
    sigaction(SIGUSR1, &old, nullptr);
}

}  // namespace test_halden_frames

namespace test_halden_frames {

// A verb that releases its payload frees the loop's buffer at once; a
// payload nobody released stays for the next frame to reuse.
TEST(HaldenFrames, AReleasedPayloadIsFreedAndAKeptOneReused) {
    signal(SIGPIPE, SIG_IGN);
    Pipe                in, out;
    FrameChannel        channel(out.w);
    const std::string   big(3u << 20, 'p');
    std::thread         feeder = feed(in, frame("{\"keep\":1}", big) + frame("{\"release\":1}", big) +
                                          frame("{\"keep\":2}", "ab") + frame("{\"look\":1}"));
    std::string         written;
    std::thread         reader([&] { written = read_all(out.r); });
    std::vector<size_t> before, after;
    halden::run_frame_loop(
        in.r, channel,
        [&](const std::string & json, const uint8_t *, size_t, const dvproto::Emit &) {
            before.push_back(halden::live_payload_bytes());
            if (json.find("release") != std::string::npos) {
                dvproto::release_request_payload();
            }
            after.push_back(halden::live_payload_bytes());
            return dvproto::Frame{ "{}", {} };
        },
        [] { return false; });
    in.close_read();
    feeder.join();
    out.close_write();
    reader.join();
    ASSERT_EQ(before.size(), 4u);
    EXPECT_GE(before[0], big.size());
    EXPECT_EQ(before[1], before[0]) << "the kept buffer is reused";
    EXPECT_EQ(after[1], 0u) << "released inside the call";
    EXPECT_GT(before[2], 0u);
    EXPECT_EQ(before[3], before[2]) << "a frame without payload keeps the buffer";
    EXPECT_EQ(halden::live_payload_bytes(), 0u) << "outside the loop";
}

}  // namespace test_halden_frames
