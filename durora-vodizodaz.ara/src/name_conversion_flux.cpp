// Flux-style transformers stored in the diffusers layout under the runtime's
// double- and single-block names. Separate query, key and value projections
// (and a single block's MLP input projection) become the numbered parts of
// one fused tensor: the first part keeps the fused name, the following parts
// add ".1", ".2", ".3" after "weight" or "bias"; the model manager joins
// them. A few entries also rename query and key norms that are already in
// the runtime layout but say "weight" where the runtime says "scale".
#include "name_conversion.h"
#include "name_conversion_tables.h"

#include <string>

namespace flux_names {

constexpr int flux_double_blocks = 19;
constexpr int flux_single_blocks = 38;
constexpr int flux2_single_blocks = 48;

PrefixHashMap build_flux_map() {
    PrefixHashMap map;
    add_weight_and_bias(map, "time_embed.timestep_embedder.linear_1.", "time_in.in_layer.");
    add_weight_and_bias(map, "time_embed.timestep_embedder.linear_2.", "time_in.out_layer.");
    add_weight_and_bias(map, "time_text_embed.timestep_embedder.linear_1.", "time_in.in_layer.");
    add_weight_and_bias(map, "time_text_embed.timestep_embedder.linear_2.", "time_in.out_layer.");
    add_weight_and_bias(map, "time_text_embed.text_embedder.linear_1.", "vector_in.in_layer.");
    add_weight_and_bias(map, "time_text_embed.text_embedder.linear_2.", "vector_in.out_layer.");
    add_weight_and_bias(map, "time_text_embed.guidance_embedder.linear_1.", "guidance_in.in_layer.");
    add_weight_and_bias(map, "time_text_embed.guidance_embedder.linear_2.", "guidance_in.out_layer.");
    add_weight_and_bias(map, "context_embedder.", "txt_in.");
    add_weight_and_bias(map, "x_embedder.", "img_in.");
    add_weight_and_bias(map, "proj_out.", "final_layer.linear.");
    add_weight_and_bias(map, "norm_out.linear.", "final_layer.adaLN_modulation.1.");
    // Flux.2: one time (and guidance) embedder, the modulations the stream
    // blocks share
    add_weight_and_bias(map, "time_guidance_embed.timestep_embedder.linear_1.", "time_in.in_layer.");
    add_weight_and_bias(map, "time_guidance_embed.timestep_embedder.linear_2.", "time_in.out_layer.");
    add_weight_and_bias(map, "time_guidance_embed.guidance_embedder.linear_1.", "guidance_in.in_layer.");
    add_weight_and_bias(map, "time_guidance_embed.guidance_embedder.linear_2.", "guidance_in.out_layer.");
    for (const char * m : { "double_stream_modulation_img.", "double_stream_modulation_txt.", "single_stream_modulation." }) {
        add_weight_and_bias(map, std::string(m) + "linear.", std::string(m) + "lin.");
    }

    for (int i = 0; i < flux_double_blocks; ++i) {
        const std::string k = "transformer_blocks." + std::to_string(i) + ".";
        const std::string v = "double_blocks." + std::to_string(i) + ".";
        add_weight_and_bias(map, k + "norm1.linear.", v + "img_mod.lin.");
        add_weight_and_bias(map, k + "norm1_context.linear.", v + "txt_mod.lin.");
        add_weight_and_bias(map, k + "attn.to_q.", v + "img_attn.qkv.");
        add_weight_and_bias(map, k + "attn.to_k.", v + "img_attn.qkv.", ".1");
        add_weight_and_bias(map, k + "attn.to_v.", v + "img_attn.qkv.", ".2");
        add_weight_and_bias(map, k + "attn.add_q_proj.", v + "txt_attn.qkv.");
        add_weight_and_bias(map, k + "attn.add_k_proj.", v + "txt_attn.qkv.", ".1");
        add_weight_and_bias(map, k + "attn.add_v_proj.", v + "txt_attn.qkv.", ".2");
        map.emplace(k + "attn.norm_q.weight", v + "img_attn.norm.query_norm.scale");
        map.emplace(k + "attn.norm_k.weight", v + "img_attn.norm.key_norm.scale");
        map.emplace(k + "attn.norm_added_q.weight", v + "txt_attn.norm.query_norm.scale");
        map.emplace(k + "attn.norm_added_k.weight", v + "txt_attn.norm.key_norm.scale");
        add_weight_and_bias(map, k + "ff.net.0.proj.", v + "img_mlp.0.");
        add_weight_and_bias(map, k + "ff.net.2.", v + "img_mlp.2.");
        add_weight_and_bias(map, k + "ff_context.net.0.proj.", v + "txt_mlp.0.");
        add_weight_and_bias(map, k + "ff_context.net.2.", v + "txt_mlp.2.");
        add_weight_and_bias(map, k + "attn.to_out.0.", v + "img_attn.proj.");
        add_weight_and_bias(map, k + "attn.to_add_out.", v + "txt_attn.proj.");
        // Flux.2's gated feed-forward: gate and value rows in one input
        // projection, in the runtime's order
        add_weight_and_bias(map, k + "ff.linear_in.", v + "img_mlp.0.");
        add_weight_and_bias(map, k + "ff.linear_out.", v + "img_mlp.2.");
        add_weight_and_bias(map, k + "ff_context.linear_in.", v + "txt_mlp.0.");
        add_weight_and_bias(map, k + "ff_context.linear_out.", v + "txt_mlp.2.");
        for (const char * norm : { "img_attn.norm.query_norm.", "img_attn.norm.key_norm.", "txt_attn.norm.query_norm.",
                                   "txt_attn.norm.key_norm." }) {
            map.emplace(v + norm + "weight", v + norm + "scale");
        }
    }

    for (int i = 0; i < flux2_single_blocks; ++i) {
        // Flux.2's single blocks (48 in the largest model) store the fused
        // projections the runtime holds, query, key, value and the gated
        // MLP input in the runtime's order
        const std::string k = "single_transformer_blocks." + std::to_string(i) + ".";
        const std::string v = "single_blocks." + std::to_string(i) + ".";
        add_weight_and_bias(map, k + "attn.to_qkv_mlp_proj.", v + "linear1.");
        add_weight_and_bias(map, k + "attn.to_out.", v + "linear2.");
        if (i >= flux_single_blocks) {
            map.emplace(k + "attn.norm_q.weight", v + "norm.query_norm.scale");
            map.emplace(k + "attn.norm_k.weight", v + "norm.key_norm.scale");
        }
    }

    for (int i = 0; i < flux_single_blocks; ++i) {
        const std::string k = "single_transformer_blocks." + std::to_string(i) + ".";
        const std::string v = "single_blocks." + std::to_string(i) + ".";
        add_weight_and_bias(map, k + "norm.linear.", v + "modulation.lin.");
        add_weight_and_bias(map, k + "attn.to_q.", v + "linear1.");
        add_weight_and_bias(map, k + "attn.to_k.", v + "linear1.", ".1");
        add_weight_and_bias(map, k + "attn.to_v.", v + "linear1.", ".2");
        add_weight_and_bias(map, k + "proj_mlp.", v + "linear1.", ".3");
        map.emplace(k + "attn.norm_q.weight", v + "norm.query_norm.scale");
        map.emplace(k + "attn.norm_k.weight", v + "norm.key_norm.scale");
        add_weight_and_bias(map, k + "proj_out.", v + "linear2.");
        for (const char * norm : { "norm.query_norm.", "norm.key_norm." }) {
            map.emplace(v + norm + "weight", v + norm + "scale");
        }
    }
    return map;
}

}  // namespace flux_names

const PrefixTable & flux_name_table() {
    static const PrefixTable table(flux_names::build_flux_map());
    return table;
}

std::string convert_diffusers_dit_to_original_flux(std::string name) {
    flux_name_table().apply(name);
    return name;
}
