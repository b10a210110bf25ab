// Seven small transformer families under the names their runtime models
// register: Z-Image (a generated prefix table over its refiner and layer
// blocks), LLaDA-Image, Anima, Krea2, MiniMax-H3, MOSS-Image and Ming-Image
// (short fixed lists). Separate query, key and value tensors become the
// parts of one fused tensor: the first part keeps the fused name, the
// others carry ".1" and ".2" after "weight" or "bias".
#include "name_conversion.h"
#include "name_conversion_tables.h"

#include "core/util.h"

#include <string>

namespace {

// Bounds of the generated table. The block index is part of each key, so
// "layers.29.attention.to_q.weight" is renamed while the same name under "layers.30." matches no
// key and stays as it is.
constexpr int z_image_refiner_blocks = 2;
constexpr int z_image_layers         = 30;

PrefixHashMap build_z_image_map() {
    // Rows that end in a dot leave whatever follows them in place. The query, key and value rows
    // are spelled out to the parameter because the part number goes behind it:
    // "layers.3.attention.to_k.weight" becomes "layers.3.attention.qkv.weight.1".
    // PrefixTable::apply tests just one candidate, the greatest key not above the name, so no key
    // here may be the beginning of another; the longer one could hide the shorter.
    static const char * const block_rows[][2] = {
        { "attention.norm_q.", "attention.q_norm." },
        { "attention.norm_k.", "attention.k_norm." },
        { "attention.to_out.0.", "attention.out." },
        { "attention.to_q.weight", "attention.qkv.weight" },
        { "attention.to_q.bias", "attention.qkv.bias" },
        { "attention.to_k.weight", "attention.qkv.weight.1" },
        { "attention.to_k.bias", "attention.qkv.bias.1" },
        { "attention.to_v.weight", "attention.qkv.weight.2" },
        { "attention.to_v.bias", "attention.qkv.bias.2" },
    };
    PrefixHashMap map = {
        { "all_x_embedder.2-1.", "x_embedder." },
        { "all_final_layer.2-1.", "final_layer." },
        { "all_x_embedder.16-1.", "x_embedder." },
    };
    const auto add_blocks = [&](const std::string & prefix, int count) {
        for (int k = 0; k < count; ++k) {
            // The dot after the index keeps block 1 from matching names of block 10 and up.
            const std::string b = prefix + std::to_string(k) + ".";
            for (const auto & row : block_rows) {
                map.emplace(b + row[0], b + row[1]);
            }
        }
    };
    add_blocks("noise_refiner.", z_image_refiner_blocks);
    add_blocks("context_refiner.", z_image_refiner_blocks);
    add_blocks("layers.", z_image_layers);
    return map;
}

}  // namespace

const PrefixTable & z_image_name_table() {
    // Built on the first call and then shared by later calls; the returned reference stays valid
    // until the program ends.
    static const PrefixTable table(build_z_image_map());
    return table;
}

std::string convert_diffusers_dit_to_original_lumina2(std::string name) {
    z_image_name_table().apply(name);
    return name;
}

std::string convert_diffusers_dit_to_original_llada_image(std::string name) {
    static const NameMap prefix_map = {
        { "all_x_embedder.1-1.", "x_embedder." },
        { "all_final_layer.1-1.", "final_layer." },
    };
    replace_with_prefix_map(name, prefix_map);
    return name;
}

std::string convert_other_dit_to_original_anima(std::string name) {
    static const std::string anima_net_prefix = "net.";
    // Makes the conversion repeatable: without this test "net.blocks.0." would turn into
    // "net.net.blocks.0.". Any other name gets the prefix, whether or not it is a known tensor.
    if (starts_with(name, anima_net_prefix)) {
        return name;
    }
    return anima_net_prefix + name;
}

// The name map's last two rows work on what the prefix step wrote
// ("final_layer." became "last."): the final layer registers its
// modulation as one raw tensor "lin" and its norm weight as "scale".
std::string convert_diffusers_dit_to_original_krea2(std::string name) {
    static const NameMap prefix_map = {
        { "img_in.", "first." },
        { "time_embed.linear_1.", "tmlp.0." },
        { "time_embed.linear_2.", "tmlp.2." },
        { "time_mod_proj.", "tproj.1." },
        { "txt_in.linear_1.", "txtmlp.1." },
        { "txt_in.linear_2.", "txtmlp.3." },
        { "text_fusion.", "txtfusion." },
        { "transformer_blocks.", "blocks." },
        { "final_layer.", "last." },
    };
    // Of the two "attn.to_out." rows the one with "0." has to win, since the shorter one alone
    // would turn "attn.to_out.0.weight" into "attn.wo.0.weight".
    static const NameMap name_map = {
        { "attn.to_out.0.", "attn.wo." },
        { "attn.to_out.", "attn.wo." },
        { "attn.to_gate.", "attn.gate." },
        { "attn.to_q.", "attn.wq." },
        { "attn.to_k.", "attn.wk." },
        { "attn.to_v.", "attn.wv." },
        { "ff.gate.", "mlp.gate." },
        { "ff.up.", "mlp.up." },
        { "ff.down.", "mlp.down." },
        { "txt_in.norm.", "txtmlp.0." },
        { "last.norm.weight", "last.norm.scale" },
        { "last.modulation.weight", "last.modulation.lin" },
    };
    // The prefix step has to come first: "final_layer.norm.weight" becomes "last.norm.weight" and
    // then "last.norm.scale". In the other order it would end as "last.norm.weight".
    replace_with_prefix_map(name, prefix_map);
    replace_with_name_map(name, name_map);
    return name;
}

std::string convert_diffusers_dit_to_original_minimax_h3(std::string name) {
    static const NameMap prefix_map = {
        { "transformer_blocks.", "blocks." },
        { "token_refiner.refiner_blocks.", "token_refiner.blocks." },
    };
    // The leading dots tie each row to the start of a name component. These rows and the prefixes
    // above touch separate parts of a name: "transformer_blocks.4.attn.to_v.weight" becomes
    // "blocks.4.attn.qkv_proj.weight.2".
    static const NameMap name_map = {
        { ".attn.to_q.weight", ".attn.qkv_proj.weight" },
        { ".attn.to_k.weight", ".attn.qkv_proj.weight.1" },
        { ".attn.to_v.weight", ".attn.qkv_proj.weight.2" },
        { ".attn.to_out.0.", ".attn.out_proj." },
        { ".ff.net.0.proj.", ".mlp.fc1." },
        { ".ff.net.2.", ".mlp.fc2." },
    };
    replace_with_prefix_map(name, prefix_map);
    replace_with_name_map(name, name_map);
    return name;
}

std::string convert_moss_image_dit_name(std::string name) {
    // Just the three weights are listed, so a name without one of these endings in it passes
    // through unchanged.
    static const NameMap name_map = {
        { ".proj.q.weight", ".proj.qkv.weight" },
        { ".proj.k.weight", ".proj.qkv.weight.1" },
        { ".proj.v.weight", ".proj.qkv.weight.2" },
    };
    replace_with_name_map(name, name_map);
    return name;
}

std::string convert_ming_image_dit_name(std::string name) {
    // The norm rows sit behind a block index, so they are matched inside the name and need no
    // block count. Query, key and value projections have no row and keep their separate names.
    static const NameMap name_map = {
        { "all_x_embedder.2-1.", "x_embedder." },
        { "all_final_layer.2-1.", "final_layer." },
        { "attention.norm_q.", "attention.q_norm." },
        { "attention.norm_k.", "attention.k_norm." },
    };
    replace_with_name_map(name, name_map);
    return name;
}
