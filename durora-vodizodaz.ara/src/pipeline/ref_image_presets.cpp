// Reference-image presets and their resolution against the argument text.
// Precedence, lowest first: the record's own defaults, the version's row,
// the first "preset" item's row, every other item in order, then the first
// "vlm_size" item over both size bounds.
#include "pipeline/ref_image_presets.h"

#include "core/log.h"
#include "core/util.h"

#include <string.h>

namespace {

using Mode = Rope::RefIndexMode;

// Builds one preset row. Passing references to the diffusion model and having no VAE pixel budget
// are the same for every preset, so they are fixed here and only an argument item can change them.
RefImageParams row(bool vlm, Mode index_mode, bool ts_zero, bool resize_before_vae, RefImageResizeMode vlm_mode,
                   int32_t vlm_min, int32_t vlm_max, bool to_output) {
    RefImageParams p;
    p.pass_to_vlm             = vlm;
    p.pass_to_dit             = true;
    p.ref_index_mode          = index_mode;
    p.force_ref_timestep_zero = ts_zero;
    p.resize_before_vae       = resize_before_vae;
    p.vae_input_max_pixels    = -1;
    p.vlm_resize_mode         = vlm_mode;
    p.vlm_min_size            = vlm_min;
    p.vlm_max_size            = vlm_max;
    p.resize_to_output_size   = to_output;
    return p;
}

constexpr RefImageResizeMode kNone    = REF_IMAGE_RESIZE_NONE;
constexpr RefImageResizeMode kLongest = REF_IMAGE_RESIZE_LONGEST_SIDE;
constexpr RefImageResizeMode kArea    = REF_IMAGE_RESIZE_AREA;

// Matches exact lower-case names; for anything else `out` is left alone, so the mode set by the
// preset or an earlier item stays in force.
bool parse_index_mode(const std::string & v, Mode & out) {
    if (v == "fixed") {
        out = Mode::FIXED;
    } else if (v == "increase") {
        out = Mode::INCREASE;
    } else if (v == "decrease") {
        out = Mode::DECREASE;
    } else {
        return false;
    }
    return true;
}

// Follows the same contract as the index mode parser: an unknown name returns false and leaves the
// earlier mode in place.
bool parse_resize_mode(const std::string & v, RefImageResizeMode & out) {
    if (v == "none") {
        out = kNone;
    } else if (v == "longest_side") {
        out = kLongest;
    } else if (v == "area") {
        out = kArea;
    } else {
        return false;
    }
    return true;
}

// Lists the names in table order for the warning about an invalid preset, so a new row shows up
// there by itself.
std::string preset_names() {
    std::string names;
    for (const RefImagePreset & p : REF_IMAGE_PRESETS) {
        names += names.empty() ? "" : ", ";
        names += p.name;
    }
    return names;
}

} // namespace

// Values follow the parameters of row(): to the VLM, index mode, zero reference timestep, resize
// before the VAE, VLM resize mode, VLM minimum and maximum, resize to the output size. For
// example, mage_flow has no minimum, a maximum of 384 and resizes to the output size.
const std::vector<RefImagePreset> REF_IMAGE_PRESETS = {
    { "flux_kontext", row(false, Mode::FIXED, false, true, kNone, -1, -1, false) },
    { "longcat", row(true, Mode::FIXED, false, true, kArea, -1, -1, false) },
    { "flux2", row(false, Mode::INCREASE, false, true, kNone, -1, -1, false) },
    { "qwen", row(true, Mode::INCREASE, false, true, kArea, -1, -1, false) },
    { "qwen_layered", row(true, Mode::DECREASE, false, true, kArea, -1, -1, false) },
    { "mage_flow", row(true, Mode::INCREASE, false, true, kLongest, -1, 384, true) },
    { "z_image_omni", row(true, Mode::FIXED, false, true, kArea, -1, -1, false) },
    { "krea2_lumek_edit", row(true, Mode::INCREASE, true, true, kArea, -1, -1, false) },
    { "krea2_edit", row(true, Mode::INCREASE, false, true, kLongest, 768, 768, false) },
    { "llada_image", row(true, Mode::FIXED, true, true, kNone, -1, -1, true) },
    { "cosmos_reference", row(false, Mode::INCREASE, false, false, kNone, -1, -1, false) },
};

// The result points into the constant table, so callers copy the row before changing it. "default"
// has no row and gives null like any unknown name.
const RefImageParams * find_ref_image_preset(const std::string & name) {
    for (const RefImagePreset & p : REF_IMAGE_PRESETS) {
        if (name == p.name) {
            return &p.params;
        }
    }
    return nullptr;
}

