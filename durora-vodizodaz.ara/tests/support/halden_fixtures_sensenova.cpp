// The SenseNova U1.5 records of halden's fixture writer: a tiny model of
// both weight sets, hand-listed from the family's names, and its set
// "sensenova" (one file that the library loads whole as its model_path).
#include "halden_fixtures.h"

#include <string>
#include <vector>

namespace dv_fixture {

// Writes the shared token embedding once, then for each layer two parallel sets of weights, and
// last the image modules. Only the embedding is F16; the linear and convolution weights are F32.
std::vector<FixtureTensor> sensenova_tensors(const SenseNovaFixture & f) {
    std::vector<FixtureTensor> out;
    // Query and key/value widths are counted in heads of 128, independently of the hidden width.
    // With 4 heads and 2 key/value heads they would be 512 and 256, which is why o_proj maps q
    // back to h.
    const int64_t              h = f.hidden, q = f.heads * 128, kv = f.kv_heads * 128;
    auto linear = [&](const std::string & name, int64_t in, int64_t o, bool bias = false) {
        out.push_back({ name + ".weight", { in, o }, Fill::Weight, DADE_TYPE_F32 });
        if (bias) {
            out.push_back({ name + ".bias", { o }, Fill::Bias });
        }
    };
    auto norm = [&](const std::string & name, int64_t width) {
        out.push_back({ name + ".weight", { width }, Fill::NormOne });
    };
    auto conv = [&](const std::string & name, int64_t k, int64_t in, int64_t o) {
        out.push_back({ name + ".weight", { k, k, in, o }, Fill::Fan, DADE_TYPE_F32 });
        out.push_back({ name + ".bias", { o }, Fill::Bias });
    };
    const std::string lm = "language_model.model.";
    out.push_back({ lm + "embed_tokens.weight", { h, f.vocab }, Fill::Embedding, DADE_TYPE_F16 });
    for (int32_t i = 0; i < f.layers; ++i) {
        const std::string l = lm + "layers." + std::to_string(i) + ".";
        // The suffix picks the weight set. It follows the projection or norm name in the
        // attention, but sits inside the path for the MLP, as in "mlp_mot_gen.gate_proj".
        for (const std::string s : { "", "_mot_gen" }) {
            linear(l + "self_attn.q_proj" + s, h, q);
            linear(l + "self_attn.k_proj" + s, h, kv);
            linear(l + "self_attn.v_proj" + s, h, kv);
            linear(l + "self_attn.o_proj" + s, q, h);
            for (const char * n : { "q_norm", "k_norm", "q_norm_hw", "k_norm_hw" }) {
                // Half of a head's 128, for the plain norms and the "_hw" ones alike.
                norm(l + "self_attn." + n + s, 64);
            }
            linear(l + "mlp" + s + ".gate_proj", h, f.intermediate);
            linear(l + "mlp" + s + ".up_proj", h, f.intermediate);
            linear(l + "mlp" + s + ".down_proj", f.intermediate, h);
            norm(l + "input_layernorm" + s, h);
            norm(l + "post_attention_layernorm" + s, h);
        }
    }
    norm(lm + "norm", h);
    norm(lm + "norm_mot_gen", h);
    conv("fm_modules.vision_model_mot_gen.embeddings.patch_embedding", 16, 3, f.vision_hidden);
    conv("fm_modules.vision_model_mot_gen.embeddings.dense_embedding", 2, f.vision_hidden, h);
    for (const char * e : { "fm_modules.timestep_embedder", "fm_modules.noise_scale_embedder" }) {
        // Only this embedder is optional; the timestep embedder is written for every record.
        if (std::string(e) == "fm_modules.noise_scale_embedder" && !f.noise_scale_embedder) {
            continue;
        }
        linear(std::string(e) + ".mlp.0", 256, h, true);
        linear(std::string(e) + ".mlp.2", h, h, true);
    }
    // Between the layers the channel count falls by four with no tensor to do it, as a 2 x 2 pixel
    // shuffle would: h becomes h / 4 here, and 1024 becomes the 256 that conv2 reads. So h has to
    // be a multiple of 4.
    conv("fm_modules.fm_head.conv1", 3, h / 4, 1024);
    conv("fm_modules.fm_head.conv2", 3, 256, 192);
    return out;
}

// Puts the JSON together by hand, which needs no escaping because the values are just integers and
// booleans.
std::string sensenova_fixture_json(const SenseNovaFixture & f) {
    auto n = [](int64_t v) { return std::to_string(v); };
    return "{\"hidden\": " + n(f.hidden) + ", \"heads\": " + n(f.heads) + ", \"kv_heads\": " + n(f.kv_heads) +
           ", \"intermediate\": " + n(f.intermediate) + ", \"layers\": " + n(f.layers) + ", \"vocab\": " +
           n(f.vocab) + ", \"vision_hidden\": " + n(f.vision_hidden) +
           ", \"noise_scale_embedder\": " + (f.noise_scale_embedder ? "true" : "false") + "}";
}

std::vector<FixtureSet> sensenova_fixture_sets() {
    // One default record feeds both the tensor list and the JSON, so the two can't disagree about
    // a size.
    const SenseNovaFixture record;
    FixtureFile            model;
    model.file_name   = "sensenova.safetensors";
    model.tensors     = sensenova_tensors(record);
    model.seed        = 151;
    model.config_json = sensenova_fixture_json(record);
    return { { "sensenova", { model } } };
}

} // namespace dv_fixture
