// The SD3 family's fixtures: a tiny MMDiT (or MMDiT-X) as its checkpoints
// store it, and the "sd3" set, one single-file checkpoint as SD3's files
// hold every part: the transformer under "model.diffusion_model.", CLIP-L
// at its fixed size under "text_encoders.clip_l.transformer.text_model."
// (CLIP-G and T5 absent) and the 16-channel KL autoencoder with a decoder
// of width 32 under "first_stage_model.".
#include "halden_fixtures.h"

#include <cstdio>
#include <map>

namespace dv_fixture {

// Lists the tensors under the checkpoint's own names, innermost dimension first, so a linear
// weight is { in, out }. mmdit_diffusers_tensors walks this same list and recognises tensors by
// name, so a name changed here has to change in its branches too, or the tensor falls through
// there unrenamed.
std::vector<FixtureTensor> mmdit_tensors(const MMDiTFixture & f, const std::string & prefix) {
    std::vector<FixtureTensor> out;
    const std::string          p = prefix.empty() ? "" : prefix + ".";
    const int64_t              h = f.hidden_size;
    // Only the weight takes the type passed in; the bias keeps the record's default. The embedders
    // and the last projection ask for F32, the layers inside the blocks for f.type.
    auto linear = [&](const std::string & name, int64_t in, int64_t o, dade_type type) {
        out.push_back({ p + name + ".weight", { in, o }, Fill::Weight, type });
        out.push_back({ p + name + ".bias", { o }, Fill::Bias });
    };
    const int64_t pp = int64_t(f.patch_size) * f.patch_size;
    out.push_back({ p + "pos_embed", { h, f.pos_embed_max_size * f.pos_embed_max_size, 1 }, Fill::Embedding });
    out.push_back({ p + "x_embedder.proj.weight", { f.patch_size, f.patch_size, f.in_channels, h }, Fill::Fan });
    out.push_back({ p + "x_embedder.proj.bias", { h }, Fill::Bias });
    linear("t_embedder.mlp.0", 256, h, DADE_TYPE_F32);
    linear("t_embedder.mlp.2", h, h, DADE_TYPE_F32);
    linear("y_embedder.mlp.0", f.adm_in_channels, h, DADE_TYPE_F32);
    linear("y_embedder.mlp.2", h, h, DADE_TYPE_F32);
    linear("context_embedder", f.context_size, h, DADE_TYPE_F32);
    // The width of one attention head, as this family has as many heads as blocks. h should be a
    // multiple of num_layers: with 24 blocks, 48 gives 2 and 192 gives 8.
    const int64_t D = h / f.num_layers;
    for (int i = 0; i < f.num_layers; ++i) {
        for (const char * stream : { "context_block", "x_block" }) {
            const std::string b        = "joint_blocks." + std::to_string(i) + "." + stream + ".";
            const bool        image    = std::string(stream) == "x_block";
            // After the last block only the image stream is read on, so the text stream there
            // keeps its qkv but has no attention output and no MLP.
            const bool        pre_only = !image && i == f.num_layers - 1;
            const bool        second   = image && i < f.num_mmdit_x_layers;
            auto attention = [&](const std::string & a, bool proj) {
                linear(b + a + ".qkv", h, 3 * h, f.type);
                if (proj) {
                    linear(b + a + ".proj", h, h, f.type);
                }
                if (!f.qk_norm.empty()) {
                    for (const char * n : { ".ln_q", ".ln_k" }) {
                        out.push_back({ p + b + a + n + ".weight", { D }, Fill::NormOne });
                        if (f.qk_norm == "ln") {
                            out.push_back({ p + b + a + n + ".bias", { D }, Fill::Bias });
                        }
                    }
                }
            };
            attention("attn", !pre_only);
            if (second) {
                attention("attn2", true);
            }
            if (!pre_only) {
                linear(b + "mlp.fc1", h, 4 * h, f.type);
                linear(b + "mlp.fc2", 4 * h, h, f.type);
            }
            // The factor counts vectors of width h: shift, scale and gate for attention and for
            // the MLP make 6, a second attention adds 3, and the last text block needs just a
            // shift and a scale. With h = 48 that is 288, 432 or 96 rows.
            linear(b + "adaLN_modulation.1", h, h * (second ? 9 : (pre_only ? 2 : 6)), f.type);
        }
    }
    // One row for each value of an output patch: patch size 2 with 16 channels would give 2 * 2 *
    // 16 = 64.
    linear("final_layer.linear", h, pp * f.out_channels, DADE_TYPE_F32);
    linear("final_layer.adaLN_modulation.1", h, 2 * h, f.type);
    return out;
}

// Renames the list of mmdit_tensors instead of writing a second one, so both layouts come from one
// set of shapes. Each tensor takes exactly one path through the tests below, and d collects the
// results in out.
std::vector<FixtureTensor> mmdit_diffusers_tensors(const MMDiTFixture & f, const std::string & prefix) {
    std::vector<FixtureTensor> out;
    RenamedTensors             d{ out, prefix.empty() ? "" : prefix + "." };
    const int64_t              h     = f.hidden_size;
    const std::map<std::string, std::string> fixed = {
        { "x_embedder.proj", "pos_embed.proj" },
        { "t_embedder.mlp.0", "time_text_embed.timestep_embedder.linear_1" },
        { "t_embedder.mlp.2", "time_text_embed.timestep_embedder.linear_2" },
        { "y_embedder.mlp.0", "time_text_embed.text_embedder.linear_1" },
        { "y_embedder.mlp.2", "time_text_embed.text_embedder.linear_2" },
        { "context_embedder", "context_embedder" },
        { "final_layer.linear", "proj_out" },
    };
    // Drops the prefix and its dot before names are compared: "model.diffusion_model" has 21
    // characters, so 22 are skipped.
    const size_t skip = prefix.empty() ? 0 : prefix.size() + 1;
    for (const FixtureTensor & t : mmdit_tensors(f, prefix)) {
        const std::string name     = t.name.substr(skip);
        const auto [layer, param]  = split_param_name(name);
        int                i       = -1;
        // The scan widths 31 and 127 leave room for the closing null in these buffers. The set
        // [a-z_] stops at a dot, so "joint_blocks.0.x_block.attn.qkv.weight" yields 0, "x_block"
        // and "attn.qkv.weight".
        char               stream[32] = {}, rest[128] = {};
        if (name == "pos_embed") {
            d.whole(t, "pos_embed.pos_embed");
        } else if (auto it = fixed.find(layer); it != fixed.end()) {
            d.whole(t, it->second + "." + param);
        } else if (layer == "final_layer.adaLN_modulation.1") {
            d.exchanged(t, "norm_out.linear." + param);
        } else if (std::sscanf(name.c_str(), "joint_blocks.%d.%31[a-z_].%127s", &i, stream, rest) == 3) {
            const std::string b     = "transformer_blocks." + std::to_string(i) + ".";
            const bool        image = std::string(stream) == "x_block";
            const std::string r     = rest;
            if (r == "adaLN_modulation.1." + param) {
                // a last text block without its own attention output keeps
                // diffusers' continuous norm: shift and scale exchanged
                const int64_t rows = t.ne.back();
                // The last dimension is the output count for weight and bias alike, so one test
                // serves both. With h = 48 the last text block has 96 rows and is exchanged, while
                // the other text blocks have 288 and pass whole.
                if (!image && rows == 2 * h) {
                    d.exchanged(t, b + "norm1_context.linear." + param);
                } else {
                    d.whole(t, b + (image ? "norm1.linear." : "norm1_context.linear.") + param);
                }
                continue;
            }
            const std::string attn = r.rfind("attn2.", 0) == 0 ? "attn2" : "attn";
            // Cuts off the first component, so attn and attn2 share the tests below:
            // "attn2.qkv.weight" leaves "qkv.weight".
            const std::string tail = r.substr(r.find('.') + 1);
            if (tail == "qkv." + param) {
                const std::vector<std::string> qkv = image ? std::vector<std::string>{ "to_q", "to_k", "to_v" }
                                                           : std::vector<std::string>{ "add_q_proj", "add_k_proj",
                                                                                       "add_v_proj" };
                // The fused layer has 3 * h rows in the order q, k, v, so each piece takes h of
                // them; the order of the names must match.
                d.cut(t, { { b + attn + "." + qkv[0], h }, { b + attn + "." + qkv[1], h }, { b + attn + "." + qkv[2], h } },
                      param);
            } else if (tail == "proj." + param) {
                d.whole(t, b + attn + (image ? ".to_out.0." : ".to_add_out.") + param);
            } else if (tail == "ln_q.weight" || tail == "ln_k.weight") {
                const std::string q = tail == "ln_q.weight" ? "q" : "k";
                d.whole(t, b + attn + (image ? ".norm_" : ".norm_added_") + q + ".weight");
            } else if (r == "mlp.fc1." + param || r == "mlp.fc2." + param) {
                // In "mlp.fc1.weight" index 6 is the digit after "fc", which tells the first layer
                // from the second.
                d.whole(t, b + (image ? "ff." : "ff_context.") + (r[6] == '1' ? "net.0.proj." : "net.2.") + param);
            } else {
                // A block tensor that no test above matches, such as the bias of ln_q when qk_norm
                // is "ln", keeps its name.
                d.whole(t, name);
            }
        } else {
            d.whole(t, name);  // no diffusers name: a test sees it unconverted
        }
    }
    return out;
}

// Kept small but with a case for the special branches of the renaming: one block with attn2, query
// and key norms, and a last text block with two modulation vectors. The "rms" norms have a weight
// and no bias.
MMDiTFixture sd3_diffusers_fixture() {
    MMDiTFixture f;  // 24 blocks: no SD3 model has fewer
    f.hidden_size        = 48;
    f.num_mmdit_x_layers = 1;
    f.qk_norm            = "rms";
    f.context_size       = 32;
    f.adm_in_channels    = 32;
    f.pos_embed_max_size = 8;
    f.type               = DADE_TYPE_F16;
    return f;
}

MMDiTFixture sd3_mmdit_fixture() {
    MMDiTFixture f;
    f.hidden_size        = 192;
    f.context_size       = 4096;
    f.adm_in_channels    = 2048;
    f.pos_embed_max_size = 8;
    f.type               = DADE_TYPE_F16;
    return f;
}

// Builds three sets: the full checkpoint, and the transformer alone under both naming schemes. The
// last two must come from the same fixture record, or they would no longer describe the same
// model.
std::vector<FixtureSet> sd3_fixture_sets() {
    FixtureFile single;
    single.file_name = "sd3.safetensors";
    single.tensors   = mmdit_tensors(sd3_mmdit_fixture(), "model.diffusion_model");
    const std::vector<FixtureTensor> clip =
        clip_text_tensors(full_clip_l_fixture(), "text_encoders.clip_l.transformer.text_model");
    single.tensors.insert(single.tensors.end(), clip.begin(), clip.end());
    const std::vector<FixtureTensor> vae = kl_tensors(KLFixture{ "sd3", 32, true, false }, "first_stage_model");
    single.tensors.insert(single.tensors.end(), vae.begin(), vae.end());
    single.seed        = 93;
    single.config_json = clip_fixture_json(full_clip_l_fixture(), "text_encoders.clip_l.transformer.text_model");
    // the transformer alone as diffusers saves it, and its runtime twin
    FixtureFile twin;
    twin.file_name = "sd3-mmdit.safetensors";
    twin.tensors   = mmdit_tensors(sd3_diffusers_fixture(), "model.diffusion_model");
    twin.seed      = 94;
    // Copied after the twin is filled in, so that the seed 94 carries over; only the file name and
    // the tensor list are then replaced.
    FixtureFile diffusers = twin;
    diffusers.file_name   = "sd3-mmdit-diffusers.safetensors";
    diffusers.tensors     = mmdit_diffusers_tensors(sd3_diffusers_fixture(), "model.diffusion_model");
    return { { "sd3", { single } }, { "sd3-mmdit", { twin } }, { "sd3-mmdit-diffusers", { diffusers } } };
}

} // namespace dv_fixture
