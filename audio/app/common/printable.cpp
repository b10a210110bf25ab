/*
 * Rewrites a string byte by byte so that control bytes become visible escapes; bytes of 0x80 and
 * above pass through unchanged, which leaves the multi-byte characters of UTF-8 text readable.
 */
#include "app/common/printable.h"

#include <cstdio>

namespace corvel::app {

std::string printable_value(const std::string & text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace corvel::app
