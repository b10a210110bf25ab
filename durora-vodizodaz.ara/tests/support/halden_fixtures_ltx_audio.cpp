// The LTX audio decoder's fixture files: the export layout of the
// audio_vae decoder and its statistics, the vocoder and the
// bandwidth-extension generator with its analysis tensors. The decoder has
// base 32 with multipliers {1, 2, 2} (three levels: the two upsamplings
// that make 64 mel bins of 16) and two residual blocks a level, the
// vocoder width 64 over its six fixed upsamplings; the extension generator
// keeps its fixed width 512. Filters are drawn by fan so that the stacked
// activations keep their scale, and the upsamplings and the outer
// convolutions are drawn a few times larger (a uniform draw's variance is a
// third) so that the waveform keeps the mel's scale.
#include "halden_fixtures.h"

#include <algorithm>

namespace dv_fixture {

namespace {

struct AudioVaeList {
    std::vector<FixtureTensor> out;

    void bias(const std::string & name, int64_t c) { out.push_back({ name + ".bias", { c }, Fill::Bias, DADE_TYPE_F32 }); }
    // "<name>.conv.weight" [k, k, in, out] F16 and its bias.
    void conv2d(const std::string & name, int k, int64_t in, int64_t o) {
        out.push_back({ name + ".conv.weight", { k, k, in, o }, Fill::Fan, DADE_TYPE_F16 });
        bias(name + ".conv", o);
    }
    void resnet(const std::string & name, int64_t in, int64_t o) {
        conv2d(name + ".conv1", 3, in, o);
        conv2d(name + ".conv2", 3, o, o);
        if (in != o) {
            conv2d(name + ".nin_shortcut", 1, in, o);
        }
    }
    // gain > 1 keeps the scale through the stages: the residual blocks' own
    // convolutions take gain 1 (their sums only add to the signal)
    void conv1d(const std::string & name, int k, int64_t in, int64_t o, bool with_bias = true, int64_t gain = 1) {
        out.push_back({ name + ".weight", { k, in, o }, Fill::Fan, DADE_TYPE_F32, std::max<int64_t>(1, k * in / gain) });
        if (with_bias) {
            bias(name, o);
        }
    }
    void activation(const std::string & name, int64_t c) {
        out.push_back({ name + ".act.alpha", { c }, Fill::Bias, DADE_TYPE_F32 });
        out.push_back({ name + ".act.beta", { c }, Fill::Bias, DADE_TYPE_F32 });
        out.push_back({ name + ".upsample.filter", { 12, 1, 1 }, Fill::Fan, DADE_TYPE_F32, 6 });
        out.push_back({ name + ".downsample.lowpass.filter", { 12, 1, 1 }, Fill::Fan, DADE_TYPE_F32, 12 });
    }
    void vocoder(const std::string & p, int64_t width, const std::vector<int> & kernels) {
        const int rk[] = { 3, 7, 11 };
        conv1d(p + "conv_pre", 7, 128, width, true, 4);
        int64_t in = width;
        for (size_t i = 0; i < kernels.size(); ++i) {
            const int64_t c = width >> (i + 1);
            // [kernel, out, in]: each output sample reads about kernel / rate taps of every input
            out.push_back({ p + "ups." + std::to_string(i) + ".weight", { kernels[i], c, in }, Fill::Fan, DADE_TYPE_F32,
                            std::max<int64_t>(1, in / 2) });
            bias(p + "ups." + std::to_string(i), c);
            for (int j = 0; j < 3; ++j) {
                const std::string r = p + "resblocks." + std::to_string(i * 3 + j) + ".";
                for (int b = 0; b < 3; ++b) {
                    const std::string n = std::to_string(b);
                    activation(r + "acts1." + n, c);
                    activation(r + "acts2." + n, c);
                    conv1d(r + "convs1." + n, rk[j], c, c);
                    conv1d(r + "convs2." + n, rk[j], c, c);
                }
            }
            in = c;
        }
        activation(p + "act_post", in);
        conv1d(p + "conv_post", 7, in, 2, false, 4);
    }
};

}  // namespace

std::vector<FixtureTensor> ltx_audio_vae_tensors(bool bwe, int64_t vocoder_width) {
    AudioVaeList      l;
    const std::string d = "audio_vae.decoder.";
    l.out.push_back({ "audio_vae.per_channel_statistics.mean-of-means", { 128 }, Fill::Bias, DADE_TYPE_F32 });
    l.out.push_back({ "audio_vae.per_channel_statistics.std-of-means", { 128 }, Fill::Scalar, DADE_TYPE_F32 });
    l.conv2d(d + "conv_in", 3, 8, 64);
    l.resnet(d + "mid.block_1", 64, 64);
    l.resnet(d + "mid.block_2", 64, 64);
    l.resnet(d + "up.2.block.0", 64, 64);
    l.resnet(d + "up.2.block.1", 64, 64);
    l.conv2d(d + "up.2.upsample.conv", 3, 64, 64);
    l.resnet(d + "up.1.block.0", 64, 64);
    l.resnet(d + "up.1.block.1", 64, 64);
    l.conv2d(d + "up.1.upsample.conv", 3, 64, 64);
    l.resnet(d + "up.0.block.0", 64, 32);
    l.resnet(d + "up.0.block.1", 32, 32);
    l.conv2d(d + "conv_out", 3, 32, 2);
    l.vocoder("vocoder.vocoder.", vocoder_width, { 11, 4, 4, 4, 4, 4 });
    if (bwe) {
        l.vocoder("vocoder.bwe_generator.", 512, { 12, 11, 4, 4, 4 });
        l.out.push_back({ "vocoder.mel_stft.mel_basis", { 257, 64 }, Fill::Scalar, DADE_TYPE_F32 });
        l.out.push_back({ "vocoder.mel_stft.stft_fn.forward_basis", { 512, 1, 514 }, Fill::Fan, DADE_TYPE_F32, 512 });
        l.out.push_back({ "vocoder.mel_stft.stft_fn.inverse_basis", { 512, 1, 514 }, Fill::Fan, DADE_TYPE_F32, 512 });
    }
    return l.out;
}

std::vector<FixtureSet> ltx_audio_vae_fixture_sets() {
    auto file = [](const std::string & name, bool bwe) {
        FixtureFile f;
        f.file_name   = name;
        f.tensors     = ltx_audio_vae_tensors(bwe);
        f.seed        = 155;
        f.config_json = std::string("{\"bwe\": ") + (bwe ? "true" : "false") + "}";
        return f;
    };
    return { { "ltx-2.5-avae", { file("ltx-2.5-avae.safetensors", true) } },
             { "ltx-2.5-avae-16k", { file("ltx-2.5-avae-16k.safetensors", false) } } };
}

}  // namespace dv_fixture
