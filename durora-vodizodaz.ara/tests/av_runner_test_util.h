// Helpers of the audio-video runner tests: a runner loaded from a weights
// file onto the CPU, seeded inputs, an element-wise comparison that names
// the first misfit, and the search of the error log for a refusal.
#pragma once

#include "dv_test_support.h"
#include "recording_residency.h"

#include "core/dade_extend_backend.h"
#include "model_loader.h"

#include "dade-backend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace av_runner_test {

// A runner made by make(backend, catalogue, manager) from the file at path,
// its parameters (named under prefix) in one CPU weights buffer filled by
// the loader. The runner is ended and freed before its buffer.
template <class R> struct Loaded {
    dade_backend_t                                      cpu     = dv_backend_cpu_init();
    std::shared_ptr<dv_test::RecordingResidencyManager> manager = std::make_shared<dv_test::RecordingResidencyManager>();
    ModelLoader                                         loader;
    std::unique_ptr<R>                                  runner;
    dade_backend_buffer_t                               weights = nullptr;

    template <class Make> Loaded(const std::string & path, const std::string & prefix, Make make) {
        EXPECT_TRUE(loader.init_from_file(path, ""));
        runner = make(cpu, loader.tensor_storage_map, manager);
        manager->register_context(runner->params_ctx);
        std::map<std::string, dade_tensor *> params;
        if constexpr (requires { runner->get_param_tensors(params, prefix); }) {
            runner->get_param_tensors(params, prefix);
        } else if constexpr (requires { runner->block; }) {
            runner->block.get_param_tensors(params, prefix);  // stage runners over one block tree
        } else {
            runner->transformer.get_param_tensors(params, prefix);
        }
        weights = dade_backend_alloc_ctx_tensors(runner->params_ctx, cpu);
        dade_backend_buffer_set_usage(weights, DADE_BACKEND_BUFFER_USAGE_WEIGHTS);
        EXPECT_TRUE(loader.load_tensors(params, {}, false));
    }
    ~Loaded() {
        runner->runner_end();
        runner.reset();
        dade_backend_buffer_free(weights);
        dade_backend_free(cpu);
    }
    Loaded(const Loaded &)             = delete;
    Loaded & operator=(const Loaded &) = delete;
};

// scale · sin(step · i + 0.3) at flat index i.
inline dv::Tensor<float> wave(std::vector<int64_t> shape, float step, float scale = 1.0f) {
    dv::Tensor<float> t(shape);
    for (int64_t i = 0; i < t.numel(); ++i) {
        t[i] = scale * std::sin(step * float(i) + 0.3f);
    }
    return t;
}

// got[0 .. want's count) against want within tol; a reference of zeros
// alone proves nothing and fails.
inline ::testing::AssertionResult close(const float * got, const dv::Tensor<float> & want, float tol) {
    float worst = 0.0f, largest = 0.0f;
    for (int64_t i = 0; i < want.numel(); ++i) {
        const float d = std::fabs(got[i] - want[i]);
        if (!(d <= tol)) {
            return ::testing::AssertionFailure() << "element " << i << ": " << got[i] << " vs " << want[i];
        }
        worst   = std::max(worst, d);
        largest = std::max(largest, std::fabs(want[i]));
    }
    if (want.numel() > 0 && largest == 0.0f) {
        return ::testing::AssertionFailure() << "the reference holds only zeros";
    }
    return ::testing::AssertionSuccess() << "worst " << worst << " of values up to " << largest;
}

// Whether an error line holds part.
inline bool logged(const dv_test::LogCapture & log, const std::string & part) {
    for (const auto & l : log.lines) {
        if (l.level == DV_LOG_ERROR && l.text.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

} // namespace av_runner_test
