// The Qwen Image 2.1 transformer's records in halden's fixture writer.
#include "halden_fixtures.h"

namespace dv_fixture {

// Lists the tensors of a Qwen Image 2.1 transformer, weights only, with no bias anywhere, and
// offers one set holding just that network. The records outside the blocks form the initial list,
// and the loop then appends the blocks. One modulation matrix outside the blocks stands for them
// all, so a block holds only attention and MLP tensors. The record's gated flag picks between two
// layouts of the MLP.
std::vector<FixtureTensor> qwen_image_21_tensors(const QwenImage21Fixture & f, const std::string & prefix) {
    const std::string p = prefix.empty() ? "" : prefix + ".";
    const int64_t     h = f.hidden;
    std::vector<FixtureTensor> out = {
        { p + "time_text_embed.timestep_embedder.linear_1.weight", { 256, h } },
        { p + "time_text_embed.timestep_embedder.linear_2.weight", { h, h } },
        { p + "txt_in.text_norm.weight", { f.context }, Fill::NormZero },
        { p + "txt_in.in_layer.weight", { f.context, h } },
        { p + "txt_in.out_layer.weight", { h, h } },
        { p + "img_in.weight", { f.channels, h } },
        { p + "modulation.1.weight", { h, 4 * h } },
        { p + "norm_out.linear.weight", { h, h } },
        { p + "proj_out.weight", { h, f.channels } },
    };
    for (int32_t n = 0; n < f.layers; ++n) {
        const std::string b = p + "transformer_blocks." + std::to_string(n) + ".";
        for (const char * m : { "to_q", "to_k", "to_v", "to_out.0" }) {
            out.push_back({ b + "attn." + m + ".weight", { h, h } });
        }
        out.push_back({ b + "attn.norm_q.weight", { f.head_dim }, Fill::NormOne });
        out.push_back({ b + "attn.norm_k.weight", { f.head_dim }, Fill::NormOne });
        // Both layouts hold the same number of values: with an mlp of 128, gate_up is one matrix
        // with 256 outputs, the other form two matrices with 128 each. The out matrix reads mlp
        // inputs either way.
        if (f.gated) {
            out.push_back({ b + "img_mlp.gate_up.weight", { h, 2 * f.mlp } });
        } else {
            out.push_back({ b + "img_mlp.gate_layer.weight", { h, f.mlp } });
            out.push_back({ b + "img_mlp.proj.weight", { h, f.mlp } });
        }
        out.push_back({ b + "img_mlp.out.weight", { f.mlp, h } });
    }
    return out;
}

std::vector<FixtureSet> qwen_image_21_fixture_sets() {
    QwenImage21Fixture f;
    // The set is written in the fused gate_up layout; the split one is reached only by calling
    // qwen_image_21_tensors with the flag off.
    f.gated = true;
    FixtureFile dit;
    dit.file_name = "qwen-image-2.1-dit.safetensors";
    dit.tensors   = qwen_image_21_tensors(f, "model.diffusion_model");
    dit.seed      = 91;
    return { { "qwen-image-2.1-dit", { dit } } };
}

} // namespace dv_fixture
