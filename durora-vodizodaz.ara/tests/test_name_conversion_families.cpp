// The family name converters: one table of hand-worked names through the
// whole entry and through each converter, the generated tables' sizes and
// telling rows, that no key of a prefix table begins another (so at most
// one key can match), that no two checkpoint names give one runtime name
// except the documented aliases, that runtime names pass unchanged, that
// the prefix-table lookup agrees with asking the map for every beginning of
// a name on names beside every key, and that threads racing the first
// calls see the same tables as one thread.
#include "name_conversion.h"
#include "name_conversion_tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace test_name_conversion_families {

// One row of the three dispatch tests: WorkedExamples, TextEncoderNames and AutoencoderNames. The
// dispatches take a name whose root is already cut off and return it without the root, so neither
// in nor out carries it. Only the tests that go through convert_tensor_name show the root coming
// back.
struct FamilyCase {
    // Printed with the input name when a row fails, as many inputs appear more than once with
    // different versions and the name alone would not tell which row it was.
    const char * what;
    std::string  in;
    std::string  prefix;   // the cut-off root handed to the dispatch
    // Picks the converter. The same input can have another right answer under another version:
    // add_embedding.linear_2.bias becomes label_emb.0.2.bias for the SDXL family and stays as it
    // is for SD1.
    ModelVersion version;
    // For a name that no rule covers this equals the input, since a converter hands back an
    // unmatched name whole and reports nothing. A near miss is therefore written as a row with
    // equal in and out.
    std::string  out;
};

// Rows that change nothing matter as much as renames: they pin that an index past the table, a
// leading zero or a name already in the runtime's layout is left whole. Rows also fix how a family
// matches. Flux keys match by characters, so x_embedder.bias_extra becomes img_in.bias_extra,
// while the UNet's conv_in.weight is a whole name and conv_in.weight.lora_down stays as it is.
TEST(NameFamilies, WorkedExamples) {
    // Nearly every row passes this root. The rows with an empty prefix and with "unet." still
    // expect img_in.weight for x_embedder.weight, so for those Flux-style names the result must
    // not depend on which root was cut off.
    const std::string dm = "model.diffusion_model.";
    // A number behind a fused tensor's name says which part of it the stored tensor fills: the
    // query takes the bare name, the key .1, the value .2 and Flux's MLP input .3, with a LoRA
    // role kept behind the number. In PixArt's cross attention only key and value are fused, so
    // there the key is bare and the value is .1. Table ends are tested from both sides: Flux's
    // transformer_blocks.18 converts and 19 does not, its proj_mlp converts in single block 37 and
    // not in 38.
    const std::vector<FamilyCase> cases = {
        // Flux tables
        { "key part 1", "transformer_blocks.0.attn.to_k.weight", dm, VERSION_FLUX,
          "double_blocks.0.img_attn.qkv.weight.1" },
        { "last double block, LoRA role kept", "transformer_blocks.18.attn.to_k.bias.lora_down", dm, VERSION_FLUX,
          "double_blocks.18.img_attn.qkv.bias.1.lora_down" },
        { "MLP input is part 3", "single_transformer_blocks.37.proj_mlp.weight", dm, VERSION_FLUX,
          "single_blocks.37.linear1.weight.3" },
        { "double block 19 is beyond the table", "transformer_blocks.19.attn.to_q.weight", dm, VERSION_FLUX,
          "transformer_blocks.19.attn.to_q.weight" },
        { "single block 38 is beyond the table", "single_transformer_blocks.38.proj_mlp.weight", dm, VERSION_FLUX,
          "single_transformer_blocks.38.proj_mlp.weight" },
        { "runtime norm weight becomes scale", "double_blocks.3.img_attn.norm.query_norm.weight", dm, VERSION_FLUX,
          "double_blocks.3.img_attn.norm.query_norm.scale" },
        { "runtime name unchanged", "single_blocks.2.linear1.weight", dm, VERSION_FLUX,
          "single_blocks.2.linear1.weight" },
        { "time_embed alias", "time_embed.timestep_embedder.linear_1.weight", dm, VERSION_FLUX,
          "time_in.in_layer.weight" },
        { "time_text_embed alias", "time_text_embed.timestep_embedder.linear_1.weight", dm, VERSION_FLUX,
          "time_in.in_layer.weight" },
        { "plain character prefix", "x_embedder.bias_extra", dm, VERSION_FLUX, "img_in.bias_extra" },
        { "single-block key norm, alpha kept", "single_transformer_blocks.5.attn.norm_k.weight.alpha", dm,
          VERSION_FLUX, "single_blocks.5.norm.key_norm.scale.alpha" },
        { "value part 2 of the text stream", "transformer_blocks.7.attn.add_v_proj.bias", dm, VERSION_FLUX,
          "double_blocks.7.txt_attn.qkv.bias.2" },
        { "added query norm", "transformer_blocks.1.attn.norm_added_q.weight", dm, VERSION_FLUX,
          "double_blocks.1.txt_attn.norm.query_norm.scale" },
        { "norm bias has no entry", "transformer_blocks.1.attn.norm_q.bias", dm, VERSION_FLUX,
          "transformer_blocks.1.attn.norm_q.bias" },
        { "final modulation", "norm_out.linear.bias", dm, VERSION_FLUX, "final_layer.adaLN_modulation.1.bias" },
        { "guidance embedder", "time_text_embed.guidance_embedder.linear_2.weight", dm, VERSION_FLUX,
          "guidance_in.out_layer.weight" },
        { "text output projection", "transformer_blocks.2.attn.to_add_out.weight", dm, VERSION_FLUX,
          "double_blocks.2.txt_attn.proj.weight" },
        { "leading zero is no block index", "transformer_blocks.01.attn.to_q.weight", dm, VERSION_FLUX,
          "transformer_blocks.01.attn.to_q.weight" },
        { "single block 10 is not block 1", "single_transformer_blocks.10.proj_out.weight", dm, VERSION_FLUX,
          "single_blocks.10.linear2.weight" },

        // SD3
        { "SD3 key part 1", "transformer_blocks.12.attn.to_k.weight", dm, VERSION_SD3,
          "joint_blocks.12.x_block.attn.qkv.weight.1" },
        { "SD3 text MLP", "transformer_blocks.0.ff_context.net.2.bias", dm, VERSION_SD3,
          "joint_blocks.0.context_block.mlp.fc2.bias" },
        { "SD3 position table", "pos_embed.pos_embed", dm, VERSION_SD3, "pos_embed" },
        { "SD3 LoRA role kept", "transformer_blocks.3.attn.to_q.weight.lora_down", dm, VERSION_SD3,
          "joint_blocks.3.x_block.attn.qkv.weight.lora_down" },
        { "SD3 block 38 is beyond the table", "transformer_blocks.38.attn.to_q.weight", dm, VERSION_SD3,
          "transformer_blocks.38.attn.to_q.weight" },
        { "SD3 block 1 is not block 10", "transformer_blocks.1.attn.to_q.weight", dm, VERSION_SD3,
          "joint_blocks.1.x_block.attn.qkv.weight" },
        { "SD3 block 10", "transformer_blocks.10.attn.to_q.weight", dm, VERSION_SD3,
          "joint_blocks.10.x_block.attn.qkv.weight" },
        { "SD3 key only in the middle", "x.transformer_blocks.1.attn.to_q.weight", dm, VERSION_SD3,
          "x.transformer_blocks.1.attn.to_q.weight" },
        { "SD3 added query norm", "transformer_blocks.0.attn.norm_added_q.weight", dm, VERSION_SD3,
          "joint_blocks.0.context_block.attn.ln_q.weight" },
        { "SD3 second attention, text value", "transformer_blocks.37.attn2.add_v_proj.bias", dm, VERSION_SD3,
          "joint_blocks.37.context_block.attn2.qkv.bias.2" },
        { "SD3 second attention output", "transformer_blocks.5.attn2.to_add_out.weight", dm, VERSION_SD3,
          "joint_blocks.5.context_block.attn2.proj.weight" },
        { "SD3 runtime name unchanged", "joint_blocks.0.x_block.attn.qkv.weight", dm, VERSION_SD3,
          "joint_blocks.0.x_block.attn.qkv.weight" },
        { "SD3 runtime patch embedding unchanged", "x_embedder.proj.weight", dm, VERSION_SD3,
          "x_embedder.proj.weight" },
        { "SD3 final modulation", "norm_out.linear.weight", dm, VERSION_SD3, "final_layer.adaLN_modulation.1.weight" },
        { "empty name, SD3", "", dm, VERSION_SD3, "" },

        // Hunyuan video
        { "Hunyuan fused qkv", "double_blocks.0.img_attn_qkv.weight", dm, VERSION_HUNYUAN_VIDEO,
          "double_blocks.0.img_attn.qkv.weight" },
        { "Hunyuan last block norm", "double_blocks.53.txt_attn_k_norm.weight", dm, VERSION_HUNYUAN_VIDEO,
          "double_blocks.53.txt_attn.norm.key_norm.scale" },
        { "Hunyuan LoRA role kept", "double_blocks.12.img_mod.linear.bias.lora_up", dm, VERSION_HUNYUAN_VIDEO,
          "double_blocks.12.img_mod.lin.bias.lora_up" },
        { "Hunyuan block 54 by the generic rule", "double_blocks.54.img_attn_qkv.weight", dm, VERSION_HUNYUAN_VIDEO,
          "double_blocks.54.img_attn.qkv.weight" },
        { "Hunyuan block 54 norm has no rule", "double_blocks.54.img_attn_q_norm.weight", dm, VERSION_HUNYUAN_VIDEO,
          "double_blocks.54.img_attn_q_norm.weight" },
        { "Hunyuan single-block modulation", "single_blocks.3.modulation.linear.weight", dm, VERSION_HUNYUAN_VIDEO,
          "single_blocks.3.modulation.lin.weight" },
        { "Hunyuan refiner MLP", "txt_in.blocks.0.mlp.fc2.bias", dm, VERSION_HUNYUAN_VIDEO,
          "txt_in.blocks.0.mlp.2.bias" },
        { "Hunyuan refiner projection", "txt_in.blocks.0.self_attn_proj.weight", dm, VERSION_HUNYUAN_VIDEO,
          "txt_in.blocks.0.self_attn.proj.weight" },
        { "Hunyuan time embedder", "time_in.mlp.0.weight", dm, VERSION_HUNYUAN_VIDEO, "time_in.in_layer.weight" },
        { "Hunyuan final layer unchanged", "final_layer.linear.weight", dm, VERSION_HUNYUAN_VIDEO,
          "final_layer.linear.weight" },
        { "empty name, Hunyuan", "", dm, VERSION_HUNYUAN_VIDEO, "" },

        // PixArt
        { "PixArt patch embedding", "pos_embed.proj.weight", dm, VERSION_PIXART, "x_embedder.proj.weight" },
        { "PixArt output", "proj_out.weight", dm, VERSION_PIXART, "final_layer.linear.weight" },
        { "PixArt caption projection", "caption_projection.linear_1.bias", dm, VERSION_PIXART,
          "y_embedder.y_proj.fc1.bias" },
        { "PixArt resolution embedder", "adaln_single.emb.resolution_embedder.linear_2.weight", dm, VERSION_PIXART,
          "csize_embedder.mlp.2.weight" },
        { "PixArt final shift table", "scale_shift_table", dm, VERSION_PIXART, "final_layer.scale_shift_table" },
        { "PixArt block shift table", "transformer_blocks.3.scale_shift_table", dm, VERSION_PIXART,
          "blocks.3.scale_shift_table" },
        { "PixArt query", "transformer_blocks.3.attn1.to_q.weight", dm, VERSION_PIXART, "blocks.3.attn.qkv.weight" },
        { "PixArt key part", "transformer_blocks.3.attn1.to_k.weight", dm, VERSION_PIXART,
          "blocks.3.attn.qkv.weight.1" },
        { "PixArt cross value part", "transformer_blocks.12.attn2.to_v.bias", dm, VERSION_PIXART,
          "blocks.12.cross_attn.kv_linear.bias.1" },
        { "PixArt cross key", "transformer_blocks.3.attn2.to_k.weight", dm, VERSION_PIXART,
          "blocks.3.cross_attn.kv_linear.weight" },
        { "PixArt key part, LoRA role kept", "transformer_blocks.3.attn1.to_k.weight.lora_down", dm, VERSION_PIXART,
          "blocks.3.attn.qkv.weight.1.lora_down" },
        { "PixArt part only as a whole component", "transformer_blocks.3.attn1.to_k.weightx", dm, VERSION_PIXART,
          "blocks.3.attn1.to_k.weightx" },
        { "PixArt other block layer", "transformer_blocks.3.norm1.weight", dm, VERSION_PIXART,
          "blocks.3.norm1.weight" },
        { "PixArt no dot after the index", "transformer_blocks.3", dm, VERSION_PIXART, "transformer_blocks.3" },
        { "PixArt unknown name", "other.x", dm, VERSION_PIXART, "other.x" },
        { "empty name, PixArt", "", dm, VERSION_PIXART, "" },

        // SD1 and SDXL UNets
        { "time embedding", "time_embedding.linear_1.weight", dm, VERSION_SD1, "time_embed.0.weight" },
        { "resnet norm", "down_blocks.0.resnets.0.norm1.weight", dm, VERSION_SD1, "input_blocks.1.0.in_layers.0.weight" },
        { "resnet shortcut", "down_blocks.1.resnets.0.conv_shortcut.weight", dm, VERSION_SD1,
          "input_blocks.4.0.skip_connection.weight" },
        { "attention layer", "down_blocks.2.attentions.1.proj_in.weight", dm, VERSION_SD1,
          "input_blocks.8.1.proj_in.weight" },
        { "downsampler", "down_blocks.0.downsamplers.0.conv.weight", dm, VERSION_SD1, "input_blocks.3.0.op.weight" },
        { "middle resnet", "mid_block.resnets.1.time_emb_proj.bias", dm, VERSION_SD1,
          "middle_block.2.emb_layers.1.bias" },
        { "SD1 first upsampler", "up_blocks.0.upsamplers.0.conv.weight", dm, VERSION_SD1,
          "output_blocks.2.1.conv.weight" },
        { "SD1 second upsampler", "up_blocks.1.upsamplers.0.conv.weight", dm, VERSION_SD1,
          "output_blocks.5.2.conv.weight" },
        { "last attention, to_out.0 kept", "up_blocks.3.attentions.2.transformer_blocks.0.attn1.to_out.0.weight", dm,
          VERSION_SD1, "output_blocks.11.1.transformer_blocks.0.attn1.to_out.0.weight" },
        { "SDXL first upsampler is the third sub-layer", "up_blocks.0.upsamplers.0.conv.weight", dm, VERSION_SDXL,
          "output_blocks.2.2.conv.weight" },
        { "SDXL attention at output 2.1 stays", "up_blocks.0.attentions.2.proj_out.weight", dm, VERSION_SDXL,
          "output_blocks.2.1.proj_out.weight" },
        { "SDXL label embedding", "add_embedding.linear_2.bias", dm, VERSION_SDXL_SSD1B, "label_emb.0.2.bias" },
        { "SD1 has no label embedding", "add_embedding.linear_2.bias", dm, VERSION_SD1, "add_embedding.linear_2.bias" },
        { "whole name only exact", "conv_in.weight", dm, VERSION_SD2, "input_blocks.0.0.weight" },
        { "whole name with a suffix is no match", "conv_in.weight.lora_down", dm, VERSION_SD2,
          "conv_in.weight.lora_down" },
        { "resnet texts only in resnets", "down_blocks.0.attentions.0.norm.weight", dm, VERSION_SD1,
          "input_blocks.1.1.norm.weight" },
        { "resnet texts not outside resnets", "down_blocks.0.attentions.0.norm1.weight", dm, VERSION_SD1,
          "input_blocks.1.1.norm1.weight" },
        { "SDXL: no attentions in down block 0", "down_blocks.0.attentions.0.proj_in.weight", dm, VERSION_SDXL,
          "down_blocks.0.attentions.0.proj_in.weight" },
        { "SDXL: no attentions in up block 2", "up_blocks.2.attentions.0.proj_in.weight", dm, VERSION_SDXL,
          "up_blocks.2.attentions.0.proj_in.weight" },
        { "SDXL: fourth resnet of an up block", "up_blocks.0.resnets.3.conv2.weight", dm, VERSION_SDXL,
          "output_blocks.3.0.out_layers.3.weight" },
        { "runtime to_out gains .0", "input_blocks.1.1.transformer_blocks.0.attn1.to_out.weight", dm, VERSION_SD1,
          "input_blocks.1.1.transformer_blocks.0.attn1.to_out.0.weight" },
        { "runtime names unchanged", "input_blocks.1.0.in_layers.0.weight", dm, VERSION_SD1,
          "input_blocks.1.0.in_layers.0.weight" },
        { "runtime whole name unchanged", "time_embed.0.weight", dm, VERSION_SDXL, "time_embed.0.weight" },
        { "LoRA role kept", "down_blocks.3.resnets.1.conv1.weight.lora_up", dm, VERSION_SDXS_09,
          "input_blocks.11.0.in_layers.2.weight.lora_up" },
        { "empty name, SD1", "", dm, VERSION_SD1, "" },
        { "empty name, SDXL", "", dm, VERSION_SDXL, "" },

        // Z-Image and the small transformer families
        { "Z-Image last layer, value bias part 2", "layers.29.attention.to_v.bias", dm, VERSION_Z_IMAGE,
          "layers.29.attention.qkv.bias.2" },
        { "Z-Image layer 30 is beyond the table", "layers.30.attention.to_v.bias", dm, VERSION_Z_IMAGE,
          "layers.30.attention.to_v.bias" },
        { "Z-Image refiner 2 is beyond the table", "noise_refiner.2.attention.norm_q.weight", dm, VERSION_Z_IMAGE,
          "noise_refiner.2.attention.norm_q.weight" },
        { "Z-Image context refiner output", "context_refiner.1.attention.to_out.0.weight", dm, VERSION_Z_IMAGE,
          "context_refiner.1.attention.out.weight" },
        { "Z-Image final layer", "all_final_layer.2-1.linear.weight", dm, VERSION_Z_IMAGE, "final_layer.linear.weight" },
        { "Z-Image final layer of patch 16 has no entry", "all_final_layer.16-1.linear.weight", dm, VERSION_Z_IMAGE,
          "all_final_layer.16-1.linear.weight" },
        { "Z-Image norm, LoRA role kept", "layers.3.attention.norm_q.weight.lora_down", dm, VERSION_Z_IMAGE,
          "layers.3.attention.q_norm.weight.lora_down" },
        { "Z-Image query is the fused tensor", "noise_refiner.0.attention.to_q.weight", dm, VERSION_Z_IMAGE,
          "noise_refiner.0.attention.qkv.weight" },
        { "Z-Image key weight part 1", "layers.10.attention.to_k.weight.lora_up", dm, VERSION_Z_IMAGE,
          "layers.10.attention.qkv.weight.1.lora_up" },
        { "Z-Image layer 1 is not layer 10", "layers.1.attention.to_k.weight", dm, VERSION_Z_IMAGE,
          "layers.1.attention.qkv.weight.1" },
        { "Z-Image runtime name unchanged", "layers.0.attention.qkv.weight", dm, VERSION_Z_IMAGE,
          "layers.0.attention.qkv.weight" },
        { "Z-Image L2P patch embedder", "all_x_embedder.16-1.weight", dm, VERSION_Z_IMAGE_L2P, "x_embedder.weight" },
        { "Z-Image patch embedder", "all_x_embedder.2-1.bias", dm, VERSION_Z_IMAGE, "x_embedder.bias" },
        { "empty name, Z-Image", "", dm, VERSION_Z_IMAGE, "" },
        { "LLaDA-Image patch embedder", "all_x_embedder.1-1.weight", dm, VERSION_LLADA_IMAGE, "x_embedder.weight" },
        { "LLaDA-Image final layer", "all_final_layer.1-1.linear.bias", dm, VERSION_LLADA_IMAGE,
          "final_layer.linear.bias" },
        { "LLaDA-Image patch 2 has no entry", "all_x_embedder.2-1.weight", dm, VERSION_LLADA_IMAGE,
          "all_x_embedder.2-1.weight" },
        { "Anima adds net.", "blocks.0.x", dm, VERSION_ANIMA, "net.blocks.0.x" },
        { "Anima keeps net.", "net.blocks.0.x", dm, VERSION_ANIMA, "net.blocks.0.x" },
        { "Anima empty name becomes net.", "", dm, VERSION_ANIMA, "net." },
        { "Krea2 output with .0", "transformer_blocks.3.attn.to_out.0.weight", dm, VERSION_KREA2,
          "blocks.3.attn.wo.weight" },
        { "Krea2 output without .0", "transformer_blocks.3.attn.to_out.weight", dm, VERSION_KREA2,
          "blocks.3.attn.wo.weight" },
        { "Krea2 final modulation is raw", "final_layer.modulation.weight", dm, VERSION_KREA2, "last.modulation.lin" },
        { "Krea2 final norm is scale", "final_layer.norm.weight", dm, VERSION_KREA2, "last.norm.scale" },
        { "Krea2 text norm", "txt_in.norm.weight", dm, VERSION_KREA2, "txtmlp.0.weight" },
        { "Krea2 LoRA role kept", "transformer_blocks.0.ff.up.weight.lora_down", dm, VERSION_KREA2,
          "blocks.0.mlp.up.weight.lora_down" },
        { "Krea2 time embedder", "time_embed.linear_2.bias", dm, VERSION_KREA2, "tmlp.2.bias" },
        { "Krea2 gate", "transformer_blocks.1.attn.to_gate.weight", dm, VERSION_KREA2, "blocks.1.attn.gate.weight" },
        { "MiniMax-H3 refiner query", "token_refiner.refiner_blocks.0.attn.to_q.weight", dm, VERSION_MINIMAX_H3,
          "token_refiner.blocks.0.attn.qkv_proj.weight" },
        { "MiniMax-H3 value part 2", "transformer_blocks.2.attn.to_v.weight", dm, VERSION_MINIMAX_H3,
          "blocks.2.attn.qkv_proj.weight.2" },
        { "MiniMax-H3 name map outside the prefixes", "other.attn.to_k.weight.lora_down", dm, VERSION_MINIMAX_H3,
          "other.attn.qkv_proj.weight.1.lora_down" },
        { "MiniMax-H3 MLP", "transformer_blocks.5.ff.net.0.proj.bias", dm, VERSION_MINIMAX_H3,
          "blocks.5.mlp.fc1.bias" },
        { "MOSS-Image key part 1", "blocks.3.attn.proj.k.weight", dm, VERSION_MOSS_IMAGE,
          "blocks.3.attn.proj.qkv.weight.1" },
        { "MOSS-Image first occurrence only", "x.proj.v.weight.proj.v.weight", dm, VERSION_MOSS_IMAGE,
          "x.proj.qkv.weight.2.proj.v.weight" },
        { "Ming-Image final layer in the middle", "x.all_final_layer.2-1.bias", dm, VERSION_MING_IMAGE,
          "x.final_layer.bias" },
        { "Ming-Image key norm", "layers.4.attention.norm_k.weight", dm, VERSION_MING_IMAGE,
          "layers.4.attention.k_norm.weight" },

        // the dispatch
        { "Flux.2 takes the Flux converter", "x_embedder.weight", dm, VERSION_FLUX2, "img_in.weight" },
        { "SeFi-Image takes the Flux converter", "context_embedder.bias", dm, VERSION_SEFI_IMAGE, "txt_in.bias" },
        { "Varozi3 nano keeps its names", "x_embedder.weight", dm, VERSION_VAROZI3_NANO, "x_embedder.weight" },
        { "no version keeps names", "x_embedder.weight", dm, VERSION_COUNT, "x_embedder.weight" },
        { "SVD keeps names", "x_embedder.weight", dm, VERSION_SVD, "x_embedder.weight" },
        { "the prefix takes no part", "x_embedder.weight", "", VERSION_FLUX, "img_in.weight" },
        { "the prefix takes no part (other root)", "x_embedder.weight", "unet.", VERSION_LONGCAT_IMAGE,
          "img_in.weight" },
        { "empty name, Flux", "", dm, VERSION_FLUX, "" },
    };
    // The expectations do not abort the test, so one run lists all the rows that a change in a
    // table or rule has broken, across the families.
    for (const FamilyCase & c : cases) {
        EXPECT_EQ(convert_diffusion_model_name(c.in, c.prefix, c.version), c.out) << c.what << ": " << c.in;
    }
}

