// Helpers shared by the GGUF tests: hand-built container bytes, contexts
// with every value type and a comparison of contexts.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dade-impl.h"
#include "gguf.h"
#include "scratch_root.h"
#include "test_util.h"

namespace gguf_test {

using test_util::assert_re;
using test_util::configure_death_tests;
using test_util::LogCapture;
using test_util::re_literal;

// Little-endian container bytes built by hand, independent of the writer.
struct Bytes {
    std::vector<uint8_t> b;

    Bytes & raw(const void * p, size_t n) {
        const uint8_t * q = static_cast<const uint8_t *>(p);
        b.insert(b.end(), q, q + n);
        return *this;
    }
    template <typename T> Bytes & num(T v) { return raw(&v, sizeof(v)); }
    Bytes & u8(uint8_t v)   { return num(v); }
    Bytes & u32(uint32_t v) { return num(v); }
    Bytes & i32(int32_t v)  { return num(v); }
    Bytes & u64(uint64_t v) { return num(v); }
    Bytes & i64(int64_t v)  { return num(v); }
    Bytes & text(const std::string & s) { return raw(s.data(), s.size()); }
    Bytes & str(const std::string & s) { return u64(s.size()).text(s); }
    Bytes & zeros(size_t n) { b.insert(b.end(), n, 0); return *this; }
    Bytes & pad_to(size_t alignment) { return zeros((alignment - b.size() % alignment) % alignment); }

    Bytes & header(uint32_t version, int64_t n_tensors, int64_t n_kv) {
        return text("GGUF").u32(version).i64(n_tensors).i64(n_kv);
    }
    Bytes & kv_u32(const std::string & key, uint32_t v) { return str(key).u32(GGUF_TYPE_UINT32).u32(v); }
    Bytes & kv_str(const std::string & key, const std::string & v) { return str(key).u32(GGUF_TYPE_STRING).str(v); }
    Bytes & tensor(const std::string & name, const std::vector<int64_t> & ne, uint32_t type, uint64_t offset) {
        str(name).u32(uint32_t(ne.size()));
        for (int64_t n : ne) {
            i64(n);
        }
        return u32(type).u64(offset);
    }

    size_t size() const { return b.size(); }
    const uint8_t * data() const { return b.data(); }
};

inline std::vector<uint8_t> to_u8(const std::vector<int8_t> & v) {
    return std::vector<uint8_t>(v.begin(), v.end());
}

// Source data of the tensors of rich_context: deterministic, distinct bytes.
inline void fill_pattern(struct dade_tensor * t, uint32_t seed) {
    uint8_t * p = static_cast<uint8_t *>(t->data);
    const size_t n = dade_nbytes(t);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        p[i] = uint8_t(x >> 16);
    }
}

// A context with a single value and an array of every value type (empty
// arrays included) and tensors of several element types and ranks whose data
// lies in data_ctx.
inline struct gguf_context * rich_context(struct dade_context * data_ctx) {
    struct gguf_context * ctx = gguf_init_empty();

    gguf_set_val_u8  (ctx, "v.u8",   200);
    gguf_set_val_i8  (ctx, "v.i8",   -100);
    gguf_set_val_u16 (ctx, "v.u16",  60000);
    gguf_set_val_i16 (ctx, "v.i16",  -30000);
    gguf_set_val_u32 (ctx, "v.u32",  4000000000u);
    gguf_set_val_i32 (ctx, "v.i32",  -2000000000);
    gguf_set_val_f32 (ctx, "v.f32",  3.25f);
    gguf_set_val_bool(ctx, "v.bool", true);
    gguf_set_val_str (ctx, "v.str",  "hello, GGUF");
    gguf_set_val_u64 (ctx, "v.u64",  uint64_t(1) << 60);
    gguf_set_val_i64 (ctx, "v.i64",  -(int64_t(1) << 60));
    gguf_set_val_f64 (ctx, "v.f64",  -1.5e300);

    const uint8_t  a_u8[]  = {1, 2, 255};
    const int8_t   a_i8[]  = {-128, 0, 127};
    const uint16_t a_u16[] = {0, 1, 65535};
    const int16_t  a_i16[] = {-32768, 5, 32767};
    const uint32_t a_u32[] = {7, 0xFFFFFFFFu};
    const int32_t  a_i32[] = {INT32_MIN, -1, INT32_MAX};
    const float    a_f32[] = {1.5f, -2.0f, 1e-30f, INFINITY};
    const bool     a_bool[] = {true, false, true};
    const uint64_t a_u64[] = {UINT64_MAX, 0};
    const int64_t  a_i64[] = {INT64_MIN, 42};
    const double   a_f64[] = {0.1, -0.0};
    const char *   a_str[] = {"first", "", "third value"};

    gguf_set_arr_data(ctx, "a.u8",   GGUF_TYPE_UINT8,   a_u8,   3);
    gguf_set_arr_data(ctx, "a.i8",   GGUF_TYPE_INT8,    a_i8,   3);
    gguf_set_arr_data(ctx, "a.u16",  GGUF_TYPE_UINT16,  a_u16,  3);
    gguf_set_arr_data(ctx, "a.i16",  GGUF_TYPE_INT16,   a_i16,  3);
    gguf_set_arr_data(ctx, "a.u32",  GGUF_TYPE_UINT32,  a_u32,  2);
    gguf_set_arr_data(ctx, "a.i32",  GGUF_TYPE_INT32,   a_i32,  3);
    gguf_set_arr_data(ctx, "a.f32",  GGUF_TYPE_FLOAT32, a_f32,  4);
    gguf_set_arr_data(ctx, "a.bool", GGUF_TYPE_BOOL,    a_bool, 3);
    gguf_set_arr_data(ctx, "a.u64",  GGUF_TYPE_UINT64,  a_u64,  2);
    gguf_set_arr_data(ctx, "a.i64",  GGUF_TYPE_INT64,   a_i64,  2);
    gguf_set_arr_data(ctx, "a.f64",  GGUF_TYPE_FLOAT64, a_f64,  2);
    gguf_set_arr_str (ctx, "a.str",  a_str, 3);
    gguf_set_arr_data(ctx, "a.empty", GGUF_TYPE_UINT32, nullptr, 0);
    gguf_set_arr_str (ctx, "a.empty_str", nullptr, 0);
    gguf_set_arr_data(ctx, "a.one", GGUF_TYPE_UINT32, a_u32, 1);

    struct dade_tensor * tensors[] = {
        dade_new_tensor_2d(data_ctx, DADE_TYPE_F32,  7, 3),
        dade_new_tensor_1d(data_ctx, DADE_TYPE_F16,  16),
        dade_new_tensor_2d(data_ctx, DADE_TYPE_Q8_0, 64, 2),
        dade_new_tensor_3d(data_ctx, DADE_TYPE_Q4_0, 32, 1, 2),
        dade_new_tensor_3d(data_ctx, DADE_TYPE_I32,  5, 1, 3),
        dade_new_tensor_1d(data_ctx, DADE_TYPE_I8,   100),
        dade_new_tensor_4d(data_ctx, DADE_TYPE_I64,  3, 2, 2, 2),
        dade_new_tensor_2d(data_ctx, DADE_TYPE_BF16, 2, 1),
    };
    const char * names[] = {"w.f32", "w.f16", "w.q8_0", "w.q4_0", "w.i32", "w.i8", "w.i64", "w.bf16"};
    for (size_t i = 0; i < sizeof(tensors) / sizeof(tensors[0]); ++i) {
        dade_set_name(tensors[i], names[i]);
        fill_pattern(tensors[i], uint32_t(i));
        gguf_add_tensor(ctx, tensors[i]);
    }
    return ctx;
}

