// The CLIP text encoders' fixtures: the tensor names of a CLIP text model as
// the Stable Diffusion checkpoints store it, from a CLIPFixture record, and
// the reduced models of the three versions.
//
// A layer holds self_attn (q, k, v and out projections with biases, or the
// fused in_proj), layer_norm1, layer_norm2 and the mlp's fc1 and fc2; the
// model adds the token and position embeddings, the final layer norm and,
// for CLIP-G, the text projection.
#include "halden_fixtures.h"

#include <sstream>

namespace dv_fixture {

// A version other than "clip_h" and "clip_g" keeps the record's default sizes and raises no error,
// which is how "clip_l" gets its own.
CLIPFixture clip_fixture(const std::string & version) {
    CLIPFixture f;
    f.version = version;
    if (version == "clip_h" || version == "clip_g") {
        f.hidden_size       = 96;
        f.intermediate_size = 128;
        f.num_heads         = 3;
        // Both larger versions have heads of 96 / 3 = 32. The layer count differs, 3 for clip_g
        // and 2 for clip_h.
        f.num_layers        = version == "clip_g" ? 3 : 2;
    }
    if (version == "clip_g") {
        // A projection_dim above zero is also the switch that makes clip_text_tensors write
        // text_projection. It keeps its 1280 although the hidden size is reduced, so the matrix is
        // { 96, 1280 }.
        f.projection_dim = 1280;
    }
    return f;
}

// The clip_l record is taken first so that the version string and the fields not set here stay the
// same as in the miniature. Heads come to 768 / 12 = 64.
CLIPFixture full_clip_l_fixture() {
    CLIPFixture f       = clip_fixture("clip_l");
    f.hidden_size       = 768;
    f.intermediate_size = 3072;
    f.num_heads         = 12;
    f.num_layers        = 12;
    f.type              = DADE_TYPE_F16;
    return f;
}

namespace {

// The transformer layers under p + "encoder.layers.<i>.", shared by the text
// and the vision towers.
void clip_layer_tensors(std::vector<FixtureTensor> & out, const std::string & p, const CLIPFixture & f) {
    const int64_t W = f.hidden_size;
    for (int l = 0; l < f.num_layers; ++l) {
        const std::string q = p + "encoder.layers." + std::to_string(l) + ".";
        if (f.fused_qkv) {
            // The fused form puts the three projections in one matrix with the same number of
            // values: at W = 96 it is { 96, 288 } in place of three { 96, 96 }.
            out.push_back({ q + "self_attn.in_proj.weight", { W, 3 * W }, Fill::Weight, f.type });
            // Biases and norms leave out the type argument and so keep the FixtureTensor default.
            // With f.type at F16 a layer therefore mixes two types.
            out.push_back({ q + "self_attn.in_proj.bias", { 3 * W }, Fill::Bias });
        } else {
            for (const char * n : { "q_proj", "k_proj", "v_proj" }) {
                out.push_back({ q + "self_attn." + n + ".weight", { W, W }, Fill::Weight, f.type });
                out.push_back({ q + "self_attn." + n + ".bias", { W }, Fill::Bias });
            }
        }
        out.push_back({ q + "self_attn.out_proj.weight", { W, W }, Fill::Weight, f.type });
        out.push_back({ q + "self_attn.out_proj.bias", { W }, Fill::Bias });
        out.push_back({ q + "layer_norm1.weight", { W }, Fill::NormOne });
        out.push_back({ q + "layer_norm1.bias", { W }, Fill::Bias });
        out.push_back({ q + "layer_norm2.weight", { W }, Fill::NormOne });
        out.push_back({ q + "layer_norm2.bias", { W }, Fill::Bias });
        out.push_back({ q + "mlp.fc1.weight", { W, f.intermediate_size }, Fill::Weight, f.type });
        out.push_back({ q + "mlp.fc1.bias", { f.intermediate_size }, Fill::Bias });
        out.push_back({ q + "mlp.fc2.weight", { f.intermediate_size, W }, Fill::Weight, f.type });
        out.push_back({ q + "mlp.fc2.bias", { W }, Fill::Bias });
    }
}

} // namespace

// Unlike the transformer writers, this one adds the dot even to an empty prefix, and the names
// would then begin with ".".
std::vector<FixtureTensor> clip_text_tensors(const CLIPFixture & f, const std::string & prefix) {
    std::vector<FixtureTensor> out;
    const std::string p = prefix + ".";
    const int64_t     W = f.hidden_size;
    // The miniature reduces the width but keeps the full token and position counts, so token ids
    // and positions of a full-size text model still index into these tables. The token table
    // follows f.type, the position table does not.
    out.push_back({ p + "embeddings.token_embedding.weight", { W, 49408 }, Fill::Embedding, f.type });
    out.push_back({ p + "embeddings.position_embedding.weight", { W, 77 }, Fill::Embedding });
    clip_layer_tensors(out, p, f);
    out.push_back({ p + "final_layer_norm.weight", { W }, Fill::NormOne });
    out.push_back({ p + "final_layer_norm.bias", { W }, Fill::Bias });
    if (f.projection_dim > 0) {
        // The name has no ".weight" ending, because CLIP checkpoints store the projection as a
        // bare parameter and not as a linear layer.
        out.push_back({ p + "text_projection", { W, f.projection_dim }, Fill::Weight });
    }
    return out;
}

// The projection width is an argument of its own, and f.projection_dim is not read here. The names
// are fixed under the vision model, so there is no prefix to pass.
std::vector<FixtureTensor> clip_vision_tensors(const CLIPFixture & f, int64_t projection_dim) {
    std::vector<FixtureTensor> out;
    const std::string p = "cond_stage_model.transformer.vision_model.";
    const int64_t     W = f.hidden_size;
    // The patch kernel is F16 whatever f.type says, while the layer weights below follow the
    // record.
    out.push_back({ p + "embeddings.patch_embedding.weight", { 14, 14, 3, W }, Fill::Fan, DADE_TYPE_F16 });
    out.push_back({ p + "embeddings.class_embedding", { W }, Fill::Embedding });
    out.push_back({ p + "embeddings.position_embedding.weight", { W, 257 }, Fill::Embedding });
    out.push_back({ p + "pre_layernorm.weight", { W }, Fill::NormOne });
    out.push_back({ p + "pre_layernorm.bias", { W }, Fill::Bias });
    clip_layer_tensors(out, p, f);
    out.push_back({ p + "post_layernorm.weight", { W }, Fill::NormOne });
    out.push_back({ p + "post_layernorm.bias", { W }, Fill::Bias });
    // The projection sits beside vision_model and not beneath it, so its name is written out in
    // full instead of starting from p.
    out.push_back({ "cond_stage_model.transformer.visual_projection.weight", { W, projection_dim }, Fill::Weight });
    return out;
}

// Two layouts share the ip_adapter.image_proj prefix. The plain one is a projection and a norm and
// returns early. The plus one has learned latents and a stack of layers.
std::vector<FixtureTensor> ip_adapter_tensors(const IPAdapterFixture & f) {
    std::vector<FixtureTensor> out;
    const std::string p = "ip_adapter.image_proj.";
    const auto linear = [&](const std::string & name, int64_t in, int64_t o, bool bias) {
        out.push_back({ p + name + ".weight", { in, o }, Fill::Weight });
        if (bias) {
            out.push_back({ p + name + ".bias", { o }, Fill::Bias });
        }
    };
    const auto norm = [&](const std::string & name, int64_t c) {
        out.push_back({ p + name + ".weight", { c }, Fill::NormOne });
        out.push_back({ p + name + ".bias", { c }, Fill::Bias });
    };
    if (!f.plus) {
        // One matrix writes all tokens side by side, and the norm then works on one token's width:
        // 4 tokens of 768 need 3072 outputs and a norm of 768.
        linear("proj", f.embed_width, f.tokens * f.token_width, true);
        norm("norm", f.token_width);
        return out;
    }
    // The last dimension of 1 is the batch dimension of the stored parameter.
    out.push_back({ p + "latents", { f.width, f.tokens, 1 }, Fill::Embedding });
    linear("proj_in", f.embed_width, f.width, true);
    linear("proj_out", f.width, f.token_width, true);
    norm("norm_out", f.token_width);
    for (int i = 0; i < f.layers; ++i) {
        const std::string l = "layers." + std::to_string(i) + ".";
        norm(l + "0.norm1", f.width);
        norm(l + "0.norm2", f.width);
        linear(l + "0.to_q", f.width, f.width, false);
        // Keys and values share this matrix, hence twice the width: at 32 wide it is { 32, 64 },
        // with half for each.
        linear(l + "0.to_kv", f.width, 2 * f.width, false);
        linear(l + "0.to_out", f.width, f.width, false);
        // Within a layer, "0" is the attention and "1" the feed-forward. The feed-forward's
        // numbers go from 1 to 3 because position 2 holds no tensor, so closing the gap would
        // change the stored names.
        norm(l + "1.0", f.width);
        linear(l + "1.1", f.width, f.ff_width, false);
        linear(l + "1.3", f.ff_width, f.width, false);
    }
    return out;
}

// The version and the prefix go into the JSON as they are, without escaping, so they must hold no
// quotes or backslashes.
std::string clip_fixture_json(const CLIPFixture & f, const std::string & prefix) {
    std::ostringstream o;
    o << "{\"version\":\"" << f.version << "\",\"prefix\":\"" << prefix << "\",\"hidden_size\":" << f.hidden_size
      << ",\"intermediate_size\":" << f.intermediate_size << ",\"num_heads\":" << f.num_heads
      << ",\"num_layers\":" << f.num_layers << ",\"projection_dim\":" << f.projection_dim
      << ",\"fused_qkv\":" << (f.fused_qkv ? "true" : "false") << ",\"type\":\"" << dade_type_name(f.type)
      << "\"}";
    return o.str();
}

std::vector<FixtureSet> clip_fixture_sets() {
    const std::string       first  = "cond_stage_model.transformer.text_model";
    const std::string       second = "cond_stage_model.1.transformer.text_model";
    std::vector<FixtureSet> sets;
    // Builds a set of one file, with the set name as the file's stem. The JSON records the same
    // prefix the tensor names use, so a reader of the set can find them.
    const auto one = [&](const std::string & name, const CLIPFixture & f, const std::string & prefix) {
        FixtureFile file;
        file.file_name   = name + ".safetensors";
        file.tensors     = clip_text_tensors(f, prefix);
        file.seed        = 91;
        file.config_json = clip_fixture_json(f, prefix);
        sets.push_back({ name, { file } });
    };
    one("clip-l", clip_fixture("clip_l"), first);
    one("clip-h", clip_fixture("clip_h"), first);
    // CLIP-G goes under the second encoder's prefix even when it stands alone, so its names are
    // the same here as in the combined SDXL file.
    one("clip-g", clip_fixture("clip_g"), second);
    CLIPFixture half = clip_fixture("clip_l");
    half.type        = DADE_TYPE_F16;
    one("clip-l-f16", half, first);
    CLIPFixture fused = clip_fixture("clip_l");
    fused.fused_qkv   = true;
    one("clip-l-fused", fused, first);

    FixtureFile sdxl;
    sdxl.file_name = "clip-sdxl.safetensors";
    sdxl.tensors   = clip_text_tensors(clip_fixture("clip_l"), first);
    // The temporary list lives until the loop ends, so its entries can be moved out. The two
    // encoders' names do not collide, because one prefix has "cond_stage_model.1." where the other
    // has "cond_stage_model.transformer.".
    for (FixtureTensor & t : clip_text_tensors(clip_fixture("clip_g"), second)) {
        sdxl.tensors.push_back(std::move(t));
    }
    sdxl.seed = 91;
    sets.push_back({ "clip-sdxl", { sdxl } });

    // The image encoder of image prompts: CLIP-H's switches (GELU) at width
    // 32, a 24-wide projection.
    CLIPFixture vision = clip_fixture("clip_h");
    // The sizes are replaced after the record is made, so the version stays "clip_h". The heads
    // are 32 / 2 = 16 wide.
    vision.hidden_size       = 32;
    vision.intermediate_size = 48;
    vision.num_heads         = 2;
    vision.num_layers        = 3;
    const auto image = [&](const std::string & name, const CLIPFixture & f) {
        FixtureFile file;
        file.file_name   = name + ".safetensors";
        // These 24 outputs are the pooled width that the plain IP adapter below takes as its
        // embed_width. Changing one means changing the other.
        file.tensors     = clip_vision_tensors(f, 24);
        file.seed        = 92;
        file.config_json = clip_fixture_json(f, "cond_stage_model.transformer.vision_model");
        sets.push_back({ name, { file } });
    };
    image("clip-vision-h", vision);
    // The record is reused, and the order matters: the unfused set has already been built from it
    // when the switch is turned on.
    vision.fused_qkv = true;
    image("clip-vision-h-fused", vision);

    for (bool plus : { false, true }) {
        IPAdapterFixture f;
        f.plus        = plus;
        f.embed_width = plus ? 32 : 24;  // the hidden or the pooled width of "clip-vision-h"
        FixtureFile file;
        file.file_name = plus ? "ip-adapter-plus.safetensors" : "ip-adapter.safetensors";
        file.tensors   = ip_adapter_tensors(f);
        file.seed      = 93;
        sets.push_back({ plus ? "ip-adapter-plus" : "ip-adapter", { file } });
    }
    return sets;
}

} // namespace dv_fixture
