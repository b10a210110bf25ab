// Writes one named fixture set of halden's fixture writer into a directory:
//   fixture_writer <set> <directory>
//   fixture_writer --list
// A test program: it is built with the tests and never installed.
#include "halden_fixtures.h"

#include <cstdio>
#include <string>

int main(int argc, char ** argv) {
    if (argc == 2 && std::string(argv[1]) == "--list") {
        for (const dv_fixture::FixtureSet & s : dv_fixture::fixture_sets()) {
            printf("%s\n", s.name.c_str());
        }
        return 0;
    }
    if (argc != 3) {
        fprintf(stderr, "usage: %s <set> <directory> | --list\n", argv[0]);
        return 2;
    }
    std::string error;
    if (!dv_fixture::write_fixture_set(argv[1], argv[2], &error)) {
        fprintf(stderr, "fixture_writer: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
