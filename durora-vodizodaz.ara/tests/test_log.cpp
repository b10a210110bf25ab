// The log channel and progress reporting: line layout (" --- " and the
// source file's last path component with the line), trailing line ends,
// the tensor library's lines, long messages, the registry's setters and
// getters and the preview pass counter, and the progress bars byte for byte
// as drawn on standard output (known texts written out in full).

#include "core/dade_log_bridge.h"
#include "core/log.h"

#include "dv_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace test_log {

using dv_test::LogCapture;

TEST(Log, LineLayout) {
    struct Case {
        const char * name;
        const char * file;
        int          line;
        const char * message;
        std::string  expected;
    };
    // The mixed path "a\b/c.cpp" tells the two separators apart: cutting after the backslash would
    // give "b/c.cpp", cutting after the slash gives "c.cpp".
    const Case cases[] = {
        { "slash path", "a/b/c.src", 507, "x=%d", "x=5 --- c.src:507\n" },
        { "backslash path", "C:\\dv\\src\\step.cpp", 12, "x=%d", "x=5 --- step.cpp:12\n" },
        { "slash wins over backslash", "a\\b/c.cpp", 3, "x=%d", "x=5 --- c.cpp:3\n" },
        { "bare name", "solo.cpp", 1, "x=%d", "x=5 --- solo.cpp:1\n" },
        { "trailing CR LF LF dropped", "f.cpp", 9, "x=%d\r\n\n", "x=5 --- f.cpp:9\n" },
        { "inner line feed kept", "f.cpp", 9, "a\nx=%d", "a\nx=5 --- f.cpp:9\n" },
        { "only line ends", "f.cpp", 9, "\n\r\n", " --- f.cpp:9\n" },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture cap;
        // The argument 5 is passed even with the format that holds only line ends; printf-style
        // formatting ignores surplus arguments, so one call serves the whole table.
        log_printf(DV_LOG_WARN, c.file, c.line, c.message, 5);
        ASSERT_EQ(cap.lines.size(), 1u);
        // The literal 3 pins the number behind DV_LOG_WARN; comparing with the enumerator would
        // let a renumbering pass unnoticed.
        EXPECT_EQ(cap.lines[0].level, 3);
        EXPECT_EQ(cap.lines[0].text, c.expected);
    }
}

TEST(Log, MacrosCarryLevelAndCallSite) {
    LogCapture cap;
    // The constant after this call is __LINE__ - 1, so the two statements must stay on adjacent
    // lines: anything put between them, even a comment, makes the expected location wrong.
    LOG_ERROR("bad %s", "thing");
    const int line = __LINE__ - 1;
    LOG_VERBOSE("fine");
    ASSERT_EQ(cap.lines.size(), 2u);
    EXPECT_EQ(cap.lines[0].level, DV_LOG_ERROR);
    EXPECT_EQ(cap.lines[0].text, "bad thing --- test_log.cpp:" + std::to_string(line) + "\n");
    EXPECT_EQ(cap.lines[1].level, DV_LOG_VERBOSE);
}

TEST(Log, LongMessagesArriveWhole) {
    LogCapture cap;
    std::string big;
    for (int i = 0; i < 300; ++i) {
        big += (char) ('a' + i % 26);
    }
    log_printf(DV_LOG_INFO, "x/long.cpp", 44, "%s", big.c_str());
    // exactly at the stack buffer's edge: 127 and 128 characters
    log_printf(DV_LOG_INFO, "long.cpp", 1, "%s", big.substr(0, 127).c_str());
    // With the terminating zero, 127 characters take 128 bytes and 128 take 129, so this pair
    // falls on either side of a 128-byte buffer.
    log_printf(DV_LOG_INFO, "long.cpp", 1, "%s", big.substr(0, 128).c_str());
    ASSERT_EQ(cap.lines.size(), 3u);
    EXPECT_EQ(cap.lines[0].text, big + " --- long.cpp:44\n");
    EXPECT_EQ(cap.lines[1].text, big.substr(0, 127) + " --- long.cpp:1\n");
    EXPECT_EQ(cap.lines[2].text, big.substr(0, 128) + " --- long.cpp:1\n");
    // dv_format returns the bare text; the location and the final line feed are added by
    // log_printf.
    EXPECT_EQ(dv_format("%s", big.c_str()), big);
    EXPECT_EQ(dv_format("%d-%s", 7, "z"), "7-z");
}