// This converter is called directly, with no root and no version. Names it has no ControlNet rule
// for go on to the SDXL UNet names, which is why down_blocks.1.attentions.0.proj_in.weight must
// come out as input_blocks.4.1.proj_in.weight and add_embedding.linear_1.weight as
// label_emb.0.0.weight.
TEST(NameFamilies, SdxlControlNet) {
    // Input first, expected name second. The down-block index is copied as text up to the next dot
    // and never read as a number: 3.weight gives 3.0.weight, and an empty index gives
    // zero_convs..0.weight. Without a dot after the index there is nothing to split, so
    // controlnet_down_blocks.7 stays. The hint blocks are listed one by one instead, with 0 going
    // to 2 and 5 to 12, so blocks.6 has no rule and stays.
    const std::pair<std::string, std::string> cases[] = {
        { "controlnet_down_blocks.3.weight", "zero_convs.3.0.weight" },
        { "controlnet_down_blocks.11.bias", "zero_convs.11.0.bias" },
        { "controlnet_down_blocks.7", "controlnet_down_blocks.7" },
        { "controlnet_down_blocks.", "controlnet_down_blocks." },
        { "controlnet_down_blocks..weight", "zero_convs..0.weight" },
        { "controlnet_cond_embedding.blocks.0.weight", "input_hint_block.2.weight" },
        { "controlnet_cond_embedding.blocks.5.bias", "input_hint_block.12.bias" },
        { "controlnet_cond_embedding.conv_in.weight", "input_hint_block.0.weight" },
        { "controlnet_cond_embedding.conv_out.bias", "input_hint_block.14.bias" },
        { "controlnet_mid_block.bias", "middle_block_out.0.bias" },
        { "conv_in.weight", "input_blocks.0.0.weight" },
        { "down_blocks.1.attentions.0.proj_in.weight", "input_blocks.4.1.proj_in.weight" },
        { "add_embedding.linear_1.weight", "label_emb.0.0.weight" },
        { "controlnet_cond_embedding.blocks.6.weight", "controlnet_cond_embedding.blocks.6.weight" },
        { "", "" },
    };
    // Both strings are bound by reference to the array's pairs, and the input is streamed into the
    // message because these rows have no label of their own.
    for (const auto & [in, out] : cases) {
        EXPECT_EQ(convert_diffusers_controlnet_to_original_sdxl(in), out) << in;
    }
}

// Both PhotoMaker converters replace whole names only: a known name with .extra or .x behind it
// must stay as it was. Each input goes through both, since the two versions rename different
// tensors and must leave the other's alone.
TEST(NameFamilies, PhotoMakerWholeNames) {
    // The common beginning of the second version's renamed tensors, kept in one place so that the
    // rows show just the part that changes.
    const std::string q = "pmid.qformer_perceiver.";
    struct Case {
        // The expected results of convert_pmid_name and convert_pmid_v2_name for the same input.
        // In each renaming row exactly one of the two differs from the input: v1 for the visual
        // projection, v2 for the perceiver and the token projection.
        std::string in, v1, v2;
    };
    // The perceiver layers bound the second version's list: layers.3.1.3.weight becomes
    // layers.3.1.1.fc2.weight, while layers.4.1.3.weight has no entry and is kept. The middle
    // number changes its meaning as well, as 1.1 turns into 1.1.fc1 and 1.3 into 1.1.fc2.
    const Case cases[] = {
        { "pmid.vision_model.visual_projection.weight", "pmid.visual_projection.weight",
          "pmid.vision_model.visual_projection.weight" },
        { q + "perceiver_resampler.layers.3.1.3.weight", q + "perceiver_resampler.layers.3.1.3.weight",
          q + "perceiver_resampler.layers.3.1.1.fc2.weight" },
        { q + "perceiver_resampler.layers.0.1.1.weight", q + "perceiver_resampler.layers.0.1.1.weight",
          q + "perceiver_resampler.layers.0.1.1.fc1.weight" },
        { q + "perceiver_resampler.layers.4.1.3.weight", q + "perceiver_resampler.layers.4.1.3.weight",
          q + "perceiver_resampler.layers.4.1.3.weight" },
        { q + "token_proj.2.bias", q + "token_proj.2.bias", q + "token_proj.fc2.bias" },
        { q + "token_proj.0.weight", q + "token_proj.0.weight", q + "token_proj.fc1.weight" },
        { q + "token_proj.0.weight.extra", q + "token_proj.0.weight.extra", q + "token_proj.0.weight.extra" },
        { "pmid.vision_model.visual_projection.weight.x", "pmid.vision_model.visual_projection.weight.x",
          "pmid.vision_model.visual_projection.weight.x" },
        { "", "", "" },
    };
    for (const Case & c : cases) {
        // The first version has to leave all the qformer_perceiver names untouched, otherwise its
        // model would look for layers under the second version's names.
        EXPECT_EQ(convert_pmid_name(c.in), c.v1) << c.in;
        EXPECT_EQ(convert_pmid_v2_name(c.in), c.v2) << c.in;
    }
}

