// The refusal of the weight-file readers and writers: the message goes to
// the caller's error string when it asked for one, and the call reports
// false. One definition for every reader and writer, which compile
// together as one unit.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>

namespace model_io {

inline bool fail(std::string * error, const std::string & message) {
    if (error != nullptr) {
        *error = message;
    }
    return false;
}

// The same for a failed file operation, with the system's reason for the
// errno it left (`err`, read right after the operation): "...: No space left
// on device". An operation that failed without setting errno (a short
// write counted by the caller) gives the message alone.
inline bool fail_io(std::string * error, const std::string & message, int err) {
    return fail(error, err != 0 ? message + ": " + std::strerror(err) : message);
}

}  // namespace model_io
