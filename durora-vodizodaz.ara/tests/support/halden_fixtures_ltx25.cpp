// The fixture writer's "ltx-2.5" set: every file of the staged LTX-2.5 road
// in one call, from one seed. The text path as three Gemma range files with
// their projection slices and a file per connector, the transformer of 48
// blocks as two block-range files, the conditioned video decoder and the
// audio decoder with its bandwidth extension. The files hold each
// component's own families of tensors as the smaller sets do, so their
// numpy references read them unchanged.
#include "halden_fixtures.h"

#include <utility>

namespace dv_fixture {

namespace {

// The block index of a transformer tensor, or -1 outside the blocks.
int32_t ltx_block_of(const std::string & name, const std::string & prefix) {
    const std::string blocks = prefix + "transformer_blocks.";
    if (name.compare(0, blocks.size(), blocks) != 0) {
        return -1;
    }
    return std::stoi(name.substr(blocks.size()));
}

bool ltx_final_layer(const std::string & name, const std::string & prefix) {
    for (const char * own : { "scale_shift_table", "audio_scale_shift_table", "proj_out.", "audio_proj_out." }) {
        const std::string n = prefix + own;
        if (n.back() == '.' ? name.compare(0, n.size(), n) == 0 : name == n) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::vector<FixtureSet> ltx25_fixture_sets() {
    const uint64_t       seed = 156;
    const LtxTextFixture text;
    FixtureSet           set{ "ltx-2.5", ltx_text_gemma_files(text, seed, { { 0, 16 }, { 16, 32 }, { 32, 48 } },
                                                                "ltx-2.5-gemma-") };
    set.files.push_back(ltx_text_connector_file(text, seed, "ltx-2.5-video-connector.safetensors", true, false));
    set.files.push_back(ltx_text_connector_file(text, seed, "ltx-2.5-audio-connector.safetensors", false, true));

    LtxFixture dit;
    dit.layers = 48;
    const std::string          prefix = "model.diffusion_model.";
    std::vector<FixtureTensor> first, second;
    for (FixtureTensor & t : ltx_tensors(dit, "model.diffusion_model")) {
        const int32_t block = ltx_block_of(t.name, prefix);
        const bool    later = block >= 24 || (block < 0 && ltx_final_layer(t.name, prefix));
        (later ? second : first).push_back(std::move(t));
    }
    set.files.push_back({ "ltx-2.5-dit-0-24.safetensors", std::move(first), seed, "", {} });
    set.files.push_back({ "ltx-2.5-dit-24-48.safetensors", std::move(second), seed, "", {} });

    LtxVaeFixture vae = ltx_vae_fixture();
    vae.encoder       = false;
    set.files.push_back(
        { "ltx-2.5-vae.safetensors", ltx_vae_tensors(vae, ""), seed, ltx_vae_fixture_json(vae, ""), {} });
    // Seeded vocoders drive their waveform far past full scale (an rms of 3
    // for the main one, 6 for the extension's generator), so a comparison
    // would see little but the clamp: their last convolutions are scaled
    // down to keep the clip's sound mostly inside [-1, 1].
    std::vector<FixtureTensor> audio = ltx_audio_vae_tensors(true);
    for (FixtureTensor & t : audio) {
        const float k = t.name == "vocoder.vocoder.conv_post.weight"       ? 0.04f
                        : t.name == "vocoder.bwe_generator.conv_post.weight" ? 0.02f
                                                                             : 1.0f;
        if (k != 1.0f) {
            t.given = fixture_values(t, seed);
            for (float & v : t.given) {
                v *= k;
            }
        }
    }
    set.files.push_back({ "ltx-2.5-avae.safetensors", std::move(audio), seed, "{\"bwe\": true}", {} });
    return { set };
}

}  // namespace dv_fixture
