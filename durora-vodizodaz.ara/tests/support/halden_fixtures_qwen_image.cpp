// The Qwen Image transformer's records in halden's fixture writer.
#include "halden_fixtures.h"

namespace dv_fixture {

// Lists the tensors of a Qwen Image transformer from one record: timestep and input embedders, the
// two-stream blocks, then the output layers. Unlike a helper that adds the prefix itself, the
// lambda here expects full names, so each call passes p or the block name b, which already holds
// it.
std::vector<FixtureTensor> qwen_image_tensors(const QwenImageFixture & f, const std::string & prefix) {
    const std::string p = prefix.empty() ? "" : prefix + ".";
    const int64_t     C = f.hidden;
    std::vector<FixtureTensor> out;
    auto linear = [&](const std::string & name, int64_t in, int64_t n) {
        out.push_back({ name + ".weight", { in, n } });
        out.push_back({ name + ".bias", { n }, Fill::Bias });
    };
    linear(p + "time_text_embed.timestep_embedder.linear_1", 256, C);
    linear(p + "time_text_embed.timestep_embedder.linear_2", C, C);
    // Only the layered variant has this table of two C-wide rows.
    if (f.layered) {
        out.push_back({ p + "time_text_embed.addition_t_embedding.weight", { C, 2 }, Fill::Embedding });
    }
    out.push_back({ p + "txt_norm.weight", { f.context }, Fill::NormOne });
    linear(p + "img_in", f.in, C);
    linear(p + "txt_in", f.context, C);
    for (int32_t i = 0; i < f.layers; ++i) {
        const std::string b = p + "transformer_blocks." + std::to_string(i) + ".";
        for (const char * s : { "img", "txt" }) {
            linear(b + s + "_mod.1", C, 6 * C);
            linear(b + s + "_mlp.net.0.proj", C, 4 * C);
            linear(b + s + "_mlp.net.2", 4 * C, C);
        }
        // The plain names and the add_ names are the projections of the two streams, which attend
        // jointly; each is a full C by C matrix with a bias.
        for (const char * m : { "to_q", "to_k", "to_v", "add_q_proj", "add_k_proj", "add_v_proj" }) {
            linear(b + "attn." + m, C, C);
        }
        for (const char * m : { "norm_q", "norm_k", "norm_added_q", "norm_added_k" }) {
            out.push_back({ b + "attn." + m + ".weight", { f.head_dim }, Fill::NormOne });
        }
        linear(b + "attn.to_out.0", C, C);
        linear(b + "attn.to_add_out", C, C);
    }
    linear(p + "norm_out.linear", C, 2 * C);
    // The cast comes first so that the whole product is computed in 64 bits; a patch of 2 with 16
    // output channels gives 64.
    linear(p + "proj_out", C, int64_t(f.patch) * f.patch * f.out);
    return out;
}

} // namespace dv_fixture
