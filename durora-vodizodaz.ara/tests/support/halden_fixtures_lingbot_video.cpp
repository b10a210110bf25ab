// The LingBot-Video records of halden's fixture writer: a miniature
// transformer with dense and mixture-of-experts blocks, hand-listed (a block
// list with gaps leaves the missing blocks out), and the "lingbot-video" set
// of the files a classic load names.
#include "halden_fixtures.h"

#include <algorithm>
#include <string>
#include <vector>

namespace dv_fixture {

// Lists the tensors outside the blocks by hand and loops over block_list for the rest; each listed
// block is dense or expert according to f.sparse. The helpers add the prefix and the suffix, so
// direct push_back calls have to start with p.
std::vector<FixtureTensor> lingbot_video_tensors(const LingBotVideoFixture & f, const std::string & prefix) {
    std::vector<FixtureTensor> out;
    const std::string          p  = prefix.empty() ? "" : prefix + ".";
    // The head width is fixed, so the model width follows from the head count: 2 heads give D =
    // 256. patch is the number of latent values per channel in one token, used at both ends of the
    // model.
    const int64_t              hd = 128, D = f.heads * hd, patch = 4;
    auto linear = [&](const std::string & name, int64_t in, int64_t o, bool bias) {
        out.push_back({ p + name + ".weight", { in, o }, Fill::Weight });
        if (bias) {
            out.push_back({ p + name + ".bias", { o }, Fill::Bias });
        }
    };
    auto norm = [&](const std::string & name, int64_t width) {
        out.push_back({ p + name + ".weight", { width }, Fill::NormOne });
    };
    auto mlp = [&](const std::string & b, int64_t inner) {
        linear(b + "gate_proj", D, inner, false);
        linear(b + "up_proj", D, inner, false);
        linear(b + "down_proj", inner, D, false);
    };
    linear("patch_embedder", f.channels * patch, D, true);
    linear("time_embedder.linear_1", f.freq_dim, D, true);
    linear("time_embedder.linear_2", D, D, true);
    linear("time_modulation.1", D, 6 * D, true);
    norm("text_embedder.norm", f.text_dim);
    linear("text_embedder.linear_1", f.text_dim, D, true);
    linear("text_embedder.linear_2", D, D, true);
    // The list holds block numbers, not a count: { 0, 2 } writes blocks.0 and blocks.2, with
    // nothing for blocks.1.
    for (int64_t i : f.block_list) {
        const std::string b = "blocks." + std::to_string(i) + ".";
        // As long as time_modulation.1's output, 6 * D, so that the two can be added.
        out.push_back({ p + b + "scale_shift_table", { 6 * D, 1 }, Fill::Bias });
        for (const char * n : { "norm1", "norm_post_attn", "norm2", "norm_post_ffn" }) {
            norm(b + n, D);
        }
        for (const char * n : { "attn.to_q", "attn.to_k", "attn.to_v" }) {
            // qkv_bias governs these three projections; to_out has a bias either way.
            linear(b + n, D, D, f.qkv_bias);
        }
        norm(b + "attn.norm_q", hd);
        norm(b + "attn.norm_k", hd);
        linear(b + "attn.to_out", D, D, true);
        // sparse is searched by block number, not by position in block_list. A block not found
        // there gets the plain gated feed-forward and skips the expert tensors below.
        if (std::find(f.sparse.begin(), f.sparse.end(), i) == f.sparse.end()) {
            mlp(b + "ffn.", f.ffn);
            continue;
        }
        const int64_t E = f.experts, I = f.expert_inner;
        out.push_back({ p + b + "ffn.router.weight", { D, E }, Fill::Weight });
        if (f.score_bias) {
            out.push_back({ p + b + "ffn.router.e_score_correction_bias", { E }, Fill::Bias });
        }
        out.push_back({ p + b + "ffn.experts.w1", { D, I, E }, Fill::Weight });
        out.push_back({ p + b + "ffn.experts.w2", { I, D, E }, Fill::Weight });
        out.push_back({ p + b + "ffn.experts.w3", { D, I, E }, Fill::Weight });
        mlp(b + "ffn.shared_experts.", I);
    }
    linear("norm_out_modulation.1", D, 2 * D, true);
    linear("proj_out", D, f.channels * patch, true);
    return out;
}

std::vector<FixtureSet> lingbot_video_fixture_sets() {
    // the loader adds "text_encoders.llm." to every name of the file
    LLMFixture text   = llm_fixture("qwen3vl");
    // Queries come out 32 * 128 = 4096 wide and keys and values 8 * 128 = 1024, whatever
    // hidden_size is.
    text.num_layers   = 36;
    text.num_heads    = 32;
    text.num_kv_heads = 8;
    text.head_dim     = 128;
    text.vocab_size   = 151936;
    FixtureFile te;
    te.file_name = "lingbot-video-llm.safetensors";
    te.tensors   = llm_text_tensors(text, "");
    for (FixtureTensor & t : te.tensors) {
        t.name.erase(0, 1);  // the empty prefix's leading "."
    }
    te.seed        = 113;
    te.config_json = "{\"text\":" + llm_fixture_json(text, "") + "}";

    // dense blocks only: detection gives every sparse layer the released
    // 128 experts
    LingBotVideoFixture f;
    f.sparse   = {};
    f.channels = 16;
    // text_embedder takes the language model's output, so its input width is copied from the text
    // record. That is why text is set up first.
    f.text_dim = text.hidden_size;
    FixtureFile dit;
    dit.file_name = "lingbot-video-diffusion-model.safetensors";
    dit.tensors   = lingbot_video_tensors(f, "");
    dit.seed      = 111;

    // The same record makes the tensors and the JSON, so the two agree.
    const WanFixture wan = wan_fixture("default", false);
    FixtureFile      vae;
    vae.file_name   = "lingbot-video-vae.safetensors";
    vae.tensors     = wan_tensors(wan, "");
    vae.seed        = 115;
    vae.config_json = wan_fixture_json(wan, "");
    return { { "lingbot-video", { dit, te, vae } } };
}

} // namespace dv_fixture
