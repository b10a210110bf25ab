// Checks of values read from configuration documents.
#include "framework/io/checks.h"

#include <stdexcept>
#include <string>

namespace engine::io {

void require_positive(int64_t value, std::string_view name) {
    if (value < 1) throw std::runtime_error(std::string(name) + " must be positive");
}

}  // namespace engine::io
