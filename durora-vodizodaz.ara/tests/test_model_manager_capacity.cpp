// Device memory capacity and eviction of the model manager, on the CPU, the
// mock MTL devices and the fake registry named "Vulkan": a CPU request and a
// null backend; the fixed 512 MiB headroom; budgets; other owners' runtime
// bytes on two backends of one device; reclaimers in ascending owner id
// (never the requester's, an empty one skipped); the eviction order (the
// eviction groups, then least recently prepared with never-prepared first,
// the demotion pass last) and what always stays (protected, prefetched,
// pinned); the weight bytes tracked per device (row-split buffers on every
// device of their split); devices reporting no figures or free above total;
// eviction at the end of a use; and the inspection of a list. Sizes are
// small and exact (the mock device aligns to 32 bytes), so every figure is
// checked as a number.
#include <gtest/gtest.h>

#include "dv_test_support.h"
#include "fake_vendor_registries.h"
#include "model_manager_fixture.h"
#include "runner_test_util.h"

#include "dade-backend.h"
#include "dade-cpu.h"

#include <functional>
#include <string>
#include <vector>

namespace test_model_manager_capacity {

using dv_test::LogCapture;
using model_manager_fixture::Cpu;
using model_manager_fixture::ManagerFixture;
using dv_test::MtlBackends;

constexpr size_t kKiB = 1024;
constexpr size_t kMiB = 1024 * 1024;
// 16384 floats of 4 bytes are 65536 bytes, already a multiple of 32, so alignment adds nothing and
// the expected sums stay simple.
constexpr size_t kS   = 64 * kKiB;  // bytes of one test weight of 16384 floats

// Leaves current_runtime_bytes at its default; tests that need it set it on the result. A budget
// of 0 means no budget rather than a budget of nothing, so a test that wants the budget side
// checked has to pass at least 1.
DeviceMemoryRequest request(dade_backend * backend, uint64_t owner, size_t extra, size_t budget = 0) {
    DeviceMemoryRequest r;
    r.backend             = backend;
    r.owner               = owner;
    r.extra_runtime_bytes = extra;
    r.budget_bytes        = budget;
    return r;
}

// The request is hopeless by any count: half the address space against a budget of 1 byte. Passing
// shows that neither the device figures nor the budget apply to the CPU. The reclaimer belongs to
// owner 2, not to the requester, so it would be eligible if reclaiming were ever started.
TEST(ModelManagerCapacity, ACpuRequestFitsAtOnce) {
    Cpu          cpu;
    ModelManager m;
    int          called = 0;
    m.set_workspace_reclaimer(2, [&]() { return ++called > 0; });
    const DeviceMemoryRequest r = request(cpu.backend, 1, SIZE_MAX / 2, 1);
    EXPECT_TRUE(m.fits_compute_backend_capacity(r, {}));
    EXPECT_TRUE(m.ensure_compute_backend_capacity(r, {}, {}, {}));
    EXPECT_EQ(called, 0);
}

// The two calls differ on purpose: the query treats a null backend as having no limit, even for
// SIZE_MAX bytes, while the call that would have to free memory refuses, even for 0 bytes, and
// logs an error.
TEST(ModelManagerCapacity, ANullBackendFitsButCannotBeEnsured) {
    ModelManager m;
    LogCapture   log;
    EXPECT_TRUE(m.fits_compute_backend_capacity(request(nullptr, 1, SIZE_MAX), {}));
    EXPECT_FALSE(m.ensure_compute_backend_capacity(request(nullptr, 1, 0), {}, {}, {}));
    EXPECT_EQ(log.at(DV_LOG_ERROR),
              std::vector<std::string>{ "model manager cannot reclaim memory for a null compute backend" });
}

TEST(ModelManagerCapacity, HalfAGibibyteIsAlwaysNeeded) {
    struct Case {
        size_t free_bytes;
        size_t extra;
        bool   fits;
    };
    // Each pair sits on the boundary: available equal to need fits, one byte less does not. With
    // extra bytes the need moves by the same amount, so 512 MiB + 64 KiB free is just enough for
    // an extra of 64 KiB.
    const std::vector<Case> cases = {
        { 512 * kMiB, 0, true },
        { 512 * kMiB - 1, 0, false },
        { 512 * kMiB + kS, kS, true },
        { 512 * kMiB + kS - 1, kS, false },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.free_bytes);
        MtlBackends mtl;
        MtlBackends::config(0).memory_free  = c.free_bytes;
        // Total equals free and nothing is tracked, so the bound taken from the total cannot hide
        // the one taken from the free figure.
        MtlBackends::config(0).memory_total = c.free_bytes;
        ModelManager                     m;
        const DeviceMemoryRequest        r     = request(mtl.mtl0, 1, c.extra);
        const ModelManager::CapacityCheck check = m.check_capacity(r, {}, false);
        EXPECT_EQ(check.device_need, 512 * kMiB + c.extra);
        EXPECT_EQ(check.device_available, c.free_bytes);
        EXPECT_EQ(check.budget_available, SIZE_MAX);
        EXPECT_EQ(m.fits_compute_backend_capacity(r, {}), c.fits);
    }

