// Segment prefetch of the model manager on the mock MTL devices, whose
// asynchronous sets wait in a queue until an event recorded after them is
// waited for: the answers 0 to 3 of prefetch_params for each of its cases;
// activation waiting for the block's event before the tensors take the
// copies (the device's trace, and the copies' bytes, which only the wait
// writes); a tensor pinned between queuing and activation failing the
// activation with the copies freed; a second prefetch of an owner replacing
// the first; a source change dropping the prefetch of the changed weight;
// the params storage of prefetched weights kept while uploads read it; and
// a prefetch backend that cannot start.
#include <gtest/gtest.h>

#include "dv_test_support.h"
#include "model_manager_fixture.h"
#include "runner_test_util.h"

#include "dade-backend.h"
#include "dade-cpu.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace test_model_manager_prefetch {

using dv_test::LogCapture;
using model_manager_fixture::Cpu;
using model_manager_fixture::ManagerFixture;
using dv_test::MtlBackends;

// Position of the first trace entry equal to `entry`, or -1.
long position(const std::vector<std::string> & trace, const std::string & entry) {
    auto it = std::find(trace.begin(), trace.end(), entry);
    return it == trace.end() ? -1 : long(it - trace.begin());
}

// The id K of the last "record K" of the trace.
std::string last_record(const std::vector<std::string> & trace) {
    for (auto it = trace.rbegin(); it != trace.rend(); ++it) {
        if (it->rfind("record ", 0) == 0) {
            return it->substr(7);
        }
    }
    return "";
}

TEST(ModelManagerPrefetch, AnswersForEachCase) {
    struct Env {
        MtlBackends &    mtl;
        Cpu &            cpu;
        ManagerFixture & f;

        // One weight "t" of 16 floats on the backends, loaded unless told
        // not to be.
        dade_tensor * one(dade_backend * compute, dade_backend * params, bool loaded = true) {
            dade_tensor * t = f.tensor("t", 16);
            f.add({ t }, compute, params);
            if (loaded) {
                f.load({ t });
            }
            return t;
        }
    };
    struct Case {
        const char *                                            name;
        std::function<std::vector<dade_tensor *>(Env &)> setup;
        int                                                     want;
    };
    const std::vector<Case> cases = {
        { "empty list", [](Env &) { return std::vector<dade_tensor *>{}; }, ModelManager::PREFETCH_NOTHING },
        { "unregistered tensor",
          [](Env & e) { return std::vector<dade_tensor *>{ e.f.tensor("loose", 4) }; }, ModelManager::PREFETCH_FAILED },
        { "CPU compute backend",
          [](Env & e) { return std::vector<dade_tensor *>{ e.one(e.cpu.backend, e.mtl.mtl0) }; },
          ModelManager::PREFETCH_UNSUPPORTED },
        { "device without asynchronous operation",
          [](Env & e) {
              MtlBackends::config(0).caps.async = false;
              return std::vector<dade_tensor *>{ e.one(e.mtl.mtl0, e.cpu.backend) };
          },
          ModelManager::PREFETCH_UNSUPPORTED },
        { "row-split tensor, answered before any load (it could not load)",
          [](Env & e) {
              e.f.m.set_split_buffer_type(e.mtl.mtl0, dade_backend_get_default_buffer_type(e.mtl.mtl1), {});
              dade_tensor * plain = e.f.tensor("plain", 16);
              dade_tensor * split = e.f.tensor("split", 256, 256);
              e.f.add({ plain, split }, e.mtl.mtl0, e.cpu.backend, ModelManager::RESIDENCY_PARAMS, nullptr, true);
              e.f.load({ plain });
              return std::vector<dade_tensor *>{ plain, split };
          },
          ModelManager::PREFETCH_UNSUPPORTED },
        { "two compute backends",
          [](Env & e) {
              dade_tensor * a = e.f.tensor("a", 16);
              dade_tensor * b = e.f.tensor("b", 16);
              e.f.add({ a }, e.mtl.mtl0, e.cpu.backend);
              e.f.add({ b }, e.mtl.mtl1, e.cpu.backend);
              e.f.load({ a, b });
              return std::vector<dade_tensor *>{ a, b };
          },
          ModelManager::PREFETCH_FAILED },
        { "in place and loaded",
          [](Env & e) { return std::vector<dade_tensor *>{ e.one(e.mtl.mtl0, e.mtl.mtl0) }; },
          ModelManager::PREFETCH_NOTHING },
        { "in place, one not loaded",
          [](Env & e) {
              dade_tensor * a = e.f.tensor("a", 16);
              dade_tensor * b = e.f.tensor("b", 16);
              e.f.add({ a, b }, e.mtl.mtl0, e.mtl.mtl0);
              e.f.load({ a });
              return std::vector<dade_tensor *>{ a, b };
          },
          ModelManager::PREFETCH_UNSUPPORTED },
        { "a CUSTOM consumer not loaded",
          [](Env & e) {
              dade_tensor *                          t   = e.f.tensor("t", 16);
              const std::map<dade_tensor *, dade_op> ops = { { t, DADE_OP_CUSTOM } };
              e.f.add({ t }, e.mtl.mtl0, e.cpu.backend, ModelManager::RESIDENCY_PARAMS, &ops);
              return std::vector<dade_tensor *>{ t };
          },
          ModelManager::PREFETCH_UNSUPPORTED },
        { "already staged",
          [](Env & e) {
              dade_tensor * t = e.one(e.mtl.mtl0, e.cpu.backend);
              e.f.m.prepare_params({ t });
              e.f.m.release_compute_backend_params({ t });
              return std::vector<dade_tensor *>{ t };
          },
          ModelManager::PREFETCH_NOTHING },
        { "a weight that cannot be loaded",
          [](Env & e) { return std::vector<dade_tensor *>{ e.one(e.mtl.mtl0, e.cpu.backend, false) }; },
          ModelManager::PREFETCH_FAILED },
        { "queued",
          [](Env & e) {
              dade_tensor * a = e.f.tensor("a", 16);
              dade_tensor * b = e.f.tensor("b", 16);
              e.f.add({ a, b }, e.mtl.mtl0, e.cpu.backend);
              e.f.load({ a, b });
              return std::vector<dade_tensor *>{ a, b };
          },
          ModelManager::PREFETCH_QUEUED },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        MtlBackends    mtl;
        Cpu            cpu;
        ManagerFixture f;
        Env            env{ mtl, cpu, f };
        const auto     list = c.setup(env);
        LogCapture     log;
        EXPECT_EQ(f.m.prefetch_params(1, list), c.want);
        EXPECT_EQ(f.m.prefetch_blocks.size(), c.want == ModelManager::PREFETCH_QUEUED ? 1u : 0u);
        EXPECT_TRUE(fake_device::mtl_device(0)->calls("async").empty() ||
                    c.want == ModelManager::PREFETCH_QUEUED);
        for (dade_tensor * t : list) {
            if (f.m.states_by_tensor.count(t) != 0 && c.want != ModelManager::PREFETCH_NOTHING) {
                EXPECT_FALSE(f.state(t).compute_staged) << t->name;
            }
        }
    }
}

