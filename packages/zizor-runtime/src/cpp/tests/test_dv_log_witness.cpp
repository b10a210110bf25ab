// The log witness: sequences of (level, line) and what they leave behind:
// the two backend flags, the last error line, the call error, the
// CPU-fallback entries and the phase times, the latter on a clock the test
// moves. References are the literal expected records.
#include "dv_protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace test_dv_log_witness {

using namespace dvproto;

// One call to observe(). The text may be null, which the last case of the table uses to check that
// such a line is ignored.
struct Line {
    int         level;
    const char * text;
};

// A sequence of lines and the whole state expected after the last of them. The lines of one case
// build on each other, so their order matters.
struct Case {
    const char *             name;
    std::vector<Line>        lines;
    bool                     cpu_backend_seen;
    bool                     backend_init_failed;
    std::string              last_error;  // what last_error() answers
    // Entries have the form "device/operation" and stand in the order in which they were first
    // seen. The node and type in the brackets of a line are not part of them.
    std::vector<std::string> fallback_ops;
};

// Plays each sequence into a witness and compares the end state only. No begin_call() or
// reset_for_load() comes between the lines, so whatever an early line records can still show at
// the end.
TEST(DvLogWitness, LinesAndWhatTheyLeave) {
    const Case cases[] = {
        { "error line keeps its location, loses its line feed",
          { { 4, "new_dv_ctx failed --- engine.cpp:12\n" } }, false, false, "new_dv_ctx failed --- engine.cpp:12", {} },
        { "carriage returns and line feeds at the end only",
          { { 4, "a\r\nb\r\n\n" } }, false, false, "a\r\nb", {} },
        { "a warning is no error line", { { 3, "warned --- x.cpp:1\n" } }, false, false, "", {} },
        { "the latest error line wins",
          { { 4, "first --- a.cpp:1\n" }, { 4, "second --- a.cpp:2\n" } }, false, false, "second --- a.cpp:2", {} },
        { "the call error outlives later error lines",
          { { 4, "MTL0 cannot run CONV on the GPU: the backend has no kernel for it (f32, node 'c'); this host runs "
                 "nothing on the CPU --- w.cpp:9\n" },
            { 4, "later --- a.cpp:3\n" } },
          false, false,
          "MTL0 cannot run CONV on the GPU: the backend has no kernel for it (f32, node 'c'); this host runs nothing "
          "on the CPU --- w.cpp:9",
          {} },
        { "the call marker at a warning level is no call error",
          { { 3, "x; this host runs nothing on the CPU\n" } }, false, false, "", {} },
        { "CPU backend reported", { { 2, "Using CPU backend --- e.cpp:1\n" } }, true, false, "", {} },
        { "failed to init and failed to initialize",
          { { 3, "dade: failed to initialize Metal\n" } }, false, true, "", {} },
        { "Failed to initialize at level 3", { { 3, "Failed to initialize the GPU\n" } }, false, true, "", {} },
        { "case matters for the init marker", { { 3, "FAILED TO INIT\n" } }, false, false, "", {} },
        { "one fallback entry per pair, in first-seen order",
          { { 3, "MTL0 cannot run MUL_MAT; running it on the CPU (f16, node 'a') --- w.cpp:1\n" },
            { 3, "MTL0 cannot run MUL_MAT; running it on the CPU (f16, node 'b') --- w.cpp:1\n" },
            { 3, "MTL0 cannot run PAD; running it on the CPU (f32, node 'p') --- w.cpp:1\n" },
            { 2, "MTL1 cannot run MUL_MAT; running it on the CPU (f16, node 'a') --- w.cpp:1\n" } },
          false, false, "", { "MTL0/MUL_MAT", "MTL0/PAD", "MTL1/MUL_MAT" } },
        { "the words before the marker take the names nearest it",
          { { 3, "segment 3: MTL0 cannot run ROPE; running it on the CPU (f32, node 'r')\n" } }, false, false, "",
          { "MTL0/ROPE" } },
        { "the marker without cannot run records nothing",
          { { 3, "MTL0 refuses PAD; running it on the CPU\n" }, { 3, "cannot run PAD; running it on the CPU\n" },
            { 3, "MTL0 cannot run ; running it on the CPU\n" }, { 3, "MTL0  cannot run PAD; running it on the CPU\n" } },
          false, false, "", {} },
        { "an error-level fallback line is also the error line",
          { { 4, "GPU0 cannot run SCAN; running it on the CPU\n" } }, false, false,
          "GPU0 cannot run SCAN; running it on the CPU", { "GPU0/SCAN" } },
        { "a line may set everything at once",
          { { 4, "Using CPU backend; failed to init; X cannot run Y; running it on the CPU\n" } }, true, true,
          "Using CPU backend; failed to init; X cannot run Y; running it on the CPU", { "X/Y" } },
        { "a null line does nothing", { { 4, nullptr } }, false, false, "", {} },
    };
    for (const auto & c : cases) {
        // A new witness for each case, because flags and fallback entries add up and would
        // otherwise carry over into the next case.
        LogWitness w;
        for (const auto & l : c.lines) {
            w.observe(l.level, l.text);
        }
        // The snapshot holds the raw fields, while last_error() chooses between the call error and
        // the last error line, so that answer is asked of the witness itself.
        const auto s = w.snapshot();
        EXPECT_EQ(s.cpu_backend_seen, c.cpu_backend_seen) << c.name;
        EXPECT_EQ(s.backend_init_failed, c.backend_init_failed) << c.name;
        EXPECT_EQ(w.last_error(), c.last_error) << c.name;
        // Comparing the whole vector checks order and duplicates together. The four MTL lines of
        // the first-seen case give three entries, since nodes 'a' and 'b' of MUL_MAT on MTL0 form
        // one pair.
        EXPECT_EQ(w.cpu_fallback_ops(), c.fallback_ops) << c.name;
    }
}

