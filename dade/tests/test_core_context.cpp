// Context arenas and tensor records: sizes and layout of objects, tensor
// creation, views, naming, enumeration and the aborts of misuse.

#include "test_core_util.h"

#include <string>
#include <vector>

namespace test_core_context {

// Characters a tensor name keeps (its field holds one more, the
// terminator); a worker's build may have a wider field
// (DADE_TEST_NAME_CHARS).
#if defined(DADE_TEST_NAME_CHARS)
#define CORE_CONTEXT_NAME_CHARS DADE_TEST_NAME_CHARS
#else
// Every expected string in the naming tests is built from this count, so it must stay one below
// DADE_MAX_NAME. With the default of 63 the field is 64 bytes, and RecordSizes checks that
// relation first hand.
#define CORE_CONTEXT_NAME_CHARS 63
#endif

using namespace core_test;

// The initializer runs during static initialization, so the death-test settings are in place
// before main starts a test. The stored bool only exists to give the call somewhere to happen.
static const bool g_death_config = configure_death_tests();

namespace {

// Turns an arena pointer into a byte offset from the arena start, which lets layout tests compare
// against sums of record sizes instead of absolute addresses. The pointer must lie inside the
// arena of the same context.
size_t offset_in(dade_context * ctx, const void * p) {
    return (size_t) ((const char *) p - (const char *) dade_get_mem_buffer(ctx));
}

// Gives access to the buffer argument and leaves freeing to the caller. Its uses here sit inside
// death statements, where the process ends before any cleanup would matter.
dade_context * init_context(size_t mem_size, void * buffer) {
    dade_init_params params = { mem_size, buffer, false };
    return dade_init(params);
}

} // namespace

// Object headers, tensor records and data follow one another in the arena without padding. Each
// record size must therefore be a multiple of DADE_MEM_ALIGN, otherwise whatever comes next would
// start misaligned.
TEST(CoreContext, RecordSizes) {
    EXPECT_EQ(DADE_OBJECT_SIZE % DADE_MEM_ALIGN, 0u);
    EXPECT_EQ(DADE_TENSOR_SIZE % DADE_MEM_ALIGN, 0u);
    EXPECT_EQ(dade_tensor_overhead(), DADE_OBJECT_SIZE + DADE_TENSOR_SIZE);
    // DADE_MAX_OP_PARAMS is a byte count, not an element count, which is why other code divides it
    // by 4 to walk the slots.
    EXPECT_EQ(sizeof(dade_tensor::op_params), (size_t) DADE_MAX_OP_PARAMS);
    EXPECT_EQ(sizeof(dade_tensor::name), (size_t) DADE_MAX_NAME);
    EXPECT_EQ(DADE_MAX_NAME, CORE_CONTEXT_NAME_CHARS + 1);
}

// An arena allocated by the library is rounded up to a multiple of 16, so 1000 becomes 1008, and a
// request of 0 still yields 16 bytes. A caller's buffer keeps its exact size, because rounding
// 1000 up would claim 8 bytes past its end.
TEST(CoreContext, ArenaSizes) {
    struct Case { size_t requested; bool caller_buffer; size_t expected; };
    const Case cases[] = {
        { 0,    false, 16 },
        { 1,    false, 16 },
        { 1000, false, 1008 },
        { 1024, false, 1024 },
        { 1000, true,  1000 },
    };
    // The alignas is required: a caller's buffer is used where it stands, and dade_init aborts
    // when it is not aligned. Static storage also means dade_free must leave this memory alone.
    alignas(16) static unsigned char buffer[1000];
    for (const Case & c : cases) {
        dade_init_params params = { c.requested, c.caller_buffer ? buffer : nullptr, false };
        dade_context * ctx = dade_init(params);
        EXPECT_EQ(dade_get_mem_size(ctx), c.expected) << c.requested;
        EXPECT_EQ(dade_used_mem(ctx), 0u);
        if (c.caller_buffer) {
            EXPECT_EQ(dade_get_mem_buffer(ctx), (void *) buffer);
        }
        EXPECT_EQ((uintptr_t) dade_get_mem_buffer(ctx) % DADE_MEM_ALIGN, 0u);
        dade_free(ctx);
    }
    // Both calls accept a null context and do nothing, so cleanup code needs no check of its own.
    dade_free(nullptr);
    dade_reset(nullptr);
}

// A request of 0 gives a 16 byte arena, too small for even the header and record of a one-element
// tensor. The warning is logged first and the assertion on the missing object follows, so the
// pattern expects both in that order.
TEST(CoreContextDeathTest, TinyArenaHoldsNoTensor) {
    EXPECT_DEATH(
        {
            dade_context * ctx = init_context(0, nullptr);
            dade_new_tensor_1d(ctx, DADE_TYPE_F32, 1);
        },
        re_literal("dade_new_object: not enough space in the context's memory pool (needed ") + "[0-9]+" +
            re_literal(", available 16)") + "\n.*" + core_assert_re("obj_new"));
}

TEST(CoreContextDeathTest, MisalignedCallerBufferAborts) {
    alignas(16) static unsigned char buffer[256];
    // The array is aligned to 16, so adding 8 guarantees a misaligned start, while 8 + 200 bytes
    // still fit in the 256 available.
    EXPECT_DEATH(init_context(200, buffer + 8),
        core_assert_re("((uintptr_t) (ctx->mem_buffer))%DADE_MEM_ALIGN == 0"));
}

TEST(CoreContext, TensorLayoutInTheArena) {
    Ctx ctx(1 << 16);
    dade_tensor * t = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 3);
    // first header at offset 0, the record right behind it, the data behind the record
    EXPECT_EQ(offset_in(ctx, t), DADE_OBJECT_SIZE);
    // Data begins directly after the record, so t + 1 is its address. This holds for a tensor that
    // owns its data in the arena, not for views or records created without data.
    EXPECT_EQ(t->data, (void *) (t + 1));
    EXPECT_EQ((uintptr_t) t->data % DADE_MEM_ALIGN, 0u);
    EXPECT_EQ(dade_used_mem(ctx), dade_tensor_overhead() + 16); // 12 data bytes rounded up

