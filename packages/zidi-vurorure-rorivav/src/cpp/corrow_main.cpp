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

#include "corrow_frames.h"
#include "corrow_host.h"

#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <system_error>

int main(int argc, char ** argv) {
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
