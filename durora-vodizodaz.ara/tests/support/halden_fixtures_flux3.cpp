// The FLUX.3 records of halden's fixture writer: the tiny transformer,
// hand-listed, and its two sets, "flux3" (the classic road's three files)
// and "flux3-stages" (the same weights as the staged road's stage files).
//
// Every value is drawn from the name a tensor has in the classic files, so
// a stage file under its component prefix holds the same weights.
#include "halden_fixtures.h"

#include <string>
#include <vector>

namespace dv_fixture {

namespace {

// The tensors under prefix, each drawing its values from its bare name.
std::vector<FixtureTensor> prefixed(std::vector<FixtureTensor> bare, const std::string & prefix) {
    for (FixtureTensor & t : bare) {
        // Has to run before the rename: "txt_in.weight" is kept as the source of the values while
        // the name becomes "model.diffusion_model.txt_in.weight". A value name that is already set
        // wins.
        t.value_name = t.value_name.empty() ? t.name : t.value_name;
        t.name       = prefix + "." + t.name;
    }
    return bare;
}

} // namespace

// Lists the transformer without a single bias: what is stored is linear weights of the record's
// type and norm scales. An empty prefix gives bare names with no leading dot.
std::vector<FixtureTensor> flux3_tensors(const Flux3Fixture & f, const std::string & prefix) {
    std::vector<FixtureTensor> out;
    const std::string          p = prefix.empty() ? "" : prefix + ".";
    const int64_t              h = f.hidden;
    auto linear = [&](const std::string & name, int64_t in, int64_t o) {
        out.push_back({ p + name + ".weight", { in, o }, Fill::Weight, f.type });
    };
    // One block layout serves the image, condition, text and single blocks alike; only the name in
    // front differs.
    auto block = [&](const std::string & b) {
        for (const char * n : { ".q_proj", ".k_proj", ".v_proj", ".attn_out" }) {
            linear(b + n, h, h);
        }
        // Twice the MLP width goes out and one comes back in, because a gate folds the two halves
        // together: mlp = 384 gives { h, 768 } and { 384, h }.
        linear(b + ".mlp_in", h, 2 * f.mlp);
        linear(b + ".mlp_out", f.mlp, h);
        // The head width is fixed at 128 and does not follow f.hidden.
        out.push_back({ p + b + ".norm.query_norm.scale", { 128 }, Fill::NormOne });
        out.push_back({ p + b + ".norm.key_norm.scale", { 128 }, Fill::NormOne });
    };
    linear("txt_in", f.context, h);
    for (const char * t : { "time_in", "ref_time_in" }) {
        // The second time embedder belongs to flow-map models only.
        if (std::string(t) == "ref_time_in" && !f.flow_map) {
            continue;
        }
        linear(std::string(t) + ".in_layer", 256, h);
        linear(std::string(t) + ".out_layer", h, h);
    }
    linear("emb_in.image", f.channels, h);
    linear("emb_in.image_cond", f.channels, h);
    for (const char * s : { "image", "image_cond", "txt" }) {
        linear(std::string("early_stream_modulations.") + s + ".lin", h, 3 * h);
        linear(std::string("single_stream_modulations.") + s + ".lin", h, 3 * h);
    }
    // Each step adds three blocks, one per stream, so a depth of 2 makes six; single_depth adds
    // one block per step.
    for (int32_t i = 0; i < f.depth; ++i) {
        block("content_mode_blocks.image." + std::to_string(i));
        block("content_mode_blocks.image_cond." + std::to_string(i));
        block("txt_mode_blocks." + std::to_string(i));
    }
    for (int32_t i = 0; i < f.single_depth; ++i) {
        block("single_blocks." + std::to_string(i));
    }
    linear("final_layer.image.linear", h, f.channels);
    linear("final_layer.image.adaLN_modulation.1", h, 2 * h);
    return out;
}

// Written by hand from the record's sizes and must be kept in step with its fields. The tensor
// type is not part of it.
std::string flux3_fixture_json(const Flux3Fixture & f) {
    auto n = [](int64_t v) { return std::to_string(v); };
    return "{\"hidden\": " + n(f.hidden) + ", \"context\": " + n(f.context) + ", \"channels\": " + n(f.channels) +
           ", \"mlp\": " + n(f.mlp) + ", \"depth\": " + n(f.depth) + ", \"single_depth\": " + n(f.single_depth) +
           ", \"flow_map\": " + (f.flow_map ? "true" : "false") + "}";
}

LLMFixture flux3_llm_fixture() {
    LLMFixture f   = llm_fixture("qwen3vl");
    f.num_layers   = 32;
    f.num_heads    = 32;
    // Each key and value head serves four query heads, 32 / 8.
    f.num_kv_heads = 8;
    f.head_dim     = 128;
    f.vocab_size   = 151936;
    return f;
}

std::vector<FixtureSet> flux3_fixture_sets() {
    const LLMFixture llm = flux3_llm_fixture();
    Flux3Fixture     dit_record;
    // Must be set before the tensors are listed, since it becomes txt_in's input width and goes
    // into the JSON too.
    dit_record.context = 8 * llm.hidden_size;

    FixtureFile dit;
    dit.file_name   = "flux3-diffusion-model.safetensors";
    dit.tensors     = flux3_tensors(dit_record, "");
    dit.seed        = 97;
    dit.config_json = flux3_fixture_json(dit_record);

    // the loader adds "text_encoders.llm." to every name of the file
    FixtureFile te;
    te.file_name = "flux3-llm.safetensors";
    te.tensors   = llm_text_tensors(llm, "");
    for (FixtureTensor & t : te.tensors) {
        t.name.erase(0, 1);  // the empty prefix's leading "."
    }
    te.seed        = 98;
    te.config_json = llm_fixture_json(llm, "");

    const KLFixture kl{ "flux2", 32, true, true };
    FixtureFile     vae;
    vae.file_name   = "flux3-vae.safetensors";
    vae.tensors     = kl_tensors(kl, "");
    vae.seed        = 99;
    vae.config_json = kl_fixture_json(kl, "");

    // The copy carries seed and configuration along. Together with the value names set by
    // prefixed, the unchanged seed keeps the weights equal to the classic file's.
    FixtureFile stage_dit = dit;
    stage_dit.file_name   = "flux3-dit.safetensors";
    stage_dit.tensors     = prefixed(dit.tensors, "model.diffusion_model");
    FixtureFile stage_te  = te;
    stage_te.file_name    = "llm-flux3-klein.safetensors";
    stage_te.tensors      = prefixed(te.tensors, "text_encoders.llm");
    // Written anew, because this JSON takes the prefix as an argument; the transformer's does not
    // and is kept from the copy.
    stage_te.config_json  = llm_fixture_json(llm, "text_encoders.llm");
    // Differs from the classic record only in the third switch, which leaves the encoder out. The
    // seed is shared, so the decoder's tensors match those of the full autoencoder.
    const KLFixture decoder{ "flux2", 32, false, true };
    FixtureFile     stage_vae;
    stage_vae.file_name   = "flux3-vae-decoder.safetensors";
    stage_vae.tensors     = kl_tensors(decoder, "");
    stage_vae.seed        = vae.seed;
    stage_vae.config_json = kl_fixture_json(decoder, "");

    return { { "flux3", { dit, te, vae } }, { "flux3-stages", { stage_te, stage_dit, stage_vae } } };
}

} // namespace dv_fixture
