// The tensor source interface on its own: the storage-type and dtype
// tables, the shape, byte-size and decoding checks with their messages, the
// reshaping read, uploads into CPU backend tensors through the interface's
// own implementations, and the f16, bf16 and q8_0 encodings checked against
// numpy (f16 via float16, bf16 rounded bit by bit) and the q8_0 error bound.
// The source under test is a small in-memory source that overrides nothing
// the interface implements itself.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>

#include "framework/assets/row_encoders.h"
#include "framework/assets/tensor_source.h"
#include "framework/core/tensor_io.h"
#include "memory_source.h"
#include "runtime_test_util.h"

namespace test_assets_tensor_source {

using namespace engine::assets;
using audio_test::error_message;
using engine::core::TensorShape;
using audio_test::MemorySource;
using audio_test::f32_bytes;

namespace {

// Deterministic test data: the sine is scaled by a factor running 1 to 7, so values stay within -7
// to 7 and the first is 0. Calling it again with the same arguments gives the same vector, which
// the tests rely on when they rebuild the expected bytes with a second call. The period of 7 does
// not line up with blocks of 32, so neighbouring blocks get different contents.
std::vector<float> ramp(size_t n, float scale = 0.37f) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = std::sin(float(i) * scale) * (1.0f + float(i % 7));
    return v;
}

TEST(TensorStorageTypes, ParseAndDtypeTables) {
    struct Case {
        const char * text;
        bool parse;  // parse_tensor_storage_type, else tensor_storage_type_for_dtype
        TensorStorageType want;
        // Null means the call must succeed and return want. When a message is set, want is
        // ignored, which is why those rows leave it as {}.
        const char * error;
    };
    // The two functions accept different names, and the rows pin the difference: "i8" and "int8"
    // fail as a requested storage type but are valid dtypes, while "native" fails as a dtype
    // although "original", "source" and "auto" all parse to it. Letter case does not matter for
    // matching, yet an error repeats the name exactly as given, including bytes outside ASCII.
    const Case cases[] = {
        {"FP16", true, TensorStorageType::f16, nullptr},
        {"Float16", true, TensorStorageType::f16, nullptr},
        {"original", true, TensorStorageType::native, nullptr},
        {"SOURCE", true, TensorStorageType::native, nullptr},
        {"Auto", true, TensorStorageType::native, nullptr},
        {"BFloat16", true, TensorStorageType::bf16, nullptr},
        {"Q4_K", true, TensorStorageType::q4_k, nullptr},
        {"q8_0", true, TensorStorageType::q8_0, nullptr},
        {"NVFP4", true, TensorStorageType::nvfp4, nullptr},
        {"i8", true, {}, "unsupported tensor storage type: i8"},
        {"int8", true, {}, "unsupported tensor storage type: int8"},
        {"F\xc3\x9f", true, {}, "unsupported tensor storage type: F\xc3\x9f"},
        {"I8", false, TensorStorageType::i8, nullptr},
        {"int8", false, TensorStorageType::i8, nullptr},
        {"F32", false, TensorStorageType::f32, nullptr},
        {"Q6_K", false, TensorStorageType::q6_k, nullptr},
        {"native", false, {}, "unsupported native tensor dtype: native"},
        {"I64", false, {}, "unsupported native tensor dtype: I64"},
    };
    for (const Case & c : cases) {
        // Nothing runs until the lambda is called, so one expression serves both the throwing rows
        // and the returning ones.
        auto run = [&] { return c.parse ? parse_tensor_storage_type(c.text) : tensor_storage_type_for_dtype(c.text); };
        if (c.error) {
            EXPECT_EQ(error_message([&] { run(); }), c.error) << c.text;
        } else {
            EXPECT_EQ(run(), c.want) << c.text;
        }
    }
}

TEST(TensorStorageTypes, LibraryTypes) {
    struct Row {
        TensorStorageType st;
        int value;  // the enumeration's values are fixed
        dade_type type;
    };
    // The named values run from 1 to 15 without a gap. Each row checks both the number and the
    // library type, so reordering the enumeration fails here even if the mapping still works.
    const Row storage[] = {
        {TensorStorageType::f32, 1, DADE_TYPE_F32},    {TensorStorageType::f16, 2, DADE_TYPE_F16},
        {TensorStorageType::bf16, 3, DADE_TYPE_BF16},  {TensorStorageType::i8, 4, DADE_TYPE_I8},
        {TensorStorageType::q4_0, 5, DADE_TYPE_Q4_0},  {TensorStorageType::q4_1, 6, DADE_TYPE_Q4_1},
        {TensorStorageType::q5_0, 7, DADE_TYPE_Q5_0},  {TensorStorageType::q5_1, 8, DADE_TYPE_Q5_1},
        {TensorStorageType::q2_k, 9, DADE_TYPE_Q2_K},  {TensorStorageType::q3_k, 10, DADE_TYPE_Q3_K},
        {TensorStorageType::q4_k, 11, DADE_TYPE_Q4_K}, {TensorStorageType::q5_k, 12, DADE_TYPE_Q5_K},
        {TensorStorageType::q6_k, 13, DADE_TYPE_Q6_K}, {TensorStorageType::q8_0, 14, DADE_TYPE_Q8_0},
        {TensorStorageType::nvfp4, 15, DADE_TYPE_NVFP4},
    };
    for (const Row & r : storage) {
        EXPECT_EQ(dade_type_for_tensor_storage(r.st), r.type) << r.value;
        EXPECT_EQ(static_cast<int>(r.st), r.value);
    }
    // native has no library type of its own. It has to be turned into a concrete type first, as
    // resolve_tensor_storage_type does from the stored dtype.
    EXPECT_EQ(error_message([] { dade_type_for_tensor_storage(TensorStorageType::native); }),
              "native tensor storage type must be resolved before creating a dade tensor");
    // 16 is one past nvfp4, so it matches no row of the table. Giving a new storage type the value
    // 16 means moving this check too.
    EXPECT_EQ(error_message([] { dade_type_for_tensor_storage(static_cast<TensorStorageType>(16)); }),
              "unknown tensor storage type");

    // This table is wider than the storage types: booleans map to I8, and the 16, 32 and 64 bit
    // integers are accepted here, although tensor_storage_type_for_dtype rejects I64.
    const std::pair<const char *, dade_type> dtypes[] = {
        {"BOOL", DADE_TYPE_I8},  {"boolean", DADE_TYPE_I8}, {"Int16", DADE_TYPE_I16}, {"I32", DADE_TYPE_I32},
        {"int64", DADE_TYPE_I64}, {"FP16", DADE_TYPE_F16}, {"q5_K", DADE_TYPE_Q5_K}, {"Float32", DADE_TYPE_F32},
    };
    for (const auto & [d, type] : dtypes) EXPECT_EQ(dade_type_for_tensor_dtype(d), type) << d;
    EXPECT_EQ(error_message([] { dade_type_for_tensor_dtype("F8_E4M3"); }), "unsupported tensor dtype for GGUF: F8_E4M3");
}

TEST(TensorSourceInterface, DecodingChecks) {
    struct Case {
        const char * name;
        TensorShape shape;
        dade_type type;
        size_t bytes;
        const char * error;
    };
    // The sizes are chosen so that one check fails per row. Six bf16 values need 12 bytes, four
    // f16 values need 8 and three f32 values need 12. The i32 and i8 rows have the right size, so
    // only their type can be refused. A q8_0 block holds 32 values in 34 bytes: the rank 1 row is
    // exactly one block and still fails on rank, {2, 32} would need 68 bytes, and a row of 30
    // values does not fill a block.
    const Case cases[] = {
        {"bf16 short", TensorShape::from_dims({2, 3}), DADE_TYPE_BF16, 10, "invalid BF16 tensor byte size: t"},
        {"f16 long", TensorShape::from_dims({4}), DADE_TYPE_F16, 10, "invalid F16 tensor byte size: t"},
        {"f32 short", TensorShape::from_dims({3}), DADE_TYPE_F32, 8, "invalid F32 tensor byte size: t"},
        {"i32", TensorShape::from_dims({3}), DADE_TYPE_I32, 12, "tensor type is not readable as F32 data: t"},
        {"i8", TensorShape::from_dims({3}), DADE_TYPE_I8, 3, "tensor type is not readable as F32 data: t"},
        {"q8_0 rank 1", TensorShape::from_dims({32}), DADE_TYPE_Q8_0, 34, "quantized tensor must have rank >= 2: t"},
        {"q8_0 short", TensorShape::from_dims({2, 32}), DADE_TYPE_Q8_0, 34, "quantized tensor byte size mismatch: t"},
        {"q8_0 partial block", TensorShape::from_dims({1, 30}), DADE_TYPE_Q8_0, 34,
         "quantized tensor byte size mismatch: t"},
    };
    for (const Case & c : cases) {
        // The bytes are all zero because only their number matters; each case must fail before any
        // value is used.
        TensorData d{c.shape, c.type, std::vector<uint8_t>(c.bytes)};
        EXPECT_EQ(error_message([&] { tensor_data_to_f32("t", d); }), c.error) << c.name;
    }
}

TEST(TensorSourceInterface, QuantisedDecodingIsTheLibraryRowDequantiser) {
    const std::vector<float> v = ramp(3 * 64);
    const std::vector<uint8_t> q = quantize_f32_rows("w", v, TensorShape::from_dims({3, 64}), DADE_TYPE_Q8_0);
    const std::vector<float> got = tensor_data_to_f32("w", {TensorShape::from_dims({3, 64}), DADE_TYPE_Q8_0, q});
    std::vector<float> want(v.size());
    // A row of 64 values is two q8_0 blocks, so rows start 2 * 34 = 68 bytes apart in the input
    // and 64 floats apart in the output.
    for (int r = 0; r < 3; ++r) dade_get_type_traits(DADE_TYPE_Q8_0)->to_float(q.data() + r * 68, want.data() + r * 64, 64);
    // Compares bit patterns rather than values, so even a differing sign of zero would fail.
    EXPECT_EQ(0, std::memcmp(got.data(), want.data(), want.size() * 4));
}

TEST(TensorSourceInterface, RequireTensorPassThroughAndConversion) {
    MemorySource src;
    const std::vector<float> v = ramp(6);
    src.add("f32", "F32", {2, 3}, f32_bytes(v));
    src.add("long", "float32", {2, 3}, f32_bytes(v));
    // Six f32 values take 24 bytes, so this entry is 4 bytes short of its declared shape.
    src.add("short", "F32", {2, 3}, std::vector<uint8_t>(20));
    src.add("int8", "I8", {2, 3}, {1, 2, 3, 4, 5, 6});

    const TensorData a = src.require_tensor("f32", TensorStorageType::native, {2, 3});
    const TensorData b = src.require_tensor("long", TensorStorageType::f32, {2, 3});
    EXPECT_EQ(a.type, DADE_TYPE_F32);
    EXPECT_EQ(a.bytes, f32_bytes(v));
    EXPECT_EQ(b.bytes, a.bytes) << "a long spelling converts through f32 to the same bytes";

    // With native the integer bytes come through untouched. Asking for f32 below fails instead,
    // because a conversion has to decode to f32 first and integers are not decodable.
    const TensorData i8 = src.require_tensor("int8", TensorStorageType::native, {2, 3});
    EXPECT_EQ(i8.type, DADE_TYPE_I8);
    EXPECT_EQ(i8.bytes, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(error_message([&] { src.require_tensor("int8", TensorStorageType::f32, {2, 3}); }),
              "tensor type is not readable as F32 data: int8");
    // The message is not the decoder's "invalid F32 tensor byte size", so the stored size is
    // caught before decoding starts.
    EXPECT_EQ(error_message([&] { src.require_tensor("short", TensorStorageType::f32, {2, 3}); }),
              "tensor byte size mismatch for short");
    // Six elements either way, but the dims must match exactly; a change of shape has to go
    // through require_tensor_as_shape.
    EXPECT_EQ(error_message([&] { src.require_tensor("f32", TensorStorageType::f32, {6}); }),
              "tensor shape mismatch for f32");
    EXPECT_EQ(error_message([&] { src.require_tensor("f32", TensorStorageType::f32, {1, 1, 1, 2, 3}); }),
              "tensor rank must be between 1 and 4");
    EXPECT_EQ(error_message([&] { src.require_tensor("nope", TensorStorageType::f32, {2, 3}); }), "missing tensor: nope");
}

TEST(TensorSourceInterface, ReshapingRead) {
    MemorySource src;
    const std::vector<float> v = ramp(64 * 3);
    // The trailing dim of 1 is part of the stored shape, so the read below must name it as the
    // source shape before it can drop it.
    src.add("w", "F16", {64, 3, 1}, f16_bytes(v));
    const TensorData same = src.require_tensor_as_shape("w", TensorStorageType::native, {64, 3, 1}, {64, 3});
    EXPECT_EQ(same.shape.rank, 2u);
    EXPECT_EQ(same.type, DADE_TYPE_F16);
    EXPECT_EQ(same.bytes, f16_bytes(v)) << "f16 through f32 and back is exact";

    // a quantised target is quantised along the target's last dim
    src.add("m", "F32", {2, 64}, f32_bytes(ramp(128)));
    // The 128 values become four rows of 32, one 34-byte block each, 136 bytes in total.
    const TensorData q = src.require_tensor_as_shape("m", TensorStorageType::q8_0, {2, 64}, {4, 32});
    EXPECT_EQ(q.bytes, quantize_f32_rows("m", ramp(128), TensorShape::from_dims({4, 32}), DADE_TYPE_Q8_0));

    // The successful reads above may have raised the counter, so it is cleared to isolate the
    // failing call.
    src.data_reads = 0;
    EXPECT_EQ(error_message([&] { src.require_tensor_as_shape("w", TensorStorageType::f16, {64, 3, 1}, {64, 2}); }),
              "tensor source shape element count mismatch for w");
    EXPECT_EQ(src.data_reads, 0) << "the element count is checked before the data is read";
    // {3, 64} and {64, 3} both hold 192 elements, so the count check passes and the comparison
    // with the stored {64, 3, 1} is what fails.
    EXPECT_EQ(error_message([&] { src.require_tensor_as_shape("w", TensorStorageType::f16, {3, 64}, {64, 3}); }),
              "tensor shape mismatch for w");
}

TEST(TensorSourceInterface, F32TensorsAndNames) {
    MemorySource src;
    src.add("scalar", "F32", {}, f32_bytes({2.5f}));
    src.add("b", "F32", {3}, f32_bytes({1, 2, 3}));
    src.add("c", "F32", {3}, f32_bytes({4, 5, 6}));
    // A rank 0 tensor can be stored but not read: the rank limits apply even when the caller gives
    // no expected shape.
    EXPECT_EQ(error_message([&] { src.require_f32_tensor("scalar"); }), "tensor rank must be between 1 and 4");
    const TensorDataF32 t = src.require_f32_tensor("b");
    EXPECT_EQ(t.shape.rank, 1u);
    EXPECT_EQ(t.values, (std::vector<float>{1, 2, 3}));
    EXPECT_FALSE(src.optional_f32_tensor("zz"));
    EXPECT_FALSE(src.optional_tensor_data("zz"));
    EXPECT_EQ(src.optional_f32_tensor("c", {3})->values, (std::vector<float>{4, 5, 6}));
    EXPECT_EQ(src.find_tensor_name({"x", "y"}), std::nullopt);
    // The order of the candidates decides, not the order in the source: "c" wins here although "b"
    // was added first.
    EXPECT_EQ(src.find_tensor_name({"x", "c", "b"}), "c");
    EXPECT_EQ(src.require_tensor_name({"b", "c"}), "b");
    EXPECT_EQ(error_message([&] { src.require_tensor_name({"x"}); }), "none of the candidate tensor names were found");
    // native resolves to the stored dtype. An explicit type is returned as it is, so the next line
    // succeeds even though "zz" does not exist.
    EXPECT_EQ(resolve_tensor_storage_type(src, "b", TensorStorageType::native), TensorStorageType::f32);
    EXPECT_EQ(resolve_tensor_storage_type(src, "zz", TensorStorageType::q8_0), TensorStorageType::q8_0);
}

TEST(TensorSourceInterface, UploadsThroughTheInterface) {
    runtime_test::CpuTensors cpu;
    // Library dims run fastest first, the reverse of TensorShape: 8 by 4 here is the source shape
    // {4, 8}, and 32 by 2 below is {2, 32}.
    dade_tensor * f16 = dade_new_tensor_2d(cpu.ctx, DADE_TYPE_F16, 8, 4);
    dade_tensor * f32 = dade_new_tensor_2d(cpu.ctx, DADE_TYPE_F32, 8, 4);
    dade_tensor * q8 = dade_new_tensor_2d(cpu.ctx, DADE_TYPE_Q8_0, 32, 2);
    // Every tensor is created before this call and written only after it; keep that order when
    // adding another.
    cpu.alloc();
    MemorySource src;
    const std::vector<float> v = ramp(32);
    src.add("w", "F32", {4, 8}, f32_bytes(v));
    src.add("m", "F32", {2, 32}, f32_bytes(ramp(64)));

    src.set_backend_tensor(f16, "w", TensorStorageType::f16, {4, 8});
    EXPECT_EQ(engine::core::read_tensor_bytes(f16), f16_bytes(v));
    src.set_backend_f32_tensor(f32, "w", {4, 8});
    EXPECT_EQ(engine::core::read_tensor_bytes(f32), f32_bytes(v));
    src.set_backend_tensor(q8, "m", TensorStorageType::q8_0, {2, 32});
    EXPECT_EQ(engine::core::read_tensor_bytes(q8),
              quantize_f32_rows("m", ramp(64), TensorShape::from_dims({2, 32}), DADE_TYPE_Q8_0));

    // Snapshot taken before the failing calls, so the last check can show that none of them wrote
    // part of its data.
    const std::vector<uint8_t> before = engine::core::read_tensor_bytes(f16);
    // 32 values are 128 bytes as f32, but the f16 tensor holds 64, so the upload is refused rather
    // than cut short.
    EXPECT_EQ(error_message([&] { src.set_backend_f32_tensor(f16, "w", {4, 8}); }),
              "backend tensor byte size mismatch for w");
    EXPECT_EQ(error_message([&] { src.set_backend_tensor(nullptr, "w", TensorStorageType::f16, {4, 8}); }),
              "cannot upload to a null backend tensor: w");
    EXPECT_EQ(error_message([&] { src.set_backend_tensor(f16, "w", TensorStorageType::f16, {}); }),
              "tensor rank must be between 1 and 4");
    EXPECT_EQ(engine::core::read_tensor_bytes(f16), before) << "a failed upload leaves the tensor alone";
}

TEST(TensorSourceInterface, ChunkedHalfUploadMatchesSingleConversion) {
    runtime_test::CpuTensors cpu(16 << 20);
    // One below 2^20 elements, exactly 2^20, and 65539 above it. The first and last are odd, so
    // they cannot split into equal even-sized chunks and leave a remainder to convert.
    const size_t sizes[] = {(size_t{1} << 20) - 1, size_t{1} << 20, (size_t{1} << 20) + 65536 + 3};
    std::vector<dade_tensor *> half, bf;
    for (size_t n : sizes) {
        half.push_back(dade_new_tensor_1d(cpu.ctx, DADE_TYPE_F16, int64_t(n)));
        bf.push_back(dade_new_tensor_1d(cpu.ctx, DADE_TYPE_BF16, int64_t(n)));
    }
    cpu.alloc();
    for (size_t i = 0; i < std::size(sizes); ++i) {
        const std::vector<float> v = ramp(sizes[i], 0.001f);
        TensorShape shape;
        shape.rank = 1;
        shape.dims[0] = int64_t(sizes[i]);
        std::vector<uint8_t> out;
        // The converted bytes are also handed back through out, so the conversion and the upload
        // can be checked separately. The same vector is reused for the bf16 call, which must
        // replace its contents and not append to them.
        set_backend_tensor_from_f32_parallel(half[i], "h", v, shape, DADE_TYPE_F16, &out);
        EXPECT_EQ(out, f16_bytes(v)) << sizes[i];
        EXPECT_EQ(engine::core::read_tensor_bytes(half[i]), out) << sizes[i];
        set_backend_tensor_from_f32_parallel(bf[i], "b", v, shape, DADE_TYPE_BF16, &out);
        EXPECT_EQ(out, bf16_bytes(v)) << sizes[i];
    }
}

// f16 and bf16 targets against numpy; q8_0 within its bound: each value
// within half a step (block max / 127) plus the scale's f16 rounding.
TEST(TensorSourceInterface, ConvertedTargetsAgainstNumpy) {
    MemorySource src;
    std::vector<float> v = ramp(4 * 64, 0.7f);
    // Less than half of the smallest f16 subnormal (about 6e-8), so it rounds to zero in f16.
    v[3] = 1e-8f;
    // The largest finite f16 value, which must survive unchanged next to the overflowing one.
    v[5] = 65504.0f;
    v[6] = 70000.0f;  // beyond f16: infinity
    // bf16 keeps the f32 exponent range, so this stays a subnormal there, while in f16 it becomes
    // negative zero. The bits are compared, so the sign counts.
    v[7] = -3.0e-39f; // subnormal in f32
    src.add("w", "F32", {4, 64}, f32_bytes(v));

    const std::string lit = runtime_test::floats_literal(v);
    // The cast of 70000 to float16 overflows and makes numpy warn, hence the filter. The view as
    // uint16 returns bit patterns, which doubles carry exactly.
    const std::vector<double> half = runtime_test::numpy_values(
        "import warnings\nwarnings.simplefilter('ignore')\nv = np.array(" + lit + ", dtype=np.float32)\nr = v.astype(np.float16).view(np.uint16)");
    // Rounds to nearest, ties to even. With the low half at 0x8000, an even upper half gets 0x7FFF
    // added, reaches 0xFFFF and does not carry; an odd one gets one more, reaches 0x10000 and
    // rounds up. Widening to uint64 keeps the sum from wrapping at 32 bits.
    const std::vector<double> brain = runtime_test::numpy_values(
        "v = np.array(" + lit + ", dtype=np.float32)\nb = v.view(np.uint32).astype(np.uint64)\n"
        "r = ((b + 0x7FFF + ((b >> 16) & 1)) >> 16) & 0xFFFF");
    const TensorData h = src.require_tensor("w", TensorStorageType::f16, {4, 64});
    const TensorData b = src.require_tensor("w", TensorStorageType::bf16, {4, 64});
    // Fatal checks, because the loop indexes both vectors by the size of v.
    ASSERT_EQ(half.size(), v.size());
    ASSERT_EQ(brain.size(), v.size());
    for (size_t i = 0; i < v.size(); ++i) {
        uint16_t hv, bv;
        std::memcpy(&hv, h.bytes.data() + 2 * i, 2);
        std::memcpy(&bv, b.bytes.data() + 2 * i, 2);
        EXPECT_EQ(hv, uint16_t(half[i])) << i;
        EXPECT_EQ(bv, uint16_t(brain[i])) << i;
    }

    const TensorData q = src.require_tensor("w", TensorStorageType::q8_0, {4, 64});
    const std::vector<float> back = tensor_data_to_f32("w", q);
    // The 256 values form 8 blocks, two per row. The scale belongs to a block, so the bound is
    // worked out per block as well.
    for (size_t blk = 0; blk < v.size() / 32; ++blk) {
        float amax = 0;
        for (size_t i = 0; i < 32; ++i) amax = std::max(amax, std::fabs(v[blk * 32 + i]));
        // In the first block the maximum is 70000, so a step is about 551 and the bound about 276
        // + 70 = 346; the ordinary values there may all decode to zero. In a block with maximum 7
        // the bound is about 0.035. Rounding the scale to f16 costs at most about 0.0005 of the
        // maximum, which the 1e-3 term covers.
        const float bound = amax / 127.0f * 0.5f + amax * 1e-3f;
        for (size_t i = 0; i < 32; ++i) {
            EXPECT_LE(std::fabs(back[blk * 32 + i] - v[blk * 32 + i]), bound) << blk * 32 + i;
        }
    }
}

}  // namespace

}  // namespace test_assets_tensor_source
