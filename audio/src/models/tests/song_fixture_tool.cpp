// Writes song fixtures: a doz2 model directory's sidecars (the model,
// autoencoder and generation documents), its tiktoken vocabulary made
// from the committed Qwen2 merge rules, and the autoencoder's weights; with
// doz2-model also the tiny language model (hidden 32, 2 layers, the full
// vocabulary) in "model.gguf" and its model document.
//
//   song-fixture doz2 DIR QWEN2_MERGES
//   song-fixture doz2-model DIR QWEN2_MERGES
//   song-fixture tiktoken PATH QWEN2_MERGES
//   song-fixture vae PATH tiny|full plain|weight-norm|mixed f32|f16
//     (the autoencoder as a GGUF package under "vae_weights")
//   song-fixture flow PATH
//     (the tiny velocity network as a GGUF package under "model_weights")
//   song-fixture song DIR QWEN2_MERGES [stub-vae]
//     (the tiny song set: sidecars, "doz2-3b-q8_0.gguf" with the language
//     and flow models, "doz2-vae-f16.gguf" full-size or a stand-in)
#include <cstdio>
#include <string>

#include "audio_weights.h"
#include "tool_cli.h"

namespace {

void write_vae(const std::string & path, const std::string & size, const std::string & kernels,
               const std::string & type) {
    using K = audio_weights::OobleckFixture::Kernels;
    const bool full = audio_tool::choice("vae size", size, {"tiny", "full"}) == "full";
    const std::string & k = audio_tool::choice("vae kernels", kernels, {"plain", "weight-norm", "mixed"});
    const bool f16 = audio_tool::choice("vae type", type, {"f32", "f16"}) == "f16";
    audio_tool::require_output_folder(path);
    audio_weights::OobleckFixture f = full ? audio_weights::song_oobleck_fixture() : audio_weights::OobleckFixture{};
    f.kernels = k == "plain" ? K::plain : k == "weight-norm" ? K::weight_norm : K::mixed;
    audio_weights::write_oobleck_gguf(path, f, f16 ? DADE_TYPE_F16 : DADE_TYPE_F32);
}

}  // namespace

int main(int argc, char ** argv) {
    const audio_tool::Tool tool(
        "song-fixture",
        "Writes song fixtures: a doz2 model folder's sidecars and vocabulary\n"
        "(with doz2-model also the tiny language model), the tiktoken\n"
        "vocabulary alone, the autoencoder and the velocity network as GGUF\n"
        "packages, and the tiny song set.\n",
        {{"doz2", "DIR QWEN2_MERGES", 2, 2},
         {"doz2-model", "DIR QWEN2_MERGES", 2, 2},
         {"tiktoken", "PATH QWEN2_MERGES", 2, 2},
         {"vae", "PATH tiny|full plain|weight-norm|mixed f32|f16", 4, 4},
         {"flow", "PATH", 1, 1},
         {"song", "DIR QWEN2_MERGES [stub-vae]", 2, 3}});
    return tool.run(argc, argv, [](const std::string & what, const std::vector<std::string> & a) {
        // every command but vae and flow reads the merge rules
        if (what != "vae" && what != "flow") audio_tool::require_input_file(a[1]);
        if (what == "vae") {
            write_vae(a[0], a[1], a[2], a[3]);
        } else if (what == "flow") {
            audio_tool::require_output_folder(a[0]);
            audio_weights::write_doz2_flow_gguf(a[0], {});
        } else if (what == "song") {
            const bool stub = a.size() == 3 && audio_tool::choice("song autoencoder", a[2], {"stub-vae"}) == "stub-vae";
            audio_weights::write_doz2_song_set(a[0], a[1], audio_weights::song_set_shape(), !stub);
        } else if (what == "doz2") {
            audio_weights::Doz2SidecarFixture fixture;
            fixture.qwen2_merges = a[1];
            audio_weights::write_doz2_model_dir(a[0], fixture);
        } else if (what == "doz2-model") {
            const audio_weights::Doz2ModelShape shape;
            audio_weights::Doz2SidecarFixture fixture;
            fixture.qwen2_merges = a[1];
            fixture.model_config = audio_weights::doz2_model_config_json(shape);
            audio_weights::write_doz2_model_dir(a[0], fixture);
            audio_weights::write_doz2_model_gguf(a[0], audio_weights::doz2_ar_weights(shape));
        } else {
            audio_tool::require_output_folder(a[0]);
            audio_weights::write_doz2_tiktoken(a[0], a[1]);
        }
    });
}
