// Voice-activity model directories for the audio engine's tests: Silero at
// its fixed shapes and a tiny MarbleNet with its configuration and labels;
// see audio_weights.h.
#include <cmath>
#include <fstream>
#include <stdexcept>

#include "audio_weights.h"
#include "gguf_builder.h"

namespace audio_weights {

namespace {

std::vector<float> filled(int64_t n, float v) { return std::vector<float>(size_t(n), v); }

// The values depend on the name and count alone, so a second call for the same tensor reshapes the
// same draws instead of making new ones. With absolute the sign is dropped before scale and offset
// are applied: draws in [-1, 1) with scale 0.5 and offset 0.5 land in [0.5, 1.0].
std::vector<float> seeded(const std::string & name, int64_t n, float scale, float offset = 0.0f, bool absolute = false) {
    std::vector<float> v = gguf_test_files::seeded_values(name, size_t(n));
    for (float & x : v) x = offset + scale * (absolute ? std::fabs(x) : x);
    return v;
}

// Binary mode keeps the newlines as they are on each platform. Writing to a stream that failed to
// open sets its error state, so the one check after the write covers a failed open too.
void write_text(const std::filesystem::path & path, const std::string & text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out) throw std::runtime_error("audio_weights: cannot write " + path.string());
}

}  // namespace

// Both kinds start from the same seeded list. The energy kind then replaces only the values, so
// names, shapes and dtypes stay equal between the two.
std::vector<ValuedWeight> silero_weights(SileroFixture kind, const std::string & dtype) {
    struct Spec {
        const char * name;
        bool matrix;
        std::vector<int64_t> shape;
        float scale;
    };
    // The convolution scales ahead of the LSTM are about one over the square root of the fan-in: 1
    // * 256 gives 1/16 for the first, 129 * 3 = 387 gives about 0.05 for conv1 and 64 * 3 = 192
    // about 0.07 for conv3.
    const Spec specs[] = {
        {"stft_conv.weight", true, {258, 1, 256}, 1.0f / 16.0f},
        {"conv1.weight", true, {128, 129, 3}, 0.05f},
        {"conv1.bias", false, {128}, 0.1f},
        {"conv2.weight", true, {64, 128, 3}, 0.05f},
        {"conv2.bias", false, {64}, 0.1f},
        {"conv3.weight", true, {64, 64, 3}, 0.07f},
        {"conv3.bias", false, {64}, 0.1f},
        {"conv4.weight", true, {128, 64, 3}, 0.07f},
        {"conv4.bias", false, {128}, 0.1f},
        {"lstm_cell.weight_ih", true, {512, 128}, 0.4f},
        {"lstm_cell.weight_hh", true, {512, 128}, 0.25f},
        {"lstm_cell.bias_ih", false, {512}, 0.1f},
        {"lstm_cell.bias_hh", false, {512}, 0.1f},
        {"final_conv.weight", true, {1, 128, 1}, 1.0f},
        {"final_conv.bias", false, {1}, 0.1f},
    };
    std::vector<ValuedWeight> w;
    // The requested dtype reaches the matrices only; biases stay F32 whatever the caller asks for.
    for (const Spec & s : specs) w.push_back(scaled(Weight{s.name, s.matrix ? dtype : "F32", s.shape}, s.scale));
    if (kind == SileroFixture::seeded) return w;
    // Energy model: random spectral filters, encoders that average, an LSTM
    // whose cell takes the averaged magnitude (input gate open, forget gate
    // shut, output gate open) and a projection with a negative bias.
    for (ValuedWeight & vw : w) {
        const std::string & name = vw.weight.name;
        const int64_t n = element_count(vw.weight.shape);
        std::vector<float> & x = vw.values;
        if (name == "stft_conv.weight") {
            // The same draws as in the seeded kind, at 0.05 instead of 1/16.
            x = seeded(name, n, 0.05f);
        } else if (name == "conv1.weight") {
            // One over the fan-in makes each output the plain mean of 129 channels by 3 taps,
            // because the bias is zeroed in the last branch.
            x = filled(n, 1.0f / (129 * 3));
        } else if (name == "conv2.weight") {
            x = filled(n, 1.0f / (128 * 3));
        } else if (name == "conv3.weight" || name == "conv4.weight") {
            // conv3 and conv4 both read 64 channels, so they share one fan-in although their
            // output counts differ.
            x = filled(n, 1.0f / (64 * 3));
        } else if (name == "lstm_cell.weight_ih") {
            x = filled(n, 0.0f);
            // The 512 rows are four groups of 128: input gate, forget gate, cell, output gate.
            // Only the cell rows see the input, each as 60 times its mean, so a mean of 0.05
            // already gives tanh(3), about 0.995. The gates' rows stay 0 and depend on their
            // biases alone.
            for (int64_t r = 256; r < 384; ++r) {
                for (int64_t c = 0; c < 128; ++c) x[size_t(r * 128 + c)] = 60.0f / 128.0f;
            }
        } else if (name == "lstm_cell.bias_ih") {
            x = filled(n, 0.0f);
            // A sigmoid of 10 is about 0.99995 and of -10 about 0.00005, so almost nothing of the
            // previous cell state survives and the output follows the current chunk. Rows 256 to
            // 383, the cell's, keep a bias of 0.
            for (int64_t r = 0; r < 128; ++r) x[size_t(r)] = 10.0f;
            for (int64_t r = 128; r < 256; ++r) x[size_t(r)] = -10.0f;
            for (int64_t r = 384; r < 512; ++r) x[size_t(r)] = 10.0f;
        } else if (name == "final_conv.weight") {
            // The sum is 20 times the mean hidden value. A saturated cell state near 1 gives a
            // hidden value of tanh(1), about 0.76, hence 15.2 - 6 = 9.2 with the bias, a sigmoid
            // near 1; silence leaves -6, about 0.0025.
            x = filled(n, 20.0f / 128.0f);
        } else if (name == "final_conv.bias") {
            x = {-6.0f};
        } else {
            // Takes the bias of conv1 to conv4 and the LSTM's recurrent weight and bias. With the
            // recurrent weight at 0 the previous hidden state has no influence.
            x = filled(n, 0.0f);
        }
    }
    return w;
}

