// Writes song fixtures: a doz2 model directory's sidecars (the model,
// autoencoder and generation documents) and its tiktoken vocabulary made
// from the committed Qwen2 merge rules.
//
//   song-fixture doz2 DIR QWEN2_MERGES
//   song-fixture tiktoken PATH QWEN2_MERGES
#include <cstdio>
#include <string>

#include "audio_weights.h"

namespace {

int usage() {
    std::fprintf(stderr, "usage: song-fixture doz2 DIR QWEN2_MERGES | tiktoken PATH QWEN2_MERGES\n");
    return 2;
}

}  // namespace

int main(int argc, char ** argv) {
    if (argc != 4) return usage();
    const std::string what = argv[1];
    try {
        if (what == "doz2") {
            audio_weights::Doz2SidecarFixture fixture;
            fixture.qwen2_merges = argv[3];
            audio_weights::write_doz2_model_dir(argv[2], fixture);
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
