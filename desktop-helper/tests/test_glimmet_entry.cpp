// Request entry and reply: the table of inputs and the replies they get, the
// size limit, the permission operations on trusted and untrusted desktops,
// the failure codes, and whole runs over file descriptors (the input read
// only one byte past the limit, an unwritable reply reported by the exit
// status). The Linux layer's answers close the file.

#include "glimmet_test_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace test_glimmet_entry {

namespace {

using namespace gt;

const char k_status_reply[] = R"({"accessibility":true,"ok":true,"platform":"darwin","screenCapture":false})";

struct EntryCase {
    const char * name;
    std::string  input;
    std::string  reply;
};

TEST(GlimmetEntry, InputTable) {
    const std::string native  = R"({"error":"native_failure","ok":false})";
    const std::string invalid = R"({"error":"invalid_request","ok":false})";
    const EntryCase   cases[] = {
        { "empty input", "", native },
        { "bare number", "42", native },
        { "bare text", R"("status")", native },
        { "bare literal", "true", native },
        { "broken JSON", R"({"op":"status")", native },
        { "not UTF-8", "{\"op\":\"st\xff\"}", native },
        { "empty object", "{}", invalid },
        { "empty array", "[]", invalid },
        { "array of a number", "[1]", invalid },
        { "array holding the request", R"([{"op":"status"}])", invalid },
        { "op in another case", R"({"op":"Status"})", invalid },
        { "op a number", R"({"op":5})", invalid },
        { "op empty", R"({"op":""})", invalid },
        { "op absent", R"({"pid":1})", invalid },
        { "op null", R"({"op":null})", invalid },
        { "unknown op", R"({"op":"quit"})", invalid },
        { "status", R"({"op":"status"})", k_status_reply },
        { "status with further keys", R"({"op":"status","pid":"x","limit":[1]})", k_status_reply },
        { "status with spaces around", " \n{\"op\" : \"status\"}\n ", k_status_reply },
    };
    for (const auto & c : cases) {
        FakeDesktop d(fixture());
        EXPECT_EQ(answer(d, c.input), c.reply) << c.name;
    }
}

TEST(GlimmetEntry, SizeLimit) {
    const std::string request = R"({"op":"status"})";
    const std::string exact   = request + std::string(glimmet::k_max_request - request.size(), ' ');
    ASSERT_EQ(exact.size(), 65536u);
    FakeDesktop d(fixture());
    EXPECT_EQ(answer(d, exact), k_status_reply);
    EXPECT_EQ(answer(d, exact + " "), R"({"error":"invalid_request","ok":false})");
}

TEST(GlimmetEntry, PermissionsAsksOnlyWhenAskedFor) {
    for (const bool trusted : { true, false }) {
        json doc       = fixture();
        doc["trusted"] = trusted;
        doc["screenCapture"] = !trusted;
        FakeDesktop d(doc);
        const json  status = ask(d, "status");
        EXPECT_EQ(status, (json{ { "ok", true }, { "platform", "darwin" }, { "accessibility", trusted },
                                 { "screenCapture", !trusted } }));
        EXPECT_TRUE(d.log.empty()) << "status must not prompt";
        EXPECT_EQ(answer(d, R"({"op":"permissions"})"),
                  std::string(R"({"accessibility":)") + (trusted ? "true" : "false") +
                      R"(,"ok":true,"platform":"darwin"})");
        EXPECT_EQ(d.log, std::vector<std::string>{ "prompt" });
    }
}

TEST(GlimmetEntry, ErrorCodesBothWays) {
    const char * codes[] = { "invalid_request",        "accessibility_required", "app_gone",
                             "no_window",              "stale_observation",      "element_not_actionable",
                             "secret_requires_user",   "action_failed",          "unsupported_action" };
    for (int i = 0; i < 9; ++i) {
        EXPECT_STREQ(glimmet::desktop_error_code((glimmet::DesktopError) i), codes[i]);
        EXPECT_EQ(glimmet::desktop_error_from_code(codes[i]), (glimmet::DesktopError) i);
    }
    EXPECT_FALSE(glimmet::desktop_error_from_code("native_failure"));
    EXPECT_FALSE(glimmet::desktop_error_from_code("App_gone"));
    EXPECT_FALSE(glimmet::desktop_error_from_code(""));
}

TEST(GlimmetEntry, WriterRefusesWhatJsonCannotHold) {
    EXPECT_EQ(glimmet::to_json_text(json{ { "b", 1.5 }, { "a", { { "z", true }, { "y", "é" } } } }),
              R"({"a":{"y":"é","z":true},"b":1.5})");
    EXPECT_FALSE(glimmet::to_json_text(json{ { "x", { 1.0, std::nan("") } } }));
    EXPECT_FALSE(glimmet::to_json_text(json{ { "x", -HUGE_VAL } }));
    EXPECT_FALSE(glimmet::to_json_text(json{ { "x", std::string("\xc3") } }));
}

// A file holding `bytes`, opened for reading.
int input_file(const std::string & bytes) {
    FILE * f = std::tmpfile();
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fflush(f);
    const int fd = dup(fileno(f));
    std::fclose(f);
    lseek(fd, 0, SEEK_SET);
    return fd;
}

std::string read_all(int fd) {
    std::string out;
    char        buf[4096];
    lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;) {
        out.append(buf, (size_t) n);
    }
    return out;
}

