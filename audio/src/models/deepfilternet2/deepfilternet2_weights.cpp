// DeepFilterNet2 loading: the architecture metadata first (before any
// backend exists), then every tensor of the file as checked 32-bit floats,
// ten tensors that pin the layout the graph expects, and the tensors the
// graph reads in another form: each grouped-linear weight [G, I, O] also as
// [G, O, I], and each batch norm folded into a scale and a bias. Everything
// goes into one weight store upload; only the inverse ERB filter bank keeps
// a host copy.
#include "models/deepfilternet2/deepfilternet2_weights.h"

#include <cmath>
#include <stdexcept>

#include "framework/assets/tensor_source.h"
#include "framework/core/model_checks.h"
#include "models/deepfilternet2/deepfilternet2_graph.h"

namespace engine::audio {

namespace fs = std::filesystem;
using engine::core::BackendWeightStore;
using engine::core::TensorShape;

namespace {

// The size test comes first because the subtraction would wrap for a name shorter than the tail,
// and substr throws when its start lies past the end.
bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Dimensions are in stored order, outermost first, and are compared exactly, so a tensor with the
// right element count but another rank or order is refused.
struct RequiredWeight {
    const char * name;
    std::vector<int64_t> dims;
};

// 64 convolution channels, 8 linear groups, two GRU layers in the
// deep-filter decoder, 32 ERB bands, 481 bins.
const RequiredWeight kRequired[] = {
    {"enc.erb_conv0.1.weight", {64, 1, 3, 3}},
    {"enc.df_conv0.1.weight", {64, 1, 3, 3}},
    {"enc.emb_gru.linear_in.0.weight", {8, 128, 32}},
    {"enc.emb_gru.gru.weight_ih_l0", {768, 256}},
    {"erb_dec.emb_gru.linear_out.0.weight", {8, 32, 64}},
    {"erb_dec.convt2.0.weight", {64, 1, 1, 3}},
    {"df_dec.df_convp.1.weight", {10, 32, 5, 1}},
    {"df_dec.df_gru.gru.weight_ih_l1", {768, 256}},
    {"df_dec.df_out.0.weight", {8, 32, 120}},
    {"mask.erb_inv_fb", {32, 481}},
};

// Must run after every file tensor is in the map and before the store's upload, while the host
// values still exist. The names are copied first because add_f32_weight inserts into the same map:
// an insertion can rehash it, which would invalidate a running iterator. References to elements
// survive a rehash, so w stays usable while its derived tensors are added.
void derive_tensors(DeepFilterNet2ModelState & state) {
    std::vector<std::string> names;
    names.reserve(state.weights.size());
    for (const auto & [name, w] : state.weights) names.push_back(name);
    for (const std::string & name : names) {
        const auto it = state.weights.find(name);
        if (it == state.weights.end()) dfn_fail("DeepFilterNet2 missing weight while creating derived tensors: " + name);
        const NamedWeight & w = it->second;
        // Every rank 3 tensor is taken as a grouped linear. For [8, 128, 32], element g = 1, i =
        // 2, o = 3 moves from index (1 * 128 + 2) * 32 + 3 = 4163 to (1 * 32 + 3) * 128 + 2 = 4482
        // of the [8, 32, 128] copy.
        if (w.shape.size() == 3) {
            const int64_t G = w.shape[0], I = w.shape[1], O = w.shape[2];
            std::vector<float> t(w.values.size());
            for (int64_t g = 0; g < G; ++g) {
                for (int64_t i = 0; i < I; ++i) {
                    for (int64_t o = 0; o < O; ++o) t[size_t((g * O + o) * I + i)] = w.values[size_t((g * I + i) * O + o)];
                }
            }
            add_f32_weight(state.weights, *state.store, name + ".__linear", {G, O, I}, std::move(t));
            continue;
        }
        // A batch norm is recognised by a rank 1 ".weight" whose bias, running mean and running
        // variance also exist; if one of them is missing the tensor is passed over without an
        // error. The 7 characters cut off below are ".weight" itself, and the size test keeps the
        // remaining prefix from being empty.
        if (name.size() < 8 || !ends_with(name, ".weight") || w.shape.size() != 1) continue;
        const std::string p = name.substr(0, name.size() - 7);
        const auto bias = state.weights.find(p + ".bias");
        const auto mean = state.weights.find(p + ".running_mean");
        const auto var = state.weights.find(p + ".running_var");
        if (bias == state.weights.end() || mean == state.weights.end() || var == state.weights.end()) continue;
        engine::core::FoldedBatchNorm bn = engine::core::fold_batch_norm(
            w.values, bias->second.values, mean->second.values, var->second.values, 1e-5f, "DeepFilterNet2", p);
        // The length is read before the scale vector is moved away, and serves the bias as well.
        const std::vector<int64_t> dims = {int64_t(bn.scale.size())};
        add_f32_weight(state.weights, *state.store, p + ".__bn_scale", dims, std::move(bn.scale));
        add_f32_weight(state.weights, *state.store, p + ".__bn_bias", dims, std::move(bn.bias));
    }
}

}  // namespace

// Constructor and destructor are defined here, where the graph class is complete; the header only
// forward-declares it, which is not enough to destroy the unique_ptr member.
DeepFilterNet2ModelState::DeepFilterNet2ModelState() = default;

// Teardown runs from user to used: the graph was built on the weights and the backend, and the
// store was created on the backend, so the backend is freed last. It is still null when loading
// failed before a backend existed.
DeepFilterNet2ModelState::~DeepFilterNet2ModelState() {
    forward_graph.reset();
    weights.clear();
    store.reset();
    if (backend != nullptr) dade_backend_free(backend);
}

// An empty list, which would be a scalar, is refused just like a rank above 4.
TensorShape tensor_shape_from_vector(const std::vector<int64_t> & dims) {
    if (dims.empty() || dims.size() > 4) dfn_fail("DeepFilterNet2 weight rank must be between 1 and 4");
    return TensorShape::from_dims(std::span<const int64_t>(dims.data(), dims.size()));
}

// The returned reference stays valid while the entry remains in the map, even when later
// insertions rehash it.
const NamedWeight & weight(const DeepFilterNet2Weights & weights, std::string_view name) {
    const auto it = weights.find(std::string(name));
    if (it == weights.end()) dfn_fail("DeepFilterNet2 missing weight: " + std::string(name));
    return it->second;
}

const NamedWeight & require_weight(const DeepFilterNet2Weights & weights, std::string_view name,
                                   const std::vector<int64_t> & dims) {
    const auto it = weights.find(std::string(name));
    if (it == weights.end()) dfn_fail("DeepFilterNet2 missing required weight: " + std::string(name));
    if (it->second.shape != dims) dfn_fail("DeepFilterNet2 required weight shape mismatch: " + std::string(name));
    return it->second;
}

// The first tensor under a name wins: a repeated name returns silently and the new values are
// dropped. The store's tensor is made before the values are moved into the map entry, since
// afterwards the vector would be empty.
void add_f32_weight(DeepFilterNet2Weights & weights, BackendWeightStore & store, const std::string & name,
                    const std::vector<int64_t> & dims, std::vector<float> values) {
    if (weights.count(name) != 0) return;
    engine::core::TensorValue tensor = store.make_f32(tensor_shape_from_vector(dims), values);
    weights.emplace(name, NamedWeight{dims, std::move(values), tensor});
}

std::vector<size_t> deepfilternet2_erb_widths() {
    // Band edges equally spaced on the ERB scale up to 24 kHz, at 50 Hz per
    // bin, in 32-bit float as the trained network's table was made; a band
    // narrower than 2 bins is widened and the excess taken from the next.
    const float erb_low = 9.265f * std::log1p(0.0f);
    const float h = std::log1p(104.87424f);
    std::vector<size_t> widths;
    int64_t previous = 0, carry = 0;
    for (int i = 1; i <= 32; ++i) {
        const float f =
            (std::exp(((h * 9.265f - erb_low * 9.265f) * 0.03125f * float(i) + erb_low * 9.265f) / 9.265f) - 1.0f) *
            228.84552f;
        const int64_t fb = int64_t(std::round(f / 50.0f));
        const int64_t n = fb - previous - carry;
        previous = fb;
        // After each band the widths so far sum to fb + carry. The first edge is near 35.9 Hz and
        // rounds to bin 1, so n = 1, the width becomes 2 and carry 1. The second edge rounds to
        // bin 2, so n = 2 - 1 - 1 = 0, again giving width 2, now with carry 2. The debt is paid
        // off once the bands grow wide enough.
        if (n < 2) {
            widths.push_back(2);
            carry = 2 - n;
        } else {
            widths.push_back(size_t(n));
            carry = 0;
        }
    }
    // The last edge, 24 kHz, falls on bin 480, so the bands cover bins 0 to 479 and the extra one
    // takes in bin 480. The sum below only trims an excess over 481.
    widths.back() += 1;
    size_t sum = 0;
    for (const size_t w : widths) sum += w;
    if (sum > 481) widths.back() -= sum - 481;
    return widths;
}

DeepFilterNet2Model::DeepFilterNet2Model(std::shared_ptr<const DeepFilterNet2ModelState> state)
    : state_(std::move(state)) {
    // A null or half-loaded state is refused here. A default-constructed model does not pass
    // through this check and holds a null state.
    if (!state_ || state_->backend == nullptr || !state_->store || state_->weights.empty()) {
        dfn_fail("DeepFilterNet2 requires loaded named weights");
    }
}

DeepFilterNet2Model DeepFilterNet2Model::load_from_directory(const fs::path & path) {
    return load_from_directory(path, engine::core::BackendConfig{});
}

DeepFilterNet2Model DeepFilterNet2Model::load_from_directory(const fs::path & path,
                                                             const engine::core::BackendConfig & config) {
    const fs::path file = path / "deepfilternet2.safetensors";
    engine::core::require_safetensors_architecture(
        file, "DeepFilterNet2", "DeepFilterNet2 safetensors is missing DeepFilterNet2 architecture metadata: ");

    auto state = std::make_shared<DeepFilterNet2ModelState>();
    state->backend = engine::core::init_backend(config);
    // A thread count of zero or less leaves the backend's own setting in place.
    if (config.threads > 0) engine::core::set_backend_threads(state->backend, config.threads);
    state->backend_type = engine::core::backend_type(state->backend);
    state->store = std::make_shared<BackendWeightStore>(state->backend, state->backend_type, "DeepFilterNet2",
                                                        kDeepFilterNet2StoreBytes);
    state->weights.max_load_factor(1.0f);

    const engine::assets::TensorSourcePtr source = engine::assets::open_tensor_source(file);
    const engine::core::StoredF32Words words{"DeepFilterNet2 named runtime supports only F32 weights: ",
                                             "DeepFilterNet2 tensor shape must be positive",
                                             "DeepFilterNet2 weight byte size mismatch: "};
    for (const engine::assets::TensorMetadata & meta : source->tensors()) {
        engine::core::StoredF32 stored = engine::core::require_stored_f32(*source, meta.name, words);
        add_f32_weight(state->weights, *state->store, stored.name, stored.dims, std::move(stored.values));
    }
    source->release_storage();

    // The layout is checked before anything is derived, so a wrong file fails with the tensor's
    // name instead of inside a graph builder.
    for (const RequiredWeight & r : kRequired) require_weight(state->weights, r.name, r.dims);
    derive_tensors(*state);
    state->store->upload();
    // Swapping with an empty vector gives the memory back, which clear() need not do. This has to
    // follow derive_tensors, which reads the host values; from here on only shape and tensor are
    // usable for the other weights.
    for (auto & [name, w] : state->weights) {
        if (name != "mask.erb_inv_fb") std::vector<float>().swap(w.values);
    }
    return DeepFilterNet2Model(std::move(state));
}

// The returned reference lasts until a call with another frame count. Because the old graph goes
// first, two full graphs are not held at once, but a refused frame count also leaves the cache
// empty and the next accepted call rebuilds.
DeepFilterNet2ForwardGraph & cached_forward_graph(const DeepFilterNet2ModelState & state, int64_t frames) {
    if (state.forward_graph && state.forward_graph->frames() == frames) return *state.forward_graph;
    state.forward_graph.reset();
    check_deepfilternet2_graph_budget(state, frames);
    state.forward_graph =
        std::make_unique<DeepFilterNet2ForwardGraph>(state.weights, state.backend, state.backend_type, frames);
    return *state.forward_graph;
}

}  // namespace engine::audio
