// The Ideogram 4 records of halden's fixture writer: a miniature of the
// family's transformer (its widths given by the record, as a configuration
// builds it), with or without the unconditional model of the same shape,
// and the "ideogram4-mini" set.
#include "halden_fixtures.h"

#include <string>
#include <vector>

namespace dv_fixture {

// Lists a small Ideogram 4 transformer, describes it in JSON and packs it into one set. The tensor
// listing depends only on the record and a prefix, so the set function calls it twice, for the
// conditional and the unconditional model, and joins both results in a single file. One JSON text
// serves both, as they share the record.
std::vector<FixtureTensor> ideogram4_tensors(const Ideogram4Fixture & f, const std::string & prefix) {
    std::vector<FixtureTensor> out;
    const std::string          p = prefix.empty() ? "" : prefix + ".";
    // Four latent channels' worth per token, as for a 2 x 2 patch: 32 autoencoder channels give
    // 128. The same C is the input of input_proj and the output of the final layer.
    const int64_t              E = f.emb_dim, A = f.adaln_dim, C = f.ae_channels * 4;
    auto linear = [&](const std::string & name, int64_t in, int64_t o, bool bias) {
        out.push_back({ p + name + ".weight", { in, o }, Fill::Weight });
        if (bias) {
            out.push_back({ p + name + ".bias", { o }, Fill::Bias });
        }
    };
    auto norm = [&](const std::string & name, int64_t n) { out.push_back({ p + name + ".weight", { n }, Fill::NormOne }); };
    linear("input_proj", C, E, true);
    // Norm and projection work on the same joined text features, so their widths have to change
    // together.
    norm("llm_cond_norm", 13 * f.llm_width);
    linear("llm_cond_proj", 13 * f.llm_width, E, true);
    linear("t_embedding.mlp_in", E, E, true);
    linear("t_embedding.mlp_out", E, E, true);
    linear("adaln_proj", E, A, true);
    // A table of two rows, each E wide.
    out.push_back({ p + "embed_image_indicator.weight", { E, 2 }, Fill::Embedding });
    for (int64_t i = 0; i < f.layers; ++i) {
        const std::string b = "layers." + std::to_string(i);
        linear(b + ".attention.qkv", E, 3 * E, false);
        // The norms act on one head, so emb_dim should be a multiple of heads.
        norm(b + ".attention.norm_q", E / f.heads);
        norm(b + ".attention.norm_k", E / f.heads);
        linear(b + ".attention.o", E, E, false);
        // w1 and w3 both widen and w2 leads back, the usual gated feed-forward; w1 and w3 must
        // therefore have equal shapes.
        linear(b + ".feed_forward.w1", E, f.intermediate, false);
        linear(b + ".feed_forward.w2", f.intermediate, E, false);
        linear(b + ".feed_forward.w3", E, f.intermediate, false);
        for (const char * n : { ".attention_norm1", ".ffn_norm1", ".attention_norm2", ".ffn_norm2" }) {
            norm(b + n, E);
        }
        // Every block has its own projection from the small A-wide vector to four E-wide ones,
        // while the final layer needs just one.
        linear(b + ".adaln_modulation", A, 4 * E, true);
    }
    linear("final_layer.linear", E, C, true);
    linear("final_layer.adaln_modulation", A, E, true);
    return out;
}

// Holds the numbers that fix the shapes, so it must be made from the same record as the tensors.
std::string ideogram4_fixture_json(const Ideogram4Fixture & f) {
    auto n = [](int64_t v) { return std::to_string(v); };
    return "{\"emb_dim\": " + n(f.emb_dim) + ", \"heads\": " + n(f.heads) + ", \"intermediate\": " +
           n(f.intermediate) + ", \"adaln_dim\": " + n(f.adaln_dim) + ", \"llm_width\": " + n(f.llm_width) +
           ", \"ae_channels\": " + n(f.ae_channels) + ", \"layers\": " + n(f.layers) + "}";
}

std::vector<FixtureSet> ideogram4_fixture_sets() {
    const Ideogram4Fixture f;
    FixtureFile            file;
    file.file_name = "ideogram4-mini.safetensors";
    file.tensors   = ideogram4_tensors(f, "model.diffusion_model");
    // The second model's names differ only by the added "uncond" part. The loop runs over a
    // temporary list that nothing else holds, so its tensors can be moved out.
    for (FixtureTensor & t : ideogram4_tensors(f, "model.diffusion_model.uncond")) {
        file.tensors.push_back(std::move(t));
    }
    file.seed        = 107;
    file.config_json = ideogram4_fixture_json(f);
    return { { "ideogram4-mini", { file } } };
}

} // namespace dv_fixture