TEST(GlimmetEntry, RunReadsOneBytePastTheLimit) {
    // A large input is refused after 65,537 bytes: the rest stays unread.
    const std::string big = R"({"op":"status"})" + std::string(1 << 20, ' ');
    const int         in  = input_file(big);
    const int         out = input_file("");
    FakeDesktop       d(fixture());
    EXPECT_EQ(glimmet::run(d, in, out), 0);
    EXPECT_EQ(lseek(in, 0, SEEK_CUR), 65537);
    EXPECT_EQ(read_all(out), R"({"error":"invalid_request","ok":false})");
    close(in);
    close(out);
}

TEST(GlimmetEntry, RunWithoutAWrittenReplyFails) {
    FakeDesktop d(fixture());
    {
        const int in   = input_file(R"({"op":"status"})");
        const int full = open("/dev/full", O_WRONLY);
        ASSERT_GE(full, 0);
        EXPECT_NE(glimmet::run(d, in, full), 0);
        close(full);
        close(in);
    }
    {
        // An application name that JSON cannot carry leaves no reply to write.
        json doc                 = fixture();
        doc["apps"][0]["name"]   = "\xff";
        FakeDesktop bad(doc);
        const int   in  = input_file(R"({"op":"apps"})");
        const int   out = input_file("");
        EXPECT_NE(glimmet::run(bad, in, out), 0);
        EXPECT_EQ(read_all(out), "");
        close(in);
        close(out);
    }
    {
        const int in  = input_file(R"({"op":"status"})");
        const int out = input_file("");
        EXPECT_EQ(glimmet::run(d, in, out), 0);
        EXPECT_EQ(read_all(out), k_status_reply);
        close(in);
        close(out);
    }
}

// Sets an environment variable (nullptr: removes it) for one scope.
struct ScopedEnv {
    std::string                name;
    std::optional<std::string> old;

    ScopedEnv(const char * n, const char * value) : name(n) {
        if (const char * v = std::getenv(n)) {
            old = v;
        }
        value ? setenv(n, value, 1) : unsetenv(n);
    }

    ~ScopedEnv() { old ? setenv(name.c_str(), old->c_str(), 1) : unsetenv(name.c_str()); }
};

// Without a session bus, or with one that does not answer, the Linux layer
// is untrusted and sees nothing, and never starts a bus of its own.
TEST(GlimmetEntry, LinuxLayerWithoutDesktop) {
    for (const char * session : { (const char *) nullptr, "unix:path=/nonexistent/glimmet-bus" }) {
        SCOPED_TRACE(session ? session : "no session bus");
        const ScopedEnv no_display("DISPLAY", nullptr);
        const ScopedEnv no_a11y("AT_SPI_BUS_ADDRESS", nullptr);
        const ScopedEnv no_runtime("XDG_RUNTIME_DIR", nullptr);
        const ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", session);
        const auto   p = glimmet::make_linux_platform();
        const struct {
            const char * input;
            const char * reply;
        } cases[] = {
            { R"({"op":"status"})", R"({"accessibility":false,"ok":true,"platform":"linux","screenCapture":false})" },
            { R"({"op":"permissions"})", R"({"accessibility":false,"ok":true,"platform":"linux"})" },
            { R"({"op":"apps"})", R"({"apps":[],"ok":true})" },
            { R"({"op":"inspect","pid":1,"identity":"unknown:0.0"})", R"({"error":"accessibility_required","ok":false})" },
            { R"({"op":"action","action":"key","key":"Enter"})", R"({"error":"accessibility_required","ok":false})" },
        };
        for (const auto & c : cases) {
            EXPECT_EQ(glimmet::handle_request(*p, c.input), c.reply) << c.input;
        }
    }
}

} // namespace

}  // namespace test_glimmet_entry
