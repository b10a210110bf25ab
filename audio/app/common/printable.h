// A value as one report line shows it: control characters escaped. Kept
// apart from the output writers so that the workflow reader, which its fuzz
// target builds alone, needs nothing else.
#pragma once

#include <string>

namespace corvel::app {

// A printed value with control characters escaped (\n, \r, \t, or \xNN), so
// that one report line stays one line.
std::string printable_value(const std::string & text);

}  // namespace corvel::app
