// Preparation and compute staging of the model manager, on the CPU and the
// mock MTL devices: staged tensors point at device copies that hold their
// bytes and swap back to params storage when released; pin counts balance
// over prepare and release; the resolved-list cache (hits, views, the
// four-entry limit, the backend filter); moves between compute backends and
// every refusal with its message; the block size rules of staging buffers
// (a device type capped at its maximum or 1 GiB, a host type at its
// maximum only; sizes here in proportion, MiB standing for GiB); CUSTOM
// consumers left in params storage; the byte count of a list; and a chunk
// whose header context cannot be made failing with nothing left staged.
// The reference is the fixture's pattern: every element of every tensor is
// known.
#include <gtest/gtest.h>

#include "dv_test_support.h"
#include "model_manager_fixture.h"
#include "runner_test_util.h"

#include "dade-backend.h"
#include "dade-cpu.h"

#include <map>
#include <string>
#include <vector>

namespace test_model_manager_staging {

using dv_test::LogCapture;
using model_manager_fixture::Cpu;
using model_manager_fixture::ManagerFixture;
using dv_test::MtlBackends;

constexpr size_t kKiB = 1024;
constexpr size_t kMiB = 1024 * 1024;

TEST(ModelManagerStaging, StagedTensorsPointAtDeviceCopiesAndSwapBack) {
    MtlBackends    mtl;
    Cpu            cpu;
    // Declared after the backends and so destroyed before them, which lets the manager give back
    // its buffers while their backends still exist. The other tests keep the same order.
    ManagerFixture f;
    dade_tensor *  w = f.tensor("w", 64, 8);
    dade_tensor *  b = f.tensor("b", 64);
    ASSERT_TRUE(f.add({ w, b }, mtl.mtl0, cpu.backend));
    f.load({ w, b });
    // The params addresses are read before preparation, because staging redirects the tensors' own
    // data pointers to the device copies.
    void * const w_params = w->data;
    void * const b_params = b->data;

    ASSERT_TRUE(f.m.prepare_params({ w, b }));
    dade_backend_buffer_type * device = dade_backend_get_default_buffer_type(mtl.mtl0);
    // Each tensor must be flagged and pinned once, lie in the device's buffer type and carry the
    // weights usage. The pattern is then read through the tensor itself, so it checks the uploaded
    // copy and not the original.
    for (dade_tensor * t : { w, b }) {
        SCOPED_TRACE(t->name);
        EXPECT_TRUE(f.state(t).compute_staged);
        EXPECT_EQ(f.state(t).active_uses, 1);
        EXPECT_EQ(f.buft_of(t), device);
        EXPECT_EQ(dade_backend_buffer_get_usage(t->buffer), DADE_BACKEND_BUFFER_USAGE_WEIGHTS);
        EXPECT_TRUE(f.holds_pattern(t));
    }
    // one block; its copies hold the params storage meanwhile
    ASSERT_EQ(f.m.staging_blocks.size(), 1u);
    // An entry pairs a state with a copy header. After the swap the registered tensor has the
    // device address and the header has the params address, so nothing is lost while the copy is
    // in use.
    const auto & entries = f.m.staging_blocks[0]->entries;
    ASSERT_EQ(entries.size(), 2u);
    std::map<std::string, void *> held;
    for (const auto & [state, copy] : entries) {
        EXPECT_STREQ(copy->name, state->name.c_str());
        held[state->name] = copy->data;
    }
    EXPECT_EQ(held["w"], w_params);
    EXPECT_EQ(held["b"], b_params);
    // the copies went up with blocking sets
    EXPECT_EQ(fake_device::mtl_device(0)->calls("set w").size(), 1u);
    EXPECT_EQ(fake_device::mtl_device(0)->calls("set b").size(), 1u);

    // releasing only unpins: the copies stay for the next use
    f.m.release_compute_backend_params({ w, b });
    // The use count and the staged flag are separate: a count of 0 makes a copy evictable but does
    // not evict it.
    EXPECT_EQ(f.state(w).active_uses, 0);
    EXPECT_TRUE(f.state(w).compute_staged);
    ASSERT_TRUE(f.m.prepare_params({ w, b }));
    EXPECT_EQ(f.m.staging_blocks.size(), 1u) << "a staged tensor is not staged again";
    EXPECT_EQ(fake_device::mtl_device(0)->calls("set w").size(), 1u);
    f.m.release_compute_backend_params({ w, b });

    // eviction gives the params storage back
    f.state(w).lora_generation = 3;
    // Only w is named, but a staging block is given back as a whole. Both tensors were unpinned
    // just before.
    f.m.evict_compute_backend_params({ w });
    EXPECT_TRUE(f.m.staging_blocks.empty()) << "b shares the block and goes with it";
    EXPECT_EQ(w->data, w_params);
    EXPECT_EQ(b->data, b_params);
    for (dade_tensor * t : { w, b }) {
        EXPECT_FALSE(f.state(t).compute_staged);
        EXPECT_TRUE(f.state(t).params_loaded) << "params-mode storage stays";
        EXPECT_TRUE(f.holds_pattern(t));
    }
    // The generation falls back to -1 with the copy, even though the params storage stays loaded.
    EXPECT_EQ(f.state(w).lora_generation, -1);
}

TEST(ModelManagerStaging, PinCountsBalance) {
    MtlBackends    mtl;
    Cpu            cpu;
    ManagerFixture f;
    dade_tensor *  w    = f.tensor("w", 16, 4);
    dade_tensor *  b    = f.tensor("b", 16);
    // The view covers the first 8 of b's 16 elements and is not registered itself. It has to be
    // resolved to b.
    dade_tensor *  view = dade_view_1d(f.ctx, b, 8, 0);
    ASSERT_TRUE(f.add({ w, b }, mtl.mtl0, cpu.backend));
    f.load({ w, b });

    // w listed twice and b through a view: each counts once
    const std::vector<dade_tensor *> list = { w, w, view, nullptr };
    ASSERT_TRUE(f.m.prepare_params(list));
    EXPECT_EQ(f.state(w).active_uses, 1);
    EXPECT_EQ(f.state(b).active_uses, 1);
    // Each preparation gives the states in its list a newer use stamp. Preparing w alone therefore
    // raises w's stamp and leaves b's at the first value.
    const uint64_t first = f.state(w).use_stamp;
    ASSERT_TRUE(f.m.prepare_params({ w }));
    EXPECT_EQ(f.state(w).active_uses, 2);
    EXPECT_GT(f.state(w).use_stamp, first);
    EXPECT_EQ(f.state(b).use_stamp, first);
    // The counts run as follows: w goes 1, 2, then 1 after this release and 0 after the next,
    // while b goes 1, then 0. The doubled w in list takes off one pin, just as it added one.
    f.m.release_compute_backend_params({ w });
    f.m.release_compute_backend_params(list);
    EXPECT_EQ(f.state(w).active_uses, 0);
    EXPECT_EQ(f.state(b).active_uses, 0);
    // releasing what was never prepared leaves the counts at 0
    f.m.release_compute_backend_params(list);
    f.m.release_compute_backend_params({ b });
    EXPECT_EQ(f.state(w).active_uses, 0);
    EXPECT_EQ(f.state(b).active_uses, 0);
    // An empty list is a success, so a caller with no params needs no special case.
    EXPECT_TRUE(f.m.prepare_params({}));
}

TEST(ModelManagerStaging, ResolvedListCache) {
    Cpu            cpu;
    ManagerFixture f;
    std::vector<dade_tensor *> t;
    for (int i = 0; i < 6; ++i) {
        t.push_back(f.tensor("t" + std::to_string(i), 4));
    }
    // Nothing is loaded in this test: resolving a list needs registration but no storage.
    ASSERT_TRUE(f.add(t, cpu.backend, cpu.backend));
    std::vector<ModelManager::TensorState *> out;

    // a list of registered tensors is cached; the next call hits the entry
    // (shown by removing t0 from the lookup map: only the cache still knows
    // it)
    const std::vector<dade_tensor *> list = { t[1], t[0], t[1] };
    ASSERT_TRUE(f.m.resolve_required_tensor_states(list, out, nullptr));
    EXPECT_EQ(out, (std::vector<ModelManager::TensorState *>{ &f.state(t[1]), &f.state(t[0]) }));
    ASSERT_EQ(f.m.resolved_states_cache.size(), 1u);
    EXPECT_EQ(f.m.resolved_states_cache.front().tensors, list);
    // The pointer is taken before the entry is erased and put back afterwards. The state itself
    // stays alive meanwhile, as only the lookup map forgets it.
    ModelManager::TensorState * s0 = &f.state(t[0]);
    f.m.states_by_tensor.erase(t[0]);
    ASSERT_TRUE(f.m.resolve_required_tensor_states(list, out, nullptr));
    EXPECT_EQ(out, (std::vector<ModelManager::TensorState *>{ &f.state(t[1]), s0 }));
    f.m.states_by_tensor[t[0]] = s0;

    // a view resolves to its registered tensor and is not cached
    dade_tensor * view = dade_view_1d(f.ctx, t[2], 2, 0);
    ASSERT_TRUE(f.m.resolve_required_tensor_states({ view }, out, nullptr));
    EXPECT_EQ(out, (std::vector<ModelManager::TensorState *>{ &f.state(t[2]) }));
    EXPECT_EQ(f.m.resolved_states_cache.size(), 1u);

    // after four more lists the first is gone; a hit moves its entry to the
    // front
    for (int i = 2; i < 6; ++i) {
        // The lists {t2}, {t3}, {t4} and {t5} join the first one. That makes five for four places,
        // and the oldest has to go.
        ASSERT_TRUE(f.m.resolve_required_tensor_states({ t[size_t(i)] }, out, nullptr));
    }
    ASSERT_EQ(f.m.resolved_states_cache.size(), 4u);
    for (const auto & entry : f.m.resolved_states_cache) {
        EXPECT_NE(entry.tensors, list);
    }
    // {t3} was neither the first nor the last of the four lists added, so finding it in front can
    // only come from this hit.
    ASSERT_TRUE(f.m.resolve_required_tensor_states({ t[3] }, out, nullptr));
    EXPECT_EQ(f.m.resolved_states_cache.front().tensors, (std::vector<dade_tensor *>{ t[3] }));
    EXPECT_EQ(f.m.resolved_states_cache.size(), 4u);

    // an unregistered tensor fails by name and gives no states
    dade_tensor * loose = f.tensor("loose", 4);
    LogCapture    log;
    // t0 resolves and loose does not. The output is emptied all the same, so a caller never gets a
    // partial list, nor the result of the call before.
    EXPECT_FALSE(f.m.resolve_required_tensor_states({ t[0], loose }, out, nullptr));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(log.count(DV_LOG_ERROR, "model manager tensor 'loose' is not registered"), 1u);
    EXPECT_FALSE(f.m.prepare_params({ loose }));

    // registration empties the cache
    ASSERT_TRUE(f.add({ loose }, cpu.backend, cpu.backend));
    // {t3} and three other lists were cached until now. Registering a single new tensor drops them
    // all.
    EXPECT_TRUE(f.m.resolved_states_cache.empty());
}

TEST(ModelManagerStaging, BackendFilter) {
    MtlBackends    mtl;
    Cpu            cpu;
    ManagerFixture f;
    dade_tensor *  on_mtl = f.tensor("on_mtl", 4);
    dade_tensor *  on_cpu = f.tensor("on_cpu", 4);
    dade_tensor *  none   = f.tensor("none", 4);
    ASSERT_TRUE(f.add({ on_mtl }, mtl.mtl0, cpu.backend));
    ASSERT_TRUE(f.add({ on_cpu }, cpu.backend, cpu.backend));
    // A tensor without a compute backend passes every filter, which is why it appears in each
    // expected list below.
    ASSERT_TRUE(f.add({ none }, nullptr, cpu.backend));
    const std::vector<dade_tensor *> list = { on_mtl, on_cpu, none };
    struct Case {
        const char *                             name;
        dade_backend *                           filter;
        std::vector<ModelManager::TensorState *> want;
    };
    const std::vector<Case> cases = {
        { "no filter", nullptr, { &f.state(on_mtl), &f.state(on_cpu), &f.state(none) } },
        { "MTL0", mtl.mtl0, { &f.state(on_mtl), &f.state(none) } },
        { "CPU", cpu.backend, { &f.state(on_cpu), &f.state(none) } },
        { "MTL1", mtl.mtl1, { &f.state(none) } },
    };
    // twice: cold, then from the cache, which keeps every state unfiltered
    for (int round = 0; round < 2; ++round) {
        // All cases pass the same list, so they share one cache entry. If the cache held a
        // filtered result, the case after it would come out short.
        for (const Case & c : cases) {
            SCOPED_TRACE(std::string(c.name) + (round ? " (cached)" : ""));
            std::vector<ModelManager::TensorState *> out;
            ASSERT_TRUE(f.m.resolve_required_tensor_states(list, out, c.filter));
            EXPECT_EQ(out, c.want);
        }
    }
}

TEST(ModelManagerStaging, MovesAndTheirRefusals) {
    MtlBackends    mtl;
    Cpu            cpu;
    ManagerFixture f;
    dade_tensor *  disk_idle   = f.tensor("disk_idle", 4);
    dade_tensor *  disk_loaded = f.tensor("disk_loaded", 4);
    dade_tensor *  kept        = f.tensor("kept", 4);
    dade_tensor *  follows     = f.tensor("follows", 4);
    dade_tensor *  active      = f.tensor("active", 4);
    dade_tensor *  staged      = f.tensor("staged", 4);
    // In disk mode with one backend for both roles, a move has to change the params backend too.
    // That is possible while nothing is loaded, and refused for disk_loaded.
    ASSERT_TRUE(f.add({ disk_idle, disk_loaded }, mtl.mtl0, mtl.mtl0, ModelManager::RESIDENCY_DISK));
    ASSERT_TRUE(f.add({ kept, active, staged }, mtl.mtl0, cpu.backend));
    // The last argument makes the params backend follow the compute backend, although the mode is
    // params and the two differ at first.
    ASSERT_TRUE(f.add({ follows }, mtl.mtl0, cpu.backend, ModelManager::RESIDENCY_PARAMS, nullptr, false, true));
    f.load({ disk_loaded });
    f.load({ active, staged });
    ASSERT_TRUE(f.m.prepare_params({ active }));
    ASSERT_TRUE(f.m.prepare_params({ staged }));
    // staged is unpinned but keeps its copy, while active stays pinned. The two refusals can thus
    // be told apart from each other's cause.
    f.m.release_compute_backend_params({ staged });

    LogCapture log;
    // The empty list is accepted even with a null backend, so emptiness is decided before the
    // backend is looked at.
    EXPECT_TRUE(f.m.assign_compute_backend({}, nullptr)) << "an empty list is no move";
    EXPECT_FALSE(f.m.assign_compute_backend({ kept }, nullptr));
    EXPECT_EQ(log.count(DV_LOG_ERROR, "model manager cannot assign tensors to a null compute backend"), 1u);

    // to the backend they already use: nothing changes
    ASSERT_TRUE(f.m.assign_compute_backend({ disk_idle, kept, active, staged }, mtl.mtl0));
    EXPECT_EQ(f.state(disk_idle).params_backend, mtl.mtl0);

    struct Case {
        const char *  name;
        dade_tensor * t;
        bool          ok;
        dade_backend * compute;
        dade_backend * params;
        std::string   message;
    };
    // The backends in a row are those expected after the call. Since every case asks for MTL1, a
    // row that still shows MTL0 as compute backend is a refusal.
    const std::vector<Case> cases = {
        { "idle unloaded disk-mode tensor: both move", disk_idle, true, mtl.mtl1, mtl.mtl1, "" },
        { "loaded tensor whose params would move", disk_loaded, false, mtl.mtl0, mtl.mtl0,
          "model manager cannot move loaded tensor 'disk_loaded' to another params backend" },
        { "params-mode tensor keeps its params backend", kept, true, mtl.mtl1, cpu.backend, "" },
        { "params follow compute", follows, true, mtl.mtl1, mtl.mtl1, "" },
        { "pinned tensor", active, false, mtl.mtl0, cpu.backend,
          "model manager cannot move active tensor 'active' to another compute backend" },
        { "staged tensor", staged, false, mtl.mtl0, cpu.backend,
          "model manager cannot move active tensor 'staged' to another compute backend" },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture local;
        EXPECT_EQ(f.m.assign_compute_backend({ c.t }, mtl.mtl1), c.ok);
        EXPECT_EQ(f.state(c.t).compute_backend, c.compute);
        EXPECT_EQ(f.state(c.t).params_backend, c.params);
        if (c.message.empty()) {
            EXPECT_TRUE(local.at(DV_LOG_ERROR).empty());
        } else {
            // The whole error log is compared, so a refusal reports its one reason and nothing
            // else.
            EXPECT_EQ(local.at(DV_LOG_ERROR), std::vector<std::string>{ c.message });
        }
    }
    // states changed before a refusal stay changed
    dade_tensor * later = f.tensor("later", 4);
    ASSERT_TRUE(f.add({ later }, mtl.mtl0, cpu.backend));
    // The list is worked through in order: later is moved first, then active is refused. Nothing
    // is rolled back, so a caller that gets false cannot assume the old assignment.
    EXPECT_FALSE(f.m.assign_compute_backend({ later, active }, mtl.mtl1));
    EXPECT_EQ(f.state(later).compute_backend, mtl.mtl1);
    f.m.release_compute_backend_params({ active });
}

TEST(ModelManagerStaging, AMoveDropsEveryPrefetch) {
    MtlBackends    mtl;
    Cpu            cpu;
    ManagerFixture f;
    dade_tensor *  w = f.tensor("w", 16);
    ASSERT_TRUE(f.add({ w }, mtl.mtl0, cpu.backend));
    f.load({ w });
    // The prefetch is queued for owner 7 and leaves one block, so there is something to drop.
    ASSERT_EQ(f.m.prefetch_params(7, { w }), ModelManager::PREFETCH_QUEUED);
    ASSERT_EQ(f.m.prefetch_blocks.size(), 1u);
    // The target is the backend w already uses. Even so the prefetched blocks go, unlike in the
    // refusal cases where only a real change matters.
    ASSERT_TRUE(f.m.assign_compute_backend({ w }, mtl.mtl0));
    EXPECT_TRUE(f.m.prefetch_blocks.empty());
}

TEST(ModelManagerStaging, PreparationRefusals) {
    MtlBackends    mtl;
    Cpu            cpu;
    ManagerFixture f;
    dade_tensor *  no_compute = f.tensor("no_compute", 4);
    dade_tensor *  no_params  = f.tensor("no_params", 4);
    dade_tensor *  unloaded   = f.tensor("unloaded", 4);
    ASSERT_TRUE(f.add({ no_compute }, nullptr, cpu.backend));
    ASSERT_TRUE(f.add({ no_params }, mtl.mtl0, nullptr));
    ASSERT_TRUE(f.add({ unloaded }, mtl.mtl0, cpu.backend));
    // Both flags are set by hand, without any storage behind them, so that the staging step gets
    // as far as its own checks.
    for (dade_tensor * t : { no_compute, no_params, unloaded }) {
        f.state(t).params_loaded = true;  // past the storage step
        f.state(t).validated     = true;
    }
    // This tensor is left validated but not loaded, the combination that its message is about.
    f.state(unloaded).params_loaded = false;
    struct Case {
        dade_tensor * t;
        std::string   message;
    };
    const std::vector<Case> cases = {
        { no_compute, "model manager compute backend is null for tensor 'no_compute'" },
        { no_params, "model manager params backend is null for tensor 'no_params'" },
        { unloaded, "model manager tensor 'unloaded' is not loaded to params backend" },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.t->name);
        std::vector<ModelManager::TensorState *> list = { &f.state(c.t) };
        LogCapture                               log;
        // Staging is called directly: prepare_params would run the storage step first and might
        // fail there for another reason.
        EXPECT_FALSE(f.m.stage_tensors_to_compute_backend(list));
        EXPECT_EQ(log.count(DV_LOG_ERROR, c.message), 1u);
        // A refused tensor must not stay pinned, since its caller has no successful preparation to
        // release.
        EXPECT_EQ(f.state(c.t).active_uses, 0);
    }
}