    // nothing to evict: the failure names every figure
    MtlBackends mtl;
    // Free and total differ so that the message would show it if they were swapped. The request
    // has no budget, which is printed as a need of 0.00 MB against an unlimited budget.
    MtlBackends::config(0).memory_free  = 500 * kMiB;
    MtlBackends::config(0).memory_total = 600 * kMiB;
    ModelManager m;
    LogCapture   log;
    EXPECT_FALSE(m.ensure_compute_backend_capacity(request(mtl.mtl0, 1, 0), {}, {}, {}));
    EXPECT_EQ(log.at(DV_LOG_WARN),
              (std::vector<std::string>{
                  "model manager memory on MTL0: reported free 500.00 MB / total 600.00 MB, tracked weights 0.00 MB / "
                  "other runtime 0.00 MB / current runtime 0.00 MB",
                  "model manager cannot make enough memory available on MTL0: need 512.00 MB device / 0.00 MB budget, "
                  "available 500.00 MB device / unlimited budget" }));
}

TEST(ModelManagerCapacity, Budgets) {
    MtlBackends    mtl;
    Cpu            cpu;
    ManagerFixture f;
    dade_tensor *  w = f.tensor("w", 16384);
    ASSERT_TRUE(f.add({ w }, mtl.mtl0, mtl.mtl0));
    // Parameters and compute share MTL0 here, so loading alone makes the weight resident on the
    // device and it counts against the budget without being prepared.
    f.load({ w });  // one block of kS + 32 bytes on the device
    const size_t weights = f.m.compute_backend_resident_bytes(mtl.mtl0);
    ASSERT_EQ(weights, kS + 32);
    // Owner 2's bytes reduce what owner 1, the requester below, may use of its budget.
    f.m.update_runtime_residency(2, mtl.mtl0, 100 * kKiB);
    struct Case {
        const char * name;
        size_t       budget;
        size_t       available;
    };
    // What is left is the budget less the resident weights and the other owners' runtime bytes,
    // clamped at 0. In the second case plain size_t subtraction would wrap to a huge number and
    // let the request through. In the last case 7 bytes remain and exactly 7 are needed, so it
    // fits.
    const std::vector<Case> cases = {
        { "0: no budget", 0, SIZE_MAX },
        { "below weights and other runtime", weights, 0 },
        { "just the weights and other runtime", weights + 100 * kKiB, 0 },
        { "some left", weights + 100 * kKiB + 7, 7 },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        DeviceMemoryRequest r   = request(mtl.mtl0, 1, 3, c.budget);
        // On the budget side the requester's current runtime bytes are added to the need: 3 extra
        // + 4 current = 7. On the device side they are subtracted from what is available, as the
        // next test checks.
        r.current_runtime_bytes = 4;
        const auto check        = f.m.check_capacity(r, {}, false);
        EXPECT_EQ(check.budget_available, c.available);
        EXPECT_EQ(check.budget_need, 7u) << "extra and current runtime";
        EXPECT_EQ(f.m.fits_compute_backend_capacity(r, {}), c.available >= 7);
    }
    // a missing weight counts against both
    dade_tensor * v = f.tensor("v", 1000);  // 4000 bytes, 4000 aligned to 32 is 4000
    // The parameters are on the CPU, so loading v leaves it absent from MTL0 and its 4000 bytes
    // still have to be uploaded there.
    ASSERT_TRUE(f.add({ v }, mtl.mtl0, cpu.backend));
    f.load({ v });
    // The budget of 1 byte is there just to switch the budget figures on. The missing weight
    // enters both needs, and the headroom is added to the device need alone.
    const auto check = f.m.check_capacity(request(mtl.mtl0, 1, 0, 1), { &f.state(v) }, false);
    EXPECT_EQ(check.budget_need, 4000u);
    EXPECT_EQ(check.device_need, 4000u + 512 * kMiB);
}