    dade_tensor * u = dade_new_tensor_2d(ctx, DADE_TYPE_F16, 5, 3);
    // The second header starts after the first tensor's padded data: 3 floats take 12 bytes and
    // occupy 16. The second tensor holds 5 * 3 half floats, 30 bytes, and occupies 32, which gives
    // the total on the next line.
    EXPECT_EQ(offset_in(ctx, u), dade_tensor_overhead() + 16 + DADE_OBJECT_SIZE);
    EXPECT_EQ(dade_used_mem(ctx), 2 * dade_tensor_overhead() + 16 + 32);

    // a fresh record: no operator, sources, flags, buffer or name
    EXPECT_EQ(u->op, DADE_OP_NONE);
    EXPECT_EQ(u->flags, 0);
    EXPECT_EQ(u->buffer, nullptr);
    EXPECT_EQ(u->view_src, nullptr);
    EXPECT_EQ(u->view_offs, 0u);
    EXPECT_EQ(u->extra, nullptr);
    EXPECT_STREQ(u->name, "");
    for (int i = 0; i < DADE_MAX_SRC; i++) {
        EXPECT_EQ(u->src[i], nullptr);
    }
    // The field is measured in bytes, so it is walked in four-byte slots.
    for (int i = 0; i < DADE_MAX_OP_PARAMS / 4; i++) {
        EXPECT_EQ(u->op_params[i], 0);
    }
}

TEST(CoreContext, RecordsOnlyModeReservesNoData) {
    Ctx ctx(1 << 16, true);
    EXPECT_TRUE(dade_get_no_alloc(ctx));
    const size_t before = dade_used_mem(ctx);
    // The data would need 4096 * 4096 * 4 bytes, 64 MiB, against an arena of 64 KiB. Creation
    // succeeds because only the header and record are placed.
    dade_tensor * t = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 4096, 4096);
    EXPECT_EQ(t->data, nullptr);
    EXPECT_EQ(dade_used_mem(ctx) - before, dade_tensor_overhead());

    // the mode only affects tensors created afterwards
    dade_set_no_alloc(ctx, false);
    dade_tensor * u = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 4);
    EXPECT_NE(u->data, nullptr);
    EXPECT_EQ(t->data, nullptr);
}