TEST(ModelManagerPrefetch, ActivationWaitsForTheBlocksEvent) {
    MtlBackends    mtl;
    Cpu            cpu;
    ManagerFixture f;
    dade_tensor *  w = f.tensor("w", 64, 8);
    dade_tensor *  b = f.tensor("b", 64);
    ASSERT_TRUE(f.add({ w, b }, mtl.mtl0, cpu.backend));
    f.load({ w, b });
    void * const w_params = w->data;
    fake_device::Device * dev = fake_device::mtl_device(0);
    dev->reset_trace();

    ASSERT_EQ(f.m.prefetch_params(9, { w, b }), ModelManager::PREFETCH_QUEUED);
    // on a second backend of the device, not on the compute backend
    EXPECT_EQ(dev->n_backends, 2);
    ASSERT_EQ(f.m.prefetch_backends.count(mtl.mtl0), 1u);
    EXPECT_NE(f.m.prefetch_backends[mtl.mtl0], mtl.mtl0);
    const std::string k = last_record(dev->trace);
    ASSERT_FALSE(k.empty());
    EXPECT_EQ(dev->trace, (std::vector<std::string>{ "async w off=0 size=2048 pin=-1", "async b off=0 size=256 pin=-1",
                                                     "event_new " + k, "record " + k }));
    // nothing switched yet, and the queued uploads have not run: the copies
    // are still empty
    EXPECT_FALSE(f.state(w).compute_staged);
    EXPECT_EQ(w->data, w_params);
    ModelManager::PrefetchBlock & block = *f.m.prefetch_blocks.at(9);
    ASSERT_EQ(block.staging_blocks.size(), 1u);
    dade_tensor * w_copy = block.staging_blocks[0]->entries[0].second;
    EXPECT_FALSE(f.holds_pattern(w_copy));

    ASSERT_TRUE(f.m.activate_prefetched_params(9, { w, b }));
    EXPECT_TRUE(f.m.prefetch_blocks.empty());
    EXPECT_GT(position(dev->trace, "wait " + k), position(dev->trace, "record " + k));
    EXPECT_GT(position(dev->trace, "event_free " + k), position(dev->trace, "wait " + k));
    for (dade_tensor * t : { w, b }) {
        SCOPED_TRACE(t->name);
        EXPECT_TRUE(f.state(t).compute_staged);
        EXPECT_EQ(f.state(t).use_stamp, f.m.use_counter);
        EXPECT_EQ(f.buft_of(t), dade_backend_get_default_buffer_type(mtl.mtl0));
        EXPECT_TRUE(f.holds_pattern(t));
    }
    // the copies are ordinary staged copies now: a preparation uploads
    // nothing more, and eviction swaps the params storage back
    ASSERT_EQ(f.m.staging_blocks.size(), 1u);
    ASSERT_TRUE(f.m.prepare_params({ w, b }));
    EXPECT_TRUE(dev->calls("set").empty());
    f.m.release_compute_backend_params({ w, b });
    f.m.evict_compute_backend_params({ w, b });
    EXPECT_EQ(w->data, w_params);
    EXPECT_FALSE(f.state(w).compute_staged);
    f.m.release_prefetch();
    EXPECT_EQ(dev->n_backends, 1) << "the prefetch backend is freed";
}

