// The GGUF context interface: queries, setters, tensor infos, and the
// assertions that end the process on misuse.
#include "test_gguf_util.h"

#include "gguf-impl.h"
#include "table_fn.h"


namespace test_gguf_context {

using namespace gguf_test;

namespace {

// Runs configure_death_tests during static initialization, ahead of the tests in this file.
const bool death_tests_configured = configure_death_tests();

// Copies the keys out in index order, so a comparison checks the order of the pairs as well as
// their presence, and the result does not depend on later changes to the context.
std::vector<std::string> keys_of(const struct gguf_context * ctx) {
    std::vector<std::string> keys;
    for (int64_t i = 0; i < gguf_get_n_kv(ctx); ++i) {
        keys.push_back(gguf_get_key(ctx, i));
    }
    return keys;
}

// Strings and arrays have no fixed element size and report 0. The setter for raw arrays depends on
// that: it refuses an element type whose size is 0, as the misuse cases below check.
TEST(GgufTypes, NamesAndSizes) {
    const struct { enum gguf_type type; const char * name; size_t size; } table[] = {
        {GGUF_TYPE_UINT8, "u8", 1},   {GGUF_TYPE_INT8, "i8", 1},     {GGUF_TYPE_UINT16, "u16", 2},
        {GGUF_TYPE_INT16, "i16", 2},  {GGUF_TYPE_UINT32, "u32", 4},  {GGUF_TYPE_INT32, "i32", 4},
        {GGUF_TYPE_FLOAT32, "f32", 4}, {GGUF_TYPE_BOOL, "bool", 1},  {GGUF_TYPE_STRING, "str", 0},
        {GGUF_TYPE_ARRAY, "arr", 0},  {GGUF_TYPE_UINT64, "u64", 8},  {GGUF_TYPE_INT64, "i64", 8},
        {GGUF_TYPE_FLOAT64, "f64", 8},
    };
    for (const auto & row : table) {
        EXPECT_STREQ(gguf_type_name(row.type), row.name);
        EXPECT_EQ(gguf_type_size(row.type), row.size) << row.name;
    }
    // Values outside the enumeration, on either side, give a null name rather than ending the
    // process; GGUF_TYPE_COUNT also gives size 0.
    EXPECT_EQ(gguf_type_name(GGUF_TYPE_COUNT), nullptr);
    EXPECT_EQ(gguf_type_size(GGUF_TYPE_COUNT), 0u);
    EXPECT_EQ(gguf_type_name(gguf_type(-1)), nullptr);
}

// An empty context already has usable defaults: lookups answer -1, the alignment is 32 without a
// stored key, and the version is 3.
TEST(GgufContext, NewContext) {
    struct gguf_context * ctx = gguf_init_empty();
    EXPECT_EQ(gguf_find_key(ctx, "a"), -1);
    EXPECT_EQ(gguf_find_tensor(ctx, "a"), -1);
    EXPECT_EQ(gguf_get_n_kv(ctx), 0);
    EXPECT_EQ(gguf_get_n_tensors(ctx), 0);
    EXPECT_EQ(gguf_get_alignment(ctx), 32u);
    EXPECT_EQ(gguf_get_version(ctx), 3u);
    EXPECT_EQ(gguf_get_data_offset(ctx), 0u);
    gguf_free(ctx);
    // Freeing null is accepted, so cleanup code needs no check.
    gguf_free(nullptr);
}

// Setting an existing key removes the old pair and appends the new one, so indexes obtained
// earlier may no longer fit. Here "a" goes from index 0 to 2, "b" and "c" each move down by one,
// and the type changes from u32 to i64 with the value.
TEST(GgufContext, ReplacedKeyMovesToTheEnd) {
    struct gguf_context * ctx = gguf_init_empty();
    gguf_set_val_u32(ctx, "a", 1);
    gguf_set_val_str(ctx, "b", "bee");
    gguf_set_val_f32(ctx, "c", 0.5f);
    gguf_set_val_i64(ctx, "a", -7);
    EXPECT_EQ(keys_of(ctx), std::vector<std::string>({"b", "c", "a"}));
    EXPECT_EQ(gguf_get_kv_type(ctx, 2), GGUF_TYPE_INT64);
    EXPECT_EQ(gguf_get_val_i64(ctx, 2), -7);

    // Removal returns the index the pair had, or -1 for a key that is not there. In b, c, a the
    // key "c" sits at 1, and "a" closes the gap.
    EXPECT_EQ(gguf_remove_key(ctx, "missing"), -1);
    EXPECT_EQ(gguf_get_n_kv(ctx), 3);
    EXPECT_EQ(gguf_remove_key(ctx, "c"), 1);
    EXPECT_EQ(keys_of(ctx), std::vector<std::string>({"b", "a"}));
    gguf_free(ctx);
}

// The values are picked so that a wrong width or signedness would show: 250 does not fit an i8,
// 65000 an i16, 4000000000 an i32, and 1e300 is beyond the range of float. -0.25 is exact in
// binary, so plain equality is enough.
TEST(GgufContext, ValueRoundTripOfEverySetter) {
    struct gguf_context * ctx = gguf_init_empty();
    gguf_set_val_u8(ctx, "u8", 250);
    gguf_set_val_i8(ctx, "i8", -5);
    gguf_set_val_u16(ctx, "u16", 65000);
    gguf_set_val_i16(ctx, "i16", -32000);
    gguf_set_val_u32(ctx, "u32", 4000000000u);
    gguf_set_val_i32(ctx, "i32", -2000000000);
    gguf_set_val_f32(ctx, "f32", -0.25f);
    gguf_set_val_u64(ctx, "u64", UINT64_MAX);
    gguf_set_val_i64(ctx, "i64", INT64_MIN);
    gguf_set_val_f64(ctx, "f64", 1e300);
    gguf_set_val_bool(ctx, "bool", true);
    gguf_set_val_str(ctx, "str", "text");

    EXPECT_EQ(gguf_get_val_u8(ctx, gguf_find_key(ctx, "u8")), 250);
    EXPECT_EQ(gguf_get_val_i8(ctx, gguf_find_key(ctx, "i8")), -5);
    EXPECT_EQ(gguf_get_val_u16(ctx, gguf_find_key(ctx, "u16")), 65000);
    EXPECT_EQ(gguf_get_val_i16(ctx, gguf_find_key(ctx, "i16")), -32000);
    EXPECT_EQ(gguf_get_val_u32(ctx, gguf_find_key(ctx, "u32")), 4000000000u);
    EXPECT_EQ(gguf_get_val_i32(ctx, gguf_find_key(ctx, "i32")), -2000000000);
    EXPECT_EQ(gguf_get_val_f32(ctx, gguf_find_key(ctx, "f32")), -0.25f);
    EXPECT_EQ(gguf_get_val_u64(ctx, gguf_find_key(ctx, "u64")), UINT64_MAX);
    EXPECT_EQ(gguf_get_val_i64(ctx, gguf_find_key(ctx, "i64")), INT64_MIN);
    EXPECT_EQ(gguf_get_val_f64(ctx, gguf_find_key(ctx, "f64")), 1e300);
    EXPECT_TRUE(gguf_get_val_bool(ctx, gguf_find_key(ctx, "bool")));
    EXPECT_STREQ(gguf_get_val_str(ctx, gguf_find_key(ctx, "str")), "text");

    // A single value counts as one element, and a bool is stored as one byte holding 1.
    const int64_t b = gguf_find_key(ctx, "bool");
    EXPECT_EQ(gguf_get_arr_n(ctx, b), 1u);
    EXPECT_EQ(*static_cast<const uint8_t *>(gguf_get_val_data(ctx, b)), 1);
    gguf_free(ctx);
}

// The checks use fixed indexes that follow the order of the setters: "one" is 0, "two" 1, "f" 2,
// "s" 3, "single" 4 and "sf" 5. A pair added between them shifts those after it.
TEST(GgufContext, ArraysAndSingleValues) {
    struct gguf_context * ctx = gguf_init_empty();
    const uint32_t one[] = {17};
    const uint32_t two[] = {1, 2};
    const float f[] = {1.0f, 2.0f, 3.0f};
    const char * s[] = {"x", "y", "z"};
    gguf_set_arr_data(ctx, "one", GGUF_TYPE_UINT32, one, 1);
    gguf_set_arr_data(ctx, "two", GGUF_TYPE_UINT32, two, 2);
    gguf_set_arr_data(ctx, "f", GGUF_TYPE_FLOAT32, f, 3);
    gguf_set_arr_str(ctx, "s", s, 3);
    gguf_set_val_u32(ctx, "single", 9);
    gguf_set_val_f32(ctx, "sf", 2.5f);

    EXPECT_EQ(gguf_get_val_u32(ctx, 0), 17u); // an array of one element reads as a value
    // Reading as a value does not change the stored kind; the pair is still an array.
    EXPECT_EQ(gguf_get_kv_type(ctx, 0), GGUF_TYPE_ARRAY);
    EXPECT_EQ(gguf_get_arr_n(ctx, 2), 3u);
    EXPECT_EQ(gguf_get_arr_type(ctx, 2), GGUF_TYPE_FLOAT32);
    // Numeric elements are stored as contiguous raw bytes, here three floats of 4 bytes.
    EXPECT_EQ(ctx->kv[2].data.size(), 12u);
    EXPECT_EQ(0, memcmp(gguf_get_arr_data(ctx, 2), f, 12));
    EXPECT_EQ(gguf_get_arr_n(ctx, 3), 3u);
    EXPECT_STREQ(gguf_get_arr_str(ctx, 3, 2), "z");
    EXPECT_EQ(gguf_get_arr_n(ctx, 4), 1u);
    const float sf = 2.5f;
    EXPECT_EQ(0, memcmp(gguf_get_arr_data(ctx, 5), &sf, 4));
    // For a single number both accessors return the same address, so either gives the raw value
    // bytes.
    EXPECT_EQ(gguf_get_arr_data(ctx, 5), gguf_get_val_data(ctx, 5));
    gguf_free(ctx);
}

// Setters copy before they remove: a key or value that points into the pair
// being replaced stays valid.
TEST(GgufContext, ReplacingWithTextsOfTheSameContext) {
    struct gguf_context * ctx = gguf_init_empty();
    // A text this long is kept on the heap, so removing the old pair before copying would release
    // the very bytes being read. A short text would not test that case.
    gguf_set_val_str(ctx, "a", "a value longer than any small-string buffer of the library");
    gguf_set_val_str(ctx, "b", "x");
    // The value argument points into pair 0, the pair this call replaces. The new pair is
    // appended, which leaves "b" at 0 and "a" at 1.
    gguf_set_val_str(ctx, "a", gguf_get_val_str(ctx, 0));
    EXPECT_STREQ(gguf_get_val_str(ctx, 1), "a value longer than any small-string buffer of the library");
    // Now the key argument belongs to the replaced pair: index 0 is "b", which moves behind "a".
    gguf_set_val_u32(ctx, gguf_get_key(ctx, 0), 3);
    EXPECT_EQ(keys_of(ctx), std::vector<std::string>({"a", "b"}));
    gguf_free(ctx);
}

// Copying replaces pairs by key and keeps the rest. The target starts as x, z; setting "x" drops
// the old f32 and appends the u32, giving z, x, and the new "y" follows. The untouched "z" ends up
// first.
TEST(GgufContext, SetKvCopiesThroughTheSetters) {
    struct gguf_context * src = gguf_init_empty();
    const char * y[] = {"p", "q"};
    gguf_set_val_u32(src, "x", 5);
    gguf_set_arr_str(src, "y", y, 2);

    struct gguf_context * dst = gguf_init_empty();
    gguf_set_val_f32(dst, "x", 1.0f);
    gguf_set_val_i8(dst, "z", 1);
    gguf_set_kv(dst, src);
    EXPECT_EQ(keys_of(dst), std::vector<std::string>({"z", "x", "y"}));
    EXPECT_EQ(gguf_get_val_u32(dst, 1), 5u);
    EXPECT_STREQ(gguf_get_arr_str(dst, 2, 1), "q");

    // a context copied into itself keeps its pairs
    struct dade_context * data = dade_init({rich_context_mem_size(), nullptr, false});
    struct gguf_context * rich = rich_context(data);
    // This copy is made before the self-copy and is the reference for it.
    struct gguf_context * copy = gguf_init_empty();
    gguf_set_kv(copy, rich);
    // Each pair set again moves to the end, so the original order returns only if each is visited
    // once, in order. With a, b: setting "a" gives b, a, then setting "b" gives a, b. Stepping an
    // index through the changing list would meet "a" twice.
    gguf_set_kv(rich, rich);
    EXPECT_EQ(keys_of(rich), keys_of(copy));
    for (int64_t i = 0; i < gguf_get_n_kv(rich); ++i) {
        EXPECT_EQ(gguf_get_kv_type(rich, i), gguf_get_kv_type(copy, i));
        // The element count is defined for single values too, so one check covers both kinds of
        // pair.
        EXPECT_EQ(gguf_get_arr_n(rich, i), gguf_get_arr_n(copy, i));
    }
    gguf_free(copy);
    gguf_free(rich);
    dade_free(data);
    gguf_free(dst);
    gguf_free(src);
}

// ---------------------------------------------------------------------------
// Tensor infos
// ---------------------------------------------------------------------------

struct TensorCtx {
    // The last argument keeps tensor data from being allocated: 64 KiB is enough for the records,
    // even of the 4096 by 32000 F16 tensor below, whose data would take 262144000 bytes.
    struct dade_context * data = dade_init({1 << 16, nullptr, true});
    struct gguf_context * ctx  = gguf_init_empty();