// nb[0] is the byte size of one block, nb[1] is nb[0] times the blocks in a row, and each later
// stride multiplies the previous one by the previous extent. For Q4_0, a block of 32 elements
// takes 18 bytes, so 64 elements give 18 * 2 = 36 and two rows give 72. Extents not supplied
// become 1, so their strides repeat the last product.
TEST(CoreContext, ContiguousStrides) {
    Ctx ctx(1 << 16, true);
    struct Case { dade_type type; std::vector<int64_t> ne; size_t nb[4]; };
    const Case cases[] = {
        { DADE_TYPE_Q4_0, { 64, 2 },        { 18, 36, 72, 72 } },
        { DADE_TYPE_F32,  { 4, 3 },         { 4, 16, 48, 48 } },
        { DADE_TYPE_F16,  { 3, 2, 5, 7 },   { 2, 6, 12, 60 } },
        { DADE_TYPE_Q6_K, { 512, 3, 2 },    { 210, 420, 1260, 2520 } },
        { DADE_TYPE_I64,  { 1 },            { 8, 8, 8, 8 } },
    };
    for (const Case & c : cases) {
        dade_tensor * t = dade_new_tensor(ctx, c.type, (int) c.ne.size(), c.ne.data());
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(t->nb[i], c.nb[i]) << dade_type_name(c.type) << " dim " << i;
            EXPECT_EQ(t->ne[i], i < (int) c.ne.size() ? c.ne[i] : 1);
        }
    }
}

// A view of a view is flattened when it is created: the source becomes the tensor that owns the
// data and the offsets add up, here 40 + 24 = 64. Code that follows view_src therefore needs one
// step, not a loop.
TEST(CoreContext, ViewOfAViewPointsAtTheOwner) {
    Ctx ctx(1 << 16);
    dade_tensor * base = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 64);
    const int64_t ne1[1] = { 32 };
    dade_tensor * v1 = dade_new_tensor_impl(ctx, DADE_TYPE_F32, 1, ne1, nullptr, base, 40);
    const int64_t ne2[1] = { 8 };
    dade_tensor * v2 = dade_new_tensor_impl(ctx, DADE_TYPE_F32, 1, ne2, nullptr, v1, 24);

    EXPECT_EQ(v1->view_src, base);
    EXPECT_EQ(v1->view_offs, 40u);
    EXPECT_EQ(v2->view_src, base);
    EXPECT_EQ(v2->view_offs, 64u);
    EXPECT_EQ(v2->data, (char *) base->data + 64);
    EXPECT_TRUE(dade_is_view(v2));
    EXPECT_FALSE(dade_is_view(base));
    // a view reserves no data
    EXPECT_EQ(dade_used_mem(ctx), 3 * dade_tensor_overhead() + 256);
}

// A view takes its data pointer from its source, so a source without data must give null rather
// than null plus an offset. The link to the source is still recorded.
TEST(CoreContext, ViewOfARecordWithoutDataHasNoData) {
    Ctx ctx(1 << 16, true);
    dade_tensor * base = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 64);
    dade_tensor * v = dade_view_tensor(ctx, base);
    EXPECT_EQ(v->data, nullptr);
    EXPECT_EQ(v->view_src, base);
}

// The source holds 16 * 4 = 64 bytes. A view of 8 floats at offset 36 would end at 68, so creation
// aborts.
TEST(CoreContextDeathTest, ViewBeyondItsSourceAborts) {
    EXPECT_DEATH(
        {
            Ctx ctx(1 << 16);
            dade_tensor * base = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 16);
            const int64_t ne[1] = { 8 };
            dade_new_tensor_impl(ctx, DADE_TYPE_F32, 1, ne, nullptr, base, 36);
        },
        core_assert_re("view_src == NULL || view_size == 0 || view_size + view_offs <= dade_nbytes(view_src)"));
}

// The bound is inclusive: 32 bytes at offset 32 end exactly at byte 64, the size of the source.
TEST(CoreContext, ViewEndingAtTheSourceEndIsAccepted) {
    Ctx ctx(1 << 16);
    dade_tensor * base = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 16);
    const int64_t ne[1] = { 8 };
    dade_tensor * v = dade_new_tensor_impl(ctx, DADE_TYPE_F32, 1, ne, nullptr, base, 32);
    EXPECT_EQ(v->data, (char *) base->data + 32);
    // an empty view is not bounded
    const int64_t ne0[1] = { 0 };
    // Zero elements make view_size 0, so the view may start at byte 64, just past the last byte of
    // the source.
    dade_tensor * e = dade_new_tensor_impl(ctx, DADE_TYPE_F32, 1, ne0, nullptr, base, 64);
    EXPECT_EQ(e->view_offs, 64u);
}