TEST(ModelManagerStaging, BlockSizeLimits) {
    MtlBackends mtl;
    Cpu         cpu;
    dade_backend_buffer_type * device = dade_backend_get_default_buffer_type(mtl.mtl0);
    // The pinned host type belongs to the same mock device, so the cases differ by the kind of
    // memory and not by the device.
    dade_backend_buffer_type * pinned = dade_backend_dev_host_buffer_type(dade_backend_get_device(mtl.mtl0));
    struct Case {
        const char *               name;
        dade_backend_buffer_type * buft;
        size_t                     max_size;
        size_t                     limit;
    };
    // For a device type the limit is the smaller of its maximum and 1 GiB, with 0 read as no
    // maximum: 3 GiB becomes 1 GiB, 5 MiB stays 5 MiB. Host types keep their own maximum, even
    // SIZE_MAX.
    const std::vector<Case> cases = {
        { "device without maximum", device, SIZE_MAX, size_t(1) << 30 },
        { "device reporting 0", device, 0, size_t(1) << 30 },
        { "device above 1 GiB", device, size_t(3) << 30, size_t(1) << 30 },
        { "device at 1 GiB", device, size_t(1) << 30, size_t(1) << 30 },
        { "device below 1 GiB", device, 5 * kMiB, 5 * kMiB },
        { "device of 1 byte", device, 1, 1 },
        { "pinned host type without maximum", pinned, SIZE_MAX, SIZE_MAX },
        { "CPU buffers", dade_backend_get_default_buffer_type(cpu.backend), SIZE_MAX,
          dade_backend_buft_get_max_size(dade_backend_get_default_buffer_type(cpu.backend)) },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        // Set before each query, as the limit is worked out from what the buffer type reports at
        // that moment.
        MtlBackends::config(0).max_size = c.max_size;
        EXPECT_EQ(ModelManager::block_size_limit(c.buft), c.limit);
    }
}

