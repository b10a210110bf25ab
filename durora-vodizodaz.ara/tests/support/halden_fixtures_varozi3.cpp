// Varozi3-Nano's records in halden's fixture writer: the text stage as the
// language-model encoder's writer lays it out (a Qwen3 with per-head
// query and key norms, no final norm), the generation stage hand-listed.
#include "halden_fixtures.h"

namespace dv_fixture {

// Fills in the tensor lists, seeds and JSON for a model of small widths but a full 36 layers.
// varozi3_fixture_files() makes one default Varozi3Fixture and passes it to the text list, the
// generation list and the JSON, so the two files agree on their widths, then appends the
// autoencoder files. The depth 36 and the head width 128 are literals repeated in the text record
// and the generation list, and the depth also in the JSON, so a change to either has to reach each
// place.
LLMFixture varozi3_text_fixture(const Varozi3Fixture & f) {
    LLMFixture t;
    t.arch              = "qwen3";
    t.num_layers        = 36;
    t.hidden_size       = f.hidden;
    t.intermediate_size = f.ffn;
    t.vocab_size        = 151936;
    t.num_heads         = int(f.heads);
    t.num_kv_heads      = int(f.kv_heads);
    t.head_dim          = 128;
    t.qk_norm           = true;
    t.final_norm        = false;
    t.norm              = false;
    t.type              = f.type;
    return t;
}

std::vector<FixtureTensor> varozi3_text_tensors(const Varozi3Fixture & f) {
    std::vector<FixtureTensor> out = llm_text_tensors(varozi3_text_fixture(f), "text_encoders.llm");
    for (FixtureTensor & t : out) {
        // The match is on the full name, prefix included. If the prefix passed to
        // llm_text_tensors() changes without this string, nothing matches and the embedding
        // silently keeps its earlier type.
        if (t.name == "text_encoders.llm.model.embed_tokens.weight") {
            t.type = f.embed_type;
        }
    }
    return out;
}

std::vector<FixtureTensor> varozi3_gen_tensors(const Varozi3Fixture & f) {
    const std::string p = "model.diffusion_model.";
    // The attention widths come from the head counts, not from hidden: 4 heads and 2 key/value
    // heads give q = 512 and kv = 256. Since q may differ from h, to_add_out has to map q back to
    // h.
    const int64_t     h = f.hidden, q = f.heads * 128, kv = f.kv_heads * 128;
    std::vector<FixtureTensor> out;
    auto linear = [&](const std::string & name, int64_t in, int64_t o, bool bias) {
        // Shapes put the input width first. Only the weight takes f.type; the bias names no type
        // and so keeps FixtureTensor's default.
        out.push_back({ p + name + ".weight", { in, o }, Fill::Weight, f.type });
        if (bias) {
            out.push_back({ p + name + ".bias", { o }, Fill::Bias });
        }
    };
    linear("proj_in", 192, h, true);
    linear("time_embedder.linear_1", 256, h, true);
    linear("time_embedder.linear_2", h, h, true);
    linear("audio_proj_in", 64, h, true);
    out.push_back({ p + "audio_modality_embed", { h }, Fill::Bias });
    for (int i = 0; i < 36; ++i) {
        const std::string l = "layers." + std::to_string(i) + ".";
        out.push_back({ p + l + "input_layernorm_moe_gen.weight", { h }, Fill::NormOne });
        linear(l + "self_attn.add_q_proj", h, q, false);
        linear(l + "self_attn.add_k_proj", h, kv, false);
        linear(l + "self_attn.add_v_proj", h, kv, false);
        out.push_back({ p + l + "self_attn.norm_added_q.weight", { 128 }, Fill::NormOne });
        out.push_back({ p + l + "self_attn.norm_added_k.weight", { 128 }, Fill::NormOne });
        linear(l + "self_attn.to_add_out", q, h, false);
        out.push_back({ p + l + "post_attention_layernorm_moe_gen.weight", { h }, Fill::NormOne });
        linear(l + "mlp_moe_gen.gate_proj", h, f.ffn, false);
        linear(l + "mlp_moe_gen.up_proj", h, f.ffn, false);
        linear(l + "mlp_moe_gen.down_proj", f.ffn, h, false);
    }
    out.push_back({ p + "norm_moe_gen.weight", { h }, Fill::NormOne });
    linear("proj_out", h, 192, true);
    linear("audio_proj_out", h, 64, true);
    return out;
}

std::string varozi3_fixture_json(const Varozi3Fixture & f) {
    return "{\"hidden\":" + std::to_string(f.hidden) + ",\"heads\":" + std::to_string(f.heads) +
           ",\"kv_heads\":" + std::to_string(f.kv_heads) + ",\"ffn\":" + std::to_string(f.ffn) + ",\"layers\":36}";
}

std::vector<FixtureFile> varozi3_fixture_files() {
    const Varozi3Fixture f;
    FixtureFile          te, dit;
    te.file_name    = "varozi3-nano-te.safetensors";
    te.tensors      = varozi3_text_tensors(f);
    te.seed         = 151;
    te.config_json  = varozi3_fixture_json(f);
    dit.file_name   = "varozi3-nano-dit.safetensors";
    dit.tensors     = varozi3_gen_tensors(f);
    dit.seed        = 152;
    dit.config_json = te.config_json;
    std::vector<FixtureFile> files = { te, dit };
    // The returned vector lives until the loop ends, so its elements can be moved from instead of
    // copied. Inside the loop f is a file and hides the Varozi3Fixture above.
    for (FixtureFile & f : varozi3_autoencoder_files()) {
        files.push_back(std::move(f));
    }
    return files;
}

std::vector<FixtureSet> varozi3_fixture_sets() {
    return { { "varozi3-nano", varozi3_fixture_files() } };
}

} // namespace dv_fixture
