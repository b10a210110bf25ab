// Autoencoder ("first stage") tensor names from the diffusers layout to the
// runtime's layouts: the SD KL autoencoder, and the WAN video autoencoder
// in its flat layout (running stage numbers) or its nested one (per-stage
// sub-blocks). The model family picks the layout. The tables are name maps
// and ordered prefix lists, so their order is part of them: a block's
// "conv_shortcut." row precedes the block's own row, and the diffusers up
// blocks are numbered in reverse (up block i is runtime up block 3 - i).
#include "name_conversion.h"

#include "core/util.h"

#include <string>
#include <unordered_map>

namespace {

// Built once and then shared. The rows match inside the name, so the side is spelled out only
// where both the numbering and the words need it: "decoder.up_blocks.0.resnets.1." becomes
// "decoder.up.3.block.1.", while "encoder.down_blocks.0.resnets.1." keeps its stage as
// "encoder.down.0.block.1.".
const NameMap & sd_vae_layer_table() {
    static const NameMap table = [] {
        NameMap t;
        for (int i = 0; i < 4; ++i) {
            const std::string n = std::to_string(i), up = std::to_string(3 - i);
            for (int j = 0; j < 2; ++j) {
                const std::string r = std::to_string(j);
                t.emplace_back("encoder.down_blocks." + n + ".resnets." + r + ".", "encoder.down." + n + ".block." + r + ".");
            }
            // The last stage of each side has no resampler, so three rows per side are enough. The
            // upsampler follows the reversed number of its block: "up_blocks.0.upsamplers.0."
            // becomes "up.3.upsample.", and "up.0" gets none.
            if (i < 3) {
                t.emplace_back("down_blocks." + n + ".downsamplers.0.", "down." + n + ".downsample.");
                t.emplace_back("up_blocks." + n + ".upsamplers.0.", "up." + up + ".upsample.");
            }
            for (int j = 0; j < 3; ++j) {
                const std::string r = std::to_string(j);
                t.emplace_back("decoder.up_blocks." + n + ".resnets." + r + ".", "decoder.up." + up + ".block." + r + ".");
            }
        }
        // Without a side in the key, one row serves encoder and decoder. The runtime counts these
        // blocks from 1, so "mid_block.resnets.0." becomes "mid.block_1.".
        for (int k = 0; k < 2; ++k) {
            t.emplace_back("mid_block.resnets." + std::to_string(k) + ".", "mid.block_" + std::to_string(k + 1) + ".");
        }
        return t;
    }();
    return table;
}

// The flat WAN layout numbers the stages of each side in one run; a
// shortcut row comes before the row of its block, which would catch it.
const NameMap & wan_flat_prefix_table() {
    // Decoder entries follow 4 * i + j for resnet j of up block i, with the upsampler at 4 * i +
    // 3: block 2, resnet 1 lands at 9 and its upsampler at 11. The encoder is already numbered in
    // one run and keeps its numbers; its entries 2, 5 and 8 get no "residual." and so skip the
    // later renaming of block layers. The dot closing each key keeps "down_blocks.1." from
    // catching "down_blocks.10.".
    static const NameMap table = {
        { "quant_conv.", "conv1." },
        { "post_quant_conv.", "conv2." },
        { "decoder.up_blocks.0.resnets.0.", "decoder.upsamples.0.residual." },
        { "decoder.up_blocks.0.resnets.1.", "decoder.upsamples.1.residual." },
        { "decoder.up_blocks.0.resnets.2.", "decoder.upsamples.2.residual." },
        { "decoder.up_blocks.0.upsamplers.0.", "decoder.upsamples.3." },
        { "decoder.up_blocks.1.resnets.0.conv_shortcut.", "decoder.upsamples.4.shortcut." },
        { "decoder.up_blocks.1.resnets.0.", "decoder.upsamples.4.residual." },
        { "decoder.up_blocks.1.resnets.1.", "decoder.upsamples.5.residual." },
        { "decoder.up_blocks.1.resnets.2.", "decoder.upsamples.6.residual." },
        { "decoder.up_blocks.1.upsamplers.0.", "decoder.upsamples.7." },
        { "decoder.up_blocks.2.resnets.0.", "decoder.upsamples.8.residual." },
        { "decoder.up_blocks.2.resnets.1.", "decoder.upsamples.9.residual." },
        { "decoder.up_blocks.2.resnets.2.", "decoder.upsamples.10.residual." },
        { "decoder.up_blocks.2.upsamplers.0.", "decoder.upsamples.11." },
        { "decoder.up_blocks.3.resnets.0.", "decoder.upsamples.12.residual." },
        { "decoder.up_blocks.3.resnets.1.", "decoder.upsamples.13.residual." },
        { "decoder.up_blocks.3.resnets.2.", "decoder.upsamples.14.residual." },
        { "encoder.down_blocks.0.", "encoder.downsamples.0.residual." },
        { "encoder.down_blocks.1.", "encoder.downsamples.1.residual." },
        { "encoder.down_blocks.2.", "encoder.downsamples.2." },
        { "encoder.down_blocks.3.conv_shortcut.", "encoder.downsamples.3.shortcut." },
        { "encoder.down_blocks.3.", "encoder.downsamples.3.residual." },
        { "encoder.down_blocks.4.", "encoder.downsamples.4.residual." },
        { "encoder.down_blocks.5.", "encoder.downsamples.5." },
        { "encoder.down_blocks.6.conv_shortcut.", "encoder.downsamples.6.shortcut." },
        { "encoder.down_blocks.6.", "encoder.downsamples.6.residual." },
        { "encoder.down_blocks.7.", "encoder.downsamples.7.residual." },
        { "encoder.down_blocks.8.", "encoder.downsamples.8." },
        { "encoder.down_blocks.9.", "encoder.downsamples.9.residual." },
        { "encoder.down_blocks.10.", "encoder.downsamples.10.residual." },
    };
    return table;
}

// The nested layout's stage prefixes: "encoder.down_blocks.i." or
// "decoder.up_blocks.i." moves under its stage, and the stage's residual
// blocks and resampler become its numbered sub-blocks.
void convert_wan_nested_stage(std::string & name) {
    // One row describes one side. block_word and stage_word carry a leading dot because they
    // follow the bare part name, whereas sub_block_word and resampler_word are appended to a
    // prefix that already ends in one. The resampler slot equals residual_blocks, since the
    // resampler comes right after blocks 0 to residual_blocks - 1.
    struct Side {
        const char * part;
        const char * block_word;
        const char * stage_word;
        const char * sub_block_word;
        const char * resampler_word;
        int          residual_blocks;
        const char * resampler_slot;
    };
    static const Side sides[] = {
        { "encoder", ".down_blocks.", ".downsamples.", "downsamples.", "downsampler.", 2, "2." },
        { "decoder", ".up_blocks.", ".upsamples.", "upsamples.", "upsampler.", 3, "3." },
    };
    // Stages 0 to 4 are tried on both sides; a name under a higher stage number, or under neither
    // side, comes out unchanged. A name that was moved no longer holds block_word, so a later
    // round cannot match it again.
    for (int i = 0; i < 5; ++i) {
        for (const Side & s : sides) {
            const std::string a = std::string(s.part) + s.block_word + std::to_string(i) + ".";
            if (!starts_with(name, a)) {
                continue;
            }
            const std::string b = std::string(s.part) + s.stage_word + std::to_string(i) + ".";
            // The stage has to move first, because the keys below are built on the new prefix b
            // and would not match the old one.
            name.replace(0, a.size(), b);
            // For example "decoder.up_blocks.1.resnets.0.conv_shortcut.weight" is by now
            // "decoder.upsamples.1.resnets.0.conv_shortcut.weight" and becomes
            // "decoder.upsamples.1.upsamples.0.shortcut.weight". With the two rows swapped it
            // would end up under "residual." instead.
            for (int j = 0; j < s.residual_blocks; ++j) {
                const std::string r   = b + "resnets." + std::to_string(j) + ".";
                const std::string sub = b + s.sub_block_word + std::to_string(j) + ".";
                replace_with_prefix_map(name, NameMap{ { r + "conv_shortcut.", sub + "shortcut." },
                                                       { r, sub + "residual." } });
            }
            // The resampler takes the slot behind the residual blocks:
            // "encoder.down_blocks.0.downsampler." ends as "encoder.downsamples.0.downsamples.2.".
            replace_with_prefix_map(name, NameMap{ { b + s.resampler_word, b + s.sub_block_word + s.resampler_slot } });
        }
    }
}

}  // namespace