// The staging block rules with MiB standing for GiB: the mock device's
// buffer type reports 1 MiB as its maximum, as a device without a maximum
// is capped at 1 GiB.
TEST(ModelManagerStaging, StagingBlocksStayWithinTheLimit) {
    struct Case {
        const char *        name;
        bool                to_host;  // stage to the CPU from params on MTL0
        std::vector<size_t> sizes;    // KiB
        std::vector<size_t> blocks;   // tensors per block
    };
    // Tensors are packed in list order against 1024 KiB. 600 + 600 = 1200 is too much for one
    // block; 300 * 3 = 900 fits, and a fourth would make 1200. The 1536 exceeds the limit alone
    // and still gets a block, and the last 100 does not go back to join the first.
    const std::vector<Case> cases = {
        { "two 600s on a device type: two blocks", false, { 600, 600 }, { 1, 1 } },
        { "two 600s on a host type without maximum: one block", true, { 600, 600 }, { 2 } },
        { "three 300s share a block; a fourth starts the next", false, { 300, 300, 300, 300 }, { 3, 1 } },
        { "1.5 alone in a block of its own", false, { 100, 1536, 100 }, { 1, 1, 1 } },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        MtlBackends mtl;
        Cpu         cpu;
        MtlBackends::config(0).max_size = kMiB;
        ManagerFixture             f;
        std::vector<dade_tensor *> list;
        for (size_t i = 0; i < c.sizes.size(); ++i) {
            // Sizes are in KiB and the elements are 4-byte floats: 600 KiB is 614400 bytes, or
            // 153600 elements.
            list.push_back(f.tensor("t" + std::to_string(i), int64_t(c.sizes[i] * kKiB / 4)));
        }
        // The host case swaps the two roles, so the copies land in CPU memory, where the mock
        // device's 1 MiB maximum does not apply.
        dade_backend * compute = c.to_host ? cpu.backend : mtl.mtl0;
        dade_backend * params  = c.to_host ? mtl.mtl0 : cpu.backend;
        ASSERT_TRUE(f.add(list, compute, params));
        f.load(list);
        LogCapture log;
        ASSERT_TRUE(f.m.prepare_params(list));
        ASSERT_EQ(f.m.staging_blocks.size(), c.blocks.size());
        size_t total = 0;
        for (size_t k = 0; k < c.blocks.size(); ++k) {
            EXPECT_EQ(f.m.staging_blocks[k]->entries.size(), c.blocks[k]);
            EXPECT_EQ(f.m.staging_blocks[k]->backend, compute);
            // The log reports the size of the allocated buffers, which can exceed the plain sum of
            // the tensors' bytes, so the expected total is summed from the buffers.
            total += dade_backend_buffer_get_size(f.m.staging_blocks[k]->buffer);
        }
        for (dade_tensor * t : list) {
            EXPECT_TRUE(f.holds_pattern(t)) << t->name;
        }
        // Stays empty when no such line was logged, and the comparison below then fails.
        std::string staged;
        for (const std::string & line : log.at(DV_LOG_DEBUG)) {
            if (line.rfind("model manager staged", 0) == 0) {
                staged = line;
            }
        }
        char want[128];
        snprintf(want, sizeof(want), "model manager staged compute params (%6.2f MB, %zu tensors, %zu blocks) to %s",
                 double(total) / double(kMiB), list.size(), c.blocks.size(), dade_backend_name(compute));
        // Only the start of the line is compared, up to the backend's name. Whatever follows it is
        // left open.
        EXPECT_EQ(staged.rfind(want, 0), 0u) << staged;
        f.m.release_compute_backend_params(list);
    }
}

