// The build report of pemrik-host: facts fixed when the program is built
// (version, commit, build type, compiler, platform, compiled-in backends).
#pragma once

#include <ostream>

namespace corvel::app {

void print_build_info(std::ostream & out);
void print_build_info_summary(std::ostream & out);

}  // namespace corvel::app