// Renames in passes that build on each other: general words and the middle attention block, then
// the numbered blocks, then the layers inside attention. For example
// "decoder.mid_block.attentions.0.to_out.0.weight" becomes "decoder.mid.attn_1.to_out.0.weight"
// and finally "decoder.mid.attn_1.proj_out.weight".
std::string convert_diffusers_vae_to_original_sd1(std::string name) {
    static const NameMap base_table = {
        { "conv_shortcut", "nin_shortcut" },
        { "conv_norm_out", "norm_out" },
        { "mid_block.attentions.0.", "mid.attn_1." },
    };
    static const NameMap attention_table = {
        { "group_norm.", "norm." }, { "query.", "q." }, { "key.", "k." }, { "value.", "v." },
        { "proj_attn.", "proj_out." },
    };
    static const NameMap attention_projection_table = {
        { "to_q", "q" }, { "to_k", "k" }, { "to_v", "v" }, { "to_out.0", "proj_out" },
    };
    // The attention words are renamed only in a name that came in with
    // "attentions": a block already in the runtime layout keeps its own.
    const bool attention = contains(name, "attentions");
    // This pass removes the word "attentions" from the middle block, which is why the flag above
    // is taken beforehand.
    replace_with_name_map(name, base_table);
    replace_with_name_map(name, sd_vae_layer_table());
    if (attention) {
        replace_with_name_map(name, attention_table);
    }
    // Tested on the converted name, so the "to_q" spelling is also renamed in a block that arrived
    // as "mid.attn_1.". Limiting it to that block keeps such short keys away from other tensors.
    if (contains(name, "mid.attn_1.")) {
        replace_with_name_map(name, attention_projection_table);
    }
    return name;
}

