// The frame channel over pipes: frames arrive in order and the queue closes
// at the end of input, a malformed header ends the input behind the frames
// already queued, a header that lies about its payload costs only the bytes
// sent, "prefetch" frames are dropped, a take that spins first gives the
// same frames, and replies carry the request's "seq" first, their pieces
// intact through short writes, and large rows go out after their text
// where the switch asks for it. A take woken early by a frame's header gives
// the same frames, and a waiting take sleeps. References are hand-built
// byte strings and the thread's own processor clock.
#include "corrow_frames.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace test_corrow_frames {

namespace {

std::string header(uint32_t json_len, uint64_t payload_len) {
    std::string h(12, '\0');
    for (int i = 0; i < 4; ++i) {
        h[(size_t) i] = (char) (json_len >> (8 * i));
    }
    for (int i = 0; i < 8; ++i) {
        h[(size_t) (4 + i)] = (char) (payload_len >> (8 * i));
    }
    return h;
}

std::string frame(const std::string & json, const std::string & payload = "") {
    return header((uint32_t) json.size(), payload.size()) + json + payload;
}

// Bytes a writer sends after a delay of its own.
struct Piece {
    std::chrono::milliseconds delay;
    std::string               bytes;
};

// A pipe whose write end a thread fills with the given bytes (after a
// delay, when one is given; or piece by piece, each after its delay), then
// closes.
struct Input {
    int         fds[2];
    std::thread writer;

    explicit Input(std::string data, std::chrono::milliseconds delay = std::chrono::milliseconds(0))
        : Input(std::vector<Piece>{ { delay, std::move(data) } }) {}
    explicit Input(std::vector<Piece> pieces) {
        EXPECT_EQ(pipe(fds), 0);
        writer = std::thread([this, pieces = std::move(pieces)] {
            for (const Piece & p : pieces) {
                std::this_thread::sleep_for(p.delay);
                size_t off = 0;
                while (off < p.bytes.size()) {
                    const ssize_t w = write(fds[1], p.bytes.data() + off, p.bytes.size() - off);
                    if (w <= 0) {
                        break;
                    }
                    off += (size_t) w;
                }
            }
            close(fds[1]);
        });
    }
    ~Input() {
        writer.join();
        close(fds[0]);
    }
};

std::vector<Frame> drain(FrameQueue & q) {
    std::vector<Frame> out;
    Frame              f;
    while (q.take(f)) {
        out.push_back(std::move(f));
    }
    return out;
}

TEST(CorrowFrames, OrderPayloadAndEnd) {
    Input      in(frame("{\"type\":\"a\"}", "xyz") + frame("{\"type\":\"b\"}"));
    FrameQueue & q = *new FrameQueue(in.fds[0]); // the reader is detached: the queue outlives it
    const auto frames = drain(q);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].json, "{\"type\":\"a\"}");
    EXPECT_EQ(std::string(frames[0].payload.begin(), frames[0].payload.end()), "xyz");
    EXPECT_EQ(frames[1].json, "{\"type\":\"b\"}");
    EXPECT_TRUE(frames[1].payload.empty());
    EXPECT_EQ(q.queued_bytes, 0u);
}

TEST(CorrowFrames, MalformedHeaderEndsInputBehindQueuedFrames) {
    struct C {
        const char * name;
        std::string  tail;
    } cases[] = {
        { "json length 0", header(0, 0) + frame("{\"type\":\"late\"}") },
        { "json length 16777217", header(16777217u, 0) + frame("{\"type\":\"late\"}") },
        { "payload 8 GiB + 1", header(2, 8589934593ull) + "{}" },
        { "short header", std::string(5, '\1') },
        { "short json", header(100, 0) + "{\"type\"" },
    };
    for (const auto & c : cases) {
        Input      in(frame("{\"type\":\"one\"}") + frame("{\"type\":\"two\"}") + c.tail);
        FrameQueue & q = *new FrameQueue(in.fds[0]); // the reader is detached: the queue outlives it
        const auto frames = drain(q);
        ASSERT_EQ(frames.size(), 2u) << c.name;
        EXPECT_EQ(frames[1].json, "{\"type\":\"two\"}") << c.name;
    }
}

