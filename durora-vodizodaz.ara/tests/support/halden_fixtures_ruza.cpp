// The Ruza records of halden's fixture writer: the tiny transformer,
// hand-listed (a block list with gaps leaves the missing blocks out).
#include "halden_fixtures.h"

#include <string>
#include <vector>

namespace dv_fixture {

std::vector<FixtureTensor> ruza_tensors(const RuzaFixture & f, const std::string & prefix) {
    std::vector<FixtureTensor> out;
    const std::string          p  = prefix.empty() ? "" : prefix + ".";
    const int64_t              hd = 64, D = f.heads * hd, text = 2880, ffn = D / 3 * 8;
    auto linear = [&](const std::string & name, int64_t in, int64_t o, bool bias) {
        out.push_back({ p + name + ".weight", { in, o }, Fill::Weight });
        if (bias) {
            out.push_back({ p + name + ".bias", { o }, Fill::Bias });
        }
    };
    auto norm = [&](const std::string & name, int64_t width) {
        out.push_back({ p + name + ".weight", { width }, Fill::NormOne });
    };
    linear("time_text_embed.timestep_embedder.linear_1", 256, D, true);
    linear("time_text_embed.timestep_embedder.linear_2", D, D, true);
    linear("img_in", f.channels, D, true);
    linear("txt_in", text * f.text_layers, D, true);
    for (int64_t i = 0; i < f.text_layers; ++i) {
        norm("txt_norm." + std::to_string(i), text);
    }
    std::vector<int64_t> blocks = f.block_list;
    if (blocks.empty()) {
        for (int64_t i = 0; i < f.blocks; ++i) {
            blocks.push_back(i);
        }
    }
    for (int64_t i : blocks) {
        const std::string b = "transformer_blocks." + std::to_string(i) + ".";
        linear(b + "img_mod.1", D, 6 * D, true);
        linear(b + "txt_mod.1", D, 6 * D, true);
        for (const char * n : { "img_norm1", "img_norm2", "txt_norm1", "txt_norm2" }) {
            norm(b + n, D);
        }
        for (const char * s : { "img_mlp.", "txt_mlp." }) {
            linear(b + s + "w1", D, ffn, false);
            linear(b + s + "w2", ffn, D, false);
            linear(b + s + "w3", D, ffn, false);
        }
        linear(b + "attn.img_qkv", D, 3 * D, true);
        linear(b + "attn.txt_qkv", D, 3 * D, true);
        for (const char * n : { "attn.norm_q", "attn.norm_k", "attn.norm_added_q", "attn.norm_added_k" }) {
            norm(b + n, hd);
        }
        linear(b + "attn.to_out.0", D, D, true);
        linear(b + "attn.to_add_out", D, D, true);
    }
    linear("norm_out.linear", D, 2 * D, true);
    linear("proj_out", D, 4 * f.out_channels, true);
    return out;
}

} // namespace dv_fixture
