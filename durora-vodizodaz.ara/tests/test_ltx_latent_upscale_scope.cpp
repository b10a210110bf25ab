// The video road's latent upsampler call and its manager scope: on every
// return (success, a file of no upsampler, a failed compute, a file that
// cannot be read) the model manager holds no upsampler tensor and no source
// the call added, a file it already held stays, and a second call loads
// the file again; the result equals numpy's ltx_upsampler_reference.py.

#include "block_test_util.h"
#include "dv_test_support.h"

#include "model_manager.h"
#include "pipeline/ltx_latent_upscale.h"

#include "core/dade_extend_backend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace ltx_latent_upscale_scope_test {

// What the manager holds of the upsampler: registered tensors under its
// prefix, and catalogued names under it (one per tensor of each source).
struct Held {
    size_t tensors = 0;
    size_t catalogued = 0;
    bool   operator==(const Held &) const = default;
};

Held held(const ModelManager & m) {
    Held h;
    for (const std::string & name : m.tensor_names()) {
        h.tensors += name.rfind("ltx_latent_upsampler.", 0) == 0;
    }
    for (const auto & [name, s] : m.loader.tensor_storage_map) {
        h.catalogued += name.rfind("ltx_latent_upsampler.", 0) == 0;
    }
    return h;
}

struct ScopeRun {
    dade_backend_t                cpu     = dv_backend_cpu_init();
    std::shared_ptr<ModelManager> manager = std::make_shared<ModelManager>();
    block_test::TempDir           dir;
    std::vector<dv_test::RefCase> cases;
    std::string                   path;

    ScopeRun() {
        cases = dv_test::reference_cases("ltx_upsampler_reference.py",
                                         "model spatial '" + dir.path + "' 7 3 2 2 bare");
        path  = dir.path + "/ltx-up-spatial-bare.safetensors";
    }
    ~ScopeRun() {
        manager.reset();
        dade_backend_free(cpu);
    }
    dv::Tensor<float> run(const std::string & file, const dv::Tensor<float> & x) {
        return dv::pipeline::run_ltx_latent_upsampler(manager, cpu, cpu, 0, 2, file.c_str(), x);
    }
};

TEST(LtxLatentUpscaleScope, EveryReturnLeavesTheManagerAsItWas) {
    ScopeRun r;
    ASSERT_EQ(r.cases.size(), 1u);
    const dv::Tensor<float> & x    = r.cases[0].tensor("x");
    const dv::Tensor<float> & want = r.cases[0].tensor("y");
    dv_test::LogCapture       log;

    // success, twice: the second call loads the file again
    for (int call = 0; call < 2; ++call) {
        dv::Tensor<float> y = r.run(r.path, x);
        EXPECT_EQ(y.shape(), (std::vector<int64_t>{ 6, 4, 2, 128 })) << call;
        EXPECT_TRUE(block_test::close_to_scale(y, want, 2e-3)) << call;
        EXPECT_EQ(held(*r.manager), Held{}) << call;
    }

    // a failed compute: a latent of other channels
    EXPECT_EQ(r.run(r.path, dv::Tensor<float>({ 3, 2, 2, 64 })).numel(), 0);
    EXPECT_EQ(log.count(DV_LOG_ERROR, "LTX latent upsampler expected 128 channels, got 64"), 1u);
    EXPECT_EQ(log.count(DV_LOG_ERROR, "LTX latent spatial upscale failed"), 1u);
    EXPECT_EQ(held(*r.manager), Held{});

    // a file of no upsample: the configuration is refused, nothing built
    const std::string other = r.dir.path + "/other.safetensors";
    ASSERT_EQ(dv_test::reference_cases("ltx_upsampler_reference.py", "model none '" + r.dir.path + "' 7 1 1 1 bare")
                  .size(),
              1u);
    EXPECT_EQ(r.run(r.dir.path + "/ltx-up-none-bare.safetensors", x).numel(), 0);
    EXPECT_EQ(log.count(DV_LOG_ERROR, "init LTX latent upsampler from metadata failed"), 1u);
    EXPECT_EQ(log.count(DV_LOG_ERROR, "unsupported LTX latent upsampler config: dims=3 spatial=0 temporal=0 "
                                      "rational=0 scale=2.000 temporal_factor=1"),
              1u);
    EXPECT_EQ(held(*r.manager), Held{});

    // a file that cannot be read
    EXPECT_EQ(r.run(other, x).numel(), 0);
    EXPECT_EQ(log.count(DV_LOG_ERROR, "init LTX latent upsampler model loader from file failed: '" + other + "'"), 1u);
    EXPECT_EQ(held(*r.manager), Held{});

    // a file the manager held before the call stays a source after it
    ASSERT_TRUE(r.manager->add_file(r.path, "ltx_latent_upsampler."));
    const Held before = held(*r.manager);
    EXPECT_GT(before.catalogued, 0u);
    EXPECT_EQ(before.tensors, 0u);
    EXPECT_TRUE(block_test::close_to_scale(r.run(r.path, x), want, 2e-3));
    EXPECT_EQ(held(*r.manager), before);
}

}  // namespace ltx_latent_upscale_scope_test