TEST(Log, AFormatThatFailsToEncodeLeavesTheLocation) {
    // a wide character the C locale cannot encode makes the formatter fail
    LogCapture cap;
    // %ls converts through the current C locale, so the test holds only while the program has not
    // switched to a locale that can encode this character.
    const wchar_t bad[] = { 0xE9, 0 };
    // The result is empty as a whole: the "x" in front of the character that fails is not kept
    // either.
    EXPECT_EQ(dv_format("x%lsy", bad), "");
    log_printf(DV_LOG_WARN, "dir/enc.cpp", 8, "x%lsy", bad);
    ASSERT_EQ(cap.lines.size(), 1u);
    EXPECT_EQ(cap.lines[0].text, " --- enc.cpp:8\n");
}

TEST(Log, TensorLibraryLines) {
    struct Case {
        dade_log_level level;
        int            expected;
    };
    const Case cases[] = {
        { DADE_LOG_LEVEL_NONE, 1 }, { DADE_LOG_LEVEL_DEBUG, 1 }, { DADE_LOG_LEVEL_INFO, 2 },
        { DADE_LOG_LEVEL_WARN, 3 }, { DADE_LOG_LEVEL_ERROR, 4 }, { DADE_LOG_LEVEL_CONT, 1 },
    };
    for (const Case & c : cases) {
        LogCapture cap;
        // The library's text brings its own line feed, and the expected line still ends in exactly
        // one. The CONT level gets the "dade: " prefix like the others, so a continuation arrives
        // as a line of its own.
        dv_dade_log_callback(c.level, "buffer too small\n", nullptr);
        ASSERT_EQ(cap.lines.size(), 1u);
        EXPECT_EQ(cap.lines[0].level, c.expected) << (int) c.level;
        EXPECT_EQ(cap.lines[0].text, "dade: buffer too small\n");
    }
}

TEST(Log, TensorLibraryMessagesArriveThroughItsLogHook) {
    LogCapture cap;
    dade_log_callback saved_cb = nullptr;
    void * saved_data = nullptr;
    dade_log_get(&saved_cb, &saved_data);
    dade_log_set(dv_dade_log_callback, nullptr);
    dade_log_internal(DADE_LOG_LEVEL_WARN, "tensor %s is odd\n", "t0");
    // The saved hook goes back before the first assertion, because a failing ASSERT leaves the
    // test at once and would otherwise keep this one installed for later tests.
    dade_log_set(saved_cb, saved_data);
    ASSERT_EQ(cap.lines.size(), 1u);
    EXPECT_EQ(cap.lines[0].level, 3);
    EXPECT_EQ(cap.lines[0].text, "dade: tensor t0 is odd\n");
}