TEST(ModelManagerPrefetch, ATensorPinnedAfterQueuingFailsTheActivation) {
    MtlBackends    mtl;
    Cpu            cpu;
    ManagerFixture f;
    dade_tensor *  w = f.tensor("w", 64, 8);
    dade_tensor *  b = f.tensor("b", 64);
    ASSERT_TRUE(f.add({ w, b }, mtl.mtl0, cpu.backend));
    f.load({ w, b });
    fake_device::Device * dev = fake_device::mtl_device(0);
    dev->reset_trace();
    ASSERT_EQ(f.m.prefetch_params(9, { w, b }), ModelManager::PREFETCH_QUEUED);
    const size_t      queued = f.m.compute_backend_resident_bytes(mtl.mtl0);
    const std::string k      = last_record(dev->trace);

    // w is prepared the ordinary way (staged and pinned) before activation
    ASSERT_TRUE(f.m.prepare_params({ w }));
    const size_t with_w = f.m.compute_backend_resident_bytes(mtl.mtl0);
    EXPECT_GT(with_w, queued);
    EXPECT_FALSE(f.m.activate_prefetched_params(9, { w, b }));
    EXPECT_TRUE(f.m.prefetch_blocks.empty());
    EXPECT_FALSE(f.state(b).compute_staged);
    EXPECT_EQ(f.m.compute_backend_resident_bytes(mtl.mtl0), with_w - queued) << "the copies are freed";
    EXPECT_GE(position(dev->trace, "wait " + k), 0) << "after their uploads";
    EXPECT_TRUE(f.holds_pattern(w));
    f.m.release_compute_backend_params({ w });
}

TEST(ModelManagerPrefetch, ASecondPrefetchReplacesTheFirst) {
    MtlBackends    mtl;
    Cpu            cpu;
    ManagerFixture f;
    dade_tensor *  x        = f.tensor("x", 64);
    dade_tensor *  y        = f.tensor("y", 64);
    dade_tensor *  resident = f.tensor("resident", 64);
    ASSERT_TRUE(f.add({ x, y }, mtl.mtl0, cpu.backend));
    ASSERT_TRUE(f.add({ resident }, mtl.mtl0, mtl.mtl0));
    f.load({ x, y });
    f.load({ resident });
    fake_device::Device * dev = fake_device::mtl_device(0);
    dev->reset_trace();

    ASSERT_EQ(f.m.prefetch_params(1, { x }), ModelManager::PREFETCH_QUEUED);
    const std::string first = last_record(dev->trace);
    ASSERT_EQ(f.m.prefetch_params(1, { y }), ModelManager::PREFETCH_QUEUED);
    ASSERT_EQ(f.m.prefetch_blocks.size(), 1u);
    EXPECT_EQ(f.m.prefetch_blocks.at(1)->states, std::vector<ModelManager::TensorState *>{ &f.state(y) });
    // the first block was waited for and freed before the second was queued
    EXPECT_LT(position(dev->trace, "wait " + first), position(dev->trace, "async y off=0 size=256 pin=-1"));
    EXPECT_GE(position(dev->trace, "event_free " + first), 0);

    // other owners keep their own
    ASSERT_EQ(f.m.prefetch_params(2, { x }), ModelManager::PREFETCH_QUEUED);
    EXPECT_EQ(f.m.prefetch_blocks.size(), 2u);
    f.m.clear_prefetched_params(1);
    EXPECT_EQ(f.m.prefetch_blocks.count(1), 0u);
    EXPECT_EQ(f.m.prefetch_blocks.count(2), 1u);

    // an owner without a block: activation fails unless nothing needs a copy
    EXPECT_FALSE(f.m.activate_prefetched_params(1, { y }));
    EXPECT_TRUE(f.m.activate_prefetched_params(1, { resident }));
    EXPECT_TRUE(f.m.activate_prefetched_params(1, {}));
    // nothing to copy also drops the owner's block
    EXPECT_TRUE(f.m.activate_prefetched_params(2, { resident }));
    EXPECT_TRUE(f.m.prefetch_blocks.empty());
    EXPECT_FALSE(f.state(x).compute_staged);
}

