// Meta device: caching and naming, answers of the device and buffer-type
// interfaces, creation of meta backends and meta buffers, and their failure
// paths.

#include "test_meta_util.h"

#include "dade-alloc.h"

namespace test_meta_device {

using namespace meta_test;

namespace {

// The initializer calls configure_death_tests() while the program's globals are set up, so the
// death tests below start with that configuration in place.
const bool death_ok = backend_test::configure_death_tests();

// Their addresses serve as the callback's user data, and two distinct objects are what give two
// distinct devices below. Static storage keeps the pointers valid for devices that outlive a
// single test.
Plan plan_a;
Plan plan_b;

}  // namespace

// Devices are compared by pointer. Starting from m1, one argument at a time is changed: the member
// order, the user data and finally the callback. Each change has to yield another device, so all
// three belong to the key under which a device is found again.
TEST(MetaDevice, SameArgumentsGiveTheSameDevice) {
    DeviceSet & d = devices();
    std::vector<dade_backend_dev_t> ab = { &d[0].dev, &d[1].dev };
    std::vector<dade_backend_dev_t> ba = { &d[1].dev, &d[0].dev };

    dade_backend_dev_t m1 = dade_backend_meta_device(ab.data(), 2, Plan::callback, &plan_a);
    dade_backend_dev_t m2 = dade_backend_meta_device(ab.data(), 2, Plan::callback, &plan_a);
    EXPECT_EQ(m1, m2);
    EXPECT_NE(m1, dade_backend_meta_device(ba.data(), 2, Plan::callback, &plan_a));
    EXPECT_NE(m1, dade_backend_meta_device(ab.data(), 2, Plan::callback, &plan_b));
    // The lambda captures nothing, so it converts to a plain function pointer. Its address differs
    // from Plan::callback, and that alone must be enough for a new device, whatever states the two
    // functions return.
    auto other_cb = [](const struct dade_tensor *, void *) { return mirrored(); };
    EXPECT_NE(m1, dade_backend_meta_device(ab.data(), 2, other_cb, &plan_a));
    // the same buffer type for the same device
    EXPECT_EQ(dade_backend_dev_buffer_type(m1), dade_backend_dev_buffer_type(m2));
}

// The name is built from the members' names in order, joined by a comma without a space, and the
// description does the same with their descriptions. The buffer type answers with the device's
// name, so a change to the format shows up in both.
TEST(MetaDevice, NamesAndDescriptions) {
    DeviceSet & d = devices();
    std::vector<dade_backend_dev_t> ab = { &d[0].dev, &d[1].dev };
    dade_backend_dev_t m = dade_backend_meta_device(ab.data(), 2, Plan::callback, &plan_a);
    EXPECT_STREQ(dade_backend_dev_name(m), "Meta(D0,D1)");
    EXPECT_STREQ(dade_backend_dev_description(m), "Meta(test device D0,test device D1)");
    EXPECT_EQ(dade_backend_dev_type(m), DADE_BACKEND_DEVICE_TYPE_META);
    EXPECT_EQ(dade_backend_dev_backend_reg(m), nullptr);
    EXPECT_STREQ(dade_backend_buft_name(dade_backend_dev_buffer_type(m)), "Meta(D0,D1)");

    // A null array is accepted together with a count of zero; the list between the parentheses is
    // then empty.
    dade_backend_dev_t empty = dade_backend_meta_device(nullptr, 0, Plan::callback, &plan_a);
    EXPECT_STREQ(dade_backend_dev_name(empty), "Meta()");
}

TEST(MetaDevice, SeventeenDevicesAreRefused) {
    DeviceSet & d = devices();
    // The seventeenth handle repeats the first one. The refusal is expected from the check on the
    // count, as the pattern shows, and the call with 16 leaves the repeated entry out.
    std::vector<dade_backend_dev_t> devs = d.handles(16);
    devs.push_back(&d[0].dev);
    EXPECT_DEATH(dade_backend_meta_device(devs.data(), 17, Plan::callback, &plan_a),
                 assert_re("n_devs <= DADE_BACKEND_META_MAX_DEVICES"));
    // sixteen are fine
    EXPECT_TRUE(dade_backend_dev_is_meta(dade_backend_meta_device(devs.data(), 16, Plan::callback, &plan_a)));
}

// The four predicates take null and answer false, so callers may ask before they know whether an
// object exists. Ordinary CPU objects must be told apart from meta objects as well, since the meta
// functions assert on these answers.
TEST(MetaDevice, Predicates) {
    EXPECT_FALSE(dade_backend_dev_is_meta(nullptr));
    EXPECT_FALSE(dade_backend_buft_is_meta(nullptr));
    EXPECT_FALSE(dade_backend_buffer_is_meta(nullptr));
    EXPECT_FALSE(dade_backend_is_meta(nullptr));
    EXPECT_FALSE(dade_backend_dev_is_meta(&devices()[0].dev));
    EXPECT_FALSE(dade_backend_buft_is_meta(dade_backend_cpu_buffer_type()));
    dade_backend_t cpu = dade_backend_cpu_init();
    EXPECT_FALSE(dade_backend_is_meta(cpu));
    dade_backend_buffer_t buf = dade_backend_alloc_buffer(cpu, 64);
    EXPECT_FALSE(dade_backend_buffer_is_meta(buf));
    dade_backend_buffer_free(buf);
    dade_backend_free(cpu);

    // The same questions with objects that do belong to a meta device: the device, its buffer type
    // and a buffer allocated from that type must all be recognised.
    dade_backend_dev_t m = meta_device(2, &plan_a);
    EXPECT_TRUE(dade_backend_dev_is_meta(m));
    EXPECT_TRUE(dade_backend_buft_is_meta(dade_backend_dev_buffer_type(m)));
    dade_backend_buffer_t mb = dade_backend_buft_alloc_buffer(dade_backend_dev_buffer_type(m), 64);
    EXPECT_TRUE(dade_backend_buffer_is_meta(mb));
    dade_backend_buffer_free(mb);
}

// With no members the folds give their starting values: the memory sums stay 0, while async and
// mapped_weights, which need the agreement of all members, stay true. Host buffers, buffers from
// host pointers and events are not offered at all, and no member can supply a host buffer type.
TEST(MetaDevice, PropsWithoutMembers) {
    dade_backend_dev_t m = dade_backend_meta_device(nullptr, 0, Plan::callback, &plan_b);
    struct dade_backend_dev_props p;
    dade_backend_dev_get_props(m, &p);
    EXPECT_STREQ(p.name, "Meta()");
    EXPECT_EQ(p.memory_free, 0u);
    EXPECT_EQ(p.memory_total, 0u);
    EXPECT_EQ(p.type, DADE_BACKEND_DEVICE_TYPE_META);
    EXPECT_EQ(p.device_id, nullptr);
    EXPECT_TRUE(p.caps.async);
    EXPECT_TRUE(p.caps.mapped_weights);
    EXPECT_FALSE(p.caps.host_buffer);
    EXPECT_FALSE(p.caps.buffer_from_host_ptr);
    EXPECT_FALSE(p.caps.events);
    EXPECT_EQ(dade_backend_dev_host_buffer_type(m), nullptr);
}

TEST(MetaDevice, PropsFoldTheMembers) {
    // A set of its own lets the test change member settings without touching the devices shared
    // through devices().
    DeviceSet set("P", 2);
    set[0].async = true;
    set[1].async = false;
    set[0].mem_free  = 10;
    set[0].mem_total = 20;
    set[1].mem_free  = 5;
    set[1].mem_total = 7;
    std::vector<dade_backend_dev_t> devs = set.handles(2);
    dade_backend_dev_t m = dade_backend_meta_device(devs.data(), 2, Plan::callback, &plan_a);
    struct dade_backend_dev_props p;
    dade_backend_dev_get_props(m, &p);
    // Memory is summed over the members: 10 + 5 = 15 free and 20 + 7 = 27 in total. Capabilities
    // are combined with a logical and, so the second member's missing async switches it off for
    // the whole device.
    EXPECT_EQ(p.memory_free, 15u);
    EXPECT_EQ(p.memory_total, 27u);
    EXPECT_FALSE(p.caps.async);
    EXPECT_TRUE(p.caps.mapped_weights);
    // members report all capabilities; the meta device still offers none of these
    EXPECT_FALSE(p.caps.host_buffer);
    EXPECT_FALSE(p.caps.events);
    // The members change after the meta device was created, and the same handle must report the
    // new values. The properties therefore have to be gathered at each query and not stored at
    // creation.
    set[1].async = true;
    set[0].mapped_weights = false;
    dade_backend_dev_get_props(m, &p);
    EXPECT_TRUE(p.caps.async);
    EXPECT_FALSE(p.caps.mapped_weights);

    size_t f = 0, t = 0;
    dade_backend_dev_memory(m, &f, &t);
    EXPECT_EQ(f, 15u);
    EXPECT_EQ(t, 27u);

    // host buffer type: only when all members have the same one
    EXPECT_EQ(dade_backend_dev_host_buffer_type(m), nullptr);
    // One member with a host buffer type is not enough; the answer stays null until the second
    // names the same type. Pointing the second at its own buffer type afterwards makes the two
    // differ and brings null back.
    set[0].host_buft = dade_backend_cpu_buffer_type();
    EXPECT_EQ(dade_backend_dev_host_buffer_type(m), nullptr);
    set[1].host_buft = dade_backend_cpu_buffer_type();
    EXPECT_EQ(dade_backend_dev_host_buffer_type(m), dade_backend_cpu_buffer_type());
    set[1].host_buft = &set[1].buft;
    EXPECT_EQ(dade_backend_dev_host_buffer_type(m), nullptr);

    // supports_op: every member must agree
    Ctx ctx;
    struct dade_tensor * t0 = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 4);
    EXPECT_TRUE(dade_backend_dev_supports_op(m, t0));
    // One refusing member is enough to refuse the operator for the meta device, even though the
    // other still accepts it.
    set[1].supports = false;
    EXPECT_FALSE(dade_backend_dev_supports_op(m, t0));
}

