// Installing experts and reading them ahead. Copies: empty lists touch
// nothing, host slots are read in place, a device stage moves batches that
// fit one arena half through its pinned memory with one synchronisation per
// batch (on the fake GPU-like device, whose queued copies show in its call
// trace), other destinations go through staging. Prefetch, through a
// blocking read seam: the k and host-forcing rules, which predicted ids are
// queued, a take that cancels or waits, wasted entries, a failed worker
// read. The reference is the file builder's bytes of each expert.
#include "fake_gpu.h"
#include "rodiv_test_moe_slot.h"

#include "dade-backend-reg.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace test_rodiv_moe_slot_copy {

using rodiv_test::MoeKit;
using rodiv_test::RodivLogCapture;
using rodiv_test::thrown_text;
using impl = rodiv_moe_slot_runtime::impl;

struct Fakes {
    dade_backend_dev_t pinned, no_host;
};

// A device with pinned host memory, and one without (no stage for it).
const Fakes & fakes() {
    // The function-local static runs this block once per process, at the first call, so the fake
    // devices are registered a single time and shared by the tests. Index 0 and 1 below follow the
    // order in which a and b are listed.
    static Fakes f = [] {
        rodiv_backend_init();
        fake_device::Config a;
        a.name = "MOEGPU0";
        fake_device::Config b;
        b.name             = "MOENOHOST";
        // Without host buffers this device gets no stage, so copies to its memory have to take the
        // staging route.
        b.caps.host_buffer = false;
        dade_backend_reg_t reg = fake_device::register_backend("MOEFAKE", { a, b });
        return Fakes{ dade_backend_reg_dev_get(reg, 0), dade_backend_reg_dev_get(reg, 1) };
    }();
    return f;
}

struct BackendFree {
    void operator()(dade_backend_t b) const { dade_backend_free(b); }
};

// Members are destroyed in reverse order, so at the end of a test the runtime goes first, then the
// backends it was given, then the kit with the model it was built on.
struct MoeCopies : ::testing::Test {
    MoeKit                                            kit;
    std::unique_ptr<dade_backend, BackendFree>        gpu, nohost;
    std::unique_ptr<rodiv_moe_slot_runtime>           rt;
    impl *                                            r = nullptr;
    fake_device::Device *                             dev = nullptr;
    // Counts synchronisations as the fake device sees them, independently of the count that
    // copy_items reports.
    int                                               syncs = 0;

    // The device without pinned memory comes first in the list, so with_gpu only changes the
    // length passed: 1 hides the pinned device from the runtime, 2 shows both. Traces and the
    // counter are cleared last, so a test sees no activity left over from construction.
    void make(bool with_gpu, int k = 0, int mode = 0) {
        const Fakes & f = fakes();
        gpu.reset(dade_backend_dev_init(f.pinned, nullptr));
        nohost.reset(dade_backend_dev_init(f.no_host, nullptr));
        dev = fake_device::of(f.pinned);
        dev->cfg.on_synchronize = [this] { syncs++; };
        ASSERT_NE(kit.load(4, k, mode), nullptr);
        dade_backend_t list[2] = { nohost.get(), gpu.get() };
        rt = std::make_unique<rodiv_moe_slot_runtime>(*kit.model, list, with_gpu ? 2 : 1);
        r  = rt->internals();
        dev->reset_trace();
        fake_device::of(f.no_host)->reset_trace();
        syncs = 0;
    }
    void TearDown() override {
        if (dev) {
            // The fake device outlives the fixture, and its hook captures this fixture's address.
            // It must be cleared before the fixture goes, or a later synchronisation would call
            // into a dead object. dev is null when a test never called make.
            dev->cfg.on_synchronize = nullptr;
        }
    }

    const impl::binding & bind(int il, size_t b) { return r->layers[size_t(il)].bindings[b]; }

    // A destination shaped like a slot tensor of four experts.
    dade_tensor * dst(dade_backend_buffer_type_t buft) {
        // The shape comes from the first weight of layer 0. It serves the other bindings too,
        // because in this model an expert takes 32768 bytes in each weight.
        const dade_tensor * t = bind(0, 0).tensor;
        return kit.tensor(t->type, { t->ne[0], t->ne[1], 4 }, buft, "dst");
    }

    // Starts the four counters at zero for each call and hands back only the last one, the number
    // of synchronisations. The return value is the number of bytes copied.
    int64_t copy(const std::vector<impl::copy_item> & items, int64_t * n_syncs = nullptr) {
        int64_t rns = 0, uns = 0, sns = 0, syn = 0;
        const int64_t n = r->copy_items(items, rns, uns, sns, syn);
        if (n_syncs) {
            *n_syncs = syn;
        }
        return n;
    }

