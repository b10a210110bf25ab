// Wrappers of the backend records: defaults of empty slots, null handles,
// allocation sizes, usage of multi-buffers, graph compute, events, devices.

#include "test_backend_fakes.h"

namespace test_backend_wrappers {

using namespace backend_test;

namespace {

// The tests call the public backend wrappers on fakes that live on each test's stack, then check
// the returned value and what the fakes recorded: call strings in order, requested sizes, counts
// of allocations and frees. A slot left empty in a fake's table shows the wrapper's default, and a
// filled one shows that the call is passed through. Where a call must abort, the expected text is
// the asserted condition, so rewording an assertion in a wrapper means changing it here too. This
// initialiser sets up the death tests during static initialisation, ahead of the tests themselves.
const bool death_configured = configure_death_tests();

// The wrapper answers a request for 0 bytes itself. The buffer still carries the type it was asked
// of, but none of the fake's slots, so neither the allocation count, the free count nor the call
// log moves.
TEST(BackendWrappers, ZeroSizeAllocationGivesEmptyBufferWithoutCallingTheType) {
    FakeBuft ft;
    dade_backend_buffer_t buf = dade_backend_buft_alloc_buffer(ft.get(), 0);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(ft.n_allocs, 0);
    EXPECT_EQ(dade_backend_buffer_get_size(buf), 0u);
    EXPECT_EQ(dade_backend_buffer_get_type(buf), ft.get());
    EXPECT_EQ(dade_backend_buffer_get_usage(buf), DADE_BACKEND_BUFFER_USAGE_ANY);
    EXPECT_EQ(dade_backend_buffer_get_base(buf), nullptr);
    dade_backend_buffer_clear(buf, 0);  // no clear slot: must not be called
    dade_backend_buffer_reset(buf);
    // The null tensor is enough here: with no init_tensor slot the wrapper reports success without
    // looking at it.
    EXPECT_EQ(dade_backend_buffer_init_tensor(buf, nullptr), DADE_STATUS_SUCCESS);
    dade_backend_buffer_free(buf);
    EXPECT_EQ(ft.n_freed, 0);
    EXPECT_TRUE(ft.calls.empty());

    // a buffer of size 0 has no base even when its table offers one
    dade_backend_buffer_t direct = ft.buft.iface.alloc_buffer(ft.get(), 0);
    // Calling the slot directly goes round the wrapper's zero-size path, so this buffer does have
    // the fake's table. The check shows that the null base on the next line comes from the size,
    // not from a missing get_base.
    EXPECT_NE(direct->iface.get_base, nullptr);
    EXPECT_EQ(dade_backend_buffer_get_base(direct), nullptr);
    dade_backend_buffer_free(direct);
}

// These calls accept null: the queries return a fixed answer and the free functions do nothing.
// Other wrappers abort on a null handle, as MissingOptionalBackendSlotsAreFatalWhereRequired
// checks.
TEST(BackendWrappers, NullHandles) {
    EXPECT_STREQ(dade_backend_name(nullptr), "NULL");
    EXPECT_EQ(dade_backend_guid(nullptr), nullptr);
    EXPECT_EQ(dade_backend_event_new(nullptr), nullptr);
    dade_backend_free(nullptr);
    dade_backend_buffer_free(nullptr);
    dade_backend_event_free(nullptr);
}

TEST(BackendWrappers, DefaultsOfEmptyBufferTypeSlots) {
    FakeBuft ft;
    Ctx ctx;
    dade_tensor * t = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 5, 3);
    EXPECT_EQ(dade_backend_buft_get_max_size(ft.get()), SIZE_MAX);
    EXPECT_FALSE(dade_backend_buft_is_host(ft.get()));
    // With no get_alloc_size slot the answer is dade_nbytes: 5 * 3 floats of 4 bytes are 60, not
    // rounded up to the alignment of 32.
    EXPECT_EQ(dade_backend_buft_get_alloc_size(ft.get(), t), 60u);
    EXPECT_EQ(dade_backend_buft_get_alignment(ft.get()), 32u);
    EXPECT_STREQ(dade_backend_buft_name(ft.get()), "FAKE");
    EXPECT_EQ(dade_backend_buft_get_device(ft.get()), nullptr);

