// The log channel, written to a file under TZ=UTC: exact lines per level
// and value kind (doubles read back equal by Python's float()), the
// reconfiguration rules, the sampled-index rule over counts 0-1,000, scope
// timers, and eight writer threads leaving every line whole.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <regex>
#include <thread>

#include "audio_test_util.h"
#include "framework/debug/logging.h"

namespace test_debug_logging {

using namespace engine::debug;
using audio_test::error_message;

namespace {

// TZ=UTC while it lives, as it was at its end (later tests of the process
// see the zone they started with).
struct LogFile {
    // Declared before path, whose initialiser uses it. As a member it outlives the destructor
    // body, so the log is reset before the directory object is destroyed.
    audio_test::ScratchDir dir;
    std::string path = (dir / "run.log").string();
    // Empty means TZ was not set at all, which the destructor must tell apart from a TZ set to an
    // empty string.
    std::optional<std::string> tz_before;
    LogFile() {
        if (const char * tz = std::getenv("TZ")) {
            // Copies the text, because the setenv below may invalidate the pointer getenv
            // returned.
            tz_before = tz;
        }
        setenv("TZ", "UTC", 1);
        tzset();
    }
    // Runs on an early return from a failed ASSERT too, so no test leaves logging on or the zone
    // changed for the next one.
    ~LogFile() {
        reset_logging();
        tz_before ? setenv("TZ", tz_before->c_str(), 1) : unsetenv("TZ");
        tzset();
    }
    // Reads the file afresh on each call, so the result is what has reached the file by then,
    // whether or not the log is still open.
    std::vector<std::string> lines() const { return audio_test::split_lines(audio_test::read_bytes(path)); }
};

// Formats with gmtime_r, so the expected stamp does not depend on TZ; t = 0 gives 19700101-000000.
std::string utc_stamp(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
    return buf;
}

}  // namespace

TEST(AudioLogging, ExactLinesPerLevelAndValueKind) {
    LogFile f;
    configure_logging(LoggingConfig{true, f.path});
    // Each stamp must equal the second at one of the two ends, before or after, which allows for
    // the clock ticking over once during the calls.
    const std::time_t before = std::time(nullptr);
    log_message("plain line");
    log_message(LogLevel::info, "registry", "loaded");
    log_message(LogLevel::debug, "", "no component");
    log_message(LogLevel::warning, "kv", "w");
    log_message(LogLevel::error, "x", "e");
    // A value outside the named levels must still give a line, tagged unknown.
    log_message(static_cast<LogLevel>(9), "x", "u");
    trace_log_scalar("s", std::string_view("text value"));
    // A plain literal would convert to bool before it converted to string_view, so this pins that
    // it is logged as text and not as 1.
    trace_log_scalar("lit", "a literal");
    trace_log_scalar("d", 0.1);
    trace_log_scalar("big", 1e300);
    trace_log_scalar("neg", int64_t{-42});
    // The largest unsigned value would come out as -1 if it passed through a signed type.
    trace_log_scalar("u", std::numeric_limits<uint64_t>::max());
    trace_log_scalar("t", true);
    trace_log_scalar("f", false);
    timing_log_scalar("ms", 12.5);
    timing_log_scalar("n", uint64_t{7});
    // Float samples carry six significant digits, so 123456789 reads 1.23457e+08. They are for
    // reading, unlike the scalar doubles, which must round-trip.
    trace_log_f32("x", {2, 3}, {1.5f, -2.0f, 3.25f, 1e-7f, 123456789.0f, 0.0f});
    trace_log_i32("ids", {4}, {1, -2, 3, 4});
    // The product of no dimensions would be 1, so size=0 shows that the size counts the values and
    // is not worked out from the shape.
    trace_log_f32("empty", {}, {});
    const std::time_t after = std::time(nullptr);
    // Logging is still configured here, so every line must have reached the file without a reset
    // or close.
    const auto lines = f.lines();
    const std::vector<std::string> want = {
        "plain line",
        "[info][registry] loaded",
        "[debug] no component",
        "[warning][kv] w",
        "[error][x] e",
        "[unknown][x] u",
        "[TRACE ts=@] s text value",
        "[TRACE ts=@] lit a literal",
        "[TRACE ts=@] d 0.1",
        "[TRACE ts=@] big 1e+300",
        "[TRACE ts=@] neg -42",
        "[TRACE ts=@] u 18446744073709551615",
        "[TRACE ts=@] t 1",
        "[TRACE ts=@] f 0",
        "[TIMING ts=@] ms 12.5",
        "[TIMING ts=@] n 7",
        "[TRACE ts=@] x shape=[2,3] size=6 samples=[0:1.5,1:-2,2:3.25,3:1e-07,4:1.23457e+08,5:0]",
        "[TRACE ts=@] ids shape=[4] size=4 samples=[0:1,1:-2,2:3,3:4]",
        "[TRACE ts=@] empty shape=[] size=0 samples=[]",
    };
    // Stops the test on a mismatch, since the loop below indexes lines by the positions of want.
    ASSERT_EQ(lines.size(), want.size());
    const std::regex stamp("ts=(\\d{8}-\\d{6})\\]");
    for (size_t i = 0; i < want.size(); i++) {
        std::string got = lines[i];
        std::smatch m;
        // Checks the time on its own, then puts @ in its place so the rest compares exactly. The
        // match points into got, so the replacement is built in full before got is assigned. Lines
        // without a stamp are compared as they are.
        if (std::regex_search(got, m, stamp)) {
            const std::string ts = m[1];
            EXPECT_TRUE(ts == utc_stamp(before) || ts == utc_stamp(after)) << ts;
            got = m.prefix().str() + "ts=@]" + m.suffix().str();
        }
        EXPECT_EQ(got, want[i]);
    }
    EXPECT_EQ(to_string(LogLevel::warning), "warning");
    EXPECT_EQ(format_dims({2, 3}), "[2,3]");
    EXPECT_EQ(sample_points_f32({}), "[]");
}

TEST(AudioLogging, DoublesReadBackEqualInPython) {
    LogFile f;
    // Values that lose something in a careless format: subnormals (-2.5e-310, 5e-324), the sign of
    // -0.0, 0.30000000000000004, which needs 17 digits, and infinity, whose text float() must
    // accept.
    const std::vector<double> values = {0.1, 1.0 / 3.0, -2.5e-310, 1e22, 123456789012345678.0, 5e-324,
                                        std::numeric_limits<double>::max(), -0.0, 0.30000000000000004, 1e-7,
                                        std::numeric_limits<double>::infinity()};
    configure_logging(LoggingConfig{true, f.path});
    for (double v : values) trace_log_scalar("v", v);
    // Ends logging before another process reads the file.
    reset_logging();
    std::string bits;
    for (double v : values) {
        uint64_t u;
        std::memcpy(&u, &v, 8);
        char buf[20];
        // Sixteen hex digits, a newline and the terminator take 18 of the 20 bytes. The most
        // significant digit comes first, so -0.0 is 8000000000000000, and the script reverses the
        // bytes before unpacking them as little-endian.
        std::snprintf(buf, sizeof buf, "%016llx\n", static_cast<unsigned long long>(u));
        bits += buf;
    }
    audio_test::write_bytes(f.dir / "bits.txt", bits);
    // Compares packed bytes rather than numbers, because -0.0 == 0.0 would hide a lost sign. A
    // failed assert ends the script before it prints ok.
    audio_test::write_bytes(f.dir / "check.py",
                            "import struct, sys\n"
                            "lines = [l.split(' v ', 1)[1].strip() for l in open(sys.argv[1])]\n"
                            "bits = [l.strip() for l in open(sys.argv[2])]\n"
                            "assert len(lines) == len(bits), (lines, bits)\n"
                            "for text, b in zip(lines, bits):\n"
                            "    want = struct.unpack('<d', bytes.fromhex(b)[::-1])[0]\n"
                            "    got = float(text)\n"
                            "    assert struct.pack('<d', got) == struct.pack('<d', want), (text, want)\n"
                            "print('ok')\n");
    EXPECT_EQ(audio_test::run_command(std::string(RUNTIME_PYTHON) + " " + (f.dir / "check.py").string() + " " + f.path +
                                      " " + (f.dir / "bits.txt").string()),
              "ok\n");
}

// The steps build on each other: each one starts from the stream and the path that the step before
// it left.
TEST(AudioLogging, Reconfiguration) {
    LogFile f;
    // A file while disabled: path stored, nothing opened, nothing written.
    configure_logging(LoggingConfig{false, f.path});
    log_message("dropped");
    EXPECT_FALSE(std::filesystem::exists(f.path));
    EXPECT_FALSE(log_enabled());
    // Enabling with the same path opens it now.
    configure_logging(LoggingConfig{true, f.path});
    EXPECT_TRUE(std::filesystem::exists(f.path));
    log_message("one");
    // Same path again keeps the open stream: after the file is unlinked,
    // lines go to the old inode and the path does not reappear.
    std::filesystem::remove(f.path);
    configure_logging(LoggingConfig{true, f.path});
    log_message("to the unlinked file");
    EXPECT_FALSE(std::filesystem::exists(f.path));
    // A different path closes the old stream; switching back reopens and appends.
    const std::string other = (f.dir / "other.log").string();
    configure_logging(LoggingConfig{true, other});
    log_message("other");
    configure_logging(LoggingConfig{true, f.path});
    log_message("two");
    log_message("three");
    // The first line and the one sent to the unlinked inode are gone with the old file, so the
    // recreated one holds just these two.
    EXPECT_EQ(f.lines(), (std::vector<std::string>{"two", "three"}));
    EXPECT_EQ(audio_test::read_bytes(other), "other\n");
    // An empty path writes to standard output.
    testing::internal::CaptureStdout();
    // An empty string and no path at all must behave alike, so both are tried within one capture.
    configure_logging(LoggingConfig{true, std::string()});
    log_message("on stdout");
    configure_logging(LoggingConfig{true, std::nullopt});
    log_message(LogLevel::info, "c", "also");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "on stdout\n[info][c] also\n");
    // A file that cannot be opened: the error, and logging stays off.
    const std::string bad = (f.dir / "missing" / "x.log").string();
    EXPECT_EQ(error_message([&] { configure_logging(LoggingConfig{true, bad}); }), "Failed to open log file: " + bad + ": No such file or directory");
    // Logging was on just before the failed call, so this shows that the earlier state is not
    // kept.
    EXPECT_FALSE(log_enabled());
}

