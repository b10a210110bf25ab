// The MageFlow records of halden's fixture writer: the miniature its tests
// build through the runner's configuration seam (the Qwen Image
// transformer's tensors at hidden 256, heads of 128, text 64, 16 latent
// channels unpatched, two blocks) as the "mageflow-mini" set.
#include "halden_fixtures.h"

#include <vector>

namespace dv_fixture {

QwenImageFixture mage_flow_mini_fixture() {
    QwenImageFixture f;
    f.hidden  = 256;
    f.context = 64;
    f.in      = 16;
    f.out     = 16;
    f.patch   = 1;
    f.layers  = 2;
    return f;
}

std::vector<FixtureSet> mage_flow_fixture_sets() {
    FixtureSet set;
    set.name = "mageflow-mini";
    FixtureFile dit;
    dit.file_name = "mageflow-mini.safetensors";
    dit.tensors   = qwen_image_tensors(mage_flow_mini_fixture(), "model.diffusion_model");
    dit.seed      = 83;
    set.files.push_back(std::move(dit));
    return { set };
}

} // namespace dv_fixture
