// PixelDiT's fixtures: the tensors of a PixelDiT of the record's widths
// under the family's names, and the "pixeldit-mini" set, a miniature whose
// widths no detection gives (the model's widths are fixed; it is built over
// an explicit configuration).
#include "halden_fixtures.h"

namespace dv_fixture {

// Lists the tensors of a PixelDiT with its low-resolution branch, sized from one record, and packs
// the default record into a one-file set. The helpers add the prefix to the bare names they get;
// records pushed directly must add it themselves. The order runs from the embedders through the
// two-stream patch blocks and the pixel blocks to the final layer, then the lq_proj branch with
// its gates. The number of gates follows from the number of patch blocks.
std::vector<FixtureTensor> pixeldit_tensors(const PixelDiTFixture & f, const std::string & prefix) {
    std::vector<FixtureTensor> out;
    const std::string          p = prefix.empty() ? "" : prefix + ".";
    auto linear = [&](const std::string & name, int64_t in, int64_t o, bool bias) {
        out.push_back({ p + name + ".weight", { in, o }, Fill::Weight });
        if (bias) {
            out.push_back({ p + name + ".bias", { o }, Fill::Bias });
        }
    };
    auto norm = [&](const std::string & name, int64_t n) { out.push_back({ p + name + ".weight", { n }, Fill::NormOne }); };
    auto conv = [&](const std::string & name, int64_t in, int64_t o) {
        out.push_back({ p + name + ".weight", { 3, 3, in, o }, Fill::Fan });
        out.push_back({ p + name + ".bias", { o }, Fill::Bias });
    };
    // A gate reads two hidden-wide inputs side by side and gives either one value or one per
    // hidden channel, depending on scalar_gate. It always has a single log_alpha.
    auto gate = [&](const std::string & name) {
        linear(name + ".content_proj", 2 * f.hidden, f.scalar_gate ? 1 : f.hidden, true);
        out.push_back({ p + name + ".log_alpha", { 1 }, Fill::Scalar });
    };
    // hd is an integer division, so hidden must be a multiple of heads; with 64 and 4 it is 16,
    // while 66 and 4 would also give 16 and no longer add up.
    const int64_t h = f.hidden, D = f.pixel_dim, pp = f.patch_size * f.patch_size, hd = h / f.heads;
    out.push_back({ p + "y_pos_embedding", { h, f.max_text_tokens, 1 }, Fill::Embedding });
    linear("pixel_embedder.proj", f.in_channels, D, true);
    linear("s_embedder.proj", f.in_channels * pp, h, true);
    linear("t_embedder.mlp.0", 256, h, true);
    linear("t_embedder.mlp.2", h, h, true);
    linear("y_embedder.proj", f.context_dim, h, true);
    norm("y_embedder.norm", h);
    for (int i = 0; i < f.patch_depth; ++i) {
        const std::string b = "patch_blocks." + std::to_string(i) + ".";
        // Both streams have their own projections, norms and MLP. The stream letter sits at a
        // different place in each name, for instance attn.qkv_x, norm_x1 and mlp_x.w1.
        for (const char * s : { "x", "y" }) {
            linear(b + "attn.qkv_" + s, h, 3 * h, false);
            norm(b + "attn.q_norm_" + s, hd);
            norm(b + "attn.k_norm_" + s, hd);
            linear(b + "attn.proj_" + s, h, h, true);
            norm(b + "norm_" + s + "1", h);
            norm(b + "norm_" + s + "2", h);
            linear(b + "mlp_" + s + ".w1", h, f.patch_mlp, false);
            linear(b + "mlp_" + s + ".w2", f.patch_mlp, h, false);
            linear(b + "mlp_" + s + ".w3", h, f.patch_mlp, false);
        }
        linear(b + "adaLN_modulation_img.0", h, 6 * h, true);
        linear(b + "adaLN_modulation_txt.0", h, 6 * h, true);
    }
    for (int i = 0; i < f.pixel_depth; ++i) {
        const std::string b = "pixel_blocks." + std::to_string(i) + ".";
        // Attention works on whole patches, so all pixels of a patch are flattened into one input:
        // a patch of 4 with pixel_dim 8 gives 16 * 8 = 128. expand_from_attn undoes this.
        linear(b + "compress_to_attn", pp * D, f.pixel_attn_dim, true);
        linear(b + "expand_from_attn", f.pixel_attn_dim, pp * D, true);
        norm(b + "norm1", D);
        norm(b + "norm2", D);
        linear(b + "attn.qkv", f.pixel_attn_dim, 3 * f.pixel_attn_dim, false);
        norm(b + "attn.q_norm", f.pixel_attn_dim / f.pixel_attn_heads);
        norm(b + "attn.k_norm", f.pixel_attn_dim / f.pixel_attn_heads);
        linear(b + "attn.proj", f.pixel_attn_dim, f.pixel_attn_dim, true);
        linear(b + "mlp.fc1", D, 4 * D, true);
        linear(b + "mlp.fc2", 4 * D, D, true);
        // Modulation is per pixel and not per patch: six values for each of the D channels of each
        // of the pp pixels.
        linear(b + "adaLN_modulation.0", h, 6 * pp * D, true);
    }
    norm("final_layer.norm", D);
    linear("final_layer.linear", D, f.in_channels, true);
    const int64_t Ch = f.lq_hidden;
    conv("lq_proj.latent_proj.0", f.lq_channels, Ch);
    conv("lq_proj.latent_proj.2", Ch, Ch);
    for (int i = 0; i < f.lq_res_blocks; ++i) {
        // The residual blocks continue the numbering of the sequence after the convolutions at 0
        // and 2, so the first is latent_proj.3. Inside a block the norms are at 0 and 3 and the
        // convolutions at 2 and 5.
        const std::string b = "lq_proj.latent_proj." + std::to_string(3 + i) + ".block.";
        for (const char * g : { "0", "3" }) {
            // Pushed directly because the norm helper writes no bias and these norms need one.
            out.push_back({ p + b + g + ".weight", { Ch }, Fill::NormOne });
            out.push_back({ p + b + g + ".bias", { Ch }, Fill::Bias });
        }
        conv(b + "2", Ch, Ch);
        conv(b + "5", Ch, Ch);
    }
    // Rounds up, so a last incomplete interval still gets a gate: 7 blocks at an interval of 2
    // give (7 + 1) / 2 = 4. lq_interval must not be zero.
    const int gates = (f.patch_depth + f.lq_interval - 1) / f.lq_interval;
    for (int i = 0; i < gates; ++i) {
        linear("lq_proj.output_heads." + std::to_string(i), Ch, h, true);
        gate("lq_proj.gate_modules." + std::to_string(i));
    }
    if (f.pit_head) {
        linear("lq_proj.pit_head", Ch, h, true);
        // This gate's name lies outside lq_proj, although the head that goes with it lies inside.
        gate("pit_lq_gate");
    }
    return out;
}

std::vector<FixtureSet> pixeldit_fixture_sets() {
    FixtureFile mini;
    mini.file_name = "pixeldit-mini.safetensors";
    mini.tensors   = pixeldit_tensors(PixelDiTFixture{}, "model.diffusion_model.net");
    mini.seed      = 61;
    return { { "pixeldit-mini", { mini } } };
}

} // namespace dv_fixture