TEST(AudioLogging, SamplePointIndices) {
    std::vector<size_t> ten(10);
    for (size_t i = 0; i < 10; i++) ten[i] = i;
    // Up to the maximum, every index is returned in order.
    EXPECT_EQ(sample_point_indices(10, 40), ten);
    EXPECT_TRUE(sample_point_indices(0, 40).empty());
    EXPECT_EQ(sample_point_indices(1, 40), std::vector<size_t>{0});
    const auto h = sample_point_indices(100, 40);
    // Counts the points per third of 0-99, split at 33 and 66. The shares 14 + 12 + 14 make up the
    // 40.
    size_t per[3] = {0, 0, 0};
    for (size_t i : h) per[i < 33 ? 0 : i < 66 ? 1 : 2]++;
    EXPECT_EQ(per[0], 14u);
    EXPECT_EQ(per[1], 12u);
    EXPECT_EQ(per[2], 14u);
    EXPECT_EQ(h.front(), 0u);
    EXPECT_EQ(h.back(), 99u);
    // Range [33, 66) with 12 points: 33 + trunc(i / 11 * 32).
    EXPECT_EQ(h[14], 33u);
    // For i = 1, 32 / 11 is 2.9, cut to 2, which gives 35; rounding would give 36.
    EXPECT_EQ(h[15], 35u);
    EXPECT_EQ(h[25], 65u);
    for (size_t n = 0; n <= 1000; n++) {
        const auto v = sample_point_indices(n, 40);
        if (n == 0) {
            EXPECT_TRUE(v.empty());
            continue;
        }
        ASSERT_LE(v.size(), 40u) << n;
        ASSERT_EQ(v.front(), 0u) << n;
        ASSERT_EQ(v.back(), n - 1) << n;
        // Strictly rising also means no index is repeated, which is why short ranges yield fewer
        // points.
        for (size_t i = 1; i < v.size(); i++) ASSERT_LT(v[i - 1], v[i]) << n;
        if (n <= 40) {
            ASSERT_EQ(v.size(), n) << n;
        }
        if (n >= 120) {
            ASSERT_EQ(v.size(), 40u) << n;  // every range has room for its points
        }
    }
    // max points only picks the rule: below the count the three ranges apply.
    // 41: the first range holds only 13 indices, the middle one 12 of 14.
    EXPECT_EQ(sample_point_indices(41, 40).size(), 39u);
    // The count 30 is above 5, so the three ranges apply. Each holds 10 indices, fewer than its 12
    // or 14 points, so all 30 come back, well above the maximum passed in.
    EXPECT_EQ(sample_point_indices(30, 5).size(), 30u);
}