    void expect_holds(const dade_tensor * t, int slot, const impl::binding & b, int expert) {
        // Dimension 2 runs over the slots, so nb[2] is the distance in bytes from one slot to the
        // next.
        EXPECT_EQ(MoeKit::tensor_slice(t, size_t(slot) * t->nb[2], b.span->expert_bytes),
                  kit.expert_bytes(b.span->name, expert))
            << "slot " << slot << " expert " << expert;
    }
};

TEST_F(MoeCopies, OnlyDevicesWithPinnedHostMemoryGetAStage) {
    // The capture has to exist before make, since the line checked below is logged while the
    // runtime is built.
    RodivLogCapture cap;
    make(true);
    ASSERT_EQ(r->stages.size(), 1u);
    EXPECT_EQ(r->stages[0].backend, gpu.get());
    EXPECT_EQ(r->stages[0].half_bytes, kMoeArenaHalfBytes);
    EXPECT_EQ(r->stages[0].align, 32u);
    EXPECT_NE(cap.text(DADE_LOG_LEVEL_INFO).find("on 1 device(s), readers 4\n"), std::string::npos);
}

TEST_F(MoeCopies, EmptyListsTouchNothing) {
    make(true);
    // Starting at -1 makes the later check for 0 prove that the count was written and not just
    // left alone.
    int64_t n_syncs = -1;
    EXPECT_EQ(copy({}, &n_syncs), 0);
    impl::copy_item zero = impl::item_for(bind(0, 0), dst(dade_backend_dev_buffer_type(fakes().pinned)), 1, 1);
    // The destination is on the staged device, so only the zero size keeps this item from causing
    // a copy and a synchronisation.
    zero.nbytes          = 0;
    EXPECT_EQ(copy({ zero, zero }, &n_syncs), 0);
    EXPECT_EQ(n_syncs, 0);
    EXPECT_EQ(syncs, 0);
    EXPECT_TRUE(dev->trace.empty());
    // No file was opened either, so empty work is dropped before the file is looked at.
    EXPECT_TRUE(r->files.handles.empty());
}

TEST_F(MoeCopies, HostSlotsAreReadInPlace) {
    // Both runs must behave alike: the destination's memory decides the path, not whether a stage
    // exists.
    for (bool with_gpu : { false, true }) {
        make(with_gpu);
        dade_tensor * t = dst(nullptr);
        // item_for takes the expert first and then the slot: expert 5 goes to slot 2 and expert 9
        // to slot 0, each from a different weight.
        EXPECT_EQ(copy({ impl::item_for(bind(0, 0), t, 5, 2), impl::item_for(bind(0, 1), t, 9, 0) }),
                  int64_t(2 * bind(0, 0).span->expert_bytes));
        expect_holds(t, 2, bind(0, 0), 5);
        expect_holds(t, 0, bind(0, 1), 9);
        EXPECT_TRUE(dev->trace.empty());
        EXPECT_EQ(syncs, 0);
    }
}