// Support is decided by the member lists of the two devices: same members, same order, same count.
// m2 differs from m1 in its user data alone and is accepted, although it is another device. The
// reversed list of m3 is refused, and so is the buffer type of a single plain member.
TEST(MetaDevice, SupportsBuftComparesMembersOnly) {
    DeviceSet & d = devices();
    std::vector<dade_backend_dev_t> ab = { &d[0].dev, &d[1].dev };
    std::vector<dade_backend_dev_t> ba = { &d[1].dev, &d[0].dev };
    dade_backend_dev_t m1 = dade_backend_meta_device(ab.data(), 2, Plan::callback, &plan_a);
    dade_backend_dev_t m2 = dade_backend_meta_device(ab.data(), 2, Plan::callback, &plan_b);
    dade_backend_dev_t m3 = dade_backend_meta_device(ba.data(), 2, Plan::callback, &plan_a);
    // The count of 1 cuts the list to its first entry, so m4 shares a prefix with m1 but not the
    // whole list.
    dade_backend_dev_t m4 = dade_backend_meta_device(ab.data(), 1, Plan::callback, &plan_a);
    EXPECT_TRUE(dade_backend_dev_supports_buft(m1, dade_backend_dev_buffer_type(m2)));
    EXPECT_FALSE(dade_backend_dev_supports_buft(m1, dade_backend_dev_buffer_type(m3)));
    EXPECT_FALSE(dade_backend_dev_supports_buft(m1, dade_backend_dev_buffer_type(m4)));
    EXPECT_FALSE(dade_backend_dev_supports_buft(m1, &d[0].buft));
}

