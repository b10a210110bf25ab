// The residency interface as the model manager answers it: its two
// switches, the empty shared workspace it keeps from the base, the
// resolution of graph tensors to registered weights along view chains, and
// the runtime memory records of the owners. (The base body of weight
// resolution, which the staged families' manager keeps, is held by the
// stage library's tests.)
#include <gtest/gtest.h>

#include "model_manager.h"

#include "dade-backend.h"
#include "dade-cpu.h"

#include <map>
#include <string>
#include <vector>

namespace test_model_manager_residency {

// Checks the manager's bookkeeping with no weight data loaded. Tensors come from a Context that
// frees them at the end of its scope, so it is declared ahead of the manager that keeps pointers
// to them. Backends serve here mostly as keys: memory records are stored by owner and backend
// together, reclaimers by owner alone, and removing an owner clears both.
struct Context {
    dade_context * ctx;
    Context() {
        // Sized in tensor headers: room for 16, while the test that uses it creates five.
        dade_init_params p = { 16 * dade_tensor_overhead(), nullptr, true };
        ctx                = dade_init(p);
    }
    ~Context() { dade_free(ctx); }
};

// The fields are stored as 'off' flags and the queries return their negation, so a new manager has
// both features on. Each query reads its flag at the time of the call, and setting it back takes
// effect at once.
TEST(ModelManagerResidency, Switches) {
    ModelManager m;
    EXPECT_TRUE(m.segmented_compute_enabled());
    EXPECT_TRUE(m.prefetch_enabled());
    m.segmented_compute_off = true;
    EXPECT_FALSE(m.segmented_compute_enabled());
    EXPECT_TRUE(m.prefetch_enabled()) << "the switches are independent";
    m.prefetch_off = true;
    EXPECT_FALSE(m.prefetch_enabled());
    m.segmented_compute_off = false;
    EXPECT_TRUE(m.segmented_compute_enabled());
    EXPECT_FALSE(m.prefetch_enabled());
}

TEST(ModelManagerResidency, NoSharedWorkspace) {
    ModelManager   m;
    dade_backend * cpu = dade_backend_cpu_init();
    EXPECT_EQ(m.shared_compute_workspace(nullptr), nullptr);
    EXPECT_EQ(m.shared_compute_workspace(cpu), nullptr);
    // Asked again through the base type, which must give the same answer as the manager itself.
    DeviceResidencyManager & base = m;
    EXPECT_EQ(base.shared_compute_workspace(cpu), nullptr);
    dade_backend_free(cpu);
}

// The lookup tries the tensor itself first and then follows the view link to its source. A view of
// a view therefore reaches w, and a view of an unregistered tensor ends with null, as does a null
// argument.
TEST(ModelManagerResidency, ResolvesViewsToTheirRegisteredWeight) {
    Context       c;
    dade_tensor * w      = dade_new_tensor_2d(c.ctx, DADE_TYPE_F32, 4, 4);
    dade_tensor * view   = dade_view_1d(c.ctx, w, 4, 0);
    dade_tensor * view2  = dade_view_1d(c.ctx, view, 2, 0);
    dade_tensor * loose  = dade_new_tensor_1d(c.ctx, DADE_TYPE_F32, 4);
    dade_tensor * lview  = dade_view_1d(c.ctx, loose, 2, 0);
    ModelManager  m;
    EXPECT_EQ(m.resolve_param_tensor(w), nullptr) << "nothing registered yet";
    ASSERT_TRUE(m.register_param_tensors(COMPONENT_VAE, { { "w", w } }, ModelManager::RESIDENCY_PARAMS, nullptr, nullptr));
    EXPECT_EQ(m.resolve_param_tensor(w), w);
    EXPECT_EQ(m.resolve_param_tensor(view), w);
    EXPECT_EQ(m.resolve_param_tensor(view2), w);
    EXPECT_EQ(m.resolve_param_tensor(loose), nullptr);
    EXPECT_EQ(m.resolve_param_tensor(lview), nullptr);
    EXPECT_EQ(m.resolve_param_tensor(nullptr), nullptr);
    // a registered view resolves to itself, not to its source
    ASSERT_TRUE(m.register_param_tensors(COMPONENT_VAE, { { "view", view } }, ModelManager::RESIDENCY_PARAMS, nullptr,
                                         nullptr));
    EXPECT_EQ(m.resolve_param_tensor(view), view);
}

TEST(ModelManagerResidency, RuntimeRecordsOfOwners) {
    ModelManager   m;
    dade_backend * a = dade_backend_cpu_init();
    dade_backend * b = dade_backend_cpu_init();
    using Key        = std::pair<uint64_t, dade_backend *>;
    // Returns -1 for a missing record, which keeps it distinct from a record of zero bytes.
    auto bytes_of    = [&](uint64_t owner, dade_backend * be) -> long long {
        auto it = m.runtime_residency.find(Key(owner, be));
        return it == m.runtime_residency.end() ? -1 : (long long) it->second.bytes;
    };
    m.update_runtime_residency(0, a, 100);
    EXPECT_TRUE(m.runtime_residency.empty()) << "owner 0 is ignored";
    m.update_runtime_residency(7, a, 100);
    m.update_runtime_residency(7, b, 50);
    m.update_runtime_residency(8, a, 30);
    // A repeated update replaces the figure: 120 afterwards, not 100 + 120.
    m.update_runtime_residency(7, a, 120);
    EXPECT_EQ(bytes_of(7, a), 120);
    EXPECT_EQ(bytes_of(7, b), 50);
    EXPECT_EQ(bytes_of(8, a), 30);
    EXPECT_EQ(m.runtime_residency.at(Key(7, b)).backend, b);
    m.update_runtime_residency(7, b, 0);
    EXPECT_EQ(bytes_of(7, b), -1) << "zero bytes erase the record";
    m.update_runtime_residency(8, nullptr, 10);
    // The two left are (7, a) and (8, a).
    EXPECT_EQ(m.runtime_residency.size(), 2u) << "no record without a backend";

    int calls = 0;
    // The two reclaimers change the counter by different amounts, so the value shows which one
    // ran: 1 for the first, 10 for the second.
    m.set_workspace_reclaimer(7, [&] { return ++calls > 0; });
    m.set_workspace_reclaimer(7, [&] { return (calls += 10) > 0; });
    m.set_workspace_reclaimer(8, [] { return false; });
    ASSERT_EQ(m.workspace_reclaimers.size(), 2u);
    EXPECT_TRUE(m.workspace_reclaimers.at(7)());
    EXPECT_EQ(calls, 10) << "the later reclaimer replaced the first";

    // Drops the owner's reclaimer and its records, and leaves owner 8 alone although it shares
    // backend a.
    m.remove_runtime_owner(7);
    EXPECT_EQ(m.workspace_reclaimers.count(7), 0u);
    EXPECT_EQ(bytes_of(7, a), -1);
    EXPECT_EQ(bytes_of(8, a), 30);
    EXPECT_EQ(m.workspace_reclaimers.count(8), 1u);
    // An unknown owner is accepted and changes nothing.
    m.remove_runtime_owner(99);
    EXPECT_EQ(m.runtime_residency.size(), 1u);
    dade_backend_free(a);
    dade_backend_free(b);
}

// A graph without weights is a valid request: preparing an empty list reports success, and the
// matching release has nothing to do and simply has to return.
TEST(ModelManagerResidency, EmptyPreparationSucceeds) {
    ModelManager m;
    EXPECT_TRUE(m.prepare_params({}));
    m.release_compute_backend_params({});
}

} // namespace test_model_manager_residency
