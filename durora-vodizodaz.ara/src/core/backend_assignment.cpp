// The assignment grammar and its two operation-mode forms. The parsers never
// log: the backend manager hands their message back to its caller, the engine
// logs it and refuses the load.
#include "core/backend_assignment.h"

#include "core/dade_extend_backend.h"

#include <cctype>
#include <cstring>

namespace {

std::string lower_copy(std::string text) {
    for (char & c : text) {
        // tolower is defined only for EOF and values that fit an unsigned char, so a negative char
        // has to be cast before the call.
        c = char(tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// Lower-cased, without '-' and '_'.
std::string normalize_key(const std::string & key) {
    // Dropping the separators lets one table row serve several spellings: "Text-Encoder",
    // "text_encoder" and "TEXTENCODER" all become "textencoder".
    std::string out;
    for (char c : key) {
        if (c != '-' && c != '_') {
            out += char(tolower(static_cast<unsigned char>(c)));
        }
    }
    return out;
}

// One accepted spelling and the module it selects; several rows may share a module.
struct ModuleKey {
    const char *  key;
    BackendModule module;
};

// Keys must be written in the form normalize_key produces, lower case with no '-' or '_', because
// find_module compares them exactly; a key such as "clip_vision" here could never match. The names
// from dv_backend_module_name, once normalized, are all present, so a printed name can be typed
// back in.
const ModuleKey module_keys[] = {
    { "diffusion", BACKEND_MODULE_DIFFUSION },
    { "model", BACKEND_MODULE_DIFFUSION },
    { "unet", BACKEND_MODULE_DIFFUSION },
    { "dit", BACKEND_MODULE_DIFFUSION },
    { "te", BACKEND_MODULE_TE },
    { "clip", BACKEND_MODULE_TE },
    { "text", BACKEND_MODULE_TE },
    { "textencoder", BACKEND_MODULE_TE },
    { "textencoders", BACKEND_MODULE_TE },
    { "conditioner", BACKEND_MODULE_TE },
    { "cond", BACKEND_MODULE_TE },
    { "llm", BACKEND_MODULE_TE },
    { "t5", BACKEND_MODULE_TE },
    { "t5xxl", BACKEND_MODULE_TE },
    { "clipvision", BACKEND_MODULE_CLIP_VISION },
    { "vision", BACKEND_MODULE_CLIP_VISION },
    { "vae", BACKEND_MODULE_VAE },
    { "firststage", BACKEND_MODULE_VAE },
    { "autoencoder", BACKEND_MODULE_VAE },
    { "tae", BACKEND_MODULE_VAE },
    { "controlnet", BACKEND_MODULE_CONTROLNET },
    { "control", BACKEND_MODULE_CONTROLNET },
    { "photomaker", BACKEND_MODULE_PHOTOMAKER },
    { "photomakerid", BACKEND_MODULE_PHOTOMAKER },
    { "pmid", BACKEND_MODULE_PHOTOMAKER },
    { "photo", BACKEND_MODULE_PHOTOMAKER },
    { "upscaler", BACKEND_MODULE_UPSCALER },
    { "esrgan", BACKEND_MODULE_UPSCALER },
    { "hires", BACKEND_MODULE_UPSCALER },
    { "detector", BACKEND_MODULE_DETECTOR },
    { "adetailer", BACKEND_MODULE_DETECTOR },
    { "yolo", BACKEND_MODULE_DETECTOR },
    { "audioencoder", BACKEND_MODULE_AUDIO_ENCODER },
    { "audio", BACKEND_MODULE_AUDIO_ENCODER },
};

// Linear search by normalized key. *module is written only on a match, so callers may read it only
// after true.
bool find_module(const std::string & key, BackendModule * module) {
    const std::string norm = normalize_key(key);
    for (const ModuleKey & k : module_keys) {
        if (norm == k.key) {
            *module = k.module;
            return true;
        }
    }
    return false;
}

// A null error means the caller wants just the bool. Success never clears an earlier message.
void set_error(std::string * error, const std::string & message) {
    if (error != nullptr) {
        *error = message;
    }
}

// The match is exact and case-sensitive: keys are folded to lower case, mode values are not, so
// "vae=ON" is refused.
bool is_mode(const std::string & value) {
    return value == "on" || value == "off" || value == "auto";
}

// Which modules may be named in an operation-mode text. Diffusion, VAE and ControlNet take both
// operations; the text, vision and audio encoders take flash attention only, so "te=on" passes
// there and fails for direct convolution.
bool configurable(BackendModule module, bool conv_direct) {
    switch (module) {
        case BACKEND_MODULE_DIFFUSION:
        case BACKEND_MODULE_VAE:
        case BACKEND_MODULE_CONTROLNET:
            return true;
        case BACKEND_MODULE_TE:
        case BACKEND_MODULE_CLIP_VISION:
        case BACKEND_MODULE_AUDIO_ENCODER:
            return !conv_direct;
        default:
            return false;
    }
}

// Reuses the backend grammar item by item, then narrows it to modes and configurable modules. The
// result is built aside and moved out at the end, so a failure leaves *assignment as it was.
// Example: "off,vae=on" yields default "off" with VAE "on".
bool parse_operation_assignment(const std::string & text, BackendAssignment * assignment, std::string * error,
                                bool conv_direct) {
    if (assignment == nullptr) {
        return false;
    }
    const std::string op = conv_direct ? "direct convolution" : "flash attention";
    auto bad_mode = [&](const std::string & value) {
        set_error(error, "invalid " + op + " mode '" + value + "': expected on, off, or auto");
        return false;
    };
    BackendAssignment result;
    // Blank text, or text naming only modules, therefore leaves every other module on "auto".
    result.default_backend = "auto";
    for (const std::string & item : split_copy(text, ',')) {
        BackendAssignment scratch;
        if (!dv_parse_backend_assignment(item, &scratch, error)) {
            return false;
        }
        // A single item sets either the default or one module; an empty default here means the
        // item was blank or named a module, and the earlier default must stand.
        if (!scratch.default_backend.empty()) {
            if (!is_mode(scratch.default_backend)) {
                return bad_mode(scratch.default_backend);
            }
            result.default_backend = scratch.default_backend;
        }
        // Only explicitly named modules are checked with configurable; a default mode is accepted
        // without it, and get returns that default for the other modules too.
        for (const auto & [module, value] : scratch.modules) {
            if (!configurable(module, conv_direct)) {
                set_error(error, op + " is not configurable for module '" + dv_backend_module_name(module) + "'");
                return false;
            }
            if (!is_mode(value)) {
                return bad_mode(value);
            }
            result.modules[module] = value;
        }
    }
    *assignment = std::move(result);
    return true;
}

} // namespace

const char * dv_backend_module_name(BackendModule module) {
    switch (module) {
        case BACKEND_MODULE_DIFFUSION:     return "diffusion";
        case BACKEND_MODULE_TE:            return "te";
        case BACKEND_MODULE_CLIP_VISION:   return "clip_vision";
        case BACKEND_MODULE_VAE:           return "vae";
        case BACKEND_MODULE_CONTROLNET:    return "controlnet";
        case BACKEND_MODULE_PHOTOMAKER:    return "photomaker";
        case BACKEND_MODULE_UPSCALER:      return "upscaler";
        case BACKEND_MODULE_DETECTOR:      return "detector";
        case BACKEND_MODULE_AUDIO_ENCODER: return "audio_encoder";
    }
    // Reached only by a value outside the listed enumerators.
    return "unknown";
}

void BackendAssignment::set_default(const std::string & text) {
    default_backend = trim_copy(text);
}

void BackendAssignment::set_module(BackendModule module, const std::string & text) {
    modules[module] = trim_copy(text);
}

// True only when neither a default nor a module entry exists; an entry counts even if its text is
// empty.
bool BackendAssignment::empty() const {
    return default_backend.empty() && modules.empty();
}

// A module's own entry wins over the default. With neither set the result is an empty string.
std::string BackendAssignment::get(BackendModule module) const {
    auto it = modules.find(module);
    return it != modules.end() ? it->second : default_backend;
}

// Items apply from left to right and later ones overwrite earlier ones, also across aliases:
// "te=a,clip=b" leaves the one text encoder entry at "b".
bool dv_parse_backend_assignment(const std::string & text, BackendAssignment * assignment, std::string * error) {
    if (assignment == nullptr) {
        return false;
    }
    // Old contents go first, so blank text succeeds with an empty assignment. On a later error the
    // items before the bad one stay set, so use the contents only after true.
    assignment->default_backend.clear();
    assignment->modules.clear();
    const std::string trimmed = trim_copy(text);
    if (trimmed.empty()) {
        return true;
    }
    for (const std::string & raw : split_copy(trimmed, ',')) {
        const std::string item = trim_copy(raw);
        if (item.empty()) {
            continue;
        }
        // Only the first '=' separates, so a value may contain more: "vae=a=b" gives "a=b".
        const size_t eq = item.find('=');
        if (eq == std::string::npos) {
            assignment->set_default(item);
            continue;
        }
        const std::string key   = trim_copy(item.substr(0, eq));
        const std::string value = trim_copy(item.substr(eq + 1));
        if (key.empty() || value.empty()) {
            set_error(error, "invalid backend assignment '" + item + "'");
            return false;
        }
        // These words are compared before the separators are stripped, so they must be spelled
        // exactly apart from case.
        const std::string lower = lower_copy(key);
        if (lower == "all" || lower == "default" || lower == "*") {
            assignment->set_default(value);
            continue;
        }
        // Left uninitialized because find_module fills it whenever the code goes on to use it.
        BackendModule module;
        if (!find_module(key, &module)) {
            set_error(error, "unknown backend module '" + key + "'");
            return false;
        }
        assignment->set_module(module, value);
    }
    return true;
}

bool dv_parse_flash_attention_assignment(const std::string & text, BackendAssignment * assignment,
                                         std::string * error) {
    return parse_operation_assignment(text, assignment, error, false);
}

bool dv_parse_conv_direct_assignment(const std::string & text, BackendAssignment * assignment,
                                     std::string * error) {
    return parse_operation_assignment(text, assignment, error, true);
}
