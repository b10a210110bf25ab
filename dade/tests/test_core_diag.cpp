// Diagnostics: abort messages and backtraces, logging, memory, status texts,
// clocks, the critical section and thread-pool parameters. Standard output
// belongs to the programs' frame protocol, so nothing here may write to it.

#include "scoped_env.h"
#include "test_core_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

using namespace core_test;

// Exercises the library's diagnostic output by provoking it and comparing the exact text. Aborts
// run inside gtest death tests, where a child process dies and its standard error is matched
// against a pattern. Other output is collected either by FdCapture, which swaps a file descriptor
// for a temporary file, or by LogCapture, which gathers log calls as level and text pairs. The
// abort callback, the log callback and the environment are process-wide state, so a test that
// changes them in the parent process puts them back before it ends. This constant is initialised
// before main, so the death test settings are in force before the first test runs.
static const bool g_death_config = configure_death_tests();

namespace {

// Redirects one file descriptor into a temporary file for the lifetime of the
// object; text() returns what was written to it.
class FdCapture {
  public:
    // The stream is flushed before dup2, so text that stdio still buffers goes to its old
    // destination and not into the capture. saved_ keeps the original target alive for restore().
    // tmp can be closed at once because fd_ now refers to the same open file. mkstemp fills in the
    // name inside tmpl, which is why path_ is copied after the call.
    explicit FdCapture(int fd) : fd_(fd) {
        char tmpl[] = "/tmp/core_diag_XXXXXX";
        const int tmp = mkstemp(tmpl);
        path_ = tmpl;
        fflush(fd == 1 ? stdout : stderr);
        saved_ = dup(fd_);
        dup2(tmp, fd_);
        close(tmp);
    }
    // Ends the capture before reading, so output written after the first call is not collected.
    // Later calls find nothing to restore and read the same file again.
    std::string text() {
        restore();
        std::ifstream in(path_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // restore() does nothing here if text() already ran; otherwise it puts the descriptor back.
    // The file is removed in both cases.
    ~FdCapture() {
        restore();
        unlink(path_.c_str());
    }

  private:
    void restore() {
        // saved_ doubles as the state of the capture: -1 means the descriptor is already back,
        // which makes a second call harmless.
        if (saved_ >= 0) {
            // Must come before dup2: bytes still in the stdio buffer belong to the capture and
            // would otherwise appear on the restored stream.
            fflush(fd_ == 1 ? stdout : stderr);
            dup2(saved_, fd_);
            close(saved_);
            saved_ = -1;
        }
    }
    int fd_;
    int saved_ = -1;
    std::string path_;
};

void callback_to_stderr(const char * message) {
    fprintf(stderr, "callback: %s\n", message);
}

} // namespace

TEST(CoreDiagDeathTest, AbortMessageIsOneLocatedLine) {
    // The pattern is anchored at both ends, so it matches only if the message is the whole output
    // and no backtrace follows it.
    EXPECT_DEATH(dade_abort("a", 7, "DADE_ASSERT(%s) failed", "x"), "^a:7: DADE_ASSERT\\(x\\) failed\n$");
}

TEST(CoreDiagDeathTest, AssertNamesFileLineAndCondition) {
    // The condition compares 2 with 3 and fails. The expected text is the source expression with
    // the name three in it, not its value.
    const int three = 3;
    EXPECT_DEATH(DADE_ASSERT(1 + 1 == three),
                 "^" + assert_re("dade/tests/test_core_diag.cpp", "1 + 1 == three") + "\n$");
}

TEST(CoreDiagDeathTest, LongMessagesAreCutAtTheBuffer) {
    const std::string long_text(5000, 'y');
    // Accepts a range of lengths: a 2048-byte buffer with its terminator leaves 2047 characters,
    // or 2042 if the five characters of the prefix "f:1: " share it. The final newline must
    // survive the cut.
    EXPECT_DEATH(dade_abort("f", 1, "%s", long_text.c_str()), "^f:1: y{2000,2047}\n$");
}

TEST(CoreDiagDeathTest, CallbackReceivesTheTextAndNoBacktraceIsWritten) {
    // The variable is unset so that the missing backtrace can only be due to the callback. The
    // statement runs in the child process, so neither the environment change nor the callback
    // reaches later tests.
    EXPECT_DEATH(
        {
            unsetenv("DADE_NO_BACKTRACE");
            dade_set_abort_callback(callback_to_stderr);
            dade_abort("a", 7, "DADE_ASSERT(%s) failed", "x");
        },
        "^callback: a:7: DADE_ASSERT\\(x\\) failed\n$");
}

TEST(CoreDiag, SetAbortCallbackReturnsThePreviousOne) {
    // Expects that no callback is installed on entry, so tests that set one in this process have
    // to clear it again, as the next line does.
    EXPECT_EQ(dade_set_abort_callback(callback_to_stderr), nullptr);
    EXPECT_EQ(dade_set_abort_callback(nullptr), &callback_to_stderr);
    EXPECT_EQ(dade_set_abort_callback(nullptr), nullptr);
}

TEST(CoreDiagDeathTest, NativeBacktraceFollowsTheMessage) {
    // Both variables are cleared because the first would suppress the backtrace and the second
    // would choose the debugger path, which prints no such warnings. The last part of the pattern
    // looks for this program's name in a stack frame.
    EXPECT_DEATH(
        {
            unsetenv("DADE_NO_BACKTRACE");
            unsetenv("DADE_BACKTRACE_LLDB");
            dade_abort("a", 7, "boom");
        },
        "^a:7: boom\n"
        "WARNING: Using native backtrace\\. Set DADE_BACKTRACE_LLDB for more info\\.\n"
        "WARNING: DADE_BACKTRACE_LLDB may cause native MacOS Terminal\\.app to crash\\.\n"
        "See: [^\n]+\n"
        ".*test_core_diag");
}

TEST(CoreDiag, NoBacktraceSwitchSilencesTheBacktrace) {
    EnvVar no_bt("DADE_NO_BACKTRACE", "1");
    // Asks for a debugger backtrace as well, to show that DADE_NO_BACKTRACE wins when both
    // variables are set.
    EnvVar lldb("DADE_BACKTRACE_LLDB", "1");
    FdCapture err(2);
    FdCapture out(1);
    dade_print_backtrace();
    // text() gives standard output back before the comparison, so a gtest failure message reaches
    // the real stream.
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(err.text(), "");
}

TEST(CoreDiag, DebuggerBacktraceNeverWritesToStandardOutput) {
    // with a debugger on the search path its output must land on stderr
    EnvVar no_bt("DADE_NO_BACKTRACE", nullptr);
    EnvVar lldb("DADE_BACKTRACE_LLDB", "1");
    FdCapture err(2);
    FdCapture out(1);
    dade_print_backtrace();
    EXPECT_EQ(out.text(), "");
    // Only some output is required, since the text depends on whether a debugger could be started
    // on this machine.
    EXPECT_NE(err.text(), "");
}

TEST(CoreDiag, DebuggerPathFallsBackToSymbolsWhenNoDebuggerStarts) {
    char dir_tmpl[] = "/tmp/core_diag_path_XXXXXX";
    ASSERT_NE(mkdtemp(dir_tmpl), nullptr);
    {
        // The search path holds one empty directory, so a debugger looked up by name cannot be
        // found. The block restores the path and the other variables before the directory is
        // removed.
        EnvVar path("PATH", dir_tmpl);
        EnvVar no_bt("DADE_NO_BACKTRACE", nullptr);
        EnvVar lldb("DADE_BACKTRACE_LLDB", "1");
        FdCapture err(2);
        FdCapture out(1);
        dade_print_backtrace();
        EXPECT_EQ(out.text(), "");
        const std::string e = err.text();
        EXPECT_NE(e.find("test_core_diag"), std::string::npos) << e;
        // The warnings belong to the native path taken when DADE_BACKTRACE_LLDB is unset. Here it
        // is set, so the fallback has to print the symbols without them.
        EXPECT_EQ(e.find("WARNING"), std::string::npos) << e;
    }
    rmdir(dir_tmpl);
}

TEST(CoreDiag, SymbolBacktraceGoesToStandardError) {
    FdCapture err(2);
    FdCapture out(1);
    dade_print_backtrace_symbols();
    EXPECT_EQ(out.text(), "");
    EXPECT_NE(err.text().find("test_core_diag"), std::string::npos);
}

TEST(CoreDiag, LogMessagesOfEveryLengthArriveWhole) {
    // The lengths 126 to 129 straddle 128, where a fixed buffer would overflow: 127 characters and
    // the terminator fill 128 bytes exactly. Length 0 must still produce one callback with an
    // empty text.
    for (size_t len : { (size_t) 0, (size_t) 1, (size_t) 126, (size_t) 127, (size_t) 128, (size_t) 129,
                        (size_t) 5000 }) {
        LogCapture cap;
        std::string text(len, 'z');
        if (len > 0) {
            // A distinct last character marks the end of the text. The guard above is needed
            // because len - 1 would wrap around for length 0.
            text[len - 1] = '!';
        }
        dade_log_internal(DADE_LOG_LEVEL_WARN, "%s", text.c_str());
        ASSERT_EQ(cap.lines.size(), 1u);
        EXPECT_EQ(cap.lines[0].first, DADE_LOG_LEVEL_WARN);
        EXPECT_EQ(cap.lines[0].second, text) << len;
    }
}

TEST(CoreDiag, LogPassesLevelAndUserData) {
    struct Seen { int level = -1; std::string text; } seen;
    dade_log_callback prev;
    void * prev_ud;
    // The callback in force is saved first, so that it can be put back at the end together with
    // its user data.
    dade_log_get(&prev, &prev_ud);
    dade_log_set(
        [](enum dade_log_level level, const char * text, void * ud) {
            // A lambda passed as a plain function pointer cannot capture anything, so seen is
            // reached through the user data pointer.
            auto * s = static_cast<Seen *>(ud);
            s->level = level;
            s->text = text;
        },
        &seen);
    dade_log_internal(DADE_LOG_LEVEL_CONT, "%d-%s", 42, "x");
    EXPECT_EQ(seen.level, DADE_LOG_LEVEL_CONT);
    EXPECT_EQ(seen.text, "42-x");
    dade_log_internal(DADE_LOG_LEVEL_ERROR, nullptr); // a null format does nothing
    // The level is still CONT from the call before, which shows that the callback was not invoked
    // for the null format.
    EXPECT_EQ(seen.level, DADE_LOG_LEVEL_CONT);
    // Has to happen before seen goes out of scope, or the logger would keep a pointer to a dead
    // local.
    dade_log_set(prev, prev_ud);
}

TEST(CoreDiag, NullLogCallbackRestoresStandardErrorAndKeepsUserData) {
    int marker = 0;
    // A null callback selects the default one, while the user data pointer is stored as given. The
    // two are handled separately.
    dade_log_set(nullptr, &marker);
    dade_log_callback cb = nullptr;
    void * ud = nullptr;
    dade_log_get(&cb, &ud);
    EXPECT_EQ(cb, &dade_log_callback_default);
    EXPECT_EQ(ud, &marker);

    FdCapture err(2);
    FdCapture out(1);
    dade_log_internal(DADE_LOG_LEVEL_INFO, "hello %s\n", "log");
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(err.text(), "hello log\n");
    // Drops the pointer to marker before that local disappears.
    dade_log_set(nullptr, nullptr);
}

TEST(CoreDiag, StatusTexts) {
    EXPECT_STREQ(dade_status_to_string(DADE_STATUS_ALLOC_FAILED), "DADE status: error (failed to allocate memory)");
    EXPECT_STREQ(dade_status_to_string(DADE_STATUS_FAILED), "DADE status: error (operation failed)");
    EXPECT_STREQ(dade_status_to_string(DADE_STATUS_SUCCESS), "DADE status: success");
    EXPECT_STREQ(dade_status_to_string(DADE_STATUS_ABORTED), "DADE status: warning (operation aborted)");
    // 2 and -3 are not among the named statuses above, so they must get the unknown text and not a
    // null pointer.
    EXPECT_STREQ(dade_status_to_string((dade_status) 2), "DADE status: unknown");
    EXPECT_STREQ(dade_status_to_string((dade_status) -3), "DADE status: unknown");
}

TEST(CoreDiag, AlignedMallocOfZeroWarnsAndReturnsNull) {
    LogCapture cap;
    EXPECT_EQ(dade_aligned_malloc(0), nullptr);
    ASSERT_EQ(cap.lines.size(), 1u);
    EXPECT_EQ(cap.lines[0].first, DADE_LOG_LEVEL_WARN);
    EXPECT_EQ(cap.lines[0].second, "Behavior may be unexpected when allocating 0 bytes for dade_aligned_malloc!\n");
    dade_aligned_free(nullptr, 0); // nothing to do
}

TEST(CoreDiag, AlignedMallocGivesZeroedPages) {
    // 12293 bytes, which is no multiple of the page size, so the allocation must cope with a
    // partly used last page.
    const size_t size = 3 * 4096 + 5;
    auto * p = (unsigned char *) dade_aligned_malloc(size);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ((uintptr_t) p % (uintptr_t) sysconf(_SC_PAGESIZE), 0u);
    for (size_t i = 0; i < size; i++) {
        ASSERT_EQ(p[i], 0) << i;
    }
    // Writes to every requested byte, the last partial page included. dade_aligned_free then gets
    // the same size that was asked for.
    memset(p, 0xAB, size);
    dade_aligned_free(p, size);
}

TEST(CoreDiag, AlignedMallocFailureIsReported) {
    LogCapture cap;
    EXPECT_EQ(dade_aligned_malloc(SIZE_MAX - 4096), nullptr);
    ASSERT_EQ(cap.lines.size(), 1u);
    EXPECT_EQ(cap.lines[0].first, DADE_LOG_LEVEL_ERROR);
    // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
    // message is left open.
    EXPECT_EQ(cap.lines[0].second.rfind("dade_aligned_malloc: insufficient memory (attempted to allocate", 0), 0u)
        << cap.lines[0].second;
}

TEST(CoreDiag, HeapRoutinesWarnOnZeroBytes) {
    LogCapture cap;
    EXPECT_EQ(dade_malloc(0), nullptr);
    EXPECT_EQ(dade_calloc(0, 8), nullptr);
    ASSERT_EQ(cap.lines.size(), 2u);
    EXPECT_EQ(cap.lines[0].second, "Behavior may be unexpected when allocating 0 bytes for dade_malloc!\n");
    EXPECT_EQ(cap.lines[1].second, "Behavior may be unexpected when allocating 0 bytes for dade_calloc!\n");
    void * p = dade_calloc(4, 8);
    ASSERT_NE(p, nullptr);
    // 4 * 8 is 32 bytes, so index 3 is the last 64-bit word of the block.
    EXPECT_EQ(((uint64_t *) p)[3], 0u);
    free(p);
}

TEST(CoreDiagDeathTest, HeapRefusalIsFatal) {
    // Unlike dade_aligned_malloc, which returns null for the same request, dade_malloc ends the
    // process after logging the refusal.
    EXPECT_DEATH(
        {
            void * p = dade_malloc(SIZE_MAX - 4096);
            (void) p;
        },
        "dade_malloc: failed to allocate .* MB\n.*dade/src/dade\\.cpp:[0-9]+: fatal error");
}

TEST(CoreDiag, ThreadpoolParameters) {
    dade_threadpool_params p = dade_threadpool_params_default(6);
    EXPECT_EQ(p.n_threads, 6);
    EXPECT_EQ(p.prio, DADE_SCHED_PRIO_NORMAL);
    EXPECT_EQ(p.poll, 50u);
    EXPECT_FALSE(p.strict_cpu);
    EXPECT_FALSE(p.paused);
    for (int i = 0; i < DADE_MAX_N_THREADS; i++) {
        ASSERT_FALSE(p.cpumask[i]);
    }

    dade_threadpool_params q;
    // Fills the struct with garbage first, so that a compared field which init forgets keeps 0x55
    // bytes and breaks the match with p.
    memset(&q, 0x55, sizeof(q));
    dade_threadpool_params_init(&q, 6);
    q.paused = true;
    EXPECT_TRUE(dade_threadpool_params_match(&p, &q)); // paused is not compared

    struct Change { const char * what; void (*apply)(dade_threadpool_params &); };
    // Each entry moves one compared field off its default, for instance poll from 50 to 0. The
    // mask entry sets the last element, so a comparison that stops early would be noticed.
    const Change changes[] = {
        { "n_threads", [](dade_threadpool_params & x) { x.n_threads = 7; } },
        { "prio",      [](dade_threadpool_params & x) { x.prio = DADE_SCHED_PRIO_HIGH; } },
        { "poll",      [](dade_threadpool_params & x) { x.poll = 0; } },
        { "strict",    [](dade_threadpool_params & x) { x.strict_cpu = true; } },
        { "mask",      [](dade_threadpool_params & x) { x.cpumask[DADE_MAX_N_THREADS - 1] = true; } },
    };
    for (const Change & c : changes) {
        // A new default copy for each entry keeps the changes from piling up, so a mismatch is due
        // to that one field.
        dade_threadpool_params r = dade_threadpool_params_default(6);
        c.apply(r);
        EXPECT_FALSE(dade_threadpool_params_match(&p, &r)) << c.what;
    }
}

TEST(CoreDiag, ClocksVersionAndIdentifiers) {
    dade_time_init();
    const int64_t us0 = dade_time_us();
    const int64_t ms0 = dade_time_ms();
    // sleep_for waits at least the given time but may wait longer, so the checks below set only
    // lower bounds.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    EXPECT_GE(dade_time_us() - us0, 3000);
    EXPECT_GE(dade_time_ms() - ms0, 2);
    EXPECT_EQ(dade_cycles_per_ms(), 1000);
    EXPECT_GE(dade_cycles(), 0);

    EXPECT_STREQ(dade_version(), "1.0.0");
    EXPECT_STREQ(dade_commit(), "unknown");

    dade_guid a = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16 };
    dade_guid b;
    memcpy(b, a, sizeof(a));
    EXPECT_TRUE(dade_guid_matches(&a, &b));
    // Changes the last of the 16 bytes, so the comparison must cover the whole identifier to see
    // it.
    b[15] = 0;
    EXPECT_FALSE(dade_guid_matches(&a, &b));