TEST(CorrowFrames, LargestJsonIsRead) {
    std::string json = "{\"type\":\"big\",\"pad\":\"";
    json += std::string(16777216 - json.size() - 2, 'p') + "\"}";
    ASSERT_EQ(json.size(), 16777216u);
    Input      in(frame(json));
    FrameQueue & q = *new FrameQueue(in.fds[0]); // the reader is detached: the queue outlives it
    const auto frames = drain(q);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].json.size(), 16777216u);
}

// A header that announces 8 GiB and then ends after 1 MiB: the frame is
// dropped and the reader never held more than what arrived plus one step.
TEST(CorrowFrames, LyingPayloadLengthCostsOnlyWhatArrives) {
    struct rusage before {};
    getrusage(RUSAGE_SELF, &before);
    Input      in(frame("{\"type\":\"ok\"}") + header(2, 8589934592ull) + "{}" + std::string(1 << 20, 'z'));
    FrameQueue & q = *new FrameQueue(in.fds[0]); // the reader is detached: the queue outlives it
    const auto frames = drain(q);
    ASSERT_EQ(frames.size(), 1u);
    struct rusage after {};
    getrusage(RUSAGE_SELF, &after);
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 256 * 1024) << "KiB of peak growth";
}

// Back-pressure with a budget of 100 bytes: a frame waits (its payload
// unread) while the queue is not empty and would go over the budget; a
// frame larger than the budget passes alone into an empty queue.
TEST(CorrowFrames, BackPressure) {
    const std::string p40(40, 'p'), p300(300, 'q');
    Input       in(frame("{\"type\":\"a\"}", p40) + frame("{\"type\":\"b\"}", p40) +
                   frame("{\"type\":\"c\"}", p300) + frame("{\"type\":\"d\"}", p40));
    FrameQueue & q = *new FrameQueue(in.fds[0], 100); // the reader is detached: the queue outlives it
    // Waits for a frame to arrive, then gives the reader time to queue
    // more if it (wrongly) would.
    auto settle_and_count = [&] {
        for (int i = 0; i < 500; ++i) {
            {
                std::lock_guard<std::mutex> lock(q.mu);
                if (!q.frames.empty()) {
                    break;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::lock_guard<std::mutex> lock(q.mu);
        return std::make_pair(q.frames.size(), q.queued_bytes);
    };
    // a counts 12 JSON + 40 payload bytes; b would bring the queue to 104,
    // so it waits until a is taken.
    auto c = settle_and_count();
    EXPECT_EQ(c.first, 1u);
    EXPECT_EQ(c.second, 52u);
    Frame f;
    ASSERT_TRUE(q.take(f));
    EXPECT_EQ(f.json, "{\"type\":\"a\"}");
    c = settle_and_count();
    EXPECT_EQ(c.first, 1u);  // b; c waits for an empty queue
    ASSERT_TRUE(q.take(f));
    EXPECT_EQ(f.json, "{\"type\":\"b\"}");
    c = settle_and_count();
    EXPECT_EQ(c.first, 1u);  // c alone, over the budget
    EXPECT_EQ(c.second, 312u);
    ASSERT_TRUE(q.take(f));
    EXPECT_EQ(f.payload.size(), 300u);
    ASSERT_TRUE(q.take(f));
    EXPECT_EQ(f.json, "{\"type\":\"d\"}");
    EXPECT_FALSE(q.take(f));
}

TEST(CorrowFrames, PrefetchFramesAreDropped) {
    Input in(frame("{\"type\":\"prefetch\",\"nTokens\":1,\"ngramIds\":[1,2,3]}") + frame("{\"type\":\"run\"}"));
    FrameQueue & q = *new FrameQueue(in.fds[0]); // the reader is detached: the queue outlives it
    const auto frames = drain(q);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].json, "{\"type\":\"run\"}");
}

TEST(CorrowFrames, PrefetchRequestIds) {
    struct C {
        const char * json;
        bool         want;
        int          n;
    } cases[] = {
        { "{\"type\":\"run\",\"ngramIds\":[1,2,3]}", true, 1 },
        { "{\"type\":\"run\",\"ngramIds\":[1,2,3,4,5,6]}", false, 0 },
        { "{\"type\":\"run\",\"nTokens\":2,\"ngramIds\":[1,2,3,4,5,6]}", true, 2 },
        { "{\"type\":\"prefetch\",\"nTokens\":[1,1],\"ngramIds\":[1,2,3,4,5,6]}", true, 2 },
        { "{\"type\":\"prefetch\",\"ngramIds\":[1,2,3]}", false, 0 },
        { "{\"type\":\"run_batch\",\"nTokens\":0,\"ngramIds\":[]}", false, 0 },
        { "{\"type\":\"begin\",\"nTokens\":1,\"ngramIds\":[1,2,3]}", false, 0 },
        { "{\"type\":\"run\",\"nTokens\":1,\"ngramIds\":[1,,3]}", false, 0 },
    };
    for (const auto & c : cases) {
        std::vector<int32_t> ids;
        int                  n = 0;
        EXPECT_EQ(prefetch_request_ids(c.json, ids, n), c.want) << c.json;
        if (c.want) {
            EXPECT_EQ(n, c.n) << c.json;
            EXPECT_EQ(ids.size(), 3u * (size_t) c.n) << c.json;
        }
    }
}

std::string read_all(int fd) {
    std::string out;
    char        buf[4096];
    ssize_t     r;
    while ((r = read(fd, buf, sizeof(buf))) > 0) {
        out.append(buf, (size_t) r);
    }
    return out;
}

TEST(CorrowFrames, WriteFrameEchoesSeq) {
    struct C {
        int          seq;
        std::string  json;
        std::string  sent;
    } cases[] = {
        { 7, "{\"type\":\"result\"}", "{\"seq\":7,\"type\":\"result\"}" },
        { 0, "{\"type\":\"x\"}", "{\"seq\":0,\"type\":\"x\"}" },
        { -1, "{\"type\":\"x\"}", "{\"type\":\"x\"}" },
        { 3, "{", "{" },
        { 3, "[1]", "[1]" },
    };
    for (const auto & c : cases) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        set_frame_output_fd(fds[1]);
        g_reply_seq = c.seq;
        ASSERT_TRUE(write_frame(c.json, "PL", 2));
        close(fds[1]);
        EXPECT_EQ(read_all(fds[0]), frame(c.sent, "PL"));
        close(fds[0]);
    }
    g_reply_seq = -1;
    set_frame_output_fd(1);
}

