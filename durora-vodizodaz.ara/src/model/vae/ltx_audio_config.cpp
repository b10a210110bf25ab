// The LTX audio path's settings read from the weights: the latent layout
// from the statistics and the decoder's first and last convolutions, the
// decoder's level widths and blocks from the level names, the vocoder's
// kernels from its upsampling and AMP layers. A missing anchor tensor
// leaves the defaults (the stage adapter names it); a malformed level name
// or width throws, and decode_refusal says when the lists read cannot be
// decoded.
#include "model/vae/ltx_audio_decoder.h"

#include "core/log.h"

#include <algorithm>
#include <utility>

namespace LTXV {

namespace {

// The result points into the map, so it stays usable only while the map keeps that entry. A
// missing name gives null instead of inserting an entry or throwing, which lets the detection
// below probe for tensors and count numbered ones until the first gap.
const TensorStorage * find(const TensorStorageMap & map, const std::string & name) {
    auto it = map.find(name);
    return it == map.end() ? nullptr : &it->second;
}

// The level of a decoder name: decimal digits only, below 4096.
int32_t level_index(const std::string & digits, const std::string & name) {
    // The checks run before std::stoi because stoi would take a sign or stop at the first
    // non-digit, and would throw its own exception on empty text. Four digits at the most also
    // keep the value within int32_t, so only 4096 to 9999 is left for the range check. Leading
    // zeros pass: "0012" gives 12.
    if (digits.empty() || digits.size() > 4 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        throw BlockLoadError("ltx audio vae: '" + name + "' does not name its decoder level by a decimal number");
    }
    const int32_t level = std::stoi(digits);
    if (level >= 4096) {
        throw BlockLoadError("ltx audio vae: '" + name + "' names decoder level " + digits + "; levels lie in 0..4095");
    }
    return level;
}

// An empty list prints as "{}" and two entries as "{5, 2}", so a refusal can show exactly what was
// read.
std::string list_text(const std::vector<int32_t> & v) {
    std::string s = "{";
    for (size_t i = 0; i < v.size(); ++i) {
        s += (i ? ", " : "") + std::to_string(v[i]);
    }
    return s + "}";
}

// An empty string means the settings can be decoded; otherwise the text names the first problem
// found. The order matters: list lengths are checked before the loops index them, so kernels[i],
// resblock_kernels[j] and dilations[j] exist when they are read. Both the vocoder and the
// bandwidth extension's generator go through here, told apart by the name passed in.
std::string vocoder_refusal(const char * which, int32_t width, const std::vector<int32_t> & rates,
                            const std::vector<int32_t> & kernels, const std::vector<int32_t> & resblock_kernels,
                            const std::vector<std::vector<int32_t>> & dilations) {
    const std::string w = which;
    if (kernels.size() != rates.size() || rates.empty()) {
        return "the " + w + " lists " + std::to_string(kernels.size()) + " upsampling kernels " + list_text(kernels) +
               " for " + std::to_string(rates.size()) + " rates " + list_text(rates) + "; the file cannot be decoded";
    }
    if (resblock_kernels.size() != 3 || dilations.size() < 3) {
        return "the " + w + " has " + std::to_string(resblock_kernels.size()) + " AMP block kernels " +
               list_text(resblock_kernels) + " and " + std::to_string(dilations.size()) +
               " dilation lists; it needs three of each, so the file cannot be decoded";
    }
    for (size_t j = 0; j < 3; ++j) {
        if (dilations[j].size() < 3) {
            return "the " + w + "'s AMP block " + std::to_string(j) + " has dilations " + list_text(dilations[j]) +
                   "; it needs three, so the file cannot be decoded";
        }
        if (resblock_kernels[j] < 1) {
            return "the " + w + "'s AMP block kernel " + std::to_string(resblock_kernels[j]) + " is not positive";
        }
    }
    for (size_t i = 0; i < rates.size(); ++i) {
        if (rates[i] < 1 || kernels[i] < rates[i]) {
            return "the " + w + "'s upsampling " + std::to_string(i) + " has kernel " + std::to_string(kernels[i]) +
                   " and rate " + std::to_string(rates[i]) + "; the file cannot be decoded";
        }
    }
    // The width is halved once per upsampling, so six rates need a width of at least 64 (64 >> 6 =
    // 1, while 63 >> 6 = 0). The limit of 31 is tested before the shift because shifting a 32-bit
    // integer by 32 or more is undefined.
    if (width < 1 || rates.size() >= 31 || (width >> rates.size()) < 1) {
        return "the " + w + "'s width " + std::to_string(width) + " does not halve " + std::to_string(rates.size()) +
               " times to a positive width";
    }
    return {};
}

}  // namespace

LTXAudioVAEConfig LTXAudioVAEConfig::detect_from_weights(const TensorStorageMap & tensors, const std::string & prefix) {
    LTXAudioVAEConfig c;
    const std::string p = prefix.empty() ? "" : prefix + ".";
    const char *      anchors[] = { "audio_vae.decoder.conv_in.conv.weight", "audio_vae.decoder.conv_out.conv.weight",
                                    "audio_vae.per_channel_statistics.std-of-means", "vocoder.vocoder.conv_pre.weight",
                                    "vocoder.vocoder.conv_post.weight" };
    for (const char * a : anchors) {
        if (find(tensors, p + a) == nullptr) {
            return c;
        }
    }
    const TensorStorage & conv_in  = *find(tensors, "audio_vae.decoder.conv_in.conv.weight");
    const TensorStorage & conv_out = *find(tensors, "audio_vae.decoder.conv_out.conv.weight");
    const TensorStorage & stats    = *find(tensors, "audio_vae.per_channel_statistics.std-of-means");
    const TensorStorage & conv_pre = *find(tensors, "vocoder.vocoder.conv_pre.weight");

    // These settings are fixed here because a weight's shape shows its kernel length and channels
    // but not the stride or dilation it is applied with, nor the sample rate. The rates must
    // multiply to the hop length for the output to keep the sample rate: 5 · 2 · 2 · 2 · 2 · 2 =
    // 160.
    c.sample_rate             = 16000;
    c.hop_length              = 160;
    c.n_fft                   = 1024;
    c.upsample_rates          = { 5, 2, 2, 2, 2, 2 };
    c.resblock_dilation_sizes = { { 1, 3, 5 }, { 1, 3, 5 }, { 1, 3, 5 } };

    // Weight shapes run from the fastest axis: a 2-D convolution is [kernel width, kernel height,
    // in, out] and a 1-D one [kernel, in, out]. So ne[2] is the input count of conv_in and
    // conv_pre, and ne[3] the output count of conv_out.
    c.latent_channels          = int32_t(conv_in.ne[2]);
    c.out_channels             = int32_t(conv_out.ne[3]);
    // The statistics hold one value per frequency bin and latent channel, so their length divided
    // by the channels gives the bins: 128 values over 8 channels make 16 bins and 64 mel bins. The
    // divisor falls back to 1 so that a channel count of zero cannot divide by zero.
    const int64_t L            = stats.ne[0];
    const int64_t divisor      = c.latent_channels >= 2 ? c.latent_channels : 1;
    c.latent_frequency_bins    = int32_t(L / divisor);
    c.mel_bins                 = 4 * c.latent_frequency_bins;
    c.upsample_initial_channel = int32_t(conv_pre.ne[2]);
    auto finish = [&]() -> LTXAudioVAEConfig & {
        if (c.out_channels == 2 && c.latent_channels == 8 && c.mel_bins == 64) {
            LOG_DEBUG("ltx_audio_vae: sample_rate = %d, mel_bins = %d, latent_channels = %d, latent_frequency_bins = %d, "
                      "has_bwe = %s",
                      c.sample_rate, 64, 8, c.latent_frequency_bins, c.has_bwe ? "true" : "false");
        }
        return c;
    };
    // A remainder means the statistics do not split into whole bins per channel. The record goes
    // back as it stands, with the decoder levels and vocoder kernels still at their defaults.
    if (L % divisor != 0) {
        return c;
    }

    const std::string head = "audio_vae.decoder.up.", tail = ".block.0.conv1.conv.weight";
    std::vector<std::pair<int32_t, int64_t>> levels;
    for (const auto & [name, t] : tensors) {
        // The length test comes first and is strict: it leaves at least one character for the
        // level and keeps name.size() - tail.size() from wrapping on a short name, where compare
        // would throw. Only the first block's first convolution of a level matches, so a level is
        // counted once per such name.
        if (name.size() > head.size() + tail.size() && name.compare(0, head.size(), head) == 0 &&
            name.compare(name.size() - tail.size(), tail.size(), tail) == 0) {
            const int32_t level = level_index(name.substr(head.size(), name.size() - head.size() - tail.size()), name);
            // The bound is checked on the 64-bit size, so the narrowing casts to int32_t below
            // cannot lose bits.
            if (t.ne[3] < 1 || t.ne[3] > 65536) {
                throw BlockLoadError("ltx audio vae: '" + name + "' declares " + std::to_string(t.ne[3]) +
                                     " output channels; a decoder width must lie in 1..65536");
            }
            levels.emplace_back(level, t.ne[3]);
        }
    }
    // Pairs sort by level number first, so level 10 comes after level 9 where sorting by name
    // would put it before level 2. The front entry is then the lowest level, and its width becomes
    // the base the others are divided by: widths 128, 256 and 512 give multipliers 1, 2 and 4.
    std::sort(levels.begin(), levels.end());
    if (levels.empty()) {
        return c;
    }
    c.base_channels = int32_t(levels.front().second);
    c.channel_multipliers.clear();
    const int64_t base = c.base_channels >= 2 ? c.base_channels : 1;
    for (const auto & [level, width] : levels) {
        c.channel_multipliers.push_back(int32_t(width / base));
    }

    int32_t k = 0;
    while (find(tensors, "audio_vae.decoder.up.0.block." + std::to_string(k) + ".conv1.conv.weight") != nullptr) {
        ++k;
    }
    if (k == 0) {
        return c;
    }
    // The decoder builds and runs blocks 0 to num_res_blocks inclusive, so the stored value is one
    // less than the count: blocks 0, 1 and 2 give k = 3 and a setting of 2. Level 0 alone is
    // counted, and the result serves for every level.
    c.num_res_blocks = k - 1;

    c.upsample_kernel_sizes.clear();
    for (int j = 0;; ++j) {
        const TensorStorage * t = find(tensors, "vocoder.vocoder.ups." + std::to_string(j) + ".weight");
        if (t == nullptr) {
            break;
        }
        c.upsample_kernel_sizes.push_back(int32_t(t->ne[0]));
    }
    // The kernels that were found are kept even when their count does not fit the rates, so that
    // decode_refusal can list both in its message.
    if (c.upsample_kernel_sizes.size() != c.upsample_rates.size()) {
        return c;
    }

    std::vector<int32_t> kernels;
    for (int j = 0;; ++j) {
        const TensorStorage * t = find(tensors, "vocoder.vocoder.resblocks." + std::to_string(j) + ".convs1.0.weight");
        if (t == nullptr) {
            break;
        }
        kernels.push_back(int32_t(t->ne[0]));
    }
    c.resblock_kernel_sizes = kernels;
    if (kernels.size() < 3) {
        return c;
    }
    // The scan collects the kernel of each consecutively numbered AMP block, and the record keeps
    // the first three, the number vocoder_refusal demands. A shorter list was returned uncut
    // above, for the refusal to report.
    c.resblock_kernel_sizes.resize(3);

    c.has_bwe = find(tensors, "vocoder.bwe_generator.conv_pre.weight") != nullptr;
    // The presence of the generator's first convolution alone switches the extension on. Its
    // rates, kernels and sizes are not read from the weights but taken from a default-constructed
    // record.
    if (c.has_bwe) {
        const LTXAudioVAEConfig d;
        c.bwe_input_sample_rate        = d.bwe_input_sample_rate;
        c.bwe_output_sample_rate       = d.bwe_output_sample_rate;
        c.bwe_hop_length               = d.bwe_hop_length;
        c.bwe_n_fft                    = d.bwe_n_fft;
        c.bwe_mel_bins                 = d.bwe_mel_bins;
        c.bwe_upsample_initial_channel = d.bwe_upsample_initial_channel;
        c.bwe_upsample_rates           = d.bwe_upsample_rates;
        c.bwe_upsample_kernel_sizes    = d.bwe_upsample_kernel_sizes;
        c.bwe_resblock_kernel_sizes    = d.bwe_resblock_kernel_sizes;
        c.bwe_resblock_dilation_sizes  = d.bwe_resblock_dilation_sizes;
    }
    return finish();
}

// An empty string means the configuration can be built and run. The checks go from the plain
// widths to what is computed from them, and AudioDecoder relies on them: without the test for an
// empty level list its L - 1 would wrap around.
std::string decode_refusal(const LTXAudioVAEConfig & c) {
    if (c.latent_channels < 1 || c.latent_frequency_bins < 1 || c.out_channels < 1 || c.base_channels < 1) {
        return "the audio decoder's layout (latent channels " + std::to_string(c.latent_channels) + ", bins " +
               std::to_string(c.latent_frequency_bins) + ", output channels " + std::to_string(c.out_channels) +
               ", base width " + std::to_string(c.base_channels) + ") holds a width that is not positive";
    }
    if (c.channel_multipliers.empty()) {
        return "the audio decoder has no levels";
    }
    for (int32_t m : c.channel_multipliers) {
        if (m < 1) {
            return "the audio decoder's level multipliers " + list_text(c.channel_multipliers) +
                   " give a width that is not positive";
        }
    }
    const size_t ups = c.channel_multipliers.size() - 1;
    // Each level but one doubles the bins, and the result must reach what the vocoder reads, as
    // the decoder can cut surplus bins but not add missing ones. With 16 bins and 64 mel bins,
    // three levels give 16 << 2 = 64 and pass, while two give 32 and are refused. The limit of 16
    // is tested first, so the 64-bit shift stays in range.
    if (ups >= 16 || (int64_t(c.latent_frequency_bins) << ups) < c.mel_bins) {
        return "the audio decoder's " + std::to_string(c.channel_multipliers.size()) + " levels make " +
               (ups >= 16 ? std::string("too many") : std::to_string(int64_t(c.latent_frequency_bins) << ups)) +
               " mel bins of " + std::to_string(c.latent_frequency_bins) + " and the vocoder reads " +
               std::to_string(c.mel_bins) + "; the file cannot be decoded";
    }
    if (c.num_res_blocks < 0) {
        return "the audio decoder has no residual blocks";
    }
    std::string r = vocoder_refusal("vocoder", c.upsample_initial_channel, c.upsample_rates, c.upsample_kernel_sizes,
                                    c.resblock_kernel_sizes, c.resblock_dilation_sizes);
    if (r.empty() && c.has_bwe) {
        r = vocoder_refusal("bandwidth-extension generator", c.bwe_upsample_initial_channel, c.bwe_upsample_rates,
                            c.bwe_upsample_kernel_sizes, c.bwe_resblock_kernel_sizes, c.bwe_resblock_dilation_sizes);
    }
    return r;
}

// The number of waveform samples made from one mel frame. An empty rate list gives 1.
int64_t vocoder_hop(const LTXAudioVAEConfig & c) {
    int64_t hop = 1;
    for (int32_t r : c.upsample_rates) {
        hop *= r;
    }
    return hop;
}

int32_t output_sample_rate(const LTXAudioVAEConfig & c) {
    if (c.has_bwe) {
        return c.bwe_output_sample_rate;
    }
    // Mel frames per second times samples per frame: 160 · 16000 / 160 = 16000. Multiplying in 64
    // bits before dividing avoids rounding the frame rate first, and a hop length of zero gives a
    // rate of 0 instead of a division by zero.
    return c.hop_length > 0 ? int32_t(vocoder_hop(c) * c.sample_rate / c.hop_length) : 0;
}

} // namespace LTXV
