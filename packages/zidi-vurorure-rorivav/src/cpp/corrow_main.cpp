// `corrow`, the language-model stage worker: it greets the host with a hello
// frame, reads request frames on its standard input and answers each with
// one reply frame on its standard output.
//
// Standard output carries frames only. The worker keeps a private copy of
// the descriptor for its frames and points descriptor 1 at standard error,
// so a stray print anywhere in the process lands in the log instead of
// corrupting the channel. A host that goes away makes writes fail (SIGPIPE is
// ignored), which ends the worker in order; a file size limit makes a file
// write fail (SIGXFSZ is ignored too), which its request answers.
//
// A person who starts it by hand gets `--help` (how to drive it, printed as
// text, no frame) and a one-line refusal of an argument it does not take,
// rather than a binary hello and a wait on the terminal.

#include "closest.h"
#include "corrow_frames.h"
#include "corrow_host.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace {

// A reply pipe of the system's default size (64 KiB on Linux) holds half a
// 32,000-entry logits row: the worker would stop mid-reply until the host
// had read the first half, two more hand-offs on every decode step. Where
// the system lets a pipe grow, it takes 1 MiB; where it does not, the pipe
// stays as it is.
void widen_reply_pipe(int fd) {
#ifdef F_SETPIPE_SZ
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) && fcntl(fd, F_GETPIPE_SZ) < (1 << 20)) {
        (void)fcntl(fd, F_SETPIPE_SZ, 1 << 20);
    }
#else
    (void)fd;
#endif
}

const char * const kUsage =
    "usage: corrow [--probe-device | --probe-backend | --help]\n"
    "\n"
    "corrow serves one language model (a GGUF file), or a layer range of it, to\n"
    "a host program over frames on standard input and output. Started without a\n"
    "switch it writes a hello frame, then answers each request frame with one\n"
    "reply frame; its log goes to standard error.\n"
    "\n"
    "A frame: a 12-byte header (u32 JSON length, u64 payload length, both\n"
    "little-endian), the JSON text, then the payload bytes.\n"
    "\n"
    "The first request creates the stage. \"modelPath\" names the model file;\n"
    "\"isFirstStage\" and \"isLastStage\" make it the whole model (tokens in,\n"
    "logits out); \"requireGpu\": false lets it run on a machine without a GPU:\n"
    "  {\"type\":\"init\",\"modelPath\":\"model.gguf\",\"isFirstStage\":true,\n"
    "   \"isLastStage\":true,\"requireGpu\":false}             -> {\"type\":\"ready\",...}\n"
    "Then, for instance:\n"
    "  {\"type\":\"begin\"}                                      -> {\"type\":\"began\"}\n"
    "  {\"type\":\"tokenize\",\"text\":\"the cat\"}                 -> {\"type\":\"tokens\",\"n\":4,\"ids\":[...]}\n"
    "  {\"type\":\"run\",\"kind\":\"tokens\",\"nTokens\":4,\"logitsToKeep\":1,\"sampleTopK\":3}\n"
    "     with the 4 token ids as int32 in the payload\n"
    "     -> {\"type\":\"result\",\"width\":6,\"rows\":1,\"topK\":3,...}, the payload\n"
    "        3 float32 logits, then their 3 int32 token ids\n"
    "  {\"type\":\"dispose\"}                                    ends the worker, no reply\n"
    "\n"
    "Switches (none by default: serve frames):\n"
    "  --probe-device    print a JSON report of the devices; exit status 0 when a\n"
    "                    GPU device can allocate 1 MiB, else 3\n"
    "  --probe-backend   print the backend requests run on (\"metal\" or \"cpu\")\n"
    "  -h, --help        print this text\n"
    "\n"
    "Example, from the checkout: a small model written by the tests' model\n"
    "writer, then the frame client, which sends each JSON text as a frame\n"
    "(--i32 giving the request before it a payload of ids) and prints the\n"
    "hello and the replies:\n"
    "  build/tests/tiny_model_writer model.gguf --vocab bpe\n"
    "  python3 tests/reference/frame_client.py build/packages/zidi-vurorure-rorivav/src/cpp/corrow \\\n"
    "    '{\"type\":\"init\",\"modelPath\":\"model.gguf\",\"isFirstStage\":true,\"isLastStage\":true,\"requireGpu\":false}' \\\n"
    "    '{\"type\":\"begin\"}' \\\n"
    "    '{\"type\":\"run\",\"kind\":\"tokens\",\"nTokens\":2,\"logitsToKeep\":1,\"sampleTopK\":3}' --i32 1,2 \\\n"
    "    '{\"type\":\"dispose\"}' 2>corrow.log\n"
    "\n"
    "Every request and reply: docs/corrow.md\n";

const char * const kSwitches[] = { "--probe-device", "--probe-backend", "--help", "-h" };

bool is_switch(const char * arg) {
    for (const char * s : kSwitches) {
        if (strcmp(arg, s) == 0) {
            return true;
        }
    }
    return false;
}

} // namespace

int main(int argc, char ** argv) {
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            fputs(kUsage, stdout);
            fflush(stdout);
            return 0;
        }
    }
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--probe-device") == 0) {
            std::string report;
            const int   status = probe_devices(report);
            printf("%s\n", report.c_str());
            fflush(stdout);
            return status;
        }
    }
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--probe-backend") == 0) {
            printf("%s\n", resolved_backend_name());
            fflush(stdout);
            return 0;
        }
    }
    // Anything else is a mistake of the person at the terminal: refused
    // before the hello, so nothing binary reaches their screen.
    for (int i = 1; i < argc; ++i) {
        if (is_switch(argv[i])) {
            continue;
        }
        if (argv[i][0] == '-') {
            const std::optional<std::string> near = runtime::closest_name(argv[i], kSwitches);
            if (near) {
                fprintf(stderr, "corrow: unknown option '%s' (did you mean '%s'?); see --help\n", argv[i], near->c_str());
            } else {
                fprintf(stderr, "corrow: unknown option '%s'; see --help\n", argv[i]);
            }
        } else {
            fprintf(stderr, "corrow: unexpected argument '%s' (corrow takes requests as frames on standard "
                            "input); see --help\n", argv[i]);
        }
        return 2;
    }

    signal(SIGPIPE, SIG_IGN);
    // A file size limit makes a state file's write fail, not the worker.
    signal(SIGXFSZ, SIG_IGN);
    fflush(stdout);
    const int frame_fd = dup(1);
    if (frame_fd < 0 || dup2(2, 1) < 0) {
        fprintf(stderr, "corrow: cannot set up the frame channel\n");
        return 1;
    }
    set_frame_output_fd(frame_fd);
    widen_reply_pipe(frame_fd);

    HostState state;
    write_frame(hello_json(), nullptr, 0);

    FrameQueue * queue = nullptr;
    try {
        queue = new FrameQueue(0);
    } catch (const std::system_error & e) {
        fprintf(stderr, "corrow: cannot start the frame reader: %s\n", e.what());
        fflush(stderr);
        _exit(1);
    }
    run_request_loop(*queue, state);
    fflush(stderr);
    _exit(0);
}