// A take that watches the queue before it sleeps, or that is woken by a
// frame's header (early), gives the frames of a plain take, once each and
// in order, whether they were queued before it, arrive during its watch or
// only after it, whether a frame's rest comes long after its header (past
// the early watch) or a dropped "prefetch" frame was announced before it,
// and still ends when the input ends, also when it ended before the take.
// The long watches are an hour: a watch that missed an arrival or the end
// would hold the test until its time-out.
TEST(CorrowFrames, SpinningTakeGivesTheFramesOfAPlainTake) {
    using std::chrono::milliseconds;
    const milliseconds hour = std::chrono::hours(1);
    const std::string  a = frame("{\"type\":\"a\"}", "a!"), b = frame("{\"type\":\"b\"}", "b!");
    const std::string  prefetch = frame("{\"type\":\"prefetch\",\"nTokens\":1,\"ngramIds\":[1,2,3]}");
    struct C {
        const char *             name;
        std::vector<Piece>       input;
        milliseconds             spin;
        std::vector<std::string> types;
    } cases[] = {
        {"queued before", {{milliseconds(0), a + b + frame("{\"type\":\"c\"}", "c!")}}, hour, {"a", "b", "c"}},
        {"during the watch", {{milliseconds(20), a + b}}, hour, {"a", "b"}},
        {"after the watch", {{milliseconds(100), a}}, milliseconds(1), {"a"}},
        {"one by one after gaps", {{milliseconds(30), a}, {milliseconds(30), b}}, milliseconds(0), {"a", "b"}},
        {"the rest long after the header",
         {{milliseconds(20), a.substr(0, 12)}, {milliseconds(60), a.substr(12) + b}},
         milliseconds(0),
         {"a", "b"}},
        {"the payload long after the text",
         {{milliseconds(20), a.substr(0, a.size() - 1)}, {milliseconds(60), a.substr(a.size() - 1)}},
         milliseconds(0),
         {"a"}},
        {"a dropped frame first", {{milliseconds(20), prefetch}, {milliseconds(30), a}}, milliseconds(0), {"a"}},
        {"input ends during the watch", {{milliseconds(20), ""}}, hour, {}},
        {"input ends after the watch", {{milliseconds(100), ""}}, milliseconds(1), {}},
        {"input ends after a header", {{milliseconds(20), a.substr(0, 12)}}, milliseconds(0), {}},
    };
    for (const auto & c : cases) {
        for (const bool early : {false, true}) {
            Input        in(c.input);
            FrameQueue & q = *new FrameQueue(in.fds[0]);  // the reader is detached: the queue outlives it
            Frame        f;
            for (const std::string & t : c.types) {
                ASSERT_TRUE(q.take(f, c.spin, early)) << c.name << " early " << early;
                EXPECT_EQ(f.json, "{\"type\":\"" + t + "\"}") << c.name << " early " << early;
                EXPECT_EQ(std::string(f.payload.begin(), f.payload.end()), t + "!") << c.name << " early " << early;
            }
            EXPECT_FALSE(q.take(f, c.spin, early)) << c.name << " early " << early;
            EXPECT_EQ(q.queued_bytes, 0u) << c.name << " early " << early;
        }
    }
}