    ft.has_max_size = true;
    ft.max_size = 1000;
    ft.has_is_host = true;
    ft.host = true;
    // The rebuild has to follow the field changes; after it the same two wrappers answer from the
    // slots instead of from their defaults.
    ft.rebuild();
    EXPECT_EQ(dade_backend_buft_get_max_size(ft.get()), 1000u);
    EXPECT_TRUE(dade_backend_buft_is_host(ft.get()));
}

// The count over all ops and the named list together fix the set exactly: eight ops answer true
// and these eight are among them, so no other does. An op that gains or loses the property must
// change both the list and the count.
TEST(BackendWrappers, OpsWhoseAllocationMayExpand) {
    const dade_op expand[] = { DADE_OP_CUMSUM, DADE_OP_ARGMAX, DADE_OP_MUL_MAT, DADE_OP_MUL_MAT_ID,
                               DADE_OP_CONV_2D, DADE_OP_ARGSORT, DADE_OP_TOP_K, DADE_OP_FLASH_ATTN_EXT };
    int n_true = 0;
    for (int op = 0; op < DADE_OP_COUNT; op++) {
        n_true += dade_op_alloc_size_may_expand((dade_op) op);
    }
    EXPECT_EQ(n_true, 8);
    for (dade_op op : expand) {
        EXPECT_TRUE(dade_op_alloc_size_may_expand(op)) << dade_op_name(op);
    }
}

// A get_alloc_size above dade_nbytes is accepted only where a larger
// allocation can be legitimate.
TEST(BackendWrappers, AllocSizeAboveNbytes) {
    FakeBuft ft;
    // Always 64 bytes above the plain size, so 8 floats ask for 32 + 64 = 96.
    ft.alloc_size = [](const dade_tensor * t) { return dade_nbytes(t) + 64; };
    ft.rebuild();
    Ctx ctx;
    dade_tensor * f32 = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 8);

    struct Case { dade_op op; dade_type type; bool view; bool ok; };
    // Each accepted case meets one alternative of the assertion: MUL_MAT is an op that may expand,
    // NONE and VIEW count as empty ops, and the ADD is quantised. The last two meet none of them,
    // and their size is above dade_nbytes, so they must abort.
    const Case cases[] = {
        { DADE_OP_MUL_MAT, DADE_TYPE_F32,  false, true  },
        { DADE_OP_NONE,    DADE_TYPE_F32,  false, true  },
        { DADE_OP_VIEW,    DADE_TYPE_F32,  true,  true  },
        { DADE_OP_ADD,     DADE_TYPE_Q4_0, false, true  },
        { DADE_OP_ADD,     DADE_TYPE_F32,  false, false },
        { DADE_OP_SCALE,   DADE_TYPE_F32,  false, false },
    };
    for (const Case & c : cases) {
        // A q4_0 row is made of whole blocks of 32 values, hence 64 elements, two blocks, where
        // the f32 cases use 8.
        dade_tensor * t = c.type == DADE_TYPE_Q4_0 ? dade_new_tensor_1d(ctx, c.type, 64)
                                                   : dade_new_tensor_1d(ctx, c.type, 8);
        // The op is written straight into a plain tensor, so no operands are needed to pose as its
        // result.
        t->op = c.op;
        if (c.view) {
            t->view_src = f32;
        }
        if (c.ok) {
            EXPECT_EQ(dade_backend_buft_get_alloc_size(ft.get(), t), dade_nbytes(t) + 64) << dade_op_name(c.op);
        } else {
            // The statement runs in a child process, so the abort leaves this loop and its tensors
            // intact for the next case.
            EXPECT_DEATH(dade_backend_buft_get_alloc_size(ft.get(), t),
                         assert_re("size <= dade_nbytes(tensor) || dade_op_is_empty(tensor->op) || "
                                   "dade_is_quantized(tensor->type) || dade_op_alloc_size_may_expand(tensor->op)"))
                << dade_op_name(c.op);
        }
    }
}

