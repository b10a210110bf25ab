// The built-in audio utilities' file operations. A call checks the model
// name before touching anything, loads the model once, and for each file
// reads it as mono at the model's rate, runs the model's whole-signal
// entry and writes the result as 16-bit PCM. A directory call names every
// output before the first file and refuses names that would overwrite one
// another or an input; names are compared with ASCII case folded, since
// the host's default filesystem folds case. Every output is written to a
// temporary file beside it and renamed into place, so a failed write never
// leaves a truncated file under the output's name.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "framework/audio/utility_api.h"
#include "framework/audio/utility_internal.h"
#include "framework/audio/wav.h"
#include "framework/audio/waveform.h"
#include "models/deepfilternet2/deepfilternet2_model.h"
#include "models/flashsr/flashsr_model.h"
#include "models/gtcrn/gtcrn_model.h"
#include "models/rnnoise/rnnoise_model.h"
#include "models/zipenhancer/zipenhancer_model.h"

namespace engine::audio {

namespace fs = std::filesystem;

namespace {

// One loaded model: the rate its input is read at, the suffix of its
// directory outputs and its whole-signal call (which owns the model).
struct UtilityModel {
    int32_t input_rate = 0;
    std::string suffix;
    std::function<MonoAudioResult(const std::vector<float> &)> run;
};

bool is_denoiser(std::string_view name) {
    return name == "deepfilternet2" || name == "rnnoise" || name == "zipenhancer" || name == "gtcrn" ||
           name == "gtcrn_streaming" || name == "gtcrn_dns3" || name == "gtcrn_vctk";
}

void require_denoiser(std::string_view model) {
    if (!is_denoiser(model)) throw_unsupported_model("denoise", model, kDenoiseUtilityNames);
}

void require_super_resolver(std::string_view model) {
    if (model != "flashsr") throw_unsupported_model("super_resolve", model, "flashsr");
}

UtilityModel load_denoiser(std::string_view model, const AudioUtilityPaths & paths) {
    if (model == "deepfilternet2") {
        auto m = std::make_shared<DeepFilterNet2Model>(DeepFilterNet2Model::load_from_directory(
            require_model_dir(paths, "deepfilternet2"), paths.backend));
        return {48000, "_deepfilternet2", [m](const std::vector<float> & x) { return m->run_mono_48k(x); }};
    }
    if (model == "rnnoise") {
        auto m = std::make_shared<RnnoiseModel>(RnnoiseModel::load_from_safetensors(
            require_model_dir(paths, "rnnoise") / "rnnoise10Gb_15.safetensors", paths.backend));
        return {48000, "_rnnoise", [m](const std::vector<float> & x) {
                    RnnoiseWaveformOutput out = m->process_mono_48k(x);
                    return MonoAudioResult{out.sample_rate, std::move(out.samples)};
                }};
    }
    if (model == "zipenhancer") {
        auto m = std::make_shared<ZipEnhancerModel>(
            ZipEnhancerModel::load_from_directory(require_model_dir(paths, "zipenhancer"), paths.backend));
        return {16000, "_zipenhancer", [m](const std::vector<float> & x) { return m->denoise_mono_16k(x); }};
    }
    // The four GTCRN names run one entry; the name picks the checkpoint.
    auto m = std::make_shared<GTCRNModel>(
        GTCRNModel::load_from_safetensors(gtcrn_checkpoint_for(paths, model), paths.backend));
    return {16000, "_" + std::string(model), [m](const std::vector<float> & x) { return m->denoise_mono_16k(x); }};
}

UtilityModel load_super_resolver(const AudioUtilityPaths & paths) {
    auto m = std::make_shared<FlashSrModel>(
        FlashSrModel::load_from_directory(require_model_dir(paths, "flashsr"), paths.backend));
    return {16000, "_flashsr", [m](const std::vector<float> & x) { return m->super_resolve_mono_16k(x); }};
}

void create_output_parent(const fs::path & output) {
    if (!output.parent_path().empty()) fs::create_directories(output.parent_path());
}

// Refuses a result that would be written as clipped noise or silence
// without a word: the writer turns NaN into an arbitrary sample.
void require_finite(const MonoAudioResult & result, const fs::path & input) {
    for (size_t i = 0; i < result.samples.size(); ++i) {
        if (!std::isfinite(result.samples[i])) {
            throw std::runtime_error("audio utility result for " + input.string() + " holds a non-finite sample at " +
                                     std::to_string(i));
        }
    }
}

void write_output(const fs::path & output, const MonoAudioResult & result) {
    const fs::path partial =
        output.parent_path() / ("." + output.filename().string() + "." + std::to_string(::getpid()) + ".partial");
    try {
        write_pcm16_wav(partial, result.sample_rate, 1, result.samples);
        fs::rename(partial, output);
    } catch (...) {
        std::error_code ec;
        fs::remove(partial, ec);
        throw;
    }
}

void process_file(const UtilityModel & model, const fs::path & input, const fs::path & output) {
    const std::vector<float> samples = read_wav_f32_as_mono_linear_resampled(input, model.input_rate);
    const MonoAudioResult result = model.run(samples);
    require_finite(result, input);
    create_output_parent(output);
    write_output(output, result);
}

std::vector<fs::path> sorted_wav_files(const fs::path & dir) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) throw std::runtime_error("audio utility input directory is missing: " + dir.string());
    std::vector<fs::path> files;
    for (const fs::directory_entry & entry : fs::directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        std::string ext = entry.path().extension().string();
        for (char & c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
        if (ext == ".wav") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    if (files.empty()) throw std::runtime_error("audio utility input directory contains no WAV files: " + dir.string());
    return files;
}

// The output of one input of a directory run: the input's stem (inner dots
// kept), the model's suffix and ".wav", in the output folder.
fs::path output_name_for(const fs::path & input, const fs::path & output_dir, const std::string & suffix) {
    return output_dir / (input.stem().string() + suffix + ".wav");
}

// The same name, with the output folder created first (all missing
// levels; an empty folder is the working one). A folder that cannot be
// made fails with the filesystem's error, which names it.
fs::path output_path_for(const fs::path & input, const fs::path & output_dir, const std::string & suffix) {
    if (!output_dir.empty()) fs::create_directories(output_dir);
    return output_name_for(input, output_dir, suffix);
}

// The path as the filesystem would resolve it, ASCII case folded.
std::string collision_key(const fs::path & p) {
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(fs::absolute(p), ec);
    if (ec) resolved = fs::absolute(p).lexically_normal();
    std::string key = resolved.string();
    for (char & c : key) c = char(std::tolower(static_cast<unsigned char>(c)));
    return key;
}

void refuse_collisions(const std::vector<fs::path> & inputs, const std::vector<fs::path> & outputs) {
    std::unordered_map<std::string, size_t> input_at, output_at;
    for (size_t j = 0; j < inputs.size(); ++j) input_at.emplace(collision_key(inputs[j]), j);
    for (size_t i = 0; i < outputs.size(); ++i) {
        const std::string key = collision_key(outputs[i]);
        if (const auto in = input_at.find(key); in != input_at.end()) {
            throw std::runtime_error("audio utility output would overwrite an input: " + inputs[i].string() +
                                     " writes " + outputs[i].string() + ", which is the input " +
                                     inputs[in->second].string());
        }
        if (const auto [out, fresh] = output_at.emplace(key, i); !fresh) {
            throw std::runtime_error("audio utility outputs collide: " + inputs[out->second].string() + " and " +
                                     inputs[i].string() + " both write " + outputs[i].string());
        }
    }
}

AudioUtilityBatchResult process_directory(const UtilityModel & model, const fs::path & input_dir,
                                          const fs::path & output_dir) {
    const std::vector<fs::path> inputs = sorted_wav_files(input_dir);
    // Every name first, so that a collision is refused before the folder
    // or any output exists.
    std::vector<fs::path> outputs;
    for (const fs::path & in : inputs) outputs.push_back(output_name_for(in, output_dir, model.suffix));
    refuse_collisions(inputs, outputs);
    AudioUtilityBatchResult result;
    for (size_t i = 0; i < inputs.size(); ++i) {
        const fs::path output = output_path_for(inputs[i], output_dir, model.suffix);
        process_file(model, inputs[i], output);
        result.outputs.push_back(output);
    }
    return result;
}

}  // namespace

void denoise_file(const fs::path & input, const fs::path & output, std::string_view model,
                  const AudioUtilityPaths & paths) {
    require_denoiser(model);
    process_file(load_denoiser(model, paths), input, output);
}

AudioUtilityBatchResult denoise_directory(const fs::path & input_dir, const fs::path & output_dir,
                                          std::string_view model, const AudioUtilityPaths & paths) {
    require_denoiser(model);
    return process_directory(load_denoiser(model, paths), input_dir, output_dir);
}

void super_resolve_file(const fs::path & input, const fs::path & output, std::string_view model,
                        const AudioUtilityPaths & paths) {
    require_super_resolver(model);
    process_file(load_super_resolver(paths), input, output);
}

AudioUtilityBatchResult super_resolve_directory(const fs::path & input_dir, const fs::path & output_dir,
                                                std::string_view model, const AudioUtilityPaths & paths) {
    require_super_resolver(model);
    return process_directory(load_super_resolver(paths), input_dir, output_dir);
}

}  // namespace engine::audio