// The same names through the whole entry: the root and LoRA suffixes.
TEST(NameFamilies, EntryPutsTheRootBack) {
    // Here in is a full stored name, root included, and out is the full runtime name. No prefix
    // field is needed because the entry finds and cuts the root itself.
    struct Case {
        const char * in;
        ModelVersion version;
        const char * out;
    };
    // Several steps meet in one name. For lora.transformer_blocks.18.attn.to_k.lora_A.weight the
    // lora. mark stays in front, the missing root is filled in as model.diffusion_model., the
    // layer becomes double_blocks.18.img_attn.qkv.weight with part .1, and lora_A.weight ends up
    // as .lora_down behind the part number. A ControlNet name comes out without a root:
    // control_model. is dropped, and input_hint_block.14.bias stands alone. SD1 does not take the
    // SDXL ControlNet rules, so its row is unchanged.
    const Case cases[] = {
        { "model.diffusion_model.transformer_blocks.0.attn.to_k.weight", VERSION_FLUX,
          "model.diffusion_model.double_blocks.0.img_attn.qkv.weight.1" },
        { "lora.transformer_blocks.18.attn.to_k.lora_A.weight", VERSION_FLUX,
          "lora.model.diffusion_model.double_blocks.18.img_attn.qkv.weight.1.lora_down" },
        { "lora.transformer.single_transformer_blocks.37.proj_mlp.lora_B.weight", VERSION_FLUX,
          "lora.model.diffusion_model.single_blocks.37.linear1.weight.3.lora_up" },
        { "diffusion_model.x_embedder.weight", VERSION_OVIS_IMAGE, "model.diffusion_model.img_in.weight" },
        { "model.diffusion_model.x_embedder.weight", VERSION_QWEN_IMAGE, "model.diffusion_model.x_embedder.weight" },
        { "control_model.controlnet_cond_embedding.conv_out.bias", VERSION_SDXL, "input_hint_block.14.bias" },
        { "controlnet_down_blocks.3.weight", VERSION_SDXL_SSD1B, "zero_convs.3.0.weight" },
        { "controlnet_down_blocks.3.weight", VERSION_SD1, "controlnet_down_blocks.3.weight" },
    };
    // Root, layer name and LoRA suffix are compared as one string, so a right layer name under a
    // wrong root or with the suffix in the wrong order fails too.
    for (const Case & c : cases) {
        EXPECT_EQ(convert_tensor_name(c.in, c.version), c.out) << c.in;
    }
    // The bound is inclusive because VERSION_COUNT itself is a legal argument: it stands for a
    // model whose version is not known, and the dispatches must cope with it. The loop also takes
    // in a newly added version without an edit here.
    for (int v = 0; v <= VERSION_COUNT; ++v) {
        // An empty name must stay empty for every version. A root put in front of it would turn a
        // nameless tensor into one that looks as if it belonged to the diffusion model.
        EXPECT_EQ(convert_tensor_name("", (ModelVersion) v), "") << "version " << v;
        // Anima's converter puts its root in front of every name, the empty
        // one included; the entry never hands it an empty name.
        EXPECT_EQ(convert_diffusion_model_name("", "model.diffusion_model.", (ModelVersion) v),
                  v == VERSION_ANIMA ? "net." : "")
            << v;
    }
}

// Text encoders and vision towers: the dispatch with its root and family,
// the GGUF vision tower with the whole name.
TEST(NameFamilies, TextEncoderNames) {
    // The two roots matter in this dispatch, unlike in the Flux rows above: llm.query_tokens is
    // renamed to llm.query_tokens_dict.16x16 with this root and the Ming-Image version, and stays
    // the same under cond_stage_model. or with another version.
    const std::string te = "text_encoders.";
    const std::string cs = "cond_stage_model.";
    // Several short keys begin longer ones, and the longer must win: attn_q_norm has to give
    // q_norm and not q_proj with a stray ending, and ffn_gate_inp the router and not gate_proj.
    // Substitutions also chain within one name: for Ming-Image
    // llm.thinker.layers.0.attention.dense.weight changes both thinker to backbone and
    // attention.dense to self_attn.o_proj. A name that holds both t5xxl and llm takes the T5
    // rules, so its query lands in SelfAttention.
    const std::vector<FamilyCase> cases = {
        // open_clip and CLIP
        { "open_clip block", "model.transformer.resblocks.3.attn.in_proj_weight", cs, VERSION_SD2,
          "transformer.text_model.encoder.layers.3.self_attn.in_proj.weight" },
        { "open_clip vision block", "model.visual.transformer.resblocks.0.ln_1.bias", cs, VERSION_SD2,
          "transformer.vision_model.encoder.layers.0.layer_norm1.bias" },
        { "open_clip block 23, MLP", "model.transformer.resblocks.23.mlp.c_proj.weight", cs, VERSION_SDXL,
          "transformer.text_model.encoder.layers.23.mlp.fc2.weight" },
        { "open_clip final norm", "model.ln_final.weight", cs, VERSION_SD2,
          "transformer.text_model.final_layer_norm.weight" },
        { "open_clip vision pre-norm", "model.visual.ln_pre.weight", cs, VERSION_SD2,
          "transformer.vision_model.pre_layernorm.weight" },
        { "open_clip visual projection", "model.visual.proj", cs, VERSION_SD2, "transformer.visual_projection.weight" },
        { "open_clip text projection", "model.text_projection", cs, VERSION_SD2,
          "transformer.text_model.text_projection" },
        { "misspelt pre-norm", "transformer.vision_model.pre_layrnorm.bias", cs, VERSION_SD1,
          "transformer.vision_model.pre_layernorm.bias" },
        { "CLIP text projection", "transformer.text_projection.weight", cs, VERSION_SDXL,
          "transformer.text_model.text_projection" },
        { "CLIP model text projection", "model.text_projection.weight", cs, VERSION_SDXL,
          "transformer.text_model.text_projection" },
        { "CLIP vision projection", "transformer.vision_model.visual_projection.weight", cs, VERSION_SD1,
          "transformer.visual_projection.weight" },
        { "runtime CLIP name unchanged", "transformer.text_model.encoder.layers.0.self_attn.out_proj.weight", cs,
          VERSION_SD1, "transformer.text_model.encoder.layers.0.self_attn.out_proj.weight" },
        { "unknown block suffix keeps the name", "model.transformer.resblocks.3.attn.qkv.weight", cs, VERSION_SD2,
          "model.transformer.resblocks.3.attn.qkv.weight" },
        { "empty suffix keeps the name", "model.transformer.resblocks.3.", cs, VERSION_SD2,
          "model.transformer.resblocks.3." },
        { "no dot after the block number", "model.transformer.resblocks.7", cs, VERSION_SD2,
          "model.transformer.resblocks.7" },
        { "whole name with a suffix is no match", "model.ln_final.weight.lora_down", cs, VERSION_SD2,
          "model.ln_final.weight.lora_down" },
        { "block number copied as text", "model.transformer.resblocks.x1.ln_2.weight", cs, VERSION_SD2,
          "transformer.text_model.encoder.layers.x1.layer_norm2.weight" },

        // T5 in GGUF names
        { "T5 query", "t5xxl.transformer.enc.blk.0.attn_q.weight", te, VERSION_FLUX,
          "t5xxl.transformer.encoder.block.0.layer.0.SelfAttention.q.weight" },
        { "T5 relative bias", "t5xxl.transformer.enc.blk.0.attn_rel_b.weight", te, VERSION_SD3,
          "t5xxl.transformer.encoder.block.0.layer.0.SelfAttention.relative_attention_bias.weight" },
        { "T5 gate", "t5xxl.transformer.enc.blk.11.ffn_gate.weight", te, VERSION_FLUX,
          "t5xxl.transformer.encoder.block.11.layer.1.DenseReluDense.wi_0.weight" },
        { "T5 embedding", "t5xxl.transformer.token_embd.weight", te, VERSION_FLUX, "t5xxl.transformer.shared.weight" },
        { "T5 final norm", "t5xxl.transformer.enc.output_norm.weight", te, VERSION_FLUX,
          "t5xxl.transformer.encoder.final_layer_norm.weight" },
        { "runtime T5 name unchanged", "t5xxl.transformer.encoder.block.0.layer.1.DenseReluDense.wo.weight", te,
          VERSION_FLUX, "t5xxl.transformer.encoder.block.0.layer.1.DenseReluDense.wo.weight" },
        { "t5xxl wins over llm", "t5xxl.llm.blk.0.attn_q.weight", te, VERSION_FLUX,
          "t5xxl.llm.block.0.layer.0.SelfAttention.q.weight" },

        // language models in GGUF names
        { "expert gate", "llm.blk.2.ffn_gate_exps.weight", te, VERSION_Z_IMAGE,
          "llm.model.layers.2.mlp.experts.gate_proj.weight" },
        { "query norm, not query", "llm.blk.0.attn_q_norm.weight", te, VERSION_Z_IMAGE,
          "llm.model.layers.0.self_attn.q_norm.weight" },
        { "post-attention norm", "llm.blk.1.ffn_norm.weight", te, VERSION_Z_IMAGE,
          "llm.model.layers.1.post_attention_layernorm.weight" },
        { "router", "llm.blk.1.ffn_gate_inp.weight", te, VERSION_Z_IMAGE, "llm.model.layers.1.mlp.router.weight" },
        { "sinks lose .weight", "llm.blk.5.attn_sinks.weight", te, VERSION_Z_IMAGE, "llm.model.layers.5.self_attn.sinks" },
        { "layer scalar", "llm.blk.5.layer_output_scale.weight", te, VERSION_Z_IMAGE, "llm.model.layers.5.layer_scalar" },
        { "final norm", "llm.output_norm.weight", te, VERSION_Z_IMAGE, "llm.model.norm.weight" },
        { "token embedding", "llm.token_embd.weight", te, VERSION_Z_IMAGE, "llm.model.embed_tokens.weight" },
        { "runtime LLM name unchanged", "llm.model.layers.0.self_attn.q_proj.weight", te, VERSION_Z_IMAGE,
          "llm.model.layers.0.self_attn.q_proj.weight" },
        { "MoE encoder attention output", "llm.model.language_model.layers.1.attention.dense.weight", te,
          VERSION_LLADA_IMAGE, "llm.model.layers.1.self_attn.o_proj.weight" },
        { "MoE encoder embedding", "llm.model.language_model.word_embeddings.weight", te, VERSION_LLADA_IMAGE,
          "llm.model.embed_tokens.weight" },
        { "bare expert gains .weight", "llm.model.layers.4.mlp.experts.up_proj", te, VERSION_LLADA_IMAGE,
          "llm.model.layers.4.mlp.experts.up_proj.weight" },
        { "bare expert down gains .weight", "llm.model.layers.0.mlp.experts.down_proj", te, VERSION_LLADA_IMAGE,
          "llm.model.layers.0.mlp.experts.down_proj.weight" },
        { "expert with .weight kept", "llm.model.layers.0.mlp.experts.down_proj.weight", te, VERSION_LLADA_IMAGE,
          "llm.model.layers.0.mlp.experts.down_proj.weight" },
        { "vision block query", "llm.visual.v.blk.0.attn_q.weight", te, VERSION_QWEN_IMAGE,
          "llm.visual.blocks.0.attn.q_proj.weight" },
        { "vision second patch kernel", "llm.visual.v.patch_embd.weight.1", te, VERSION_QWEN_IMAGE,
          "llm.visual.patch_embed.proj.1.weight" },
        { "vision first patch kernel", "llm.visual.v.patch_embd.weight", te, VERSION_QWEN_IMAGE,
          "llm.visual.patch_embed.proj.0.weight" },
        { "vision merger", "llm.visual.mm.0.weight", te, VERSION_QWEN_IMAGE, "llm.visual.merger.mlp.0.weight" },

        // Ming-Image
        { "Ming query tokens", "llm.query_tokens", te, VERSION_MING_IMAGE, "llm.query_tokens_dict.16x16" },
        { "Ming query tokens, other root", "llm.query_tokens", cs, VERSION_MING_IMAGE, "llm.query_tokens" },
        { "Ming query tokens, other family", "llm.query_tokens", te, VERSION_Z_IMAGE, "llm.query_tokens" },
        { "Ming chained attention output", "llm.thinker.layers.0.attention.dense.weight", te, VERSION_MING_IMAGE,
          "llm.backbone.layers.0.self_attn.o_proj.weight" },
        { "Ming expert gate", "llm.thinker.layers.3.mlp.gate.proj.weight", te, VERSION_MING_IMAGE,
          "llm.backbone.layers.3.mlp.gate.weight" },
        { "Ming then the GGUF map", "llm.blk.0.attention.x", te, VERSION_MING_IMAGE,
          "llm.model.layers.0.self_attn.x" },
        { "Ming step needs llm. at the start", "x.llm.attention.dense.weight", te, VERSION_MING_IMAGE,
          "x.llm.self_attn.o_proj.weight" },

        { "empty name", "", te, VERSION_MING_IMAGE, "" },
        { "empty name, CLIP", "", cs, VERSION_SD1, "" },
    };
    // The prefix is passed on from the row here, as part of what is tested: the Ming rows that
    // differ in nothing but root or version expect different names.
    for (const FamilyCase & c : cases) {
        EXPECT_EQ(convert_cond_stage_model_name(c.in, c.prefix, c.version), c.out) << c.what << ": " << c.in;
    }

    // This converter takes the whole name with its root, so both sides start with text_encoders.
    // Deep-stack layers are renumbered by slot and not copied: layer 8 goes to merger 0 and layer
    // 17 to merger 2. The two patch kernels share one stored name, and the trailing .1 tells the
    // second apart: patch_embd.weight gives proj.0.weight and patch_embd.weight.1 gives
    // proj.1.weight.
    const std::pair<std::string, std::string> vision[] = {
        { "text_encoders.llm.visual.v.blk.0.attn_qkv.weight", "text_encoders.llm.visual.blocks.0.attn.qkv.weight" },
        { "text_encoders.llm.visual.v.deepstack.8.fc1.weight",
          "text_encoders.llm.visual.deepstack_merger_list.0.linear_fc1.weight" },
        { "text_encoders.llm.visual.v.deepstack.17.ffn_down.bias",
          "text_encoders.llm.visual.deepstack_merger_list.2.linear_fc2.bias" },
        { "text_encoders.llm.visual.v.deepstack_merger_list.1.ffn_norm.weight",
          "text_encoders.llm.visual.deepstack_merger_list.1.norm.weight" },
        { "text_encoders.llm.visual.v.patch_embd.weight.1", "text_encoders.llm.visual.patch_embed.proj.1.weight" },
        { "text_encoders.llm.visual.v.patch_embd.weight", "text_encoders.llm.visual.patch_embed.proj.0.weight" },
        { "text_encoders.llm.visual.v.patch_embd.bias", "text_encoders.llm.visual.patch_embed.bias" },
        { "text_encoders.llm.visual.v.position_embd.weight", "text_encoders.llm.visual.pos_embed.weight" },
        { "text_encoders.llm.visual.mm.2.bias", "text_encoders.llm.visual.merger.linear_fc2.bias" },
        { "text_encoders.llm.visual.v.post_ln.weight", "text_encoders.llm.visual.merger.norm.weight" },
        { "text_encoders.llm.visual.v.blk.3.ffn_up.weight", "text_encoders.llm.visual.blocks.3.mlp.linear_fc1.weight" },
        { "text_encoders.llm.visual.blocks.3.mlp.linear_fc1.weight",
          "text_encoders.llm.visual.blocks.3.mlp.linear_fc1.weight" },
        { "", "" },
    };
    // The already converted linear_fc1 row guards against a second conversion. If the converter
    // touched its own output, a file saved in the runtime's layout could not be loaded.
    for (const auto & [in, out] : vision) {
        EXPECT_EQ(convert_qwen3_vl_vision_name(in), out) << in;
    }
}

