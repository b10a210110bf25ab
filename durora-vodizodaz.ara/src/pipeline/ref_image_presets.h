// The named reference-image presets, the default preset of each model
// version and the resolution of one generation's RefImageParams: the
// version's row, replaced by the row the request's argument text names,
// then single fields overridden by its other items ("vlm_size" last).
//
// The table is a constant built before main and never written; any thread
// may read it. Resolution never fails: a bad item is one warning and is
// ignored.
#pragma once

#include "pipeline/model_version.h"
#include "pipeline/ref_image_params.h"

#include <string>
#include <utility>
#include <vector>

struct RefImagePreset {
    const char *   name;
    RefImageParams params;
};

// The eleven rows, in the order they are listed and iterated.
extern const std::vector<RefImagePreset> REF_IMAGE_PRESETS;

// The row of that name, null when there is none ("default" is no row).
const RefImageParams * find_ref_image_preset(const std::string & name);

// The version's default preset name; "default" for a version without one.
const char * default_ref_image_preset(ModelVersion version);

// The record of one generation on a model of this version, from the
// request's argument text (null or empty: the version's row as it is).
RefImageParams resolve_ref_image_params(ModelVersion version, const char * ref_image_args);