std::filesystem::path write_silero_model_dir(const std::filesystem::path & dir, SileroFixture kind,
                                             const std::string & dtype) {
    std::filesystem::create_directories(dir);
    const std::filesystem::path path = dir / "silero_vad_16k.safetensors";
    write_safetensors(path, silero_weights(kind, dtype));
    return path;
}

namespace {

// The caller must pass as many values as the product of the shape.
ValuedWeight f32_weight(const std::string & name, std::vector<int64_t> shape, std::vector<float> values) {
    return {Weight{name, "F32", std::move(shape)}, std::move(values)};
}

// Divides by the square root of the fan-in, so extra_scale sets the gain independently of kernel
// size. A depthwise kernel passes 1 for in_per_group: k = 5 with 2.5 gives about 1.12. No bias
// tensor is added.
void add_conv(std::vector<ValuedWeight> & w, const std::string & prefix, int64_t out, int64_t in_per_group, int64_t k,
              float extra_scale) {
    const float scale = extra_scale / std::sqrt(float(in_per_group * k));
    w.push_back(scaled(Weight{prefix + ".weight", "F32", {out, in_per_group, k}}, scale));
}

// The weight stays within 0.2 of 1. The variance is built from absolute draws and lies in [0.5,
// 1.0], because normalising divides by its square root and a value at or below zero would break
// that.
void add_bn(std::vector<ValuedWeight> & w, const std::string & prefix, int64_t c) {
    w.push_back(f32_weight(prefix + ".weight", {c}, seeded(prefix + ".weight", c, 0.2f, 1.0f)));
    w.push_back(scaled(Weight{prefix + ".bias", "F32", {c}}, 0.1f));
    w.push_back(scaled(Weight{prefix + ".running_mean", "F32", {c}}, 0.1f));
    w.push_back(f32_weight(prefix + ".running_var", {c}, seeded(prefix + ".running_var", c, 0.5f, 0.5f, true)));
}

}  // namespace