// Text-encoder names through the whole entry: the root comes back, and the
// vision tower is reached only for its families.
TEST(NameFamilies, TextEncoderNamesThroughTheEntry) {
    // The version in a row decides more than the table here: the same visual.v. beginning goes to
    // the GGUF vision tower converter for some families and to the general language-model rules
    // for others.
    struct Case {
        const char * in;
        ModelVersion version;
        const char * out;
    };
    // The Qwen-Image 2.1 row shows that the extra model. in front of visual is dropped before the
    // tower's own rules apply: llm.model.visual.v.blk.1.attn_out.weight ends as
    // llm.visual.blocks.1.attn.proj.weight. The SDXL row shows the second text encoder's root
    // being rewritten, conditioner.embedders.1. to cond_stage_model.1., with the encoder number
    // kept.
    const Case cases[] = {
        { "cond_stage_model.model.transformer.resblocks.0.attn.out_proj.bias", VERSION_SD2,
          "cond_stage_model.transformer.text_model.encoder.layers.0.self_attn.out_proj.bias" },
        { "conditioner.embedders.1.model.ln_final.bias", VERSION_SDXL,
          "cond_stage_model.1.transformer.text_model.final_layer_norm.bias" },
        { "text_encoders.llm.query_tokens", VERSION_MING_IMAGE, "text_encoders.llm.query_tokens_dict.16x16" },
        { "text_encoders.llm.blk.0.attn_k.weight", VERSION_Z_IMAGE,
          "text_encoders.llm.model.layers.0.self_attn.k_proj.weight" },
        { "text_encoders.llm.model.visual.v.blk.1.attn_out.weight", VERSION_QWEN_IMAGE_2_1,
          "text_encoders.llm.visual.blocks.1.attn.proj.weight" },
        { "text_encoders.llm.visual.v.deepstack.5.fc2.weight", VERSION_KREA2,
          "text_encoders.llm.visual.deepstack_merger_list.0.linear_fc2.weight" },
        { "lora.text_encoders.t5xxl.transformer.enc.blk.0.attn_o.lora_A.weight", VERSION_FLUX,
          "lora.text_encoders.t5xxl.transformer.encoder.block.0.layer.0.SelfAttention.o.weight.lora_down" },
    };
    // Comparing the full string also proves that the root is put back exactly once, which the
    // dispatch tests with their cut-off names cannot show.
    for (const Case & c : cases) {
        EXPECT_EQ(convert_tensor_name(c.in, c.version), c.out) << c.in;
    }
}

// Autoencoder names through the first-stage dispatch, by family.
TEST(NameFamilies, AutoencoderNames) {
    // The root that was cut from the names below. MAGE-Flow's row passes "vae." and one SD row an
    // empty string, and neither changes the outcome.
    const std::string fs = "first_stage_model.";
    // One version for each of the three autoencoder layouts. Rows that name another version
    // directly show which layout that family is sent to, for example Krea2 to the flat WAN names
    // and Varozi3 nano to the nested ones.
    const ModelVersion sd = VERSION_SD1, wan = VERSION_WAN2, nested = VERSION_QWEN_IMAGE_2_1;
    // SD counts its decoder stages the other way round, 3 minus the index: up_blocks.0 becomes
    // up.3 and up_blocks.3 becomes up.0, while encoder stages keep their number. Flat WAN numbers
    // the decoder's layers in one run, which fits 4 * stage + position: stage 1 resnet 0 is layer
    // 4, and the upsampler of stage 2, at position 3, is layer 11. Nested WAN keeps the stage and
    // counts inside it, so the resampler comes after the resnets, at 2 in the encoder and 3 in the
    // decoder.
    const std::vector<FamilyCase> cases = {
        // SD
        { "SD resnet", "encoder.down_blocks.0.resnets.1.norm1.weight", fs, sd, "encoder.down.0.block.1.norm1.weight" },
        { "SD upsampler reversed", "decoder.up_blocks.0.upsamplers.0.conv.weight", fs, sd,
          "decoder.up.3.upsample.conv.weight" },
        { "SD shortcut", "decoder.up_blocks.2.resnets.0.conv_shortcut.weight", fs, sd,
          "decoder.up.1.block.0.nin_shortcut.weight" },
        { "SD attention norm", "encoder.mid_block.attentions.0.group_norm.weight", fs, sd,
          "encoder.mid.attn_1.norm.weight" },
        { "SD attention output", "decoder.mid_block.attentions.0.to_out.0.weight", fs, sd,
          "decoder.mid.attn_1.proj_out.weight" },
        { "SD attention query", "decoder.mid_block.attentions.0.query.weight", fs, sd, "decoder.mid.attn_1.q.weight" },
        { "SD attention to_k", "encoder.mid_block.attentions.0.to_k.bias", fs, sd, "encoder.mid.attn_1.k.bias" },
        { "SD old attention word kept", "decoder.mid.attn_1.query.weight", fs, sd, "decoder.mid.attn_1.query.weight" },
        { "SD to_q only in the attention", "encoder.to_q.weight", fs, sd, "encoder.to_q.weight" },
        { "SD post-quant convolution", "decoder.post_quant_conv.weight", fs, sd, "post_quant_conv.weight" },
        { "SD quant convolution", "encoder.quant_conv.bias", fs, VERSION_FLUX, "quant_conv.bias" },
        { "SD middle resnet 2", "decoder.mid_block.resnets.1.conv2.weight", fs, sd, "decoder.mid.block_2.conv2.weight" },
        { "SD downsampler", "encoder.down_blocks.2.downsamplers.0.conv.bias", fs, VERSION_SDXL,
          "encoder.down.2.downsample.conv.bias" },
        { "SD last decoder resnet", "decoder.up_blocks.3.resnets.2.norm2.weight", fs, VERSION_SD3,
          "decoder.up.0.block.2.norm2.weight" },
        { "SD output norm", "decoder.conv_norm_out.bias", fs, VERSION_Z_IMAGE, "decoder.norm_out.bias" },
        { "SD runtime name unchanged", "encoder.down.0.block.1.norm1.weight", fs, sd,
          "encoder.down.0.block.1.norm1.weight" },
        { "SD LoRA role kept", "decoder.up_blocks.1.resnets.2.conv1.weight.lora_up", fs, sd,
          "decoder.up.2.block.2.conv1.weight.lora_up" },
        { "no version: SD conversion", "decoder.up_blocks.0.upsamplers.0.conv.weight", fs, VERSION_COUNT,
          "decoder.up.3.upsample.conv.weight" },
        { "SVD: SD conversion", "encoder.mid_block.resnets.0.norm1.weight", fs, VERSION_SVD,
          "encoder.mid.block_1.norm1.weight" },

        // WAN, flat
        { "flat residual", "decoder.up_blocks.1.resnets.0.norm1.gamma", fs, wan, "decoder.upsamples.4.residual.0.gamma" },
        { "flat shortcut before its block", "decoder.up_blocks.1.resnets.0.conv_shortcut.weight", fs, wan,
          "decoder.upsamples.4.shortcut.weight" },
        { "flat middle", "encoder.mid_block.resnets.0.conv1.weight", fs, wan, "encoder.middle.0.residual.2.weight" },
        { "flat input convolution", "encoder.conv_in.weight", fs, wan, "encoder.conv1.weight" },
        { "flat row 31, not row 20", "encoder.down_blocks.10.conv2.weight", fs, wan,
          "encoder.downsamples.10.residual.6.weight" },
        { "flat row 20", "encoder.down_blocks.1.norm1.weight", fs, VERSION_LINGBOT_VIDEO,
          "encoder.downsamples.1.residual.0.weight" },
        { "flat resampler stage", "encoder.down_blocks.2.resample.1.weight", fs, VERSION_QWEN_IMAGE,
          "encoder.downsamples.2.resample.1.weight" },
        { "flat encoder shortcut", "encoder.down_blocks.6.conv_shortcut.bias", fs, VERSION_KREA2,
          "encoder.downsamples.6.shortcut.bias" },
        { "flat quant convolution", "quant_conv.weight", fs, VERSION_ANIMA, "conv1.weight" },
        { "flat post-quant convolution", "post_quant_conv.bias", fs, VERSION_MING_IMAGE, "conv2.bias" },
        { "flat output head", "decoder.conv_out.weight", fs, VERSION_WAN2_2_TI2V, "decoder.head.2.weight" },
        { "flat middle attention", "decoder.mid_block.attentions.0.to_qkv.weight", fs, wan,
          "decoder.middle.1.to_qkv.weight" },
        { "flat upsampler", "decoder.up_blocks.2.upsamplers.0.resample.1.bias", fs, wan,
          "decoder.upsamples.11.resample.1.bias" },
        { "flat runtime name unchanged", "decoder.upsamples.4.residual.0.gamma", fs, wan,
          "decoder.upsamples.4.residual.0.gamma" },

        // WAN, nested
        { "nested residual", "encoder.down_blocks.0.resnets.1.norm1.gamma", fs, nested,
          "encoder.downsamples.0.downsamples.1.residual.0.gamma" },
        { "nested encoder resampler", "encoder.down_blocks.2.downsampler.resample.1.weight", fs, nested,
          "encoder.downsamples.2.downsamples.2.resample.1.weight" },
        { "nested decoder resampler", "decoder.up_blocks.1.upsampler.resample.1.weight", fs, nested,
          "decoder.upsamples.1.upsamples.3.resample.1.weight" },
        { "nested shortcut", "decoder.up_blocks.0.resnets.0.conv_shortcut.weight", fs, nested,
          "decoder.upsamples.0.upsamples.0.shortcut.weight" },
        { "nested decoder third resnet", "decoder.up_blocks.4.resnets.2.conv2.bias", fs, VERSION_VAROZI3_NANO,
          "decoder.upsamples.4.upsamples.2.residual.6.bias" },
        { "nested stage 5 left to the shared rules", "encoder.down_blocks.5.resnets.0.conv1.weight", fs, nested,
          "encoder.down_blocks.5.resnets.0.conv1.weight" },
        { "nested encoder third resnet has no row", "encoder.down_blocks.1.resnets.2.conv1.weight", fs, nested,
          "encoder.downsamples.1.resnets.2.conv1.weight" },
        { "nested quant convolution", "quant_conv.weight", fs, nested, "conv1.weight" },
        { "nested middle", "decoder.mid_block.resnets.1.norm2.gamma", fs, nested, "decoder.middle.2.residual.3.gamma" },
        { "nested runtime name unchanged", "encoder.downsamples.0.downsamples.1.residual.0.gamma", fs, nested,
          "encoder.downsamples.0.downsamples.1.residual.0.gamma" },

        // families that keep their names
        { "Hunyuan video unchanged", "decoder.up_blocks.0.upsamplers.0.conv.weight", fs, VERSION_HUNYUAN_VIDEO,
          "decoder.up_blocks.0.upsamplers.0.conv.weight" },
        { "MiniMax-H3 unchanged", "encoder.conv_in.weight", fs, VERSION_MINIMAX_H3, "encoder.conv_in.weight" },
        { "MAGE-Flow unchanged", "decoder.post_quant_conv.weight", "vae.", VERSION_MAGE_FLOW,
          "decoder.post_quant_conv.weight" },
        { "the prefix takes no part", "decoder.post_quant_conv.weight", "", sd, "post_quant_conv.weight" },
    };
    // Two pairs of rows guard the order in which rules are tried: conv_shortcut has to be looked
    // up before the resnet that contains it, or the flat name would end in residual instead of
    // shortcut, and down_blocks.10 must not be taken for down_blocks.1 with a 0 left over.
    for (const FamilyCase & c : cases) {
        EXPECT_EQ(convert_first_stage_model_name(c.in, c.prefix, c.version), c.out) << c.what << ": " << c.in;
    }
    // Anima needs no exception here: its net. root belongs to the diffusion model's converter
    // alone, so these two dispatches return an empty name as it came for every version up to and
    // including VERSION_COUNT.
    for (int v = 0; v <= VERSION_COUNT; ++v) {
        EXPECT_EQ(convert_first_stage_model_name("", fs, (ModelVersion) v), "") << "version " << v;
        EXPECT_EQ(convert_cond_stage_model_name("", "text_encoders.", (ModelVersion) v), "") << "version " << v;
    }
    // Through the entry the root comes back.
    EXPECT_EQ(convert_tensor_name("vae.decoder.up_blocks.1.resnets.0.conv_shortcut.weight", VERSION_WAN2),
              "first_stage_model.decoder.upsamples.4.shortcut.weight");
    // The same attention value gives .v here and would keep its place in the runtime's root, even
    // though the converter itself saw just the part behind first_stage_model.
    EXPECT_EQ(convert_tensor_name("first_stage_model.decoder.mid_block.attentions.0.to_v.weight", VERSION_SD1),
              "first_stage_model.decoder.mid.attn_1.v.weight");
}

