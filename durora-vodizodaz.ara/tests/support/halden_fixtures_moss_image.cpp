// The MOSS-Image records of halden's fixture writer: the tiny transformer,
// hand-listed (a layer list with gaps leaves the missing layers out), and
// the "moss-image" set of the three files a classic load names with a
// generated tokenizer file.
#include "halden_fixtures.h"
#include "hf_tokenizer_docs.h"
#include "vocab_corpus.h"

#include <string>
#include <vector>

namespace dv_fixture {

// Produces the tensors of a small MOSS-Image transformer and assembles the set of separate files
// around it: transformer, language model, autoencoder and a tokenizer text. The transformer's text
// width is read from the language model's record, so that record is built first. All three tensor
// files are made with an empty prefix, and each has its own seed. The tokenizer is no tensor file;
// it goes into the set's texts as a name with its content.
std::vector<FixtureTensor> moss_image_tensors(const MOSSImageFixture & f, const std::string & prefix) {
    std::vector<FixtureTensor> out;
    const std::string          p = prefix.empty() ? "" : prefix + ".";
    const int64_t              D = f.dim, hd = f.head_dim, F = f.ffn_dim;
    auto linear = [&](const std::string & name, int64_t in, int64_t o, bool bias) {
        out.push_back({ p + name + ".weight", { in, o }, Fill::Weight });
        if (bias) {
            out.push_back({ p + name + ".bias", { o }, Fill::Bias });
        }
    };
    auto norm = [&](const std::string & name, int64_t width) {
        out.push_back({ p + name + ".weight", { width }, Fill::NormOne });
    };
    linear("video_embedder", f.channels, D, true);
    linear("text_embedder.proj", f.text_dim, D, true);
    // The two text blocks are fixed and do not follow depth or layer_list. They keep ffn_up and
    // ffn_gate as separate matrices with biases, unlike the main layers.
    for (int i = 0; i < 2; ++i) {
        const std::string b = "text_embedder.blocks." + std::to_string(i);
        norm(b + ".norm1", D);
        norm(b + ".norm2", D);
        norm(b + ".q_norm", hd);
        norm(b + ".k_norm", hd);
        linear(b + ".qkv", D, 3 * D, true);
        linear(b + ".proj", D, D, true);
        linear(b + ".ffn_up", D, F, true);
        linear(b + ".ffn_gate", D, F, true);
        linear(b + ".ffn_down", F, D, true);
    }
    linear("time_embedding.0", f.time_dim, D, true);
    linear("time_embedding.2", D, D, true);
    // The main layers carry no modulation tensors of their own; this one projection of six D-wide
    // parts stands outside them.
    linear("shared_block_modulation", D, 6 * D, true);
    linear("video_head_modulation", D, 2 * D, true);
    std::vector<int64_t> layers = f.layer_list;
    // An empty list means every layer from 0 to depth - 1. A given list is used as it stands and
    // depth is ignored: { 0, 3 } writes layers.0 and layers.3 and nothing between.
    if (layers.empty()) {
        for (int64_t i = 0; i < f.depth; ++i) {
            layers.push_back(i);
        }
    }
    for (int64_t i : layers) {
        const std::string b = "layers." + std::to_string(i);
        norm(b + ".norm1", D);
        norm(b + ".norm2", D);
        norm(b + ".q_norm", hd);
        norm(b + ".k_norm", hd);
        linear(b + ".proj.qkv", D, 3 * D, false);
        linear(b + ".proj.o", D, D, false);
        // Up and gate projections share one matrix here, hence 2 * F outputs, while ffn_down reads
        // only F.
        linear(b + ".proj.ffn_up_gate", D, 2 * F, false);
        linear(b + ".proj.ffn_down", F, D, false);
    }
    norm("final_norm_video", D);
    linear("final_linear_video", D, f.channels, false);
    return out;
}

LLMFixture moss_image_llm_fixture() {
    LLMFixture f = llm_expert_fixture("qwen3.5");
    // a row for every Qwen3.5 id: the family pads with 248044 (F16, so the
    // table stays near 32 MB)
    f.vocab_size = 248320;
    f.embed_type = DADE_TYPE_F16;
    return f;
}

std::vector<FixtureSet> moss_image_fixture_sets() {
    FixtureSet set;
    set.name = "moss-image";

    const LLMFixture llm = moss_image_llm_fixture();
    MOSSImageFixture d;
    d.channels = 128;  // 2 x 2 patches of the autoencoder's 32 channels
    // Ties the input of text_embedder.proj to the width the language model file is written with; a
    // fixed number here could drift from it.
    d.text_dim = llm.hidden_size;
    FixtureFile dit;
    dit.file_name = "moss-image-diffusion-model.safetensors";
    dit.tensors   = moss_image_tensors(d, "");
    dit.seed      = 121;
    set.files.push_back(std::move(dit));

    // the loader adds "text_encoders.llm." to every name of the file
    FixtureFile te;
    te.file_name = "moss-image-llm.safetensors";
    te.tensors   = llm_text_tensors(llm, "");
    // The erase is unconditional and relies on llm_text_tensors putting a dot even after an empty
    // prefix. If that dot went away, this loop would cut the first letter of every name.
    for (FixtureTensor & t : te.tensors) {
        t.name.erase(0, 1);  // the empty prefix's leading "."
    }
    te.seed        = 123;
    te.config_json = llm_fixture_json(llm, "");
    set.files.push_back(std::move(te));

    const KLFixture kl{ "flux2", 32, true, false };
    FixtureFile     vae;
    vae.file_name   = "moss-image-vae.safetensors";
    vae.tensors     = kl_tensors(kl, "");
    vae.seed        = 125;
    vae.config_json = kl_fixture_json(kl, "");
    set.files.push_back(std::move(vae));

    std::string merges;
    // Each learned merge becomes one line with a newline at its end, the form handed to
    // byte_level_bpe_document below.
    for (const std::string & m : vocab_fixtures::train_bpe(vocab_fixtures::corpus(), 300)) {
        merges += m + "\n";
    }
    set.texts.emplace_back("moss-image-tokenizer.json",
                           dv_test::byte_level_bpe_document(merges, { "<|endoftext|>", "<|im_start|>", "<|im_end|>",
                                                                      "<think>", "</think>" })
                               .dump());
    return { set };
}

} // namespace dv_fixture
