// The Flux family's fixtures: the tensor names a Flux-family checkpoint
// stores for a FluxFixture record, and one tiny model per version.
//
// The names are the checkpoints' own, written out here from the record's
// switches alone: the input projections (or Chroma Radiance's patch
// convolution), the time, vector and guidance embedders (or SeFi's dual
// embedder, or Chroma's approximator), the shared modulations, the stream
// blocks with their own modulation unless shared or distilled, the final
// layer (or the pixel decoder) and the PuLID blocks.
#include "halden_fixtures.h"

#include <cstdio>
#include <map>

namespace dv_fixture {

namespace {

// Builds Flux tensor lists from a record's switches and wraps them into fixture files and sets.
// flux_fixture turns a variant name into a record, and flux_tensors walks that record and appends
// names and shapes through the small helper below. flux_diffusers_tensors calls flux_tensors first
// and then renames, cuts or exchanges what it returned, so both layouts come from one listing. The
// set functions at the end add file names and seeds; a diffusers file has to carry the seed of its
// twin, or the two would stop holding the same values.
struct Lister {
    // Held by reference: the vector must outlive the helper, and tensors pushed directly onto it
    // keep their place among those added here.
    std::vector<FixtureTensor> & out;
    // Reaches only the weights made by linear; biases, norm scales and tensors pushed by hand are
    // listed without it.
    dade_type                    type;