// What is pinned for one generated table: its exact number of keys and one key with its value,
// picked near the table's end or from a group that is easily lost when the table is generated
// anew. The table is held by reference, so it must outlive the row.
struct TableCase {
    const char *        what;
    const PrefixTable & table;
    // An exact count and not a lower bound: a generator change that drops or adds a single key
    // fails here and has to be acknowledged by editing the number.
    size_t              size;
    std::string         key;
    std::string         value;
};

TEST(NameFamilies, GeneratedTables) {
    // Flux stands here twice because one table serves two naming schemes. The first key is the
    // last block of the scheme that stops at single block 37, the second the last block of the one
    // that reaches 47. Both rows must carry the same size.
    const TableCase cases[] = {
        { "Flux", flux_name_table(), 1694, "single_transformer_blocks.37.proj_mlp.bias",
          "single_blocks.37.linear1.bias.3" },
        { "Flux (Flux.2's names)", flux_name_table(), 1694, "single_transformer_blocks.47.attn.to_qkv_mlp_proj.weight",
          "single_blocks.47.linear1.weight" },
        { "Hunyuan video", hunyuan_name_table(), 768, "txt_in.t_embedder.mlp.2", "txt_in.t_embedder.out_layer" },
        { "Z-Image", z_image_name_table(), 309, "context_refiner.1.attention.to_k.bias",
          "context_refiner.1.attention.qkv.bias.1" },
        { "SD3", sd3_name_table(), 1915, "transformer_blocks.37.attn2.norm_k.weight",
          "joint_blocks.37.x_block.attn2.ln_k.weight" },
    };
    for (const TableCase & c : cases) {
        // The map is the table as plain data. Everything below measures the faster lookup in apply
        // against it, so it is also the reference if the two ever disagree.
        const PrefixHashMap & map = c.table.map();
        EXPECT_EQ(map.size(), c.size) << c.what;
        // This one aborts the test, because at() on the next line would throw for a missing key
        // and the failure would then read as an exception without the table's name.
        ASSERT_TRUE(map.count(c.key)) << c.what << ": " << c.key;
        EXPECT_EQ(map.at(c.key), c.value) << c.what;
        // In sorted order a key that begins another sits right before one
        // that it begins, so neighbours suffice.
        std::vector<std::string> keys;
        // Copied out because the map gives its keys in no useful order, and the neighbour check
        // below works on sorted keys only.
        for (const auto & entry : map) {
            keys.push_back(entry.first);
        }
        // Sorting puts all keys that share a beginning side by side. If ab begins abz, then
        // whatever sorts between them starts with ab too, so with ab, abc and abz the pair ab and
        // abc already gives it away.
        std::sort(keys.begin(), keys.end());
        // Starts at 1 since each key is compared with the one before it. An empty key would sort
        // first and begin its neighbour, so it is caught as well.
        for (size_t i = 1; i < keys.size(); ++i) {
            // If one key began another, a name could match two keys, and the result would depend
            // on which of them the lookup met first.
            EXPECT_FALSE(keys[i].starts_with(keys[i - 1])) << c.what << ": " << keys[i - 1] << " begins " << keys[i];
        }
        // The lookup gives what the map says, for every key and for a key
        // with a suffix.
        for (const auto & [key, value] : map) {
            // apply changes its argument in place, so it works on a copy and the map's key stays
            // intact for the message and for the second check.
            std::string n = key;
            c.table.apply(n);
            EXPECT_EQ(n, value) << key;
            // With text behind the key the lookup can no longer find the name as a whole and has
            // to find the key as its beginning. Testing both forms covers both ways through apply,
            // and shows that the rest is carried over unchanged behind the value.
            n = key + ".lora_up";
            c.table.apply(n);
            EXPECT_EQ(n, value + ".lora_up") << key;
        }
    }
}

// What asking the map for every beginning of the name gives: the one key
// that begins it replaced by its value, the name unchanged without one.
std::string walk(const PrefixHashMap & map, std::string name) {
    // Tries lengths from 0 up to and including the full length. The last step is needed for a name
    // that is itself a key, such as pos, and the first covers the empty name. It returns at the
    // shortest hit, which is the only possible one because no key begins another.
    for (size_t n = 0; n <= name.size(); ++n) {
        // Each step copies a beginning of the name and hashes it. That is slow but plainly right,
        // which is what a reference needs; apply must reach the same answer faster.
        const auto hit = map.find(name.substr(0, n));
        if (hit != map.end()) {
            // The key's characters are replaced and the rest is kept. In the small table, posx
            // hits at length 3 and gives P followed by x. When the whole name is the key, substr
            // at the full length is allowed and gives an empty rest.
            return hit->second + name.substr(n);
        }
    }
    return name;
}

// The lookup (a hash for whole keys, a binary search that skips the
// characters its bounds share with the name) against the walk, on names
// that sit next to keys in sorted order: a key less its last character, one
// character raised or lowered at each place, a character past the end, the
// empty name. A small table holds keys that share most of their length and
// characters above 0x7f (compared as unsigned, as the sort does).
TEST(NameFamilies, LookupAgreesWithAWalkNearEveryKey) {
    // The first two keys share 15 characters, blocks.1.attn.q, and part at the sixteenth, which
    // tests the skipping of characters already known to be equal. The key with byte 0xc3 must sort
    // after the one with 0x7f; where char is signed, a plain comparison would see 0xc3 as negative
    // and put it first, and a search over such an order would miss keys. None of the keys begins
    // another, which the table requires.
    const PrefixTable small(PrefixHashMap{
        { "blocks.1.attn.q.", "B1Q." }, { "blocks.1.attn.qk", "B1QK" }, { "blocks.10.attn.q.", "B10Q." },
        { "blocks.1.\xc3\xa9", "E" },    { "blocks.1.\x7f", "DEL" },     { "pos", "P" },
        { "blocks.2", "B2" },             { "z", "Z" } });
    // Hides the struct of the same name at namespace level inside this test. Sizes and sample keys
    // are of no use here, just a label and the table.
    struct TableCase {
        const char *        what;
        const PrefixTable & table;
    };
    // The small table comes first, so that a fault in the search itself shows up with short,
    // readable names before the large tables repeat it.
    const TableCase tables[] = { { "small", small },           { "SD3", sd3_name_table() },
                                 { "Flux", flux_name_table() }, { "Hunyuan video", hunyuan_name_table() },
                                 { "Z-Image", z_image_name_table() } };
    for (const TableCase & t : tables) {
        // Names at the edges of the small table: a sorts before all its keys and \xff after them,
        // zz starts with the key z and must become Zz, and blocks.1.attn.q is one character short
        // of two keys at once, so it must match neither. The empty name must come back empty.
        std::vector<std::string> names = { "", "a", "zz", "\xff", "blocks.", "blocks.1.attn.q", "blocks.1\xc3" };
        for (const auto & entry : t.table.map()) {
            const std::string & key = entry.first;
            // One character short of a key, so this key must not match, though the name sorts
            // right beside it. The subtraction relies on keys not being empty: for an empty one it
            // would wrap round to a huge length.
            names.push_back(key.substr(0, key.size() - 1));
            // Sorts just after its key, where a binary search has to step back by one entry to
            // find the key that begins the name.
            names.push_back(key + "x");
            // About five or six places per key, spread over its length, to keep the number of
            // names in hand. The step is at least 1, since 5 does not go once into a short key
            // such as pos and a step of 0 would loop for ever; pos is changed at places 0, 1 and
            // 2. A key of 42 characters has step 8 and is changed at 0, 8, 16, 24, 32 and 40.
            for (size_t i = 0; i < key.size(); i += std::max<size_t>(1, key.size() / 5)) {
                // One lower and one higher, to land on both sides of the key in sorted order.
                for (int step : { -1, 1 }) {
                    std::string n = key;
                    // Goes through unsigned char so that the sum is formed from a value between 0
                    // and 255 whatever the platform's char is. Raising 0x7f gives 0x80, which
                    // sorts above it only when bytes are compared as unsigned, just the case the
                    // lookup has to get right.
                    n[i]          = char(static_cast<unsigned char>(n[i]) + step);
                    names.push_back(n);
                    // The same change, but the name ends right behind the altered character. The
                    // comparison then runs out of name at the very place where it would differ, so
                    // reading past the end or taking a short name for a match would show.
                    names.push_back(n.substr(0, i + 1));
                }
            }
        }
        for (const std::string & name : names) {
            // A fresh copy, because apply overwrites its argument and the original name is still
            // needed for the walk and the message.
            std::string got = name;
            t.table.apply(got);
            // Aborts at the first disagreement. The names are built from thousands of keys, and
            // one fault in the search would otherwise fill the log with the same message.
            ASSERT_EQ(got, walk(t.table.map(), name)) << t.what << ": " << name;
        }
    }
}

// One row of an ordered UNet table, named by its position. NameMap is a list of pairs with the
// runtime prefix first and the diffusers prefix second, the opposite way round from the key and
// value of a PrefixTable.
struct RowCase {
    const char *    what;
    const NameMap & table;
    // Starts at 1, so the test subtracts 1 before it indexes; a 0 here would wrap round.
    size_t          row;  // from 1, in build order
    std::string     runtime;
    std::string     diffusers;
};

// Besides the contents this pins the order in which the tables are built. A row inserted in the
// middle moves all later ones and fails the rows checked behind it, even if each pair is still
// right.
TEST(NameFamilies, UnetBlockTables) {
    EXPECT_EQ(sd1_unet_layer_table().size(), 47u);
    EXPECT_EQ(sdxl_unet_layer_table().size(), 40u);
    // The upsampler rows show the layouts parting: SD1's first up block has no attention, so its
    // upsampler is sub-layer 1, output_blocks.2.1., while in the next block it follows the
    // attention as sub-layer 2, output_blocks.5.2. Row 9 of SDXL is the fourth resnet of up block
    // 0, which lands on output_blocks.3.0.
    const RowCase cases[] = {
        { "SD1", sd1_unet_layer_table(), 1, "input_blocks.1.0.", "down_blocks.0.resnets.0." },
        { "SD1", sd1_unet_layer_table(), 11, "input_blocks.3.0.op.", "down_blocks.0.downsamplers.0.conv." },
        { "SD1", sd1_unet_layer_table(), 12, "output_blocks.2.1.", "up_blocks.0.upsamplers.0." },
        { "SD1", sd1_unet_layer_table(), 24, "output_blocks.5.2.", "up_blocks.1.upsamplers.0." },
        { "SD1", sd1_unet_layer_table(), 37, "input_blocks.10.0.", "down_blocks.3.resnets.0." },
        { "SD1", sd1_unet_layer_table(), 38, "input_blocks.11.0.", "down_blocks.3.resnets.1." },
        { "SD1", sd1_unet_layer_table(), 44, "output_blocks.11.1.", "up_blocks.3.attentions.2." },
        { "SDXL", sdxl_unet_layer_table(), 9, "output_blocks.3.0.", "up_blocks.0.resnets.3." },
        { "SDXL", sdxl_unet_layer_table(), 36, "output_blocks.8.2.", "up_blocks.2.upsamplers.0." },
    };
    for (const RowCase & c : cases) {
        // Aborts when the table is shorter than the row asks for, since the two lines below would
        // otherwise read past its end.
        ASSERT_LE(c.row, c.table.size()) << c.what;
        EXPECT_EQ(c.table[c.row - 1].first, c.runtime) << c.what << " row " << c.row;
        EXPECT_EQ(c.table[c.row - 1].second, c.diffusers) << c.what << " row " << c.row;
    }
}

// Every diffusers block prefix with the layers such a block holds behind it
// gives a distinct runtime name, and the runtime names pass unchanged. The
// layers matter: the tables send an attention layer and an upsampler to
// the same sub-layer where the layout has no attention (SD1's first up
// block) or where only the upsampler has a "conv." (SDXL's), so only a
// layer of the other kind could collide; SDXL's table also has a fourth
// layer per up block, landing where the next block's first layer lands.
TEST(NameFamilies, UnetIsInjectiveAndKeepsRuntimeNames) {
    // Ties a version to the table its converter should be using: the table supplies the input
    // names, and the names are then converted by the version through the dispatch.
    struct Family {
        const char *    what;
        ModelVersion    version;
        const NameMap & table;
    };
    const Family families[] = { { "SD1", VERSION_SD1, sd1_unet_layer_table() },
                                { "SDXL", VERSION_SDXL, sdxl_unet_layer_table() } };
    for (const Family & f : families) {
        // New for each family. SD1 and SDXL rightly share runtime names such as input_blocks.1.0.,
        // and one common map would report these as collisions.
        std::map<std::string, std::string> seen;
        for (const auto & [runtime, diffusers] : f.table) {
            if (diffusers.starts_with("output_blocks.")) {
                continue;  // the SDXL row that moves a runtime-layout upsampler
            }
            // Layer parameters of a resnet, used unless the prefix names another kind of block.
            // The LoRA form is among them to show that a role suffix neither hides a collision nor
            // stops the conversion.
            std::vector<std::string> rests = { "norm1.weight", "conv1.weight.lora_down", "conv_shortcut.bias" };
            if (diffusers.find("attentions") != std::string::npos) {
                // The attention layer's to_out.0 is included because the UNet rules also touch
                // to_out when its .0 is missing; here the .0 is present and must not be doubled.
                rests = { "proj_in.weight", "norm.bias", "transformer_blocks.0.attn1.to_out.0.weight.lora_up" };
            } else if (diffusers.find("upsamplers") != std::string::npos) {
                // An upsampler's prefix stops at upsamplers.0., so the parameter brings its own
                // conv.
                rests = { "conv.weight", "conv.bias.lora_down" };
            } else if (diffusers.find("downsamplers") != std::string::npos) {
                // A downsampler's prefix already ends in conv., as in
                // down_blocks.0.downsamplers.0.conv., so just the bare parameter follows. A conv.
                // here would build a name that no checkpoint has.
                rests = { "weight", "bias.alpha" };
            }
            if (f.version == VERSION_SD1 && diffusers.starts_with("up_blocks.0.attentions.")) {
                continue;  // SD1's first up block has no attention layers
            }
            // With three layers per up block, layer 3 of block 0 counts as 0 * 3 + 3 and layer 0
            // of block 1 as 1 * 3 + 0: both are output_blocks.3. Without this skip the pair would
            // be reported as a collision.
            if (f.version == VERSION_SDXL && (diffusers.find(".resnets.3.") != std::string::npos ||
                                              diffusers.find(".attentions.3.") != std::string::npos)) {
                continue;  // a fourth layer, which SDXL's up blocks lack, aliases the next block's first
            }
            // The first conversion shows that the name is unique, the second that it is final.
            for (const std::string & rest : rests) {
                const std::string in  = diffusers + rest;
                const std::string out = convert_diffusion_model_name(in, "", f.version);
                // emplace leaves an existing entry alone, so the map keeps the first input that
                // gave this output. When fresh is false, it points to that input, and the message
                // can name both sides.
                auto [it, fresh]      = seen.emplace(out, in);
                EXPECT_TRUE(fresh) << f.what << ": " << it->second << " and " << in << " both give " << out;
                // Converting the output again must change nothing, because the converter cannot be
                // told whether a file is already in the runtime's layout.
                EXPECT_EQ(convert_diffusion_model_name(out, "", f.version), out) << f.what << ": " << out;
            }
        }
    }
}