double thread_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// A take left waiting sleeps: over 600 ms with nothing arriving, with a
// frame's header arrived and its rest held back, or after a "prefetch"
// frame that never reaches the queue, the taking thread uses a few
// milliseconds of processor time at most (the streaming watch and the watch
// after a header are bounded), where a take that spun through the gap would
// use most of the 600. The frame that finally comes is taken.
TEST(CorrowFrames, AWaitingTakeSleepsThroughAnIdleGap) {
    using std::chrono::milliseconds;
    const milliseconds gap(600);
    const std::string  a = frame("{\"type\":\"a\"}", "a!");
    struct C {
        const char *       name;
        std::vector<Piece> input;
    } cases[] = {
        {"nothing arrives", {{gap, a}}},
        {"a header, the rest held back", {{milliseconds(0), a.substr(0, 12)}, {gap, a.substr(12)}}},
        {"a dropped frame, then nothing",
         {{milliseconds(0), frame("{\"type\":\"prefetch\",\"nTokens\":1,\"ngramIds\":[1,2,3]}")}, {gap, a}}},
    };
    for (const auto & c : cases) {
        Input        in(c.input);
        FrameQueue & q = *new FrameQueue(in.fds[0]);  // the reader is detached: the queue outlives it
        Frame        f;
        const auto   t0      = std::chrono::steady_clock::now();
        const double cpu0    = thread_cpu_ms();
        const bool   taken   = q.take(f, std::chrono::microseconds(500), true);
        const double cpu_ms  = thread_cpu_ms() - cpu0;
        const auto   waited  = std::chrono::steady_clock::now() - t0;
        ASSERT_TRUE(taken) << c.name;
        EXPECT_EQ(f.json, "{\"type\":\"a\"}") << c.name;
        EXPECT_GE(waited, gap) << c.name;
        EXPECT_LT(cpu_ms, 60.0) << c.name << ": processor time of the take over its wait";
    }
}

void no_op_handler(int) {}

