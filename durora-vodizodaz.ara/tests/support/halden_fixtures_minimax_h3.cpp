// MiniMax-H3's transformer records in halden's fixture writer.
#include "halden_fixtures.h"

namespace dv_fixture {

// Weight shapes are { in, out }. Entries that name no fill or type take the defaults of
// `FixtureTensor`.
std::vector<FixtureTensor> minimax_h3_tensors(const MiniMaxH3Fixture & f, const std::string & prefix) {
    const std::string p = prefix.empty() ? "" : prefix + ".";
    const int64_t     h = f.hidden, hd = f.heads * f.head_dim;
    std::vector<FixtureTensor> out = {
        { p + "rope.inv_freq", { f.rope_freqs }, Fill::Scalar },
        { p + "adaln_t_table", { f.time_embed, f.grid }, Fill::Embedding },
        { p + "video_patch_proj.weight", { 96, h } },
        { p + "video_patch_proj.bias", { h }, Fill::Bias },
        { p + "audio_patch_proj.weight", { 32, h } },
        { p + "audio_patch_proj.bias", { h }, Fill::Bias },
        { p + "final_layer.norm.weight", { h }, Fill::NormOne },
        { p + "final_layer.adaln_proj.linear.weight", { f.time_embed, 2 * h } },
        { p + "final_layer.adaln_proj.linear.bias", { 2 * h }, Fill::Bias },
        { p + "final_layer.video_out.weight", { h, 96 } },
        { p + "final_layer.video_out.bias", { 96 }, Fill::Bias },
        { p + "final_layer.audio_out.weight", { h, 32 } },
        { p + "final_layer.audio_out.bias", { 32 }, Fill::Bias },
    };
    for (int32_t i = 0; i < f.blocks; ++i) {
        const std::string b = p + "blocks." + std::to_string(i) + ".";
        out.push_back({ b + "norm1.weight", { h }, Fill::NormOne });
        out.push_back({ b + "norm2.weight", { h }, Fill::NormOne });
        // Queries, keys and values are fused in one output of 3 * hd. hd need not equal h, as
        // out_proj maps back from hd to h.
        out.push_back({ b + "attn.qkv_proj.weight", { h, 3 * hd } });
        // Sized by one head, not by hd, so the norm applies after the split into heads.
        out.push_back({ b + "attn.q_norm.weight", { f.head_dim }, Fill::NormOne });
        out.push_back({ b + "attn.k_norm.weight", { f.head_dim }, Fill::NormOne });
        out.push_back({ b + "attn.out_proj.weight", { hd, h } });
        // fc1 gives twice the width that fc2 reads, so its two halves have to be combined into one
        // in between: with an ffn of 128, 256 values come out and 128 go in.
        out.push_back({ b + "mlp.fc1.weight", { h, 2 * f.ffn } });
        out.push_back({ b + "mlp.fc2.weight", { f.ffn, h } });
        // Reads a vector of `time_embed` values, the row width of adaln_t_table, and yields 18
        // vectors of width h per block, against two in the final layer. The token refiner's blocks
        // have the same tensors except this pair.
        out.push_back({ b + "adaln_proj.linear.weight", { f.time_embed, 18 * h } });
        out.push_back({ b + "adaln_proj.linear.bias", { 18 * h }, Fill::Bias });
    }
    return out;
}

std::vector<FixtureSet> minimax_h3_fixture_sets() {
    FixtureFile dit;
    dit.file_name = "minimax-h3-dit.safetensors";
    dit.tensors   = minimax_h3_tensors(MiniMaxH3Fixture{}, "model.diffusion_model");
    dit.seed      = 153;
    return { { "minimax-h3-dit", { dit } } };
}

} // namespace dv_fixture
