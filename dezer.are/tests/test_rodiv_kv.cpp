// Metadata getters of the model loader: strict scalar types, the array table
// (every stored element type against every requested array), per-layer
// values, overrides and the display names of versions and file types. The
// expected answers are written out here, not derived from the code.
#include "rodiv-model-loader.h"
#include "table_fn.h"
#include "rodiv_test_util.h"

#include <cmath>
#include <functional>
#include <memory>

namespace test_rodiv_kv {

using rodiv_test::RodivLogCapture;

namespace {

// Also serves the other three makers, which call it for the cleared record and the key and then
// set their own tag and value. snprintf cuts a key that is too long for the field and still
// terminates it.
rodiv_model_kv_override ov_int(const char * key, int64_t v) {
    rodiv_model_kv_override o = {};
    o.tag = RODIV_KV_OVERRIDE_TYPE_INT;
    snprintf(o.key, sizeof(o.key), "%s", key);
    o.val_i64 = v;
    return o;
}
rodiv_model_kv_override ov_float(const char * key, double v) {
    rodiv_model_kv_override o = ov_int(key, 0);
    // The tag has to be replaced, since ov_int left it saying integer and the loader checks it
    // against the requested type.
    o.tag = RODIV_KV_OVERRIDE_TYPE_FLOAT;
    o.val_f64 = v;
    return o;
}
rodiv_model_kv_override ov_bool(const char * key, bool v) {
    rodiv_model_kv_override o = ov_int(key, 0);
    o.tag = RODIV_KV_OVERRIDE_TYPE_BOOL;
    o.val_bool = v;
    return o;
}
rodiv_model_kv_override ov_str(const char * key, const char * v) {
    rodiv_model_kv_override o = ov_int(key, 0);
    o.tag = RODIV_KV_OVERRIDE_TYPE_STR;
    // As with the key, a value longer than the field is cut and terminated, not written past its
    // end.
    snprintf(o.val_str, sizeof(o.val_str), "%s", v);
    return o;
}

// A loader over metadata built in memory (no files).
struct MetaLoader {
    gguf_context *                       meta = gguf_init_empty();
    std::vector<rodiv_model_kv_override> overrides;
    std::unique_ptr<rodiv_model_loader>  loader;

    ~MetaLoader() {
        // The loader was built on meta, so it must go first. Left to member destruction it would
        // be destroyed after this body, when the metadata is already freed.
        loader.reset();
        gguf_free(meta);
    }

