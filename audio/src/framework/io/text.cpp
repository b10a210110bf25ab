// ASCII white-space trimming.
#include "framework/io/text.h"

namespace engine::io {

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
    text.erase(end);
    text.erase(0, begin);
    return text;
}

}  // namespace engine::io
