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

namespace {

int usage() {
    std::fprintf(stderr, "usage: song-fixture doz2 DIR QWEN2_MERGES | doz2-model DIR QWEN2_MERGES | "
                         "tiktoken PATH QWEN2_MERGES | vae PATH tiny|full plain|weight-norm|mixed f32|f16 | "
                         "flow PATH | song DIR QWEN2_MERGES [stub-vae]\n");
    return 2;
}

int write_vae(const std::string & path, const std::string & size, const std::string & kernels,
              const std::string & type) {
    using K = audio_weights::OobleckFixture::Kernels;
    audio_weights::OobleckFixture f = size == "full" ? audio_weights::song_oobleck_fixture() : audio_weights::OobleckFixture{};
    if ((size != "full" && size != "tiny") || (type != "f32" && type != "f16")) return usage();
    if (kernels == "plain") {
        f.kernels = K::plain;
    } else if (kernels == "weight-norm") {
        f.kernels = K::weight_norm;
    } else if (kernels == "mixed") {
        f.kernels = K::mixed;
    } else {
        return usage();
    }
    audio_weights::write_oobleck_gguf(path, f, type == "f16" ? DADE_TYPE_F16 : DADE_TYPE_F32);
    return 0;
}

}  // namespace

int main(int argc, char ** argv) {
    if (argc < 2) return usage();
    const std::string what = argv[1];
    try {
        if (what == "vae") {
            return argc == 6 ? write_vae(argv[2], argv[3], argv[4], argv[5]) : usage();
        }
        if (what == "flow") {
            if (argc != 3) return usage();
            audio_weights::write_doz2_flow_gguf(argv[2], {});
            return 0;
        }
        if (what == "song") {
            if (argc != 4 && !(argc == 5 && std::string(argv[4]) == "stub-vae")) return usage();
            audio_weights::write_doz2_song_set(argv[2], argv[3], audio_weights::song_set_shape(), argc == 4);
            return 0;
        }
        if (argc != 4) return usage();
        if (what == "doz2") {
            audio_weights::Doz2SidecarFixture fixture;
            fixture.qwen2_merges = argv[3];
            audio_weights::write_doz2_model_dir(argv[2], fixture);
        } else if (what == "doz2-model") {
            const audio_weights::Doz2ModelShape shape;
            audio_weights::Doz2SidecarFixture fixture;
            fixture.qwen2_merges = argv[3];
            fixture.model_config = audio_weights::doz2_model_config_json(shape);
            audio_weights::write_doz2_model_dir(argv[2], fixture);
            audio_weights::write_doz2_model_gguf(argv[2], audio_weights::doz2_ar_weights(shape));
        } else if (what == "tiktoken") {
            audio_weights::write_doz2_tiktoken(argv[2], argv[3]);
        } else {
            return usage();
        }
    } catch (const std::exception & e) {
        std::fprintf(stderr, "song-fixture: %s\n", e.what());
        return 1;
    }
    return 0;
}
