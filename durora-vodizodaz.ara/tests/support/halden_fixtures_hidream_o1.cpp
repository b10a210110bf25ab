// The HiDream-O1 records of halden's fixture writer: a tiny model for the
// runner's language-model seam, "hidream-o1-mini": a Qwen3-VL decoder of
// two layers at width 256 (heads of 128) under "model.language_model" and
// the timestep, patch and final blocks at that width, in one file.
#include "halden_fixtures.h"

#include <string>
#include <vector>

namespace dv_fixture {

LLMFixture hidream_o1_llm_fixture() {
    LLMFixture f        = llm_fixture("qwen3vl");
    f.num_layers        = 2;
    f.hidden_size       = 256;
    f.intermediate_size = 384;
    f.num_heads         = 2;
    f.num_kv_heads      = 1;
    f.head_dim          = 128;
    f.qk_norm           = true;
    f.vocab_size        = 512;
    return f;
}

std::vector<FixtureTensor> hidream_o1_tensors(const LLMFixture & llm) {
    // the decoder's names as the runner's block tree holds them: no
    // ".model." between the prefix and the layers
    std::vector<FixtureTensor> out = llm_text_tensors(llm, "model.language_model");
    const std::string          from = "model.language_model.model.";
    for (FixtureTensor & t : out) {
        if (t.name.rfind(from, 0) == 0) {
            t.name = "model.language_model." + t.name.substr(from.size());
        }
    }
    const int64_t h = llm.hidden_size, patch = 3 * 32 * 32;
    auto linear = [&](const std::string & name, int64_t in, int64_t o, bool bias) {
        out.push_back({ name + ".weight", { in, o }, Fill::Weight });
        if (bias) {
            out.push_back({ name + ".bias", { o }, Fill::Bias });
        }
    };
    linear("model.t_embedder1.mlp.0", 256, h, true);
    linear("model.t_embedder1.mlp.2", h, h, true);
    linear("model.x_embedder.proj1", patch, h / 4, false);
    linear("model.x_embedder.proj2", h / 4, h, true);
    linear("model.final_layer2.linear", h, patch, true);
    return out;
}

std::vector<FixtureSet> hidream_o1_fixture_sets() {
    const LLMFixture llm = hidream_o1_llm_fixture();
    FixtureFile      model;
    model.file_name   = "hidream-o1-mini.safetensors";
    model.tensors     = hidream_o1_tensors(llm);
    model.seed        = 171;
    model.config_json = llm_fixture_json(llm, "model.language_model");
    return { { "hidream-o1-mini", { model } } };
}

} // namespace dv_fixture
