// The device probe and the keep-warm pulses on the fake GPU-like device.
// A program of its own: the fake registries it adds last for the process
// and decide the backend name the worker reports ("metal" once a GPU is
// registered), so the CPU-only report is checked on the real worker by
// corrow_protocol.
#include "corrow_host.h"
#include "dade-backend-reg.h"
#include "dade-backend-sched.h"
#include "dade-backend.h"
#include "fake_gpu.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace test_corrow_devices {

namespace {

fake_device::Config gpu(const std::string & name, size_t free_bytes, size_t total_bytes) {
    fake_device::Config c;
    c.name         = name;
    c.description  = "fake \"GPU\" " + name;
    c.memory_free  = free_bytes;
    c.memory_total = total_bytes;
    return c;
}

TEST(CorrowDeviceProbe, ReportsInOrderAndFailures) {
    fake_device::register_backend("FAKE", { gpu("FGPU0", 1000, 4000) });
    std::string report;
    EXPECT_EQ(probe_devices(report), 0);
    EXPECT_EQ(report, "{\"backend\":\"metal\",\"deviceOk\":true,\"devices\":[{\"description\":\"fake \\\"GPU\\\" "
                      "FGPU0\",\"freeBytes\":1000,\"name\":\"FGPU0\",\"ok\":true,\"totalBytes\":4000}],"
                      "\"type\":\"device_probe\"}");

    // A second device that opens no backend: the report's error is its own.
    fake_device::Config broken = gpu("FGPU1", 1, 1);
    broken.init_fails          = true;
    fake_device::register_backend("FAKE1", { broken });
    EXPECT_EQ(probe_devices(report), 3);
    EXPECT_NE(report.find("{\"description\":\"fake \\\"GPU\\\" FGPU1\",\"error\":\"dade_backend_dev_init returned "
                          "no backend\",\"name\":\"FGPU1\",\"ok\":false}],\"error\":\"dade_backend_dev_init returned "
                          "no backend\",\"type\":\"device_probe\"}"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("\"deviceOk\":false"), std::string::npos);

    // A driver that throws, one that allocates nothing, a total below the
    // free bytes and a total of 0: each its own entry; the first error stays.
    fake_device::Config throws = gpu("FGPU2", 1, 1);
    throws.init_throws         = "driver lost";
    fake_device::Config no_mem = gpu("FGPU3", 1, 1);
    no_mem.alloc_fails         = true;
    fake_device::register_backend("FAKE2", { throws, no_mem, gpu("FGPU4", 10, 5), gpu("FGPU5", 7, 0) });
    EXPECT_EQ(probe_devices(report), 3);
    EXPECT_NE(report.find("\"error\":\"driver lost\",\"name\":\"FGPU2\",\"ok\":false"), std::string::npos) << report;
    EXPECT_NE(report.find("\"error\":\"allocating 1048576 bytes on the device failed\",\"name\":\"FGPU3\""),
              std::string::npos);
    EXPECT_NE(report.find("\"error\":\"the device reports 5 total bytes, below its 10 free bytes\",\"name\":\"FGPU4\""),
              std::string::npos);
    EXPECT_NE(report.find("{\"description\":\"fake \\\"GPU\\\" FGPU5\",\"name\":\"FGPU5\",\"ok\":true}"),
              std::string::npos);
    EXPECT_NE(report.find("],\"error\":\"dade_backend_dev_init returned no backend\",\"type\""), std::string::npos);
}

// A scheduler over one fake GPU backend (each compute spins for `spin_us`)
// and the CPU.
struct Sched {
    dade_backend_t       backends[2] = {};
    dade_backend_sched_t sched       = nullptr;
    Sched(const std::string & name, int spin_us, bool with_gpu = true) {
        fake_device::Config c = gpu(name, 1u << 30, 1u << 30);
        c.on_compute          = [spin_us](const dade_cgraph *) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(spin_us);
            while (std::chrono::steady_clock::now() < until) {
            }
            return DADE_STATUS_SUCCESS;
        };
        dade_backend_reg_t reg = fake_device::register_backend("KW" + name, { c });
        int                n   = 0;
        if (with_gpu) {
            backends[n++] = dade_backend_dev_init(dade_backend_reg_dev_get(reg, 0), nullptr);
        }
        backends[n++] = dade_backend_init_by_type(DADE_BACKEND_DEVICE_TYPE_CPU, nullptr);
        sched         = dade_backend_sched_new(backends, nullptr, n, 2048, false, true);
    }
    ~Sched() {
        dade_backend_sched_free(sched);
        for (auto * b : backends) {
            if (b) {
                dade_backend_free(b);
            }
        }
    }
    fake_device::Device * dev() const { return fake_device::of(dade_backend_get_device(backends[0])); }
};

TEST(CorrowKeepWarmPulses, ArmPulseRelease) {
    Sched       cpu_only("KWCPU", 0, false);
    int         key_cpu = 0;
    std::string why;
    EXPECT_FALSE(zorv_keepwarm::arm(&key_cpu, cpu_only.sched, nullptr, &why));
    EXPECT_EQ(why, "no_gpu_backend");
    EXPECT_FALSE(zorv_keepwarm::armed(&key_cpu));
    why.clear();
    EXPECT_FALSE(zorv_keepwarm::arm(&key_cpu, nullptr, nullptr, &why));
    EXPECT_EQ(why, "no_gpu_backend");

    // Each compute costs about 40 us: every ladder step stays under 500 us,
    // so the largest shape is chosen with 500 / 40 = 12 products.
    Sched                   s("KWG0", 40);
    int                     key = 0;
    zorv_keepwarm::PulseInfo info;
    ASSERT_TRUE(zorv_keepwarm::arm(&key, s.sched, &info, &why)) << why;
    EXPECT_EQ(info.backends, 1);
    EXPECT_EQ(info.dim, 1024);
    EXPECT_EQ(info.cols, 256);
    EXPECT_GE(info.reps, 2);
    EXPECT_LE(info.reps, 12);
    EXPECT_GE(info.pulse_us, 40);
    EXPECT_GE(info.bytes, (int64_t) (1024 * 1024 + 1024 * 256) * 4);
    EXPECT_EQ(s.dev()->n_buffers, 1);
    // A second arm hands back the stored figures without measuring.
    const int                computes = s.dev()->n_computes;
    zorv_keepwarm::PulseInfo again;
    ASSERT_TRUE(zorv_keepwarm::arm(&key, s.sched, &again, nullptr));
    EXPECT_EQ(again.pulse_us, info.pulse_us);
    EXPECT_EQ(s.dev()->n_computes, computes);
    EXPECT_GE(zorv_keepwarm::pulse(&key), 40);
    EXPECT_EQ(zorv_keepwarm::pulse(&key_cpu), 0);
    zorv_keepwarm::release(&key);
    EXPECT_FALSE(zorv_keepwarm::armed(&key));
    EXPECT_EQ(s.dev()->n_buffers, 0);
    EXPECT_EQ(zorv_keepwarm::pulse(&key), 0);
}

// Windows of 100 and 800 ms: after a run-like reply the worker pulses for
// the longest of them, then waits for frames again.
TEST(CorrowKeepWarmPulses, ScheduleRunsForTheLongestWindow) {
    Sched s("KWG1", 200);
    int   stage_stand_in = 0;
    ASSERT_TRUE(zorv_keepwarm::arm(&stage_stand_in, s.sched, nullptr, nullptr));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[1]); // no frame will come: the queue closes once read
    FrameQueue queue(fds[0]);
    HostState  state;
    state.stage = reinterpret_cast<dudavo_context *>(&stage_stand_in);
    EXPECT_EQ(state.keepwarm.set_seat(0, 100), 100);
    EXPECT_EQ(state.keepwarm.set_seat(1, 800), 800);
    state.keepwarm.active      = true;
    state.keepwarm.last_active = std::chrono::steady_clock::now();
    const auto t0              = std::chrono::steady_clock::now();
    Frame      frame;
    EXPECT_FALSE(next_frame(queue, state, frame));
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(ms, 800.0);
    EXPECT_LT(ms, 1500.0);
    EXPECT_GT(state.keepwarm.pulse_us_total, 600 * 1000);
    // Without an opened window nothing pulses.
    state.keepwarm.pulse_us_total = 0;
    state.keepwarm.active         = false;
    EXPECT_FALSE(next_frame(queue, state, frame));
    EXPECT_EQ(state.keepwarm.pulse_us_total, 0);
    state.stage = nullptr;
    zorv_keepwarm::release(&stage_stand_in);
}