// Copies queued before a weight's source changed hold the old bytes: the
// change drops the prefetch that holds it (and only that one).
TEST(ModelManagerPrefetch, ASourceChangeDropsThePrefetchOfTheChangedWeight) {
    MtlBackends    mtl;
    Cpu            cpu;
    ManagerFixture f;
    dade_tensor *  x = f.tensor("x", 64);
    dade_tensor *  y = f.tensor("y", 64);
    ASSERT_TRUE(f.add({ x, y }, mtl.mtl0, cpu.backend));
    f.load({ x });
    f.load({ y });
    ASSERT_EQ(f.m.prefetch_params(1, { x }), ModelManager::PREFETCH_QUEUED);
    ASSERT_EQ(f.m.prefetch_params(2, { y }), ModelManager::PREFETCH_QUEUED);
    f.m.invalidate_sources({ &f.state(x) });
    EXPECT_EQ(f.m.prefetch_blocks.count(1), 0u);
    EXPECT_EQ(f.m.prefetch_blocks.count(2), 1u);
    EXPECT_FALSE(f.state(x).params_loaded);
    EXPECT_FALSE(f.m.activate_prefetched_params(1, { x }));
    EXPECT_TRUE(f.m.activate_prefetched_params(2, { y }));
    EXPECT_TRUE(f.holds_pattern(y));
}

// A queued upload reads the params storage when the device gets to it: a
// release of idle disk-mode storage leaves that of prefetched weights, so
// the activated copies hold the weights rather than freed memory.
TEST(ModelManagerPrefetch, PrefetchedWeightsKeepTheirParamsStorage) {
    MtlBackends    mtl;
    Cpu            cpu;
    ManagerFixture f;
    dade_tensor *  d     = f.tensor("d", 4096);
    dade_tensor *  other = f.tensor("other", 64);
    ASSERT_TRUE(f.add({ d, other }, mtl.mtl0, cpu.backend, ModelManager::RESIDENCY_DISK));
    f.load({ d });
    f.load({ other });
    ASSERT_EQ(f.m.prefetch_params(1, { d }), ModelManager::PREFETCH_QUEUED);
    f.m.release_params_storage_blocks(false, nullptr);
    f.m.evict_compute_backend_params({ d, other });
    EXPECT_FALSE(f.state(other).params_loaded) << "idle disk-mode storage goes";
    EXPECT_TRUE(f.state(d).params_loaded);
    ASSERT_TRUE(f.m.activate_prefetched_params(1, { d }));
    EXPECT_TRUE(f.holds_pattern(d));
    // once activated it is an ordinary staged copy again, released as one
    f.m.evict_compute_backend_params({ d });
    EXPECT_FALSE(f.state(d).compute_staged);
    EXPECT_FALSE(f.state(d).params_loaded);
}

TEST(ModelManagerPrefetch, APrefetchBackendThatCannotStartIsTriedOnce) {
    MtlBackends    mtl;
    Cpu            cpu;
    ManagerFixture f;
    dade_tensor *  x = f.tensor("x", 64);
    ASSERT_TRUE(f.add({ x }, mtl.mtl0, cpu.backend));
    f.load({ x });
    MtlBackends::config(0).init_fails = true;
    LogCapture log;
    EXPECT_EQ(f.m.prefetch_params(1, { x }), ModelManager::PREFETCH_FAILED);
    EXPECT_EQ(f.m.prefetch_params(1, { x }), ModelManager::PREFETCH_FAILED);
    MtlBackends::config(0).init_fails = false;
    EXPECT_EQ(f.m.prefetch_params(1, { x }), ModelManager::PREFETCH_FAILED) << "the failure is kept";
    EXPECT_EQ(log.count(DV_LOG_WARN, "model manager failed to create a prefetch backend for MTL0"), 1u);
    EXPECT_TRUE(f.m.prefetch_blocks.empty());
    // the weights are still prepared the ordinary way
    ASSERT_TRUE(f.m.prepare_params({ x }));
    EXPECT_TRUE(f.holds_pattern(x));
    f.m.release_compute_backend_params({ x });
}

} // namespace test_model_manager_prefetch