    EXPECT_EQ(dade_fopen("/nonexistent/dir/file", "rb"), nullptr);
    FILE * f = dade_fopen("/dev/null", "rb");
    ASSERT_NE(f, nullptr);
    fclose(f);
}

TEST(CoreDiag, CriticalSectionSerialises) {
    long counter = 0;
    auto work = [&counter] {
        for (int i = 0; i < 20000; i++) {
            dade_critical_section_start();
            // The read and the write are separate on purpose. Without the critical section both
            // threads could read 5 and both write 6, and the total would fall short of 40000.
            const long v = counter;
            counter = v + 1;
            dade_critical_section_end();
        }
    };
    std::thread t1(work), t2(work);
    t1.join();
    t2.join();
    EXPECT_EQ(counter, 40000);
}

TEST(CoreDiag, LibraryWritesNothingToStandardOutput) {
    // Declared outside the block, so it also covers what the objects in the block print while they
    // are destroyed.
    FdCapture out(1);
    {
        EnvVar no_bt("DADE_NO_BACKTRACE", nullptr);
        EnvVar lldb("DADE_BACKTRACE_LLDB", nullptr);
        FdCapture err(2);
        dade_print_backtrace();
        dade_log_internal(DADE_LOG_LEVEL_INFO, "info\n");
        dade_aligned_malloc(0);
        Ctx ctx(4096);
        dade_tensor * a = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 4);
        dade_tensor * b = dade_add(ctx, a, a);
        (void) b;
        dade_print_objects(ctx);
        // The request of 1048576 bytes cannot fit a pool of 4096, so it is refused with a null
        // result.
        EXPECT_EQ(dade_new_object(ctx, DADE_OBJECT_TYPE_WORK_BUFFER, 1 << 20), nullptr); // warns
        // Shows that the calls above did produce output, so the empty standard output below is not
        // merely the result of silence.
        EXPECT_NE(err.text(), "");
    }
    EXPECT_EQ(out.text(), "");
}
