// glimmet: answers the one JSON request on standard input with one JSON
// reply on standard output, through the platform layer of this build.

#include "glimmet.h"

#include <csignal>

int main() {
    // A closed reader must end in a failed write, not in a signal.
    std::signal(SIGPIPE, SIG_IGN);
    const auto platform = glimmet::make_linux_platform();
    return glimmet::run(*platform, 0, 1);
}
