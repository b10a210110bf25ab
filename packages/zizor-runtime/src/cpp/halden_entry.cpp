// The entry of `halden`: probe switches, the frame channel, the session and
// the request loop.
//
// Standard output carries frames only. The worker keeps a duplicate of the
// descriptor it was started with for its frames and points descriptor 1 at
// standard error, so whatever any code prints (printf, std::cout, a write to
// descriptor 1) lands in the log instead of between two frames.

#include "halden_frames.h"

#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace halden {

int halden_main(int argc, char ** argv, dvproto::Session::ExtraHandler extra) {
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--probe-backend") == 0) {
            printf("%s\n", dvproto::resolved_backend_name().c_str());
            return 0;
        }
        if (strcmp(argv[i], "--hello") == 0) {
            printf("%s\n", dvproto::hello_json("zizor-native").c_str());
            return 0;
        }
    }

    signal(SIGPIPE, SIG_IGN);
    fflush(stdout);
    const int frame_fd = dup(1);
    if (frame_fd < 0) {
        fputs("halden: cannot duplicate stdout\n", stderr);
        return 1;
    }
    if (dup2(2, 1) < 0) {
        fputs("halden: cannot redirect stdout to stderr\n", stderr);
        return 1;
    }
    // Prints now reach the log line by line, not when a buffer fills.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    FrameChannel & channel = frame_channel();
    channel.set_fd(frame_fd);

    dvproto::Session session;
    if (extra) {
        session.set_extra_handler(std::move(extra));
    }
    // A worker whose hello cannot reach the host never started serving: it
    // ends with status 1 (and no message), unlike a channel closed later.
    if (!channel.write(dvproto::hello_json("zizor-native"), nullptr, 0)) {
        return 1;
    }
    run_frame_loop(
        0, channel,
        [&session](const std::string & json, const uint8_t * payload, size_t size, const dvproto::Emit & emit) {
            return session.handle(json, payload, size, emit);
        },
        [&session] { return session.disposed(); },
        // only a generation runs long enough, and stops, for a cancel
        [](const std::string & json) { return dvproto::json_string(json, "type", "") == "generate"; },
        [&session] { session.cancel_now(); });
    return 0;
}

}  // namespace halden