// The report with a run-like request: 0 for the first one after a window
// was set (no pulse ran yet), -1 without a window or for other requests.
TEST(CorrowKeepWarmPulses, ReportOfRunLikeRequests) {
    const int null_fd = open("/dev/null", O_WRONLY);
    ASSERT_GE(null_fd, 0);
    set_frame_output_fd(null_fd);
    HostState state;
    Frame     run{ "{\"type\":\"run\",\"kind\":\"tokens\",\"nTokens\":1}", {} };
    Frame     tok{ "{\"type\":\"tokenize\",\"text\":\"a\"}", {} };
    EXPECT_TRUE(serve_request(state, run));
    EXPECT_EQ(g_keepwarm_report_ms, -1.0);
    state.keepwarm.set_seat(0, 100);
    EXPECT_TRUE(serve_request(state, run));
    EXPECT_EQ(g_keepwarm_report_ms, 0.0);
    EXPECT_TRUE(serve_request(state, tok));
    EXPECT_EQ(g_keepwarm_report_ms, -1.0);
    state.keepwarm.pulse_us_total = 2500;
    EXPECT_TRUE(serve_request(state, run));
    EXPECT_EQ(g_keepwarm_report_ms, 2.5);
    EXPECT_EQ(state.keepwarm.pulse_us_total, 0);
    close(null_fd);
}

} // namespace

} // namespace test_corrow_devices
