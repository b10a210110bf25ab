// The Anima records of halden's fixture writer: a miniature of the family's
// transformer and of its LLM adapter (their widths given by the record, as a
// configuration builds them) and the "anima-mini" set.
#include "halden_fixtures.h"

#include <string>
#include <vector>

namespace dv_fixture {

// An empty prefix gives bare names. Any other prefix is joined with one dot, so callers pass it
// without a trailing one. The tensors keep the order in which they are pushed here.
std::vector<FixtureTensor> anima_tensors(const AnimaFixture & f, const std::string & prefix) {
    std::vector<FixtureTensor> out;
    const std::string          p = prefix.empty() ? "" : prefix + ".";
    const int64_t              D = f.hidden, X = f.context_dim, S = f.source_dim, hd = f.head_dim;
    // Shapes put the input width first: a projection from 8 to 32 has the weight { 8, 32 } and,
    // when asked for, a bias of 32.
    auto linear = [&](const std::string & name, int64_t in, int64_t o, bool bias) {
        out.push_back({ p + name + ".weight", { in, o }, Fill::Weight });
        if (bias) {
            out.push_back({ p + name + ".bias", { o }, Fill::Bias });
        }
    };
    auto norm = [&](const std::string & name, int64_t n) { out.push_back({ p + name + ".weight", { n }, Fill::NormOne }); };
    // q is the width of the stream that asks and of the result. kv is the width of the stream that
    // keys and values are read from. The two norms take the width of one head, not inner, because
    // they apply per head.
    auto attention = [&](const std::string & b, int64_t q, int64_t kv, int64_t inner, int64_t head,
                         const char * out_name) {
        linear(b + ".q_proj", q, inner, false);
        linear(b + ".k_proj", kv, inner, false);
        linear(b + ".v_proj", kv, inner, false);
        norm(b + ".q_norm", head);
        norm(b + ".k_norm", head);
        linear(b + "." + out_name, inner, q, false);
    };
    // The input takes one channel more than final_layer.linear gives back: with 16 channels, 68
    // values go in and 64 come out.
    linear("x_embedder.proj.1", 4 * (f.channels + 1), D, false);
    linear("t_embedder.1.linear_1", D, D, false);
    linear("t_embedder.1.linear_2", D, 3 * D, false);
    norm("t_embedding_norm", D);
    for (int64_t i = 0; i < f.layers; ++i) {
        const std::string b = "blocks." + std::to_string(i);
        for (const char * m : { ".adaln_modulation_self_attn", ".adaln_modulation_cross_attn", ".adaln_modulation_mlp" }) {
            // The modulation goes through a 256-wide middle, so the pair holds fewer weights than
            // one direct matrix: at D = 512 that is 524288 values against 786432.
            linear(b + m + ".1", D, 256, false);
            linear(b + m + ".2", 256, 3 * D, false);
        }
        attention(b + ".self_attn", D, D, D, hd, "output_proj");
        // Keys and values are read at width X, the width llm_adapter.out_proj writes, so the
        // adapter's output fits here without another projection.
        attention(b + ".cross_attn", D, X, D, hd, "output_proj");
        linear(b + ".mlp.layer1", D, 4 * D, false);
        linear(b + ".mlp.layer2", 4 * D, D, false);
    }
    linear("final_layer.adaln_modulation.1", D, 256, false);
    linear("final_layer.adaln_modulation.2", 256, 2 * D, false);
    linear("final_layer.linear", D, 4 * f.channels, false);
    // The row count is fixed, so this tensor shrinks with context_dim alone.
    out.push_back({ p + "llm_adapter.embed.weight", { X, 32128 }, Fill::Embedding });
    for (int64_t i = 0; i < f.adapter_layers; ++i) {
        const std::string b = "llm_adapter.blocks." + std::to_string(i);
        norm(b + ".norm_self_attn", X);
        // The adapter's head width is fixed at 64. f.head_dim shapes the norms of the main blocks
        // and has no effect here.
        attention(b + ".self_attn", X, X, X, 64, "o_proj");
        norm(b + ".norm_cross_attn", X);
        // This is where source_dim enters: the adapter's queries are X wide, its keys and values
        // come from the S-wide source.
        attention(b + ".cross_attn", X, S, X, 64, "o_proj");
        norm(b + ".norm_mlp", X);
        linear(b + ".mlp.0", X, 4 * X, true);
        linear(b + ".mlp.2", 4 * X, X, true);
    }
    linear("llm_adapter.out_proj", X, X, true);
    norm("llm_adapter.norm", X);
    return out;
}

std::string anima_fixture_json(const AnimaFixture & f) {
    auto n = [](int64_t v) { return std::to_string(v); };
    return "{\"hidden\": " + n(f.hidden) + ", \"head_dim\": " + n(f.head_dim) + ", \"context_dim\": " +
           n(f.context_dim) + ", \"source_dim\": " + n(f.source_dim) + ", \"channels\": " + n(f.channels) +
           ", \"layers\": " + n(f.layers) + ", \"adapter_layers\": " + n(f.adapter_layers) + "}";
}

std::vector<FixtureSet> anima_fixture_sets() {
    // Tensors and JSON are both made from this one default record, so the sizes written beside the
    // file match its shapes.
    const AnimaFixture f;
    FixtureFile        file;
    file.file_name   = "anima-mini.safetensors";
    file.tensors     = anima_tensors(f, "model.diffusion_model.net");
    file.seed        = 245;
    file.config_json = anima_fixture_json(f);
    return { { "anima-mini", { file } } };
}

} // namespace dv_fixture
