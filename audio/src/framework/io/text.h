// ASCII white-space trimming. Only the six C-locale space bytes count:
// bytes of 0x80 and above (a UTF-8 no-break space, say) are text.
#pragma once

#include <string>
#include <string_view>

namespace engine::io {

bool is_ascii_whitespace(char c);

std::string trim_ascii_whitespace(std::string text);

// Appends text as a JSON string literal, quotes included: the quote, the
// backslash, \b \f \n \r \t as two-character escapes, other bytes below
// 0x20 as \u00xx, every other byte (DEL and UTF-8 included) unchanged.
void append_json_string(std::string & out, std::string_view text);

}  // namespace engine::io