// The runtime names a Flux checkpoint registers (the tables' values and
// their LoRA role forms) pass unchanged, and no two checkpoint names give
// one runtime name except the documented aliases: the two timestep
// embedder roots, and a block's diffusers query/key norm beside the
// runtime-layout norm stored as "weight".
TEST(NameFamilies, FluxIsInjectiveOutsideTheAliases) {
    // The test runs over the keys the table really has, so a newly added name takes part by
    // itself, and a new spelling of a known tensor fails until it is listed as an alias.
    const PrefixHashMap & map = flux_name_table().map();
    // Pairs of input names that may give one output, without LoRA roles. The map has no fixed
    // order, so either member can come first; the check below therefore looks up both orders.
    std::set<std::pair<std::string, std::string>> aliases;
    // Two layers with weight and bias each: 4 pairs.
    for (const char * lin : { "linear_1.", "linear_2." }) {
        for (const char * p : { "weight", "bias" }) {
            aliases.emplace(std::string("time_embed.timestep_embedder.") + lin + p,
                            std::string("time_text_embed.timestep_embedder.") + lin + p);
        }
    }
    // One round per double block with 4 norms each, 76 pairs in all. The second name of each pair
    // is already in the runtime's layout except for its ending: both it and the diffusers name
    // convert to the same norm with .scale.
    for (int i = 0; i < 19; ++i) {
        const std::string k = "transformer_blocks." + std::to_string(i) + ".attn.";
        const std::string v = "double_blocks." + std::to_string(i) + ".";
        aliases.emplace(k + "norm_q.weight", v + "img_attn.norm.query_norm.weight");
        aliases.emplace(k + "norm_k.weight", v + "img_attn.norm.key_norm.weight");
        aliases.emplace(k + "norm_added_q.weight", v + "txt_attn.norm.query_norm.weight");
        aliases.emplace(k + "norm_added_k.weight", v + "txt_attn.norm.key_norm.weight");
    }
    // One round per single block, 38 blocks with 2 norms each, again 76 pairs.
    for (int i = 0; i < 38; ++i) {
        const std::string k = "single_transformer_blocks." + std::to_string(i) + ".attn.";
        const std::string v = "single_blocks." + std::to_string(i) + ".norm.";
        aliases.emplace(k + "norm_q.weight", v + "query_norm.weight");
        aliases.emplace(k + "norm_k.weight", v + "key_norm.weight");
    }
    // Flux.2's names of the same tensors: its time embedder, the gated
    // feed-forward and the single blocks' fused projections (Flux.1 stores
    // the first part of the fused one under the query's name)
    size_t groups_of_three = 0;
    for (const char * lin : { "linear_1.", "linear_2." }) {
        for (const char * p : { "weight", "bias" }) {
            // Together with the two older time embedder names this is the third name of one
            // tensor. The pair of the older two is already in the set from the first loop, so two
            // more complete the group.
            const std::string flux2 = std::string("time_guidance_embed.timestep_embedder.") + lin + p;
            aliases.emplace(std::string("time_embed.timestep_embedder.") + lin + p, flux2);
            aliases.emplace(std::string("time_text_embed.timestep_embedder.") + lin + p, flux2);
            ++groups_of_three;
            // The guidance embedder has just two names, so it is an ordinary pair and does not add
            // to groups_of_three.
            aliases.emplace(std::string("time_text_embed.guidance_embedder.") + lin + p,
                            std::string("time_guidance_embed.guidance_embedder.") + lin + p);
        }
    }
    // For weight and bias alike, the 19 double blocks give 2 feed-forwards with 2 layers each, 76
    // pairs, and the 38 single blocks give 2 pairs each, another 76: 304 altogether. Single blocks
    // 38 to 47 have no older name beside them and so bring no alias.
    for (const char * p : { "weight", "bias" }) {
        for (int i = 0; i < 19; ++i) {
            const std::string k = "transformer_blocks." + std::to_string(i) + ".";
            for (const char * ff : { "ff.", "ff_context." }) {
                aliases.emplace(k + ff + "net.0.proj." + p, k + ff + "linear_in." + p);
                aliases.emplace(k + ff + "net.2." + p, k + ff + "linear_out." + p);
            }
        }
        for (int i = 0; i < 38; ++i) {
            const std::string k = "single_transformer_blocks." + std::to_string(i) + ".";
            aliases.emplace(k + "attn.to_q." + p, k + "attn.to_qkv_mlp_proj." + p);
            aliases.emplace(k + "proj_out." + p, k + "attn.to_out." + p);
        }
    }

    std::map<std::string, std::string> seen;  // output -> first input
    // Counts the allowed collisions as they happen. Without it an alias that no longer meets its
    // partner, because one of the two lost its table entry, would pass unnoticed.
    size_t                             alias_hits = 0;
    // Each role goes through the whole table, so every alias pair meets again five times. The
    // empty role tests the keys as they are.
    for (const char * role : { "", ".lora_down", ".lora_up", ".alpha", ".diff" }) {
        for (const auto & entry : map) {
            const std::string in  = entry.first + role;
            const std::string out = convert_diffusion_model_name(in, "", VERSION_FLUX);
            // seen is shared by all five roles. A role stays at the end of the output, so a name
            // meets its alias under the same role.
            auto [it, fresh]      = seen.emplace(out, in);
            if (!fresh) {
                // The set holds names without roles. The current key is at hand in entry.first,
                // but the earlier input was stored with its role, so as many characters as the
                // role has are cut from its end before the lookup.
                const bool allowed = aliases.count({ it->second.substr(0, it->second.size() - strlen(role)),
                                                     entry.first }) ||
                                     aliases.count({ entry.first, it->second.substr(0, it->second.size() - strlen(role)) });
                EXPECT_TRUE(allowed) << it->second << " and " << in << " both give " << out;
                // Adds 1 for a permitted collision and 0 for a forbidden one, which has been
                // reported on the line before.
                alias_hits += allowed;
            }
        }
        // The table's values are what the runtime registers. Each must pass through unchanged with
        // each role, otherwise a file in the runtime's layout would lose tensors on loading.
        for (const auto & entry : map) {
            const std::string runtime = entry.second + role;
            EXPECT_EQ(convert_diffusion_model_name(runtime, "", VERSION_FLUX), runtime);
        }
    }
    // a group of three names meets two collisions in its three pairs
    EXPECT_EQ(alias_hits, 5u * (aliases.size() - groups_of_three));
}

// The SD3 and Hunyuan video tables have no aliases: every key, bare or
// with a role, gives its own runtime name, and the runtime names pass
// unchanged.
TEST(NameFamilies, Sd3AndHunyuanAreInjective) {
    // The tables are held by pointer, since they are shared objects that should be neither copied
    // nor moved, and a pair of pointers can stand in a plain array.
    const std::pair<ModelVersion, const PrefixTable *> families[] = { { VERSION_SD3, &sd3_name_table() },
                                                                      { VERSION_HUNYUAN_VIDEO, &hunyuan_name_table() } };
    for (const auto & [version, table] : families) {
        // Started anew for each family, as names are only required to be distinct within one
        // model.
        std::map<std::string, std::string> seen;
        // Some keys are whole tensor names and others stop at a layer, such as
        // txt_in.t_embedder.mlp.2, so for some of them .weight is a real ending and for others
        // just text behind the key. Either way the lookup has to carry it over unchanged.
        for (const char * role : { "", ".weight", ".bias.lora_down", ".alpha" }) {
            for (const auto & [key, value] : table->map()) {
                const std::string in  = key + role;
                const std::string out = convert_diffusion_model_name(in, "", version);
                auto [it, fresh]      = seen.emplace(out, in);
                // No list of exceptions here: any second name for an output is a failure, and
                // adding an alias to these tables means changing this test.
                EXPECT_TRUE(fresh) << it->second << " and " << in << " both give " << out;
                // The value with the role behind it is the runtime's own name, so the converter
                // has to return it as given.
                EXPECT_EQ(convert_diffusion_model_name(value + role, "", version), value + role);
            }
        }
    }
}

// The converters of the small families, PixArt, the SDXL ControlNet, the
// identity encoders, the autoencoders and the text encoders over a corpus
// of checkpoint names (their tables' keys with the layer parameters and
// LoRA roles behind them): no two give one runtime name unless a listed
// alias group holds both, the members of each group do give one name, and
// every output converts to itself, so runtime names pass unchanged. An
// alias group is the spellings of one tensor in layouts that never meet in
// one file.
using AliasGroups = std::vector<std::vector<std::string>>;

// One converter with the names to feed it. The corpus is written out or built from lists, as most
// of these converters have no table that could be walked for its keys.
struct InjectiveCase {
    const char *                                    what;
    // A function of the name alone. Version and root are bound beforehand, so the dispatches and
    // the converters that take just a name can run through the same loop.
    std::function<std::string(const std::string &)> convert;
    std::vector<std::string>                        inputs;
    // Each group lists inputs that have to give one common output. Empty means that no two inputs
    // of the case may meet.
    AliasGroups                                     aliases;
};

// Every head with every tail, heads in the outer loop: a. and b. with x and y give a.x, a.y, b.x,
// b.y. An empty list on either side gives no names at all, while an empty string as a tail keeps
// the bare head.
std::vector<std::string> cross(const std::vector<std::string> & heads, const std::vector<std::string> & tails) {
    std::vector<std::string> out;
    for (const std::string & h : heads) {
        for (const std::string & t : tails) {
            out.push_back(h + t);
        }
    }
    return out;
}

// Counts from 0 up to count - 1 and puts the tail behind the number: encoder.down_blocks. with 3
// and .downsamplers.0. gives encoder.down_blocks.0.downsamplers.0. up to
// encoder.down_blocks.2.downsamplers.0. The default tail is the dot that ends an index, so that 1
// cannot run into 10.
std::vector<std::string> numbered(const std::string & head, int count, const std::string & tail = ".") {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
        out.push_back(head + std::to_string(i) + tail);
    }
    return out;
}

// Puts the lists behind each other in the order given and does not remove repeated names; the loop
// at the end of the test allows for a repeated input. The parts of an initializer list are const,
// so their strings are copied.
std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto & p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