// Residency is recorded per owner and backend but summed per device, so two backends of MTL0 must
// see the same total. The figures double from entry to entry, so a wrong sum tells which entries
// were counted.
TEST(ModelManagerCapacity, OwnersSeeEachOthersRuntimeBytesOnOneDevice) {
    MtlBackends    mtl;
    dade_backend * second = MtlBackends::open(0);  // another backend of MTL0
    ModelManager   m;
    m.update_runtime_residency(1, mtl.mtl0, 100);
    m.update_runtime_residency(2, second, 200);
    m.update_runtime_residency(3, mtl.mtl1, 400);
    m.update_runtime_residency(1, mtl.mtl1, 800);
    m.update_runtime_residency(0, mtl.mtl0, 1600);  // owner 0 is nobody
    struct Case {
        uint64_t       owner;
        dade_backend * backend;
        size_t         others;
    };
    // A requester is left out on every backend of the device: owner 2 recorded its 200 on the
    // second backend, yet sees just owner 1's 100 from either one. The unknown owner 9 sees 100 +
    // 200 = 300, not 1900, because the entry for owner 0 was not taken.
    const std::vector<Case> cases = {
        { 1, mtl.mtl0, 200 }, { 1, second, 200 }, { 2, mtl.mtl0, 100 }, { 2, second, 100 },
        { 3, mtl.mtl1, 800 }, { 1, mtl.mtl1, 400 }, { 9, mtl.mtl0, 300 }, { 1, nullptr, 0 },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(std::to_string(c.owner) + " on " + (c.backend ? dade_backend_name(c.backend) : "null"));
        EXPECT_EQ(m.other_runtime_resident_bytes(c.owner, c.backend), c.others);
    }
    // the device's figure is what is left after the others and the
    // requester's current runtime
    DeviceMemoryRequest r   = request(second, 2, 0);
    r.current_runtime_bytes = 50;
    // The mock device reports 1 GiB; owner 1 holds 100 on it and the requester already has 50,
    // hence 150 less.
    EXPECT_EQ(m.check_capacity(r, {}, false).device_available, (size_t(1) << 30) - 150);

    // A figure of 0 erases the entry instead of storing a zero. Removing owner 1 then drops its
    // entries on both devices at once, which leaves owner 3's entry on MTL1 as the single one.
    m.update_runtime_residency(2, second, 0);
    EXPECT_EQ(m.other_runtime_resident_bytes(1, mtl.mtl0), 0u);
    m.remove_runtime_owner(1);
    EXPECT_EQ(m.other_runtime_resident_bytes(3, mtl.mtl1), 0u);
    EXPECT_TRUE(m.runtime_residency.size() == 1u);
    // The test opened this backend itself and so frees it; no runtime entry refers to it any more.
    dade_backend_free(second);
}

TEST(ModelManagerCapacity, OtherOwnersReclaimersInAscendingOrder) {
    struct Case {
        const char *          name;
        size_t                extra;
        bool                  ok;
        std::vector<uint64_t> called;
    };
    // The others' 2 MiB leave 256 KiB of the budget. After owner 10 gives up its 1 MiB, 1.25 MiB
    // are available: enough for 512 KiB, not for 1.5 MiB. After owner 30 it is 2.25 MiB, which
    // covers 1.5 MiB but not 3 MiB. Capacity is measured again after each reclaimer, so no more of
    // them run than needed.
    const std::vector<Case> cases = {
        { "the first reclaim suffices", 512 * kKiB, true, { 10 } },
        { "both are needed", kMiB + 512 * kKiB, true, { 10, 30 } },
        { "not even both", 3 * kMiB, false, { 10, 30 } },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        MtlBackends           mtl;
        ModelManager          m;
        std::vector<uint64_t> called;
        // Registered out of order, so the ascending calls cannot come from the order of
        // registration.
        for (uint64_t owner : { 30u, 10u, 20u }) {
            m.update_runtime_residency(owner, mtl.mtl0, kMiB);
            m.set_workspace_reclaimer(owner, [&m, &called, &mtl, owner]() {
                called.push_back(owner);
                // The reclaimer calls back into the manager while ensure_compute_backend_capacity
                // is still running. The manager must therefore allow its residency table to change
                // during the call, and must not hold a lock that is not recursive around the
                // callback.
                m.update_runtime_residency(owner, mtl.mtl0, 0);
                return true;
            });
        }
        // Owner 5 has the lowest id and would be tried first. Calling an empty std::function
        // throws std::bad_function_call, so it has to be tested before the call.
        m.set_workspace_reclaimer(5, std::function<bool()>());  // stored without a callable: skipped
        // owner 20 asks; the others hold 2 MiB of a 2.25 MiB budget
        EXPECT_EQ(m.ensure_compute_backend_capacity(request(mtl.mtl0, 20, c.extra, 2 * kMiB + 256 * kKiB), {}, {}, {}),
                  c.ok);
        EXPECT_EQ(called, c.called);
    }
}

