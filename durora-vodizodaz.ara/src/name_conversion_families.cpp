// The diffusion-model dispatch and the sorted prefix-table lookup the family
// converters share. The model family alone picks the converter; a family
// without one keeps its names, which is what a converter does with a name
// its tables do not know.
#include "name_conversion.h"
#include "name_conversion_tables.h"

#include <algorithm>

PrefixTable::PrefixTable(PrefixHashMap map) : map_(std::move(map)) {
    sorted_.reserve(map_.size());
    for (const auto & [key, value] : map_) {
        sorted_.emplace_back(key, value);
    }
    std::sort(sorted_.begin(), sorted_.end());
}

void PrefixTable::apply(std::string & name) const {
    const std::string_view whole = name;
    auto it = std::upper_bound(sorted_.begin(), sorted_.end(), whole,
                               [](std::string_view n, const auto & entry) { return n < entry.first; });
    if (it == sorted_.begin()) {
        return;
    }
    --it;
    if (whole.starts_with(it->first)) {
        name.replace(0, it->first.size(), it->second);
    }
}

void add_weight_and_bias(PrefixHashMap & map, const std::string & key, const std::string & value,
                         const std::string & part) {
    for (const char * p : { "weight", "bias" }) {
        map.emplace(key + p, value + p + part);
    }
}

std::string convert_diffusion_model_name(std::string name, const std::string & /*prefix*/, ModelVersion version) {
    switch (version) {
        case VERSION_SD1:
        case VERSION_SD1_INPAINT:
        case VERSION_SD1_PIX2PIX:
        case VERSION_SD1_TINY_UNET:
        case VERSION_SD2:
        case VERSION_SD2_INPAINT:
        case VERSION_SD2_TINY_UNET:
        case VERSION_SDXS_512_DS:
        case VERSION_SDXS_09:
            return convert_diffusers_unet_to_original_sd1(std::move(name));
        case VERSION_SDXL:
        case VERSION_SDXL_INPAINT:
        case VERSION_SDXL_PIX2PIX:
        case VERSION_SDXL_VEGA:
        case VERSION_SDXL_SSD1B:
            return convert_diffusers_unet_to_original_sdxl(std::move(name));
        case VERSION_SD3:
            return convert_diffusers_dit_to_original_sd3(std::move(name));
        case VERSION_FLUX:
        case VERSION_FLUX_FILL:
        case VERSION_FLUX_CONTROL:
        case VERSION_FLEX_2:
        case VERSION_CHROMA_RADIANCE:
        case VERSION_FLUX2:
        case VERSION_FLUX2_KLEIN:
        case VERSION_OVIS_IMAGE:
        case VERSION_LONGCAT_IMAGE:
        case VERSION_SEFI_IMAGE:
            return convert_diffusers_dit_to_original_flux(std::move(name));
        case VERSION_HUNYUAN_VIDEO:
            return convert_hunyuan_video_to_original_flux(std::move(name));
        case VERSION_PIXART:
            return convert_diffusers_dit_to_original_pixart(std::move(name));
        case VERSION_ANIMA:
            return convert_other_dit_to_original_anima(std::move(name));
        case VERSION_MINIMAX_H3:
            return convert_diffusers_dit_to_original_minimax_h3(std::move(name));
        case VERSION_Z_IMAGE:
        case VERSION_Z_IMAGE_L2P:
            return convert_diffusers_dit_to_original_lumina2(std::move(name));
        case VERSION_KREA2:
            return convert_diffusers_dit_to_original_krea2(std::move(name));
        case VERSION_LLADA_IMAGE:
            return convert_diffusers_dit_to_original_llada_image(std::move(name));
        case VERSION_MING_IMAGE:
            return convert_ming_image_dit_name(std::move(name));
        case VERSION_MOSS_IMAGE:
            return convert_moss_image_dit_name(std::move(name));
        default:
            return name;
    }
}