// Each limit is folded towards the strictest member. The alignment is the largest, 64 out of 32,
// 64 and 16, which suits the others because both divide it. The maximum size is the smallest,
// 3000; the third member keeps its default here.
TEST(MetaBufferType, FoldsMemberAnswers) {
    DeviceSet set("B", 3);
    set[0].alignment = 32;
    set[1].alignment = 64;
    set[2].alignment = 16;
    set[0].max_size = 5000;
    set[1].max_size = 3000;
    std::vector<dade_backend_dev_t> devs = set.handles(3);
    dade_backend_dev_t m = dade_backend_meta_device(devs.data(), 3, Plan::callback, &plan_a);
    dade_backend_buffer_type_t buft = dade_backend_dev_buffer_type(m);
    EXPECT_EQ(dade_backend_buft_get_alignment(buft), 64u);
    EXPECT_EQ(dade_backend_buft_get_max_size(buft), 3000u);
    EXPECT_EQ(dade_backend_buft_get_device(buft), m);
    // meta tensors have no host addresses, whatever the members are
    EXPECT_FALSE(dade_backend_buft_is_host(buft));

    Ctx ctx;
    // 10 x 3 floats of 4 bytes make 120 bytes. The tensor is not placed in a buffer for this
    // question.
    struct dade_tensor * t = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 10, 3);
    EXPECT_EQ(dade_backend_buft_get_alloc_size(buft, t), 120u);
}

