// SDXL ControlNets stored in the diffusers layout under the runtime
// ControlNet's names. The encoder half has the SDXL UNet's shape and takes
// its converter; the hint encoder, the projection after the middle block
// and the zero convolution after each resolution level have names of their
// own.
#include "name_conversion.h"

#include "core/util.h"

#include <string>

std::string convert_diffusers_controlnet_to_original_sdxl(std::string name) {
    static const NameMap prefix_map = {
        { "controlnet_cond_embedding.conv_in.", "input_hint_block.0." },
        { "controlnet_cond_embedding.blocks.0.", "input_hint_block.2." },
        { "controlnet_cond_embedding.blocks.1.", "input_hint_block.4." },
        { "controlnet_cond_embedding.blocks.2.", "input_hint_block.6." },
        { "controlnet_cond_embedding.blocks.3.", "input_hint_block.8." },
        { "controlnet_cond_embedding.blocks.4.", "input_hint_block.10." },
        { "controlnet_cond_embedding.blocks.5.", "input_hint_block.12." },
        { "controlnet_cond_embedding.conv_out.", "input_hint_block.14." },
        { "controlnet_mid_block.", "middle_block_out.0." },
    };
    name = convert_diffusers_unet_to_original_sdxl(std::move(name));
    for (const auto & [from, to] : prefix_map) {
        if (starts_with(name, from)) {
            return to + name.substr(from.size());
        }
    }
    static const std::string controlnet_down_prefix = "controlnet_down_blocks.";
    if (starts_with(name, controlnet_down_prefix)) {
        const size_t dot = name.find('.', controlnet_down_prefix.size());
        if (dot == std::string::npos) {
            return name;
        }
        const std::string level = name.substr(controlnet_down_prefix.size(), dot - controlnet_down_prefix.size());
        return "zero_convs." + level + ".0" + name.substr(dot);
    }
    return name;
}
