// The Ernie-Image records of halden's fixture writer: the tiny transformer,
// hand-listed (a layer list with gaps leaves the missing layers out), and
// the "ernie-image" set of the three files a classic load names.
#include "halden_fixtures.h"

#include <string>
#include <vector>

namespace dv_fixture {

std::vector<FixtureTensor> ernie_image_tensors(const ErnieImageFixture & f, const std::string & prefix) {
    std::vector<FixtureTensor> out;
    const std::string          p = prefix.empty() ? "" : prefix + ".";
    const int64_t              D = f.hidden, hd = f.hidden / f.heads, P = f.patch;
    auto linear = [&](const std::string & name, int64_t in, int64_t o, bool bias) {
        out.push_back({ p + name + ".weight", { in, o }, Fill::Weight });
        if (bias) {
            out.push_back({ p + name + ".bias", { o }, Fill::Bias });
        }
    };
    out.push_back({ p + "x_embedder.proj.weight", { P, P, f.channels, D }, Fill::Fan });
    out.push_back({ p + "x_embedder.proj.bias", { D }, Fill::Bias });
    // The projection exists just where the text width differs from the model's. When they are
    // equal the tensor is left out, so its presence depends on the record.
    if (f.text_dim != D) {
        linear("text_proj", f.text_dim, D, false);
    }
    linear("time_embedding.linear_1", D, D, true);
    linear("time_embedding.linear_2", D, D, true);
    // One modulation of six D-wide parts stands outside the layer loop and serves all layers. The
    // layers themselves hold norms without any modulation weights.
    linear("adaLN_modulation.1", D, 6 * D, true);
    // A layer list that is not empty wins over f.layers: { 0, 2 } writes layers.0 and layers.2 and
    // nothing for layers.1. An empty list stands for 0 up to f.layers - 1. A repeated index would
    // write the same names twice.
    std::vector<int64_t> layers = f.layer_list;
    if (layers.empty()) {
        for (int64_t i = 0; i < f.layers; ++i) {
            layers.push_back(i);
        }
    }
    for (int64_t i : layers) {
        const std::string b = "layers." + std::to_string(i);
        out.push_back({ p + b + ".adaLN_sa_ln.weight", { D }, Fill::NormOne });
        out.push_back({ p + b + ".adaLN_mlp_ln.weight", { D }, Fill::NormOne });
        for (const char * n : { ".self_attention.to_q", ".self_attention.to_k", ".self_attention.to_v" }) {
            linear(b + n, D, D, false);
        }
        // The query and key norms cover one head, hidden / heads, so heads must divide hidden.
        out.push_back({ p + b + ".self_attention.norm_q.weight", { hd }, Fill::NormOne });
        out.push_back({ p + b + ".self_attention.norm_k.weight", { hd }, Fill::NormOne });
        linear(b + ".self_attention.to_out.0", D, D, false);
        // gate_proj and up_proj have the same shape, as one gates the other value by value before
        // linear_fc2 narrows the result.
        linear(b + ".mlp.gate_proj", D, f.ffn, false);
        linear(b + ".mlp.up_proj", D, f.ffn, false);
        linear(b + ".mlp.linear_fc2", f.ffn, D, false);
    }
    linear("final_norm.linear", D, 2 * D, true);
    // The output holds a whole patch for each position: 32 channels with a patch of 2 give 32 * 2
    // * 2 = 128 values, matching the P by P kernel of x_embedder.
    linear("final_linear", D, f.channels * P * P, true);
    return out;
}

std::string ernie_image_fixture_json(const ErnieImageFixture & f) {
    auto n = [](int64_t v) { return std::to_string(v); };
    return "{\"hidden\": " + n(f.hidden) + ", \"heads\": " + n(f.heads) + ", \"layers\": " + n(f.layers) +
           ", \"ffn\": " + n(f.ffn) + ", \"channels\": " + n(f.channels) + ", \"patch\": " + n(f.patch) +
           ", \"text_dim\": " + n(f.text_dim) + "}";
}

// hidden_size is not replaced here and stays as llm_fixture sets it. The transformer's text_dim is
// read from this record, so the two files of the set stay in step.
LLMFixture ernie_image_llm_fixture() {
    LLMFixture f   = llm_fixture("ministral3.3b");
    f.num_layers   = 26;  // the family reads the hidden state of layer 25
    f.num_heads    = 32;
    f.num_kv_heads = 8;
    f.head_dim     = 128;
    f.vocab_size   = 131072;
    return f;
}

std::vector<FixtureSet> ernie_image_fixture_sets() {
    FixtureSet set;
    set.name = "ernie-image";

    const LLMFixture  llm = ernie_image_llm_fixture();
    ErnieImageFixture d;
    // This must come before the tensors are built, because text_dim decides both whether text_proj
    // is written and how wide its input is.
    d.text_dim = llm.hidden_size;
    FixtureFile dit;
    dit.file_name   = "ernie-image-diffusion-model.safetensors";
    dit.tensors     = ernie_image_tensors(d, "");
    dit.seed        = 111;
    dit.config_json = ernie_image_fixture_json(d);
    set.files.push_back(std::move(dit));

    // the loader adds "text_encoders.llm." to every name of the file
    FixtureFile te;
    te.file_name = "ernie-image-llm.safetensors";
    te.tensors   = llm_text_tensors(llm, "");
    for (FixtureTensor & t : te.tensors) {
        // Without this the loader's prefix would meet the leftover dot and give names with
        // "llm..", which match nothing in the model.
        t.name.erase(0, 1);  // the empty prefix's leading "."
    }
    te.seed        = 113;
    te.config_json = llm_fixture_json(llm, "");
    // The text model is the one file of the set that carries metadata, since the vocabulary
    // belongs to it.
    te.metadata    = stand_in_vocabulary_metadata();
    set.files.push_back(std::move(te));

    const KLFixture kl{ "flux2", 32, true, false };
    FixtureFile     vae;
    vae.file_name   = "ernie-image-vae.safetensors";
    vae.tensors     = kl_tensors(kl, "");
    vae.seed        = 115;
    vae.config_json = kl_fixture_json(kl, "");
    set.files.push_back(std::move(vae));
    return { set };
}

} // namespace dv_fixture