// Taking the largest alignment works when each smaller one divides it. Here 64 % 48 leaves 16, so
// an address aligned to 64 need not be aligned to 48, and the query aborts. Creating the device
// with such members passes; the check sits in the alignment query.
TEST(MetaBufferType, AlignmentsMustDivideTheLargest) {
    DeviceSet set("A", 2);
    set[0].alignment = 64;
    set[1].alignment = 48;
    std::vector<dade_backend_dev_t> devs = set.handles(2);
    dade_backend_dev_t m = dade_backend_meta_device(devs.data(), 2, Plan::callback, &plan_a);
    EXPECT_DEATH(dade_backend_buft_get_alignment(dade_backend_dev_buffer_type(m)),
                 assert_re("max_alignment % alignment == 0"));
}

TEST(MetaBufferType, PlainAllocationReservesTheWholeSizeEverywhere) {
    DeviceSet set("S", 2);
    // The second member makes its buffers 24 bytes larger than asked, which lets the checks below
    // tell the requested size from the size obtained.
    set[1].alloc_extra = 24;
    std::vector<dade_backend_dev_t> devs = set.handles(2);
    dade_backend_dev_t m = dade_backend_meta_device(devs.data(), 2, Plan::callback, &plan_a);
    dade_backend_buffer_t buf = dade_backend_buft_alloc_buffer(dade_backend_dev_buffer_type(m), 1000);
    ASSERT_NE(buf, nullptr);
    dade_backend_meta_buffer_context * ctx = buf_ctx(buf);
    ASSERT_EQ(ctx->bufs.size(), 2u);
    // Each member gets the full 1000 bytes, since without tensors there is no split to divide them
    // by. The second comes out at 1024, and the meta buffer reports the largest member size, not
    // the sum of 2024.
    EXPECT_EQ(dade_backend_buffer_get_size(ctx->bufs[0]), 1000u);
    EXPECT_EQ(dade_backend_buffer_get_size(ctx->bufs[1]), 1024u);
    EXPECT_EQ(dade_backend_buffer_get_size(buf), 1024u);
    // The base is the fixed value 2^60 and not the address of a member's memory. Data is reached
    // through the member buffers, as the clear check further down does.
    EXPECT_EQ((uintptr_t) dade_backend_buffer_get_base(buf), (uintptr_t) 1 << 60);
    EXPECT_TRUE(ctx->containers[0].stores.empty());

    // the per-device stores start small and grow when more tensors come
    const size_t first = dade_get_mem_size(ctx->containers[1].first_arena(0));
    // The bound allows the headers of 256 tensors plus 64 bytes of slack.
    EXPECT_LE(first, 256 * dade_tensor_overhead() + 64);

    // usage reaches the member buffers
    dade_backend_buffer_set_usage(buf, DADE_BACKEND_BUFFER_USAGE_WEIGHTS);
    EXPECT_EQ(dade_backend_buffer_get_usage(ctx->bufs[0]), DADE_BACKEND_BUFFER_USAGE_WEIGHTS);
    EXPECT_EQ(dade_backend_buffer_get_usage(ctx->bufs[1]), DADE_BACKEND_BUFFER_USAGE_WEIGHTS);

    // clear reaches every member buffer
    dade_backend_buffer_clear(buf, 0x5a);
    for (int j = 0; j < 2; j++) {
        // The member buffers have readable host memory here, so the bytes are checked directly.
        // Indexes 0 and 999 are the two ends of the requested 1000 bytes.
        const uint8_t * p = (const uint8_t *) dade_backend_buffer_get_base(ctx->bufs[j]);
        EXPECT_EQ(p[0], 0x5a);
        EXPECT_EQ(p[999], 0x5a);
    }
    EXPECT_EQ(set[0].live_buffers, 1);
    // Freeing the meta buffer releases the member buffers it owns; the counters of both devices
    // must return to zero.
    dade_backend_buffer_free(buf);
    EXPECT_EQ(set[0].live_buffers, 0);
    EXPECT_EQ(set[1].live_buffers, 0);
}

