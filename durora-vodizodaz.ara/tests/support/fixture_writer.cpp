// Writes one named fixture set of halden's fixture writer into a folder,
// made with its parents when missing:
//   fixture_writer NAME DIR
//   fixture_writer --list
// A test program: it is built with the tests and never installed.
#include "halden_fixtures.h"
#include "tool_cli.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr const char * kUsage = R"(usage: fixture_writer NAME DIR
       fixture_writer --list

Writes the fixture set NAME (tiny seeded weight files under one family's
tensor names) into the folder DIR, made with its parents when missing.

Options:
  --list      print the names of every set, one a line, and exit
  -h, --help  print this help and exit

Example: the tiny Z-Image set halden's first request loads
  build/durora-vodizodaz.ara/fixture_writer z-image zimage-set
)";

}  // namespace

int main(int argc, char ** argv) {
    if (dv_tool::help_asked(argc, argv, kUsage)) {
        return 0;
    }
    if (argc == 2 && std::string(argv[1]) == "--list") {
        for (const dv_fixture::FixtureSet & s : dv_fixture::fixture_sets()) {
            printf("%s\n", s.name.c_str());
        }
        return 0;
    }
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] == '-' && strcmp(argv[i], "--list") != 0) {
            return dv_tool::unknown_option("fixture_writer", argv[i], { "--list", "--help" });
        }
    }
    if (argc != 3) {
        fputs("usage: fixture_writer NAME DIR | --list (see --help)\n", stderr);
        return 2;
    }
    std::string error;
    if (!dv_fixture::write_fixture_set(argv[1], argv[2], &error)) {
        fprintf(stderr, "fixture_writer: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
