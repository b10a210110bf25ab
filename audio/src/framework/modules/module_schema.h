// The static description every graph module carries: its name, category,
// ports in build-argument order (learned weights last) and one sentence.
// Schemas are compile-time constants; nothing here allocates.
#pragma once

#include <cstddef>

namespace engine::modules {

struct ModulePort {
    const char * name;
    bool parameter;
    bool optional;
};

struct ModuleSchema {
    const char * name;
    const char * category;
    const ModulePort * inputs;
    size_t input_count;
    const ModulePort * outputs;
    size_t output_count;
    const char * description;
};

inline constexpr ModulePort kOutputPorts[] = {{"output", false, false}};
inline constexpr ModulePort kInputPorts[] = {{"input", false, false}};
inline constexpr ModulePort kBinaryPorts[] = {{"lhs", false, false}, {"rhs", false, false}};

}  // namespace engine::modules

// Declares a module's schema accessors; the definition lives beside the
// module's build in its source file.
#define ENGINE_MODULE_SCHEMA_ACCESSORS                                  \
    static const ::engine::modules::ModuleSchema & static_schema();     \
    const ::engine::modules::ModuleSchema & schema() const { return static_schema(); }