// The third member fails after the first two have succeeded. One allocation counted with no live
// buffer left shows that their buffers were made and then released; a live count of zero alone
// would also fit members that were never asked.
TEST(MetaBufferType, FailedMemberAllocationReleasesTheOthers) {
    DeviceSet set("F", 3);
    set[2].fail_all_alloc = true;
    std::vector<dade_backend_dev_t> devs = set.handles(3);
    dade_backend_dev_t m = dade_backend_meta_device(devs.data(), 3, Plan::callback, &plan_a);
    LogCapture log;
    EXPECT_EQ(dade_backend_buft_alloc_buffer(dade_backend_dev_buffer_type(m), 512), nullptr);
    EXPECT_EQ(set[0].live_buffers, 0);
    EXPECT_EQ(set[1].live_buffers, 0);
    EXPECT_EQ(set[0].n_allocs, 1);
    EXPECT_EQ(set[1].n_allocs, 1);
}

TEST(MetaBufferType, FailedBatchedAllocationLeavesTensorsUnplaced) {
    DeviceSet set("G", 2);
    std::vector<dade_backend_dev_t> devs = set.handles(2);
    // The device keeps a pointer to this plan, so the plan has to stay alive for as long as states
    // are asked for through m.
    Plan plan;
    plan.states["w"] = split(1, { 2, 2 });
    dade_backend_dev_t m = dade_backend_meta_device(devs.data(), 2, Plan::callback, &plan);
    Ctx ctx;
    // The name is the key into plan.states, so w must carry it before the allocation asks for its
    // state.
    struct dade_tensor * w = dade_set_name(dade_new_tensor_2d(ctx, DADE_TYPE_F32, 8, 4), "w");
    struct dade_tensor * v = dade_set_name(dade_new_tensor_1d(ctx, DADE_TYPE_F32, 8), "v");
    set[1].fail_all_alloc = true;
    LogCapture log;
    EXPECT_EQ(dade_backend_alloc_ctx_tensors_from_buft(ctx, dade_backend_dev_buffer_type(m)), nullptr);
    // A failed allocation must hand the tensors back without a buffer or a data pointer. The
    // second attempt starts from exactly these tensors, and leftovers would point into buffers
    // that are gone.
    EXPECT_EQ(w->buffer, nullptr);
    EXPECT_EQ(w->data, nullptr);
    EXPECT_EQ(v->buffer, nullptr);
    EXPECT_EQ(set[0].live_buffers, 0);

    // the same tensors place fine once the device recovers
    set[1].fail_all_alloc = false;
    dade_backend_buffer_t buf = dade_backend_alloc_ctx_tensors_from_buft(ctx, dade_backend_dev_buffer_type(m));
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(set[0].live_buffers, 1);
    EXPECT_EQ(set[1].live_buffers, 1);
    dade_backend_buffer_free(buf);
    EXPECT_EQ(set[0].live_buffers, 0);
}

