// The Daroz records of halden's fixture writer: the tiny transformer,
// every tensor of the model's tree at the fixture's sizes, and the "daroz"
// set of the three files a classic load names.
#include "halden_fixtures.h"

#include <algorithm>
#include <string>
#include <vector>

namespace dv_fixture {

std::vector<FixtureTensor> daroz_tensors(const DarozFixture & f, const std::string & prefix) {
    std::vector<FixtureTensor> out;
    const std::string          p = prefix.empty() ? "" : prefix + ".";
    // heads must divide hidden, since the division drops any remainder. Keys and values may have
    // fewer heads than queries: hidden 768 with 8 heads and 4 key-value heads gives hd = 96 and kv
    // = 384. m is the width of the time embedding, equal to D up to 1024 and held there above it.
    const int64_t D = f.hidden, hd = f.hidden / f.heads, kv = hd * f.kv_heads, m = std::min<int64_t>(D, 1024);
    // inner is 4 * D rounded up to a multiple of 256: D = 300 gives (1200 + 255) / 256 = 5, so
    // 1280, while D = 256 stays at 1024.
    const int64_t inner = (4 * D + 255) / 256 * 256, patch = f.channels * 4;
    auto linear = [&](const std::string & name, int64_t in, int64_t o, bool bias) {
        out.push_back({ p + name + ".weight", { in, o }, Fill::Weight });
        if (bias) {
            out.push_back({ p + name + ".bias", { o }, Fill::Bias });
        }
    };
    auto norm = [&](const std::string & name, int64_t d) { out.push_back({ p + name + ".weight", { d }, Fill::NormOne }); };
    auto attention = [&](const std::string & b) {
        linear(b + ".to_q", D, D, false);
        linear(b + ".to_k", D, kv, false);
        linear(b + ".to_v", D, kv, false);
        // Both norms are one head wide, and a head has the same width for queries and keys, so hd
        // fits even where kv is smaller than D.
        norm(b + ".norm_q", hd);
        norm(b + ".norm_k", hd);
        linear(b + ".to_out.0", D, D, false);
    };
    auto feed_forward = [&](const std::string & b) {
        // linear_1 and linear_3 both widen and linear_2 narrows back, the shape of a gated
        // feed-forward. The numbers do not follow the order of the data.
        linear(b + ".linear_1", D, inner, false);
        linear(b + ".linear_2", inner, D, false);
        linear(b + ".linear_3", D, inner, false);
    };
    auto norm_zero = [&](const std::string & b) {
        // The input is the time embedding, so it must be m wide like the output of
        // timestep_embedder.linear_2. The output holds four D-wide parts.
        linear(b + ".linear", m, 4 * D, true);
        norm(b + ".norm", D);
    };
    // The switch changes names as well as shapes: a modulated block has norm1.linear and
    // norm1.norm, a plain one has norm1.weight directly.
    auto block = [&](const std::string & b, bool modulated) {
        attention(b + ".attn");
        feed_forward(b + ".feed_forward");
        if (modulated) {
            norm_zero(b + ".norm1");
        } else {
            norm(b + ".norm1", D);
        }
        for (const char * n : { ".ffn_norm1", ".norm2", ".ffn_norm2" }) {
            norm(b + n, D);
        }
    };
    linear("x_embedder", patch, D, true);
    linear("ref_image_patch_embedder", patch, D, true);
    linear("time_caption_embed.timestep_embedder.linear_1", 256, m, true);
    linear("time_caption_embed.timestep_embedder.linear_2", m, m, true);
    norm("time_caption_embed.caption_embedder.0", f.caption_dim);
    linear("time_caption_embed.caption_embedder.1", f.caption_dim, D, true);
    out.push_back({ p + "image_index_embedding", { D, 5 }, Fill::Embedding });
    for (int64_t i = 0; i < f.refiners; ++i) {
        const std::string n = std::to_string(i);
        block("noise_refiner." + n, true);
        block("ref_image_refiner." + n, true);
        // The context refiner is the one stack built without modulation, so its blocks hold no
        // tensor that takes the time embedding.
        block("context_refiner." + n, false);
    }
    for (int64_t i = 0; i < f.doubles; ++i) {
        const std::string b = "double_stream_layers." + std::to_string(i);
        // The joint attention has two sets of query, key and value projections, one for the image
        // and one for the instruction, but a single norm_q and norm_k that serve both.
        const std::string j = b + ".img_instruct_attn";
        norm(j + ".norm_q", hd);
        norm(j + ".norm_k", hd);
        linear(j + ".to_out.0", D, D, false);
        for (const char * s : { ".processor.img", ".processor.instruct" }) {
            // The strings in s already carry the leading dot, and the underscore joins them to the
            // rest: ".processor.img" becomes ".processor.img_to_q".
            linear(j + s + "_to_q", D, D, false);
            linear(j + s + "_to_k", D, kv, false);
            linear(j + s + "_to_v", D, kv, false);
        }
        linear(j + ".processor.instruct_out", D, D, false);
        linear(j + ".processor.img_out", D, D, false);
        attention(b + ".img_self_attn");
        feed_forward(b + ".img_feed_forward");
        feed_forward(b + ".instruct_feed_forward");
        // The image side has one modulated norm more than the instruction side, as it alone has a
        // self-attention besides the joint one.
        for (const char * n : { ".img_norm1", ".img_norm2", ".img_norm3", ".instruct_norm1", ".instruct_norm2" }) {
            norm_zero(b + n);
        }
        for (const char * n : { ".img_attn_norm", ".img_self_attn_norm", ".img_ffn_norm1", ".img_ffn_norm2",
                                ".instruct_attn_norm", ".instruct_ffn_norm1", ".instruct_ffn_norm2" }) {
            norm(b + n, D);
        }
    }
    for (int64_t i = 0; i < f.singles; ++i) {
        block("single_stream_layers." + std::to_string(i), true);
    }
    linear("norm_out.linear_1", m, D, true);
    // The output is as wide as the input of x_embedder: with 16 channels, 64 values per patch on
    // both sides.
    linear("norm_out.linear_2", D, patch, true);
    return out;
}

std::vector<FixtureSet> daroz_fixture_sets() {
    // the loader adds "text_encoders.llm." to every name of the file; the
    // family reads the decoder's last normed state, so two layers serve
    LLMFixture text   = llm_fixture("qwen3vl");
    text.num_layers   = 2;
    text.num_heads    = 32;
    text.num_kv_heads = 8;
    text.head_dim     = 128;
    text.vocab_size   = 151936;
    LLMVisionFixture tower = llm_vision_fixture(1);
    // The tower must write vectors as wide as the text model's hidden state, since image features
    // take places in the same sequence.
    tower.out_hidden_size  = text.hidden_size;
    tower.deepstack        = {};
    FixtureFile te;
    te.file_name = "daroz-llm.safetensors";
    te.tensors   = llm_text_tensors(text, "");
    for (FixtureTensor & t : llm_vision_tensors(tower, "")) {
        te.tensors.push_back(std::move(t));
    }
    // This runs after the tower has been merged in, so both lists lose their dot in one pass. It
    // must run once, as a second pass would cut the first letter of the names.
    for (FixtureTensor & t : te.tensors) {
        t.name.erase(0, 1);  // the empty prefix's leading "."
    }
    te.seed        = 123;
    te.config_json = "{\"text\":" + llm_fixture_json(text, "") + ",\"vision\":" + llm_vision_fixture_json(tower, "") +
                     "}";

    DarozFixture d;
    d.channels    = 16;
    // caption_embedder reads the text model's hidden states, so its input width is taken from the
    // text record and not set by hand.
    d.caption_dim = text.hidden_size;
    FixtureFile dit;
    dit.file_name   = "daroz-diffusion-model.safetensors";
    // No dot has to be removed here, because daroz_tensors leaves it out for an empty prefix.
    dit.tensors     = daroz_tensors(d, "");
    dit.seed        = 121;
    dit.config_json = "{\"hidden\": " + std::to_string(d.hidden) + ", \"heads\": " + std::to_string(d.heads) +
                      ", \"kv_heads\": " + std::to_string(d.kv_heads) + ", \"channels\": " +
                      std::to_string(d.channels) + ", \"caption_dim\": " + std::to_string(d.caption_dim) + "}";

    const KLFixture kl{ "sd3", 32, true, false };
    FixtureFile     vae;
    vae.file_name   = "daroz-vae.safetensors";
    vae.tensors     = kl_tensors(kl, "");
    vae.seed        = 125;
    vae.config_json = kl_fixture_json(kl, "");
    return { { "daroz", { te, dit, vae } } };
}

} // namespace dv_fixture