TEST(CoreContext, ViewTensorCopiesShapeStridesAndNamesIt) {
    Ctx ctx(1 << 16);
    dade_tensor * a = dade_new_tensor_3d(ctx, DADE_TYPE_F16, 4, 3, 2);
    dade_set_name(a, "weights");
    dade_tensor * v = dade_view_tensor(ctx, a);
    EXPECT_STREQ(v->name, "weights (view)");
    EXPECT_TRUE(dade_are_same_shape(a, v));
    EXPECT_TRUE(dade_are_same_stride(a, v));
    EXPECT_EQ(v->data, a->data);
    EXPECT_EQ(v->type, a->type);

    // the name of a view is cut like every other name
    dade_set_name(a, std::string(CORE_CONTEXT_NAME_CHARS, 'n').c_str());
    dade_tensor * w = dade_view_tensor(ctx, a);
    EXPECT_EQ(std::string(w->name), std::string(CORE_CONTEXT_NAME_CHARS, 'n'));
}

// Contrasts three ways to duplicate. dade_dup_tensor makes an unrelated tensor of the same shape,
// dade_dup makes an operator node whose result has its own data, and dade_dup_inplace makes an
// operator node whose result is a view of the source.
TEST(CoreContext, DupAndDupInplace) {
    Ctx ctx(1 << 16);
    dade_tensor * a = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 4, 3);
    dade_set_name(a, "a");
    // Name and flags are set beforehand so that the checks below can tell a fresh record from one
    // that inherited them.
    a->flags = DADE_TENSOR_FLAG_PARAM;

    dade_tensor * d = dade_dup_tensor(ctx, a);
    EXPECT_EQ(d->op, DADE_OP_NONE);
    EXPECT_TRUE(dade_are_same_shape(a, d));
    EXPECT_NE(d->data, a->data);
    EXPECT_EQ(d->flags, 0);
    EXPECT_STREQ(d->name, "");

    dade_tensor * n = dade_dup(ctx, a);
    EXPECT_EQ(n->op, DADE_OP_DUP);
    EXPECT_EQ(n->src[0], a);
    EXPECT_EQ(n->view_src, nullptr);
    EXPECT_NE(n->data, a->data);

    dade_tensor * i = dade_dup_inplace(ctx, a);
    EXPECT_EQ(i->op, DADE_OP_DUP);
    EXPECT_EQ(i->src[0], a);
    EXPECT_EQ(i->view_src, a);
    // The result shares the source's memory, so evaluating such a node writes where the source
    // lives.
    EXPECT_EQ(i->data, a->data);
    EXPECT_STREQ(i->name, "a (view)");
}

TEST(CoreContext, Naming) {
    Ctx ctx(1 << 16, true);
    dade_tensor * t = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 1);
    // With the default of 63 this is 100 characters, well past the field, so both the plain and
    // the formatting setter have to cut it and still leave a terminator.
    const std::string longer(CORE_CONTEXT_NAME_CHARS + 37, 'x');
    EXPECT_EQ(dade_set_name(t, longer.c_str()), t);
    EXPECT_EQ(std::string(dade_get_name(t)), std::string(CORE_CONTEXT_NAME_CHARS, 'x'));

    EXPECT_EQ(dade_format_name(t, "blk.%d.%s", 12, "attn"), t);
    EXPECT_STREQ(t->name, "blk.12.attn");
    dade_format_name(t, "%s-%s", longer.c_str(), "tail");
    EXPECT_EQ(std::string(t->name), std::string(CORE_CONTEXT_NAME_CHARS, 'x'));
    // formatting from the tensor's own name
    dade_set_name(t, "base");
    // The argument points into the very field being written. The old text has to be read
    // completely before it is overwritten, or "base" would be lost or garbled.
    dade_format_name(t, "%s (cont)", t->name);
    EXPECT_STREQ(t->name, "base (cont)");
}

