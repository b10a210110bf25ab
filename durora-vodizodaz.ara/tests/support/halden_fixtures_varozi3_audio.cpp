// The Varozi3-Nano autoencoders in halden's fixture writer: the whole audio
// decoder at a small channel base, every tensor under the names and shapes
// the stage's runner declares, and the family's WAN 2.2 TI2V decoder as its
// vae stage loads it.
#include "halden_fixtures.h"

namespace dv_fixture {

namespace {

struct AudioList {
    std::vector<FixtureTensor> out;
    dade_type                  type;

    void snake(const std::string & p, int64_t c) {
        out.push_back({ p + ".alpha", { 1, c }, Fill::Scalar, DADE_TYPE_F32 });
        out.push_back({ p + ".inv_beta", { 1, c }, Fill::Scalar, DADE_TYPE_F32 });
    }
    // [kernel, in, out]: each output reads kernel · in inputs
    void conv(const std::string & p, int64_t kernel, int64_t in, int64_t c_out, bool bias) {
        out.push_back({ p + ".weight", { kernel, in, c_out }, Fill::Fan, type, kernel * in });
        if (bias) {
            out.push_back({ p + ".bias", { c_out }, Fill::Bias, DADE_TYPE_F32 });
        }
    }
};

}  // namespace

std::vector<FixtureTensor> varozi3_audio_tensors(int64_t base, const std::string & prefix, dade_type type) {
    const std::string p      = prefix.empty() ? "decoder." : prefix + ".decoder.";
    const int64_t     mult[] = { 1, 1, 2, 4, 8, 16 };
    const int32_t     stride[] = { 8, 6, 5, 4, 2 };
    AudioList         l{ {}, type };
    l.conv(p + "conv1", 7, 64, base * 16, true);
    for (int i = 0; i < 5; ++i) {
        const int64_t     in = base * mult[5 - i], c = base * mult[4 - i];
        const int64_t     s  = stride[i];
        const std::string b  = p + "block." + std::to_string(i);
        l.snake(b + ".snake1", in);
        // [2s, out, in]: each output sample reads two taps of every input channel
        l.out.push_back({ b + ".conv_t1.weight", { 2 * s, c, in }, Fill::Fan, type, 2 * in });
        l.out.push_back({ b + ".conv_t1.bias", { c }, Fill::Bias, DADE_TYPE_F32 });
        for (int u = 1; u <= 3; ++u) {
            const std::string r = b + ".res_unit" + std::to_string(u);
            l.snake(r + ".snake1", c);
            l.conv(r + ".conv1", 7, c, c, true);
            l.snake(r + ".snake2", c);
            l.conv(r + ".conv2", 1, c, c, true);
        }
    }
    l.snake(p + "snake1", base);
    l.conv(p + "conv2", 7, base, 2, false);
    return l.out;
}

namespace {

FixtureFile audio_file(const std::string & name, dade_type type = DADE_TYPE_F32) {
    FixtureFile file;
    file.file_name   = name;
    file.tensors     = varozi3_audio_tensors(8, "", type);
    file.seed        = 151;
    file.config_json = "{\"channel_base\": 8, \"prefix\": \"\"}";
    return file;
}

}  // namespace

std::vector<FixtureFile> varozi3_autoencoder_files() {
    WanFixture wan = wan_fixture("ti2v", false);
    wan.encoder    = false;
    FixtureFile vae;
    vae.file_name   = "varozi3-nano-vae.safetensors";
    vae.tensors     = wan_tensors(wan, "");
    vae.seed        = 88;
    vae.config_json = wan_fixture_json(wan, "");
    return { vae, audio_file("varozi3-nano-avae.safetensors") };
}

std::vector<FixtureSet> varozi3_audio_fixture_sets() {
    return { { "varozi3-avae", { audio_file("varozi3-avae.safetensors") } },
             { "varozi3-avae-f16", { audio_file("varozi3-avae-f16.safetensors", DADE_TYPE_F16) } } };
}

}  // namespace dv_fixture
