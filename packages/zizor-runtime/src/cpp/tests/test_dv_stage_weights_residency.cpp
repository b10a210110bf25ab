// The staged families' residency manager (StageWeights) as the runtime's
// runners meet it: it keeps the base body of weight resolution (no weight
// resolved, whatever the tensor), and two staged runners on one backend
// share one workspace while a runner on another backend has its own, the
// shared one living while a runner holds it (the toy runner of the runtime's
// tests: eight layers of GELU(W·x + b)).
#include <gtest/gtest.h>

#include "dv_stage_weights.h"
#include "dv_test_support.h"
#include "graph_test_util.h"
#include "runner_test_util.h"
#include "toy_runner.h"

#include "core/compute_workspace.h"

#include "dade-backend.h"

#include <memory>

namespace test_dv_stage_weights_residency {

using dv_test::ToyConfig;
using dv_test::ToyRunner;
using graph_test::CpuBackend;
using zedudud::StageWeights;

TEST(ModelManagerResidency, BaseBodiesResolveNothing) {
    dade_init_params p   = { 16 * dade_tensor_overhead(), nullptr, true };
    dade_context *   ctx = dade_init(p);
    dade_tensor *    t   = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 4);
    dade_tensor *    v   = dade_view_1d(ctx, t, 2, 0);
    // the staged families' manager keeps the base body
    zedudud::StageWeights base;
    EXPECT_EQ(base.resolve_param_tensor(t), nullptr);
    EXPECT_EQ(base.resolve_param_tensor(v), nullptr);
    EXPECT_EQ(base.resolve_param_tensor(nullptr), nullptr);
    dade_free(ctx);
}

TEST(RunnerExecution, StagedRunnersOnOneBackendShareOneWorkspace) {
    CpuBackend cpu;
    auto       stage = std::make_shared<StageWeights>();
    ToyRunner  a(cpu, stage);
    ToyConfig  other;
    other.seed = 99;
    ToyRunner b(cpu, stage, other);
    a.place_all(cpu);
    b.place_all(cpu);
    auto ra = a.run();
    auto rb = b.run();
    ASSERT_TRUE(ra.has_value());
    ASSERT_TRUE(rb.has_value());
    ASSERT_NE(a.shared_workspace, nullptr);
    EXPECT_EQ(a.shared_workspace, b.shared_workspace);
    EXPECT_FALSE(dv_test::same_tensor(*ra, *rb));  // two models, one workspace
    EXPECT_GT(stage->runtime.at({ a.owner_id(), cpu.backend }), 0u);
    EXPECT_EQ(stage->runtime.at({ a.owner_id(), cpu.backend }), stage->runtime.at({ b.owner_id(), cpu.backend }));

    // a runner on another backend gets a workspace of its own
    CpuBackend cpu2;
    ToyRunner  c(cpu2, stage);
    c.place_all(cpu2);
    ASSERT_TRUE(c.run().has_value());
    EXPECT_NE(c.shared_workspace, a.shared_workspace);

    // the shared workspace lives while a runner holds it
    std::weak_ptr<dv::ComputeWorkspace> shared = a.shared_workspace;
    a.runner_end();
    EXPECT_FALSE(shared.expired());
    b.runner_end();
    EXPECT_TRUE(shared.expired());
}

} // namespace test_dv_stage_weights_residency