    // Shapes put the input width first, so a layer from 64 to 128 is { 64, 128 } and its bias {
    // 128 }.
    void linear(const std::string & name, int64_t in, int64_t out_features, bool bias) {
        out.push_back({ name + ".weight", { in, out_features }, Fill::Weight, type });
        if (bias) {
            out.push_back({ name + ".bias", { out_features }, Fill::Bias });
        }
    }
    // Takes the full tensor name and adds no suffix, which lets the PuLID norms pass names ending
    // in ".weight".
    void scale(const std::string & name, int64_t n) { out.push_back({ name, { n }, Fill::NormOne }); }
    void embedder(const std::string & name, int64_t in, int64_t hidden, bool bias) {
        linear(name + ".in_layer", in, hidden, bias);
        linear(name + ".out_layer", hidden, hidden, bias);
    }
};

} // namespace

// Emits tensors in a fixed order, each section behind its own switch, so a record can describe a
// whole model or a slice of one. The prefix must not be empty, because a dot is always put after
// it; callers that want bare names pass "x" and strip it afterwards.
std::vector<FixtureTensor> flux_tensors(const FluxFixture & f, const std::string & prefix) {
    std::vector<FixtureTensor> out;
    Lister                     l{ out, f.type };
    const std::string          m      = prefix + ".";
    const int64_t              H      = f.hidden_size;
    // Width of one attention head, the length of the query and key norm scales. The division is
    // integral, so hidden_size should be a multiple of num_heads: 256 with 2 heads gives 128.
    const int64_t              D      = H / f.num_heads;
    // The product is truncated to a whole number: 128 * 3.0 gives 384. The diffusers listing
    // repeats this expression to cut linear1, so the two must stay alike.
    const int64_t              mlp    = int64_t(float(H) * f.mlp_ratio);
    const bool                 b      = f.bias;
    // A negative end means "up to the last block". With depth 5, double_begin 2 and double_end 4,
    // blocks 2 and 3 are listed, and they keep those numbers in their names.
    const int                  de     = f.double_end < 0 ? f.depth : f.double_end;
    const int                  se     = f.single_end < 0 ? f.single_blocks : f.single_end;
    // Blocks carry modulation layers of their own only when neither the shared modulations nor
    // Chroma's approximator stands in for them.
    const bool                 own    = !f.shared_modulation && !f.chroma;
    if (f.embedders) {
        if (f.radiance) {
            // fake_x2 halves the stored kernel: a patch_size of 16 gives an 8 x 8 convolution.
            const int64_t k = f.fake_x2 ? f.patch_size / 2 : f.patch_size;
            out.push_back({ m + "img_in_patch.weight", { k, k, f.in_channels, H }, Fill::Weight });
            out.push_back({ m + "img_in_patch.bias", { H }, Fill::Bias });
        } else {
            l.linear(m + "img_in", f.in_channels, H, b);
        }
        if (f.txt_norm) {
            l.scale(m + "txt_norm.scale", f.context_dim);
        }
        l.linear(m + "txt_in", f.context_dim, H, b);
    }
    // One of three sources is listed, and Chroma is tested first, so dual_timestep has no effect
    // on a Chroma record.
    if (f.modulation) {
        if (f.chroma) {
            const std::string g = m + "distilled_guidance_layer.";
            // The approximator's layers have biases whatever f.bias says. Its inner width stays
            // 5120 and only the last projection comes down to H.
            l.linear(g + "in_proj", f.approximator_in, 5120, true);
            for (int i = 0; i < 5; ++i) {
                l.scale(g + "norms." + std::to_string(i) + ".scale", 5120);
                l.embedder(g + "layers." + std::to_string(i), 5120, 5120, true);
            }
            l.linear(g + "out_proj", 5120, H, true);
        } else if (f.dual_timestep) {
            // Each embedder ends at H / 2, not H, and neither has biases, whatever f.bias says.
            for (const char * e : { "semantic_embedder", "texture_embedder" }) {
                l.linear(m + "dual_time_embed." + e + ".linear_1", 256, H / 2, false);
                l.linear(m + "dual_time_embed." + e + ".linear_2", H / 2, H / 2, false);
            }
        } else {
            l.embedder(m + "time_in", 256, H, b);
            // A vector_in of zero or less means the model has no pooled-vector embedder.
            if (f.vector_in > 0) {
                l.embedder(m + "vector_in", f.vector_in, H, b);
            }
            if (f.guidance) {
                l.embedder(m + "guidance_in", 256, H, b);
            }
        }
        // One modulation for all blocks of a kind: six H-wide vectors for a double-stream side
        // (shift, scale and gate, for attention and again for the MLP) and three for a single
        // block. These follow f.bias, while the per-block ones further down always have a bias.
        if (f.shared_modulation) {
            l.linear(m + "double_stream_modulation_img.lin", H, 6 * H, b);
            l.linear(m + "double_stream_modulation_txt.lin", H, 6 * H, b);
            l.linear(m + "single_stream_modulation.lin", H, 3 * H, b);
        }
    }
    for (int i = f.double_begin; i < de; ++i) {
        const std::string p = m + "double_blocks." + std::to_string(i) + ".";
        for (const char * s : { "img", "txt" }) {
            const std::string q = p + s;
            if (own) {
                l.linear(q + "_mod.lin", H, 6 * H, true);
            }
            // Query, key and value are fused in one matrix, hence 3 * H outputs. Its bias has a
            // switch of its own, separate from the one for the output projection.
            l.linear(q + "_attn.qkv", H, 3 * H, f.qkv_bias);
            l.scale(q + "_attn.norm.query_norm.scale", D);
            l.scale(q + "_attn.norm.key_norm.scale", D);
            l.linear(q + "_attn.proj", H, H, b);
            if (f.yak_mlp) {
                l.linear(q + "_mlp.gate_proj", H, mlp, b);
                l.linear(q + "_mlp.up_proj", H, mlp, b);
                l.linear(q + "_mlp.down_proj", mlp, H, b);
            } else {
                // With silu_gated the first layer puts out twice the width and the gate folds it
                // back to one, so the second layer still takes mlp inputs. For H = 128 and mlp =
                // 384 the shapes are { 128, 768 } and { 384, 128 }.
                l.linear(q + "_mlp.0", H, mlp * (f.silu_gated ? 2 : 1), b);
                l.linear(q + "_mlp.2", mlp, H, b);
            }
        }
    }
    // Single blocks have no separate gate matrix: for both gated kinds the gate's share sits
    // inside linear1.
    const int64_t mult = f.yak_mlp || f.silu_gated ? 2 : 1;
    for (int j = f.single_begin; j < se; ++j) {
        const std::string p = m + "single_blocks." + std::to_string(j) + ".";
        // Attention and MLP inputs come out of one matrix. With H = 128, mlp = 384 and mult = 2 it
        // has 3 * 128 + 768 = 1152 outputs, and linear2 takes 128 + 384 = 512, since the gate has
        // halved the MLP part by then.
        l.linear(p + "linear1", H, 3 * H + mult * mlp, b);
        l.linear(p + "linear2", H + mlp, H, b);
        l.scale(p + "norm.query_norm.scale", D);
        l.scale(p + "norm.key_norm.scale", D);
        if (own) {
            l.linear(p + "modulation.lin", H, 3 * H, true);
        }
    }
    if (f.head) {
        if (f.radiance) {
            const int64_t X = f.nerf_hidden;
            // The input is the pixel channels plus the square of nerf_freqs: 3 channels and 8
            // frequencies make 67.
            l.linear(m + "nerf_image_embedder.embedder.0", f.in_channels + f.nerf_freqs * f.nerf_freqs, X, true);
            for (int k = 0; k < f.nerf_blocks; ++k) {
                const std::string p = m + "nerf_blocks." + std::to_string(k) + ".";
                // Each block's MLP weights are generated from the H-wide token rather than stored,
                // so the output counts three matrices of X by X * nerf_ratio: 3 * 64 * 64 * 4 =
                // 49152 for X = 64 and a ratio of 4.
                l.linear(p + "param_generator", H, 3 * X * X * f.nerf_ratio, true);
                l.scale(p + "norm.scale", X);
            }
            l.scale(m + "nerf_final_layer_conv.norm.scale", X);
            out.push_back({ m + "nerf_final_layer_conv.conv.weight", { 3, 3, X, f.in_channels }, Fill::Weight });
            out.push_back({ m + "nerf_final_layer_conv.conv.bias", { f.in_channels }, Fill::Bias });
        } else {
            l.linear(m + "final_layer.linear", H, f.out_channels, b);
            // Chroma takes this layer's shift and scale from the approximator too, so no
            // modulation is stored here.
            if (!f.chroma) {
                l.linear(m + "final_layer.adaLN_modulation.1", H, 2 * H, b);
            }
        }
    }
    if (f.x0) {
        out.push_back({ m + "__x0__", { 1 }, Fill::Scalar });
    }
    if (f.pulid) {
        // Both divisions round up: one block for every two double blocks and one for every four
        // single blocks. Depths of 19 and 38 give 10 + 10 = 20. The count uses the full depths,
        // not the begin and end of a slice.
        const int n = (f.depth + 1) / 2 + (f.single_blocks + 3) / 4;
        for (int k = 0; k < n; ++k) {
            const std::string p = m + "pulid_ca." + std::to_string(k) + ".";
            l.scale(p + "norm1.weight", 2048);
            out.push_back({ p + "norm1.bias", { 2048 }, Fill::Bias });
            l.scale(p + "norm2.weight", H);
            out.push_back({ p + "norm2.bias", { H }, Fill::Bias });
            l.linear(p + "to_q", H, 2048, false);
            // Key and value share one matrix, 2048 outputs each.
            l.linear(p + "to_kv", 2048, 4096, false);
            l.linear(p + "to_out", 2048, H, false);
        }
    }
    return out;
}

// Lists the twin with flux_tensors, then sends each tensor down one of three roads: whole for a
// plain rename, cut where diffusers stores a fused matrix in parts, exchanged where two halves
// trade places. Unlike flux_tensors it accepts an empty prefix.
std::vector<FixtureTensor> flux_diffusers_tensors(const FluxFixture & f, const std::string & prefix) {
    std::vector<FixtureTensor> out;
    const std::string          p = prefix.empty() ? "" : prefix + ".";
    RenamedTensors             d{ out, p };
    // Shared modulation is the mark of Flux.2 here, and it decides the naming of the time
    // embedders, the feed-forward layers and the single blocks.
    const bool                 flux2 = f.shared_modulation;
    const int64_t              H     = f.hidden_size;
    const int64_t              mlp   = int64_t(float(H) * f.mlp_ratio);
    const std::string          time  = flux2 ? "time_guidance_embed." : "time_text_embed.";
    const std::map<std::string, std::string> fixed = {
        { "img_in", "x_embedder" },
        { "txt_in", "context_embedder" },
        { "time_in.in_layer", time + "timestep_embedder.linear_1" },
        { "time_in.out_layer", time + "timestep_embedder.linear_2" },
        { "guidance_in.in_layer", time + "guidance_embedder.linear_1" },
        { "guidance_in.out_layer", time + "guidance_embedder.linear_2" },
        { "vector_in.in_layer", "time_text_embed.text_embedder.linear_1" },
        { "vector_in.out_layer", "time_text_embed.text_embedder.linear_2" },
        { "double_stream_modulation_img.lin", "double_stream_modulation_img.linear" },
        { "double_stream_modulation_txt.lin", "double_stream_modulation_txt.linear" },
        { "single_stream_modulation.lin", "single_stream_modulation.linear" },
        { "final_layer.linear", "proj_out" },
    };
    // the twin under the same prefix (none: a component's own file): the
    // values follow its names
    std::vector<FixtureTensor> twins = flux_tensors(f, prefix.empty() ? "x" : prefix);
    for (FixtureTensor & t : twins) {
        // Drops the two characters "x." that stood in for the empty prefix.
        t.name = prefix.empty() ? t.name.substr(2) : t.name;
    }
    for (const FixtureTensor & t : twins) {
        // The maps are keyed by names without prefix, while t keeps its full name for the values.
        const std::string name           = prefix.empty() ? t.name : t.name.substr(prefix.size() + 1);
        const auto [layer, param]        = split_param_name(name);
        int                         i    = -1;
        char                        rest[128] = {};
        // Layers outside the blocks are looked up without their parameter, so one entry serves
        // both weight and bias.
        if (auto it = fixed.find(layer); it != fixed.end()) {
            d.whole(t, it->second + "." + param);
        } else if (layer == "final_layer.adaLN_modulation.1") {
            // Flux checkpoints store shift before scale in this layer and diffusers scale before
            // shift, so a plain rename would give the halves the wrong meaning.
            d.exchanged(t, "norm_out.linear." + param);
        } else if (std::sscanf(name.c_str(), "double_blocks.%d.%127s", &i, rest) == 2) {
            const std::string b = "transformer_blocks." + std::to_string(i) + ".";
            const std::string r = rest;
            const std::string ff = flux2 ? "linear_in." : "net.0.proj.", ff_out = flux2 ? "linear_out." : "net.2.";
            // Keys include the parameter, except for the norm scales, whose own last part "scale"
            // becomes "weight".
            const std::map<std::string, std::string> names = {
                { "img_mod.lin." + param, "norm1.linear." + param },
                { "txt_mod.lin." + param, "norm1_context.linear." + param },
                { "img_attn.norm.query_norm.scale", "attn.norm_q.weight" },
                { "img_attn.norm.key_norm.scale", "attn.norm_k.weight" },
                { "txt_attn.norm.query_norm.scale", "attn.norm_added_q.weight" },
                { "txt_attn.norm.key_norm.scale", "attn.norm_added_k.weight" },
                { "img_attn.proj." + param, "attn.to_out.0." + param },
                { "txt_attn.proj." + param, "attn.to_add_out." + param },
                { "img_mlp.0." + param, "ff." + ff + param },
                { "img_mlp.2." + param, "ff." + ff_out + param },
                { "txt_mlp.0." + param, "ff_context." + ff + param },
                { "txt_mlp.2." + param, "ff_context." + ff_out + param },
            };
            // The fused outputs lie in the order query, key, value, and the parts must be named in
            // that order. Three widths of H use up the 3 * H exactly.
            if (r == "img_attn.qkv." + param) {
                d.cut(t, { { b + "attn.to_q", H }, { b + "attn.to_k", H }, { b + "attn.to_v", H } }, param);
            } else if (r == "txt_attn.qkv." + param) {
                d.cut(t, { { b + "attn.add_q_proj", H }, { b + "attn.add_k_proj", H }, { b + "attn.add_v_proj", H } },
                      param);
            } else {
                // at() throws std::out_of_range for a block tensor without an entry, such as the
                // gate_proj of a yak_mlp record, so an unmapped name stops the fixture instead of
                // slipping through.
                d.whole(t, b + names.at(r));
            }
        } else if (std::sscanf(name.c_str(), "single_blocks.%d.%127s", &i, rest) == 2) {
            const std::string b = "single_transformer_blocks." + std::to_string(i) + ".";
            const std::string r = rest;
            // Flux.1 splits linear1 into four layers whose widths must add up to its outputs: with
            // H = 128 and mlp = 512 that is 3 * 128 + 512 = 896. Flux.2 keeps the matrix fused and
            // takes the other branch.
            if (r == "linear1." + param && !flux2) {
                d.cut(t, { { b + "attn.to_q", H }, { b + "attn.to_k", H }, { b + "attn.to_v", H }, { b + "proj_mlp", mlp } },
                      param);
            } else {
                // The linear1 entry is reached only for Flux.2, as the cut above has already taken
                // Flux.1's.
                const std::map<std::string, std::string> names = {
                    { "linear1." + param, "attn.to_qkv_mlp_proj." + param },
                    { "linear2." + param, (flux2 ? "attn.to_out." : "proj_out.") + param },
                    { "norm.query_norm.scale", "attn.norm_q.weight" },
                    { "norm.key_norm.scale", "attn.norm_k.weight" },
                    { "modulation.lin." + param, "norm.linear." + param },
                };
                d.whole(t, b + names.at(r));
            }
        } else {
            d.whole(t, name);  // no diffusers name: a test sees it unconverted
        }
    }
    return out;
}

// Each name gets its own set in flux_fixture_sets. A new one also needs a branch in flux_fixture,
// or it will yield the default record.
std::vector<std::string> flux_fixture_variants() {
    return { "flux2-klein", "flux1", "flux-fill", "flux-control", "flex2", "ovis",
             "longcat", "sefi", "pulid", "chroma", "chroma-radiance" };
}

// Starts from the record's defaults and changes only what the variant needs. "flux2-klein" has no
// branch and so gets the defaults as they are; an unknown name does the same without an error.
FluxFixture flux_fixture(const std::string & variant) {
    FluxFixture f;
    f.variant = variant;
    // Flux.1's switches
    auto flux1 = [&f]() {
        f.in_channels       = 64;
        f.out_channels      = 64;
        f.mlp_ratio         = 4.0f;
        f.bias              = true;
        f.qkv_bias          = true;
        f.shared_modulation = false;
        f.silu_gated        = false;
        f.patch_size        = 2;
    };
    if (variant == "flux1") {
        flux1();
        f.vector_in = 768;
        f.guidance  = true;
    } else if (variant == "flux-fill" || variant == "flux-control" || variant == "flex2") {
        // the condition channels widen the patch tokens: 16 latent channels
        // plus 16 + 64 (fill), 16 (control), 16 + 1 + 16 (Flex.2), times 4
        flux1();
        f.guidance    = true;
        f.vector_in   = 768;
        // Worked out: (16 + 16 + 64) * 4 = 384 for fill, (16 + 16) * 4 = 128 for control and (16 +
        // 16 + 1 + 16) * 4 = 196 for Flex.2. out_channels stays at 64, because only the input is
        // widened.
        f.in_channels = variant == "flux-fill" ? 384 : variant == "flux-control" ? 128 : 196;
    } else if (variant == "ovis") {
        flux1();
        f.yak_mlp  = true;
        f.txt_norm = true;
    } else if (variant == "longcat") {
        flux1();
    } else if (variant == "sefi") {
        f.in_channels   = 144;
        f.out_channels  = 144;
        f.dual_timestep = true;
    } else if (variant == "pulid") {
        flux1();
        f.guidance      = true;
        f.vector_in     = 768;
        // With 3 and 5 both roundings in the PuLID count come into play: 2 + 2 = 4 blocks.
        f.depth         = 3;
        f.single_blocks = 5;
        f.pulid         = true;
    } else if (variant == "chroma") {
        flux1();
        f.chroma        = true;
        f.depth         = 19;
        f.single_blocks = 38;
        // Half precision applies to the linear weights and halves their bytes, which counts at 19
        // and 38 blocks.
        f.type          = DADE_TYPE_F16;
    } else if (variant == "chroma-radiance") {
        // Has to come first, since it also writes in_channels, out_channels and patch_size, which
        // are set anew below.
        flux1();
        f.chroma        = true;
        f.radiance      = true;
        f.in_channels   = 3;
        f.out_channels  = 3;
        f.patch_size    = 16;
        f.fake_x2       = true;
        f.x0            = true;
        f.depth         = 19;
        f.single_blocks = 38;
        f.type          = DADE_TYPE_F16;
    }
    return f;
}

FluxFixture flux2_klein_dit_fixture() {
    FluxFixture f = flux_fixture("flux2-klein");
    // Ties txt_in's input width to the "qwen3" record, so a change of that record's hidden size
    // changes this transformer as well.
    f.context_dim = 3 * llm_fixture("qwen3").hidden_size;
    return f;
}

std::vector<FixtureSet> flux_fixture_sets() {
    std::vector<FixtureSet> sets;
    for (const std::string & v : flux_fixture_variants()) {
        FixtureFile file;
        file.file_name = "flux-" + v + ".safetensors";
        file.tensors   = flux_tensors(flux_fixture(v), "model.diffusion_model");
        file.seed      = 84;
        sets.push_back({ "flux-" + v, { file } });
    }
    FixtureFile dit;
    dit.file_name = "flux2-klein-dit.safetensors";
    dit.tensors   = flux_tensors(flux2_klein_dit_fixture(), "model.diffusion_model");
    dit.seed      = 85;
    sets.push_back({ "flux2-klein-dit", { dit } });
    // Flux.1 and the staged klein transformer as diffusers saves them
    for (const auto & [set, fixture] : { std::pair<std::string, FluxFixture>{ "flux-flux1", flux_fixture("flux1") },
                                         { "flux2-klein-dit", flux2_klein_dit_fixture() } }) {
        FixtureFile file;
        file.file_name = set + "-diffusers.safetensors";
        file.tensors   = flux_diffusers_tensors(fixture, "model.diffusion_model");
        // Must equal the seed of the twin written above, 84 for Flux.1 and 85 for the klein
        // transformer.
        file.seed      = set == "flux-flux1" ? 84 : 85;
        sets.push_back({ set + "-diffusers", { file } });
    }

    // The staged road whole: the text encoder, the transformer and a
    // decode-only autoencoder under the stage's own names (no component
    // prefix), every file of the road in one call.
    FixtureFile vae;
    vae.file_name = "flux2-klein-vae.safetensors";
    vae.tensors   = kl_tensors(KLFixture{ "flux2", 32, false, true }, "");
    vae.seed      = 87;
    // Only the first of the language model's files is taken, so that list must not be empty and
    // its order matters.
    sets.push_back({ "flux2-klein", { llm_flux2_klein_files().front(), dit, vae } });
    sets.push_back({ "flux1-set", flux1_set_files() });
    return sets;
}

T5Fixture flux1_t5_fixture() {
    T5Fixture f;
    f.vocab_size = 32128;  // every id of the compiled-in T5 vocabulary
    return f;
}

// Returns five files, the transformer twice: once under its own names and once in the diffusers
// layout.
std::vector<FixtureFile> flux1_set_files() {
    // each file as its component's own checkpoint stores it: the names
    // without the engine's component prefix
    auto bare = [](std::vector<FixtureTensor> tensors, const std::string & prefix) {
        for (FixtureTensor & t : tensors) {
            // Cuts by length without looking at the text, so each name must start with the prefix
            // and a dot: "x.img_in.weight" becomes "img_in.weight".
            t.name.erase(0, prefix.size() + 1);
        }
        return tensors;
    };
    FixtureFile dit;
    dit.file_name = "flux1-diffusion-model.safetensors";
    dit.tensors   = bare(flux_tensors(flux_fixture("flux1"), "x"), "x");
    dit.seed      = 84;
    FixtureFile clip;
    clip.file_name   = "flux1-clip-l.safetensors";
    clip.tensors     = clip_text_tensors(full_clip_l_fixture(), "text_model");
    clip.seed        = 82;
    // Built from the same record and prefix as the tensors, so that configuration and file agree.
    // "text_model" stays in the names, unlike the "x" of the other components.
    clip.config_json = clip_fixture_json(full_clip_l_fixture(), "text_model");
    FixtureFile t5;
    t5.file_name = "flux1-t5.safetensors";
    t5.tensors   = bare(t5_tensors(flux1_t5_fixture(), "x"), "x");
    t5.seed      = 81;
    const KLFixture kl{ "sd3", 32, true, false };
    FixtureFile     vae;
    vae.file_name   = "flux1-vae.safetensors";
    vae.tensors     = kl_tensors(kl, "");
    vae.seed        = 87;
    vae.config_json = kl_fixture_json(kl, "");
    // the transformer as diffusers saves it, the same values
    FixtureFile diffusers;
    diffusers.file_name = "flux1-diffusion-model-diffusers.safetensors";
    diffusers.tensors   = flux_diffusers_tensors(flux_fixture("flux1"), "");
    diffusers.seed      = dit.seed;
    return { dit, clip, t5, vae, diffusers };
}

} // namespace dv_fixture
