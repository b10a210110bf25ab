// The tiny Qwen decoder the decoder-module tests build: seeded layer
// weights made as named tensors of a CPU graph, every tensor's values kept
// so that a safetensors file of them (the audio weight writer) feeds the
// numpy decoder tests/reference/qwen_decoder_ref.py, which reads nothing
// of the C++ but that file.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "audio_weights.h"
#include "framework/core/tensor_io.h"
#include "framework/modules/transformers/qwen_decoder.h"
#include "module_test_util.h"

namespace qwen_test {

using namespace engine::modules;
using namespace engine::core;

inline constexpr float kHidden = -std::numeric_limits<float>::infinity();

// Sizes of the tiny decoder: hidden 64, 4 heads over 2 key/value heads of
// 16, MLP 128, two layers, q/k norms and NEOX rotation.
inline QwenDecoderStackConfig tiny_stack_config(int64_t layers = 2) {
    QwenDecoderStackConfig c;
    c.hidden_size = 64;
    c.num_attention_heads = 4;
    c.num_key_value_heads = 2;
    c.head_dim = 16;
    c.intermediate_size = 128;
    c.layers = layers;
    return c;
}

inline QwenDecoderLayerConfig tiny_layer_config() { return qwen_decoder_layer_config_from_stack(tiny_stack_config(1)); }

// A CPU graph of named tensors holding known values.
struct NamedGraph {
    runtime_test::CpuTensors t{16 << 20};
    struct Named {
        std::string name;
        TensorValue value;
        std::vector<float> data;
    };
    std::vector<Named> tensors;
    dade_cgraph * graph = nullptr;

    NamedGraph() { graph = dade_new_graph_custom(t.ctx, 8192, false); }

    // Values rounded to the storage type, so the file and the graph agree.
    TensorValue add(const std::string & name, std::initializer_list<int64_t> dims, std::vector<float> data,
                    dade_type type = DADE_TYPE_F32) {
        const TensorValue v = make_tensor(t.build, type, TensorShape::from_dims(dims));
        EXPECT_EQ((int64_t) data.size(), v.shape.num_elements()) << name;
        for (auto & x : data) {
            if (type == DADE_TYPE_F16) x = dade_fp16_to_fp32(dade_fp32_to_fp16(x));
            if (type == DADE_TYPE_BF16) x = dade_bf16_to_fp32(dade_fp32_to_bf16(x));
        }
        tensors.push_back({name, v, std::move(data)});
        return v;
    }
    // Seeded values offset + scale x [-1, 1), seeded by the name.
    TensorValue seeded(const std::string & name, std::initializer_list<int64_t> dims, float scale, float offset = 0.0f,
                       dade_type type = DADE_TYPE_F32) {
        const int64_t n = TensorShape::from_dims(dims).num_elements();
        std::vector<float> v = module_test::random_values((size_t) n, (uint32_t) std::hash<std::string>{}(name));
        for (auto & x : v) x = offset + scale * x;
        return add(name, dims, std::move(v), type);
    }
    const std::vector<float> & data_of(const std::string & name) const {
        for (const auto & n : tensors) {
            if (n.name == name) return n.data;
        }
        throw std::runtime_error("no tensor " + name);
    }

    // Allocates (the buffer zeroed, so tensors nobody writes hold zeros),
    // uploads every named tensor, runs before_compute and computes the graph
    // with each output expanded; returns the outputs' values.
    std::vector<std::vector<float>> run(const std::vector<TensorValue> & outputs,
                                        const std::function<void()> & before_compute = {}) {
        for (const auto & o : outputs) dade_build_forward_expand(graph, o.tensor);
        upload();
        if (before_compute) before_compute();
        EXPECT_EQ(dade_backend_graph_compute(t.exec.backend(), graph), DADE_STATUS_SUCCESS);
        std::vector<std::vector<float>> out;
        for (const auto & o : outputs) out.push_back(read_tensor_float(o.tensor));
        return out;
    }

    // Allocates every tensor of the context and uploads the named ones.
    void upload() {
        t.alloc();
        dade_backend_buffer_clear(t.buffer, 0);
        for (const auto & n : tensors) {
            const dade_type ty = n.value.tensor->type;
            if (ty == DADE_TYPE_I32) {
                write_tensor_i32(n.value, std::vector<int32_t>(n.data.begin(), n.data.end()));
            } else {
                write_tensor_float(n.value, n.data);
            }
        }
    }

    int count_ops(dade_op op) const {
        int n = 0;
        for (int i = 0; i < dade_graph_n_nodes(graph); i++) n += dade_graph_node(graph, i)->op == op;
        return n;
    }