TEST_F(MoeCopies, DeviceBatchesFillOneHalfEachWithOneSyncApiece) {
    struct Case {
        const char * name;
        uint64_t     half;
        int          items, batches;
    };
    const uint64_t n = 32768;  // one expert of one weight
    // With n = 32768 the halves are 65535, 32768 and 65536 bytes. Two items need 65536, so in the
    // first case they miss by one byte and three items make three batches. In the second each item
    // fills a half, and in the last four items pair up into two batches.
    const Case cases[] = {
        { "three items each over half a half", 2 * n - 1, 3, 3 },
        { "an item of exactly half size goes alone", n, 2, 2 },
        { "two items with their alignment fit", 2 * n, 4, 2 },
    };
    for (const Case & c : cases) {
        make(true);
        // Lowering the limit after construction forces batch boundaries with a few small items.
        r->stages[0].half_bytes = c.half;
        dade_tensor *                t = dst(dade_backend_dev_buffer_type(fakes().pinned));
        std::vector<impl::copy_item> items;
        for (int i = 0; i < c.items; ++i) {
            // Item i carries expert 3 + i to slot i, so four items use experts 3 to 6 and stay
            // within the four slots of the destination.
            items.push_back(impl::item_for(bind(1, 2), t, 3 + i, i));
        }
        int64_t n_syncs = 0;
        EXPECT_EQ(copy(items, &n_syncs), int64_t(c.items) * int64_t(n)) << c.name;
        EXPECT_EQ(n_syncs, c.batches) << c.name;
        EXPECT_EQ(syncs, c.batches) << c.name;
        const std::vector<std::string> copies = dev->calls("copy_async");
        ASSERT_EQ(copies.size(), size_t(c.items)) << c.name;
        for (int i = 0; i < c.items; ++i) {
            // rfind with position 0 is a starts-with test. Slot i begins at i * 32768, which also
            // fixes the order of the copies; the pinned address after "pin=" differs between runs
            // and is left out.
            EXPECT_EQ(copies[size_t(i)].rfind("copy_async off=" + std::to_string(size_t(i) * n) + " size=32768 pin=", 0),
                      0u)
                << copies[size_t(i)];
            expect_holds(t, i, bind(1, 2), 3 + i);
        }
        // consecutive batches use the two halves in turn
        if (c.batches == int(c.items)) {
            // With one item per batch, the first two copies come from different batches, so
            // different pinned addresses show the change of half. In the paired case both lie in
            // the same half and the comparison would prove nothing.
            EXPECT_NE(copies[0].substr(copies[0].find("pin=")), copies[1].substr(copies[1].find("pin="))) << c.name;
        }
        EXPECT_EQ(dev->calls("set").size(), 0u) << c.name;
    }
}

TEST_F(MoeCopies, OtherDestinationsGoThroughStaging) {
    make(true);
    dade_tensor * t = dst(dade_backend_dev_buffer_type(fakes().no_host));
    EXPECT_EQ(copy({ impl::item_for(bind(0, 1), t, 15, 3) }), int64_t(bind(0, 1).span->expert_bytes));
    expect_holds(t, 3, bind(0, 1), 15);
    const std::vector<std::string> sets = fake_device::of(fakes().no_host)->calls("set dst");
    EXPECT_EQ(sets.size(), 1u);
    // The staging buffer has grown to exactly the one item that passed through it.
    EXPECT_EQ(r->staging.size(), bind(0, 1).span->expert_bytes);
    EXPECT_TRUE(dev->trace.empty());
}

