// SD3 transformers (MMDiT) stored in the diffusers layout under the joint-
// block names of the runtime. Query, key and value keep separate tensors:
// the query takes the plain "qkv" name, the key and value add ".1" and ".2"
// behind "weight" or "bias", for the image stream, the text stream and the
// second attention layer alike.
#include "name_conversion.h"
#include "name_conversion_tables.h"

#include <string>

namespace sd3_names {

constexpr int sd3_blocks = 38;

PrefixHashMap build_sd3_map() {
    PrefixHashMap map;
    add_weight_and_bias(map, "time_text_embed.timestep_embedder.linear_1.", "t_embedder.mlp.0.");
    add_weight_and_bias(map, "time_text_embed.timestep_embedder.linear_2.", "t_embedder.mlp.2.");
    add_weight_and_bias(map, "time_text_embed.text_embedder.linear_1.", "y_embedder.mlp.0.");
    add_weight_and_bias(map, "time_text_embed.text_embedder.linear_2.", "y_embedder.mlp.2.");
    map.emplace("pos_embed.pos_embed", "pos_embed");
    add_weight_and_bias(map, "pos_embed.proj.", "x_embedder.proj.");

    for (int i = 0; i < sd3_blocks; ++i) {
        const std::string k = "transformer_blocks." + std::to_string(i) + ".";
        const std::string v = "joint_blocks." + std::to_string(i) + ".";
        add_weight_and_bias(map, k + "norm1.linear.", v + "x_block.adaLN_modulation.1.");
        add_weight_and_bias(map, k + "norm1_context.linear.", v + "context_block.adaLN_modulation.1.");
        for (const std::string attn : { "attn", "attn2" }) {
            add_weight_and_bias(map, k + attn + ".to_q.", v + "x_block." + attn + ".qkv.");
            add_weight_and_bias(map, k + attn + ".to_k.", v + "x_block." + attn + ".qkv.", ".1");
            add_weight_and_bias(map, k + attn + ".to_v.", v + "x_block." + attn + ".qkv.", ".2");
            add_weight_and_bias(map, k + attn + ".add_q_proj.", v + "context_block." + attn + ".qkv.");
            add_weight_and_bias(map, k + attn + ".add_k_proj.", v + "context_block." + attn + ".qkv.", ".1");
            add_weight_and_bias(map, k + attn + ".add_v_proj.", v + "context_block." + attn + ".qkv.", ".2");
            map.emplace(k + attn + ".norm_q.weight", v + "x_block." + attn + ".ln_q.weight");
            map.emplace(k + attn + ".norm_k.weight", v + "x_block." + attn + ".ln_k.weight");
            add_weight_and_bias(map, k + attn + ".to_out.0.", v + "x_block." + attn + ".proj.");
            add_weight_and_bias(map, k + attn + ".to_add_out.", v + "context_block." + attn + ".proj.");
        }
        // Only the first attention layer normalises the text stream.
        map.emplace(k + "attn.norm_added_q.weight", v + "context_block.attn.ln_q.weight");
        map.emplace(k + "attn.norm_added_k.weight", v + "context_block.attn.ln_k.weight");
        add_weight_and_bias(map, k + "ff.net.0.proj.", v + "x_block.mlp.fc1.");
        add_weight_and_bias(map, k + "ff.net.2.", v + "x_block.mlp.fc2.");
        add_weight_and_bias(map, k + "ff_context.net.0.proj.", v + "context_block.mlp.fc1.");
        add_weight_and_bias(map, k + "ff_context.net.2.", v + "context_block.mlp.fc2.");
    }

    add_weight_and_bias(map, "proj_out.", "final_layer.linear.");
    add_weight_and_bias(map, "norm_out.linear.", "final_layer.adaLN_modulation.1.");
    return map;
}

}  // namespace sd3_names

const PrefixTable & sd3_name_table() {
    static const PrefixTable table(sd3_names::build_sd3_map());
    return table;
}

std::string convert_diffusers_dit_to_original_sd3(std::string name) {
    sd3_name_table().apply(name);
    return name;
}
