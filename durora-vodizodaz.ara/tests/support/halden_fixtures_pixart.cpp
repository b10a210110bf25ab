// The PixArt family's fixtures: a tiny PixArt transformer under its
// checkpoints' names, the per-block and final modulation tables seeded
// small, the patch kernel in half precision as the files store it; and the
// "pixart" set, one single-file checkpoint: the transformer under
// "model.diffusion_model.", a two-layer T5 of width 64 (heads of 64, every
// id of the T5 vocabulary) under "text_encoders.t5xxl.transformer." and
// the SDXL-layout KL autoencoder (decoder width 32) under
// "first_stage_model.".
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

T5Fixture pixart_t5_fixture() {
    T5Fixture f;
    f.num_layers = 2;
    f.vocab_size = 32128;  // every id of the compiled-in T5 vocabulary
    return f;
}

std::vector<FixtureSet> pixart_fixture_sets() {
    FixtureFile single;
    single.file_name = "pixart.safetensors";
    single.tensors   = pixart_tensors(PixArtFixture{}, "model.diffusion_model");
    const std::vector<FixtureTensor> t5 = t5_tensors(pixart_t5_fixture(), "text_encoders.t5xxl.transformer");
    single.tensors.insert(single.tensors.end(), t5.begin(), t5.end());
    const std::vector<FixtureTensor> vae = kl_tensors(KLFixture{ "sd1", 32, true, false }, "first_stage_model");
    single.tensors.insert(single.tensors.end(), vae.begin(), vae.end());
    single.seed = 97;
    return { { "pixart", { single } } };
}

} // namespace dv_fixture