TEST(MetaBufferType, BatchedAllocationGivesEmptyDevicesAnEmptyBuffer) {
    DeviceSet & d = devices();
    Plan plan;
    // Device 0 takes all four rows and device 1 none. The extents still add up to the full
    // dimension, so this is a valid split.
    plan.states["w"] = split(1, { 4, 0 });
    dade_backend_dev_t m = meta_device(2, &plan);
    Ctx ctx;
    struct dade_tensor * w = dade_set_name(dade_new_tensor_2d(ctx, DADE_TYPE_F32, 8, 4), "w");
    // The device set is shared with other tests, so live buffers are counted relative to this
    // starting value.
    const int live0 = d[0].live_buffers;
    dade_backend_buffer_t buf = dade_backend_alloc_ctx_tensors_from_buft(ctx, dade_backend_dev_buffer_type(m));
    ASSERT_NE(buf, nullptr);
    dade_backend_meta_buffer_context * bctx = buf_ctx(buf);
    // The 8 x 4 floats take 128 bytes, all of them on device 0. Device 1 gets a buffer object of
    // size 0 and not a null entry, so the list keeps one buffer per member.
    EXPECT_EQ(dade_backend_buffer_get_size(bctx->bufs[0]), 128u);
    EXPECT_EQ(dade_backend_buffer_get_size(bctx->bufs[1]), 0u);
    EXPECT_EQ(dade_backend_buffer_get_size(buf), 128u);
    EXPECT_EQ(w->buffer, buf);
    // The tensor's data is a fixed marker value too, 2^61, and lies apart from the 2^60 that a
    // plain allocation reports as its base.
    EXPECT_EQ((uintptr_t) w->data, (uintptr_t) 1 << 61);
    // A device without a share still has its own tensor, attached to its empty buffer and with
    // zero rows. Code that walks over the devices can therefore handle it like the others.
    struct dade_tensor * w1 = dade_backend_meta_buffer_simple_tensor(w, 1);
    EXPECT_EQ(w1->buffer, bctx->bufs[1]);
    EXPECT_EQ(w1->ne[1], 0);
    EXPECT_EQ(d[0].live_buffers, live0 + 1);
    dade_backend_buffer_free(buf);
    EXPECT_EQ(d[0].live_buffers, live0);
}

// ---------------------------------------------------------------------------
// Meta backend creation
// ---------------------------------------------------------------------------

