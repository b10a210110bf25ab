// The Ruza records of halden's fixture writer: the tiny transformer,
// hand-listed (a block list with gaps leaves the missing blocks out), the
// text encoder at the family's fixed width, a generated tokenizer file and
// the "ruza" set of the files a classic load names.
#include "halden_fixtures.h"
#include "hf_tokenizer_docs.h"
#include "vocab_corpus.h"

#include <string>
#include <vector>

namespace dv_fixture {

std::vector<FixtureTensor> ruza_tensors(const RuzaFixture & f, const std::string & prefix) {
    std::vector<FixtureTensor> out;
    const std::string          p  = prefix.empty() ? "" : prefix + ".";
    const int64_t              hd = 64, D = f.heads * hd, text = 2880, ffn = D / 3 * 8;
    auto linear = [&](const std::string & name, int64_t in, int64_t o, bool bias) {
        out.push_back({ p + name + ".weight", { in, o }, Fill::Weight });
        if (bias) {
            out.push_back({ p + name + ".bias", { o }, Fill::Bias });
        }
    };
    auto norm = [&](const std::string & name, int64_t width) {
        out.push_back({ p + name + ".weight", { width }, Fill::NormOne });
    };
    linear("time_text_embed.timestep_embedder.linear_1", 256, D, true);
    linear("time_text_embed.timestep_embedder.linear_2", D, D, true);
    linear("img_in", f.channels, D, true);
    linear("txt_in", text * f.text_layers, D, true);
    for (int64_t i = 0; i < f.text_layers; ++i) {
        norm("txt_norm." + std::to_string(i), text);
    }
    std::vector<int64_t> blocks = f.block_list;
    if (blocks.empty()) {
        for (int64_t i = 0; i < f.blocks; ++i) {
            blocks.push_back(i);
        }
    }
    for (int64_t i : blocks) {
        const std::string b = "transformer_blocks." + std::to_string(i) + ".";
        linear(b + "img_mod.1", D, 6 * D, true);
        linear(b + "txt_mod.1", D, 6 * D, true);
        for (const char * n : { "img_norm1", "img_norm2", "txt_norm1", "txt_norm2" }) {
            norm(b + n, D);
        }
        for (const char * s : { "img_mlp.", "txt_mlp." }) {
            linear(b + s + "w1", D, ffn, false);
            linear(b + s + "w2", ffn, D, false);
            linear(b + s + "w3", D, ffn, false);
        }
        linear(b + "attn.img_qkv", D, 3 * D, true);
        linear(b + "attn.txt_qkv", D, 3 * D, true);
        for (const char * n : { "attn.norm_q", "attn.norm_k", "attn.norm_added_q", "attn.norm_added_k" }) {
            norm(b + n, hd);
        }
        linear(b + "attn.to_out.0", D, D, true);
        linear(b + "attn.to_add_out", D, D, true);
    }
    linear("norm_out.linear", D, 2 * D, true);
    linear("proj_out", D, 4 * f.out_channels, true);
    return out;
}

namespace {

// The merges the tokenizer file learns, from the test corpus and the text
// of the family's chat template: like the published file, the template's
// head then makes about the 97 tokens the conditioner cuts, so that the
// prompt is a fair part of the context the transformer reads.
constexpr int kRuzaMerges = 700;

const char * const kRuzaTemplateText =
    "system You are ChatGPT, a large language model trained by OpenAI.\nKnowledge cutoff: 2024-06\n"
    "Current date: 2026-05-26\n\nReasoning: medium\n\n# Valid channels: analysis, commentary, final. Channel "
    "must be included for every message. developer # Instructions\n\nDescribe the image by detailing the color, "
    "shape, size, texture, quantity, text, spatial relationships of the objects and background.\n\n user "
    "assistant analysis Need to generate one image according to the description. assistant final\n";

std::vector<std::string> ruza_specials() {
    return { "<|start|>", "<|message|>", "<|end|>", "<|channel|>", "<|endoftext|>" };
}

}  // namespace

LLMFixture ruza_llm_fixture() {
    LLMFixture f        = llm_expert_fixture("gpt_oss_20b");
    f.num_layers        = 24;
    f.hidden_size       = 2880;
    f.intermediate_size = 8;
    f.sliding_windows   = { 128, 0 };
    f.vocab_size        = 256 + kRuzaMerges + int64_t(ruza_specials().size());
    f.type              = DADE_TYPE_F16;
    return f;
}

std::string ruza_tokenizer_json() {
    std::string merges;
    for (const std::string & m : vocab_fixtures::train_bpe(vocab_fixtures::corpus() + kRuzaTemplateText, kRuzaMerges)) {
        merges += m + "\n";
    }
    return dv_test::byte_level_bpe_document(merges, ruza_specials()).dump();
}

std::vector<FixtureSet> ruza_fixture_sets() {
    FixtureSet set;
    set.name = "ruza";

    RuzaFixture d;
    d.channels     = 128;  // 2 x 2 patches of the autoencoder's 32 channels
    d.out_channels = 32;
    d.text_layers  = 4;
    FixtureFile dit;
    dit.file_name = "ruza-diffusion-model.safetensors";
    dit.tensors   = ruza_tensors(d, "");
    dit.seed      = 131;
    set.files.push_back(std::move(dit));

    // the loader adds "text_encoders.llm." to every name of the file
    const LLMFixture llm = ruza_llm_fixture();
    FixtureFile      te;
    te.file_name = "ruza-llm.safetensors";
    te.tensors   = llm_text_tensors(llm, "");
    for (FixtureTensor & t : te.tensors) {
        t.name.erase(0, 1);  // the empty prefix's leading "."
    }
    te.seed        = 133;
    te.config_json = llm_fixture_json(llm, "");
    set.files.push_back(std::move(te));

    const KLFixture kl{ "flux2", 32, true, false };
    FixtureFile     vae;
    vae.file_name   = "ruza-vae.safetensors";
    vae.tensors     = kl_tensors(kl, "");
    vae.seed        = 135;
    vae.config_json = kl_fixture_json(kl, "");
    set.files.push_back(std::move(vae));

    set.texts.emplace_back("ruza-tokenizer.json", ruza_tokenizer_json());
    return { set };
}

} // namespace dv_fixture