// Eviction order with weights of kS bytes on MTL0: "never" is a disk-mode
// weight kept on the device and never prepared; "old", "mid" and "young"
// are params-mode weights staged from the CPU and prepared in that order.
TEST(ModelManagerCapacity, EvictionOrder) {
    struct Case {
        const char *                          name;
        std::vector<std::vector<std::string>> groups;
        std::vector<std::string>              protect;
        bool                                  young_pinned;
        bool                                  mid_prefetched;
        int                                   k;  // blocks the request needs freed
        std::vector<std::string>              evicted;
    };
    // The expected names are in alphabetical order, not in order of eviction, because they are
    // collected by walking a std::map. The order shows in which names are present as k grows:
    // never, then old, then mid.
    const std::vector<Case> cases = {
        { "never prepared first", {}, {}, false, false, 1, { "never" } },
        { "then least recently prepared", {}, {}, false, false, 2, { "never", "old" } },
        { "three", {}, {}, false, false, 3, { "mid", "never", "old" } },
        { "the groups first", { { "young" } }, {}, false, false, 1, { "young" } },
        { "the groups in order", { { "young" }, { "mid" } }, {}, false, false, 2, { "mid", "young" } },
        { "a group goes whole", { { "young", "mid" } }, {}, false, false, 1, { "mid", "young" } },
        { "protected stay", {}, { "never", "old" }, false, false, 1, { "mid" } },
        { "pinned stay", { { "young" } }, {}, true, false, 1, { "never" } },
        { "prefetched stay", { { "mid" } }, {}, false, true, 1, { "never" } },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        MtlBackends    mtl;
        Cpu            cpu;
        ManagerFixture f;
        std::map<std::string, dade_tensor *> t;
        for (const char * name : { "never", "old", "mid", "young" }) {
            t[name] = f.tensor(name, int64_t(kS / 4));
        }
        ASSERT_TRUE(f.add({ t["never"] }, mtl.mtl0, mtl.mtl0, ModelManager::RESIDENCY_DISK));
        // These three take up device memory through their staged copies alone, since their
        // parameters are on the CPU.
        ASSERT_TRUE(f.add({ t["old"], t["mid"], t["young"] }, mtl.mtl0, cpu.backend));
        f.load({ t["never"] });
        f.load({ t["old"] });
        f.load({ t["mid"] });
        f.load({ t["young"] });
        if (c.mid_prefetched) {
            // The prefetch is made under id 77 and holds mid on the device even after the pin
            // taken below is released. It is cleared at the end of the case.
            ASSERT_EQ(f.m.prefetch_params(77, { t["mid"] }), ModelManager::PREFETCH_QUEUED);
        }
        for (const char * name : { "old", "mid", "young" }) {
            // One call per weight gives each its own staged block and its own place in the recency
            // order. Preparing all three together would put them in one block that can only go as
            // a whole.
            ASSERT_TRUE(f.m.prepare_params({ t[name] }));
            if (!(c.young_pinned && std::string(name) == "young")) {
                f.m.release_compute_backend_params({ t[name] });
            }
        }
        auto list = [&](const std::vector<std::string> & names) {
            std::vector<dade_tensor *> out;
            for (const std::string & n : names) {
                out.push_back(t.at(n));
            }
            return out;
        };
        std::vector<std::vector<dade_tensor *>> groups;
        for (const auto & g : c.groups) {
            groups.push_back(list(g));
        }
        // each block is kS to kS + 32 bytes: k blocks cover k - 1/2 of kS,
        // k - 1 do not
        const size_t resident = f.m.compute_backend_resident_bytes(mtl.mtl0);
        // For k = 2 the budget is resident - 32 KiB, so a request for 64 KiB needs 96 KiB freed.
        // One block gives at most 64 KiB + 32 bytes, two give at least 128 KiB. Half a block of
        // margin keeps the small padding from changing the count.
        const size_t budget   = resident + kS - (size_t(c.k) * kS - kS / 2);
        ASSERT_FALSE(f.m.fits_compute_backend_capacity(request(mtl.mtl0, 1, kS, budget), {}));
        EXPECT_TRUE(f.m.ensure_compute_backend_capacity(request(mtl.mtl0, 1, kS, budget), {}, groups, list(c.protect)));
        std::vector<std::string> evicted;
        for (const auto & [name, tensor] : t) {
            const auto & s = f.state(tensor);
            // The disk-mode weight occupies the device through its parameter storage, the others
            // through a staged copy whose CPU original stays loaded. Eviction therefore clears a
            // different flag for each kind.
            if (name == "never" ? !s.params_loaded : !s.compute_staged) {
                evicted.push_back(name);
            }
        }
        EXPECT_EQ(evicted, c.evicted);
        f.m.clear_prefetched_params(77);
        if (c.young_pinned) {
            // Releases the pin that was kept through the eviction, so prepare and release calls
            // balance.
            f.m.release_compute_backend_params({ t["young"] });
        }
    }
}

