// The diffusion-model dispatch and the sorted prefix-table lookup the family
// converters share. The model family alone picks the converter; a family
// without one keeps its names, which is what a converter does with a name
// its tables do not know.
#include "name_conversion.h"
#include "name_conversion_tables.h"

#include "core/util.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

PrefixTable::PrefixTable(PrefixHashMap map) : map_(std::move(map)) {
    sorted_.reserve(map_.size());
    size_t bytes = 0;
    for (const auto & [key, value] : map_) {
        sorted_.emplace_back(key, value);
        bytes += key.size();
        if (!key.empty()) {
            key_ends_[static_cast<unsigned char>(key.back())] = true;
        }
    }
    std::sort(sorted_.begin(), sorted_.end());
    // the keys side by side in their order, so that the last steps of a
    // search read neighbouring memory (the map's nodes lie anywhere)
    keys_.reserve(bytes);
    for (auto & entry : sorted_) {
        const size_t at = keys_.size();
        keys_.append(entry.first);
        entry.first = std::string_view(keys_).substr(at, entry.first.size());
    }
}

namespace {

// How many characters a and b share from their beginning, the first
// `from` known to be shared; eight at a time while both have them.
size_t common_length(std::string_view a, std::string_view b, size_t from) {
    const size_t n = std::min(a.size(), b.size());
    size_t       i = from;
    if constexpr (std::endian::native == std::endian::little) {
        for (; i + 8 <= n; i += 8) {
            uint64_t x, y;
            std::memcpy(&x, a.data() + i, 8);
            std::memcpy(&y, b.data() + i, 8);
            if (x != y) {
                return i + size_t(std::countr_zero(x ^ y) / 8);
            }
        }
    }
    while (i < n && a[i] == b[i]) {
        ++i;
    }
    return i;
}

}  // namespace

void PrefixTable::apply(std::string & name) const {
    // The binary search for the greatest key not above the name, comparing
    // each key from the characters every key left in the range shares with
    // the name: the keys of a table share long beginnings
    // ("transformer_blocks.12.attn."), which a whole comparison would read
    // again at every step. lo_common is how much of the name the key before
    // lo shares, hi_common how much the key at hi shares.
    // A checkpoint in the table's scheme holds whole keys: one hash lookup,
    // tried only when the name ends as some key does (a LoRA tensor's name
    // ends in its role, which no key holds).
    if (!name.empty() && key_ends_[static_cast<unsigned char>(name.back())]) {
        if (const auto hit = map_.find(name); hit != map_.end()) {
            name.assign(hit->second);
            return;
        }
    }
    const std::string_view whole     = name;
    size_t                 lo        = 0;
    size_t                 hi        = sorted_.size();
    size_t                 lo_common = 0;
    size_t                 hi_common = 0;
    while (lo < hi) {
        const size_t           mid = lo + (hi - lo) / 2;
        const std::string_view key = sorted_[mid].first;
        const size_t           i   = common_length(key, whole, std::min(lo_common, hi_common));
        const bool key_not_above = i == key.size() ||
                                   (i < whole.size() && static_cast<unsigned char>(key[i]) <
                                                            static_cast<unsigned char>(whole[i]));
        if (key_not_above) {
            lo        = mid + 1;
            lo_common = i;
        } else {
            hi        = mid;
            hi_common = i;
        }
    }
    // the greatest key not above the name begins it when the name holds all of it
    if (lo > 0 && lo_common == sorted_[lo - 1].first.size()) {
        name.replace(0, lo_common, sorted_[lo - 1].second);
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

bool stored_halves_exchanged(const std::string & stored_name, const std::string & runtime_name, ModelVersion version,
                             int64_t in_features, int64_t out_features) {
    if (!starts_with(runtime_name, diffuison_model_prefix_vec[0])) {
        return false;
    }
    const bool sd3  = version == VERSION_SD3;
    const bool flux = (version >= VERSION_FLUX && version <= VERSION_CHROMA_RADIANCE) || model_version_is_flux2(version) ||
                      version == VERSION_OVIS_IMAGE || version == VERSION_LONGCAT_IMAGE ||
                      version == VERSION_SEFI_IMAGE;
    if (!sd3 && !flux) {
        return false;
    }
    for (const char * p : { "weight", "bias" }) {
        const std::string param = p;
        if (ends_with(stored_name, "norm_out.linear." + param) &&
            ends_with(runtime_name, "final_layer.adaLN_modulation.1." + param)) {
            return true;
        }
        if (sd3 && ends_with(stored_name, ".norm1_context.linear." + param) &&
            ends_with(runtime_name, ".context_block.adaLN_modulation.1." + param)) {
            return in_features > 0 && out_features == 2 * in_features;
        }
    }
    return false;
}

bool lora_up_halves_exchanged(const std::string & stored_name, const std::string & runtime_name, ModelVersion version) {
    const std::string lora = "lora.", up = ".lora_up";
    if (!starts_with(runtime_name, lora) || !ends_with(runtime_name, ".weight" + up) ||
        !contains(stored_name, "norm_out.linear")) {
        return false;
    }
    const std::string weight = runtime_name.substr(lora.size(), runtime_name.size() - lora.size() - up.size());
    return stored_halves_exchanged("norm_out.linear.weight", weight, version, 0, 0);
}
