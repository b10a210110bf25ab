// Hunyuan video transformers in their own checkpoint layout under the
// Flux-style block names the runtime registers. A generated prefix table
// covers double blocks 0 to 53 and the embedders; a short list of generic
// rules then renames what the table does not list (later blocks, the text
// refiner, single blocks).
#include "name_conversion.h"
#include "name_conversion_tables.h"

#include <string>

namespace hunyuan_names {

// Blocks from index 54 on reach only the generic rules, which have no row for the query and key
// norms or for "img_mod.linear" and "txt_mod.linear". A model with more double blocks needs a
// higher count here to get those renamed.
constexpr int hunyuan_double_blocks = 54;

PrefixHashMap build_hunyuan_map() {
    // Most rows stop before the parameter, so one row serves weight and bias: "img_attn_qkv.bias"
    // becomes "img_attn.qkv.bias". The norm rows include "weight" because that last component
    // itself changes to "scale".
    static const char * const block_rows[][2] = {
        { "img_mod.linear", "img_mod.lin" },
        { "txt_mod.linear", "txt_mod.lin" },
        { "img_attn_qkv", "img_attn.qkv" },
        { "txt_attn_qkv", "txt_attn.qkv" },
        { "img_attn_q_norm.weight", "img_attn.norm.query_norm.scale" },
        { "img_attn_k_norm.weight", "img_attn.norm.key_norm.scale" },
        { "txt_attn_q_norm.weight", "txt_attn.norm.query_norm.scale" },
        { "txt_attn_k_norm.weight", "txt_attn.norm.key_norm.scale" },
        { "img_mlp.fc1", "img_mlp.0" },
        { "img_mlp.fc2", "img_mlp.2" },
        { "txt_mlp.fc1", "txt_mlp.0" },
        { "txt_mlp.fc2", "txt_mlp.2" },
        { "img_attn_proj", "img_attn.proj" },
        { "txt_attn_proj", "txt_attn.proj" },
    };
    PrefixHashMap map;
    for (int i = 0; i < hunyuan_double_blocks; ++i) {
        const std::string b = "double_blocks." + std::to_string(i) + ".";
        for (const auto & row : block_rows) {
            map.emplace(b + row[0], b + row[1]);
        }
    }
    map.insert({
        { "time_in.mlp.0", "time_in.in_layer" },
        { "time_in.mlp.2", "time_in.out_layer" },
        { "time_r_in.mlp.0", "time_r_in.in_layer" },
        { "time_r_in.mlp.2", "time_r_in.out_layer" },
        { "vector_in.mlp.0", "vector_in.in_layer" },
        { "vector_in.mlp.2", "vector_in.out_layer" },
        { "guidance_in.mlp.0", "guidance_in.in_layer" },
        { "guidance_in.mlp.2", "guidance_in.out_layer" },
        { "txt_in.c_embedder.linear_1", "txt_in.c_embedder.in_layer" },
        { "txt_in.c_embedder.linear_2", "txt_in.c_embedder.out_layer" },
        { "txt_in.t_embedder.mlp.0", "txt_in.t_embedder.in_layer" },
        { "txt_in.t_embedder.mlp.2", "txt_in.t_embedder.out_layer" },
    });
    return map;
}

}  // namespace hunyuan_names

const PrefixTable & hunyuan_name_table() {
    // Built once, on first use, and only read afterwards.
    static const PrefixTable table(hunyuan_names::build_hunyuan_map());
    return table;
}

std::string convert_hunyuan_video_to_original_flux(std::string name) {
    // Matched by content and not by block index, so "double_blocks.54.img_attn_qkv.weight" still
    // becomes "double_blocks.54.img_attn.qkv.weight".
    static const NameMap generic_name_map = {
        { "_attn_qkv.", "_attn.qkv." }, { "_attn_proj.", "_attn.proj." },           { "mlp.fc1.", "mlp.0." },
        { "mlp.fc2.", "mlp.2." },       { ".modulation.linear.", ".modulation.lin." },
    };
    // The table replaces at most one prefix. What it writes holds none of the generic patterns, so
    // the second step does not rename that text again: "double_blocks.3.txt_mlp.fc2.bias" is
    // "double_blocks.3.txt_mlp.2.bias" after both. A new table value has to keep to this.
    hunyuan_name_table().apply(name);
    replace_with_name_map(name, generic_name_map);
    return name;
}