TEST(BackendWrappers, UsageOfMultiBufferReachesEveryPart) {
    FakeBuft ft;
    dade_backend_buffer_t parts[3] = {
        dade_backend_buft_alloc_buffer(ft.get(), 64),
        dade_backend_buft_alloc_buffer(ft.get(), 32),
        dade_backend_buft_alloc_buffer(ft.get(), 128),
    };
    // The multi-buffer takes over the three parts: freeing it at the end frees them too, so the
    // test must not free them itself. Its size is their sum, 64 + 32 + 128 = 224.
    dade_backend_buffer_t multi = dade_backend_multi_buffer_alloc_buffer(parts, 3);
    EXPECT_TRUE(dade_backend_buffer_is_multi_buffer(multi));
    EXPECT_FALSE(dade_backend_buffer_is_multi_buffer(parts[0]));
    EXPECT_EQ(dade_backend_buffer_get_size(multi), 224u);
    EXPECT_EQ(dade_backend_buffer_get_type(multi), ft.get());
    // The size is not 0 here, so this null is not the zero-size rule: a multi-buffer has no single
    // base address to give.
    EXPECT_EQ(dade_backend_buffer_get_base(multi), nullptr);
    EXPECT_EQ(dade_backend_buffer_get_usage(multi), DADE_BACKEND_BUFFER_USAGE_ANY);

    // The general setter changes the multi-buffer's own field and passes the usage on to the
    // parts.
    dade_backend_buffer_set_usage(multi, DADE_BACKEND_BUFFER_USAGE_WEIGHTS);
    EXPECT_EQ(dade_backend_buffer_get_usage(multi), DADE_BACKEND_BUFFER_USAGE_WEIGHTS);
    for (auto * p : parts) {
        EXPECT_EQ(dade_backend_buffer_get_usage(p), DADE_BACKEND_BUFFER_USAGE_WEIGHTS);
    }

    // the multi-buffer's own field stays as it was
    dade_backend_multi_buffer_set_usage(multi, DADE_BACKEND_BUFFER_USAGE_COMPUTE);
    EXPECT_EQ(dade_backend_buffer_get_usage(multi), DADE_BACKEND_BUFFER_USAGE_WEIGHTS);
    EXPECT_EQ(dade_backend_buffer_get_usage(parts[2]), DADE_BACKEND_BUFFER_USAGE_COMPUTE);

    // The clear reaches the parts in array order, each with the same value and its own size.
    dade_backend_buffer_clear(multi, 7);
    EXPECT_EQ(ft.calls, (std::vector<std::string>{ "clear 7 size=64", "clear 7 size=32", "clear 7 size=128" }));

    dade_backend_buffer_free(multi);
    EXPECT_EQ(ft.n_freed, 3);
}

// A part of size 0 has no clear slot, so clearing the whole must pass over it and still reach the
// part after it.
TEST(BackendWrappers, MultiBufferClearSkipsEmptyParts) {
    FakeBuft ft;
    dade_backend_buffer_t parts[2] = { dade_backend_buft_alloc_buffer(ft.get(), 0),
                                       dade_backend_buft_alloc_buffer(ft.get(), 16) };
    dade_backend_buffer_t multi = dade_backend_multi_buffer_alloc_buffer(parts, 2);
    dade_backend_buffer_clear(multi, 1);
    EXPECT_EQ(ft.calls, (std::vector<std::string>{ "clear 1 size=16" }));
    dade_backend_buffer_free(multi);
    EXPECT_EQ(ft.n_freed, 1);  // the empty part had no free slot
}

TEST(BackendWrappers, MultiBufferUsageOnOrdinaryBufferIsFatal) {
    FakeBuft ft;
    dade_backend_buffer_t buf = dade_backend_buft_alloc_buffer(ft.get(), 16);
    EXPECT_DEATH(dade_backend_multi_buffer_set_usage(buf, DADE_BACKEND_BUFFER_USAGE_WEIGHTS),
                 assert_re("dade_backend_buffer_is_multi_buffer(buffer)"));
    // The abort happened in the child process only, so the buffer is still alive here and has to
    // be freed.
    dade_backend_buffer_free(buf);
}

