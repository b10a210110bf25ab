// The entry of `halden`: the command line (its usage, the probe switches,
// the refusal of anything else), the frame channel, the session and the
// request loop.
//
// Standard output carries frames only. The worker keeps a duplicate of the
// descriptor it was started with for its frames and points descriptor 1 at
// standard error, so whatever any code prints (printf, std::cout, a write to
// descriptor 1) lands in the log instead of between two frames.

#include "halden_frames.h"

#include "closest.h"

#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace halden {

namespace {

// What a newcomer needs to drive the worker without the page open: the
// frame layout, the first request, one generation and where to read on.
constexpr const char * kUsage = R"(usage: halden [--hello | --probe-backend | -h | --help]

halden generates pictures, clips and sound with diffusion pipelines. It
reads requests as frames on standard input and writes replies as frames on
standard output, the first reply being its "hello". A frame is a 12-byte
header (a u32 JSON length, then a u64 payload length, both little-endian),
the JSON text, then the payload bytes.

The first request loads a model; on a machine without a GPU it must say
"requireGpu": false (it is true by default and then refused on the CPU):
  {"type":"load","diffusionModelPath":"z-image-diffusion-model.safetensors",
   "llmPath":"z-image-llm.safetensors","vaePath":"z-image-vae.safetensors",
   "requireGpu":false}
A generation then answers {"type":"progress",...} frames and a "result"
whose payload is the picture's RGB bytes:
  {"type":"generate","prompt":"a lighthouse at dusk","width":64,"height":64,
   "steps":4,"seed":7}
and {"type":"dispose"} ends the worker with status 0.

The staged road's verbs: load_stage, unload_stage, run_stage, run_stages,
encode_prompt, encode_stages, vae_encode, vae_decode, avae_encode,
avae_decode.

Options (without one, the worker serves frames):
  --hello          print the hello JSON on one line and exit, no frames
  --probe-backend  print the backend the worker would use ("cpu" or
                   "metal") and exit
  -h, --help       print this help and exit
ZORV_HALDEN_NO_GPU=1 hides every GPU.

Example, through the standard-library frame client, on the fixture
writer's tiny Z-Image set (build/durora-vodizodaz.ara/fixture_writer
z-image .):
  python3 tests/reference/frame_client.py build/packages/zizor-runtime/src/cpp/halden \
    '{"type":"load","diffusionModelPath":"z-image-diffusion-model.safetensors","llmPath":"z-image-llm.safetensors","vaePath":"z-image-vae.safetensors","requireGpu":false}' \
    '{"type":"generate","prompt":"a lighthouse at dusk","width":64,"height":64,"steps":4}' \
    '{"type":"dispose"}'

Every request and reply: docs/halden.md
)";

const std::vector<std::string> kOptions = { "--hello", "--probe-backend", "--help", "-h" };

// The refusal of an argument the worker does not take; status 2.
int refuse_argument(const std::string & arg) {
    if (arg.empty() || arg[0] != '-') {
        fprintf(stderr, "halden: unexpected argument '%s'; see --help\n", arg.c_str());
        return 2;
    }
    const std::optional<std::string> near = runtime::closest_name(arg.substr(0, arg.find('=')), kOptions);
    if (!near) {
        fprintf(stderr, "halden: unknown option '%s'; see --help\n", arg.c_str());
    } else {
        fprintf(stderr, "halden: unknown option '%s' (did you mean '%s'?); see --help\n", arg.c_str(), near->c_str());
    }
    return 2;
}

}  // namespace

int halden_main(int argc, char ** argv, dvproto::Session::ExtraHandler extra) {
    // Every argument is one the worker takes, or nothing runs.
    for (int i = 1; i < argc; ++i) {
        if (std::find(kOptions.begin(), kOptions.end(), argv[i]) == kOptions.end()) {
            return refuse_argument(argv[i]);
        }
    }
    // The first switch decides.
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--probe-backend") == 0) {
            printf("%s\n", dvproto::resolved_backend_name().c_str());
            return 0;
        }
        if (strcmp(argv[i], "--hello") == 0) {
            printf("%s\n", dvproto::hello_json("zizor-native").c_str());
            return 0;
        }
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            fputs(kUsage, stdout);
            return fflush(stdout) == 0 ? 0 : 1;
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
