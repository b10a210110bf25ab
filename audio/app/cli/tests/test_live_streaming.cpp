// The streaming road's own rules: how partial texts render on a terminal
// and elsewhere, and that live input without a format is refused before a
// byte of standard input is read.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "app/cli/live_streaming.h"
#include "app/common/cli_args.h"
#include "app/common/tests/cli_test_argv.h"

namespace test_live_streaming {

using namespace corvel::cli;
namespace rt = engine::runtime;

namespace {

// Exercises two parts of live streaming: the partial-text renderer, called directly, and
// run_streaming, called with standard input replaced by a pipe. The stub session counts the chunks
// it is fed, so a test can show that none arrived. The pipe test swaps process-wide state,
// descriptor 0 and the std::cout buffer, and puts both back before its final checks.
class NeverFedSession final : public rt::IStreamingVoiceTaskSession {
public:
    std::string family() const override { return "never"; }
    rt::VoiceTaskKind task_kind() const override { return rt::VoiceTaskKind::Vad; }
    rt::RunMode run_mode() const override { return rt::RunMode::Streaming; }
    void prepare(const rt::SessionPreparationRequest &) override {}
    void reset() override {}
    rt::StreamEvent process_audio_chunk(const rt::AudioChunk &) override {
        ++chunks;
        return {};
    }
    rt::TaskResult finalize() override { return {}; }
    int chunks = 0;
};

}  // namespace

TEST(PartialTextRenderer, LinesOrOneTerminalLine) {
    PartialTextRenderer file;
    EXPECT_EQ(file.render("he"), "partial_text=he\n");
    // An empty partial still gets its own line in this mode, while the terminal mode below prints
    // nothing for it.
    EXPECT_EQ(file.render(""), "partial_text=\n");
    EXPECT_FALSE(file.line_open);

    PartialTextRenderer terminal{true, false};
    EXPECT_EQ(terminal.render(""), "");
    EXPECT_FALSE(terminal.line_open);
    EXPECT_EQ(terminal.render("hel"), "hel");
    EXPECT_TRUE(terminal.line_open);
    EXPECT_EQ(terminal.render(""), "");
    EXPECT_TRUE(terminal.line_open);  // stays set once set
}

// Standard input is a pipe holding bytes; the refusal leaves them unread.
TEST(LiveStreaming, NoFormatContractIsRefusedBeforeReading) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], "abcd", 4), 4);
    ::close(fds[1]);
    // dup2 closes the old descriptor 0, so a duplicate is kept to restore it after the call.
    const int saved = ::dup(STDIN_FILENO);
    ASSERT_EQ(::dup2(fds[0], STDIN_FILENO), STDIN_FILENO);
    ::close(fds[0]);

    reset_known_args_for_testing();
    cli_test::Argv a({"--audio", "-"});
    NeverFedSession session;
    std::string message;
    std::ostringstream out;
    auto * previous = std::cout.rdbuf(out.rdbuf());
    try {
        // The final nullopt is the absent format contract that brings on the refusal.
        run_streaming(a.argc(), a.argv(), session, session, rt::TaskRequest{}, {}, "s16le", std::nullopt);
    } catch (const std::exception & error) {
        message = error.what();
    }
    std::cout.rdbuf(previous);
    char left[8];
    // Asks for up to 8 bytes: 4 means the pipe was left alone, while a call that had consumed one
    // byte would leave 3. The closed write end makes an emptied pipe return 0 instead of blocking.
    const ssize_t unread = ::read(STDIN_FILENO, left, sizeof left);
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
    EXPECT_EQ(message, "streaming from stdin requires an audio format contract");
    EXPECT_EQ(unread, 4);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(session.chunks, 0);
}

}  // namespace test_live_streaming
