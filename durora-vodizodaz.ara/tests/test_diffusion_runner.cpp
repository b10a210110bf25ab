// The diffusion model runner base: a subclass evaluated and asked for its
// weights through the base class, its prefix an owned copy, and the graph
// entry of the runner base still reachable beside the model evaluation.
#include <gtest/gtest.h>

#include "graph_test_util.h"
#include "recording_residency.h"

#include "model/diffusion/model.h"

namespace test_diffusion_runner {

using dv_test::RecordingResidencyManager;
using graph_test::CpuBackend;

// out = W·x with W [4, 3] of the values 0..11 (W[k, m] = 4m + k).
class ProjectionRunner : public DiffusionModelRunner {
  public:
    ProjectionRunner(dade_backend * backend, const std::string & prefix, std::shared_ptr<DeviceResidencyManager> m) :
        DiffusionModelRunner(backend, prefix, std::move(m)) {
        weight = dade_new_tensor_2d(params_ctx, DADE_TYPE_F32, 4, 3);
        dade_set_name(weight, "proj.weight");
        buffer = dade_backend_alloc_ctx_tensors(params_ctx, backend);
        dade_backend_buffer_set_usage(buffer, DADE_BACKEND_BUFFER_USAGE_WEIGHTS);
        std::vector<float> v(12);
        for (size_t i = 0; i < v.size(); ++i) {
            v[i] = float(i);
        }
        dade_backend_tensor_set(weight, v.data(), 0, sizeof(float) * v.size());
    }
    ~ProjectionRunner() override {
        runner_end();
        dade_backend_buffer_free(buffer);
    }
    std::string get_desc() override { return "projection"; }

    dv::Tensor<float> compute(int n_threads, const DiffusionParams & params) override {
        auto out = DADERunner::compute(
            [&]() {
                dade_tensor * x = dade_new_tensor_1d(compute_ctx, DADE_TYPE_F32, 4);
                set_backend_tensor_data(x, params.x->data());
                dade_cgraph * gf = new_graph_custom(16);
                dade_build_forward_expand(gf, dade_mul_mat(compute_ctx, weight, x));
                return gf;
            },
            n_threads, false);
        return out ? *out : dv::Tensor<float>();
    }
    void get_param_tensors(std::map<std::string, dade_tensor *> & tensors, const std::string & prefix) override {
        tensors[prefix + "." + dade_get_name(weight)] = weight;
    }

    dade_tensor *         weight = nullptr;
    dade_backend_buffer_t buffer = nullptr;
};

TEST(DiffusionModelRunner, ASubclassIsReachedThroughTheBase) {
    CpuBackend  cpu;
    auto        m      = std::make_shared<RecordingResidencyManager>();
    std::string prefix = "model.diffusion_model";
    std::unique_ptr<DiffusionModelRunner> runner = std::make_unique<ProjectionRunner>(cpu, prefix, m);
    m->register_context(runner->params_ctx);
    prefix.assign("changed");
    EXPECT_EQ(runner->prefix, "model.diffusion_model");  // a copy of its own

    std::map<std::string, dade_tensor *> tensors;
    runner->get_param_tensors(tensors, runner->prefix);
    ASSERT_EQ(tensors.size(), 1u);
    EXPECT_EQ(tensors.begin()->first, "model.diffusion_model.proj.weight");

    dv::Tensor<float> x = dv::Tensor<float>::from_vector({ 1, 0, 2, -1 });
    DiffusionParams   params;
    params.x              = &x;
    dv::Tensor<float> out = runner->compute(1, params);
    ASSERT_EQ(out.shape(), (std::vector<int64_t>{ 3 }));
    // out[m] = sum_k W[k, m] x[k] with W[k, m] = 4m + k
    for (int64_t mi = 0; mi < 3; ++mi) {
        float want = 0;
        for (int64_t k = 0; k < 4; ++k) {
            want += float(4 * mi + k) * x[k];
        }
        EXPECT_EQ(out[mi], want) << mi;
    }
    EXPECT_EQ(runner->status, 0);
    EXPECT_EQ(runner->get_desc(), "projection");
}

} // namespace test_diffusion_runner