TEST(ModelManagerStaging, CustomConsumersStayInParamsStorage) {
    MtlBackends    mtl;
    Cpu            cpu;
    ManagerFixture f;
    dade_tensor *  custom = f.tensor("custom", 64);
    dade_tensor *  plain  = f.tensor("plain", 64);
    // The map tells registration which operation consumes a tensor. plain has no entry and is
    // staged as usual.
    const std::map<dade_tensor *, dade_op> ops = { { custom, DADE_OP_CUSTOM } };
    ASSERT_TRUE(f.add({ custom, plain }, mtl.mtl0, cpu.backend, ModelManager::RESIDENCY_PARAMS, &ops));

    // counted only where the compute backend is the CPU
    std::vector<ModelManager::TensorState *> only_custom = { &f.state(custom) };
    // The tensor is to be used from params storage, so it needs no bytes on the device. With the
    // CPU as compute backend it does count, with 64 * 4 = 256 bytes.
    EXPECT_EQ(f.m.compute_backend_alloc_size(only_custom, true), 0u);
    f.state(custom).compute_backend = cpu.backend;
    EXPECT_EQ(f.m.compute_backend_alloc_size(only_custom, true), 256u);
    // Put back before loading, so that the preparation below runs with the backend the tensor was
    // registered with.
    f.state(custom).compute_backend = mtl.mtl0;

    f.load({ custom, plain });
    void * const in_params = custom->data;

    ASSERT_TRUE(f.m.prepare_params({ custom, plain }));
    EXPECT_FALSE(f.state(custom).compute_staged);
    EXPECT_EQ(custom->data, in_params);
    // The pin is taken even without a copy, so the release at the end has to list custom as well
    // to bring its count back to 0.
    EXPECT_EQ(f.state(custom).active_uses, 1) << "pinned all the same";
    EXPECT_TRUE(f.state(plain).compute_staged);
    ASSERT_EQ(f.m.staging_blocks.size(), 1u);
    // The one entry is plain's: custom does not even get a header in the block.
    EXPECT_EQ(f.m.staging_blocks[0]->entries.size(), 1u);
    f.m.release_compute_backend_params({ custom, plain });
}

