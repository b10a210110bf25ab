// glimmet: answers the one JSON request on standard input with one JSON
// reply on standard output, through the platform layer of this build.
//
// The host application starts it without arguments, and that run is the
// request road alone. An argument can only come from a person at a
// terminal, so it is answered with the usage (--help, -h) or refused in one
// line on standard error, status 2, before standard input is touched: a
// mistyped option must not leave the program waiting for a request.

#include "glimmet.h"

#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

const char k_usage[] =
    R"(usage: glimmet [--help]
       printf '{"op":"status"}' | glimmet

Reads one JSON request on standard input (at most 65,536 bytes, read to its
end: type it and end it with Ctrl-D, or pipe it in), answers it and writes one
JSON reply on standard output: compact, keys sorted, no newline. The host
application starts it once per request, without arguments.

The requests, one per run ("op" and the keys it reads):
  {"op":"status"}
      the platform, accessibility access and whether the display opens
  {"op":"permissions"}
      the accessibility access (on Linux it asks nothing)
  {"op":"apps"}
      the running applications, each with its "pid", "name" and "identity"
  {"op":"inspect","pid":4242,"identity":"gedit:1712345678.25","limit":300,"depth":10}
      the first window of the application that "pid" and "identity" (from
      "apps") name: its elements depth-first and a "fingerprint"; "limit"
      (elements, 1 to 300, default 300) and "depth" (1 to 10, default 10)
      may be left out
  {"op":"action","pid":4242,"identity":"gedit:1712345678.25","fingerprint":"<from inspect>","action":"press","element":3}
      "action" is "press" or "fill" (with "text") on the element of that
      index, or "key" (with "key": Enter, Tab, Escape, Backspace, Delete, Up,
      Down, Left, Right, Home, End, PageUp, PageDown, SelectAll), "click"
      at "x", "y" (from the window's top left corner) or "scroll" there by
      "amount" lines (-10 to 10, not 0); "limit" and "depth" as for "inspect"

A failure is {"error":CODE,"ok":false}; an empty input, or one that is not a
JSON object or array, is "native_failure". A run that wrote its reply exits
with status 0, whatever the reply.

Options:
  -h, --help   print this text and exit

Example (without a desktop session):
  printf '{"op":"status"}' | build/desktop-helper/glimmet
  {"accessibility":false,"ok":true,"platform":"linux","screenCapture":false}

The page: docs/glimmet.md (the codes, the attributes, trying it under Xvfb).
)";

// The usage, or the refusal of the first argument; the status to exit with.
int command_line(int argc, char ** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(k_usage, stdout);
            return std::fflush(stdout) == 0 ? 0 : 1;
        }
    }
    const char * first = argv[1];
    if (first[0] == '-') {
        // --help is the only option, so it is the closest whatever was typed.
        std::fprintf(stderr, "glimmet: unknown option '%s' (did you mean '--help'?)\n", first);
    } else {
        std::fprintf(stderr,
                     "glimmet: unexpected argument '%s': the request comes on standard input, "
                     "not as an argument; see --help\n",
                     first);
    }
    return 2;
}

} // namespace

int main(int argc, char ** argv) {
    if (argc > 1) {
        return command_line(argc, argv);
    }
    // A closed reader must end in a failed write, not in a signal.
    std::signal(SIGPIPE, SIG_IGN);
    const auto platform = glimmet::make_linux_platform();
    return glimmet::run(*platform, 0, 1);
}
