// ASCII white-space trimming.
#include "framework/io/text.h"

#include <cstdio>

namespace engine::io {

// Works on raw bytes: the trimming function cuts both ends of its own copy by the byte test below,
// while the JSON function appends to the caller's buffer.
bool is_ascii_whitespace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string trim_ascii_whitespace(std::string text) {
    size_t begin = 0;
    while (begin < text.size() && is_ascii_whitespace(text[begin])) {
        ++begin;
    }
    size_t end = text.size();
    while (end > begin && is_ascii_whitespace(text[end - 1])) {
        --end;
    }
    // The tail goes first because begin and end both index the untrimmed text: for " ab ",
    // erase(3) and then erase(0, 1) leave "ab".
    text.erase(end);
    text.erase(0, begin);
    return text;
}

void append_json_string(std::string & out, std::string_view text) {
    out.push_back('"');
    for (const char ch : text) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass the c < 0x20
        // test below.
        const unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

}  // namespace engine::io
