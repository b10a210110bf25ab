// Per-module assignment texts: which backend each module of a loaded model
// computes on, where its weights live, how it splits over GPUs, and whether
// flash attention or direct convolution is forced on or off.
//
// Every such option shares one grammar: comma-separated items, each a bare
// value (the default of every module) or key=value for one module. Keys are
// matched lower-cased with '-' and '_' removed, so "first_stage", "T5-XXL"
// and "clip_vision" all name their module; "all", "default" and "*" name the
// default. Values are kept trimmed, in their own case; a later item wins.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

enum BackendModule : int32_t {
    BACKEND_MODULE_DIFFUSION     = 0,
    BACKEND_MODULE_TE            = 1,
    BACKEND_MODULE_CLIP_VISION   = 2,
    BACKEND_MODULE_VAE           = 3,
    BACKEND_MODULE_CONTROLNET    = 4,
    BACKEND_MODULE_PHOTOMAKER    = 5,
    BACKEND_MODULE_UPSCALER      = 6,
    BACKEND_MODULE_DETECTOR      = 7,
    BACKEND_MODULE_AUDIO_ENCODER = 8,
};

// "diffusion", "te", ...; "unknown" for any other value.
const char * dv_backend_module_name(BackendModule module);

struct BackendAssignment {
    std::string                                    default_backend;  // empty: no default given
    std::unordered_map<BackendModule, std::string> modules;

    void set_default(const std::string & text);
    void set_module(BackendModule module, const std::string & text);
    bool empty() const;
    // The module's own entry, else the default (possibly empty).
    std::string get(BackendModule module) const;
};

// Parses into *assignment (reset first). Stops at the first bad item with a
// message in *error (when given); what the earlier items set stays.
bool dv_parse_backend_assignment(const std::string & text, BackendAssignment * assignment,
                                 std::string * error);

// The "on" / "off" / "auto" mode options (default "auto"). Only the modules
// the operation applies to may have entries. On failure the caller's
// assignment is left as it was.
bool dv_parse_flash_attention_assignment(const std::string & text, BackendAssignment * assignment,
                                         std::string * error);
bool dv_parse_conv_direct_assignment(const std::string & text, BackendAssignment * assignment,
                                     std::string * error);