inline size_t rich_context_mem_size() {
    return 64 * 1024;
}

// Same version, pairs (keys, types, values, order) and tensor infos.
inline void expect_same_context(const struct gguf_context * a, const struct gguf_context * b) {
    EXPECT_EQ(gguf_get_version(a), gguf_get_version(b));
    EXPECT_EQ(gguf_get_alignment(a), gguf_get_alignment(b));
    ASSERT_EQ(gguf_get_n_kv(a), gguf_get_n_kv(b));
    for (int64_t i = 0; i < gguf_get_n_kv(a); ++i) {
        SCOPED_TRACE(gguf_get_key(a, i));
        EXPECT_STREQ(gguf_get_key(a, i), gguf_get_key(b, i));
        ASSERT_EQ(gguf_get_kv_type(a, i), gguf_get_kv_type(b, i));
        const bool is_array = gguf_get_kv_type(a, i) == GGUF_TYPE_ARRAY;
        const enum gguf_type type = is_array ? gguf_get_arr_type(a, i) : gguf_get_kv_type(a, i);
        if (is_array) {
            ASSERT_EQ(type, gguf_get_arr_type(b, i));
        }
        const size_t n = gguf_get_arr_n(a, i);
        ASSERT_EQ(n, gguf_get_arr_n(b, i));
        if (type == GGUF_TYPE_STRING) {
            for (size_t j = 0; j < n; ++j) {
                EXPECT_STREQ(gguf_get_arr_str(a, i, j), gguf_get_arr_str(b, i, j));
            }
        } else if (n > 0) {
            EXPECT_EQ(0, memcmp(gguf_get_arr_data(a, i), gguf_get_arr_data(b, i), n * gguf_type_size(type)));
        }
    }
    ASSERT_EQ(gguf_get_n_tensors(a), gguf_get_n_tensors(b));
    for (int64_t i = 0; i < gguf_get_n_tensors(a); ++i) {
        SCOPED_TRACE(gguf_get_tensor_name(a, i));
        EXPECT_STREQ(gguf_get_tensor_name(a, i), gguf_get_tensor_name(b, i));
        EXPECT_EQ(gguf_get_tensor_type(a, i), gguf_get_tensor_type(b, i));
        EXPECT_EQ(gguf_get_tensor_offset(a, i), gguf_get_tensor_offset(b, i));
        EXPECT_EQ(gguf_get_tensor_size(a, i), gguf_get_tensor_size(b, i));
        for (int j = 0; j < DADE_MAX_DIMS; ++j) {
            EXPECT_EQ(gguf_get_tensor_ne(a, i)[j], gguf_get_tensor_ne(b, i)[j]);
        }
    }
}

// A fresh directory in the program's scratch folder (removed with it at the
// program's end, if the test does not remove it first).
inline std::string make_temp_dir() { return runtime_test::make_scratch_dir("gguf_test"); }

inline std::vector<uint8_t> read_file(const std::string & path) {
    std::vector<uint8_t> out;
    FILE * f = fopen(path.c_str(), "rb");
    if (!f) {
        return out;
    }
    uint8_t buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
        out.insert(out.end(), buf, buf + n);
    }
    fclose(f);
    return out;
}

inline bool write_file(const std::string & path, const void * data, size_t n) {
    FILE * f = fopen(path.c_str(), "wb");
    if (!f) {
        return false;
    }
    const bool ok = fwrite(data, 1, n, f) == n;
    return fclose(f) == 0 && ok;
}

} // namespace gguf_test