// Params-mode weights kept on the compute device go only in the last pass,
// and only when they can be read again unchanged.
TEST(ModelManagerCapacity, DemotionComesLastAndIsUndoneWhereNothingWasFreed) {
    MtlBackends    mtl;
    Cpu            cpu;
    ManagerFixture f;
    auto weight = [&](const char * name) { return f.tensor(name, int64_t(kS / 4)); };
    dade_tensor * mate   = weight("a_mate");   // shares a block with the requested weight
    dade_tensor * needed = weight("needed");
    dade_tensor * merged = weight("c_merged");  // carries a LoRA merge
    dade_tensor * nosrc  = weight("d_nosrc");   // cannot be read again
    dade_tensor * split  = weight("e_split");   // has a row-split type
    dade_tensor * freed  = weight("f_freed");
    dade_tensor * staged = weight("g_staged");  // a staged copy, newer than all
    ASSERT_TRUE(f.add({ mate, needed }, mtl.mtl0, mtl.mtl0));
    ASSERT_TRUE(f.add({ merged, nosrc, split, freed }, mtl.mtl0, mtl.mtl0));
    ASSERT_TRUE(f.add({ staged }, mtl.mtl0, cpu.backend));
    // Loading the two together puts them in one block; the loop after it loads each weight alone,
    // so each of those can be freed by itself.
    f.load({ mate, needed });
    for (dade_tensor * t : { merged, nosrc, split, freed }) {
        f.load({ t });
    }
    f.load({ staged });
    // A weight with no source could not be read back once freed. One empty entry is enough to mark
    // a weight as readable again, and nosrc is left without one on purpose.
    for (dade_tensor * t : { mate, needed, merged, split, freed }) {
        f.state(t).sources.push_back(TensorStorage{});
    }
    // Reading the weight again from its file would lose the merge, so a generation other than 0
    // must keep it on the device.
    f.state(merged).lora_generation = 2;
    f.state(split).split_buffer_type = dade_backend_get_default_buffer_type(mtl.mtl1);
    // Prepared last, the staged copy is the most recently used weight of all. It still goes before
    // any demotion, because the passes come before recency.
    ASSERT_TRUE(f.m.prepare_params({ staged }));
    f.m.release_compute_backend_params({ staged });

    // the staged copy alone (kS) is not enough; with f_freed's block it is
    const size_t resident = f.m.compute_backend_resident_bytes(mtl.mtl0);
    // The budget is resident - 32 KiB, so 96 KiB must go. The staged copy gives 64 KiB, and the
    // block of f_freed adds 64 KiB + 32 bytes.
    const size_t budget   = resident + kS - (kS + kS / 2);
    EXPECT_TRUE(f.m.ensure_compute_backend_capacity(request(mtl.mtl0, 1, kS, budget), { needed }, {}, {}));
    EXPECT_FALSE(f.state(staged).compute_staged);
    EXPECT_FALSE(f.state(freed).params_loaded);
    EXPECT_EQ(f.state(freed).residency, ModelManager::RESIDENCY_DISK) << "read from its sources next time";
    EXPECT_TRUE(f.state(mate).params_loaded);
    // Demotion switches a weight to disk mode first and then tries to free its block. The block of
    // a_mate also holds the requested weight and must stay, so the mode has to be put back;
    // otherwise a later eviction could drop a weight that was meant to be kept.
    EXPECT_EQ(f.state(mate).residency, ModelManager::RESIDENCY_PARAMS) << "demoted, not freed: restored";
    for (dade_tensor * t : { needed, merged, nosrc, split }) {
        EXPECT_TRUE(f.state(t).params_loaded) << t->name;
        EXPECT_EQ(f.state(t).residency, ModelManager::RESIDENCY_PARAMS) << t->name;
    }

    // when even demotion is not enough, what it freed stays freed and the
    // demoted but kept ones are restored
    EXPECT_FALSE(f.m.ensure_compute_backend_capacity(request(mtl.mtl0, 1, 100 * kMiB, kMiB), { needed }, {}, {}));
    EXPECT_EQ(f.state(mate).residency, ModelManager::RESIDENCY_PARAMS);
    EXPECT_TRUE(f.state(mate).params_loaded);
}