TEST(ModelManagerStaging, DeviceBytesOfAList) {
    MtlBackends    mtl;
    Cpu            cpu;
    ManagerFixture f;
    // The entry is matched against the start of the name, so it covers ignored.x below.
    f.m.set_common_ignore_tensors({ "ignored." });
    dade_tensor * a        = f.tensor("a", 10);  // 40 bytes, 64 at the device's alignment of 32
    dade_tensor * b        = f.tensor("b", 16);  // 64
    dade_tensor * ignored  = f.tensor("ignored.x", 16);
    // Left out of every sum below because of its name, although it is registered like a and b and
    // has 64 bytes.
    dade_tensor * optional = f.tensor("model.alphas_cumprod", 16);
    dade_tensor * resident = f.tensor("resident", 16);  // params storage on the device itself
    ASSERT_TRUE(f.add({ a, b, ignored, optional }, mtl.mtl0, cpu.backend));
    ASSERT_TRUE(f.add({ resident }, mtl.mtl0, mtl.mtl0));
    f.load({ a, b });
    f.load({ resident });
    // Turns tensors into states and passes null through, as the function under test also takes
    // lists of states with null entries.
    auto states = [&](const std::vector<dade_tensor *> & ts) {
        std::vector<ModelManager::TensorState *> out;
        for (dade_tensor * t : ts) {
            out.push_back(t ? &f.state(t) : nullptr);
        }
        return out;
    };
    // a is listed twice to show that a repeated state is counted once.
    const auto list = states({ a, b, a, ignored, optional, resident });
    std::vector<ModelManager::TensorState *> with_null = list;
    with_null.push_back(nullptr);
    // The sum covers a, b and resident. The second a, the ignored tensor, the optional one and the
    // null add nothing.
    EXPECT_EQ(f.m.compute_backend_alloc_size(with_null, false), 64u + 64u + 64u);
    // With true, tensors that can already be used on the compute backend are left out. The result
    // is what preparing the list would still have to allocate.
    EXPECT_EQ(f.m.compute_backend_alloc_size(list, true), 64u + 64u) << "the resident one is usable";
    EXPECT_EQ(f.m.compute_backend_alloc_size({}, true), 0u);

    ASSERT_TRUE(f.m.prepare_params({ a, b, resident }));
    // After the preparation a and b are staged and resident was usable from the start, so nothing
    // is left to allocate. The full size with false is the same as before.
    EXPECT_EQ(f.m.compute_backend_alloc_size(list, true), 0u);
    EXPECT_EQ(f.m.compute_backend_alloc_size(list, false), 64u + 64u + 64u);
    f.m.release_compute_backend_params({ a, b, resident });
}

