// The video road's sets of halden's fixture writer: a miniature WAN
// text-to-video transformer and miniature motion modules, both hand-listed
// under their checkpoints' names, and the sets a caller of generate_video
// loads from a folder ("wan-t2v", "sd1-animatediff").
#include <sstream>
#include <string>
#include <vector>

#include "halden_fixtures.h"

namespace dv_fixture {

// Lists the tensors of a small WAN transformer and of motion modules, then gathers them with text
// encoder, autoencoder and SD1 lists into the two video sets. A fixture record drives both the
// shapes and, where a file has one, its JSON, so the two stay in step. video_road_fixture_sets()
// passes empty prefixes for the bare checkpoint names, and the list builders add the joining dot
// only when a prefix is given. The text encoder's record takes its width from WanVideoFixture,
// which ties those two files together.
std::vector<FixtureTensor> wan_video_tensors(const WanVideoFixture & f, const std::string & prefix) {
    std::vector<FixtureTensor> out;
    const std::string          p      = prefix.empty() ? "" : prefix + ".";
    const int64_t              D      = f.dim;
    auto                       linear = [&](const std::string & name, int64_t in, int64_t o) {
        out.push_back({p + name + ".weight", {in, o}, Fill::Weight});
        out.push_back({p + name + ".bias", {o}, Fill::Bias});
    };
    // Writes a weight and no bias, as the query and key norms need; norm3 adds its own bias by
    // hand below. The width is the whole D, not the width of one head.
    auto norm = [&](const std::string & name) { out.push_back({p + name + ".weight", {D}, Fill::NormOne}); };
    // 1 x 2 x 2 patches: [kw, kh, kt, in · out], over the patch's true fan-in
    FixtureTensor patch{p + "patch_embedding.weight", {2, 2, 1, f.in_dim * D}, Fill::Fan};
    // The last dimension folds inputs and outputs together, so the fan-in can't be read from the
    // shape. One output reads 2 · 2 · 1 taps of each input channel: 16 input channels give 64.
    patch.fan_in = 4 * f.in_dim;
    out.push_back(patch);
    out.push_back({p + "patch_embedding.bias", {D}, Fill::Bias});
    linear("text_embedding.0", f.text_dim, D);
    linear("text_embedding.2", D, D);
    linear("time_embedding.0", f.freq_dim, D);
    linear("time_embedding.2", D, D);
    // Six vectors of width D, the same count as the {D, 6, 1} modulation of each block.
    linear("time_projection.1", D, 6 * D);
    for (int i = 0; i < f.layers; ++i) {
        const std::string b = "blocks." + std::to_string(i) + ".";
        out.push_back({p + b + "modulation", {D, 6, 1}, Fill::Bias});
        for (const char * attn : {"self_attn.", "cross_attn."}) {
            for (const char * n : {"q", "k", "v", "o"}) {
                linear(b + attn + n, D, D);
            }
            norm(b + attn + "norm_q");
            norm(b + attn + "norm_k");
        }
        norm(b + "norm3");
        out.push_back({p + b + "norm3.bias", {D}, Fill::Bias});
        linear(b + "ffn.0", D, f.ffn_dim);
        linear(b + "ffn.2", f.ffn_dim, D);
    }
    out.push_back({p + "head.modulation", {D, 2, 1}, Fill::Bias});
    // Each token yields a whole 1 x 2 x 2 patch, hence four values per output channel: 16 channels
    // give 64.
    linear("head.head", D, f.out_dim * 4);
    return out;
}

std::string wan_video_fixture_json(const WanVideoFixture & f) {
    std::ostringstream o;
    // The patch is written time first here, while the patch weight's shape above puts time last.
    // Patch size, model type and the audio and vace entries are literals, so changing the patch in
    // the tensor list means changing it here too.
    o << "{\"patch\": [1, 2, 2], \"heads\": " << f.heads
      << ", \"eps\": 1e-6, \"model_type\": \"t2v\", \"layers\": " << f.layers
      << ", \"vace_layers\": 0, \"audio_tokens\": 4, \"inject\": [], \"dim\": " << f.dim
      << ", \"ffn_dim\": " << f.ffn_dim << ", \"text_dim\": " << f.text_dim << ", \"freq_dim\": " << f.freq_dim
      << ", \"in_dim\": " << f.in_dim << ", \"out_dim\": " << f.out_dim << "}";
    return o.str();
}

std::vector<FixtureTensor> motion_module_tensors(const MotionModuleFixture & f, const std::string & prefix) {
    std::vector<FixtureTensor> out;
    const std::string          p      = prefix.empty() ? "" : prefix + ".";
    // Writes one motion module at width C. Both attention blocks map C to C, so the module leaves
    // the channel count as it found it.
    auto                       module = [&](const std::string & m, int64_t C) {
        const std::string t      = p + m + ".temporal_transformer.";
        auto              linear = [&](const std::string & name, int64_t in, int64_t o, bool bias) {
            out.push_back({t + name + ".weight", {in, o}, Fill::Weight});
            if (bias) {
                out.push_back({t + name + ".bias", {o}, Fill::Bias});
            }
        };
        auto norm = [&](const std::string & name) {
            out.push_back({t + name + ".weight", {C}, Fill::NormOne});
            out.push_back({t + name + ".bias", {C}, Fill::Bias});
        };
        norm("norm");
        linear("proj_in", C, C, true);
        const std::string b = "transformer_blocks.0.";
        for (const char * a : {"attention_blocks.0.", "attention_blocks.1."}) {
            for (const char * n : {"to_q", "to_k", "to_v"}) {
                linear(b + a + n, C, C, false);
            }
            linear(b + a + "to_out.0", C, C, true);
            // One row of C values per frame position, so f.positions is the longest sequence the
            // table covers.
            out.push_back({t + b + a + "pos_encoder.pe", {C, f.positions, 1}, Fill::Embedding});
        }
        norm(b + "norms.0");
        norm(b + "norms.1");
        norm(b + "ff_norm");
        linear(b + "ff.net.0.proj", C, 8 * C, true);  // GEGLU: two halves of 4 C
        // The gate multiplies one half by the other, so only 4 C arrive here: C = 32 is projected
        // to 256 and leaves the gate as 128.
        linear(b + "ff.net.2", 4 * C, C, true);
        linear("proj_out", C, C, true);
    };
    // The index in the channel list is the block number in the name. Only down and up blocks get
    // modules, and an empty list writes none.
    for (size_t i = 0; i < f.down_channels.size(); ++i) {
        for (int j = 0; j < f.down_layers; ++j) {
            module("down_blocks." + std::to_string(i) + ".motion_modules." + std::to_string(j), f.down_channels[i]);
        }
    }
    for (size_t i = 0; i < f.up_channels.size(); ++i) {
        for (int j = 0; j < f.up_layers; ++j) {
            module("up_blocks." + std::to_string(i) + ".motion_modules." + std::to_string(j), f.up_channels[i]);
        }
    }
    return out;
}

std::vector<FixtureSet> video_road_fixture_sets() {
    // each file as its component's own checkpoint stores it: the names
    // without the engine's component prefix
    const WanVideoFixture wan;
    FixtureFile           dit;
    dit.file_name   = "wan-t2v-diffusion-model.safetensors";
    dit.tensors     = wan_video_tensors(wan, "");
    dit.seed        = 121;
    dit.config_json = wan_video_fixture_json(wan);

    FixtureFile te;
    te.file_name = "wan-t2v-umt5.safetensors";
    // The one-letter prefix is there only to be cut off again. The erase below removes exactly two
    // characters, the letter and its dot, so a longer prefix would need a larger count.
    te.tensors   = t5_tensors(wan_umt5_fixture(), "x");
    for (FixtureTensor & t : te.tensors) {
        t.name.erase(0, 2);  // "x."
    }
    te.seed     = 122;
    te.metadata = stand_in_vocabulary_metadata();

    const WanFixture vae_record = wan_fixture("default", false);
    FixtureFile      vae;
    vae.file_name   = "wan-t2v-vae.safetensors";
    vae.tensors     = wan_tensors(vae_record, "");
    vae.seed        = 123;
    vae.config_json = wan_fixture_json(vae_record, "");

    FixtureFile sd1;
    sd1.file_name = "sd1.safetensors";
    sd1.tensors   = sd1_core_tensors();
    // The autoencoder joins the core tensors in one file under its own prefix, while the motion
    // module stays a separate file of the same set.
    for (const FixtureTensor & t : sd1_vae_tensors("first_stage_model")) {
        sd1.tensors.push_back(t);
    }
    sd1.seed = 97;
    FixtureFile motion;
    motion.file_name = "sd1-motion-module.safetensors";
    motion.tensors   = motion_module_tensors(MotionModuleFixture{}, "");
    motion.seed      = 124;
    return {{"wan-t2v", {dit, te, vae}}, {"sd1-animatediff", {sd1, motion}}};
}

T5Fixture wan_umt5_fixture() {
    T5Fixture f;
    f.umt5       = true;
    f.num_layers = 2;
    // text_embedding.0 of the transformer takes text_dim inputs, so the encoder's output width has
    // to be this same value.
    f.model_dim  = WanVideoFixture{}.text_dim;
    f.inner_dim  = 64;
    f.ff_dim     = 48;
    f.vocab_size = 256384;  // every id of the compiled-in UMT5 vocabulary
    return f;
}

}  // namespace dv_fixture