TEST(ModelManagerCapacity, WeightBytesTrackedPerDevice) {
    MtlBackends    mtl;
    Cpu            cpu;
    ManagerFixture f;
    dade_tensor *  on_device = f.tensor("on_device", 1000);  // params block of 4000 + 32 bytes on MTL0
    dade_tensor *  staged    = f.tensor("staged", 1000);     // copy of 4000 bytes on MTL0
    dade_tensor *  fetched   = f.tensor("fetched", 1000);    // prefetched copy of 4000 bytes
    dade_tensor *  host      = f.tensor("host", 1000);       // CPU params: not counted
    ASSERT_TRUE(f.add({ on_device }, mtl.mtl0, mtl.mtl0));
    ASSERT_TRUE(f.add({ staged, fetched, host }, mtl.mtl0, cpu.backend));
    f.load({ on_device });
    f.load({ staged, fetched, host });
    ASSERT_TRUE(f.m.prepare_params({ staged }));
    ASSERT_EQ(f.m.prefetch_params(1, { fetched }), ModelManager::PREFETCH_QUEUED);
    EXPECT_EQ(f.m.compute_backend_resident_bytes(mtl.mtl0), 4032u + 4000u + 4000u);
    EXPECT_EQ(f.m.compute_backend_resident_bytes(mtl.mtl1), 0u);
    EXPECT_EQ(f.m.compute_backend_resident_bytes(cpu.backend), 0u) << "host buffers are not device memory";
    EXPECT_EQ(f.m.compute_backend_resident_bytes(nullptr), 0u);
    // Releasing drops the pin but not the copy: its 4000 bytes are still in the sum checked below.
    f.m.release_compute_backend_params({ staged });

    // a row-split buffer counts in full on every device of its split, and
    // only there
    dade_backend_buffer_type * split_type = dade_backend_get_default_buffer_type(mtl.mtl1);
    // The block holds no tensors; its buffer alone is counted. The manager owns it once it is
    // moved into the list.
    auto block    = std::make_unique<ModelManager::ParamsStorageBlock>();
    block->buffer = dade_backend_buft_alloc_buffer(split_type, 1000);
    f.m.params_blocks.push_back(std::move(block));
    f.m.set_split_buffer_type(mtl.mtl0, split_type, { { mtl.mtl0, 0 } });
    EXPECT_EQ(f.m.compute_backend_resident_bytes(mtl.mtl0), 4032u + 4000u + 4000u + 1000u);
    EXPECT_EQ(f.m.compute_backend_resident_bytes(mtl.mtl1), 0u) << "MTL1 takes no share";
    // Registering again replaces the device list. Each listed device is charged the full 1000
    // bytes, not a share of 500.
    f.m.set_split_buffer_type(mtl.mtl0, split_type, { { mtl.mtl0, 0 }, { mtl.mtl1, 0 } });
    EXPECT_EQ(f.m.compute_backend_resident_bytes(mtl.mtl1), 1000u);
}