TEST(Log, WithoutACallbackNothingIsVisible) {
    // There is deliberately no LogCapture here: the channel has to be without a receiver while
    // both standard streams are watched for a fallback print.
    dv_set_log_callback(nullptr, nullptr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    log_printf(DV_LOG_ERROR, "f.cpp", 1, "lost");
    dv_dade_log_callback(DADE_LOG_LEVEL_ERROR, "lost too", nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// Expected bar text. The caller must make the cells add up to 50, as nothing here checks it:
// bar(25, true, 24) is 25 fill characters, one arrow and 24 blanks.
std::string bar(int filled, bool arrow_at_end, int blanks, char fill = '=') {
    std::string s = "  |" + std::string((size_t) filled, fill);
    if (arrow_at_end) {
        s += ">";
    }
    return s + std::string((size_t) blanks, ' ') + "|";
}

// GoogleTest allows one capture of standard output at a time, so this must not be called while
// another capture is open.
std::string drawn(int step, int steps, float time) {
    testing::internal::CaptureStdout();
    pretty_progress(step, steps, time);
    return testing::internal::GetCapturedStdout();
}

std::string drawn_bytes(int step, int steps, uint64_t bytes, float seconds) {
    testing::internal::CaptureStdout();
    pretty_bytes_progress(step, steps, bytes, seconds);
    return testing::internal::GetCapturedStdout();
}

TEST(Progress, StepBarTexts) {
    // A registered callback would take the place of the bar and leave the captured text empty, so
    // it is cleared first.
    dv_set_progress_callback(nullptr, nullptr);
    EXPECT_EQ(drawn(0, 20, 0.5f), "");
    // 10 of 20 steps fill 10 * 50 / 20 = 25 cells. Half a second per step is shown as its inverse,
    // 2.00it/s; the calls below show that 1.0 and more, zero and negative times stay in s/it. The
    // closing escape sequence erases what a longer earlier line left behind.
    EXPECT_EQ(drawn(10, 20, 0.5f), "\r" + bar(25, true, 24) + " 10/20 - 2.00it/s\033[K");
    EXPECT_EQ(drawn(10, 20, 2.5f), "\r" + bar(25, true, 24) + " 10/20 - 2.50s/it\033[K");
    // Reaching the last step is what adds the line feed; until then each "\r" draws over the same
    // line.
    EXPECT_EQ(drawn(20, 20, 1.0f), "\r" + bar(50, false, 0) + " 20/20 - 1.00s/it\033[K\n");
    // pos 49: the last cell is a fill character, not an arrow
    EXPECT_EQ(drawn(49, 50, 0.0f), "\r" + bar(50, false, 0) + " 49/50 - 0.00s/it\033[K");
    EXPECT_EQ(drawn(1, 50, -1.0f), "\r" + bar(1, true, 48) + " 1/50 - -1.00s/it\033[K");
    // a step far past the count draws a full bar; no step count draws cell 0
    EXPECT_EQ(drawn(2000000000, 3, 2.0f), "\r" + bar(50, false, 0) + " 2000000000/3 - 2.00s/it\033[K");
    EXPECT_EQ(drawn(5, 0, 2.0f), "\r" + bar(0, true, 49) + " 5/0 - 2.00s/it\033[K");
}

TEST(Progress, TransferBarTexts) {
    dv_set_progress_callback(nullptr, nullptr);
    // The ull suffix matters: 3 << 30 does not fit a 32-bit int.
    const uint64_t gib3 = 3ull << 30;
    // The transfer bar draws one cell more than the plain share and no arrow: 5 * 50 / 10 = 25,
    // drawn as 26. At 10 of 10 it stops at 50, not 51.
    EXPECT_EQ(drawn_bytes(5, 10, gib3, 1.0f), "\r" + bar(26, false, 24, '#') + " 5/10 - 3.00GB/s\033[K");
    EXPECT_EQ(drawn_bytes(5, 10, gib3, 0.0f), "\r" + bar(26, false, 24, '#') + " 5/10 - 0.00MB/s\033[K");
    // 5 MiB in 2 seconds is 2.50MB/s, below the point where the unit turns to GB.
    EXPECT_EQ(drawn_bytes(10, 10, 5ull << 20, 2.0f), "\r" + bar(50, false, 0, '#') + " 10/10 - 2.50MB/s\033[K\n");
    EXPECT_EQ(drawn_bytes(0, 10, gib3, 1.0f), "");
}

struct ProgressCall {
    int   step, steps;
    float time;
    void * data;
};

// The user data must point to a vector of ProgressCall, as the cast cannot check it.
void record_progress(int step, int steps, float time, void * data) {
    static_cast<std::vector<ProgressCall> *>(data)->push_back({ step, steps, time, data });
}

TEST(Progress, CallbackReplacesTheBar) {
    std::vector<ProgressCall> calls;
    dv_set_progress_callback(record_progress, &calls);
    testing::internal::CaptureStdout();
    pretty_bytes_progress(4, 10, 123, 2.0f);
    pretty_progress(0, 20, 0.25f);
    const std::string out = testing::internal::GetCapturedStdout();
    // Cleared before the assertions, since the registry holds the address of a local vector that
    // dies with this test.
    dv_set_progress_callback(nullptr, nullptr);
    EXPECT_EQ(out, "");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].step, 4);
    EXPECT_EQ(calls[0].steps, 10);
    // The callback gets the mean time per step, not the total passed in: 2.0 s over 4 steps is
    // 0.5. The byte count does not reach it.
    EXPECT_NEAR(calls[0].time, 0.5f, 1e-6f);
    EXPECT_EQ(calls[0].data, &calls);
    EXPECT_EQ(calls[1].step, 0);  // step 0 reaches a callback
    EXPECT_EQ(calls[1].time, 0.25f);
}

// These two stubs are registered for their addresses only; the registry test draws no preview and
// evaluates no graph.
void no_preview(int, int, dv_image_t *, bool, void *) {}
bool no_eval(struct dade_tensor *, bool, void *) { return true; }

TEST(Registry, SettersAndGettersAndThePreviewCounter) {
    int token = 0;
    dv_set_preview_callback(nullptr, PREVIEW_NONE, 1, true, false, nullptr);
    dv_begin_preview_pass(30);
    EXPECT_EQ(dv_get_preview_info().pass, 0);  // no callback: nothing counted

    dv_set_preview_callback(no_preview, PREVIEW_TAE, 3, false, true, &token);
    EXPECT_EQ(dv_get_preview_callback(), &no_preview);
    EXPECT_EQ(dv_get_preview_callback_data(), &token);
    EXPECT_EQ(dv_get_preview_mode(), PREVIEW_TAE);
    EXPECT_EQ(dv_get_preview_interval(), 3);
    // The two flags are given different values, so getters that were mixed up would show here.
    EXPECT_FALSE(dv_should_preview_denoised());
    EXPECT_TRUE(dv_should_preview_noisy());
    EXPECT_EQ(dv_get_preview_info().pass, 0);
    dv_begin_preview_pass(20);
    EXPECT_EQ(dv_get_preview_info().pass, 1);
    EXPECT_EQ(dv_get_preview_info().steps, 20);
    dv_begin_preview_pass(8);
    EXPECT_EQ(dv_get_preview_info().pass, 2);
    EXPECT_EQ(dv_get_preview_info().steps, 8);
    // setting the callback again restarts the count
    dv_set_preview_callback(no_preview, PREVIEW_PROJ, 1, true, false, nullptr);
    EXPECT_EQ(dv_get_preview_info().pass, 0);
    EXPECT_EQ(dv_get_preview_info().steps, 0);
    dv_begin_preview_pass(4);
    EXPECT_EQ(dv_get_preview_info().pass, 1);
    dv_set_preview_callback(nullptr, PREVIEW_NONE, 1, true, false, nullptr);

    dv_set_backend_eval_callback(no_eval, &token);
    EXPECT_EQ(dv_get_backend_eval_callback(), &no_eval);
    EXPECT_EQ(dv_get_backend_eval_callback_data(), &token);
    dv_set_backend_eval_callback(nullptr, nullptr);
    EXPECT_EQ(dv_get_backend_eval_callback(), nullptr);
    EXPECT_EQ(dv_get_backend_eval_callback_data(), nullptr);

    // record_progress would treat this int as a vector, so no progress may be reported until the
    // callback is cleared below.
    dv_set_progress_callback(record_progress, &token);
    EXPECT_EQ(dv_get_progress_callback(), &record_progress);
    EXPECT_EQ(dv_get_progress_callback_data(), &token);
    dv_set_progress_callback(nullptr, nullptr);
}

} // namespace test_log
