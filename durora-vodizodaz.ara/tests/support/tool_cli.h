// What the test-tree tools a page tells users to run answer alike: --help
// or -h prints the usage on standard output (status 0), an option the tool
// does not take is named with the closest one it does (status 2), and a
// file it cannot write is named with the system's reason.
#pragma once

#include "closest.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace dv_tool {

// True, with the usage printed on standard output, when any argument asks
// for it.
inline bool help_asked(int argc, char ** argv, const char * usage) {
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            fputs(usage, stdout);
            return true;
        }
    }
    return false;
}

// "<tool>: <message>" on standard error; status 2.
inline int usage_error(const char * tool, const std::string & message) {
    fprintf(stderr, "%s: %s\n", tool, message.c_str());
    return 2;
}

// "<tool>: unknown option '<arg>' (did you mean '<closest>'?); see --help";
// status 2.
inline int unknown_option(const char * tool, const std::string & arg, const std::vector<std::string> & known) {
    return usage_error(tool, "unknown option '" + arg + "'" + runtime::did_you_mean(arg, known) + "; see --help");
}

// Writes `size` bytes to `path`; false with "cannot write '<path>': <reason>"
// in `error` (a short write after a full disk counts).
inline bool write_file(const std::string & path, const void * data, size_t size, std::string & error) {
    errno   = 0;
    FILE * f = fopen(path.c_str(), "wb");
    if (f == nullptr) {
        error = "cannot write '" + path + "': " + strerror(errno);
        return false;
    }
    const bool wrote  = fwrite(data, 1, size, f) == size;
    const int  saved  = errno;
    const bool closed = fclose(f) == 0;
    if (!wrote || !closed) {
        error = "cannot write '" + path + "': " + strerror(wrote ? errno : (saved ? saved : EIO));
        return false;
    }
    return true;
}

}  // namespace dv_tool