// A chunk whose header context cannot be made fails as a refused buffer
// does: the call fails and no state of it stays staged, those of earlier
// chunks included.
TEST(ModelManagerStaging, AChunkWithoutHeadersLeavesNothingStaged) {
    // The counters are static so that the hook below can use them without capturing anything. They
    // outlive a case and are therefore reset for each one.
    static int calls = 0;
    static int fail_at = 0;
    struct Case {
        const char * name;
        int          fail_context;  // which context creation fails (0: none)
        bool         refuse_buffer;
    };
    // Failing at the second context is the harder case: the first chunk has been handled by then
    // and must be undone. Failing at the first, or at the buffer, leaves no earlier chunk to undo.
    const std::vector<Case> cases = {
        { "the second chunk's headers", 2, false },
        { "the first chunk's headers", 1, false },
        { "the device refuses the buffer", 0, true },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        MtlBackends mtl;
        Cpu         cpu;
        // With a maximum of 1 MiB the two 600 KiB tensors cannot share a block, so the list is
        // staged in two chunks of one tensor each.
        MtlBackends::config(0).max_size    = kMiB;
        // The refusal affects the mock device. The params storage is on the CPU, so the load below
        // still works.
        MtlBackends::config(0).alloc_fails = c.refuse_buffer;
        ManagerFixture f;
        dade_tensor *  x = f.tensor("x", int64_t(600 * kKiB / 4));
        dade_tensor *  y = f.tensor("y", int64_t(600 * kKiB / 4));
        ASSERT_TRUE(f.add({ x, y }, mtl.mtl0, cpu.backend));
        f.load({ x, y });
        void * const x_params = x->data;
        calls                 = 0;
        fail_at               = c.fail_context;
        // Calls are counted from 1, so a fail_at of 0 matches none of them and every context is
        // made normally.
        f.m.staging_context_init = [](dade_init_params p) -> dade_context * {
            return ++calls == fail_at ? nullptr : dade_init(p);
        };
        LogCapture log;
        EXPECT_FALSE(f.m.prepare_params({ x, y }));
        // One message naming one tensor: staging stops at the first chunk that fails and does not
        // try the rest, even when the device would refuse both buffers.
        EXPECT_EQ(log.count(DV_LOG_ERROR, "model manager alloc compute params backend buffer failed, num_tensors = 1"),
                  1u);
        EXPECT_TRUE(f.m.staging_blocks.empty());
        // Both tensors are checked, whichever chunk failed. They must be unstaged, unpinned and
        // readable with their own bytes.
        for (dade_tensor * t : { x, y }) {
            EXPECT_FALSE(f.state(t).compute_staged) << t->name;
            EXPECT_EQ(f.state(t).active_uses, 0) << t->name;
            EXPECT_TRUE(f.holds_pattern(t)) << t->name;
        }
        // x must be back at its old params address in CPU memory, not merely hold equal contents
        // somewhere else.
        EXPECT_EQ(x->data, x_params);
        EXPECT_EQ(f.buft_of(x), dade_backend_get_default_buffer_type(cpu.backend));

        // once memory is back the same list prepares
        fail_at                            = 0;
        MtlBackends::config(0).alloc_fails = false;
        ASSERT_TRUE(f.m.prepare_params({ x, y }));
        EXPECT_TRUE(f.state(x).compute_staged && f.state(y).compute_staged);
        f.m.release_compute_backend_params({ x, y });
    }
}

} // namespace test_model_manager_staging
