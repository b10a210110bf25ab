// The refusal of the weight-file readers and writers: the message goes to
// the caller's error string when it asked for one, and the call reports
// false. One definition for every reader and writer, which compile
// together as one unit.
#pragma once

#include <string>

namespace model_io {

inline bool fail(std::string * error, const std::string & message) {
    if (error != nullptr) {
        *error = message;
    }
    return false;
}

}  // namespace model_io