TEST(NameFamilies, TheOtherConvertersAreInjective) {
    // Takes a version and returns a converter of names. The version is captured by value, since
    // the returned function is stored in the case table and called long after this call has ended.
    const auto dit = [](ModelVersion v) {
        return [v](const std::string & n) { return convert_diffusion_model_name(n, "model.diffusion_model.", v); };
    };
    const auto vae = [](ModelVersion v) {
        return [v](const std::string & n) { return convert_first_stage_model_name(n, "first_stage_model.", v); };
    };
    const auto te = [](ModelVersion v) {
        return [v](const std::string & n) { return convert_cond_stage_model_name(n, "text_encoders.", v); };
    };
    // A plain weight and bias, and one of each with a role, to put behind prefixes that end in a
    // dot.
    const std::vector<std::string> roles = { "weight", "bias", "weight.lora_down", "bias.alpha" };

    // Built from the table itself, so that all its keys take part, unlike the hand-written lists
    // further down.
    std::vector<std::string> z_image;
    for (const auto & [key, value] : z_image_name_table().map()) {
        // A key that ends in a dot stops at a layer and needs a parameter behind it to make a
        // tensor name. The others already name one tensor and are tried bare and with a role.
        if (key.ends_with(".")) {
            for (const std::string & r : roles) {
                z_image.push_back(key + r);
            }
        } else {
            z_image.push_back(key);
            z_image.push_back(key + ".lora_up");
        }
    }
    // The table holds the patch embedder for patch sizes 2 and 16, and both become x_embedder. A
    // model has one of the two, so they form a group for each parameter.
    AliasGroups z_aliases;
    for (const std::string & r : roles) {
        z_aliases.push_back({ "all_x_embedder.2-1." + r, "all_x_embedder.16-1." + r });
    }

    // Both spellings of the attention output are here, with and without .0, and both end as wo.
    // The longer must be recognised first, or a 0. would be left in the middle of the name.
    const std::vector<std::string> krea_layers = { "attn.to_out.0.", "attn.to_out.", "attn.to_gate.", "attn.to_q.",
                                                   "attn.to_k.",     "attn.to_v.",   "ff.gate.",      "ff.up.",
                                                   "ff.down.",       "norm1." };
    // One group for each of the 2 blocks and 4 parameters, 8 in all. The pairs are built per block
    // because a meeting of two different blocks would be a real collision.
    AliasGroups krea_aliases;
    for (int b = 0; b < 2; ++b) {
        for (const std::string & r : roles) {
            const std::string blk = "transformer_blocks." + std::to_string(b) + ".";
            krea_aliases.push_back({ blk + "attn.to_out.0." + r, blk + "attn.to_out." + r });
        }
    }

    // The parameters of an open_clip block. The in_proj pair is joined with an underscore where
    // the others use a dot, so these are whole suffixes and not a layer with weight or bias behind
    // it.
    const std::vector<std::string> clip_resblock = { "attn.in_proj_bias", "attn.in_proj_weight", "attn.out_proj.bias",
                                                     "attn.out_proj.weight", "ln_1.bias", "ln_1.weight", "ln_2.bias",
                                                     "ln_2.weight", "mlp.c_fc.bias", "mlp.c_fc.weight",
                                                     "mlp.c_proj.bias", "mlp.c_proj.weight" };
    // Holds the names that begin one another, such as attn_q and attn_q_norm, or ffn_gate,
    // ffn_gate_inp and ffn_gate_exps. If a short key were tried too early, two of them would end
    // up in one layer or a half-converted name would remain.
    const std::vector<std::string> gguf_llm_layers = {
        "attn_q.weight",        "attn_k.weight",         "attn_v.weight",       "attn_q_norm.weight",
        "attn_k_norm.weight",   "attn_output.weight",    "attn_norm.weight",    "attn_post_norm.weight",
        "ffn_gate_inp.weight",  "ffn_gate_exps.weight",  "ffn_up_exps.weight",  "ffn_down_exps.weight",
        "ffn_down.weight",      "ffn_gate.weight",       "ffn_up.weight",       "ffn_post_norm.weight",
        "ffn_norm.weight",      "layer_output_scale.weight", "attn_sinks.weight",
    };
    const std::vector<std::string> gguf_t5_layers = { "attn_q.weight",   "attn_k.weight",   "attn_v.weight",
                                                      "attn_o.weight",   "attn_norm.weight", "ffn_norm.weight",
                                                      "ffn_up.weight",   "ffn_down.weight", "ffn_gate.weight",
                                                      "attn_rel_b.weight" };
    // Block layers for the dispatch's own vision rules, with separate query, key and value. The
    // list after it is for the converter that takes the whole name and expects the fused attn_qkv;
    // the two must not be swapped.
    const std::vector<std::string> gguf_vision_layers = { "attn_q.weight",  "attn_k.bias",    "attn_v.weight",
                                                          "attn_out.weight", "ffn_down.weight", "ffn_gate.weight",
                                                          "ffn_up.bias",    "ln1.weight",     "ln2.bias" };
    const std::vector<std::string> qwen3_vision_layers = { "attn_qkv.weight", "attn_out.bias", "ffn_up.weight",
                                                           "ffn_down.bias",   "ln1.weight",    "ln2.bias" };
    // The deep-stack layers of the two tower sizes share merger slots, and
    // "fc1."/"ffn_up." (and "fc2."/"ffn_down.") are two spellings of one
    // layer, with the merger list's own numbering beside them.
    const std::string vis = "text_encoders.llm.visual.";
    // Three groups are added per merger slot: the first layer, the second layer and the norm, 9
    // groups in all.
    AliasGroups       deepstack_aliases;
    // One row per merger slot, with the layer numbers of the two tower sizes in the columns:
    // layers 5 and 8 both feed slot 0, 11 and 16 slot 1, 17 and 24 slot 2.
    const int         taps[3][2] = { { 5, 8 }, { 11, 16 }, { 17, 24 } };
    for (int slot = 0; slot < 3; ++slot) {
        // Each round joins two spellings of one layer. One of them is taken as a weight and the
        // other as a bias, which keeps the corpus small and still tries both parameters.
        for (const auto & layer : { std::pair{ "fc1.weight", "ffn_up.weight" }, std::pair{ "fc2.bias", "ffn_down.bias" } }) {
            std::vector<std::string> group;
            // The three beginnings that lead to the same slot: the layer number of either tower
            // size and the slot number itself.
            for (const std::string & d : { vis + "v.deepstack." + std::to_string(taps[slot][0]) + ".",
                                           vis + "v.deepstack." + std::to_string(taps[slot][1]) + ".",
                                           vis + "v.deepstack_merger_list." + std::to_string(slot) + "." }) {
                // Three beginnings with two spellings each make a group of 6 names, all of which
                // must come out as one linear_fc1 or linear_fc2.
                group.push_back(d + layer.first);
                group.push_back(d + layer.second);
            }
            deepstack_aliases.push_back(group);
        }
        // The norm has a single spelling, so its group holds just the three beginnings.
        std::vector<std::string> norms;
        for (const std::string & d : { vis + "v.deepstack." + std::to_string(taps[slot][0]) + ".",
                                       vis + "v.deepstack." + std::to_string(taps[slot][1]) + ".",
                                       vis + "v.deepstack_merger_list." + std::to_string(slot) + "." }) {
            norms.push_back(d + "ffn_norm.weight");
        }
        deepstack_aliases.push_back(norms);
    }

    // The encoder has 2 resnets per stage and the decoder 3, and only the first 3 of 4 stages have
    // a sampler. With 4 decoder stages in the list, an error in the reversed numbering would make
    // two of them meet. Old and new attention words are both present, but never for the same
    // parameter: key.bias stands beside to_k.weight.lora_up. That is why the case can do without
    // alias groups.
    const std::vector<std::string> sd_vae = joined({
        cross(joined({ cross(numbered("encoder.down_blocks.", 4), numbered("resnets.", 2)),
                       cross(numbered("decoder.up_blocks.", 4), numbered("resnets.", 3)),
                       { "encoder.mid_block.resnets.0.", "decoder.mid_block.resnets.1." } }),
              { "norm1.weight", "conv2.bias", "conv_shortcut.weight.lora_down" }),
        cross(numbered("encoder.down_blocks.", 3, ".downsamplers.0."), { "conv.weight", "conv.bias" }),
        cross(numbered("decoder.up_blocks.", 3, ".upsamplers.0."), { "conv.weight", "conv.bias" }),
        cross({ "encoder.mid_block.attentions.0.", "decoder.mid_block.attentions.0." },
              { "group_norm.weight", "query.weight", "key.bias", "value.weight", "proj_attn.weight",
                "to_k.weight.lora_up" }),
        { "decoder.conv_norm_out.weight", "decoder.post_quant_conv.weight", "encoder.quant_conv.bias",
          "encoder.conv_in.weight" },
    });
    // Encoder layers 0 to 10 are numbered in one run, which puts 1 and 10 side by side, while
    // decoder layers come as stage and resnet. Both must end in a single numbering without two
    // layers falling on one place. Shortcuts are listed just for the blocks that have a rule for
    // them.
    const std::vector<std::string> wan_flat = joined({
        cross(joined({ numbered("encoder.down_blocks.", 11), numbered("decoder.up_blocks.0.resnets.", 3),
                       numbered("decoder.up_blocks.1.resnets.", 3), numbered("decoder.up_blocks.2.resnets.", 3),
                       numbered("decoder.up_blocks.3.resnets.", 3),
                       { "encoder.mid_block.resnets.0.", "decoder.mid_block.resnets.1." } }),
              { "norm1.gamma", "conv1.weight", "norm2.gamma", "conv2.bias.lora_down" }),
        cross({ "decoder.up_blocks.1.resnets.0.conv_shortcut.", "encoder.down_blocks.3.conv_shortcut.",
                "encoder.down_blocks.6.conv_shortcut." },
              { "weight", "bias" }),
        cross(numbered("decoder.up_blocks.", 3, ".upsamplers.0."), { "resample.1.weight", "time_conv.bias" }),
        { "quant_conv.weight", "post_quant_conv.bias", "encoder.conv_in.weight", "decoder.norm_out.gamma",
          "decoder.conv_out.bias", "decoder.mid_block.attentions.0.to_qkv.weight" },
    });
    // Five stages on both sides, the full range the nested rules cover. The encoder stops at 2
    // resnets because a third has no row, and it would fall where the resampler sits. The samplers
    // are singular here, .downsampler. and .upsampler., where the flat names have a plural with an
    // index.
    const std::vector<std::string> wan_nested = joined({
        cross(joined({ cross(numbered("encoder.down_blocks.", 5), numbered("resnets.", 2)),
                       cross(numbered("decoder.up_blocks.", 5), numbered("resnets.", 3)) }),
              { "norm1.gamma", "conv2.weight", "conv_shortcut.bias" }),
        cross(numbered("encoder.down_blocks.", 5, ".downsampler."), { "resample.1.weight" }),
        cross(numbered("decoder.up_blocks.", 5, ".upsampler."), { "resample.1.weight", "time_conv.bias" }),
        { "quant_conv.weight", "post_quant_conv.weight", "encoder.conv_in.weight", "decoder.mid_block.resnets.0.norm1.gamma" },
    });

    // Rows differ in what they permit. The open_clip case needs groups because the text projection
    // has three spellings and the visual projection and pre-norm two each, one of them misspelt.
    // Krea2's final norm and modulation appear with weight alone, since their targets,
    // last.norm.scale and last.modulation.lin, have no separate parameter at the end. Anima is
    // also given the bare parameters, to show that net. goes in front of anything. The vision
    // tower case lists merger slot 0 alone; the other slots are still converted through their
    // alias groups.
    const std::vector<InjectiveCase> cases = {
        { "Z-Image", dit(VERSION_Z_IMAGE), z_image, z_aliases },
        { "LLaDA-Image", dit(VERSION_LLADA_IMAGE),
          cross({ "all_x_embedder.1-1.", "all_final_layer.1-1.linear.", "blocks.0.attn." }, roles), {} },
        { "Anima", dit(VERSION_ANIMA), cross({ "blocks.0.", "x_embedder.", "" }, roles), {} },
        { "Krea2", dit(VERSION_KREA2),
          joined({ cross(cross(numbered("transformer_blocks.", 2), krea_layers), roles),
                   cross({ "img_in.", "time_embed.linear_1.", "time_embed.linear_2.", "time_mod_proj.",
                           "txt_in.linear_1.", "txt_in.linear_2.", "text_fusion.", "txt_in.norm.", "final_layer.linear." },
                         roles),
                   { "final_layer.norm.weight", "final_layer.modulation.weight" } }),
          krea_aliases },
        { "MiniMax-H3", dit(VERSION_MINIMAX_H3),
          cross(cross({ "transformer_blocks.0.", "transformer_blocks.1.", "token_refiner.refiner_blocks.0." },
                      { "attn.to_q.weight", "attn.to_k.weight", "attn.to_v.weight", "attn.to_out.0.weight",
                        "attn.to_out.0.bias", "ff.net.0.proj.weight", "ff.net.2.bias" }),
                { "", ".lora_down" }),
          {} },
        { "MOSS-Image", dit(VERSION_MOSS_IMAGE),
          cross(numbered("blocks.", 2, ".attn.proj."), { "q.weight", "k.weight", "v.weight", "o.weight", "q.bias" }),
          {} },
        { "Ming-Image", dit(VERSION_MING_IMAGE),
          cross({ "all_x_embedder.2-1.", "all_final_layer.2-1.", "layers.0.attention.norm_q.",
                  "layers.0.attention.norm_k.", "layers.0.attention.qkv." },
                roles),
          {} },
        { "SD autoencoder", vae(VERSION_SD1), sd_vae, {} },
        { "WAN autoencoder, flat", vae(VERSION_WAN2), wan_flat, {} },
        { "WAN autoencoder, nested", vae(VERSION_QWEN_IMAGE_2_1), wan_nested, {} },
        { "open_clip and CLIP", te(VERSION_SD2),
          joined({ cross({ "model.transformer.resblocks.0.", "model.transformer.resblocks.11.",
                           "model.visual.transformer.resblocks.0." },
                         clip_resblock),
                   { "model.ln_final.bias", "model.ln_final.weight", "model.positional_embedding",
                     "model.token_embedding.weight", "model.text_projection", "model.visual.class_embedding",
                     "model.visual.conv1.weight", "model.visual.ln_post.bias", "model.visual.ln_post.weight",
                     "model.visual.ln_pre.bias", "model.visual.ln_pre.weight", "model.visual.proj",
                     "transformer.vision_model.pre_layrnorm.weight", "transformer.vision_model.pre_layrnorm.bias",
                     "transformer.text_projection.weight", "model.text_projection.weight",
                     "transformer.vision_model.visual_projection.weight" } }),
          { { "model.text_projection", "transformer.text_projection.weight", "model.text_projection.weight" },
            { "model.visual.proj", "transformer.vision_model.visual_projection.weight" },
            { "model.visual.ln_pre.weight", "transformer.vision_model.pre_layrnorm.weight" },
            { "model.visual.ln_pre.bias", "transformer.vision_model.pre_layrnorm.bias" } } },
        { "T5 in GGUF names", te(VERSION_FLUX),
          joined({ cross(numbered("t5xxl.transformer.enc.blk.", 2), gguf_t5_layers),
                   { "t5xxl.transformer.token_embd.weight", "t5xxl.transformer.enc.output_norm.weight" } }),
          {} },
        { "language model in GGUF names", te(VERSION_Z_IMAGE),
          joined({ cross(numbered("llm.blk.", 2), gguf_llm_layers), { "llm.token_embd.weight", "llm.output_norm.weight" } }),
          {} },
        { "mixture-of-experts encoder", te(VERSION_LLADA_IMAGE),
          joined({ { "llm.model.language_model.layers.0.attention.query_key_value.weight",
                     "llm.model.language_model.layers.0.attention.dense.weight",
                     "llm.model.language_model.layers.0.attention.query_layernorm.weight",
                     "llm.model.language_model.layers.0.attention.key_layernorm.weight",
                     "llm.model.language_model.word_embeddings.weight", "llm.model.language_model.norm.weight",
                     "llm.model.language_model.lm_head.weight", "llm.model.layers.3.mlp.experts.up_proj",
                     "llm.model.layers.3.mlp.experts.gate_proj" } }),
          {} },
        { "vision tower in the dispatch", te(VERSION_QWEN_IMAGE),
          joined({ cross(numbered("llm.visual.v.blk.", 2), gguf_vision_layers),
                   { "llm.visual.mm.0.weight", "llm.visual.mm.2.bias", "llm.visual.v.post_ln.weight",
                     "llm.visual.v.patch_embd.weight", "llm.visual.v.patch_embd.weight.1" } }),
          {} },
        { "PixArt", dit(VERSION_PIXART),
          joined({ cross({ "pos_embed.proj.", "adaln_single.emb.timestep_embedder.linear_1.",
                           "adaln_single.emb.timestep_embedder.linear_2.",
                           "adaln_single.emb.resolution_embedder.linear_1.",
                           "adaln_single.emb.resolution_embedder.linear_2.",
                           "adaln_single.emb.aspect_ratio_embedder.linear_1.",
                           "adaln_single.emb.aspect_ratio_embedder.linear_2.", "adaln_single.linear.",
                           "caption_projection.linear_1.", "caption_projection.linear_2.", "proj_out." },
                         roles),
                   cross({ "transformer_blocks.0.", "transformer_blocks.12." },
                         { "attn1.to_q.weight", "attn1.to_k.weight", "attn1.to_k.bias.lora_down", "attn1.to_v.weight",
                           "attn1.to_v.bias", "attn1.to_out.0.weight", "attn2.to_q.bias", "attn2.to_k.weight",
                           "attn2.to_v.weight", "attn2.to_v.bias.alpha", "attn2.to_out.0.bias", "ff.net.0.proj.weight",
                           "ff.net.2.bias", "norm1.weight", "scale_shift_table" }),
                   { "scale_shift_table" } }),
          {} },
        { "SDXL ControlNet", [](const std::string & n) { return convert_diffusers_controlnet_to_original_sdxl(n); },
          joined({ cross({ "controlnet_cond_embedding.conv_in.", "controlnet_cond_embedding.blocks.0.",
                           "controlnet_cond_embedding.blocks.1.", "controlnet_cond_embedding.blocks.2.",
                           "controlnet_cond_embedding.blocks.3.", "controlnet_cond_embedding.blocks.4.",
                           "controlnet_cond_embedding.blocks.5.", "controlnet_cond_embedding.conv_out.",
                           "controlnet_mid_block." },
                         roles),
                   cross(numbered("controlnet_down_blocks.", 12), { "weight", "bias" }),
                   { "conv_in.weight", "time_embedding.linear_1.bias", "add_embedding.linear_2.weight",
                     "down_blocks.1.attentions.0.proj_in.weight", "mid_block.resnets.0.norm1.weight" } }),
          {} },
        { "PhotoMaker v1", [](const std::string & n) { return convert_pmid_name(n); },
          { "pmid.vision_model.visual_projection.weight", "pmid.visual_projection.bias" }, {} },
        { "PhotoMaker v2", [](const std::string & n) { return convert_pmid_v2_name(n); },
          joined({ cross(numbered("pmid.qformer_perceiver.perceiver_resampler.layers.", 5),
                         { "1.1.weight", "1.3.weight", "0.weight" }),
                   cross({ "pmid.qformer_perceiver.token_proj." }, { "0.bias", "2.bias", "0.weight", "2.weight" }) }),
          {} },
        { "GGUF vision tower", [](const std::string & n) { return convert_qwen3_vl_vision_name(n); },
          joined({ cross(numbered(vis + "v.blk.", 2), qwen3_vision_layers),
                   cross({ vis + "v.deepstack.5.", vis + "v.deepstack.8.", vis + "v.deepstack.11.",
                           vis + "v.deepstack.16.", vis + "v.deepstack.17.", vis + "v.deepstack.24.",
                           vis + "v.deepstack_merger_list.0." },
                         { "fc1.weight", "fc2.bias", "ffn_up.weight", "ffn_down.bias", "ffn_norm.weight" }),
                   { vis + "mm.0.weight", vis + "mm.2.bias", vis + "v.post_ln.weight", vis + "v.position_embd.weight",
                     vis + "v.patch_embd.weight", vis + "v.patch_embd.weight.1", vis + "v.patch_embd.bias" } }),
          deepstack_aliases },
    };
    for (const InjectiveCase & c : cases) {
        // Looks up a name's group. Names without an alias are absent, and that absence is what
        // makes a collision of theirs an error.
        std::map<std::string, size_t> group_of;
        for (size_t g = 0; g < c.aliases.size(); ++g) {
            // Collects the different outputs of one group. This checks the aliases from the other
            // side: names listed as equal really have to give one name, even those that are not in
            // the case's inputs.
            std::set<std::string> outs;
            for (const std::string & in : c.aliases[g]) {
                group_of[in] = g;
                outs.insert(c.convert(in));
            }
            EXPECT_EQ(outs.size(), 1u) << c.what << ": the alias group of " << c.aliases[g][0] << " splits";
        }
        // Filled anew for each case, since converters of different models may well produce the
        // same runtime name.
        std::map<std::string, std::string> seen;  // output -> first input
        for (const std::string & in : c.inputs) {
            const std::string out = c.convert(in);
            // Checked for every input and not just for the unique ones, as an output that is
            // converted a second time would break files already in the runtime's layout.
            EXPECT_EQ(c.convert(out), out) << c.what << ": " << in << " gives " << out << ", which is not kept";
            auto [it, fresh] = seen.emplace(out, in);
            // The same input twice gives the same output twice and is no collision. Lists put
            // together with joined may repeat a name, so just a different earlier input counts.
            if (!fresh && it->second != in) {
                // Uses find because operator[] would add a missing name with group 0, and two
                // names without any alias would then look like members of one group.
                const auto a = group_of.find(it->second), b = group_of.find(in);
                // Both names must have a group, and it must be the same one. Two names from
                // different groups that meet are as wrong as two without any.
                EXPECT_TRUE(a != group_of.end() && b != group_of.end() && a->second == b->second)
                    << c.what << ": " << it->second << " and " << in << " both give " << out;
            }
        }
    }
}

