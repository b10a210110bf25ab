// The Fibo2 records of halden's fixture writer: the miniature configuration
// (the production structure at 256 wide), every tensor of a whole model
// for any configuration, and the set "fibo2-mini" (the miniature as a stage
// file under the dit component's prefix, with its configuration beside it).
#include "halden_fixtures.h"

#include "model/diffusion/fibo2/fibo2.h"

#include <string>
#include <vector>

namespace dv_fixture {

// Fields not set here keep their production values, axes_dim and axes_len among them, so a change
// to the production configuration reaches the miniature too.
Fibo2::Config fibo2_mini_config() {
    Fibo2::Config c        = Fibo2::production_config();
    c.hidden_size          = 256;
    c.num_heads            = 2;
    c.num_layers           = 2;
    c.num_refiner_layers   = 1;
    c.num_perceiver_layers = 2;
    c.context_dim          = 320;
    // both layers cross-attend, so a stage that starts at layer 1 must
    // count the cross layer below it to find its bundle
    c.cross_attn_layers = { 0, 1 };
    // Both bounds are multiples of 4, which leaves 8, 12 and 16 as the latent counts in range. Of
    // these five settings fibo2_tensors reads max_latents. The others reach the file through its
    // JSON.
    c.min_latents       = 8;
    c.max_latents       = 16;
    c.latent_multiple   = 4;
    c.short_text        = 4;
    c.long_text         = 20;
    return c;
}

std::vector<FixtureTensor> fibo2_tensors(const Fibo2::Config & c, const std::string & prefix) {
    std::vector<FixtureTensor> out;
    const std::string          p = prefix.empty() ? "" : prefix + ".";
    // The derived widths come from the configuration's own methods and are not computed again
    // here, so the fixture follows the model when a formula changes.
    const int64_t              d = c.hidden_size, f = c.ffn_dim(), E = c.embed_dim(), h = c.head_dim();
    auto linear = [&](const std::string & name, int64_t in, int64_t o, bool bias) {
        out.push_back({ p + name + ".weight", { in, o }, Fill::Weight });
        if (bias) {
            out.push_back({ p + name + ".bias", { o }, Fill::Bias });
        }
    };
    auto norm = [&](const std::string & name, int64_t n) {
        out.push_back({ p + name + ".weight", { n }, Fill::NormOne });
    };
    // kv is the width of the source stream. Keys and values are projected to the full d, so the
    // same helper serves self-attention with d and cross-attention with context_dim.
    auto attention = [&](const std::string & b, int64_t kv) {
        linear(b + ".to_q", d, d, false);
        linear(b + ".to_k", kv, d, false);
        linear(b + ".to_v", kv, d, false);
        linear(b + ".to_out.0", d, d, false);
        norm(b + ".norm_q", h);
        norm(b + ".norm_k", h);
    };
    auto swiglu = [&](const std::string & b) {
        // w1 and w3 widen from d to f and w2 narrows back, so w2 is listed last although its
        // number is in the middle.
        linear(b + ".w1", d, f, false);
        linear(b + ".w3", d, f, false);
        linear(b + ".w2", f, d, false);
    };
    auto block = [&](const std::string & b, bool cross) {
        attention(b + ".attention", d);
        swiglu(b + ".feed_forward");
        for (const char * n : { ".attention_norm1", ".attention_norm2", ".ffn_norm1", ".ffn_norm2" }) {
            norm(b + n, d);
        }
        linear(b + ".adaLN_modulation.0", E, 4 * d, true);
        // A layer without cross-attention has none of these tensors, so the set of names differs
        // from layer to layer with cross_attn_layers. The gate is a single value for the whole
        // layer.
        if (cross) {
            norm(b + ".cross_attn_norm1", d);
            norm(b + ".cross_attn_norm2", d);
            attention(b + ".cross_attention", c.context_dim);
            out.push_back({ p + b + ".cross_attn_gate", { 1 }, Fill::Scalar });
        }
    };
    linear("x_embedder", c.packed_channels(), d, true);
    linear("t_embedder.mlp.0", 256, 1024, true);
    // E, the width written here, is the input width of the adaLN_modulation matrices in the blocks
    // and in the final layer.
    linear("t_embedder.mlp.2", 1024, E, true);
    for (int32_t i = 0; i < c.num_refiner_layers; ++i) {
        block("noise_refiner." + std::to_string(i), false);
    }
    // There is one stored query for each latent up to the maximum, so the miniature's table is {
    // 256, 16 }.
    out.push_back({ p + "perceiver.latent_queries", { d, c.max_latents }, Fill::Embedding });
    for (int32_t i = 0; i < c.num_perceiver_layers; ++i) {
        const std::string b = "perceiver.layers." + std::to_string(i);
        norm(b + ".cross_attn_norm", d);
        // The latents take in the text here: queries are d wide and the source is context_dim
        // wide, 256 and 320 in the miniature. The self-attention after it works on the latents
        // alone, at d.
        attention(b + ".cross_attention", c.context_dim);
        norm(b + ".self_attn_norm", d);
        attention(b + ".self_attention", d);
        norm(b + ".ffn_norm", d);
        swiglu(b + ".ffn");
    }
    norm("perceiver.norm_out", d);
    for (int32_t i = 0; i < c.num_layers; ++i) {
        block("layers." + std::to_string(i), c.is_cross(i));
    }
    linear("final_layer.linear", d, c.packed_channels(), true);
    // The final layer gets one d-wide part from the modulation, where a block gets four.
    linear("final_layer.adaLN_modulation.1", E, d, true);
    return out;
}

std::string fibo2_fixture_json(const Fibo2::Config & c) {
    auto n    = [](int64_t v) { return std::to_string(v); };
    // The separator goes before every entry but the first, so { 0, 1 } gives "[0, 1]" and an empty
    // list gives "[]", both valid JSON.
    auto list = [&](const std::vector<int32_t> & v) {
        std::string s = "[";
        for (size_t i = 0; i < v.size(); ++i) {
            s += (i ? ", " : "") + n(v[i]);
        }
        return s + "]";
    };
    return "{\"hidden\": " + n(c.hidden_size) + ", \"heads\": " + n(c.num_heads) + ", \"layers\": " +
           n(c.num_layers) + ", \"refiner\": " + n(c.num_refiner_layers) + ", \"perceiver\": " +
           n(c.num_perceiver_layers) + ", \"context\": " + n(c.context_dim) + ", \"cross\": " +
           list(c.cross_attn_layers) + ", \"min_latents\": " + n(c.min_latents) + ", \"max_latents\": " +
           n(c.max_latents) + ", \"latent_multiple\": " + n(c.latent_multiple) + ", \"short_text\": " +
           n(c.short_text) + ", \"long_text\": " + n(c.long_text) + ", \"axes_dim\": " + list(c.axes_dim) +
           ", \"axes_len\": " + list(c.axes_len) + "}";
}

std::vector<FixtureSet> fibo2_fixture_sets() {
    const Fibo2::Config c = fibo2_mini_config();
    FixtureFile         dit;
    dit.file_name   = "fibo2-mini-dit.safetensors";
    // The prefix goes in without a trailing dot, and the names start with
    // "model.diffusion_model.x_embedder.weight".
    dit.tensors     = fibo2_tensors(c, "model.diffusion_model");
    dit.seed        = 239;
    dit.config_json = fibo2_fixture_json(c);
    return { { "fibo2-mini", { dit } } };
}

} // namespace dv_fixture