// A reply of many pieces (more than one gathered write takes, empty ones
// among them) through a pipe smaller than the reply, drained in small
// reads by a reader that interrupts the writer with a signal now and then
// (a handler without restart): the writes come back short or interrupted
// and must go on where they stopped. The bytes are those of the frame laid
// end to end.
TEST(CorrowFrames, ManyPiecesThroughASlowReaderKeepTheirBytes) {
    struct sigaction quiet {
    }, before{};
    quiet.sa_handler = no_op_handler;
    sigemptyset(&quiet.sa_mask);
    quiet.sa_flags = 0;
    ASSERT_EQ(sigaction(SIGUSR1, &quiet, &before), 0);
    const pthread_t          writer = pthread_self();
    std::vector<std::string> parts;
    std::string              payload;
    for (int i = 0; i < 150; ++i) {
        const size_t size = i % 10 == 3 ? 0 : (size_t)(i * 977 % 20011) + (i % 7 == 0 ? 70000 : 1);
        std::string  part(size, '\0');
        for (size_t k = 0; k < size; ++k) {
            part[k] = (char)(k * 31 + (size_t)i * 7);
        }
        payload += part;
        parts.push_back(std::move(part));
    }
    std::vector<FramePiece> pieces;
    for (const std::string & p : parts) {
        pieces.push_back({p.data(), p.size()});
    }
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string       got;
    std::atomic<bool> done{false};
    std::thread       reader([&] {
        char    buf[1000];
        ssize_t r;
        for (int n = 1; (r = read(fds[0], buf, sizeof(buf))) > 0; ++n) {
            got.append(buf, (size_t)r);
            if (n % 16 == 0 && !done.load()) {
                pthread_kill(writer, SIGUSR1);
            }
        }
    });
    set_frame_output_fd(fds[1]);
    g_reply_seq        = 5;
    const bool written = write_frame_pieces("{\"type\":\"result\"}", pieces.data(), pieces.size());
    done.store(true);
    g_reply_seq = -1;
    set_frame_output_fd(1);
    close(fds[1]);
    reader.join();
    close(fds[0]);
    sigaction(SIGUSR1, &before, nullptr);
    ASSERT_TRUE(written);
    ASSERT_GT(payload.size(), (size_t)1 << 20);
    EXPECT_TRUE(got == frame("{\"seq\":5,\"type\":\"result\"}", payload)) << got.size() << " bytes";
}

// With the text first, a reply whose rows pass 16 KiB goes out as two
// writes, the header and text (with the request's "seq"), then the rows;
// smaller rows, or the switch off, go out in one. A packet socket keeps
// each write's bounds, so the test sees them; the bytes laid end to end are
// the frame's either way.
TEST(CorrowFrames, TextFirstRepliesSplitOnlyLargeRows) {
    struct C {
        const char * name;
        bool         text_first;
        size_t       rows;
        int          seq;
        size_t       writes;
    } cases[] = {
        {"switch off", false, 128000, -1, 1},
        {"large rows", true, 128000, -1, 2},
        {"large rows with seq", true, 20000, 4, 2},
        {"rows at the bound", true, 16384, -1, 2},
        {"rows below the bound", true, 16383, 4, 1},
        {"no rows", true, 0, -1, 1},
    };
    for (const auto & c : cases) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
        const int sndbuf = 1 << 20;
        setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));
        std::string rows(c.rows, '\0');
        for (size_t i = 0; i < rows.size(); ++i) {
            rows[i] = (char) (i * 13 + 5);
        }
        set_frame_output_fd(sv[0]);
        set_reply_text_first(c.text_first);
        g_reply_seq        = c.seq;
        const bool written = write_frame("{\"type\":\"result\"}", rows.data(), rows.size());
        g_reply_seq        = -1;
        set_reply_text_first(false);
        set_frame_output_fd(1);
        close(sv[0]);
        ASSERT_TRUE(written) << c.name;
        std::vector<std::string> packets;
        std::string              buf(1 << 20, '\0');
        ssize_t                  r;
        while ((r = recv(sv[1], buf.data(), buf.size(), 0)) > 0) {
            packets.emplace_back(buf.data(), (size_t) r);
        }
        close(sv[1]);
        const std::string text = c.seq >= 0 ? "{\"seq\":" + std::to_string(c.seq) + ",\"type\":\"result\"}"
                                            : std::string("{\"type\":\"result\"}");
        std::string all;
        for (const std::string & p : packets) {
            all += p;
        }
        EXPECT_EQ(packets.size(), c.writes) << c.name;
        EXPECT_TRUE(all == frame(text, rows)) << c.name;
        if (c.writes == 2 && packets.size() == 2) {
            EXPECT_EQ(packets[0], header((uint32_t) text.size(), rows.size()) + text) << c.name;
        }
    }
}

TEST(CorrowFrames, WriteToClosedPipeFails) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    signal(SIGPIPE, SIG_IGN);
    set_frame_output_fd(fds[1]);
    EXPECT_FALSE(write_frame("{\"type\":\"x\"}", nullptr, 0));
    close(fds[1]);
    set_frame_output_fd(1);
}

} // namespace

}  // namespace test_corrow_frames
