// PixArt transformers stored in the diffusers layout under the runtime
// PixArt names. Block names are parsed (the index text is copied, not read
// as a number) and the rest goes through per-block lists: the self-attention
// qkv is fused from query, key and value, the cross-attention kv_linear
// from key and value; key and value parts match only as whole components.
#include "name_conversion.h"

#include "core/util.h"

#include <string>

std::string convert_diffusers_dit_to_original_pixart(std::string name) {
    static const NameMap prefix_map = {
        { "pos_embed.proj.", "x_embedder.proj." },
        { "adaln_single.emb.timestep_embedder.linear_1.", "t_embedder.mlp.0." },
        { "adaln_single.emb.timestep_embedder.linear_2.", "t_embedder.mlp.2." },
        { "adaln_single.emb.resolution_embedder.linear_1.", "csize_embedder.mlp.0." },
        { "adaln_single.emb.resolution_embedder.linear_2.", "csize_embedder.mlp.2." },
        { "adaln_single.emb.aspect_ratio_embedder.linear_1.", "ar_embedder.mlp.0." },
        { "adaln_single.emb.aspect_ratio_embedder.linear_2.", "ar_embedder.mlp.2." },
        { "adaln_single.linear.", "t_block.1." },
        { "caption_projection.linear_1.", "y_embedder.y_proj.fc1." },
        { "caption_projection.linear_2.", "y_embedder.y_proj.fc2." },
        { "proj_out.", "final_layer.linear." },
    };
    for (const auto & [from, to] : prefix_map) {
        if (starts_with(name, from)) {
            return to + name.substr(from.size());
        }
    }
    if (name == "scale_shift_table") {
        return "final_layer.scale_shift_table";
    }
    const std::string blocks = "transformer_blocks.";
    if (!starts_with(name, blocks)) {
        return name;
    }
    const size_t dot = name.find('.', blocks.size());
    if (dot == std::string::npos) {
        return name;
    }
    const std::string block = "blocks." + name.substr(blocks.size(), dot - blocks.size()) + ".";
    const std::string rest  = name.substr(dot + 1);

    static const NameMap block_map = {
        { "attn1.to_q.", "attn.qkv." },       { "attn1.to_out.0.", "attn.proj." },
        { "attn2.to_q.", "cross_attn.q_linear." }, { "attn2.to_k.", "cross_attn.kv_linear." },
        { "attn2.to_out.0.", "cross_attn.proj." }, { "ff.net.0.proj.", "mlp.fc1." },
        { "ff.net.2.", "mlp.fc2." },
    };
    for (const auto & [from, to] : block_map) {
        if (starts_with(rest, from)) {
            return block + to + rest.substr(from.size());
        }
    }
    static const NameMap part_map = {
        { "attn1.to_k.weight", "attn.qkv.weight.1" },
        { "attn1.to_k.bias", "attn.qkv.bias.1" },
        { "attn1.to_v.weight", "attn.qkv.weight.2" },
        { "attn1.to_v.bias", "attn.qkv.bias.2" },
        { "attn2.to_v.weight", "cross_attn.kv_linear.weight.1" },
        { "attn2.to_v.bias", "cross_attn.kv_linear.bias.1" },
    };
    for (const auto & [from, to] : part_map) {
        if (rest == from || starts_with(rest, from + ".")) {
            return block + to + rest.substr(from.size());
        }
    }
    return block + rest;
}
