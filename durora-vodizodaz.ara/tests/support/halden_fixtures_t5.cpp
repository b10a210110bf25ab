// The T5 encoders' fixtures: the checkpoints' tensor names from a T5Fixture
// record, and the tiny T5 and UMT5 parity encoders.
#include "halden_fixtures.h"

namespace dv_fixture {

// The dot is added to the prefix without a test, so an empty prefix would give names that begin
// with ".". Tensors pushed without a fill or type take the record's defaults.
std::vector<FixtureTensor> t5_tensors(const T5Fixture & f, const std::string & prefix) {
    std::vector<FixtureTensor> out;
    const std::string          p     = prefix + ".";
    const int64_t              W     = f.model_dim;
    // Heads are 64 wide, so inner_dim should be a multiple of 64: 128 would give 2 heads.
    const int64_t              heads = f.inner_dim / 64;
    out.push_back({ p + "shared.weight", { W, f.vocab_size }, Fill::Embedding });
    for (int i = 0; i < f.num_layers; ++i) {
        const std::string b = p + "encoder.block." + std::to_string(i) + ".";
        const std::string a = b + "layer.0.SelfAttention.";
        for (const char * n : { "q", "k", "v" }) {
            out.push_back({ a + n + ".weight", { W, f.inner_dim } });
        }
        out.push_back({ a + "o.weight", { f.inner_dim, W } });
        // T5 learns its position bias in the first block and reuses it in the others, while UMT5
        // has one per block. The table holds 32 distance buckets for each head.
        if (f.umt5 || i == 0) {
            out.push_back({ a + "relative_attention_bias.weight", { heads, 32 }, Fill::Embedding });
        }
        out.push_back({ b + "layer.0.layer_norm.weight", { W }, Fill::NormOne });
        const std::string m = b + "layer.1.DenseReluDense.";
        // A gated feed-forward multiplies two projections of the input, so it has two input
        // matrices in place of one.
        if (f.gated) {
            out.push_back({ m + "wi_0.weight", { W, f.ff_dim } });
            out.push_back({ m + "wi_1.weight", { W, f.ff_dim } });
        } else {
            out.push_back({ m + "wi.weight", { W, f.ff_dim } });
        }
        out.push_back({ m + "wo.weight", { f.ff_dim, W } });
        out.push_back({ b + "layer.1.layer_norm.weight", { W }, Fill::NormOne });
    }
    out.push_back({ p + "encoder.final_layer_norm.weight", { W }, Fill::NormOne });
    return out;
}

// The two encoders differ only in the umt5 flag; sizes, prefix and seed are the same.
std::vector<FixtureSet> t5_fixture_sets() {
    std::vector<FixtureSet> sets;
    for (const bool umt5 : { false, true }) {
        T5Fixture f;
        f.umt5 = umt5;
        FixtureFile file;
        const std::string name = umt5 ? "umt5" : "t5";
        file.file_name         = name + ".safetensors";
        file.tensors           = t5_tensors(f, "text_encoders.t5xxl.transformer");
        file.seed              = 81;
        sets.push_back({ name, { file } });
    }
    return sets;
}

} // namespace dv_fixture