TEST(BackendWrappers, GraphComputeSynchronizesAndPassesStatusOn) {
    FakeBuft ft;
    FakeDevice dev;
    dev.default_buft = ft.get();
    FakeBackend be(dev.get());
    // A status other than success, so that a wrapper returning a fixed success would be noticed.
    be.compute_status = DADE_STATUS_ABORTED;
    EXPECT_EQ(dade_backend_graph_compute(be.get(), nullptr), DADE_STATUS_ABORTED);
    // The synchronize follows the compute even though the compute failed, and it does not replace
    // the status.
    EXPECT_EQ(be.calls, (std::vector<std::string>{ "graph_compute", "synchronize" }));

    be.calls.clear();
    EXPECT_EQ(dade_backend_graph_compute_async(be.get(), nullptr), DADE_STATUS_ABORTED);
    // The async form returns the same status but leaves the waiting to the caller.
    EXPECT_EQ(be.calls, (std::vector<std::string>{ "graph_compute" }));

    EXPECT_STREQ(dade_backend_name(be.get()), "FAKE");
    // The backend's buffer type is the one set as its device's default; alignment, maximum size
    // and allocation below are all answered through it.
    EXPECT_EQ(dade_backend_get_default_buffer_type(be.get()), ft.get());
    EXPECT_EQ(dade_backend_get_alignment(be.get()), 32u);
    EXPECT_EQ(dade_backend_get_max_size(be.get()), SIZE_MAX);
    dade_backend_buffer_t buf = dade_backend_alloc_buffer(be.get(), 100);
    // The 100 bytes arrive as requested, not rounded up to the alignment of 32.
    EXPECT_EQ(ft.alloc_sizes, (std::vector<size_t>{ 100 }));
    dade_backend_buffer_free(buf);
    EXPECT_FALSE(dade_backend_offload_op(be.get(), nullptr));
    dade_backend_free(be.get());
    // The log can still be read because the fake is a local object that outlives
    // dade_backend_free.
    EXPECT_EQ(be.calls.back(), "free");
}

TEST(BackendWrappers, MissingOptionalBackendSlotsAreFatalWhereRequired) {
    FakeDevice dev;
    FakeBackend be(dev.get());
    EXPECT_DEATH(dade_backend_graph_plan_create(be.get(), nullptr),
                 assert_re("backend->iface.graph_plan_create != NULL"));
    EXPECT_DEATH(dade_backend_graph_plan_free(be.get(), nullptr), assert_re("backend->iface.graph_plan_free != NULL"));
    EXPECT_DEATH(dade_backend_graph_plan_compute(be.get(), nullptr),
                 assert_re("backend->iface.graph_plan_compute != NULL"));
    // The event is null too, yet the abort names the slot, so the slot is what stops this call.
    // Note that record takes the event first and wait takes the backend first.
    EXPECT_DEATH(dade_backend_event_record(nullptr, be.get()), assert_re("backend->iface.event_record != NULL"));
    EXPECT_DEATH(dade_backend_event_wait(be.get(), nullptr), assert_re("backend->iface.event_wait != NULL"));
    EXPECT_DEATH(dade_backend_event_record(nullptr, nullptr), assert_re("backend"));
    EXPECT_DEATH(dade_backend_buft_name(nullptr), assert_re("buft"));
    EXPECT_DEATH(dade_backend_buffer_get_size(nullptr), assert_re("buffer"));
    EXPECT_DEATH(dade_backend_dev_name(nullptr), assert_re("device"));
    EXPECT_DEATH(dade_backend_reg_name(nullptr), assert_re("reg"));
    EXPECT_DEATH(dade_backend_event_synchronize(nullptr), assert_re("event"));
}

TEST(BackendWrappers, BackendWithoutSynchronize) {
    FakeDevice dev;
    FakeBackend be(dev.get(), /*with_sync=*/false);
    // Without the slot this returns quietly, unlike the plan and event slots above, and a blocking
    // compute simply ends after graph_compute.
    dade_backend_synchronize(be.get());
    EXPECT_EQ(dade_backend_graph_compute(be.get(), nullptr), DADE_STATUS_SUCCESS);
    EXPECT_EQ(be.calls, (std::vector<std::string>{ "graph_compute" }));
}