// Stride and dilation change no tensor shape, so they appear only in the configuration; the two
// outputs must come from the same fixture.
std::vector<ValuedWeight> marblenet_weights(const MarbleNetFixture & f) {
    // Rounding rather than truncating keeps 0.0025 * 16000 at 40 even if the product falls just
    // below it.
    const int64_t win = std::llround(f.window_size * double(f.sample_rate));
    const int64_t bins = f.n_fft / 2 + 1;
    std::vector<ValuedWeight> w;
    std::vector<float> window(static_cast<size_t>(win), 0.0f);
    // The periodic Hann form, dividing by win and not win - 1: for 40 samples it is 0 at i = 0,
    // peaks at 1 for i = 20 and does not return to 0 at i = 39.
    for (int64_t i = 0; i < win; ++i) window[size_t(i)] = 0.5f - 0.5f * std::cos(2.0f * float(M_PI) * float(i) / float(win));
    w.push_back(f32_weight("preprocessor.featurizer.window", {win}, window));
    std::vector<float> fb = seeded("preprocessor.featurizer.fb", f.n_mels * bins, 0.5f, 0.5f, true);
    for (int64_t m = 0; m < f.n_mels; ++m) {
        // Neighbouring bands overlap. With 8 mels and 33 bins, band 0 spans bins 0 to 7 and band 1
        // spans 3 to 11; band 7 gets hi = 33, one past the last bin, which the loop bound on k
        // cuts off.
        const int64_t lo = m * bins / (f.n_mels + 1);
        const int64_t hi = (m + 2) * bins / (f.n_mels + 1);
        for (int64_t k = 0; k < bins; ++k) {
            if (k < lo || k > hi) fb[size_t(m * bins + k)] = 0.0f;
        }
    }
    w.push_back(f32_weight("preprocessor.featurizer.fb", {1, f.n_mels, bins}, fb));
    int64_t channels = f.n_mels;
    for (size_t i = 0; i < f.blocks.size(); ++i) {
        const MarbleNetBlock & b = f.blocks[i];
        const std::string base = "encoder.encoder." + std::to_string(i);
        // Kept because channels is overwritten by the first repeat, while the residual convolution
        // reads the block's input. In the default third block the repeats take 8 and then 6
        // channels, but the residual takes 8.
        const int64_t block_in = channels;
        // The first block sees log-mel values near -16; keep its sums small.
        const float first = i == 0 ? 0.25f : 2.5f;
        for (int64_t j = 0; j < b.repeat; ++j) {
            if (b.separable) {
                // Indices advance by 5 per separable repeat and by 3 per plain one, more than the
                // modules that own tensors: the second repeat is at mconv.5, 6 and 7, or at
                // mconv.3 and 4.
                add_conv(w, base + ".mconv." + std::to_string(5 * j) + ".conv", channels, 1, b.kernel, first);
                add_conv(w, base + ".mconv." + std::to_string(5 * j + 1) + ".conv", b.filters, channels, 1, 2.5f);
                add_bn(w, base + ".mconv." + std::to_string(5 * j + 2), b.filters);
            } else {
                add_conv(w, base + ".mconv." + std::to_string(3 * j) + ".conv", b.filters, channels, b.kernel, first);
                add_bn(w, base + ".mconv." + std::to_string(3 * j + 1), b.filters);
            }
            channels = b.filters;
        }
        if (b.residual) {
            add_conv(w, base + ".res.0.0.conv", b.filters, block_in, 1, first);
            add_bn(w, base + ".res.0.1", b.filters);
        }
    }
    w.push_back(scaled(Weight{"decoder.layer0.weight", "F32", {f.num_classes, channels}}, 1.5f));
    w.push_back(scaled(Weight{"decoder.layer0.bias", "F32", {f.num_classes}}, 0.1f));
    return w;
}

// Strings are inserted without escaping, so labels_file must already be valid inside JSON quotes.
std::string marblenet_config_json(const MarbleNetFixture & f) {
    std::string blocks;
    for (size_t i = 0; i < f.blocks.size(); ++i) {
        const MarbleNetBlock & b = f.blocks[i];
        blocks += (i ? ", " : "") + std::string("{\"filters\": ") + std::to_string(b.filters) +
                  ", \"repeat\": " + std::to_string(b.repeat) + ", \"kernel\": " + std::to_string(b.kernel) +
                  ", \"stride\": " + std::to_string(b.stride) + ", \"dilation\": " + std::to_string(b.dilation) +
                  ", \"residual\": " + (b.residual ? "true" : "false") +
                  ", \"separable\": " + (b.separable ? "true" : "false") + "}";
    }
    char stride[64], size[64];
    // Seventeen significant digits bring back the exact double, where std::to_string would stop at
    // six decimals.
    std::snprintf(stride, sizeof stride, "%.17g", f.window_stride);
    std::snprintf(size, sizeof size, "%.17g", f.window_size);
    return "{\"sample_rate\": " + std::to_string(f.sample_rate) + ", \"n_mels\": " + std::to_string(f.n_mels) +
           ", \"n_fft\": " + std::to_string(f.n_fft) + ", \"window_stride\": " + stride +
           ", \"window_size\": " + size + ", \"pad_to\": " + std::to_string(f.pad_to) +
           ", \"num_classes\": " + std::to_string(f.num_classes) +
           ", \"normalize\": \"None\", \"window\": \"hann\", \"labels_file\": \"" + f.labels_file +
           "\", \"jasper\": [" + blocks + "]" + f.extra_config + "}\n";
}

std::filesystem::path write_marblenet_model_dir(const std::filesystem::path & dir, const MarbleNetFixture & f) {
    std::filesystem::create_directories(dir);
    const std::filesystem::path path = dir / (f.stem + ".safetensors");
    write_safetensors(path, marblenet_weights(f));
    write_text(dir / (f.stem + "_config.json"), marblenet_config_json(f));
    // The configuration names labels_file even when write_labels is false, which gives a directory
    // whose labels are absent.
    if (f.write_labels) write_text(dir / f.labels_file, "background\nspeech\n");
    return path;
}

}  // namespace audio_weights
