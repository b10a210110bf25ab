// ZipEnhancer loading: every tensor of "zipenhancer.safetensors" as checked
// 32-bit floats into one weight store upload, keyed by name. No name is
// required here; the graph builders look parameters up when the first graph
// is built. Host copies are kept only for what the builders compute with on
// the host: the positional projections, the BiasNorm log scales and the
// downsampling biases.
#include <span>
#include <stdexcept>

#include "framework/assets/tensor_source.h"
#include "framework/core/model_checks.h"
#include "models/zipenhancer/zipenhancer_graph.h"

namespace engine::audio {

namespace fs = std::filesystem;
using engine::core::BackendWeightStore;

namespace zipenhancer {

namespace {

constexpr size_t kStoreBytes = 33554432;

bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

bool keeps_host_values(std::string_view name) {
    return ends_with(name, ".self_attn_weights.linear_pos.weight") || ends_with(name, ".norm.log_scale") ||
           ends_with(name, ".downsample_t.bias") || ends_with(name, ".downsample_f.bias");
}

}  // namespace

const Param & require_param(const Params & params, const std::string & name) {
    const auto it = params.find(name);
    if (it == params.end()) throw std::runtime_error("missing ZipEnhancer tensor: " + name);
    return it->second;
}

void require_shape(const Param & param, const std::vector<int64_t> & dims, const std::string & label) {
    if (param.dims != dims) throw std::runtime_error("ZipEnhancer tensor shape mismatch: " + label);
}

TensorShape tensor_shape_from_vector(const std::vector<int64_t> & dims) {
    if (dims.empty()) return TensorShape::from_dims({1});
    if (dims.size() > 4) throw std::runtime_error("ZipEnhancer tensor rank exceeds DADE wrapper rank");
    return TensorShape::from_dims(std::span<const int64_t>(dims.data(), dims.size()));
}

}  // namespace zipenhancer

ZipEnhancerModelState::ZipEnhancerModelState() = default;


ZipEnhancerModel ZipEnhancerModel::load_from_directory(const fs::path & directory) {
    return load_from_directory(directory, engine::core::BackendConfig{});
}

ZipEnhancerModel ZipEnhancerModel::load_from_directory(const fs::path & directory,
                                                       const engine::core::BackendConfig & config) {
    const engine::assets::TensorSourcePtr source =
        engine::assets::open_tensor_source(directory / "zipenhancer.safetensors");
    auto state = std::make_shared<ZipEnhancerModelState>();
    state->backend = engine::core::init_backend(config);
    if (config.threads > 0) engine::core::set_backend_threads(state->backend, config.threads);
    state->backend_type = engine::core::backend_type(state->backend);
    state->weights = std::make_shared<BackendWeightStore>(state->backend, state->backend_type, "ZipEnhancer",
                                                          zipenhancer::kStoreBytes);

    const engine::core::StoredF32Words words{"ZipEnhancer only supports F32 tensors: ", "",
                                             "ZipEnhancer tensor byte size mismatch: "};
    for (const engine::assets::TensorMetadata & meta : source->tensors()) {
        engine::core::StoredF32 stored = engine::core::require_stored_f32(*source, meta.name, words);
        const engine::core::TensorShape shape = zipenhancer::tensor_shape_from_vector(stored.dims);
        engine::core::TensorValue tensor = state->weights->make_f32(shape, stored.values);
        // A repeated name keeps its first entry; the repeat still occupies the store.
        state->params.emplace(stored.name, zipenhancer::Param{stored.dims, std::move(stored.values), tensor});
    }
    state->weights->upload();
    source->release_storage();
    for (auto & [name, param] : state->params) {
        if (!zipenhancer::keeps_host_values(name)) std::vector<float>().swap(param.values);
    }
    return ZipEnhancerModel(std::move(state));
}

}  // namespace engine::audio
