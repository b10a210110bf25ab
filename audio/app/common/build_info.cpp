// The facts arrive as compile definitions from the build; a build without
// them (or without git) reports "dev" and "unknown".
#include "build_info.h"

#ifndef PEMRIK_VERSION
#define PEMRIK_VERSION "dev"
#endif
#ifndef PEMRIK_GIT_COMMIT
#define PEMRIK_GIT_COMMIT "unknown"
#endif
#ifndef PEMRIK_GIT_DATE
#define PEMRIK_GIT_DATE "unknown"
#endif
#ifndef PEMRIK_BUILD_TYPE
#define PEMRIK_BUILD_TYPE "unknown"
#endif
#ifndef PEMRIK_COMPILER
#define PEMRIK_COMPILER "unknown"
#endif
#ifndef PEMRIK_SYSTEM
#define PEMRIK_SYSTEM "unknown"
#endif
#ifndef PEMRIK_PROCESSOR
#define PEMRIK_PROCESSOR "unknown"
#endif
#ifndef PEMRIK_BACKENDS
#define PEMRIK_BACKENDS "cpu"
#endif

namespace corvel::app {

void print_build_info(std::ostream & out) {
    out << "pemrik " << PEMRIK_VERSION << '\n'
        << "git: " << PEMRIK_GIT_COMMIT << ' ' << PEMRIK_GIT_DATE << '\n'
        << "build: " << PEMRIK_BUILD_TYPE << ", " << PEMRIK_COMPILER << ", " << PEMRIK_SYSTEM << ' '
        << PEMRIK_PROCESSOR << '\n'
        << "backends: " << PEMRIK_BACKENDS << '\n';
}

void print_build_info_summary(std::ostream & out) {
    out << "pemrik " << PEMRIK_VERSION << " (git " << PEMRIK_GIT_COMMIT << ", " << PEMRIK_BUILD_TYPE << ")"
        << " [backends: " << PEMRIK_BACKENDS << "]\n";
}

}  // namespace corvel::app
