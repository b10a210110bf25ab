// The Krea 2 records of halden's fixture writer: the tiny transformer,
// hand-listed (norm scales as small offsets from 1, the shared modulation's
// per-block offsets like biases), and the "krea2" set of the three files a
// classic load names.
#include "halden_fixtures.h"

#include <string>
#include <vector>

namespace dv_fixture {

namespace {

// Two thirds of dim is taken in whole numbers first, then multiplied, then rounded up to a
// multiple of 128. For dim 256 and mult 4: 512 / 3 = 170, times 4 is 680, plus 127 is 807, and 807
// / 128 * 128 gives 768. Moving the division would change the truncation and could change the
// width.
int64_t swiglu_width(int64_t dim, int64_t mult) {
    return (mult * ((2 * dim) / 3) + 127) / 128 * 128;
}

} // namespace

// The helpers put the prefix and the suffix on themselves, so they take bare names; the direct
// push_back calls have to add p on their own. Text fusion blocks and main blocks go through the
// same attention and swiglu helpers, at text_dim and at features.
std::vector<FixtureTensor> krea2_tensors(const Krea2Fixture & f, const std::string & prefix) {
    std::vector<FixtureTensor> out;
    const std::string          p = prefix.empty() ? "" : prefix + ".";
    const int64_t              F = f.features;
    auto linear = [&](const std::string & name, int64_t in, int64_t o, bool bias) {
        out.push_back({ p + name + ".weight", { in, o }, Fill::Weight });
        if (bias) {
            out.push_back({ p + name + ".bias", { o }, Fill::Bias });
        }
    };
    auto norm = [&](const std::string & name, int64_t n) {
        out.push_back({ p + name + ".scale", { n }, Fill::NormZero });
    };
    auto attention = [&](const std::string & b, int64_t dim, int64_t heads, int64_t kv) {
        // heads must divide dim evenly: wo reads dim values, while wq writes heads * hd. With dim
        // 256, 4 heads and 2 key-value heads, hd is 64, wq is 256 wide, and wk and wv are 128. The
        // query and key norms hold one head's width, shared by the heads.
        const int64_t hd = dim / heads;
        linear(b + ".wq", dim, heads * hd, false);
        linear(b + ".wk", dim, kv * hd, false);
        linear(b + ".wv", dim, kv * hd, false);
        linear(b + ".gate", dim, dim, false);
        norm(b + ".qknorm.qnorm", hd);
        norm(b + ".qknorm.knorm", hd);
        linear(b + ".wo", dim, dim, false);
    };
    auto swiglu = [&](const std::string & b, int64_t dim) {
        const int64_t hidden = swiglu_width(dim, f.mlp_mult);
        linear(b + ".gate", dim, hidden, false);
        linear(b + ".up", dim, hidden, false);
        linear(b + ".down", hidden, dim, false);
    };
    // The input width is the same 4 * channels that last.linear puts out, so the two ends have to
    // change together.
    linear("first", 4 * f.channels, F, true);
    linear("tmlp.0", f.time_dim, F, true);
    linear("tmlp.2", F, F, true);
    for (const char * b : { "layerwise_blocks.0", "layerwise_blocks.1", "refiner_blocks.0", "refiner_blocks.1" }) {
        const std::string t = std::string("txtfusion.") + b;
        norm(t + ".prenorm", f.text_dim);
        norm(t + ".postnorm", f.text_dim);
        attention(t + ".attn", f.text_dim, f.text_heads, f.text_kv_heads);
        swiglu(t + ".mlp", f.text_dim);
    }
    // A weight for each text layer and a single output: this folds the stack of text layers into
    // one.
    linear("txtfusion.projector", f.text_layers, 1, false);
    norm("txtmlp.0", f.text_dim);
    linear("txtmlp.1", f.text_dim, F, true);
    linear("txtmlp.3", F, F, true);
    linear("tproj.1", F, 6 * F, true);
    for (int64_t i = 0; i < f.layers; ++i) {
        const std::string b = "blocks." + std::to_string(i);
        // Six values per feature, the same length as tproj.1's output, which these offsets adjust.
        // It is pushed directly because linear would append ".weight" to the name.
        out.push_back({ p + b + ".mod.lin", { 6 * F }, Fill::Bias });
        norm(b + ".prenorm", F);
        norm(b + ".postnorm", F);
        attention(b + ".attn", F, f.heads, f.kv_heads);
        swiglu(b + ".mlp", F);
    }
    norm("last.norm", F);
    linear("last.linear", F, 4 * f.channels, true);
    out.push_back({ p + "last.modulation.lin", { F, 2 }, Fill::Bias });
    return out;
}

std::string krea2_fixture_json(const Krea2Fixture & f) {
    auto n = [](int64_t v) { return std::to_string(v); };
    return "{\"features\": " + n(f.features) + ", \"heads\": " + n(f.heads) + ", \"kv_heads\": " + n(f.kv_heads) +
           ", \"layers\": " + n(f.layers) + ", \"text_dim\": " + n(f.text_dim) + ", \"text_layers\": " +
           n(f.text_layers) + ", \"text_heads\": " + n(f.text_heads) + ", \"text_kv_heads\": " + n(f.text_kv_heads) +
           ", \"channels\": " + n(f.channels) + ", \"time_dim\": " + n(f.time_dim) + ", \"mlp_mult\": " +
           n(f.mlp_mult) + "}";
}

std::vector<FixtureSet> krea2_fixture_sets() {
    FixtureFile dit;
    dit.file_name   = "krea2-diffusion-model.safetensors";
    // The default record is built here and again for the JSON, so a changed field must go into
    // both or the description no longer fits the tensors.
    dit.tensors     = krea2_tensors(Krea2Fixture{}, "");
    dit.seed        = 101;
    dit.config_json = krea2_fixture_json(Krea2Fixture{});

    // the loader adds "text_encoders.llm." to every name of the file
    LLMFixture text   = llm_fixture("qwen3vl");
    // These settings fix the projection widths apart from hidden_size: queries are 32 * 128 = 4096
    // wide, keys and values 8 * 128 = 1024.
    text.num_layers   = 36;
    text.num_heads    = 32;
    text.num_kv_heads = 8;
    text.head_dim     = 128;
    text.vocab_size   = 151936;
    LLMVisionFixture tower = llm_vision_fixture(1);
    // The tower's merger has to end at the language model's width, as its output takes the place
    // of token embeddings.
    tower.out_hidden_size  = text.hidden_size;
    tower.deepstack        = {};  // detection keeps a deep stack only for the released block counts
    FixtureFile te;
    te.file_name = "krea2-llm.safetensors";
    te.tensors   = llm_text_tensors(text, "");
    for (FixtureTensor & t : llm_vision_tensors(tower, "")) {
        te.tensors.push_back(std::move(t));
    }
    // Runs after the vision tensors are appended, so both lists lose the dot: ".model.norm.weight"
    // becomes "model.norm.weight". Done earlier, it would leave the ".visual." names untouched.
    for (FixtureTensor & t : te.tensors) {
        t.name.erase(0, 1);  // the empty prefix's leading "."
    }
    te.seed        = 103;
    te.config_json = "{\"text\":" + llm_fixture_json(text, "") + ",\"vision\":" + llm_vision_fixture_json(tower, "") +
                     "}";

    const WanFixture wan = wan_fixture("default", false);
    FixtureFile      vae;
    vae.file_name   = "krea2-vae.safetensors";
    vae.tensors     = wan_tensors(wan, "");
    vae.seed        = 105;
    vae.config_json = wan_fixture_json(wan, "");
    // One set with three files, each with its own seed.
    return { { "krea2", { dit, te, vae } } };
}

} // namespace dv_fixture
