// The song model's adapter passes (see doz2_lora.h). The language-model
// pass is checked completely before the flow-model file is opened; any
// tensor a pass did not use fails the call, so a fused or differently
// named adapter is refused rather than silently half applied.
#include "models/doz2/doz2_lora.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <unordered_set>

#include "framework/assets/lora_source.h"
#include "framework/debug/logging.h"

namespace engine::models::doz2 {

namespace {

// The seven matrices of a layer that an adapter may change; with 28 layers a pass accepts at most
// 196 pairs. A projection not listed here is refused by the leftover check in run_pass.
constexpr const char * kProjections[] = {"self_attn.q_proj", "self_attn.k_proj", "self_attn.v_proj",
                                         "self_attn.o_proj", "mlp.gate_proj",    "mlp.up_proj",
                                         "mlp.down_proj"};
// These names are the same in the adapter and in the base, with no layer prefix or infix.
constexpr const char * kBridges[] = {"vae2llm.weight", "vae2llm.bias", "llm2vae.weight", "llm2vae.bias"};

// A round trip that leaves an F32 number holding a value BF16 can represent: near 1 the steps are
// 1/128, so 1.001 becomes 1.0.
float bf16_round(float x) { return dade_bf16_to_fp32(dade_fp32_to_bf16(x)); }

// Adds one adapter's changes to the two maps. They may be partly filled when it throws; the
// caller's maps are local, so they are discarded then.
void run_pass(const assets::TensorSource & base, const std::string & label, const std::string & infix,
              const std::string & path, float scale, int64_t layers, bool bridges, assets::LoraDeltaMap & deltas,
              assets::TensorOverrideMap & overrides) {
    // Needed up front, since NaN compares unequal to zero and would count as an active scale
    // below.
    if (!std::isfinite(scale)) throw std::runtime_error(label + "_scale must be finite");
    if (std::filesystem::path(path).extension() != ".safetensors") {
        throw std::runtime_error(label + " must be an unfused adapter safetensors file");
    }
    const assets::TensorSourcePtr adapter = assets::open_tensor_source(path);
    std::unordered_set<std::string> used;
    int64_t pairs = 0;
    for (int64_t layer = 0; layer < layers; layer++) {
        for (const char * projection : kProjections) {
            const std::string pair = "layers." + std::to_string(layer) + "." + infix + projection;
            const std::string a = pair + ".lora_A", b = pair + ".lora_B";
            const bool has_a = adapter->has_tensor(a), has_b = adapter->has_tensor(b);
            // An adapter need not cover all projections, so a missing pair is skipped; half a pair
            // is an error.
            if (!has_a && !has_b) continue;
            if (has_a != has_b) throw std::runtime_error("DoZ2 LoRA is missing an A/B pair: " + pair);
            // For layer 3 and infix "nar_", "layers.3.nar_self_attn.q_proj.lora_A" leads to the
            // base tensor "model.layers.3.nar_self_attn.q_proj.weight".
            const std::string target = "model." + pair + ".weight";
            assets::LoraTensorDelta delta = assets::load_lora_tensor_delta(base, *adapter, target, a, b, scale);
            // A zero scale still loads the pair above, so a bad file fails even when disabled;
            // just the result is not kept.
            if (scale != 0.0f) deltas[target] = std::move(delta);
            used.insert(a);
            used.insert(b);
            pairs++;
        }
    }
    if (bridges) {
        for (const char * name : kBridges) {
            if (!adapter->has_tensor(name)) continue;
            assets::TensorOverride o;
            // The base decides the shape the replacement is requested with. The scale never
            // multiplies these values.
            o.shape = base.require_metadata(name).shape;
            o.values = adapter->require_f32(name, o.shape);
            for (float & v : o.values) v = bf16_round(v);
            if (scale != 0.0f) overrides[name] = std::move(o);
            used.insert(name);
        }
    }
    // Catches whatever the loops did not ask for, including layers beyond the model's count and
    // bridge tensors in a language-model adapter.
    for (const assets::TensorMetadata & t : adapter->tensors()) {
        if (!used.count(t.name)) {
            throw std::runtime_error("Unsupported " + label + " tensor: " + t.name +
                                     " (use the matching unfused adapter, not ComfyUI weights)");
        }
    }
    // Bridge tensors alone do not make a valid adapter.
    if (pairs == 0) throw std::runtime_error(label + " contains no matching A/B pairs");
    char scale_text[64];
    std::snprintf(scale_text, sizeof scale_text, "%.6f", double(scale));
    debug::log_message(debug::LogLevel::info, "doz2",
                       label + ": " + path + ", projections=" + std::to_string(pairs) + ", scale=" + scale_text);
}

}  // namespace

// Both passes fill the same maps without clashing, because the infix keeps their target names
// apart. If both scales are zero the files are still checked, the maps stay empty and the base
// itself is returned.
assets::TensorSourcePtr make_doz2_lora_source(assets::TensorSourcePtr base, const std::string & ar_path, float ar_scale,
                                              int64_t layer_count, const std::string & nar_path, float nar_scale) {
    assets::LoraDeltaMap deltas;
    assets::TensorOverrideMap overrides;
    if (!ar_path.empty()) run_pass(*base, "doz2.ar_lora", "", ar_path, ar_scale, layer_count, false, deltas, overrides);
    if (!nar_path.empty()) {
        run_pass(*base, "doz2.nar_lora", "nar_", nar_path, nar_scale, layer_count, true, deltas, overrides);
    }
    if (deltas.empty() && overrides.empty()) return base;
    return assets::make_lora_tensor_source(std::move(base), std::move(deltas), std::move(overrides), "doz2.lora", true);
}

}  // namespace engine::models::doz2
