// The SD3 family's fixtures: a tiny MMDiT (or MMDiT-X) as its checkpoints
// store it, and the "sd3" set, one single-file checkpoint as SD3's files
// hold every part: the transformer under "model.diffusion_model.", CLIP-L
// at its fixed size under "text_encoders.clip_l.transformer.text_model."
// (CLIP-G and T5 absent) and the 16-channel KL autoencoder with a decoder
// of width 32 under "first_stage_model.".
#include "halden_fixtures.h"

namespace dv_fixture {

std::vector<FixtureTensor> mmdit_tensors(const MMDiTFixture & f, const std::string & prefix) {
    std::vector<FixtureTensor> out;
    const std::string          p = prefix.empty() ? "" : prefix + ".";
    const int64_t              h = f.hidden_size;
    auto linear = [&](const std::string & name, int64_t in, int64_t o, dade_type type) {
        out.push_back({ p + name + ".weight", { in, o }, Fill::Weight, type });
        out.push_back({ p + name + ".bias", { o }, Fill::Bias });
    };
    const int64_t pp = int64_t(f.patch_size) * f.patch_size;
    out.push_back({ p + "pos_embed", { h, f.pos_embed_max_size * f.pos_embed_max_size, 1 }, Fill::Embedding });
    out.push_back({ p + "x_embedder.proj.weight", { f.patch_size, f.patch_size, f.in_channels, h }, Fill::Fan });
    out.push_back({ p + "x_embedder.proj.bias", { h }, Fill::Bias });
    linear("t_embedder.mlp.0", 256, h, DADE_TYPE_F32);
    linear("t_embedder.mlp.2", h, h, DADE_TYPE_F32);
    linear("y_embedder.mlp.0", f.adm_in_channels, h, DADE_TYPE_F32);
    linear("y_embedder.mlp.2", h, h, DADE_TYPE_F32);
    linear("context_embedder", f.context_size, h, DADE_TYPE_F32);
    const int64_t D = h / f.num_layers;
    for (int i = 0; i < f.num_layers; ++i) {
        for (const char * stream : { "context_block", "x_block" }) {
            const std::string b        = "joint_blocks." + std::to_string(i) + "." + stream + ".";
            const bool        image    = std::string(stream) == "x_block";
            const bool        pre_only = !image && i == f.num_layers - 1;
            const bool        second   = image && i < f.num_mmdit_x_layers;
            auto attention = [&](const std::string & a, bool proj) {
                linear(b + a + ".qkv", h, 3 * h, f.type);
                if (proj) {
                    linear(b + a + ".proj", h, h, f.type);
                }
                if (!f.qk_norm.empty()) {
                    for (const char * n : { ".ln_q", ".ln_k" }) {
                        out.push_back({ p + b + a + n + ".weight", { D }, Fill::NormOne });
                        if (f.qk_norm == "ln") {
                            out.push_back({ p + b + a + n + ".bias", { D }, Fill::Bias });
                        }
                    }
                }
            };
            attention("attn", !pre_only);
            if (second) {
                attention("attn2", true);
            }
            if (!pre_only) {
                linear(b + "mlp.fc1", h, 4 * h, f.type);
                linear(b + "mlp.fc2", 4 * h, h, f.type);
            }
            linear(b + "adaLN_modulation.1", h, h * (second ? 9 : (pre_only ? 2 : 6)), f.type);
        }
    }
    linear("final_layer.linear", h, pp * f.out_channels, DADE_TYPE_F32);
    linear("final_layer.adaLN_modulation.1", h, 2 * h, f.type);
    return out;
}

MMDiTFixture sd3_mmdit_fixture() {
    MMDiTFixture f;
    f.hidden_size        = 192;
    f.context_size       = 4096;
    f.adm_in_channels    = 2048;
    f.pos_embed_max_size = 8;
    f.type               = DADE_TYPE_F16;
    return f;
}

std::vector<FixtureSet> sd3_fixture_sets() {
    FixtureFile single;
    single.file_name = "sd3.safetensors";
    single.tensors   = mmdit_tensors(sd3_mmdit_fixture(), "model.diffusion_model");
    const std::vector<FixtureTensor> clip =
        clip_text_tensors(full_clip_l_fixture(), "text_encoders.clip_l.transformer.text_model");
    single.tensors.insert(single.tensors.end(), clip.begin(), clip.end());
    const std::vector<FixtureTensor> vae = kl_tensors(KLFixture{ "sd3", 32, true, false }, "first_stage_model");
    single.tensors.insert(single.tensors.end(), vae.begin(), vae.end());
    single.seed        = 93;
    single.config_json = clip_fixture_json(full_clip_l_fixture(), "text_encoders.clip_l.transformer.text_model");
    return { { "sd3", { single } } };
}

} // namespace dv_fixture
