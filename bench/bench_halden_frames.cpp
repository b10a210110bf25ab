// halden's frame channel and field readers:
// - a frame with a 1 GiB payload read from a pipe by the worker's own loop
//   (header, JSON, payload grown as it arrives, reply to /dev/null) beside
//   the pipe's raw throughput: the same bytes read into one small buffer
//   and dropped. "ratio" is the loop's GB/s over the raw read's; the loop is
//   timed with a fresh payload buffer (the first large frame of a worker)
//   and over four frames, three of which reuse the buffer;
// - each member read of a 1 MiB request (a long prompt, a long numeric
//   array, small members after them, one absent member) beside a memchr
//   scan of the same bytes for a byte they do not hold. "ratio" is memchr's
//   time over the read's.
// Both sides of every ratio are timed in turns in the same run. The reader
// skips long values sixteen bytes at a time with SSE2, the x86-64 baseline:
// the figures do not depend on AVX2 or AVX-512.

#include <benchmark/benchmark.h>

#include "bench_main.h"

#include "bench_turns.h"
#include "dv_protocol_scan.h"
#include "halden_frames.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint64_t kPayload = 1ull << 30;
constexpr size_t   kChunk   = 1u << 20;

// Writes header + json, then kPayload bytes of chunk, into fd.
void write_frame_bytes(int fd, const std::string & json, const std::vector<uint8_t> & chunk, bool header) {
    auto put = [fd](const void * p, size_t n) {
        const uint8_t * b = (const uint8_t *) p;
        while (n > 0) {
            const ssize_t w = write(fd, b, n);
            if (w <= 0) {
                return;
            }
            b += w;
            n -= (size_t) w;
        }
    };
    if (header) {
        uint8_t h[12];
        const uint64_t jl = json.size();
        for (int i = 0; i < 4; ++i) {
            h[i] = (uint8_t) (jl >> (8 * i));
        }
        for (int i = 0; i < 8; ++i) {
            h[4 + i] = (uint8_t) (kPayload >> (8 * i));
        }
        put(h, 12);
        put(json.data(), json.size());
    }
    for (uint64_t sent = 0; sent < kPayload; sent += chunk.size()) {
        put(chunk.data(), chunk.size());
    }
}

struct PipePair {
    int r, w;
    PipePair() {
        int fds[2];
        if (pipe(fds) != 0) {
            abort();
        }
        r = fds[0];
        w = fds[1];
        // the largest pipe an unprivileged process may ask for, both sides alike
        fcntl(w, F_SETPIPE_SZ, 1 << 20);
    }
    ~PipePair() {
        close(r);
        close(w);
    }
};

void raw_pipe_read(const std::vector<uint8_t> & chunk) {
    PipePair             p;
    std::thread          writer(write_frame_bytes, p.w, std::string(), std::cref(chunk), false);
    std::vector<uint8_t> sink(kChunk);
    uint64_t             got = 0;
    while (got < kPayload) {
        const ssize_t n = read(p.r, sink.data(), sink.size());
        if (n <= 0) {
            break;
        }
        got += (uint64_t) n;
    }
    writer.join();
}

// `frames` frames through one run of the worker's loop: the first grows a
// fresh payload buffer, the later ones reuse it.
void loop_read(const std::vector<uint8_t> & chunk, int frames, halden::FrameChannel & sink) {
    PipePair          p;
    const std::string json = "{\"type\":\"run_stage\",\"stageId\":\"dit0\"}";
    std::thread       writer([&] {
        for (int f = 0; f < frames; ++f) {
            write_frame_bytes(p.w, json, chunk, true);
        }
    });
    int served = 0;
    halden::run_frame_loop(
        p.r, sink,
        [&](const std::string &, const uint8_t * payload, size_t size, const dvproto::Emit &) {
            benchmark::DoNotOptimize(payload);
            benchmark::DoNotOptimize(size);
            ++served;
            return dvproto::Frame{ "{\"type\":\"ok\"}", {} };
        },
        [&] { return served >= frames; });
    writer.join();
}