TEST(MetaBackend, OneBackendPerMember) {
    // One set of 16 devices serves all rounds; each round builds its meta device from the first n
    // of them.
    DeviceSet set("K", 16);
    for (size_t n : { 1u, 2u, 3u, 4u, 16u }) {
        // The lookups are recorded in the registry shared by the set, so they are cleared to count
        // those of this round alone.
        set.reg.lookups.clear();
        std::vector<dade_backend_dev_t> devs = set.handles(n);
        dade_backend_dev_t m = dade_backend_meta_device(devs.data(), n, Plan::callback, &plan_a);
        dade_backend_t b = dade_backend_dev_init(m, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_TRUE(dade_backend_is_meta(b));
        EXPECT_EQ(dade_backend_get_device(b), m);
        EXPECT_EQ(dade_backend_meta_n_backends(b), n);
        for (size_t j = 0; j < n; j++) {
            EXPECT_EQ(dade_backend_get_device(dade_backend_meta_simple_backend(b, j)), &set[j].dev);
            EXPECT_EQ(set[j].live_backends, 1);
        }
        // The count is the base-2 logarithm of n, rounded up: none for a single member, 1 for two,
        // 2 for three or four, and 4 for sixteen. The list in the first member's configuration
        // must have the same length.
        const size_t expect_bufs = n == 1 ? 0 : n == 2 ? 1 : n <= 4 ? 2 : 4;
        EXPECT_EQ(backend_ctx(b)->n_reduce_bufs, expect_bufs);
        EXPECT_EQ(backend_ctx(b)->backend_configs[0].reduce_bufs.size(), expect_bufs);
        // A single member has nobody to communicate with, so no function is looked up. With more
        // members there must be exactly one lookup for the whole meta backend, not one per member.
        if (n == 1) {
            EXPECT_TRUE(set.reg.lookups.empty());
        } else {
            ASSERT_EQ(set.reg.lookups.size(), 1u);
            EXPECT_EQ(set.reg.lookups[0], "dade_backend_comm_init");
        }
        static const uint8_t guid[16] = { 0xf1, 0x0e, 0x34, 0xcf, 0x9c, 0x6f, 0x43, 0xcb,
                                          0x96, 0x92, 0xbe, 0x8e, 0xbb, 0x71, 0x3f, 0xda };
        // The identifier must be the same 16 bytes for every member count, so it is compared
        // inside the loop.
        EXPECT_EQ(memcmp(*dade_backend_guid(b), guid, 16), 0);
        if (n == 2) {
            EXPECT_STREQ(dade_backend_name(b), "Meta(K0,K1)");
        }
        // Freeing the meta backend must free its members as well. The next round relies on it,
        // since it expects exactly one live backend on each device it uses.
        dade_backend_free(b);
        for (size_t j = 0; j < n; j++) {
            EXPECT_EQ(set[j].live_backends, 0);
        }
    }
}

// The first two members start before the third fails, so their backends have to be released again.
// The same device handle must then succeed once the member recovers: a failed attempt may not
// leave a lasting mark on the device.
TEST(MetaBackend, FailingMemberLeavesNothingBehind) {
    DeviceSet set("I", 3);
    set[2].fail_init = true;
    std::vector<dade_backend_dev_t> devs = set.handles(3);
    dade_backend_dev_t m = dade_backend_meta_device(devs.data(), 3, Plan::callback, &plan_a);
    LogCapture log;
    EXPECT_EQ(dade_backend_dev_init(m, nullptr), nullptr);
    EXPECT_EQ(set[0].live_backends, 0);
    EXPECT_EQ(set[1].live_backends, 0);
    set[2].fail_init = false;
    dade_backend_t b = dade_backend_dev_init(m, nullptr);
    ASSERT_NE(b, nullptr);
    dade_backend_free(b);
}

// The accessors assert on a foreign object and do not return an error value. The patterns name the
// checked expression, so a crash for another reason would not pass. The death statements run in a
// child process, so the CPU objects here remain intact and are freed below.
TEST(MetaBackend, WrongObjectsAreRefused) {
    dade_backend_t cpu = dade_backend_cpu_init();
    EXPECT_DEATH(dade_backend_meta_n_backends(cpu), assert_re("dade_backend_is_meta(meta_backend)"));
    EXPECT_DEATH(dade_backend_meta_simple_backend(cpu, 0), assert_re("dade_backend_is_meta(meta_backend)"));
    dade_backend_buffer_t buf = dade_backend_alloc_buffer(cpu, 64);
    EXPECT_DEATH(dade_backend_meta_buffer_set_usage(buf, DADE_BACKEND_BUFFER_USAGE_WEIGHTS),
                 assert_re("dade_backend_buffer_is_meta(buffer)"));
    dade_backend_buffer_free(buf);
    dade_backend_free(cpu);
}

}  // namespace test_meta_device