    // The tensor is named before it is added, because the context looks tensors up by name and
    // refuses a duplicate.
    struct dade_tensor * add(const char * name, enum dade_type type, std::vector<int64_t> ne) {
        // Missing dimensions become 1, so {100} turns into {100, 1, 1, 1} and dade_new_tensor can
        // be given four dimensions each time.
        ne.resize(4, 1);
        struct dade_tensor * t = dade_new_tensor(data, type, 4, ne.data());
        dade_set_name(t, name);
        gguf_add_tensor(ctx, t);
        return t;
    }
    // Offsets count from the start of the tensor data, not of the file, which is why the first one
    // is 0.
    std::vector<size_t> offsets() const {
        std::vector<size_t> o;
        for (int64_t i = 0; i < gguf_get_n_tensors(ctx); ++i) {
            o.push_back(gguf_get_tensor_offset(ctx, i));
        }
        return o;
    }
    ~TensorCtx() {
        gguf_free(ctx);
        dade_free(data);
    }
};

// Each offset is the previous one plus the previous size rounded up to 32: 100 takes 128, so "b"
// is at 128; 30 takes 32, so "c" is at 160. The reported size stays the unpadded 100.
TEST(GgufContext, TensorOffsetsAndQueries) {
    TensorCtx t;
    t.add("a", DADE_TYPE_I8, {100});
    t.add("b", DADE_TYPE_I8, {30});
    t.add("c", DADE_TYPE_I8, {64});
    EXPECT_EQ(t.offsets(), std::vector<size_t>({0, 128, 160}));
    EXPECT_EQ(gguf_find_tensor(t.ctx, "b"), 1);
    EXPECT_EQ(gguf_get_tensor_size(t.ctx, 0), 100u);

    // Only the metadata matters here. The new tensor lands at 224, which is 160 plus the 64 bytes
    // of "c".
    t.add("m", DADE_TYPE_F16, {4096, 32000});
    const int64_t * ne = gguf_get_tensor_ne(t.ctx, 3);
    EXPECT_EQ(std::vector<int64_t>(ne, ne + 4), std::vector<int64_t>({4096, 32000, 1, 1}));
    EXPECT_EQ(gguf_get_tensor_type(t.ctx, 3), DADE_TYPE_F16);
    EXPECT_STREQ(gguf_get_tensor_name(t.ctx, 3), "m");

    int payload = 0;
    // The info keeps the pointer it is given, and attaching data leaves the layout as it was.
    gguf_set_tensor_data(t.ctx, "b", &payload);
    EXPECT_EQ(t.ctx->info[1].t.data, &payload);
    EXPECT_EQ(t.offsets(), std::vector<size_t>({0, 128, 160, 224}));
}

// Each F32 tensor takes 64 times 4, or 256 bytes, which needs no padding.
TEST(GgufContext, ChangingATypeMovesTheLaterTensors) {
    TensorCtx t;
    t.add("a", DADE_TYPE_F32, {64});
    t.add("b", DADE_TYPE_F32, {64});
    t.add("c", DADE_TYPE_F32, {64});
    EXPECT_EQ(t.offsets(), std::vector<size_t>({0, 256, 512}));
    // Q8_0 packs 32 values in 34 bytes, so 64 values make two blocks and 68 bytes. Padded to 96,
    // that puts "b" at 96 and "c" at 96 + 256 = 352. The strides must follow the type too: nb[0]
    // is one block, nb[1] one row.
    gguf_set_tensor_type(t.ctx, "a", DADE_TYPE_Q8_0);
    EXPECT_EQ(t.ctx->info[0].t.nb[0], 34u);
    EXPECT_EQ(t.ctx->info[0].t.nb[1], 68u);
    EXPECT_EQ(t.offsets(), std::vector<size_t>({0, 96, 352}));
    EXPECT_EQ(gguf_get_tensor_type(t.ctx, 0), DADE_TYPE_Q8_0);
    EXPECT_EQ(gguf_get_tensor_size(t.ctx, 0), 68u);
}

// ---------------------------------------------------------------------------
// The alignment follows the stored "general.alignment" pair
// ---------------------------------------------------------------------------

TEST(GgufContext, AlignmentKeySetsTheAlignmentAndTheOffsets) {
    // The tensors are added before the key is set, so the test covers offsets that exist already
    // and have to be laid out again, not just those computed later.
    TensorCtx t;
    t.add("a", DADE_TYPE_I8, {100});
    t.add("b", DADE_TYPE_I8, {30});
    t.add("c", DADE_TYPE_I8, {64});
    // With 64, the 100 bytes of "a" still take 128, but the 30 bytes of "b" now take 64 instead of
    // 32, so "c" moves from 160 to 192. "d" then follows at 192 + 64 = 256.
    gguf_set_val_u32(t.ctx, GGUF_KEY_GENERAL_ALIGNMENT, 64);
    EXPECT_EQ(gguf_get_alignment(t.ctx), 64u);
    EXPECT_EQ(t.offsets(), std::vector<size_t>({0, 128, 192}));
    t.add("d", DADE_TYPE_I8, {1});
    EXPECT_EQ(t.offsets(), std::vector<size_t>({0, 128, 192, 256}));

    // the written file agrees with its own key: it reads back with the same offsets
    std::vector<int8_t> meta;
    // Only the metadata is written; it is padded to the alignment in force, so its length is a
    // multiple of 64.
    gguf_write_to_buf(t.ctx, meta, true);
    EXPECT_EQ(meta.size() % 64, 0u);
    // Tensor data is absent from these bytes, so the reader is told not to allocate it and no data
    // context is requested.
    struct gguf_context * back = gguf_init_from_buffer(meta.data(), meta.size(), {true, nullptr});
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(gguf_get_alignment(back), 64u);
    expect_same_context(t.ctx, back);
    gguf_free(back);

    // The key was the only pair, hence index 0. Removing it brings back the default of 32 and lays
    // the tensors out again, "d" included.
    EXPECT_EQ(gguf_remove_key(t.ctx, GGUF_KEY_GENERAL_ALIGNMENT), 0);
    EXPECT_EQ(gguf_get_alignment(t.ctx), 32u);
    EXPECT_EQ(t.offsets(), std::vector<size_t>({0, 128, 160, 224}));

    struct gguf_context * src = gguf_init_empty();
    gguf_set_val_u32(src, GGUF_KEY_GENERAL_ALIGNMENT, 128);
    // Copying pairs from another context has the same effect as the setter. With 128 each of the
    // first three tensors takes one unit of 128, so the offsets are multiples of it.
    gguf_set_kv(t.ctx, src);
    EXPECT_EQ(gguf_get_alignment(t.ctx), 128u);
    EXPECT_EQ(t.offsets(), std::vector<size_t>({0, 128, 256, 384}));
    gguf_free(src);
}

// The same agreement is checked with the data present: the start of the data section, the offsets
// within it and the bytes themselves must fit an alignment larger than the default.
TEST(GgufContext, AlignmentWithTensorDataRoundTrips) {
    struct dade_context * data = dade_init({rich_context_mem_size(), nullptr, false});
    struct gguf_context * ctx = rich_context(data);
    gguf_set_val_u32(ctx, GGUF_KEY_GENERAL_ALIGNMENT, 256);
    std::vector<int8_t> bytes;
    gguf_write_to_buf(ctx, bytes, false);

    struct dade_context * back_data = nullptr;
    // With allocation on, the reader also returns a data context that holds the tensors; the
    // caller owns it and frees it separately from the gguf context.
    struct gguf_context * back = gguf_init_from_buffer(bytes.data(), bytes.size(), {false, &back_data});
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(gguf_get_alignment(back), 256u);
    EXPECT_EQ(gguf_get_data_offset(back) % 256, 0u);
    expect_same_context(ctx, back);
    for (int64_t i = 0; i < gguf_get_n_tensors(ctx); ++i) {
        // The offset is relative to the data section, so a tensor is aligned in the file only
        // because the section start checked above is a multiple of 256 as well.
        EXPECT_EQ(gguf_get_tensor_offset(back, i) % 256, 0u);
        // Tensors are matched by name, and the bytes read back are compared with those the source
        // infos point to.
        EXPECT_EQ(0, memcmp(dade_get_tensor(back_data, gguf_get_tensor_name(ctx, i))->data, ctx->info[i].t.data,
                            gguf_get_tensor_size(ctx, i)));
    }
    gguf_free(back);
    dade_free(back_data);
    gguf_free(ctx);
    dade_free(data);
}

// ---------------------------------------------------------------------------
// Misuse ends the process
// ---------------------------------------------------------------------------

struct Misuse {
    // Shown as the trace when a case fails, since the cases share one assertion line.
    const char *                                       what;
    // Has to hold lambdas that capture, such as a getter together with its bad index, so a plain
    // function pointer would not do.
    runtime_test::table_fn<void(struct gguf_context *)> call;
    std::string                                        condition; // as a literal text
};

// A context with: 0 "u" u32 single, 1 "s" string array of 2, 2 "two" u32 array of 2, 3 "i" i32; tensor "w".
struct gguf_context * misuse_context(struct dade_context * data) {
    // The order of these setters fixes the indexes that the cases use, and the counts of four
    // pairs and one tensor decide which index is one past the end. Changing either means changing
    // the cases.
    struct gguf_context * ctx = gguf_init_empty();
    const char * s[] = {"p", "q"};
    const uint32_t two[] = {1, 2};
    gguf_set_val_u32(ctx, "u", 1);
    gguf_set_arr_str(ctx, "s", s, 2);
    gguf_set_arr_data(ctx, "two", GGUF_TYPE_UINT32, two, 2);
    gguf_set_val_i32(ctx, "i", -1);
    // 48 is deliberately not a multiple of the 32 values in a Q4_0 block: 48 % 32 leaves 16, so
    // the change to that type is refused.
    struct dade_tensor * w = dade_new_tensor_1d(data, DADE_TYPE_F32, 48);
    dade_set_name(w, "w");
    gguf_add_tensor(ctx, w);
    return ctx;
}

TEST(GgufContextDeathTest, MisuseEndsTheProcessWithItsCondition) {
    // These strings must match the text of the asserted expressions exactly; rewording a condition
    // in the implementation, even without changing its meaning, breaks the cases that quote it.
    const std::string KEY = "DADE_ASSERT(key_id >= 0 && key_id < gguf_get_n_kv(ctx)) failed";
    const std::string TENSOR = "DADE_ASSERT(tensor_id >= 0 && tensor_id < gguf_get_n_tensors(ctx)) failed";
    auto A = [](const std::string & cond) { return "DADE_ASSERT(" + cond + ") failed"; };

    std::vector<Misuse> cases;
    // every getter that takes a key index, with -1 and one past the end
    for (int64_t bad : {int64_t(-1), int64_t(4)}) {
        // The lambdas capture nothing, so they convert to plain function pointers and getters with
        // different return types fit one table.
        const std::vector<std::pair<const char *, void (*)(struct gguf_context *, int64_t)>> getters = {
            {"gguf_get_key",      [](auto * c, int64_t i) { gguf_get_key(c, i); }},
            {"gguf_get_kv_type",  [](auto * c, int64_t i) { gguf_get_kv_type(c, i); }},
            {"gguf_get_arr_type", [](auto * c, int64_t i) { gguf_get_arr_type(c, i); }},
            {"gguf_get_arr_n",    [](auto * c, int64_t i) { gguf_get_arr_n(c, i); }},
            {"gguf_get_arr_data", [](auto * c, int64_t i) { gguf_get_arr_data(c, i); }},
            {"gguf_get_arr_str",  [](auto * c, int64_t i) { gguf_get_arr_str(c, i, 0); }},
            {"gguf_get_val_data", [](auto * c, int64_t i) { gguf_get_val_data(c, i); }},
            {"gguf_get_val_u8",   [](auto * c, int64_t i) { gguf_get_val_u8(c, i); }},
            {"gguf_get_val_i8",   [](auto * c, int64_t i) { gguf_get_val_i8(c, i); }},
            {"gguf_get_val_u16",  [](auto * c, int64_t i) { gguf_get_val_u16(c, i); }},
            {"gguf_get_val_i16",  [](auto * c, int64_t i) { gguf_get_val_i16(c, i); }},
            {"gguf_get_val_u32",  [](auto * c, int64_t i) { gguf_get_val_u32(c, i); }},
            {"gguf_get_val_i32",  [](auto * c, int64_t i) { gguf_get_val_i32(c, i); }},
            {"gguf_get_val_f32",  [](auto * c, int64_t i) { gguf_get_val_f32(c, i); }},
            {"gguf_get_val_u64",  [](auto * c, int64_t i) { gguf_get_val_u64(c, i); }},
            {"gguf_get_val_i64",  [](auto * c, int64_t i) { gguf_get_val_i64(c, i); }},
            {"gguf_get_val_f64",  [](auto * c, int64_t i) { gguf_get_val_f64(c, i); }},
            {"gguf_get_val_bool", [](auto * c, int64_t i) { gguf_get_val_bool(c, i); }},
            {"gguf_get_val_str",  [](auto * c, int64_t i) { gguf_get_val_str(c, i); }},
        };
        for (const auto & getter : getters) {
            const auto g = getter.second;
            // The getter and the index are captured by value because the calls run after this loop
            // has ended, when its variables are gone.
            cases.push_back({getter.first, [g, bad](struct gguf_context * c) { g(c, bad); }, KEY});
        }
        const std::vector<std::pair<const char *, void (*)(struct gguf_context *, int64_t)>> tgetters = {
            {"gguf_get_tensor_name",   [](auto * c, int64_t i) { gguf_get_tensor_name(c, i); }},
            {"gguf_get_tensor_offset", [](auto * c, int64_t i) { gguf_get_tensor_offset(c, i); }},
            {"gguf_get_tensor_ne",     [](auto * c, int64_t i) { gguf_get_tensor_ne(c, i); }},
            {"gguf_get_tensor_type",   [](auto * c, int64_t i) { gguf_get_tensor_type(c, i); }},
            {"gguf_get_tensor_size",   [](auto * c, int64_t i) { gguf_get_tensor_size(c, i); }},
        };
        for (const auto & getter : tgetters) {
            const auto g = getter.second;
            // The tensor count differs from the pair count: with one tensor, one past the end is 1
            // and not 4. The -1 case is kept as it is.
            const int64_t tbad = bad < 0 ? bad : 1;
            cases.push_back({getter.first, [g, tbad](struct gguf_context * c) { g(c, tbad); }, TENSOR});
        }
    }

    // The alignment numbers each break one condition. 48 & 47 is 32, so it is no power of two; 0 &
    // (0 - 1) is 0 and would pass that test, so val > 0 has to catch it; 1 << 21 is a power of two
    // but exceeds 1048576. The getter cases rely on the indexes of misuse_context, such as 1 for
    // the string array and 3 for the i32.
    const std::vector<Misuse> others = {
        {"string element past the end", [](auto * c) { gguf_get_arr_str(c, 1, 2); }, A("data_string.size() >= i+1")},
        {"value of an array of two", [](auto * c) { gguf_get_val_u32(c, 2); }, A("ctx->kv[key_id].get_ne() == 1")},
        {"u32 of an i32", [](auto * c) { gguf_get_val_u32(c, 3); }, A("type_to_gguf_type<T>::value == type")},
        {"string of a u32", [](auto * c) { gguf_get_val_str(c, 0); }, A("type_to_gguf_type<T>::value == type")},
        {"arr_type of a value", [](auto * c) { gguf_get_arr_type(c, 0); }, A("ctx->kv[key_id].is_array")},
        {"arr_data of strings", [](auto * c) { gguf_get_arr_data(c, 1); },
         A("ctx->kv[key_id].get_type() != GGUF_TYPE_STRING")},
        {"arr_str of numbers", [](auto * c) { gguf_get_arr_str(c, 2, 0); },
         A("ctx->kv[key_id].get_type() == GGUF_TYPE_STRING")},
        {"val_data of an array", [](auto * c) { gguf_get_val_data(c, 2); }, A("ctx->kv[key_id].get_ne() == 1")},
        {"empty key", [](auto * c) { gguf_set_val_u8(c, "", 1); }, A("!key.empty()")},
        {"alignment as i32", [](auto * c) { gguf_set_val_i32(c, GGUF_KEY_GENERAL_ALIGNMENT, 32); },
         "general.alignment must be type u32"},
        {"alignment as string", [](auto * c) { gguf_set_val_str(c, GGUF_KEY_GENERAL_ALIGNMENT, "32"); },
         "general.alignment must be type u32"},
        {"alignment as array", [](auto * c) {
             // The element type and the value are both acceptable, and a one-element array reads
             // as a value elsewhere, yet this key must be a single u32.
             const uint32_t v = 32;
             gguf_set_arr_data(c, GGUF_KEY_GENERAL_ALIGNMENT, GGUF_TYPE_UINT32, &v, 1);
         }, "general.alignment must be type u32"},
        {"alignment as string array", [](auto * c) {
             // String arrays are stored by a separate setter, so the rule for this key is checked
             // on that route as well.
             const char * v[] = {"32"};
             gguf_set_arr_str(c, GGUF_KEY_GENERAL_ALIGNMENT, v, 1);
         }, "general.alignment must be type u32"},
        {"alignment 48", [](auto * c) { gguf_set_val_u32(c, GGUF_KEY_GENERAL_ALIGNMENT, 48); },
         A("val > 0 && (val & (val - 1)) == 0 && GGUF_KEY_GENERAL_ALIGNMENT \" must be power of 2\"")},
        {"alignment 0", [](auto * c) { gguf_set_val_u32(c, GGUF_KEY_GENERAL_ALIGNMENT, 0); },
         A("val > 0 && (val & (val - 1)) == 0 && GGUF_KEY_GENERAL_ALIGNMENT \" must be power of 2\"")},
        {"alignment above 2^20", [](auto * c) { gguf_set_val_u32(c, GGUF_KEY_GENERAL_ALIGNMENT, 1u << 21); },
         A("val <= GGUF_MAX_ALIGNMENT && GGUF_KEY_GENERAL_ALIGNMENT \" must be at most 1048576\"")},
        // the C setters cannot pass a zero byte; every pair is made through these constructors
        {"key with a zero byte", [](auto *) { gguf_kv kv(std::string("a\0x", 3), uint32_t(1)); },
         A("!gguf_key_has_zero_byte(key)")},
        {"string array key with a zero byte",
         [](auto *) { gguf_kv kv(std::string("a\0", 2), std::vector<std::string>{"v"}); },
         A("!gguf_key_has_zero_byte(key)")},
        {"array of strings as raw data", [](auto * c) {
             // Strings have type size 0, so no byte count can be formed for a raw copy;
             // gguf_set_arr_str is the way to store them.
             const char * v = "x";
             gguf_set_arr_data(c, "k", GGUF_TYPE_STRING, &v, 1);
         }, A("type_size > 0 && \"array elements must have a fixed-size type\"")},
        {"array of arrays", [](auto * c) {
             // The array type has size 0 like the string type and stops at the same condition.
             const uint32_t v = 1;
             gguf_set_arr_data(c, "k", GGUF_TYPE_ARRAY, &v, 1);
         }, A("type_size > 0 && \"array elements must have a fixed-size type\"")},
        {"unknown element type", [](auto * c) {
             const uint32_t v = 1;
             gguf_set_arr_data(c, "k", gguf_type(13), &v, 1);
         }, A("type_size > 0 && \"array elements must have a fixed-size type\"")},
        {"null tensor", [](auto * c) { gguf_add_tensor(c, nullptr); }, A("tensor")},
        {"duplicate tensor", [](auto * c) { gguf_add_tensor(c, &c->info[0].t); }, "duplicate tensor name: w"},
        {"type of a missing tensor", [](auto * c) { gguf_set_tensor_type(c, "x", DADE_TYPE_F16); },
         "tensor not found: x"},
        {"data of a missing tensor", [](auto * c) { gguf_set_tensor_data(c, "x", nullptr); }, "tensor not found: x"},
        {"row not whole blocks", [](auto * c) { gguf_set_tensor_type(c, "w", DADE_TYPE_Q4_0); },
         A("tensor->ne[0] % blck_size == 0 && \"tensor row size not divisible by block size of new type\"")},
        {"removed type", [](auto * c) { gguf_set_tensor_type(c, "w", dade_type(4)); },
         A("blck_size > 0 && type_size > 0 && \"type has no block layout\"")},
        {"type out of range", [](auto * c) { gguf_set_tensor_type(c, "w", DADE_TYPE_COUNT); },
         A("type >= 0 && type < DADE_TYPE_COUNT")},
    };
    cases.insert(cases.end(), others.begin(), others.end());

    // Allocation is on here, so the context must have room for the 192 bytes of "w" besides its
    // record.
    struct dade_context * data = dade_init({1 << 16, nullptr, false});
    // One context serves the whole table because each call runs in a child process: whatever a
    // case changes before it dies is lost with the child, and the next starts from the same state.
    struct gguf_context * ctx = misuse_context(data);
    for (const Misuse & m : cases) {
        SCOPED_TRACE(m.what);
        // The conditions contain parentheses, && and other characters special in a regular
        // expression, so re_literal turns them into a pattern for the literal text.
        EXPECT_DEATH(m.call(ctx), re_literal(m.condition));
    }
    gguf_free(ctx);
    dade_free(data);
}

} // namespace

}  // namespace test_gguf_context