    // Every float tensor under its name (I32 positions as floats).
    void save(const std::filesystem::path & path) const {
        std::vector<audio_weights::ValuedWeight> ws;
        for (const auto & n : tensors) {
            const dade_type ty = n.value.tensor->type;
            const std::string dtype = ty == DADE_TYPE_F16 ? "F16" : ty == DADE_TYPE_BF16 ? "BF16" : "F32";
            ws.push_back({{n.name, dtype, {n.value.shape.dims.begin(), n.value.shape.dims.begin() + n.value.shape.rank}},
                          n.data});
        }
        audio_weights::write_safetensors(path, ws);
    }
};

// Seeded weights of layer i, with the packed QKV and gate/up tensors made of
// the same rows as the separate ones.
inline QwenDecoderLayerWeights tiny_layer_weights(NamedGraph & g, const QwenDecoderLayerConfig & c, int i) {
    const std::string p = "layers." + std::to_string(i) + ".";
    const int64_t E = c.hidden_size, HD = c.num_attention_heads * c.head_dim, GD = c.num_key_value_heads * c.head_dim;
    const int64_t I = c.intermediate_size, D = c.head_dim;
    const float s = 1.0f / std::sqrt((float) E);
    QwenDecoderLayerWeights w;
    w.input_layernorm.weight = g.seeded(p + "input_layernorm", {E}, 0.2f, 1.0f);
    w.self_attention.q_proj.weight = g.seeded(p + "q_proj", {HD, E}, 2 * s);
    w.self_attention.k_proj.weight = g.seeded(p + "k_proj", {GD, E}, 2 * s);
    w.self_attention.v_proj.weight = g.seeded(p + "v_proj", {GD, E}, 2 * s);
    w.self_attention.o_proj.weight = g.seeded(p + "o_proj", {E, HD}, 1.0f / std::sqrt((float) HD));
    w.self_attention.q_norm.weight = g.seeded(p + "q_norm", {D}, 0.2f, 1.0f);
    w.self_attention.k_norm.weight = g.seeded(p + "k_norm", {D}, 0.2f, 1.0f);
    w.post_attention_layernorm.weight = g.seeded(p + "post_attention_layernorm", {E}, 0.2f, 1.0f);
    w.mlp.gate_proj.weight = g.seeded(p + "gate_proj", {I, E}, 2 * s);
    w.mlp.up_proj.weight = g.seeded(p + "up_proj", {I, E}, 2 * s);
    w.mlp.down_proj.weight = g.seeded(p + "down_proj", {E, I}, 1.0f / std::sqrt((float) I));
    std::vector<float> qkv = g.data_of(p + "q_proj");
    for (const char * n : {"k_proj", "v_proj"}) {
        const auto & d = g.data_of(p + n);
        qkv.insert(qkv.end(), d.begin(), d.end());
    }
    w.self_attention.qkv_weight = g.add(p + "packed_qkv", {HD + 2 * GD, E}, qkv);
    std::vector<float> gu = g.data_of(p + "gate_proj");
    const auto & up = g.data_of(p + "up_proj");
    gu.insert(gu.end(), up.begin(), up.end());
    w.mlp.gate_up_proj = LinearWeights{g.add(p + "packed_gate_up", {2 * I, E}, gu), std::nullopt};
    return w;
}

inline QwenDecoderStackWeights tiny_stack_weights(NamedGraph & g, const QwenDecoderStackConfig & c) {
    QwenDecoderStackWeights w;
    const QwenDecoderLayerConfig lc = qwen_decoder_layer_config_from_stack(c);
    for (int i = 0; i < c.layers; i++) w.layers.push_back(tiny_layer_weights(g, lc, i));
    return w;
}

// Additive F16 mask [B, 1, T, S]: batch row b, query t sees keys s with
// visible(b, t, s).
inline std::vector<float> mask_values(int64_t B, int64_t T, int64_t S,
                                      const std::function<bool(int64_t, int64_t, int64_t)> & visible) {
    std::vector<float> m;
    for (int64_t b = 0; b < B; b++)
        for (int64_t t = 0; t < T; t++)
            for (int64_t s = 0; s < S; s++) m.push_back(visible(b, t, s) ? 0.0f : kHidden);
    return m;
}

inline std::vector<float> iota(int64_t first, int64_t n) {
    std::vector<float> v;
    for (int64_t i = 0; i < n; i++) v.push_back((float) (first + i));
    return v;
}

// The numpy decoder's configuration dict for a layer configuration.
inline std::string numpy_config(const QwenDecoderLayerConfig & c, int64_t layers, const std::string & cast = "None") {
    return "{'layers': " + std::to_string(layers) + ", 'heads': " + std::to_string(c.num_attention_heads) +
           ", 'kv_heads': " + std::to_string(c.num_key_value_heads) + ", 'head_dim': " + std::to_string(c.head_dim) +
           ", 'eps': " + std::to_string(c.rms_norm_eps) + ", 'theta': " + std::to_string(c.rope_theta) +
           ", 'qk_norm': " + (c.use_qk_norm ? "True" : "False") + ", 'skip_rope': " + (c.skip_rope ? "True" : "False") +
           ", 'cast': " + cast + "}";
}

// Runs `body` after loading the graph's tensors as `w` and the numpy
// decoder as `q`; the body leaves its flat result in r.
inline std::vector<double> numpy_decoder(const NamedGraph & g, const std::string & body) {
    audio_test::ScratchDir dir;
    g.save(dir / "tensors.safetensors");
    return runtime_test::numpy_values("import sys\nsys.path.insert(0, '" QWEN_REFERENCE_DIR "')\n"
                                      "import qwen_decoder_ref as q\nw = q.load('" +
                                      (dir / "tensors.safetensors").string() + "')\n" + body);
}

inline std::vector<float> concat(const std::vector<std::vector<float>> & parts) {
    std::vector<float> out;
    for (const auto & p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace qwen_test
