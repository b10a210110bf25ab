// What the graph-module tests share: a graph on the CPU backend whose
// inputs are named a, b, c, ... in creation order and filled with seeded
// random values rounded to their storage type, computed and compared with a
// numpy expression over the same arrays. Every run also checks that no input
// was changed.
#pragma once

#include <gtest/gtest.h>

#include <random>
#include <span>

#include "framework/core/tensor_io.h"
#include "runtime_test_util.h"

namespace module_test {

using namespace engine::core;
using runtime_test::floats_literal;

inline std::vector<float> random_values(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (auto & x : v) x = d(rng);
    return v;
}

inline std::string shape_literal(const TensorShape & s) {
    std::string out = "(";
    for (size_t i = 0; i < s.rank; i++) out += std::to_string(s.dims[i]) + ",";
    return out + ")";
}

// A graph on the CPU backend: inputs named a, b, c, ... in creation order,
// filled with random values rounded to their storage type.
struct ModuleGraph {
    runtime_test::CpuTensors t;
    struct Input {
        TensorValue value;
        std::vector<float> data;
    };
    std::vector<Input> inputs;

    TensorValue input(std::initializer_list<int64_t> dims, dade_type type = DADE_TYPE_F32,
                      std::vector<float> data = {}) {
        const TensorShape shape = TensorShape::from_dims(dims);
        TensorValue v = make_tensor(t.build, type, shape);
        if (data.empty()) data = random_values((size_t) shape.num_elements(), 17u + (uint32_t) inputs.size());
        if (dade_is_quantized(type)) {
            // The reference sees exactly the values the quantised rows hold.
            const auto * traits = dade_get_type_traits(type);
            std::vector<uint8_t> bytes(dade_nbytes(v.tensor));
            traits->from_float_ref(data.data(), bytes.data(), (int64_t) data.size());
            traits->to_float(bytes.data(), data.data(), (int64_t) data.size());
        }
        if (type == DADE_TYPE_F16) {
            for (auto & x : data) x = dade_fp16_to_fp32(dade_fp32_to_fp16(x));
        } else if (type == DADE_TYPE_BF16) {
            for (auto & x : data) x = dade_bf16_to_fp32(dade_fp32_to_bf16(x));
        }
        inputs.push_back({v, data});
        return v;
    }

    TensorValue input(std::span<const int64_t> dims, dade_type type = DADE_TYPE_F32) {
        const TensorShape shape = TensorShape::from_dims(dims);
        TensorValue v = make_tensor(t.build, type, shape);
        inputs.push_back({v, random_values((size_t) shape.num_elements(), 17u + (uint32_t) inputs.size())});
        if (type == DADE_TYPE_F16 || type == DADE_TYPE_BF16) round_last(type);
        return v;
    }
    void round_last(dade_type type) {
        for (auto & x : inputs.back().data) {
            x = type == DADE_TYPE_F16 ? dade_fp16_to_fp32(dade_fp32_to_fp16(x)) : dade_bf16_to_fp32(dade_fp32_to_bf16(x));
        }
    }

    // numpy prelude that defines the inputs under their letters.
    std::string prelude() const {
        std::string s;
        for (size_t i = 0; i < inputs.size(); i++) {
            s += std::string(1, (char) ('a' + i)) + " = np.array(" + floats_literal(inputs[i].data) +
                 ", dtype=np.float32).reshape(" + shape_literal(inputs[i].value.shape) + ")\n";
        }
        return s;
    }

    std::vector<float> run(const TensorValue & out) {
        dade_cgraph * g = dade_new_graph(t.ctx);
        dade_build_forward_expand(g, out.tensor);
        t.alloc();
        for (auto & in : inputs) {
            if (in.value.tensor->type == DADE_TYPE_I32) {
                std::vector<int32_t> ints(in.data.begin(), in.data.end());
                write_tensor_i32(in.value, ints);
            } else if (dade_is_quantized(in.value.tensor->type)) {
                std::vector<uint8_t> bytes(dade_nbytes(in.value.tensor));
                dade_get_type_traits(in.value.tensor->type)
                    ->from_float_ref(in.data.data(), bytes.data(), (int64_t) in.data.size());
                write_tensor_bytes(in.value, bytes);
            } else {
                write_tensor_float(in.value, in.data);
            }
        }
        EXPECT_EQ(dade_backend_graph_compute(t.exec.backend(), g), DADE_STATUS_SUCCESS);
        for (auto & in : inputs) {
            if (in.value.tensor->type != DADE_TYPE_I32 && !dade_is_quantized(in.value.tensor->type)) {
                EXPECT_EQ(read_tensor_float(in.value.tensor), in.data) << "an input was changed";
            }
        }
        return read_tensor_f32(out.tensor);
    }

    // A one-line expression is the result; a script of several lines sets r.
    void check(const TensorValue & out, const std::string & numpy_expr, double tol = 1e-5) {
        const std::vector<float> got = run(out);
        runtime_test::expect_close(got, runtime_test::numpy_values(prelude() + (numpy_expr.find('\n') == std::string::npos ? "r = " : "") + numpy_expr), tol);
    }
};

inline TensorShape dims(std::initializer_list<int64_t> d) { return TensorShape::from_dims(d); }


}  // namespace module_test