TEST(ModelManagerCapacity, DeviceFigures) {
    struct Case {
        const char *             name;
        bool                     vulkan;
        enum dade_backend_dev_type type;
        size_t                   free_bytes;
        size_t                   total_bytes;
        size_t                   available;
        bool                     impossible;
        bool                     ensured;
    };
    const size_t G = size_t(1) << 30;
    // The usual figure is the smaller of free and total less the others' 3 MiB: 1 GiB - 5 MiB free
    // wins over 1 GiB - 3 MiB, but 1 GiB or 2 GiB free does not. With no figures at all the 3 MiB
    // are not subtracted either. Free above total is handled differently on Vulkan: nothing is
    // available on a discrete device, while an integrated one falls back to the tracked figure.
    const std::vector<Case> cases = {
        { "no figures: unlimited", false, DADE_BACKEND_DEVICE_TYPE_GPU, 0, 0, SIZE_MAX, false, true },
        { "free below total less the others", false, DADE_BACKEND_DEVICE_TYPE_GPU, G - 5 * kMiB, G, G - 5 * kMiB, false,
          true },
        { "others bound it", false, DADE_BACKEND_DEVICE_TYPE_GPU, G, G, G - 3 * kMiB, false, true },
        { "free above total elsewhere keeps the figures", false, DADE_BACKEND_DEVICE_TYPE_GPU, 2 * G, G,
          G - 3 * kMiB, false, true },
        { "free above total on a discrete Vulkan device", true, DADE_BACKEND_DEVICE_TYPE_GPU, 2 * G, G, 0, false,
          false },
        { "free above total on a Vulkan integrated GPU", true, DADE_BACKEND_DEVICE_TYPE_IGPU, 2 * G, G, G - 3 * kMiB,
          true, true },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        MtlBackends        mtl;
        fake_vendor::Registries & vendors = fake_vendor::registries();
        // The fake registries are shared by the whole process, so they are reset before and after
        // each case to keep one configuration from leaking into the next.
        vendors.reset();
        fake_device::Config & cfg = c.vulkan ? vendors.vulkan.device(0).cfg : MtlBackends::config(0);
        cfg.type                  = c.type;
        cfg.memory_free           = c.free_bytes;
        cfg.memory_total          = c.total_bytes;
        dade_backend * backend    = c.vulkan ? vendors.vulkan.init(0) : MtlBackends::open(0);
        ASSERT_NE(backend, nullptr);
        ModelManager m;
        m.update_runtime_residency(2, backend, 3 * kMiB);
        LogCapture log;
        const DeviceMemoryRequest r     = request(backend, 1, 0);
        const auto                check = m.check_capacity(r, {}, false);
        EXPECT_EQ(check.device_available, c.available);
        EXPECT_EQ(check.impossible_free_report, c.impossible);
        // An impossible report splits the two calls: the query answers no, since it cannot confirm
        // the space, while ensuring goes on with the tracked figure and succeeds.
        EXPECT_EQ(m.fits_compute_backend_capacity(r, {}), !c.impossible && c.ensured);
        EXPECT_EQ(m.ensure_compute_backend_capacity(r, {}, {}, {}), c.ensured);
        const std::string ignoring = "ignoring impossible free memory report on Vulkan0 (2048.00 MB free / 1024.00 MB "
                                     "total), using tracked residency";
        // Several calls above may log this line, so the test asks whether it appeared and not how
        // often.
        EXPECT_EQ(log.count(DV_LOG_DEBUG, ignoring) > 0, c.impossible);
        if (!c.ensured) {
            const auto warnings = log.at(DV_LOG_WARN);
            ASSERT_FALSE(warnings.empty());
            // The last warning is the one checked because the report of the memory figures is
            // logged before it.
            EXPECT_EQ(warnings.back(), "model manager cannot make enough memory available on Vulkan0: need 512.00 MB "
                                       "device / 0.00 MB budget, available 0.00 MB device / unlimited budget");
        }
        dade_backend_free(backend);
        vendors.reset();
    }
}

