// The PixArt family's fixtures: a tiny PixArt transformer under its
// checkpoints' names, the per-block and final modulation tables seeded as
// embeddings, the patch kernel in half precision as the files store it.
#include "halden_fixtures.h"

namespace dv_fixture {

std::vector<FixtureTensor> pixart_tensors(const PixArtFixture & f, const std::string & prefix) {
    std::vector<FixtureTensor> out;
    const std::string          p = prefix.empty() ? "" : prefix + ".";
    const int64_t              D = f.hidden_size;
    auto linear = [&](const std::string & name, int64_t in, int64_t o) {
        out.push_back({ p + name + ".weight", { in, o }, Fill::Weight, f.type });
        out.push_back({ p + name + ".bias", { o }, Fill::Bias });
    };
    out.push_back({ p + "x_embedder.proj.weight", { f.patch_size, f.patch_size, f.in_channels, D }, Fill::Fan,
                    DADE_TYPE_F16 });
    out.push_back({ p + "x_embedder.proj.bias", { D }, Fill::Bias });
    linear("t_embedder.mlp.0", 256, D);
    linear("t_embedder.mlp.2", D, D);
    linear("t_block.1", D, 6 * D);
    linear("y_embedder.y_proj.fc1", f.caption_channels, D);
    linear("y_embedder.y_proj.fc2", D, f.context_dim);
    for (int i = 0; i < f.depth; ++i) {
        const std::string b = "blocks." + std::to_string(i) + ".";
        out.push_back({ p + b + "scale_shift_table", { D, 6 }, Fill::Bias });
        linear(b + "attn.qkv", D, 3 * D);
        linear(b + "attn.proj", D, D);
        linear(b + "cross_attn.q_linear", D, D);
        linear(b + "cross_attn.kv_linear", f.context_dim, 2 * D);
        linear(b + "cross_attn.proj", D, D);
        linear(b + "mlp.fc1", D, f.mlp_hidden_size);
        linear(b + "mlp.fc2", f.mlp_hidden_size, D);
    }
    out.push_back({ p + "final_layer.scale_shift_table", { D, 2 }, Fill::Bias });
    linear("final_layer.linear", D, f.patch_size * f.patch_size * f.out_channels);
    return out;
}

} // namespace dv_fixture
