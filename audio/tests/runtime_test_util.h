// What the compute-core tests share: a CPU backend with an allocated
// context of input tensors, and numpy as the independent reference (a
// Python expression over named float32 arrays, its result read back).
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "audio_test_util.h"
#include "dade-alloc.h"
#include "framework/core/backend.h"
#include "framework/core/tensor.h"

namespace runtime_test {

// Tensors made through `build` live in one CPU buffer after alloc(); the
// backend computes on `threads` threads.
struct CpuTensors {
    engine::core::ExecutionContext exec;
    dade_context * ctx = nullptr;
    dade_backend_buffer_t buffer = nullptr;
    engine::core::ModuleBuildContext build;

    explicit CpuTensors(size_t mem = 8 << 20, int32_t threads = 2)
        : exec{engine::core::BackendConfig{engine::core::BackendType::cpu, 0, threads}} {
        dade_init_params p = {mem, nullptr, true};
        ctx = dade_init(p);
        build.dade = ctx;
        build.backend_type = engine::core::BackendType::cpu;
    }
    void alloc() { buffer = dade_backend_alloc_ctx_tensors(ctx, exec.backend()); }
    ~CpuTensors() {
        if (buffer) dade_backend_buffer_free(buffer);
        dade_free(ctx);
    }
};

inline std::string floats_literal(const std::vector<float> & v) {
    std::ostringstream os;
    os.precision(9);
    os << "[";
    for (size_t i = 0; i < v.size(); i++) os << (i ? "," : "") << v[i];
    return os.str() + "]";
}

// Runs a numpy script whose last statement leaves a flat array in `r`;
// returns its values as doubles.
inline std::vector<double> numpy_values(const std::string & body) {
    const std::string script = "import numpy as np\n" + body +
                               "\nprint(' '.join(repr(float(x)) for x in np.asarray(r).ravel()))\n";
    audio_test::ScratchDir dir;
    audio_test::write_bytes(dir / "ref.py", script);
    std::istringstream is(audio_test::run_command(std::string(RUNTIME_PYTHON) + " " + (dir / "ref.py").string()));
    std::vector<double> out;
    std::string tok;
    while (is >> tok) out.push_back(std::stod(tok));
    return out;
}

inline void expect_close(const std::vector<float> & got, const std::vector<double> & want, double tol) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_NEAR(got[i], want[i], tol * (1.0 + std::fabs(want[i]))) << "at " << i;
    }
}

}  // namespace runtime_test