TEST(ModelManagerCapacity, EvictionAtTheEndOfAUse) {
    MtlBackends    mtl;
    Cpu            cpu;
    ManagerFixture f;
    dade_tensor *  a        = f.tensor("a", 64);
    dade_tensor *  b        = f.tensor("b", 64);
    dade_tensor *  disk1    = f.tensor("disk1", 64);
    dade_tensor *  disk2    = f.tensor("disk2", 64);
    dade_tensor *  disk3    = f.tensor("disk3", 64);
    dade_tensor *  kept_mate = f.tensor("kept_mate", 64);
    ASSERT_TRUE(f.add({ a, b }, mtl.mtl0, cpu.backend));
    ASSERT_TRUE(f.add({ disk1, disk2, disk3 }, mtl.mtl0, mtl.mtl0, ModelManager::RESIDENCY_DISK));
    ASSERT_TRUE(f.add({ kept_mate }, mtl.mtl0, mtl.mtl0));
    f.load({ a, b });
    f.load({ disk1, disk2 });
    // disk3 shares its block with a params-mode weight, whereas disk1 and disk2 share one that
    // holds disk-mode weights alone. That difference decides the last part of the test.
    f.load({ disk3, kept_mate });

    // a shares its staging block with b, which is still pinned
    ASSERT_TRUE(f.m.prepare_params({ a, b }));
    // Pins are counted: b now has two and a has one. The release of both leaves b with one, which
    // holds the whole block until the second release.
    ASSERT_TRUE(f.m.prepare_params({ b }));
    f.m.release_compute_backend_params({ a, b });
    f.m.evict_compute_backend_params({ a });
    EXPECT_TRUE(f.state(a).compute_staged) << "the block stays while b is pinned";
    f.m.release_compute_backend_params({ b });
    f.m.evict_compute_backend_params({ a });
    EXPECT_FALSE(f.state(a).compute_staged);
    EXPECT_FALSE(f.state(b).compute_staged) << "its block-mate goes with it";
    EXPECT_TRUE(f.state(a).params_loaded) << "params-mode storage stays";

    // disk-mode storage goes with its block-mates, unless a mate is kept
    f.m.evict_compute_backend_params({ disk1, disk3 });
    EXPECT_FALSE(f.state(disk1).params_loaded);
    EXPECT_FALSE(f.state(disk2).params_loaded);
    EXPECT_TRUE(f.state(disk3).params_loaded);
    // The data pointer is cleared with the block, so the tensor does not point into a freed
    // buffer.
    EXPECT_EQ(disk1->data, nullptr);
    // What remains is the CPU block of a and b and the block of disk3 and kept_mate.
    EXPECT_EQ(f.m.params_blocks.size(), 2u);
}

TEST(ModelManagerCapacity, InspectionOfAList) {
    MtlBackends    mtl;
    Cpu            cpu;
    ManagerFixture f;
    f.m.set_split_buffer_type(mtl.mtl0, dade_backend_get_default_buffer_type(mtl.mtl1), {});
    dade_tensor * usable   = f.tensor("usable", 64);
    dade_tensor * on_mtl0  = f.tensor("on_mtl0", 64);
    dade_tensor * on_mtl0b = f.tensor("on_mtl0b", 1000);
    dade_tensor * on_mtl1  = f.tensor("on_mtl1", 64);
    dade_tensor * on_cpu   = f.tensor("on_cpu", 64);
    dade_tensor * split    = f.tensor("split", 256, 256);
    ASSERT_TRUE(f.add({ usable }, mtl.mtl0, mtl.mtl0));
    ASSERT_TRUE(f.add({ on_mtl0, on_mtl0b }, mtl.mtl0, cpu.backend));
    ASSERT_TRUE(f.add({ on_mtl1 }, mtl.mtl1, cpu.backend));
    ASSERT_TRUE(f.add({ on_cpu }, cpu.backend, mtl.mtl1));
    ASSERT_TRUE(f.add({ split }, mtl.mtl0, cpu.backend, ModelManager::RESIDENCY_PARAMS, nullptr, true));
    // The other weights are registered but never loaded, so their missing sizes must come from the
    // tensors themselves and the inspection has to work without loading anything.
    f.load({ usable });
    struct Case {
        const char *               name;
        std::vector<dade_tensor *> list;
        bool                       async;
        size_t                     missing;
    };
    // Asynchronous upload needs something to upload, and all of it going to one device that
    // supports it; a second device, a CPU target or a row-split weight each turn it off while the
    // bytes are still summed. 64 floats count 256 bytes, 1000 count 4000. One unregistered tensor
    // voids the whole result, so even the 256 bytes of on_mtl0 are not reported.
    const std::vector<Case> cases = {
        { "all usable", { usable }, false, 0 },
        { "one async device", { usable, on_mtl0, on_mtl0b }, true, 256 + 4000 },
        { "two devices", { on_mtl0, on_mtl1 }, false, 512 },
        { "a CPU compute backend", { on_mtl0, on_cpu }, false, 256 + 256 },
        { "a row-split weight", { on_mtl0, split }, false, 256 + 256 * 256 * 4 },
        { "an unregistered tensor", { on_mtl0, f.tensor("loose", 4) }, false, 0 },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        const ComputeParamsInspection got = f.m.inspect_compute_backend_params(c.list);
        EXPECT_EQ(got.async_upload, c.async);
        EXPECT_EQ(got.missing_bytes, c.missing);
    }
    // Changed after the backend was opened, so the capability must be looked up at each inspection
    // and not remembered from an earlier one.
    MtlBackends::config(0).caps.async = false;
    EXPECT_FALSE(f.m.inspect_compute_backend_params({ on_mtl0 }).async_upload) << "a device without async operation";
}

} // namespace test_model_manager_capacity