    // Call it after the keys and overrides are in place. It may be called again once the loader is
    // reset and the overrides are assigned anew.
    rodiv_model_loader & open() {
        // The loader receives a bare pointer without a count, so an entry with an empty key marks
        // the end of the list.
        overrides.push_back(rodiv_model_kv_override{});
        // Takes the messages logged during construction, so they do not reach the test output or a
        // capture the test opens later.
        RodivLogCapture quiet;
        loader.reset(new rodiv_model_loader(meta, nullptr, nullptr, "", {}, nullptr, RODIV_LOAD_MODE_NONE, false, false,
                                            false, false, overrides.data(), nullptr));
        return *loader;
    }
};

TEST(RodivKv, ScalarsAreStrict) {
    MetaLoader m;
    gguf_set_val_u32(m.meta, "k.u32", 7);
    gguf_set_val_i32(m.meta, "k.i32", -7);
    gguf_set_val_f32(m.meta, "k.f32", 0.25f);
    gguf_set_val_bool(m.meta, "k.bool", true);
    gguf_set_val_u16(m.meta, "k.u16", 9);
    gguf_set_val_str(m.meta, "k.str", "text");
    gguf_set_val_u64(m.meta, "k.u64", 1);
    const uint32_t a[] = { 1 };
    gguf_set_arr_data(m.meta, "k.arr", GGUF_TYPE_UINT32, a, 1);
    rodiv_model_loader & ml = m.open();

    // stored key -> the one requested type that reads it
    struct Case {
        const char * key;
        const char * stored;
        const char * readable_as;
    };
    // The last column is empty for k.u64 and k.arr, meaning that each of the six requested types
    // must be refused. No conversion is made even where the value would fit, such as the u16 value
    // 9 read as u32.
    const Case cases[] = {
        { "k.u32", "u32", "u32" }, { "k.i32", "i32", "i32" }, { "k.f32", "f32", "f32" }, { "k.bool", "bool", "bool" },
        { "k.u16", "u16", "u16" }, { "k.str", "str", "str" }, { "k.u64", "u64", "" },    { "k.arr", "arr", "" },
    };
    for (const auto & c : cases) {
        // Each key starts with new targets holding marker values, so a failed read that still
        // wrote something can be seen.
        uint32_t u32 = 111;
        int32_t i32 = 111;
        float f = 111;
        bool b = false;
        uint16_t u16 = 111;
        std::string s = "unchanged";
        // The type of the captured variable selects the getter, and the name beside it is the one
        // expected in the error text.
        const std::pair<const char *, runtime_test::table_fn<void()>> reads[] = {
            { "u32", [&] { ml.get_key(c.key, u32); } },  { "i32", [&] { ml.get_key(c.key, i32); } },
            { "f32", [&] { ml.get_key(c.key, f); } },    { "bool", [&] { ml.get_key(c.key, b); } },
            { "u16", [&] { ml.get_key(c.key, u16); } },  { "str", [&] { ml.get_key(c.key, s); } },
        };
        for (const auto & r : reads) {
            // An empty text means that nothing was thrown, so success and failure can be compared
            // in the same way.
            const std::string err = rodiv_test::thrown_text(r.second);
            if (std::string(r.first) == c.readable_as) {
                EXPECT_EQ(err, "") << c.key << " as " << r.first;
            } else {
                EXPECT_EQ(err, format("key %s has wrong type %s but expected type %s", c.key, c.stored, r.first))
                    << c.key << " as " << r.first;
            }
        }
        // Failed reads left their results alone.
        if (std::string(c.readable_as) != "u32") {
            EXPECT_EQ(u32, 111u) << c.key;
        }
        if (std::string(c.readable_as) != "i32") {
            EXPECT_EQ(i32, 111) << c.key;
        }
        if (std::string(c.readable_as) != "str") {
            EXPECT_EQ(s, "unchanged") << c.key;
        }
    }
    // The loop above checks for errors, and these reads check that the right values arrive.
    uint32_t u32 = 0;
    EXPECT_TRUE(ml.get_key("k.u32", u32));
    EXPECT_EQ(u32, 7u);
    std::string s;
    EXPECT_TRUE(ml.get_key("k.str", s));
    EXPECT_EQ(s, "text");
}

TEST(RodivKv, MissingKeys) {
    MetaLoader m;
    // The architecture name is the prefix for the keyed lookups: LLM_KV_CONTEXT_LENGTH becomes
    // "rodiv.context_length", as the error text below shows.
    gguf_set_val_str(m.meta, "general.architecture", "rodiv");
    rodiv_model_loader & ml = m.open();
    EXPECT_EQ(ml.get_arch(), LLM_ARCH_RODIV);
    EXPECT_EQ(ml.get_arch_name(), "rodiv");

    uint32_t v = 5;
    // The last argument makes the key optional. Absence then returns false and leaves v at 5,
    // while the default is to throw.
    EXPECT_FALSE(ml.get_key(LLM_KV_CONTEXT_LENGTH, v, false));
    EXPECT_EQ(v, 5u);
    EXPECT_EQ(rodiv_test::thrown_text([&] { ml.get_key(LLM_KV_CONTEXT_LENGTH, v); }), "key not found in model: rodiv.context_length");
    std::vector<int32_t> vec = { 4 };
    EXPECT_FALSE(ml.get_arr("x", vec, false));
    EXPECT_EQ(vec, std::vector<int32_t>{ 4 });
    EXPECT_EQ(rodiv_test::thrown_text([&] { ml.get_arr("x", vec); }), "array key not found in model: x");
    // This key exists but holds a single string. An array getter treats it as missing and does not
    // report a wrong type.
    EXPECT_EQ(rodiv_test::thrown_text([&] { ml.get_arr("general.architecture", vec); }), "array key not found in model: general.architecture");
    EXPECT_EQ(rodiv_test::thrown_text([&] { ml.get_arr_n("x", v); }), "key not found in model: x");
    EXPECT_FALSE(ml.get_arr_n("x", v, false));

    // The start value is deliberately not the unspecified one. Unlike the plain getters, the
    // pooling getter writes its result even when the key is absent, resetting it to unspecified.
    enum rodiv_pooling_type pooling = (enum rodiv_pooling_type) 3;
    EXPECT_FALSE(ml.get_key(LLM_KV_POOLING_TYPE, pooling, false));
    EXPECT_EQ(pooling, RODIV_POOLING_TYPE_UNSPECIFIED);
}

TEST(RodivKv, PoolingTypeReadsAUnsigned) {
    MetaLoader m;
    gguf_set_val_str(m.meta, "general.architecture", "bert");
    // The prefix follows the architecture of this file, so the key starts with "bert" here. The
    // value is stored as u32 and converted to the enum.
    gguf_set_val_u32(m.meta, "bert.pooling_type", 2);
    rodiv_model_loader & ml = m.open();
    enum rodiv_pooling_type pooling = RODIV_POOLING_TYPE_UNSPECIFIED;
    EXPECT_TRUE(ml.get_key(LLM_KV_POOLING_TYPE, pooling));
    EXPECT_EQ(int(pooling), 2);
}

// The accepted-element table: requested array kind x stored element type.
enum class Want { ok, wrong, other };

TEST(RodivKv, ArrayElementTable) {
    MetaLoader m;
    const uint8_t  u8[]  = { 1, 2, 3 };
    const int8_t   i8[]  = { 1, 2, 3 };
    const uint16_t u16[] = { 1, 2, 3 };
    const int16_t  i16[] = { 1, 2, 3 };
    // The second element has its top bit set and pairs with the -1 in the signed array, to show
    // below that reading across signedness keeps the bits.
    const uint32_t u32[] = { 1, 0xFFFFFFFFu, 3 };
    const int32_t  i32[] = { 1, -1, 3 };
    const float    f32[] = { 1.5f, -2.0f, 3.0f };
    const bool     bl[]  = { true, false, true };
    const uint64_t u64[] = { 1, UINT64_MAX, 3 };
    const int64_t  i64[] = { 1, -1, 3 };
    const double   f64[] = { 1, 2, 3 };
    const char *   str[] = { "a", "b", "c" };
    gguf_set_arr_data(m.meta, "a.u8", GGUF_TYPE_UINT8, u8, 3);
    gguf_set_arr_data(m.meta, "a.i8", GGUF_TYPE_INT8, i8, 3);
    gguf_set_arr_data(m.meta, "a.u16", GGUF_TYPE_UINT16, u16, 3);
    gguf_set_arr_data(m.meta, "a.i16", GGUF_TYPE_INT16, i16, 3);
    gguf_set_arr_data(m.meta, "a.u32", GGUF_TYPE_UINT32, u32, 3);
    gguf_set_arr_data(m.meta, "a.i32", GGUF_TYPE_INT32, i32, 3);
    gguf_set_arr_data(m.meta, "a.f32", GGUF_TYPE_FLOAT32, f32, 3);
    gguf_set_arr_data(m.meta, "a.bool", GGUF_TYPE_BOOL, bl, 3);
    gguf_set_arr_data(m.meta, "a.u64", GGUF_TYPE_UINT64, u64, 3);
    gguf_set_arr_data(m.meta, "a.i64", GGUF_TYPE_INT64, i64, 3);
    gguf_set_arr_data(m.meta, "a.f64", GGUF_TYPE_FLOAT64, f64, 3);
    gguf_set_arr_str(m.meta, "a.str", str, 3);
    rodiv_model_loader & ml = m.open();

    const char * elems[] = { "u8", "i8", "u16", "i16", "u32", "i32", "f32", "bool", "u64", "i64", "f64", "str" };
    // Binds one requested container to the stored types it accepts and those it refuses by name.
    // An element type in neither list must fail with the general message. For example, bool is
    // accepted by array<int32,512>, named as wrong for array<float,512>, and falls under the
    // general message for vector<int32>.
    struct Row {
        const char *                                name;
        std::function<void(const std::string &)>    read;
        std::function<std::string()>                result;  // the result as text, to see it untouched
        std::vector<std::string>                    ok;
        std::vector<std::string>                    wrong;
    };
    // The targets are shared by all reads of a row and start with a marker, so they hold the
    // result of the last successful read when the next one begins.
    std::vector<std::string> v_str = { "x" };
    std::vector<int32_t>     v_i32 = { 9 };
    std::vector<uint32_t>    v_u32 = { 9 };
    std::vector<uint64_t>    v_u64 = { 9 };
    std::array<int32_t, 512> a_i32;  a_i32.fill(9);
    std::array<uint32_t, 512> a_u32; a_u32.fill(9);
    std::array<float, 512>   a_f32;  a_f32.fill(9);
    std::array<uint64_t, 64> a_u64;  a_u64.fill(9);
    // Four elements are enough to show the three stored ones and the first past them. The size at
    // the end reveals a vector that was resized by a failed read.
    auto first4 = [](const auto & c) {
        std::string s;
        for (size_t i = 0; i < 4 && i < c.size(); ++i) s += format("%.3f,", double(c[i]));
        return s + std::to_string(c.size());
    };
    const std::vector<Row> rows = {
        { "vector<string>", [&](const std::string & k) { ml.get_arr(k, v_str); },
          [&] { std::string s; for (auto & x : v_str) s += x + ","; return s; }, { "str" }, { "u32", "i32", "f32", "u64" } },
        { "vector<int32>", [&](const std::string & k) { ml.get_arr(k, v_i32); }, [&] { return first4(v_i32); },
          { "u32", "i32" }, { "f32", "str", "u64" } },
        { "vector<uint32>", [&](const std::string & k) { ml.get_arr(k, v_u32); }, [&] { return first4(v_u32); },
          { "u32", "i32" }, { "f32", "str", "u64" } },
        { "vector<uint64>", [&](const std::string & k) { ml.get_arr(k, v_u64); }, [&] { return first4(v_u64); },
          { "u64" }, { "u32", "i32", "f32", "str" } },
        { "array<int32,512>", [&](const std::string & k) { ml.get_arr(k, a_i32); }, [&] { return first4(a_i32); },
          { "u32", "i32", "bool" }, { "f32", "str", "u64" } },
        { "array<uint32,512>", [&](const std::string & k) { ml.get_arr(k, a_u32); }, [&] { return first4(a_u32); },
          { "u32", "i32", "bool" }, { "f32", "str", "u64" } },
        { "array<float,512>", [&](const std::string & k) { ml.get_arr(k, a_f32); }, [&] { return first4(a_f32); },
          { "f32" }, { "u32", "i32", "bool", "str", "u64" } },
        { "array<uint64,64>", [&](const std::string & k) { ml.get_arr(k, a_u64); }, [&] { return first4(a_u64); },
          { "u64" }, { "u32", "i32", "f32", "bool", "str" } },
    };
    auto in = [](const std::vector<std::string> & v, const std::string & s) {
        return std::find(v.begin(), v.end(), s) != v.end();
    };
    for (const auto & row : rows) {
        for (const char * e : elems) {
            const std::string key = std::string("a.") + e;
            // Taken anew for each element type, because an earlier accepted read may have changed
            // the target.
            const std::string before = row.result();
            const std::string err = rodiv_test::thrown_text([&] { row.read(key); });
            if (in(row.ok, e)) {
                EXPECT_EQ(err, "") << row.name << " from " << e;
            } else if (in(row.wrong, e)) {
                EXPECT_EQ(err, key + " has wrong array element type " + e) << row.name;
                EXPECT_EQ(row.result(), before) << row.name << " from " << e;
            } else {
                EXPECT_EQ(err, key + " is not a string/float32/uint32/int32/uint64 array") << row.name;
                EXPECT_EQ(row.result(), before) << row.name << " from " << e;
            }
        }
    }

    // Values: integers keep their bits across signedness, bools become 1/0,
    // fixed arrays keep the elements past the count.
    ml.get_arr("a.u32", v_i32);
    EXPECT_EQ(v_i32, (std::vector<int32_t>{ 1, -1, 3 }));
    ml.get_arr("a.i32", v_u32);
    EXPECT_EQ(v_u32, (std::vector<uint32_t>{ 1, 0xFFFFFFFFu, 3 }));
    // Filled again so that the fourth element is known to be 9, since three booleans must change
    // just the first three.
    a_i32.fill(9);
    ml.get_arr("a.bool", a_i32);
    EXPECT_EQ((std::vector<int32_t>(a_i32.begin(), a_i32.begin() + 4)), (std::vector<int32_t>{ 1, 0, 1, 9 }));
    ml.get_arr("a.str", v_str);
    EXPECT_EQ(v_str, (std::vector<std::string>{ "a", "b", "c" }));
    ml.get_arr("a.u64", v_u64);
    EXPECT_EQ(v_u64, (std::vector<uint64_t>{ 1, UINT64_MAX, 3 }));
    ml.get_arr("a.f32", a_f32);
    EXPECT_EQ(a_f32[1], -2.0f);
    // Three values were stored, so index 3 keeps the 9 it was filled with.
    EXPECT_EQ(a_f32[3], 9.0f);
}

TEST(RodivKv, FixedArrayCapacity) {
    MetaLoader m;
    const float f4[] = { 1, 2, 3, 4 };
    gguf_set_arr_data(m.meta, "f4", GGUF_TYPE_FLOAT32, f4, 4);
    rodiv_model_loader & ml = m.open();
    std::array<float, 3> a3 = { 7, 7, 7 };
    // The length is checked before the first element is copied. Four values do not fit in three
    // places, and the array keeps its sevens instead of receiving a part.
    EXPECT_EQ(rodiv_test::thrown_text([&] { ml.get_arr("f4", a3); }), "array length 4 for key f4 exceeds max 3");
    EXPECT_EQ(a3, (std::array<float, 3>{ 7, 7, 7 }));
    uint32_t n = 0;
    // Asking for the count involves no destination array, so the capacity limit does not apply.
    EXPECT_TRUE(ml.get_arr_n("f4", n));
    EXPECT_EQ(n, 4u);
}

TEST(RodivKv, ScalarOrArray) {
    MetaLoader m;
    gguf_set_val_str(m.meta, "general.architecture", "rodiv");
    gguf_set_val_u32(m.meta, "rodiv.attention.head_count", 8);
    // One entry short of the 32 requested first, to test the length check, and then read again
    // with the matching 31.
    std::vector<uint32_t> per_layer(31, 4);
    gguf_set_arr_data(m.meta, "rodiv.attention.head_count_kv", GGUF_TYPE_UINT32, per_layer.data(), 31);
    const float f[] = { 0.5f, 0.25f };
    gguf_set_arr_data(m.meta, "rodiv.rope.freq_base", GGUF_TYPE_FLOAT32, f, 2);
    gguf_set_val_i32(m.meta, "i4", -3);
    rodiv_model_loader & ml = m.open();

    std::array<uint32_t, 512> arr;
    arr.fill(1);
    // A scalar is repeated over the first n entries, here 0 to 31. Entry 32 keeps the 1 it was
    // filled with.
    EXPECT_TRUE(ml.get_key_or_arr(LLM_KV_ATTENTION_HEAD_COUNT, arr, 32));
    EXPECT_EQ(arr[0], 8u);
    EXPECT_EQ(arr[31], 8u);
    EXPECT_EQ(arr[32], 1u);

    arr.fill(1);
    // A stored array must have exactly n elements. 31 against 32 is an error found before anything
    // is written, so arr[0] is still 1.
    EXPECT_EQ(rodiv_test::thrown_text([&] { ml.get_key_or_arr(LLM_KV_ATTENTION_HEAD_COUNT_KV, arr, 32); }),
              "key rodiv.attention.head_count_kv has wrong array length; expected 32, got 31");
    EXPECT_EQ(arr[0], 1u);
    EXPECT_TRUE(ml.get_key_or_arr(LLM_KV_ATTENTION_HEAD_COUNT_KV, arr, 31));
    EXPECT_EQ(arr[30], 4u);
    EXPECT_EQ(arr[31], 1u);

    // n may not exceed the capacity of the destination, even for a scalar that would be repeated.
    // 512 is the largest accepted value for this array.
    EXPECT_EQ(rodiv_test::thrown_text([&] { ml.get_key_or_arr(LLM_KV_ATTENTION_HEAD_COUNT, arr, 513); }),
              "n > N_MAX: 513 > 512 for key rodiv.attention.head_count");
    // Absence is checked first.
    EXPECT_FALSE(ml.get_key_or_arr(LLM_KV_BLOCK_COUNT, arr, 513, false));
    EXPECT_EQ(rodiv_test::thrown_text([&] { ml.get_key_or_arr(LLM_KV_BLOCK_COUNT, arr, 513); }), "key not found in model: rodiv.block_count");

    std::array<float, 512> fa;
    fa.fill(0);
    EXPECT_TRUE(ml.get_key_or_arr(LLM_KV_ROPE_FREQ_BASE, fa, 2));
    EXPECT_EQ(fa[1], 0.25f);
    std::array<int32_t, 4> i4 = { 0, 0, 0, 0 };
    // The value -3 goes into three of the four places, and the last stays 0. This form takes a
    // literal key instead of an identifier.
    EXPECT_TRUE(ml.get_key_or_arr("i4", i4, 3));
    EXPECT_EQ(i4, (std::array<int32_t, 4>{ -3, -3, -3, 0 }));

    uint32_t v = 0;
    EXPECT_TRUE(ml.get_key_or_arr(LLM_KV_ATTENTION_HEAD_COUNT, v));
    EXPECT_EQ(v, 8u);
    // The overload for a single value refuses an array instead of taking its first element. With
    // the key optional the same case returns false, and v keeps the 8 read before.
    EXPECT_EQ(rodiv_test::thrown_text([&] { ml.get_key_or_arr(LLM_KV_ATTENTION_HEAD_COUNT_KV, v); }),
              "expected scalar, found array for key: rodiv.attention.head_count_kv");
    EXPECT_FALSE(ml.get_key_or_arr(LLM_KV_ATTENTION_HEAD_COUNT_KV, v, false));
    EXPECT_EQ(v, 8u);
}

TEST(RodivKv, Overrides) {
    MetaLoader m;
    gguf_set_val_str(m.meta, "general.architecture", "rodiv");
    gguf_set_val_u32(m.meta, "rodiv.context_length", 4096);
    m.overrides = {
        ov_int("rodiv.block_count", (int64_t(1) << 32) + 12),
        ov_float("rodiv.context_length", 1.0),
        ov_float("rodiv.rope.freq_base", 0.125),
        ov_bool("rodiv.use_parallel_residual", true),
        ov_str("general.name", "named"),
        ov_int("rodiv.block_count", 99),  // a repeated key: the first stays
    };
    rodiv_model_loader & ml = m.open();

    // Opened after the loader, so it sees just the messages of the getters. An override is checked
    // and logged when its key is read.
    RodivLogCapture cap;
    uint32_t n = 0;
    EXPECT_TRUE(ml.get_key(LLM_KV_BLOCK_COUNT, n));  // absent from the file
    EXPECT_EQ(n, 12u);                               // high bits dropped
    // The notice comes as two messages, one with the type and key and one with the value and line
    // feed. That is why a later check looks at index 1 for the value.
    const std::vector<std::string> info = {
        "validate_override: Using metadata override (  int) 'rodiv.block_count' = ", "4294967308\n",
    };
    EXPECT_EQ(cap.texts(DADE_LOG_LEVEL_INFO), info);

    // Cleared so that the next comparison does not include messages from the read before.
    cap.lines.clear();
    uint32_t ctx = 0;
    EXPECT_TRUE(ml.get_key(LLM_KV_CONTEXT_LENGTH, ctx));
    EXPECT_EQ(ctx, 4096u);
    EXPECT_EQ(cap.texts(DADE_LOG_LEVEL_WARN),
              std::vector<std::string>{ "validate_override: Warning: Bad metadata override type for key "
                                        "'rodiv.context_length', expected int but got float\n" });

    cap.lines.clear();
    float fb = 0;
    // This key is not in the metadata either, so the override alone supplies the value. 0.125 is
    // exact in binary, which allows the plain comparison.
    EXPECT_TRUE(ml.get_key(LLM_KV_ROPE_FREQ_BASE, fb));
    EXPECT_EQ(fb, 0.125f);
    EXPECT_EQ(cap.texts(DADE_LOG_LEVEL_INFO)[1], "0.125000\n");
    bool b = false;
    EXPECT_TRUE(ml.get_key(LLM_KV_USE_PARALLEL_RESIDUAL, b));
    EXPECT_TRUE(b);
    std::string name;
    EXPECT_TRUE(ml.get_key(LLM_KV_GENERAL_NAME, name));
    EXPECT_EQ(name, "named");
    EXPECT_EQ(cap.texts(DADE_LOG_LEVEL_INFO).back(), "named\n");

    // A mismatched override of an absent key leaves it absent.
    m.overrides.clear();
}

TEST(RodivKv, MismatchedOverrideOfAnAbsentKey) {
    MetaLoader m;
    gguf_set_val_str(m.meta, "general.architecture", "rodiv");
    m.overrides = { ov_float("rodiv.block_count", 3.0) };
    rodiv_model_loader & ml = m.open();
    RodivLogCapture cap;
    uint32_t n = 5;
    // The rejected override counts for nothing, so the key is simply missing: false when optional,
    // an exception when required.
    EXPECT_FALSE(ml.get_key(LLM_KV_BLOCK_COUNT, n, false));
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(rodiv_test::thrown_text([&] { ml.get_key(LLM_KV_BLOCK_COUNT, n); }), "key not found in model: rodiv.block_count");
    // The scalar-only getter tests absence first: the override does not apply.
    m.loader.reset();
    // The assignment also drops the end marker that open() added, and the next open() adds a new
    // one.
    m.overrides = { ov_int("rodiv.block_count", 3) };
    rodiv_model_loader & ml2 = m.open();
    // n is still 5 after this call. get_key below does apply the override to the same absent key
    // and returns 3, so the two getters are not interchangeable for overridden keys.
    EXPECT_FALSE(ml2.get_key_or_arr(LLM_KV_BLOCK_COUNT, n, false));
    EXPECT_TRUE(ml2.get_key(LLM_KV_BLOCK_COUNT, n));
    EXPECT_EQ(n, 3u);
}

TEST(RodivKv, DisplayNames) {
    EXPECT_STREQ(rodiv_file_version_name(RODIV_FILE_VERSION_GGUF_V1), "GGUF V1 (support until nov 2023)");
    EXPECT_STREQ(rodiv_file_version_name(RODIV_FILE_VERSION_GGUF_V2), "GGUF V2");
    EXPECT_STREQ(rodiv_file_version_name(RODIV_FILE_VERSION_GGUF_V3), "GGUF V3 (latest)");
    // A version past the named ones gets a fixed text, not an error.
    EXPECT_STREQ(rodiv_file_version_name(rodiv_fver(4)), "unknown");
    struct Case {
        int         ftype;
        std::string want;
    };
    // 1024 is a flag added to the type number and shown as the "(guessed)" prefix: 1026 is 1024 +
    // 2, so it reads as type 2 with the prefix. Numbers without a name, such as 5, 34 and 43,
    // share one fallback text, which takes the prefix as well.
    const Case cases[] = {
        { 2, "Q4_0" }, { 1026, "(guessed) Q4_0" }, { 0, "all F32" }, { 1024, "(guessed) all F32" },
        { 5, "unknown, may not work" }, { 15, "Q4_K - Medium" }, { 27, "IQ3_S mix - 3.66 bpw" },
        { 34, "unknown, may not work" }, { 38, "MXFP4 MoE" }, { 42, "F8_E4M3" }, { 43, "unknown, may not work" },
        { 1024 + 43, "(guessed) unknown, may not work" }, { 1024 + 36, "(guessed) TQ1_0 - 1.69 bpw ternary" },
    };
    for (const auto & c : cases) {
        EXPECT_EQ(rodiv_ftype_name(rodiv_ftype(c.ftype)), c.want) << c.ftype;
    }
}

} // namespace

}  // namespace test_rodiv_kv
