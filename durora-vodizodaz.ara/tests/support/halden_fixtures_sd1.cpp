// The SD 1.x model set: a single-file checkpoint as the family stores it
// ("model.diffusion_model.", "cond_stage_model.transformer.text_model.",
// "first_stage_model."), and the same model with the autoencoder in a file
// of its own. The UNet and the KL decoder are reduced (width 32, the
// encoder at its fixed base 128); CLIP-L keeps its fixed size (12 layers,
// width 768, F16), since version detection and the CLIP-L conditioner take
// no smaller form.
#include "halden_fixtures.h"

namespace dv_fixture {

namespace {

UNetFixture sd1_unet() {
    UNetFixture f = unet_fixture("sd1");
    f.context_dim = 768;  // CLIP-L's width
    return f;
}

void append(std::vector<FixtureTensor> & to, const std::vector<FixtureTensor> & from) {
    to.insert(to.end(), from.begin(), from.end());
}

} // namespace

std::vector<FixtureTensor> sd1_core_tensors() {
    std::vector<FixtureTensor> out = unet_tensors(sd1_unet(), "model.diffusion_model");
    append(out, clip_text_tensors(full_clip_l_fixture(), "cond_stage_model.transformer.text_model"));
    return out;
}

std::vector<FixtureTensor> sd1_vae_tensors(const std::string & prefix) {
    return kl_tensors(KLFixture{ "sd1", 32, true, false }, prefix);
}

std::vector<FixtureSet> sd1_fixture_sets() {
    FixtureFile single;
    single.file_name = "sd1.safetensors";
    single.tensors   = sd1_core_tensors();
    append(single.tensors, sd1_vae_tensors("first_stage_model"));
    single.seed = 97;

    FixtureFile core;
    core.file_name = "sd1-core.safetensors";
    core.tensors   = sd1_core_tensors();
    core.seed      = 97;
    FixtureFile vae;
    vae.file_name = "sd1-vae.safetensors";
    vae.tensors   = sd1_vae_tensors("");
    vae.seed      = 97;
    FixtureFile control;
    control.file_name = "sd1-control.safetensors";
    control.tensors   = control_net_tensors(sd1_unet(), "");
    control.seed      = 98;
    return { { "sd1", { single, control } }, { "sd1-split", { core, vae } } };
}

} // namespace dv_fixture
