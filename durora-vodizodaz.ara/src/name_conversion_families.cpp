// The per-family name converters. Until the family name tables are built
// they pass every name through, which is what a converter does with a name
// its tables do not know.
#include "name_conversion.h"

std::string convert_diffusion_model_name(std::string name, const std::string & /*prefix*/, ModelVersion /*version*/) {
    return name;
}

std::string convert_cond_stage_model_name(std::string name, const std::string & /*prefix*/, ModelVersion /*version*/) {
    return name;
}

std::string convert_first_stage_model_name(std::string name, const std::string & /*prefix*/, ModelVersion /*version*/) {
    return name;
}

std::string convert_qwen3_vl_vision_name(std::string name) {
    return name;
}

std::string convert_pmid_name(std::string name) {
    return name;
}

std::string convert_pmid_v2_name(std::string name) {
    return name;
}

std::string convert_diffusers_controlnet_to_original_sdxl(std::string name) {
    return name;
}