// Tensors, a work buffer and a graph are mixed in one arena, so lookup and enumeration have to
// step over objects that are not tensors.
TEST(CoreContext, LookupAndEnumeration) {
    Ctx ctx(1 << 16);
    dade_tensor * a = dade_set_name(dade_new_tensor_1d(ctx, DADE_TYPE_F32, 4), "same");
    void * buf = dade_new_buffer(ctx, 100);
    struct dade_cgraph * g = dade_new_graph_custom(ctx, 4, false);
    dade_tensor * b = dade_set_name(dade_new_tensor_1d(ctx, DADE_TYPE_F32, 8), "same");
    dade_tensor * c = dade_set_name(dade_new_tensor_1d(ctx, DADE_TYPE_F32, 2), "other");
    ASSERT_NE(buf, nullptr);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ((uintptr_t) buf % DADE_MEM_ALIGN, 0u);

    // Names need not be unique; the search runs in creation order and returns the first match, so
    // the second "same" is reachable by enumeration only. A prefix such as "sam" does not match.
    EXPECT_EQ(dade_get_tensor(ctx, "same"), a);
    EXPECT_EQ(dade_get_tensor(ctx, "other"), c);
    EXPECT_EQ(dade_get_tensor(ctx, "sam"), nullptr);

    // graph and work-buffer objects are skipped
    std::vector<dade_tensor *> seen;
    for (dade_tensor * t = dade_get_first_tensor(ctx); t; t = dade_get_next_tensor(ctx, t)) {
        seen.push_back(t);
    }
    EXPECT_EQ(seen, (std::vector<dade_tensor *>{ a, b, c }));
    // The largest data size belongs to b: 8 floats, 32 bytes. An empty context reports 0.
    EXPECT_EQ(dade_get_max_tensor_size(ctx), 32u);

    Ctx empty(1024);
    EXPECT_EQ(dade_get_first_tensor(empty), nullptr);
    EXPECT_EQ(dade_get_max_tensor_size(empty), 0u);
}

TEST(CoreContext, ResetReusesTheArenaFromTheStart) {
    Ctx ctx(1 << 16);
    dade_tensor * first = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 10);
    dade_new_tensor_1d(ctx, DADE_TYPE_F32, 10);
    EXPECT_GT(dade_used_mem(ctx), 0u);
    dade_reset(ctx);
    EXPECT_EQ(dade_used_mem(ctx), 0u);
    EXPECT_EQ(dade_get_first_tensor(ctx), nullptr);
    dade_tensor * again = dade_new_tensor_1d(ctx, DADE_TYPE_F16, 3);
    // The first record lands at the same offset whatever the tensor's type or length, so the
    // address repeats. Pointers obtained before a reset therefore alias new records and must no
    // longer be used.
    EXPECT_EQ(again, first);
    // The counter restarts too; without that it would read 3 here.
    EXPECT_EQ(ctx.ctx->n_objects, 1);
}

// Walks the object list and predicts each header from the object before it. An object's offs names
// its payload, just behind its header, and offs + size is where the next header begins. Sizes are
// stored rounded up, so the 5 byte buffer counts as 16.
TEST(CoreContext, ObjectHeadersChainWithoutGaps) {
    Ctx ctx(1 << 16);
    dade_new_tensor_1d(ctx, DADE_TYPE_F32, 3);
    dade_new_buffer(ctx, 5);
    dade_new_graph_custom(ctx, 2, true);
    size_t expected_header = 0;
    int count = 0;
    for (dade_object * obj = ctx.ctx->objects_begin; obj; obj = obj->next) {
        EXPECT_EQ(offset_in(ctx, obj), expected_header);
        EXPECT_EQ(obj->offs, expected_header + DADE_OBJECT_SIZE);
        EXPECT_EQ(obj->size % DADE_MEM_ALIGN, 0u);
        expected_header = obj->offs + obj->size;
        count++;
    }
    EXPECT_EQ(count, 3);
    EXPECT_EQ(ctx.ctx->objects_end->type, DADE_OBJECT_TYPE_GRAPH);
    // Used memory is derived from the end of the last object, so it matches the position where the
    // next header would go.
    EXPECT_EQ(dade_used_mem(ctx), expected_header);
    EXPECT_EQ(ctx.ctx->n_objects, 1); // only tensors are counted
}