TEST_F(MoeCopies, PrefetchedExpertsReachDeviceSlotsInOneSynchronisation) {
    make(true, 2, 2);
    ASSERT_TRUE(r->pf_active);
    EXPECT_FALSE(r->pf_host);
    EXPECT_EQ(r->pf_backend, gpu.get());
    EXPECT_EQ(r->pf_align, 32u);
    // layer 1's slots live on the device
    std::vector<dade_tensor *> slots;
    for (auto & b : r->layers[1].bindings) {
        // b is a reference, so the runtime itself now points at the device tensors. The swap must
        // come before the enqueue and the takes, which work from these bindings.
        b.tensor = kit.tensor(b.tensor->type, { b.tensor->ne[0], b.tensor->ne[1], 4 },
                              dade_backend_dev_buffer_type(fakes().pinned), "slot");
        slots.push_back(b.tensor);
    }
    dev->reset_trace();
    r->prefetch_enqueue(1, { 5, 11 });
    for (int i = 0; i < 5000; ++i) {
        {
            // Workers change entry states under this mutex, so the poll takes it too. State 3
            // means the entry has been read, and layer 1 uses half 1.
            std::lock_guard<std::mutex> lock(r->pf_mutex);
            if (r->pf_halves[1].entries[0].state == 3 && r->pf_halves[1].entries[1].state == 3) {
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::vector<impl::pf_upload> uploads;
    uint64_t                     bytes = 0;
    // Experts are taken in the opposite order to the queue and go to slots 2 and 0, so an entry
    // must be found by expert id and not by position. Each take adds one upload per weight, giving
    // 2 * 3 = 6.
    ASSERT_TRUE(r->prefetch_take(1, 11, 2, uploads, bytes));
    ASSERT_TRUE(r->prefetch_take(1, 5, 0, uploads, bytes));
    EXPECT_EQ(uploads.size(), 6u);
    EXPECT_TRUE(dev->calls("copy_async").empty());  // nothing issued before the flush
    int64_t uns = 0, sns = 0, syn = 0;
    // The uploads of both takes are issued together here, which is why a single synchronisation
    // covers all six copies.
    r->prefetch_flush(uploads, uns, sns, syn);
    EXPECT_EQ(syn, 1);
    EXPECT_EQ(syncs, 1);
    EXPECT_EQ(dev->calls("copy_async").size(), 6u);
    for (size_t b = 0; b < slots.size(); ++b) {
        expect_holds(slots[b], 2, r->layers[1].bindings[b], 11);
        expect_holds(slots[b], 0, r->layers[1].bindings[b], 5);
    }
    r->prefetch_release(1);
    EXPECT_EQ(r->wasted_experts.load(), 0);
    EXPECT_EQ(r->hits_experts.load(), 2);
}

using MoeCopiesDeathTest = MoeCopies;

TEST_F(MoeCopiesDeathTest, AnItemLargerThanAHalfAborts) {
    rodiv_test::configure_death_tests();
    // The statement runs in a child process, so the fixture is built inside it and the abort
    // leaves the parent untouched. The limit of 32767 is one byte short of a single item, which
    // cannot be split.
    EXPECT_DEATH(
        {
            make(true);
            r->stages[0].half_bytes = 32767;
            copy({ impl::item_for(bind(0, 0), dst(dade_backend_dev_buffer_type(fakes().pinned)), 1, 0) });
        },
        "MoE expert tensor of 32768 bytes exceeds the 32767-byte pinned arena");
}

// -- prefetch --

// Reads wait at a gate until the test opens it.
struct Gate {
    std::mutex              mu;
    std::condition_variable cv;
    bool                    open    = false;
    // Counts reads that have arrived at the gate, whether or not they have gone on.
    int                     entered = 0;

    moe_pread_fn fn() {
        // The returned function keeps a pointer to this gate, so the gate must outlive the reads
        // made through it. The lock is dropped before the real pread, so reads can run side by
        // side once the gate is open.
        return [this](int fd, void * d, size_t n, off_t o) {
            {
                std::unique_lock<std::mutex> lock(mu);
                entered++;
                cv.notify_all();
                cv.wait(lock, [this] { return open; });
            }
            return ::pread(fd, d, n, o);
        };
    }
    void wait_entered(int n) {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return entered >= n; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mu);
        // The gate stays open from here on, so later reads pass without waiting.
        open = true;
        cv.notify_all();
    }
};

// Forces the setting only for the lifetime of the object; in make that covers both the load and
// the runtime's constructor. The destructor removes the variable and does not bring back an
// earlier value.
struct HostForce {
    explicit HostForce(const char * v) { setenv("DUDAVO_MOE_PREFETCH_HOST", v, 1); }
    ~HostForce() { unsetenv("DUDAVO_MOE_PREFETCH_HOST"); }
};

struct MoePrefetch : ::testing::Test {
    MoeKit                                  kit;
    std::unique_ptr<rodiv_moe_slot_runtime> rt;
    impl *                                  r = nullptr;

    void make(int k, const char * force = "1") {
        HostForce hf(force);
        // The kit is loaded with a k of at least 1 and the wanted value is written to the model
        // afterwards, so a k of 0 still reaches the runtime's constructor. No backends are passed,
        // so only host slots are in play.
        ASSERT_NE(kit.load(4, std::max(k, 1), 2), nullptr);
        kit.model->lookahead_k = k;
        rt = std::make_unique<rodiv_moe_slot_runtime>(*kit.model, nullptr, 0);
        r  = rt->internals();
    }

    int state_of(int il, int n) {
        std::lock_guard<std::mutex> lock(r->pf_mutex);
        // Halves are chosen by the parity of the layer, so layers 0 and 2 would share half 0 while
        // layer 1 uses half 1.
        return r->pf_halves[il & 1].entries[n].state;
    }
    void wait_ready(int il, int count) {
        for (int i = 0; i < 5000; ++i) {
            bool all = true;
            for (int n = 0; n < count; ++n) {
                all = all && state_of(il, n) == 3;
            }
            if (all) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Reached after 5000 polls with a 1 ms sleep each. The failure is recorded but does not
        // stop the test.
        ADD_FAILURE() << "prefetch entries never became ready";
    }
};

TEST_F(MoePrefetch, KAndHostForcingDecideWhetherItRuns) {
    struct Case {
        const char * name;
        int          k;
        const char * force;
        bool         active;
        const char * log;
    };
    // Only the exact text "1" forces host slots, so "true" leaves prefetch off, and a k of 0 keeps
    // it off even when forced.
    const Case cases[] = {
        { "k 0", 0, "1", false, nullptr },
        { "host slots without forcing", 2, "true", false,
          "MoE prefetch: host slots keep direct pread (DUDAVO_MOE_PREFETCH_HOST=1 exercises the arena)\n" },
        { "host-force", 2, "1", true, " k 2 host-force\n" },
    };
    for (const Case & c : cases) {
        RodivLogCapture cap;
        make(c.k, c.force);
        EXPECT_EQ(r->pf_active, c.active) << c.name;
        EXPECT_EQ(r->pf_threads.size(), c.active ? 2u : 0u) << c.name;
        EXPECT_EQ(rt->prefetch().workers, c.active ? 2 : 0) << c.name;
        if (c.log) {
            EXPECT_NE(cap.text(DADE_LOG_LEVEL_INFO).find(c.log), std::string::npos) << c.name;
        }
        if (c.active) {
            // three F32 experts of 32768 bytes each, 64-byte aligned
            EXPECT_EQ(r->pf_entry_stride, 3u * 32768u);
            // A half holds k entries of three weights each: 2 * 98304 = 196608 bytes.
            EXPECT_EQ(rt->prefetch().half_bytes, 2u * 3u * 32768u);
        }
    }
    // 65 is the first value past the limit.
    EXPECT_EQ(thrown_text([&] { make(65); }), "MoE prefetch k is above 64");
}

TEST_F(MoePrefetch, QueuesPredictedExpertsThatAreNotResident) {
    make(2);
    Gate gate;
    // The read function must be replaced before anything is queued, because a worker may pick up
    // an entry at once.
    r->files.pread_fn = gate.fn();
    impl::layer_state & L = r->layers[1];
    // Marks expert 7 as resident by hand. The two maps are inverses of each other, so both are
    // set.
    L.slot_expert[0]      = 7;
    L.expert_slot[7]      = 0;
    // The repeated 3 counts once, so 3 and 7 are predicted, 2 * 98304 bytes. Expert 7 is already
    // in a slot, which leaves only expert 3 to queue. The closed gate holds that entry in place
    // while it is inspected.
    r->prefetch_enqueue(1, { 3, 3, 7 });
    EXPECT_EQ(r->predicted_experts.load(), 2);
    EXPECT_EQ(r->predicted_bytes.load(), 2 * 3 * 32768);
    EXPECT_EQ(r->enqueued_experts.load(), 1);
    EXPECT_EQ(r->enqueued_bytes.load(), 3 * 32768);
    {
        std::lock_guard<std::mutex> lock(r->pf_mutex);
        EXPECT_EQ(r->pf_halves[1].count, 1);
        EXPECT_EQ(r->pf_halves[1].layer, 1);
        EXPECT_EQ(r->pf_halves[1].entries[0].expert, 3);
        EXPECT_EQ(r->pf_halves[0].count, 0);
    }
    gate.release();
    wait_ready(1, 1);
    r->prefetch_release(1);
    EXPECT_EQ(r->wasted_experts.load(), 1);
}

TEST_F(MoePrefetch, TakeCancelsAQueuedEntryAndWaitsForOneBeingRead) {
    make(3);
    Gate gate;
    r->files.pread_fn = gate.fn();
    r->prefetch_enqueue(1, { 1, 2, 3 });
    gate.wait_entered(2);  // both workers are reading, expert 3 stays queued
    std::vector<impl::pf_upload> uploads;
    // Starts at 1 so that the 0 checked below shows that a refused take resets it.
    uint64_t                     bytes = 1;
    EXPECT_FALSE(r->prefetch_take(1, 3, 0, uploads, bytes));
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(state_of(1, 2), 0);

    // The gate has to be opened from another thread, because the take below blocks this one. The
    // delay gives the take time to find the entry still being read, so that a wait is counted.
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        gate.release();
    });
    EXPECT_TRUE(r->prefetch_take(1, 1, 2, uploads, bytes));
    opener.join();
    EXPECT_EQ(bytes, 3u * 32768u);
    EXPECT_EQ(r->waits.load(), 1);
    EXPECT_GT(r->wait_ns.load(), 0);
    EXPECT_TRUE(uploads.empty());  // host slots are written at once
    for (const auto & b : r->layers[1].bindings) {
        EXPECT_EQ(MoeKit::tensor_slice(b.tensor, 2 * b.tensor->nb[2], b.span->expert_bytes),
                  kit.expert_bytes(b.span->name, 1));
    }
    EXPECT_EQ(r->hits_experts.load(), 1);
    // expert 2 was read and never taken
    r->prefetch_release(1);
    // Expert 3 was cancelled before any read and does not count as wasted; only expert 2 does,
    // with its 98304 bytes.
    EXPECT_EQ(r->wasted_experts.load(), 1);
    EXPECT_EQ(r->wasted_bytes.load(), 3 * 32768);
    std::lock_guard<std::mutex> lock(r->pf_mutex);
    EXPECT_EQ(r->pf_halves[1].layer, -1);
}

TEST_F(MoePrefetch, SlotOperatorTakesWhatWasReadAhead) {
    make(2);
    dade_tensor * in0  = kit.ids(2, { 1, 2 });
    dade_tensor * out0 = kit.ids(2, { 0, 0 });
    dade_tensor * la   = kit.ids(2, { 5, 6 });
    // Layer 0 installs experts 1 and 2 itself and queues 5 and 6 for layer 1.
    rt->process(0, in0, out0, la);
    // Waiting here makes the hit on expert 5 independent of worker timing.
    wait_ready(1, 2);
    dade_tensor * in1  = kit.ids(2, { 5, 9 });
    dade_tensor * out1 = kit.ids(2, { 0, 0 });
    rt->process(1, in1, out1, nullptr);
    // The operator writes slot numbers: expert 5 lands in slot 0 and expert 9 in slot 1.
    EXPECT_EQ(MoeKit::values(out1), (std::vector<int32_t>{ 0, 1 }));
    const rodiv_moe_prefetch_stats s = rt->prefetch();
    EXPECT_EQ(s.hits_experts, 1);
    EXPECT_EQ(s.sync_miss_experts, 1 + 2);  // expert 9 here, experts 1 and 2 of layer 0
    EXPECT_EQ(s.sync_miss_bytes, 3 * 3 * 32768);
    // No release is called by the test, so process has itself given up layer 1's half and counted
    // the entry nobody took.
    EXPECT_EQ(s.wasted_experts, 1);  // expert 6
    for (const auto & b : r->layers[1].bindings) {
        EXPECT_EQ(MoeKit::tensor_slice(b.tensor, 0, b.span->expert_bytes), kit.expert_bytes(b.span->name, 5));
        EXPECT_EQ(MoeKit::tensor_slice(b.tensor, b.tensor->nb[2], b.span->expert_bytes),
                  kit.expert_bytes(b.span->name, 9));
    }
    // prefetched bytes count as installed bytes
    EXPECT_EQ(rt->counters().bytes, 4 * 3 * 32768);
    // A prefetched expert still counts as a miss: 1 and 2 in layer 0, 5 and 9 in layer 1.
    EXPECT_EQ(rt->counters().misses, 4);
}

using MoePrefetchDeathTest = MoePrefetch;

TEST_F(MoePrefetchDeathTest, AFailedReadEndsTheNextCall) {
    rodiv_test::configure_death_tests();
    EXPECT_DEATH(
        {
            make(2);
            r->files.pread_fn = [](int, void *, size_t, off_t) -> ssize_t {
                // Follows pread's convention of -1 with errno set, as the expected message ends
                // with the text for that errno.
                errno = EIO;
                return -1;
            };
            r->prefetch_enqueue(1, { 4 });
            for (int i = 0; i < 5000 && !r->pf_failed; ++i) {
                // Lets the worker's failure be recorded first, so the take meets a finished
                // failure.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            std::vector<impl::pf_upload> uploads;
            uint64_t                     bytes = 0;
            r->prefetch_take(1, 4, 0, uploads, bytes);
        },
        "MoE prefetch read failed: MoE expert read failed in '.*moe.gguf' at [0-9]+: Input/output error");
}

TEST_F(MoePrefetchDeathTest, AFailureReportedAtEnqueueEndsTheProcessWithItsText) {
    // inside graph evaluation: the operator must not unwind through the
    // compute threads
    rodiv_test::configure_death_tests();
    // The exception is stored before the flag is raised, so whoever sees the flag finds the text.
    // The lookahead ids make process enqueue for the next layer, and that is where the stored
    // failure comes out.
    EXPECT_DEATH(
        {
            make(2);
            {
                std::lock_guard<std::mutex> lock(r->pf_mutex);
                r->pf_error = std::make_exception_ptr(std::runtime_error("scripted read failure"));
            }
            r->pf_failed = true;
            dade_tensor * in  = kit.ids(2, { 1, 2 });
            dade_tensor * out = kit.ids(2, { 0, 0 });
            dade_tensor * la  = kit.ids(2, { 5, 6 });
            rt->process(0, in, out, la);
        },
        "MoE prefetch read failed: scripted read failure");
}

} // namespace test_rodiv_moe_slot_copy