// Every name returned here other than "default" must exist in REF_IMAGE_PRESETS, because the
// resolver dereferences the lookup without testing it; renaming a row means changing both places.
const char * default_ref_image_preset(ModelVersion version) {
    switch (version) {
        case VERSION_FLUX:
        case VERSION_FLUX_FILL:
        case VERSION_FLUX_CONTROL:
        case VERSION_FLEX_2:
        case VERSION_CHROMA_RADIANCE:
        case VERSION_OVIS_IMAGE: return "flux_kontext";
        case VERSION_QWEN_IMAGE:
        case VERSION_QWEN_IMAGE_2_1: return "qwen";
        case VERSION_QWEN_IMAGE_LAYERED: return "qwen_layered";
        case VERSION_ANIMA: return "cosmos_reference";
        case VERSION_FLUX2:
        case VERSION_FLUX2_KLEIN:
        case VERSION_SEFI_IMAGE:
        case VERSION_FLUX3_IMAGE_KLEIN: return "flux2";
        case VERSION_Z_IMAGE:
        case VERSION_DAROZ_IMAGE: return "z_image_omni";
        case VERSION_LONGCAT_IMAGE: return "longcat";
        case VERSION_KREA2: return "krea2_lumek_edit";
        case VERSION_MAGE_FLOW: return "mage_flow";
        case VERSION_LLADA_IMAGE: return "llada_image";
        default: return "default";
    }
}

RefImageParams resolve_ref_image_params(ModelVersion version, const char * ref_image_args) {
    const auto items = parse_key_value_args(ref_image_args, "reference image args");

    std::string preset = default_ref_image_preset(version);
    for (const auto & [key, value] : items) {
        if (key != "preset") {
            continue;
        }
        // An explicit "default" or an unknown name both keep the version's own preset; only the
        // unknown name is warned about.
        if (find_ref_image_preset(value) != nullptr) {
            preset = value;
        } else if (value != "default") {
            LOG_WARN("ignoring invalid reference image preset '%s'. Valid options: [%s]", value.c_str(),
                     preset_names().c_str());
        }
        // Reached whether or not the name was valid, so a second "preset" item is not considered
        // even when the first one was rejected.
        break;
    }

    // Starts from the record's built-in defaults, which stay in place when no preset applies.
    RefImageParams p;
    if (preset != "default") {
        LOG_INFO("Using '%s' preset for reference images", preset.c_str());
        // The lookup cannot be null here: the name comes either from the version's table or from
        // an item that was just found. The row is copied, so the items below alter this
        // generation's settings and not the shared preset.
        p = *find_ref_image_preset(preset);
    }

    // Items are applied in sequence, so for a repeated key the later valid value wins:
    // vlm_max_size=512 followed by vlm_max_size=768 ends at 768.
    for (const auto & [key, value] : items) {
        bool ok = true;
        // Handled by the passes before and after this one, and skipped so that they are not
        // reported as unknown.
        if (key == "preset" || key == "vlm_size") {
            continue;
        } else if (key == "pass_to_vlm") {
            ok = parse_strict_bool(value, p.pass_to_vlm);
        } else if (key == "pass_to_dit") {
            ok = parse_strict_bool(value, p.pass_to_dit);
        } else if (key == "force_ref_timestep_zero") {
            ok = parse_strict_bool(value, p.force_ref_timestep_zero);
        } else if (key == "resize_before_vae") {
            ok = parse_strict_bool(value, p.resize_before_vae);
        } else if (key == "ref_index_mode") {
            ok = parse_index_mode(value, p.ref_index_mode);
        } else if (key == "vlm_resize_mode") {
            ok = parse_resize_mode(value, p.vlm_resize_mode);
        } else if (key == "vae_input_max_pixels") {
            ok = parse_strict_int(value, p.vae_input_max_pixels);
        } else if (key == "vlm_min_size") {
            ok = parse_strict_int(value, p.vlm_min_size);
        } else if (key == "vlm_max_size") {
            ok = parse_strict_int(value, p.vlm_max_size);
        } else {
            LOG_WARN("ignoring unknown reference image arg '%s'", key.c_str());
            continue;
        }
        if (!ok) {
            LOG_WARN("ignoring invalid reference image arg '%s=%s'", key.c_str(), value.c_str());
        }
    }

    // Runs after the other items so that vlm_size beats vlm_min_size and vlm_max_size wherever it
    // stands in the text. On the mage_flow row, vlm_size=512 replaces the bounds -1 and 384 with
    // 512 and 512.
    for (const auto & [key, value] : items) {
        if (key != "vlm_size") {
            continue;
        }
        // Parsed into a local so that a malformed number leaves both bounds as they were.
        int size = 0;
        if (parse_strict_int(value, size)) {
            LOG_INFO("vlm_size override: setting both min and max size to %ld", (long) size);
            p.vlm_min_size = size;
            p.vlm_max_size = size;
        } else {
            LOG_WARN("ignoring invalid reference image arg '%s=%s'", key.c_str(), value.c_str());
        }
        // Only the first vlm_size item counts, even if its value was rejected.
        break;
    }

    // Checked last, so the flag is noticed whether a preset or an argument item set it. This only
    // warns: the flag stays set in the returned record.
    if (p.force_ref_timestep_zero && version != VERSION_KREA2) {
        LOG_WARN("force_ref_timestep_zero is only supported by Krea2 architecture for now");
    }
    return p;
}