// Fills every piece of state first, then applies the two resets one after the other, to show which
// pieces each of them clears and which it leaves.
TEST(DvLogWitness, CallAndLoadResets) {
    LogWitness w;
    // An error-level line with the "runs nothing on the CPU" marker is kept as the call error as
    // well. It therefore still answers last_error() after the plain error that follows it.
    w.observe(4, "op cannot run on the GPU; this host runs nothing on the CPU\n");
    w.observe(4, "plain error\n");
    w.observe(3, "A cannot run B; running it on the CPU\n");
    w.observe(2, "Using CPU backend\n");
    w.observe(3, "Failed to initialize\n");
    EXPECT_EQ(w.last_error(), "op cannot run on the GPU; this host runs nothing on the CPU");
    // A call forgets the call error, not the last error line.
    w.begin_call();
    // With the call error gone, the answer falls back to the last error line. That is "plain
    // error", because it was logged after the line with the marker.
    EXPECT_EQ(w.last_error(), "plain error");
    auto s = w.snapshot();
    EXPECT_TRUE(s.cpu_backend_seen);
    EXPECT_TRUE(s.backend_init_failed);
    // A load clears the flags and both texts; the fallback list stays.
    w.observe(4, "again; this host runs nothing on the CPU\n");
    // The line just before this one filled the call error again, which begin_call() had emptied.
    // Without it the empty call_error checked below would prove nothing about this reset.
    w.reset_for_load();
    s = w.snapshot();
    EXPECT_FALSE(s.cpu_backend_seen);
    EXPECT_FALSE(s.backend_init_failed);
    EXPECT_EQ(s.last_error_line, "");
    EXPECT_EQ(s.call_error, "");
    EXPECT_EQ(w.last_error(), "");
    EXPECT_EQ(w.cpu_fallback_ops(), std::vector<std::string>{ "A/B" });
}

