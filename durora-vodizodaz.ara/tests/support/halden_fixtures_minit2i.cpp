// The MiniT2I family's fixtures: a tiny MiniT2I network under its
// checkpoints' names (the two patch convolutions in half precision as the
// files store them, norms near one, the mask token seeded as an
// embedding); and the "minit2i" set, one single-file checkpoint: the
// network under "model.diffusion_model.model.net." and the "pixart" set's
// T5 under "text_encoders.t5xxl.transformer.".
#include "halden_fixtures.h"

#include "model/diffusion/minit2i/minit2i.h"

namespace dv_fixture {

// Lists the tensors of a small MiniT2I network and joins them with a T5 encoder in a single
// checkpoint file. The lambdas add the prefix themselves, so callers pass bare names, while the
// direct pushes for the mask token and the patch convolutions add it by hand. Text-only blocks
// come first, then the two-stream blocks, then the final layer. The set function appends the T5
// list to the network's list; distinct prefixes keep the two sets of names apart.
std::vector<FixtureTensor> minit2i_tensors(const MiniT2IFixture & f, const std::string & prefix) {
    std::vector<FixtureTensor> out;
    const std::string          p  = prefix.empty() ? "" : prefix + ".";
    const int64_t              D  = f.hidden_size, e = f.head_dim, he = f.heads * f.head_dim;
    // The ratio and the width formula come from the model's own header, so the matrices here
    // follow a change made there.
    const float                r  = MiniT2I::mlp_ratio_default();
    auto linear = [&](const std::string & name, int64_t in, int64_t o, bool bias) {
        out.push_back({ p + name + ".weight", { in, o }, Fill::Weight });
        if (bias) {
            out.push_back({ p + name + ".bias", { o }, Fill::Bias });
        }
    };
    auto norm = [&](const std::string & name, int64_t d) {
        out.push_back({ p + name + ".weight", { d }, Fill::NormOne });
    };
    auto mlp = [&](const std::string & name, int64_t d) {
        // Rounds the width up to a multiple of 8: a computed 170 becomes 177 / 8 = 22, times 8 =
        // 176. A width that is already a multiple stays as it is.
        const int64_t m = ((MiniT2I::mlp_width(d, r) + 7) / 8) * 8;
        linear(name + ".w1", d, m, false);
        linear(name + ".w3", d, m, false);
        linear(name + ".w2", m, d, false);
    };
    out.push_back({ p + "mask_token", { f.context_dim, 1, 1 }, Fill::Embedding });
    out.push_back({ p + "img_embedder.proj1.weight", { f.patch, f.patch, f.in_channels, f.bottleneck_dim }, Fill::Fan,
                    DADE_TYPE_F16 });
    out.push_back({ p + "img_embedder.proj2.weight", { 1, 1, f.bottleneck_dim, D }, Fill::Fan, DADE_TYPE_F16 });
    out.push_back({ p + "img_embedder.proj2.bias", { D }, Fill::Bias });
    linear("txt_embedder", f.context_dim, D, false);
    linear("t_embedder.mlp.0", 256, f.pooled_dim, true);
    linear("t_embedder.mlp.2", f.pooled_dim, f.pooled_dim, true);
    linear("pooled_embedder", f.context_dim, f.pooled_dim, false);
    for (int i = 0; i < f.txt_blocks; ++i) {
        const std::string b = "txt_preamble_blocks." + std::to_string(i) + ".";
        norm(b + "norm1", D);
        norm(b + "norm2", D);
        // The attention width he is heads times head_dim and need not equal D, which is why
        // attn_proj maps from he back to D.
        linear(b + "qkv", D, 3 * he, true);
        linear(b + "attn_proj", he, D, true);
        mlp(b + "mlp", D);
        norm(b + "q_norm", e);
        norm(b + "k_norm", e);
    }
    for (int i = 0; i < f.double_blocks; ++i) {
        const std::string b = "double_blocks." + std::to_string(i) + ".";
        // Image and text each get their own norms, projections and MLP, with the stream's name in
        // front of the tensor name.
        for (const char * s : { "img", "txt" }) {
            const std::string k = s;
            norm(b + k + "_norm1", D);
            norm(b + k + "_norm2", D);
            linear(b + k + "_qkv", D, 3 * he, true);
            linear(b + k + "_attn_proj", he, D, true);
            mlp(b + k + "_mlp", D);
        }
        // The query and key norms stand outside the stream loop: a block holds one pair, sized to
        // a single head.
        norm(b + "q_norm", e);
        norm(b + "k_norm", e);
    }
    norm("final_layer.norm_final", D);
    // One output token carries a whole patch: a patch of 2 with 4 channels would need 2 * 2 * 4 =
    // 16 values.
    linear("final_layer.linear", D, f.patch * f.patch * f.in_channels, true);
    return out;
}

std::vector<FixtureSet> minit2i_fixture_sets() {
    FixtureFile single;
    single.file_name = "minit2i.safetensors";
    single.tensors   = minit2i_tensors(MiniT2IFixture{}, "model.diffusion_model.model.net");
    // Uses the same T5 record as the PixArt set, so a change to that record alters this file as
    // well.
    const std::vector<FixtureTensor> t5 = t5_tensors(pixart_t5_fixture(), "text_encoders.t5xxl.transformer");
    single.tensors.insert(single.tensors.end(), t5.begin(), t5.end());
    single.seed = 99;
    return { { "minit2i", { single } } };
}

} // namespace dv_fixture