// Stages, shared words and prefixes are settled first, because they write the ".residual." that
// the last step looks for. In the flat layout "decoder.up_blocks.1.resnets.0.norm1.weight" becomes
// "decoder.upsamples.4.residual.norm1.weight" and then "decoder.upsamples.4.residual.0.weight".
// The prefix tables expect a name that begins at "encoder.", "decoder." or the quant convolutions,
// without a root in front.
std::string convert_diffusers_to_original_wan_vae(std::string name, bool nested_layout) {
    static const NameMap shared_table = {
        { ".conv_in.", ".conv1." },
        { ".norm_out.", ".head.0." },
        { ".conv_out.", ".head.2." },
        { ".mid_block.attentions.0.", ".middle.1." },
        { ".mid_block.resnets.0.", ".middle.0.residual." },
        { ".mid_block.resnets.1.", ".middle.2.residual." },
    };
    static const NameMap residual_table = {
        { ".norm1.", ".0." }, { ".conv1.", ".2." }, { ".norm2.", ".3." }, { ".conv2.", ".6." },
    };
    // The stages were already moved by convert_wan_nested_stage, which leaves only the two
    // convolutions outside them. Matching at the start of the name keeps "quant_conv." from
    // hitting inside "post_quant_conv.".
    static const NameMap nested_prefix_table = {
        { "quant_conv.", "conv1." },
        { "post_quant_conv.", "conv2." },
    };
    if (nested_layout) {
        convert_wan_nested_stage(name);
    }
    replace_with_name_map(name, shared_table);
    replace_with_prefix_map(name, nested_layout ? nested_prefix_table : wan_flat_prefix_table());
    // The guard protects the input convolution: "encoder.conv_in.weight" is now
    // "encoder.conv1.weight", and the ".conv1." row would turn it into "encoder.2.weight".
    if (contains(name, ".residual.")) {
        replace_with_name_map(name, residual_table);
    }
    return name;
}

std::string convert_first_stage_model_name(std::string name, const std::string & /*prefix*/, ModelVersion version) {
    // Lifts the quant convolutions out of the side they are stored under. Neither key begins the
    // other, so the unspecified order of the hash map does not affect the result.
    static const std::unordered_map<std::string, std::string> first_stage_prefix_table = {
        { "decoder.post_quant_conv.", "post_quant_conv." },
        { "encoder.quant_conv.", "quant_conv." },
    };
    switch (version) {
        case VERSION_WAN2:
        case VERSION_WAN2_2_I2V:
        case VERSION_WAN2_2_TI2V:
        case VERSION_WAN2_2_S2V:
        case VERSION_LINGBOT_VIDEO:
        case VERSION_QWEN_IMAGE:
        case VERSION_QWEN_IMAGE_LAYERED:
        case VERSION_ANIMA:
        case VERSION_KREA2:
        case VERSION_MING_IMAGE:
            return convert_diffusers_to_original_wan_vae(std::move(name), false);
        case VERSION_QWEN_IMAGE_2_1:
        case VERSION_VAROZI3_NANO:
            return convert_diffusers_to_original_wan_vae(std::move(name), true);
        case VERSION_HUNYUAN_VIDEO:
        case VERSION_MINIMAX_H3:
        case VERSION_MAGE_FLOW:
            // These families keep their tensor names exactly as they come in.
            return name;
        default:
            // Every version not listed above is treated as the SD KL autoencoder, so a new family
            // with another layout needs its own case here.
            replace_with_prefix_map(name, first_stage_prefix_table);
            return convert_diffusers_vae_to_original_sd1(std::move(name));
    }
}