// Walks two generations through their phases. Time passes only where the test moves the clock, so
// the phase times can be compared exactly instead of within a tolerance.
TEST(DvLogWitness, PhaseTimesOnATestClock) {
    using namespace std::chrono;
    // The witness reads this variable through a lambda that captures it by reference, so it has to
    // be declared before the witness and outlive it.
    steady_clock::time_point now{};
    LogWitness               w([&] { return now; });
    auto                     advance_ms = [&](int ms) { now += milliseconds(ms); };

    // With image inputs the generation starts by encoding them.
    w.begin_generate(true);
    EXPECT_EQ(w.snapshot().phase, kPhaseVaeEncode);
    advance_ms(10);
    // A "completed" line ends the running phase and starts the next. The 10 ms that passed since
    // begin_generate() are booked to the image encoding.
    w.observe(2, "encode_first_stage completed, taking 0.01s --- g.cpp:1\n");
    advance_ms(20);
    w.observe(2, "get_learned_condition completed, taking 0.02s --- g.cpp:2\n");
    advance_ms(300);
    w.observe(2, "unrelated line\n");
    advance_ms(100);
    w.observe(2, "sampling completed, taking 0.4s --- g.cpp:3\n");
    advance_ms(50);
    w.observe(2, "decode_first_stage completed, taking 0.05s --- g.cpp:4\n");
    auto s = w.snapshot();
    EXPECT_EQ(s.phase, kPhaseDone);
    // The 400 is 300 + 100: the unrelated line between the two steps ends no phase, so both count
    // towards sampling.
    const double want[kPhaseCount] = { 10, 20, 400, 50, 0 };
    for (int p = 0; p < kPhaseCount; ++p) {
        EXPECT_DOUBLE_EQ(s.phase_ms[p], want[p]) << kPhaseNames[p];
    }

    // Without, it starts at the text encoder and the encode time stays 0;
    // a new generation clears the old times.
    w.begin_generate(false);
    s = w.snapshot();
    EXPECT_EQ(s.phase, kPhaseTextEncode);
    for (int p = 0; p < kPhaseCount; ++p) {
        EXPECT_EQ(s.phase_ms[p], 0.0) << kPhaseNames[p];
    }
    // These 7 ms pass while the text encoder phase is open. They are booked there although the
    // next line reports sampling, because the time goes to the open phase and the marker only
    // decides which phase follows.
    advance_ms(7);
    // Two markers in one line: the earlier phase of the table wins.
    w.observe(2, "sampling completed; decode_first_stage completed\n");
    s = w.snapshot();
    // The sampling marker leads to the decode phase. Had the decode marker of the same line been
    // taken, the phase would be kPhaseDone here.
    EXPECT_EQ(s.phase, kPhaseVaeDecode);
    EXPECT_DOUBLE_EQ(s.phase_ms[kPhaseTextEncode], 7);
    EXPECT_EQ(s.phase_ms[kPhaseVaeEncode], 0.0);
    // Fractions of a millisecond are kept.
    now += microseconds(1500);
    // This line names no duration, yet 1.5 ms are recorded: the time comes from the clock, not
    // from the text.
    w.observe(2, "decode_first_stage completed\n");
    EXPECT_DOUBLE_EQ(w.snapshot().phase_ms[kPhaseVaeDecode], 1.5);
}

// Lines from many threads at once are all recorded, once each.
TEST(DvLogWitness, ConcurrentLoggers) {
    // One witness is shared by all four threads without a lock in the test, so observe() has to do
    // its own locking.
    LogWitness               w;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&w, t] {
            for (int i = 0; i < 500; ++i) {
                // The device name differs by thread and the operation repeats every 25 steps, so
                // each thread logs each of its 25 pairs 20 times.
                const std::string line = "B" + std::to_string(t) + " cannot run OP" + std::to_string(i % 25) +
                                         "; running it on the CPU\n";
                w.observe(3, line.c_str());
                w.observe(4, "error line\n");
            }
        });
    }
    // All threads must have ended before the results are read, or the count could be taken too
    // early.
    for (auto & th : threads) {
        th.join();
    }
    // 4 threads times 25 operations make 100 pairs. Only the number is checked, since the order in
    // which the threads interleave is not fixed.
    EXPECT_EQ(w.cpu_fallback_ops().size(), 100u);
    // Every error line has the same text, so the answer does not depend on which thread logged
    // last.
    EXPECT_EQ(w.last_error(), "error line");
}

// The worker's callback records through the process witness and writes the
// line to standard error unchanged; a null line writes nothing.
TEST(DvLogWitness, CallbackWritesTheLineToStandardError) {
    // Capturing starts before the first call and lasts until GetCapturedStderr(), so the text
    // compared below covers both calls, the null one included.
    testing::internal::CaptureStderr();
    log_cb(4, "callback error --- cb.cpp:5\n", nullptr);
    log_cb(4, nullptr, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "callback error --- cb.cpp:5\n");
    // The recorded text has lost its line feed, while the text on standard error above still has
    // it.
    EXPECT_EQ(last_logged_error(), "callback error --- cb.cpp:5");
    begin_call_errors();
    // The line carries no call marker, so it was stored only as the last error line, which the
    // start of a new call does not forget.
    EXPECT_EQ(last_logged_error(), "callback error --- cb.cpp:5");
}

}  // namespace test_dv_log_witness