TEST(BackendWrappers, DeviceWrappers) {
    FakeDevice dev;
    dade_backend_dev_props props;
    // Filled with a non-zero pattern first, so the zeros and nulls found below can only come from
    // the wrapper clearing the record before the device writes to it.
    memset(&props, 0xAB, sizeof(props));
    dade_backend_dev_get_props(dev.get(), &props);
    EXPECT_STREQ(props.name, "FAKEDEV");
    EXPECT_EQ(props.device_id, nullptr);  // not set by the device: zero-filled
    EXPECT_EQ(props.description, nullptr);
    EXPECT_EQ(props.memory_total, 0u);
    EXPECT_TRUE(props.caps.events);
    EXPECT_FALSE(props.caps.async);
    EXPECT_FALSE(props.caps.mapped_weights);

    dev.set_device_id = true;
    dade_backend_dev_get_props(dev.get(), &props);
    EXPECT_STREQ(props.device_id, "fake-0");

    size_t f = 0, t = 0;
    dade_backend_dev_memory(dev.get(), &f, &t);
    EXPECT_EQ(f, 1u);
    EXPECT_EQ(t, 2u);
    EXPECT_EQ(dade_backend_dev_type(dev.get()), DADE_BACKEND_DEVICE_TYPE_ACCEL);
    EXPECT_STREQ(dade_backend_dev_description(dev.get()), "fake device");
    EXPECT_EQ(dade_backend_dev_host_buffer_type(dev.get()), nullptr);
    EXPECT_FALSE(dade_backend_dev_offload_op(dev.get(), nullptr));
    // Null comes back although the device's props report events as supported: the slot decides,
    // not the capability flag.
    EXPECT_EQ(dade_backend_event_new(dev.get()), nullptr);  // no event_new slot
    EXPECT_EQ(dade_backend_dev_backend_reg(dev.get()), nullptr);
}

TEST(BackendWrappers, RegistrationWithoutProcAddress) {
    // Value-initialised, so every slot not assigned below is null, get_proc_address included;
    // looking up a name then gives null.
    dade_backend_reg reg = {};
    reg.api_version = DADE_BACKEND_API_VERSION;
    reg.iface.get_name = [](dade_backend_reg_t) { return "R"; };
    // The cast sets the lambda's return type; with a plain 0 it would return int and not convert
    // to a function pointer returning size_t.
    reg.iface.get_device_count = [](dade_backend_reg_t) { return (size_t) 0; };
    EXPECT_STREQ(dade_backend_reg_name(&reg), "R");
    EXPECT_EQ(dade_backend_reg_dev_count(&reg), 0u);
    EXPECT_EQ(dade_backend_reg_get_proc_address(&reg, "anything"), nullptr);
}

TEST(BackendWrappers, EventsGoThroughTheirDevice) {
    // Static because the slots are plain function pointers: a lambda that captured a local could
    // not be stored in them. It outlives one run of the test, so it is cleared first in case the
    // test is repeated in the same process.
    static std::vector<std::string> calls;
    calls.clear();
    FakeDevice dev;
    dev.dev.iface.event_new = [](dade_backend_dev_t d) {
        calls.push_back("new");
        // The event keeps its device, which is how synchronize and free, given only the event,
        // find the slots to call.
        return new dade_backend_event{ d, nullptr };
    };
    dev.dev.iface.event_free = [](dade_backend_dev_t, dade_backend_event_t e) {
        calls.push_back("free");
        // The slot that frees the event releases the memory taken in event_new, so the test does
        // not delete it again.
        delete e;
    };
    dev.dev.iface.event_synchronize = [](dade_backend_dev_t, dade_backend_event_t) { calls.push_back("sync"); };
    dade_backend_event_t ev = dade_backend_event_new(dev.get());
    ASSERT_NE(ev, nullptr);
    dade_backend_event_synchronize(ev);
    dade_backend_event_free(ev);
    EXPECT_EQ(calls, (std::vector<std::string>{ "new", "sync", "free" }));
}

}  // namespace

}  // namespace test_backend_wrappers