TEST(AudioLogging, ScopeTimers) {
    LogFile f;
    {
        // Needs logging to be off when the test starts; LogFile does not reset it on entry, it
        // relies on earlier tests having done so. Enabled before the timer ends, it still must not
        // write.
        ScopeTimer off(LogLevel::info, "asr", "made while off");
        configure_logging(LoggingConfig{true, f.path});
    }
    {
        ScopeTimer on(LogLevel::warning, "asr", "decode");
    }
    {
        // The opposite order: on when made, off when it ends, and again no line. Only the timer
        // that sees logging on at both ends writes.
        ScopeTimer switched(LogLevel::info, "asr", "switched off");
        configure_logging(LoggingConfig{false, f.path});
    }
    const auto lines = f.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex("\\[warning\\]\\[asr\\] decode took \\d+ us"))) << lines[0];
}

TEST(AudioLogging, EightThreadsLeaveEveryLineWhole) {
    LogFile f;
    configure_logging(LoggingConfig{true, f.path});
    // Constants with fixed values, which is why the lambda below can use kLines without capturing
    // it.
    const int kThreads = 8, kLines = 10000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([t] {
            // Each thread has its own letter and length, from 40 to 89 characters, so a piece of
            // another thread's line shows up in the comparison below.
            const std::string pad(40 + t * 7, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; i++) log_message("t" + std::to_string(t) + " n" + std::to_string(i) + " " + pad);
        });
    }
    for (auto & th : threads) th.join();
    reset_logging();
    const auto lines = f.lines();
    ASSERT_EQ(lines.size(), size_t(kThreads * kLines));
    // With the exact line count above and no repeats below, every pair of thread and number must
    // occur exactly once.
    std::vector<std::vector<bool>> seen(kThreads, std::vector<bool>(kLines, false));
    for (const auto & l : lines) {
        int t = -1, i = -1;
        char pad[256] = {0};
        // The width 255 leaves room for the terminator in pad, and the longest padding, 89, is far
        // below it.
        ASSERT_EQ(std::sscanf(l.c_str(), "t%d n%d %255s", &t, &i, pad), 3) << l;
        // Must come before seen is indexed with the parsed numbers.
        ASSERT_TRUE(t >= 0 && t < kThreads && i >= 0 && i < kLines) << l;
        ASSERT_EQ(std::string(pad), std::string(40 + t * 7, static_cast<char>('a' + t))) << l;
        ASSERT_FALSE(seen[t][i]) << l;
        seen[t][i] = true;
    }
}

}  // namespace test_debug_logging
