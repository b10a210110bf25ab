// The Z-Image records of halden's fixture writer: the tiny transformer,
// hand-listed (norm scales near 1, pad tokens like embedding rows), the
// "z-image" set of the three files a classic load names, and the same
// transformer as diffusers saves it (ZImageTransformer2DModel: the patch
// embedder and final layer under their "2-1" keys, separate to_q, to_k and
// to_v, norm_q and norm_k, to_out.0, pad tokens of one row) beside its
// runtime-named twin.
#include "halden_fixtures.h"

#include <algorithm>
#include <string>
#include <vector>

namespace dv_fixture {

// Builds lists of tensor records (name, extents, kind of fill) from one set of model sizes and
// packs them into named files, each with a seed and a JSON config. The runtime-named list comes
// first, and the diffusers list is derived from it by renaming entries and cutting each fused
// attention weight into three. The set builder must give that derivation the same sizes and seed
// as the runtime-named twin, since the cut parts copy values generated from them. The L2P fixtures
// reuse both the tensor list and the finished text encoder file, so changes to names here reach
// them too.
std::vector<FixtureTensor> z_image_tensors(const ZImageFixture & f, const std::string & prefix) {
    std::vector<FixtureTensor> out;
    const std::string          p = prefix.empty() ? "" : prefix + ".";
    // A patch holds four values per latent channel, so 16 channels would give 64. The modulation
    // input t is the hidden width capped at 256.
    const int64_t              h = f.hidden, t = std::min<int64_t>(h, 256), patch = 4 * f.channels;
    // Extents put the input width first, so one output row is in consecutive values; the diffusers
    // split relies on this to cut by rows.
    auto linear = [&](const std::string & name, int64_t in, int64_t o, bool bias) {
        out.push_back({ p + name + ".weight", { in, o }, Fill::Weight });
        if (bias) {
            out.push_back({ p + name + ".bias", { o }, Fill::Bias });
        }
    };
    auto norm = [&](const std::string & name, int64_t n) { out.push_back({ p + name + ".weight", { n }, Fill::NormOne }); };
    auto block = [&](const std::string & b, bool modulated) {
        // One matrix yields query, key and value. With 4 heads, 2 kv_heads and head_dim 8 it has
        // (4 + 2 * 2) * 8 = 64 rows: 32 for the query, then 16 each for key and value.
        linear(b + ".attention.qkv", h, (f.heads + 2 * f.kv_heads) * f.head_dim, false);
        linear(b + ".attention.out", f.heads * f.head_dim, h, false);
        norm(b + ".attention.q_norm", f.head_dim);
        norm(b + ".attention.k_norm", f.head_dim);
        linear(b + ".feed_forward.w1", h, f.ffn_hidden, false);
        linear(b + ".feed_forward.w2", f.ffn_hidden, h, false);
        linear(b + ".feed_forward.w3", h, f.ffn_hidden, false);
        for (const char * n : { ".attention_norm1", ".ffn_norm1", ".attention_norm2", ".ffn_norm2" }) {
            norm(b + n, h);
        }
        if (modulated) {
            linear(b + ".adaLN_modulation.0", t, 4 * h, true);
        }
    };
    linear("x_embedder", patch, h, true);
    linear("t_embedder.mlp.0", 256, std::min<int64_t>(h, 1024), true);
    linear("t_embedder.mlp.2", std::min<int64_t>(h, 1024), 256, true);
    norm("cap_embedder.0", f.cap_feat_dim);
    linear("cap_embedder.1", f.cap_feat_dim, h, true);
    out.push_back({ p + "cap_pad_token", { h }, Fill::Embedding });
    out.push_back({ p + "x_pad_token", { h }, Fill::Embedding });
    for (int64_t i = 0; i < f.refiners; ++i) {
        block("noise_refiner." + std::to_string(i), true);
        // Context refiner blocks are the only ones without modulation weights.
        block("context_refiner." + std::to_string(i), false);
    }
    for (int64_t i = 0; i < f.layers; ++i) {
        block("layers." + std::to_string(i), true);
    }
    linear("final_layer.linear", h, patch, true);
    // Gives one vector of the hidden width, where a block's modulation gives four.
    linear("final_layer.adaLN_modulation.1", t, h, true);
    return out;
}

// Walks the runtime-named list and keeps its order; each fused weight becomes three entries in
// place, and any other tensor stays one entry, renamed where the layouts differ.
std::vector<FixtureTensor> z_image_diffusers_tensors(const ZImageFixture & f, uint64_t seed) {
    auto ends = [](const std::string & s, const std::string & tail) {
        // The size test comes first because the unsigned subtraction would wrap for a name shorter
        // than the tail.
        return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
    };
    auto swap_prefix = [](std::string & name, const std::string & from, const std::string & to) {
        if (name.compare(0, from.size(), from) == 0) {
            name = to + name.substr(from.size());
        }
    };
    // Replaces the first match anywhere in the name and leaves a name without one unchanged.
    auto swap_inner = [](std::string & name, const std::string & from, const std::string & to) {
        const size_t at = name.find(from);
        if (at != std::string::npos) {
            name.replace(at, from.size(), to);
        }
    };
    std::vector<FixtureTensor> out;
    for (FixtureTensor t : z_image_tensors(f, "")) {
        // Taken before any renaming, so the entry still carries the twin's name once t.name
        // changes.
        t.value_name = t.name;
        if (ends(t.name, ".attention.qkv.weight")) {
            // the fused rows are query, key and value one after the other:
            // each part takes its rows of the twin's values
            const std::vector<float> fused = fixture_values(t, seed);
            // Keeps the trailing dot: "layers.0.attention.qkv.weight" becomes
            // "layers.0.attention.", ready for "to_q.weight".
            const std::string        b     = t.name.substr(0, t.name.size() - std::string("qkv.weight").size());
            const int64_t            in    = t.ne[0];
            int64_t                  row   = 0;
            // The order must match the fused layout, as row only moves forward. With 4 heads, 4
            // kv_heads and head_dim 8, to_q takes rows 0 to 31, to_k 32 to 63 and to_v 64 to 95.
            for (const auto & [part, rows] : { std::pair<const char *, int64_t>{ "to_q.weight", f.heads * f.head_dim },
                                               { "to_k.weight", f.kv_heads * f.head_dim },
                                               { "to_v.weight", f.kv_heads * f.head_dim } }) {
                FixtureTensor p{ b + part, { in, rows }, Fill::Weight };
                p.given.assign(fused.begin() + row * in, fused.begin() + (row + rows) * in);
                row += rows;
                out.push_back(std::move(p));
            }
            continue;
        }
        // Only the start of the name changes: "x_embedder.bias" becomes "all_x_embedder.2-1.bias".
        swap_prefix(t.name, "x_embedder.", "all_x_embedder.2-1.");
        swap_prefix(t.name, "final_layer.", "all_final_layer.2-1.");
        swap_inner(t.name, ".attention.q_norm.", ".attention.norm_q.");
        swap_inner(t.name, ".attention.k_norm.", ".attention.norm_k.");
        swap_inner(t.name, ".attention.out.", ".attention.to_out.0.");
        if (t.name == "x_pad_token" || t.name == "cap_pad_token") {
            // Extents run innermost first, hence dim before 1; the element count stays the same.
            t.ne = { t.ne[0], 1 };  // a parameter of shape (1, dim)
        }
        out.push_back(std::move(t));
    }
    return out;
}

std::string z_image_fixture_json(const ZImageFixture & f) {
    auto n = [](int64_t v) { return std::to_string(v); };
    return "{\"hidden\": " + n(f.hidden) + ", \"head_dim\": " + n(f.head_dim) + ", \"heads\": " + n(f.heads) +
           ", \"kv_heads\": " + n(f.kv_heads) + ", \"layers\": " + n(f.layers) + ", \"refiners\": " + n(f.refiners) +
           ", \"cap_feat_dim\": " + n(f.cap_feat_dim) + ", \"channels\": " + n(f.channels) +
           ", \"ffn_hidden\": " + n(f.ffn_hidden) + "}";
}

// Starts from the shared "qwen3" fixture and replaces only these sizes; its other fields stay as
// that function sets them.
LLMFixture z_image_llm_fixture() {
    LLMFixture f   = llm_fixture("qwen3");
    f.num_layers   = 36;
    f.num_heads    = 32;
    f.num_kv_heads = 8;
    f.head_dim     = 128;
    f.vocab_size   = 151936;
    return f;
}

// Each file's tensors and config must come from the same fixture sizes, or the config would
// describe another model than the file holds.
std::vector<FixtureSet> z_image_fixture_sets() {
    FixtureSet set;
    set.name = "z-image";

    FixtureFile dit;
    dit.file_name   = "z-image-diffusion-model.safetensors";
    dit.tensors     = z_image_tensors(ZImageFixture{}, "");
    dit.seed        = 91;
    dit.config_json = z_image_fixture_json(ZImageFixture{});
    set.files.push_back(std::move(dit));

    // the loader adds "text_encoders.llm." to every name of the file
    const LLMFixture llm = z_image_llm_fixture();
    FixtureFile      te;
    // z_image_l2p_fixture_sets finds this file by its exact name; after a rename here its set
    // would silently lack a text encoder.
    te.file_name = "z-image-llm.safetensors";
    te.tensors   = llm_text_tensors(llm, "");
    // The first character goes unconditionally, so every name must begin with that dot.
    for (FixtureTensor & t : te.tensors) {
        t.name.erase(0, 1);  // the empty prefix's leading "."
    }
    te.seed        = 93;
    te.config_json = llm_fixture_json(llm, "");
    set.files.push_back(std::move(te));

    const KLFixture kl{ "sd3", 32, true, false };
    FixtureFile     vae;
    vae.file_name   = "z-image-vae.safetensors";
    vae.tensors     = kl_tensors(kl, "");
    vae.seed        = 95;
    vae.config_json = kl_fixture_json(kl, "");
    set.files.push_back(std::move(vae));

    // key and value heads as many as the query's, as diffusers' Z-Image
    // attention has them
    FixtureSet diffusers;
    diffusers.name = "z-image-diffusers";
    ZImageFixture wide;
    wide.kv_heads = wide.heads;
    FixtureFile twin;
    twin.file_name   = "z-image-diffusers-twin.safetensors";
    twin.tensors     = z_image_tensors(wide, "");
    twin.seed        = 97;
    twin.config_json = z_image_fixture_json(wide);
    FixtureFile saved;
    saved.file_name = "z-image-diffusers.safetensors";
    // The seed is used twice: here for the values of the split parts, and below as the file's own
    // seed. Both must equal the twin's for the two files to hold matching weights.
    saved.tensors   = z_image_diffusers_tensors(wide, twin.seed);
    saved.seed      = twin.seed;
    diffusers.files.push_back(std::move(twin));
    diffusers.files.push_back(std::move(saved));
    return { set, diffusers };
}

} // namespace dv_fixture
