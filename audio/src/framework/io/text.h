// ASCII white-space trimming. Only the six C-locale space bytes count:
// bytes of 0x80 and above (a UTF-8 no-break space, say) are text.
#pragma once

#include <string>

namespace engine::io {

bool is_ascii_whitespace(char c);

std::string trim_ascii_whitespace(std::string text);

}  // namespace engine::io