// Every thread's first call races the table construction; all must agree
// with the names one thread computes afterwards.
TEST(NameFamilies, ThreadsRacingTheFirstCallsAgree) {
    // One name or more for each kind of table or rule list: Flux, Z-Image, Krea2, MiniMax-H3,
    // SD1's UNet, SD3, the text encoders, the vision tower and the three autoencoder layouts. The
    // empty name is there too, so that the shortest way through the entry also runs beside the
    // others.
    const std::vector<std::pair<std::string, ModelVersion>> names = {
        { "model.diffusion_model.transformer_blocks.18.attn.to_k.bias.lora_down", VERSION_FLUX },
        { "model.diffusion_model.single_transformer_blocks.37.proj_mlp.weight", VERSION_FLUX },
        { "model.diffusion_model.transformer_blocks.19.attn.to_q.weight", VERSION_FLUX },
        { "model.diffusion_model.layers.29.attention.to_v.bias", VERSION_Z_IMAGE },
        { "model.diffusion_model.transformer_blocks.3.attn.to_out.0.weight", VERSION_KREA2 },
        { "model.diffusion_model.transformer_blocks.2.attn.to_v.weight", VERSION_MINIMAX_H3 },
        { "model.diffusion_model.down_blocks.2.attentions.1.proj_in.weight", VERSION_SD1 },
        { "model.diffusion_model.transformer_blocks.12.attn.to_k.weight", VERSION_SD3 },
        { "cond_stage_model.model.transformer.resblocks.3.attn.in_proj_weight", VERSION_SD2 },
        { "text_encoders.llm.query_tokens", VERSION_MING_IMAGE },
        { "text_encoders.llm.visual.v.deepstack.8.fc1.weight", VERSION_QWEN_IMAGE_2_1 },
        { "first_stage_model.decoder.up_blocks.1.resnets.0.conv_shortcut.weight", VERSION_WAN2 },
        { "first_stage_model.encoder.down_blocks.0.resnets.1.norm1.gamma", VERSION_VAROZI3_NANO },
        { "first_stage_model.decoder.mid_block.attentions.0.to_out.0.weight", VERSION_SD1 },
        { "", VERSION_FLUX },
    };
    // One list of results per thread, all 8 made before the first thread starts. The outer vector
    // is never resized afterwards, so each thread can write to its own element without a lock.
    std::vector<std::vector<std::string>> got(8);
    std::vector<std::thread>              threads;
    for (size_t t = 0; t < got.size(); ++t) {
        // The index is captured by value because the loop goes on counting while the thread runs.
        // Results and names are captured by reference and outlive the threads, which are joined
        // below. The threads only record; all comparing is left to the main thread.
        threads.emplace_back([&, t] {
            // All threads walk the list in the same order, so they tend to ask for the same table
            // at the same moment, which is the case under test.
            for (const auto & [n, v] : names) {
                got[t].push_back(convert_tensor_name(n, v));
            }
        });
    }
    // Joining comes before any result is read. It also makes the threads' writes visible here, and
    // a std::thread destroyed without it would end the program.
    for (std::thread & th : threads) {
        th.join();
    }
    for (size_t t = 0; t < got.size(); ++t) {
        // A list holds one result per name, in the order of names, so both can share the index.
        // The expected value is computed now, by one thread, when the tables are complete.
        for (size_t i = 0; i < names.size(); ++i) {
            EXPECT_EQ(got[t][i], convert_tensor_name(names[i].first, names[i].second)) << names[i].first;
        }
    }
}

// Flux.2 as diffusers saves it: the shared modulations, its time embedder,
// the gated feed-forward and the single blocks' fused projections (up to
// the 48 single blocks of the largest model) take the runtime's names; the
// Flux.1 table's bounds stay where they were.
TEST(NameFamilies, Flux2DiffusersNames) {
    // The end of the range differs by layer name: to_out and norm_k convert up to single block 47
    // and not for 48, while proj_mlp, which only the older naming uses, still stops at 37, so its
    // block 38 is left alone. The fused to_qkv_mlp_proj takes the bare linear1 name without a part
    // number, as it is the whole tensor and not a piece of it.
    const std::pair<const char *, const char *> cases[] = {
        { "single_transformer_blocks.3.attn.to_qkv_mlp_proj.weight", "single_blocks.3.linear1.weight" },
        { "single_transformer_blocks.0.attn.to_out.weight", "single_blocks.0.linear2.weight" },
        { "single_transformer_blocks.47.attn.to_out.weight.lora_up", "single_blocks.47.linear2.weight.lora_up" },
        { "single_transformer_blocks.47.attn.norm_k.weight", "single_blocks.47.norm.key_norm.scale" },
        { "single_transformer_blocks.48.attn.to_out.weight", "single_transformer_blocks.48.attn.to_out.weight" },
        { "single_transformer_blocks.38.proj_mlp.weight", "single_transformer_blocks.38.proj_mlp.weight" },
        { "transformer_blocks.2.ff.linear_in.weight", "double_blocks.2.img_mlp.0.weight" },
        { "transformer_blocks.18.ff_context.linear_out.weight", "double_blocks.18.txt_mlp.2.weight" },
        { "double_stream_modulation_img.linear.weight", "double_stream_modulation_img.lin.weight" },
        { "double_stream_modulation_txt.linear.weight", "double_stream_modulation_txt.lin.weight" },
        { "single_stream_modulation.linear.weight", "single_stream_modulation.lin.weight" },
        { "time_guidance_embed.timestep_embedder.linear_2.weight", "time_in.out_layer.weight" },
        { "time_guidance_embed.guidance_embedder.linear_1.weight", "guidance_in.in_layer.weight" },
        { "norm_out.linear.weight", "final_layer.adaLN_modulation.1.weight" },
    };
    for (const auto & [in, out] : cases) {
        // Goes through the entry with a Flux.2 version, which shows that this version reaches the
        // shared table and that the root comes back in front of the result.
        EXPECT_EQ(convert_tensor_name(std::string("model.diffusion_model.") + in, VERSION_FLUX2_KLEIN),
                  std::string("model.diffusion_model.") + out)
            << in;
    }
}

// Which stored tensors hold their halves in the other order: the final
// modulation of the Flux family and SD3 in diffusers' names, and SD3's
// two-chunk text modulation; never a name already in the runtime's layout,
// a LoRA tensor, another family or a name outside the diffusion model.
TEST(NameFamilies, ExchangedHalves) {
    // Put in front of most rows. The rows without it carry a different root, to show that the
    // answer follows the name behind the root and not one fixed spelling.
    const std::string D = "model.diffusion_model.";
    struct Case {
        std::string  stored;
        ModelVersion version;
        // Input and output width of the layer, used just for SD3's text modulation: 64 to 128 is
        // two chunks and exchanged, 64 to 384 is six chunks and not. With both at 0 the width is
        // unknown, and the answer has to be no. The final modulation rows pass 0 and still expect
        // yes, so that case must not depend on the sizes.
        int64_t      in, out;
        bool         want;
    };
    // norm_out.linear.weight and final_layer.adaLN_modulation.1.weight have the same runtime name
    // under Flux, yet only the first is exchanged. The stored name is thus the only thing that
    // tells the two layouts apart, and it must still be known when the tensor is loaded.
    const Case cases[] = {
        { D + "norm_out.linear.weight", VERSION_FLUX, 0, 0, true },
        { D + "norm_out.linear.bias", VERSION_FLUX2_KLEIN, 0, 0, true },
        { D + "norm_out.linear.weight", VERSION_FLUX2, 0, 0, true },
        { D + "norm_out.linear.weight", VERSION_SD3, 0, 0, true },
        { D + "norm_out.linear.weight", VERSION_CHROMA_RADIANCE, 0, 0, true },
        { D + "norm_out.linear.weight", VERSION_PIXART, 0, 0, false },
        { D + "norm_out.linear.weight", VERSION_HUNYUAN_VIDEO, 0, 0, false },
        { D + "final_layer.adaLN_modulation.1.weight", VERSION_FLUX, 0, 0, false },
        { "transformer.norm_out.linear.weight", VERSION_FLUX, 0, 0, true },
        { "lora.transformer.norm_out.linear.lora_B.weight", VERSION_FLUX, 0, 0, false },
        { D + "transformer_blocks.23.norm1_context.linear.weight", VERSION_SD3, 64, 128, true },
        { D + "transformer_blocks.23.norm1_context.linear.bias", VERSION_SD3, 64, 128, true },
        { D + "transformer_blocks.3.norm1_context.linear.weight", VERSION_SD3, 64, 384, false },
        { D + "transformer_blocks.3.norm1_context.linear.weight", VERSION_SD3, 0, 0, false },
        { D + "transformer_blocks.3.norm1_context.linear.weight", VERSION_FLUX, 64, 128, false },
        { D + "transformer_blocks.3.norm1.linear.weight", VERSION_SD3, 64, 128, false },
    };
    for (const Case & c : cases) {
        // The runtime name is taken from the real converter and not written into the row, so the
        // check sees the same pair of names as a loader that converts first and asks afterwards.
        const std::string runtime = convert_tensor_name(c.stored, c.version);
        // A wrong yes is as harmful as a wrong no: either way shift and scale would change places,
        // and the tensor's shape would give no hint of it.
        EXPECT_EQ(stored_halves_exchanged(c.stored, runtime, c.version, c.in, c.out), c.want)
            << c.stored << " -> " << runtime << " as " << model_version_to_str[c.version];
    }
    // a LoRA's up tensor of that layer; not its down tensor, nor a LoRA
    // under the runtime's names
    const std::pair<std::string, bool> lora[] = {
        { "lora.transformer.norm_out.linear.lora_B.weight", true },
        { "lora.transformer.norm_out.linear.lora_A.weight", false },
        { "lora.diffusion_model.final_layer.adaLN_modulation.1.lora_up.weight", false },
    };
    for (const auto & [stored, want] : lora) {
        const std::string runtime = convert_tensor_name(stored, VERSION_FLUX);
        // These names have a function of their own, and the full-weight check above expects no for
        // the same lora_B name. A caller has to ask the one that fits the tensor, or the halves
        // would be left in the wrong order.
        EXPECT_EQ(lora_up_halves_exchanged(stored, runtime, VERSION_FLUX), want) << stored << " -> " << runtime;
        // PixArt has no exchanged final modulation, so the answer is no for all three names. The
        // runtime name is converted anew with that version, to keep name and version in step.
        EXPECT_FALSE(lora_up_halves_exchanged(stored, convert_tensor_name(stored, VERSION_PIXART), VERSION_PIXART));
    }
}

}  // namespace test_name_conversion_families
