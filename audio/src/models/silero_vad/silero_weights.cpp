// Silero weight file resolution, the weak cache and backend placement; see
// silero_weights.h.
#include "models/silero_vad/silero_weights.h"

#include <stdexcept>
#include <string>
#include <unordered_map>

#include "framework/assets/gguf_sidecars.h"
#include "framework/assets/resource_bundle.h"
#include "framework/io/filesystem.h"

namespace engine::models::silero_vad {

namespace fs = std::filesystem;
using assets::TensorStorageType;

namespace {

// Spellings of one path, such as "m/../m/x" and "m/x", give one key, so they share one cache
// entry. When the file system reports an error, the key falls back to cleaning the path as text,
// which does not follow symbolic links, rather than throwing.
std::string cache_key(const fs::path & path) {
    std::error_code ec;
    const fs::path canonical = fs::weakly_canonical(path, ec);
    return ec ? path.lexically_normal().string() : canonical.string();
}

}  // namespace

// A file is accepted under whatever name it has, while a folder must hold kSileroWeightsFile. A
// path that is neither throws before the name is joined, so the two errors tell a wrong path from
// a folder without weights.
SileroAssetPaths resolve_silero_assets(const fs::path & path) {
    if (io::is_existing_file(path)) {
        // a package reads as the folder it was made from
        if (const auto package = assets::open_package_folder(path)) {
            // The weights path is the package itself, while the name comes from the file recorded
            // inside it, so the two can differ here.
            return {package->directory, package->gguf, package->weight_file.filename()};
        }
        const fs::path weights = fs::weakly_canonical(path);
        return {weights.parent_path(), weights, weights.filename()};
    }
    if (!io::is_existing_directory(path)) {
        throw std::runtime_error("Silero VAD model path does not exist: " + path.string());
    }
    const fs::path joined = path / kSileroWeightsFile;
    if (!io::is_existing_file(joined)) {
        throw std::runtime_error("Silero VAD weights not found: " + joined.string());
    }
    return {fs::weakly_canonical(path), fs::weakly_canonical(joined), kSileroWeightsFile};
}

// The lock is dropped while the file is opened, so a slow load does not block callers for other
// files. Two threads that miss on one key at once both open the file; the later one replaces the
// entry, and both results stay valid for their holders.
std::shared_ptr<const SileroWeights> load_silero_weights_cached(const fs::path & path) {
    static std::mutex mutex;
    static std::unordered_map<std::string, std::weak_ptr<const SileroWeights>> cache;
    const std::string key = cache_key(path);
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto it = cache.find(key);
        if (it != cache.end()) {
            // An entry whose last user is gone gives null here; the load below then overwrites it
            // under the same key.
            if (auto live = it->second.lock()) return live;
        }
    }
    auto weights = std::make_shared<SileroWeights>();
    {
        assets::ResourceBundle bundle(path.parent_path());
        bundle.add_file("weights", path);
        weights->source = bundle.open_tensor_source("weights");
    }
    std::shared_ptr<const SileroWeights> result = weights;
    std::lock_guard<std::mutex> lock(mutex);
    cache[key] = result;
    return result;
}

std::shared_ptr<SileroBackendWeights> place_silero_weights(const std::shared_ptr<const SileroWeights> & weights,
                                                           const core::ExecutionContext & context,
                                                           TensorStorageType storage) {
    if (!weights) throw std::runtime_error("Silero VAD runtime requires weights");
    if (!weights->source) throw std::runtime_error("Silero VAD weights require a tensor source");
    const assets::TensorSourcePtr & src = weights->source;
    auto out = std::make_shared<SileroBackendWeights>();
    out->store = std::make_shared<core::BackendWeightStore>(context.backend(), context.backend_type(),
                                                            "silero_vad.weights", size_t(16) << 20);
    core::BackendWeightStore & s = *out->store;
    // 258 rows are twice the 129 channels that conv1 takes.
    out->stft_basis = s.load_tensor(src, "stft_conv.weight", storage, {258, 1, 256});
    const auto conv = [&](const char * prefix, int64_t out_ch, int64_t in_ch) {
        modules::Conv1dWeights w;
        w.weight = s.load_tensor(src, std::string(prefix) + ".weight", storage, {out_ch, in_ch, 3});
        w.bias = s.load_f32_tensor(src, std::string(prefix) + ".bias", {out_ch});
        return w;
    };
    out->conv1 = conv("conv1", 128, 129);
    out->conv2 = conv("conv2", 64, 128);
    out->conv3 = conv("conv3", 64, 64);
    out->conv4 = conv("conv4", 128, 64);
    // 512 is 4 × 128: the input, forget, cell and output parts of an LSTM cell are stacked in one
    // matrix, each 128 wide.
    out->lstm.weight_ih = s.load_tensor(src, "lstm_cell.weight_ih", storage, {512, 128});
    out->lstm.weight_hh = s.load_tensor(src, "lstm_cell.weight_hh", storage, {512, 128});
    out->lstm.bias_ih = s.load_f32_tensor(src, "lstm_cell.bias_ih", {512});
    out->lstm.bias_hh = s.load_f32_tensor(src, "lstm_cell.bias_hh", {512});
    out->final_conv.weight = s.load_tensor(src, "final_conv.weight", storage, {1, 128, 1});
    out->final_conv.bias = s.load_f32_tensor(src, "final_conv.bias", {1});
    // The mutex belongs to the shared weights object, so runtimes placing the same one take turns
    // from here, while other weights are not held up. Upload must come before the release, which
    // gives up the source's data.
    std::lock_guard<std::mutex> lock(weights->storage_mutex);
    s.upload();
    src->release_storage();
    return out;
}

}  // namespace engine::models::silero_vad
