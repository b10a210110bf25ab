// Checks of values read from configuration documents, with the uniform
// message "<name> must be positive".
#pragma once

#include <cstdint>
#include <string_view>

namespace engine::io {

void require_positive(int64_t value, std::string_view name);

}  // namespace engine::io
