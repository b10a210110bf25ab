// The Z-Image L2P records of halden's fixture writer: the tiny trunk (the
// Z-Image fixture's blocks over 16 x 16 RGB patches, no final layer) with
// the local decoder at its one width, and the "z-image-l2p" set of the two
// files a classic load names (the family has no autoencoder).
#include "halden_fixtures.h"

#include <algorithm>
#include <string>
#include <vector>

namespace dv_fixture {

std::vector<FixtureTensor> z_image_l2p_tensors(const ZImageFixture & f, const std::string & prefix) {
    const std::string          p     = prefix.empty() ? "" : prefix + ".";
    const int64_t              patch = 16 * 16 * 3;
    std::vector<FixtureTensor> out;
    for (FixtureTensor & t : z_image_tensors(f, prefix)) {
        if (t.name.rfind(p + "final_layer.", 0) == 0) {
            continue;
        }
        if (t.name == p + "x_embedder.weight") {
            t.ne[0] = patch;
        }
        out.push_back(std::move(t));
    }
    const std::string d = p + "local_decoder.";
    auto conv = [&](const std::string & name, int64_t k, int64_t in, int64_t o) {
        out.push_back({ d + name + ".weight", { k, k, in, o }, Fill::Fan, DADE_TYPE_F16 });
        out.push_back({ d + name + ".bias", { o }, Fill::Bias });
    };
    const int64_t widths[4] = { 64, 128, 256, 512 };
    int64_t       c         = 3;
    for (int i = 0; i < 4; ++i) {
        conv("enc" + std::to_string(i + 1) + ".0", 3, c, widths[i]);
        c = widths[i];
    }
    conv("bottleneck.0", 1, c + f.hidden, c);
    for (int j = 4; j >= 1; --j) {
        const int64_t o = j >= 2 ? widths[j - 2] : widths[0];
        conv("up" + std::to_string(j) + ".1", 3, c, c);
        conv("dec" + std::to_string(j) + ".0", 3, c + widths[j - 1], o);
        c = o;
    }
    conv("out_conv", 1, widths[0], 3);
    return out;
}

std::vector<FixtureSet> z_image_l2p_fixture_sets() {
    FixtureSet set;
    set.name = "z-image-l2p";

    FixtureFile dit;
    dit.file_name   = "z-image-l2p-diffusion-model.safetensors";
    dit.tensors     = z_image_l2p_tensors(ZImageFixture{}, "");
    dit.seed        = 97;
    dit.config_json = z_image_fixture_json(ZImageFixture{});
    set.files.push_back(std::move(dit));

    // the Z-Image set's text encoder, file and values alike
    for (FixtureSet & z : z_image_fixture_sets()) {
        for (FixtureFile & file : z.files) {
            if (file.file_name == "z-image-llm.safetensors") {
                set.files.push_back(std::move(file));
            }
        }
    }
    return { set };
}

} // namespace dv_fixture