TEST(CoreContext, NewObjectRefusesWhatDoesNotFit) {
    Ctx ctx(1024);
    LogCapture cap;
    // One byte more than fits: the payload is rounded up to the next 16 before the header is
    // added, so the request needs 1040 bytes. Failure here is a warning and a null return, and the
    // arena stays usable, as the exact fit below shows.
    EXPECT_EQ(dade_new_object(ctx, DADE_OBJECT_TYPE_WORK_BUFFER, 1024 - DADE_OBJECT_SIZE + 1), nullptr);
    ASSERT_EQ(cap.lines.size(), 1u);
    EXPECT_EQ(cap.lines[0].first, DADE_LOG_LEVEL_WARN);
    EXPECT_EQ(cap.lines[0].second,
              "dade_new_object: not enough space in the context's memory pool (needed 1040, available 1024)\n");
    EXPECT_NE(dade_new_object(ctx, DADE_OBJECT_TYPE_WORK_BUFFER, 1024 - DADE_OBJECT_SIZE), nullptr);
    EXPECT_EQ(dade_used_mem(ctx), 1024u);

    // arithmetic overflow is reported, not wrapped
    cap.lines.clear();
    // SIZE_MAX - 16 is small enough to be rounded, to SIZE_MAX - 15. Adding it to the 1024 bytes
    // in use would wrap, so the first of two overflow checks reports it.
    EXPECT_EQ(dade_new_object(ctx, DADE_OBJECT_TYPE_WORK_BUFFER, SIZE_MAX - 16), nullptr);
    ASSERT_EQ(cap.lines.size(), 1u);
    EXPECT_EQ(cap.lines[0].second.rfind("dade_new_object: overflow detected in cur_end (1024) + size_needed (", 0), 0u)
        << cap.lines[0].second;

    // An empty arena is needed to reach the second check: with 0 bytes in use the first sum still
    // fits, and only adding the header size overflows.
    Ctx fresh(1024);
    cap.lines.clear();
    EXPECT_EQ(dade_new_object(fresh, DADE_OBJECT_TYPE_WORK_BUFFER, SIZE_MAX - 16), nullptr);
    ASSERT_EQ(cap.lines.size(), 1u);
    EXPECT_NE(cap.lines[0].second.find("+ DADE_OBJECT_SIZE (" + std::to_string(DADE_OBJECT_SIZE) + ")"),
              std::string::npos)
        << cap.lines[0].second;
}

// Rounding adds up to 15 before masking, so sizes above SIZE_MAX - 15 would wrap to a tiny value.
// SIZE_MAX - 10 is one of those, and it aborts instead of returning null.
TEST(CoreContextDeathTest, NewObjectRejectsSizesThatCannotBeRounded) {
    EXPECT_DEATH(
        {
            Ctx ctx(1024);
            dade_new_object(ctx, DADE_OBJECT_TYPE_WORK_BUFFER, SIZE_MAX - 10);
        },
        core_assert_re("size <= SIZE_MAX - (DADE_MEM_ALIGN - 1)"));
}

// dade_new_object reports lack of space by returning null; dade_new_buffer turns that into an
// abort, so its callers get no null for a full arena.
TEST(CoreContextDeathTest, WorkBufferThatDoesNotFitAborts) {
    EXPECT_DEATH(
        {
            Ctx ctx(1024);
            dade_new_buffer(ctx, 4096);
        },
        core_assert_re("obj != NULL"));
}

TEST(CoreContextDeathTest, CreationChecks) {
    // The lambdas capture nothing, so they convert to plain function pointers and the table can
    // pair each misuse with the condition expected in the abort message.
    struct Case { const char * cond; void (*make)(dade_context *); };
    const Case cases[] = {
        { "type >= 0 && type < DADE_TYPE_COUNT",
          [](dade_context * c) { dade_new_tensor_1d(c, DADE_TYPE_COUNT, 4); } },
        { "type >= 0 && type < DADE_TYPE_COUNT",
          [](dade_context * c) { dade_new_tensor_1d(c, (dade_type) -1, 4); } },
        { "n_dims >= 1 && n_dims <= DADE_MAX_DIMS",
          [](dade_context * c) { const int64_t ne[5] = { 1, 1, 1, 1, 1 }; dade_new_tensor(c, DADE_TYPE_F32, 5, ne); } },
        { "n_dims >= 1 && n_dims <= DADE_MAX_DIMS",
          [](dade_context * c) { const int64_t ne[1] = { 1 }; dade_new_tensor(c, DADE_TYPE_F32, 0, ne); } },
        { "INT64_MAX / ne[i] > current_nelements",
          [](dade_context * c) { dade_new_tensor_3d(c, DADE_TYPE_F32, INT64_C(1) << 32, INT64_C(1) << 31, 2); } },
    };
    for (const Case & k : cases) {
        EXPECT_DEATH(
            {
                Ctx ctx(1 << 16, true);
                k.make(ctx);
            },
            core_assert_re(k.cond));
    }
}