void BM_PayloadFrameFromPipe(benchmark::State & state) {
    signal(SIGPIPE, SIG_IGN);
    const int            frames = (int) state.range(0);  // 1: a fresh buffer; 4: three of four reuse it
    std::vector<uint8_t> chunk(kChunk, 0x5a);
    halden::FrameChannel sink(open("/dev/null", O_WRONLY));
    bench_turns          t;
    for (auto _ : state) {
        t = bench_take_turns([&] { loop_read(chunk, frames, sink); }, [&] { raw_pipe_read(chunk); }, 3, 0.1);
    }
    const double loop_s = bench_median(t.a) / frames, raw_s = bench_median(t.b);
    state.counters["loop_GBps"] = (double) kPayload / loop_s / 1e9;
    state.counters["pipe_GBps"] = (double) kPayload / raw_s / 1e9;
    state.counters["ratio"]     = raw_s / loop_s;
}
BENCHMARK(BM_PayloadFrameFromPipe)->Arg(1)->Arg(4)->ArgNames({ "frames" })->Iterations(1)->Unit(benchmark::kSecond);

// A 1 MiB request: type and id first, then a long prompt and a long array,
// then the small members a handler reads after them.
std::string big_request() {
    std::string prompt;
    while (prompt.size() < (256u << 10)) {
        prompt += "a watercolour of a lighthouse at dusk, gulls, long exposure, ";
    }
    std::string sigmas;
    for (int i = 0; sigmas.size() < (740u << 10); ++i) {
        sigmas += (i ? "," : "") + std::to_string(1.0 - i * 1e-6);
    }
    std::string r = "{\"type\":\"run_stage\",\"stageId\":\"dit0\",\"prompt\":\"" + prompt + "\",\"sigmas\":[" + sigmas +
                    "],\"width\":1024,\"height\":768,\"cfgScale\":3.5,\"tiled\":true,\"lastMember\":\"end\"}";
    r.resize(std::max(r.size(), size_t(1) << 20), ' ');
    return r;
}

enum Member { kType, kStageId, kPrompt, kSigmas, kWidth, kCfg, kTiled, kLast, kAbsent };

void read_member(const std::string & req, Member m) {
    std::string body;
    switch (m) {
        case kType: benchmark::DoNotOptimize(dvproto::json_string(req, "type", "")); break;
        case kStageId: benchmark::DoNotOptimize(dvproto::json_string(req, "stageId", "")); break;
        case kPrompt: benchmark::DoNotOptimize(dvproto::json_string(req, "prompt", "")); break;
        case kSigmas: benchmark::DoNotOptimize(dvproto::json_array_body(req, "sigmas", body)); break;
        case kWidth: benchmark::DoNotOptimize(dvproto::json_i32(req, "width", 0)); break;
        case kCfg: benchmark::DoNotOptimize(dvproto::json_f64(req, "cfgScale", 0)); break;
        case kTiled: benchmark::DoNotOptimize(dvproto::json_bool(req, "tiled", false)); break;
        case kLast: benchmark::DoNotOptimize(dvproto::json_string(req, "lastMember", "")); break;
        case kAbsent: benchmark::DoNotOptimize(dvproto::json_has(req, "vaeTiling")); break;
    }
}

void BM_MemberRead(benchmark::State & state) {
    static const std::string req = big_request();
    const Member             m   = (Member) state.range(0);
    const auto               form = (dvproto::ScanForm) state.range(1);
    if (!dvproto::select_scan_form(form)) {
        state.SkipWithError("this processor lacks the search form");
        return;
    }
    bench_turns t;
    for (auto _ : state) {
        t = bench_take_turns([&] { read_member(req, m); },
                             [&] { benchmark::DoNotOptimize(memchr(req.data(), '\x01', req.size())); }, 7, 0.02);
    }
    const double read_s = bench_median(t.a), scan_s = bench_median(t.b);
    state.counters["read_GBps"]    = (double) req.size() / read_s / 1e9;
    state.counters["memchr_GBps"]  = (double) req.size() / scan_s / 1e9;
    state.counters["ratio"]        = scan_s / read_s;
    dvproto::select_scan_form(dvproto::ScanForm::kAvx2) || dvproto::select_scan_form(dvproto::ScanForm::kSse2);
}
BENCHMARK(BM_MemberRead)
    // form: 0 portable, 1 SSE2, 2 AVX2
    ->ArgsProduct({ benchmark::CreateDenseRange(kType, kAbsent, 1), { 0, 1, 2 } })
    ->ArgNames({ "member", "form" })
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

RUNTIME_BENCHMARK_MAIN();
