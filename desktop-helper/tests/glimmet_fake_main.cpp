// glimmet over the fake desktop, for tests that run the program as the host
// does: glimmet_fake <desktop.json> [<log file>]. The request comes on
// standard input and the reply goes to standard output exactly as in the
// shipped program; the fake's log lines are written to the log file.

#include "fake_desktop.h"
#include "glimmet.h"

#include <csignal>
#include <cstdio>
#include <fstream>

int main(int argc, char ** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    if (argc < 2) {
        std::fprintf(stderr, "usage: glimmet_fake <desktop.json> [<log file>]\n");
        return 2;
    }
    auto      desktop = glimmet::testing::FakeDesktop::from_file(argv[1]);
    const int status  = glimmet::run(desktop, 0, 1);
    if (argc > 2) {
        std::ofstream log(argv[2]);
        for (const auto & line : desktop.log) {
            log << line << '\n';
        }
    }
    return status;
}