// The counterpart of the overflow case: 2^31 * 2^30 * 2 is 2^62 and still fits in int64_t.
// Records-only mode is essential, since no arena could hold the data.
TEST(CoreContext, LargeButCountableExtentsAreAccepted) {
    Ctx ctx(1 << 16, true);
    dade_tensor * t = dade_new_tensor_3d(ctx, DADE_TYPE_I8, INT64_C(1) << 31, INT64_C(1) << 30, 2);
    EXPECT_EQ(dade_nelements(t), INT64_C(1) << 62);
}

TEST(CoreContext, DataAccessors) {
    Ctx ctx(1 << 16);
    dade_tensor * t = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 4);
    EXPECT_EQ(dade_get_data(t), t->data);
    EXPECT_EQ((void *) dade_get_data_f32(t), t->data);
}

TEST(CoreContext, UnravelIndex) {
    Ctx ctx(1 << 16, true);
    dade_tensor * t = dade_new_tensor_4d(ctx, DADE_TYPE_F32, 5, 4, 3, 2);
    for (int64_t i = 0; i < dade_nelements(t); i++) {
        int64_t i0, i1, i2, i3;
        dade_unravel_index(t, i, &i0, &i1, &i2, &i3);
        // Rebuilds the flat index from the four coordinates with dimension 0 varying fastest.
        // Together with the upper bounds on the next line this pins down the decomposition for all
        // 120 elements.
        ASSERT_EQ(((i3 * 3 + i2) * 4 + i1) * 5 + i0, i);
        ASSERT_TRUE(i0 < 5 && i1 < 4 && i2 < 3 && i3 < 2);
    }
    int64_t only2 = -1;
    // Null outputs are skipped, so a caller can ask for one coordinate. Index 59 in extents 5, 4,
    // 3, 2 gives 59 / 5 = 11, then 11 / 4 = 2, and 2 % 3 = 2.
    dade_unravel_index(t, 59, nullptr, nullptr, &only2, nullptr);
    EXPECT_EQ(only2, 2);
}

TEST(CoreContext, ObjectListing) {
    Ctx ctx(1 << 16);
    dade_new_tensor_1d(ctx, DADE_TYPE_F32, 3);
    dade_new_buffer(ctx, 20);
    LogCapture cap;
    dade_print_objects(ctx);
    // One heading, one line for each of the two objects and one closing line.
    ASSERT_EQ(cap.lines.size(), 4u);
    for (const auto & m : cap.lines) {
        EXPECT_EQ(m.first, DADE_LOG_LEVEL_INFO);
    }
    char expected[256];
    // Pointers are printed with %p, whose text depends on the platform, so the expected lines are
    // formatted at run time rather than written as literals.
    snprintf(expected, sizeof(expected), "dade_print_objects: objects in context %p:\n", (void *) ctx.ctx);
    EXPECT_EQ(cap.lines[0].second, expected);
    const dade_object * o0 = ctx.ctx->objects_begin;
    snprintf(expected, sizeof(expected), " - dade_object: type = 0, offset = %zu, size = %zu, next = %p\n",
             o0->offs, o0->size, (void *) o0->next);
    EXPECT_EQ(cap.lines[1].second, expected);
    // The 20 byte buffer is listed with its rounded size of 32, and as the last object it has a
    // null next pointer.
    snprintf(expected, sizeof(expected), " - dade_object: type = 2, offset = %zu, size = 32, next = %p\n",
             o0->next->offs, (void *) nullptr);
    EXPECT_EQ(cap.lines[2].second, expected);
    EXPECT_EQ(cap.lines[3].second, "dade_print_objects: --- end ---\n");
}

}  // namespace test_core_context
