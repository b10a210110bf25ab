// The backend weight store: its refusals as a table, queue order and the
// release of host bytes, the storage-type rules for loaded and derived
// weights, reshaping reads, the binding helpers, and that every uploaded
// value equals the source's (q8_0 within its rounding bound); and the
// load and graph checks the speech enhancers share (stored f32 tensors,
// batch-norm folding, graph node counts against the library's own
// expansion). References: the seeded values the audio weight writer
// stored, recomputed here, and plain loops.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "audio_test_util.h"
#include "audio_weights.h"
#include "framework/core/tensor_io.h"
#include "framework/core/model_checks.h"
#include "framework/core/weight_store.h"
#include "framework/modules/binding.h"
#include "memory_source.h"
#include "table_fn.h"

namespace test_weight_store {

using namespace engine::core;
using audio_test::error_message;
using engine::assets::TensorSourcePtr;
using engine::assets::TensorStorageType;

namespace {

struct Cpu {
    ExecutionContext ctx{BackendConfig{BackendType::cpu, 0, 1}};
};

// The context is built on first use and then shared by the tests. Being static, it outlives the
// stores, which are locals of the tests and use its backend.
Cpu & cpu() {
    static Cpu c;
    return c;
}

// The type only tells the store which backend's rules to follow; the backend handed over is the
// CPU one in either case. That lets the Metal and Vulkan rules be tested without such a device.
// The name given here is the prefix of the expected messages.
std::shared_ptr<BackendWeightStore> store(BackendType type = BackendType::cpu) {
    return std::make_shared<BackendWeightStore>(cpu().ctx.backend(), type, "test.weights", size_t(1) << 20);
}

std::vector<float> to_f32(const dade_tensor * t) {
    if (!dade_is_quantized(t->type)) return read_tensor_float(t);
    std::vector<uint8_t> bytes = read_tensor_bytes(t);
    std::vector<float> out(size_t(dade_nelements(t)));
    // Quantized bytes are decoded in one call over the whole element count, which works because
    // the rows used here are whole numbers of blocks, for example 3 rows of 64 values in blocks of
    // 32.
    dade_get_type_traits(t->type)->to_float(bytes.data(), out.data(), int64_t(out.size()));
    return out;
}

// A source with seeded tensors in the given dtypes.
std::shared_ptr<audio_test::MemorySource> source(const std::vector<audio_weights::Weight> & weights) {
    auto s = std::make_shared<audio_test::MemorySource>();
    // The bytes follow from the weight's description alone, so a test can recompute the expected
    // values later from the same name, dtype and shape.
    for (const auto & w : weights) s->add(w.name, w.dtype, w.shape, audio_weights::bytes_of(w));
    return s;
}

}  // namespace

TEST(BackendWeightStore, Refusals) {
    // 4 by 32 is 128 values. The reshape rows below keep that count, so it is the rank that gets
    // them refused.
    const auto src = source({{"w", "F32", {4, 32}}});
    struct Case {
        const char * name;
        runtime_test::table_fn<void()> call;
        std::string message;
    };
    auto s = store();
    // Four f32 values take 16 bytes, which makes 15 and 17 the nearest wrong sizes on either side.
    const TensorValue t = s->make_backend_tensor(TensorShape::from_dims({2, 2}), DADE_TYPE_F32);
    // Messages start with the name the store was given, here "Net" or "test.weights";
    // shape_from_dims is static and has no name to add. In the quantising rows the value count
    // matches the shape, so only the rank, the row length or the type is at fault: a row of 40 is
    // one block of 32 and 8 left over.
    const Case cases[] = {
        {"null backend", [] { BackendWeightStore b(nullptr, BackendType::cpu, "Net", 1024); }, "Net backend is not initialized"},
        {"zero context", [] { BackendWeightStore b(cpu().ctx.backend(), BackendType::cpu, "Net", 0); }, "Net context bytes must be non-zero"},
        {"f32 one value short", [&] { s->make_f32(TensorShape::from_dims({3}), {1, 2}); }, "test.weights F32 tensor value count does not match shape"},
        {"f32 one value too many", [&] { s->make_f32(TensorShape::from_dims({1}), {1, 2}); }, "test.weights F32 tensor value count does not match shape"},
        {"append null", [&] { s->append_upload(nullptr, {}); }, "test.weights cannot upload a null tensor"},
        {"append one byte short", [&] { s->append_upload(t.tensor, std::vector<uint8_t>(15)); }, "test.weights tensor byte size mismatch"},
        {"upload_bytes size", [&] { s->upload_bytes(t.tensor, std::vector<uint8_t>(17)); }, "test.weights tensor byte size mismatch"},
        {"rank 0", [] { BackendWeightStore::shape_from_dims({}); }, "weight tensor rank must be between 1 and 4"},
        {"rank 5", [] { BackendWeightStore::shape_from_dims({1, 1, 1, 1, 1}); }, "weight tensor rank must be between 1 and 4"},
        {"derived i8", [&] { s->make_from_f32(TensorShape::from_dims({2, 32}), TensorStorageType::i8, std::vector<float>(64)); }, "test.weights unsupported derived tensor storage type"},
        {"derived short", [&] { s->make_from_f32(TensorShape::from_dims({2, 32}), TensorStorageType::f16, std::vector<float>(63)); }, "test.weights derived tensor value count does not match shape"},
        {"reshape rank 4 to 3", [&] { s->load_tensor_as_shape(*src, "w", TensorStorageType::f32, {1, 1, 4, 32}, TensorShape::from_dims({1, 4, 32})); }, "test.weights unsupported tensor reshape rank"},
        {"reshape source rank 5", [&] { s->require_tensor_as_shape(*src, "w", TensorStorageType::f32, {1, 1, 1, 4, 32}, TensorShape::from_dims({4, 32})); }, "test.weights source tensor rank must be between 1 and 4"},
        {"quantise rank 1", [&] { s->values_to_bytes(TensorShape::from_dims({32}), DADE_TYPE_Q8_0, std::vector<float>(32)); }, "test.weights cannot quantize rank-1 derived tensor"},
        {"quantise row 40", [&] { s->values_to_bytes(TensorShape::from_dims({1, 40}), DADE_TYPE_Q8_0, std::vector<float>(40)); }, "test.weights derived tensor row size is not divisible by quant block size"},
        {"quantise i8", [&] { s->values_to_bytes(TensorShape::from_dims({1, 32}), DADE_TYPE_I8, std::vector<float>(32)); }, "test.weights unsupported derived tensor storage type"},
    };
    for (const Case & c : cases) EXPECT_EQ(error_message(c.call), c.message) << c.name;
    // The failed appends queued nothing; the failed make_f32 left its tensor.
    EXPECT_TRUE(s->pending().empty());
}

TEST(BackendWeightStore, UploadStatesAndOrder) {
    auto empty = store();
    // A store without tensors has no buffer to allocate. The failure must not mark it as uploaded.
    EXPECT_EQ(error_message([&] { empty->upload(); }), "failed to allocate test.weights backend weight buffer");
    EXPECT_FALSE(empty->uploaded());

    auto s = store();
    const TensorValue a = s->make_f32(TensorShape::from_dims({2}), {1.0f, 2.0f});
    // This only creates the tensor and queues no data, so the count of 3 below comes from make_f32
    // and the two appends.
    const TensorValue b = s->make_backend_tensor(TensorShape::from_dims({2}), DADE_TYPE_F32);
    // Two writes of one tensor: the later one must win.
    s->append_upload(b.tensor, audio_test::f32_bytes({5.0f, 6.0f}));
    s->append_upload(b.tensor, audio_test::f32_bytes({7.0f, 8.0f}));
    ASSERT_EQ(s->pending().size(), 3u);
    s->upload();
    EXPECT_TRUE(s->uploaded());
    // Draining the queue is what releases the host copies of the weights.
    EXPECT_TRUE(s->pending().empty());
    EXPECT_EQ(read_tensor_f32(a.tensor), (std::vector<float>{1.0f, 2.0f}));
    EXPECT_EQ(read_tensor_f32(b.tensor), (std::vector<float>{7.0f, 8.0f}));
    EXPECT_EQ(dade_backend_buffer_get_usage(s->buffer()), DADE_BACKEND_BUFFER_USAGE_WEIGHTS);
    EXPECT_EQ(error_message([&] { s->upload(); }), "test.weights weights were already uploaded");
    EXPECT_EQ(error_message([&] { s->make_backend_tensor(TensorShape::from_dims({1}), DADE_TYPE_F32); }),
              "test.weights cannot add weights after upload");
    const auto src = source({{"w", "F32", {4, 32}}});
    EXPECT_EQ(error_message([&] { s->load_tensor(src, "w", TensorStorageType::f32, {4, 32}); }),
              "test.weights cannot add weights after upload");

    // A source failing in the middle: earlier entries are written, the
    // store stays uploaded and a retry is refused.
    auto partial = store();
    const TensorValue first = partial->make_f32(TensorShape::from_dims({1}), {3.0f});
    // Queuing does not look the name up, so this call succeeds and the error appears only during
    // upload. The second "missing" in the message is the tensor's name.
    partial->load_f32_tensor(src, "missing", {4});
    EXPECT_EQ(error_message([&] { partial->upload(); }), "missing tensor: missing");
    // Entries are written in queue order, so the value queued ahead of the failing one has already
    // reached the backend.
    EXPECT_EQ(read_tensor_f32(first.tensor), std::vector<float>{3.0f});
    EXPECT_EQ(error_message([&] { partial->upload(); }), "test.weights weights were already uploaded");
}

TEST(BackendWeightStore, QueuedSourceStaysAliveUntilUpload) {
    auto s = store();
    const audio_weights::Weight w{"w", "F32", {4, 32}};
    TensorValue t;
    {
        auto src = source({w});
        t = s->load_tensor(src, "w", TensorStorageType::f32, {4, 32});
        // A weak pointer watches the source without keeping it alive. After the reset below, the
        // test itself holds no owning reference.
        const std::weak_ptr<audio_test::MemorySource> seen = src;
        src.reset();
        EXPECT_FALSE(seen.expired());  // the queue holds it
    }
    // The source's data is needed only now, after the scope that created it has ended. A queue
    // that kept a plain pointer would read freed memory here.
    s->upload();
    EXPECT_EQ(read_tensor_f32(t.tensor), audio_weights::values_of(w));
}

// Only the type chosen at placement is checked, so nothing is uploaded. A type that cannot hold
// the shape falls back to f32 without an error, unlike values_to_bytes, which refuses the same
// situation.
TEST(BackendWeightStore, StorageTypeRules) {
    struct Case {
        const char * name;
        BackendType backend;
        std::string dtype;
        std::vector<int64_t> dims;
        TensorStorageType requested;
        dade_type placed;
    };
    // Native bf16 becomes f16 on Metal and Vulkan, but an explicit request for bf16 is honoured.
    // For the quantized types the row length decides: 4096 is a multiple of 256 and keeps q4_k,
    // while 896 is 3 * 256 + 128 and does not. A row of 7 cannot fill a q8_0 block of 32. The
    // rank-1 tensor has 64 values, two full blocks, and still falls back, so rank is a rule of its
    // own.
    const Case cases[] = {
        {"native bf16 on Metal", BackendType::metal, "BF16", {4, 32}, TensorStorageType::native, DADE_TYPE_F16},
        {"native bf16 on Vulkan", BackendType::vulkan, "BF16", {4, 32}, TensorStorageType::native, DADE_TYPE_F16},
        {"native bf16 on CPU", BackendType::cpu, "BF16", {4, 32}, TensorStorageType::native, DADE_TYPE_BF16},
        {"requested bf16 on Metal", BackendType::metal, "F32", {4, 32}, TensorStorageType::bf16, DADE_TYPE_BF16},
        {"native f16", BackendType::cpu, "F16", {2, 4096}, TensorStorageType::native, DADE_TYPE_F16},
        {"q4_k 4096 row", BackendType::cpu, "F32", {2, 4096}, TensorStorageType::q4_k, DADE_TYPE_Q4_K},
        {"q4_k 896 row", BackendType::cpu, "F32", {2, 896}, TensorStorageType::q4_k, DADE_TYPE_F32},
        {"q8_0 rank 1", BackendType::cpu, "F32", {64}, TensorStorageType::q8_0, DADE_TYPE_F32},
        {"q8_0 kernel 7", BackendType::cpu, "F32", {4, 4, 7}, TensorStorageType::q8_0, DADE_TYPE_F32},
        {"q8_0 row 64", BackendType::cpu, "F32", {4, 64}, TensorStorageType::q8_0, DADE_TYPE_Q8_0},
    };
    for (const Case & c : cases) {
        // Each row needs its own store because the backend type is fixed when the store is built.
        auto s = store(c.backend);
        const auto src = source({{"w", c.dtype, c.dims}});
        const TensorValue t = s->load_tensor(src, "w", c.requested, c.dims);
        EXPECT_EQ(t.tensor->type, c.placed) << c.name;
    }
    auto s = store();
    EXPECT_EQ(s->make_from_f32(TensorShape::from_dims({2, 32}), TensorStorageType::native, std::vector<float>(64)).type,
              DADE_TYPE_F32);
    // 2 * 32 values at two bytes each give 128 bytes.
    EXPECT_EQ(s->values_to_bytes(TensorShape::from_dims({2, 32}), DADE_TYPE_F16, std::vector<float>(64)).size(), 128u);
    EXPECT_EQ(s->make_from_f32(TensorShape::from_dims({2, 31}), TensorStorageType::q8_0, std::vector<float>(62)).type,
              DADE_TYPE_F32);
}

TEST(BackendWeightStore, UploadedValuesEqualTheSource) {
    // The lambda below picks entries by position (0 for f32, 1 for f16, 2 for bf16, 3 for kernel),
    // so the order of this list matters.
    const std::vector<audio_weights::Weight> weights = {
        {"f32", "F32", {3, 64}}, {"f16", "F16", {3, 64}}, {"bf16", "BF16", {3, 64}}, {"kernel", "F32", {4, 2, 8}},
        {"bias", "F32", {4}},
    };
    const auto src = source(weights);
    auto s = store();
    struct Loaded {
        TensorValue t;
        std::vector<float> expected;
        double bound;  // per value, relative to the row's largest magnitude
    };
    std::vector<Loaded> loaded;
    const auto values = [&](size_t i) {
        // The stored values: seeded, rounded to the file's dtype.
        std::vector<uint8_t> b = audio_weights::bytes_of(weights[i]);
        std::vector<float> v(size_t(audio_weights::element_count(weights[i].shape)));
        // Half-precision weights are decoded from their stored bytes instead of taken from the
        // seeded floats. The rounding to the file's dtype is then already in the expected values,
        // and the loads can be held to a bound of 0.
        if (weights[i].dtype == "F16") {
            dade_fp16_to_fp32_row(reinterpret_cast<const dade_fp16_t *>(b.data()), v.data(), int64_t(v.size()));
        } else if (weights[i].dtype == "BF16") {
            dade_bf16_to_fp32_row(reinterpret_cast<const dade_bf16_t *>(b.data()), v.data(), int64_t(v.size()));
        } else {
            std::memcpy(v.data(), b.data(), b.size());
        }
        return v;
    };
    // A bound of 0 demands equality, for loads that keep or widen the stored type.
    loaded.push_back({s->load_tensor(src, "f32", TensorStorageType::native, {3, 64}), values(0), 0.0});
    loaded.push_back({s->load_tensor(src, "f16", TensorStorageType::native, {3, 64}), values(1), 0.0});
    loaded.push_back({s->load_tensor(src, "bf16", TensorStorageType::f32, {3, 64}), values(2), 0.0});
    // q8_0 scales each block so that its largest magnitude maps to 127. One step is amax / 127 and
    // rounding errs by about half a step, so the bound leaves some room.
    loaded.push_back({s->load_tensor(src, "f32", TensorStorageType::q8_0, {3, 64}), values(0), 1.0 / 127.0});
    // 4 * 2 * 8 and 4 * 16 are both 64 values. The reshape joins the last two dimensions without
    // moving data, so the flat expected list needs no reordering.
    loaded.push_back({s->load_tensor_as_shape(*src, "kernel", TensorStorageType::f32, {4, 2, 8}, TensorShape::from_dims({4, 16})), values(3), 0.0});
    loaded.push_back({s->make_from_f32(TensorShape::from_dims({3, 64}), TensorStorageType::q8_0, values(0)), values(0), 1.0 / 127.0});
    // f16 stores 10 fraction bits, so a full step is 1/1024 of the value's power of two and
    // rounding stays within half of that.
    loaded.push_back({s->make_from_f32(TensorShape::from_dims({3, 64}), TensorStorageType::f16, values(0)), values(0), 1.0 / 1024.0});
    s->upload();
    for (size_t k = 0; k < loaded.size(); ++k) {
        const std::vector<float> got = to_f32(loaded[k].t.tensor);
        ASSERT_EQ(got.size(), loaded[k].expected.size()) << k;
        const int64_t row = loaded[k].t.shape.last_dim();
        for (size_t i = 0; i < got.size(); ++i) {
            float amax = 0.0f;
            // The magnitude is taken over the value's own group of 32, since each q8_0 block has
            // its own scale. Value 40 of a 64-wide row is compared against the largest of values
            // 32 to 63. A shorter row, such as the 16 of the reshaped kernel, is one group. Row
            // lengths must be multiples of the group, or the inner loop would run past the end of
            // the last one.
            const size_t block = std::min<size_t>(32, size_t(row));
            const size_t b0 = i / block * block;
            for (size_t j = b0; j < b0 + block; ++j) amax = std::max(amax, std::fabs(loaded[k].expected[j]));
            EXPECT_NEAR(got[i], loaded[k].expected[i], loaded[k].bound * amax) << "load " << k << " value " << i;
        }
    }
}

TEST(BackendWeightStore, BindingHelpers) {
    const auto src = source({{"lin.weight", "F32", {4, 32}}, {"lin.bias", "F32", {4}}, {"norm.weight", "F32", {32}}});
    auto s = store();
    using namespace engine::modules::binding;
    // The helpers append ".weight" and ".bias" to the prefix, and the two sizes are the weight's
    // dimensions in source order.
    const auto with = linear_from_source(*s, src, "lin", TensorStorageType::q8_0, 4, 32, true);
    // Loading the same weight again makes a second tensor with its own storage type; it does not
    // reuse the q8_0 one.
    const auto without = linear_from_source(*s, src, "lin", TensorStorageType::f16, 4, 32, false);
    const auto norm = norm_weight_from_source(*s, src, "norm", 32);
    EXPECT_EQ(with.weight.type, DADE_TYPE_Q8_0);
    ASSERT_TRUE(with.bias.has_value());
    // The requested q8_0 applies to the weight only; the bias stays f32.
    EXPECT_EQ(with.bias->type, DADE_TYPE_F32);
    EXPECT_FALSE(without.bias.has_value());
    EXPECT_EQ(without.weight.type, DADE_TYPE_F16);
    ASSERT_TRUE(norm.weight.has_value());
    EXPECT_FALSE(norm.bias.has_value());
    // Queued reads: q8_0 weight, bias, f16 weight, norm; no second bias.
    ASSERT_EQ(s->pending().size(), 4u);
    EXPECT_EQ(s->pending()[1].tensor_name, "lin.bias");
    EXPECT_EQ(s->pending()[2].tensor_name, "lin.weight");
    EXPECT_EQ(s->pending()[3].tensor_name, "norm.weight");
    // Nothing was read while binding.
    EXPECT_EQ(src->data_reads, 0);
    // The source counts its data reads, which shows that the reading is put off until this call.
    s->upload();
    EXPECT_GT(src->data_reads, 0);
    EXPECT_EQ(read_tensor_f32(with.bias->tensor), audio_weights::values_of({"lin.bias", "F32", {4}}));
}

TEST(ModelChecks, StoredF32Tensors) {
    const auto src = std::make_shared<audio_test::MemorySource>();
    src->add("ok", "F32", {2, 3}, audio_test::f32_bytes({1, 2, 3, 4, 5, 6}));
    // Four bytes are the right size for two f16 values, so the dtype alone is at fault.
    src->add("half", "F16", {2}, std::vector<uint8_t>(4));
    // Three f32 values need 12 bytes and only 8 are stored.
    src->add("short", "F32", {3}, std::vector<uint8_t>(8));
    src->add("zero", "F32", {2, 0}, {});
    // With no dimensions the element count is the empty product, 1, which matches the 4 bytes.
    src->add("scalar", "F32", {}, audio_test::f32_bytes({7}));
    // The element count would be 2 to the power 80, beyond 64 bits. It has to come out as a size
    // error, not as a wrapped count that is then trusted for an allocation.
    src->add("huge", "F32", {int64_t(1) << 40, int64_t(1) << 40}, std::vector<uint8_t>(4));
    const StoredF32Words strict{"Net only F32: ", "Net dims must be positive", "Net size: "};
    // An empty second text turns the check for positive dimensions off, so "zero" is refused under
    // strict and loads as an empty list here. The dtype and size texts get the tensor's name
    // appended; the dimension text is used as it stands.
    const StoredF32Words lenient{"Net only F32: ", "", "Net size: "};
    const StoredF32 ok = require_stored_f32(*src, "ok", strict);
    EXPECT_EQ(ok.dims, (std::vector<int64_t>{2, 3}));
    EXPECT_EQ(ok.values, (std::vector<float>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(error_message([&] { require_stored_f32(*src, "half", strict); }), "Net only F32: half");
    EXPECT_EQ(error_message([&] { require_stored_f32(*src, "short", strict); }), "Net size: short");
    EXPECT_EQ(error_message([&] { require_stored_f32(*src, "huge", strict); }), "Net size: huge");
    EXPECT_EQ(error_message([&] { require_stored_f32(*src, "zero", strict); }), "Net dims must be positive");
    EXPECT_TRUE(require_stored_f32(*src, "zero", lenient).values.empty());
    EXPECT_EQ(require_stored_f32(*src, "scalar", lenient).values, std::vector<float>{7});
    // This message is not one of the caller's three texts, so the test asks only that it names the
    // tensor.
    EXPECT_EQ(error_message([&] { require_stored_f32(*src, "absent", strict); }).find("absent") != std::string::npos,
              true);
}

TEST(ModelChecks, BatchNormFold) {
    // The arguments are weight, bias, mean and variance per channel. Folding gives scale = weight
    // / sqrt(variance + eps) and bias = bias - mean * scale. Channel 0 gives 2 / sqrt(3.00001),
    // about 1.155, and a bias of about -0.655. Channel 1 has zero variance, where eps alone keeps
    // the divisor from being zero, and a zero mean, which leaves its bias at -1.
    const FoldedBatchNorm bn = fold_batch_norm({2.0f, 1.0f}, {0.5f, -1.0f}, {1.0f, 0.0f}, {3.0f, 0.0f}, 1e-5f, "Net", "p");
    const float s0 = 2.0f / std::sqrt(3.0f + 1e-5f), s1 = 1.0f / std::sqrt(1e-5f);
    EXPECT_EQ(bn.scale, (std::vector<float>{s0, s1}));
    EXPECT_EQ(bn.bias, (std::vector<float>{0.5f - s0, -1.0f}));
    for (int odd = 0; odd < 3; ++odd) {
        std::vector<std::vector<float>> parts(3, std::vector<float>(2, 1.0f));
        // Each turn shortens one of the three tensors after the weight to a single value, so a
        // check that skipped one of them would be noticed.
        parts[size_t(odd)].pop_back();
        EXPECT_EQ(error_message([&] { fold_batch_norm({1, 1}, parts[0], parts[1], parts[2], 1e-5f, "Net", "enc.bn"); }),
                  "Net batch norm tensors of unequal length: enc.bn")
            << odd;
    }
}

TEST(ModelChecks, GraphCountEqualsTheLibrarysExpansion) {
    dade_init_params p{};
    p.mem_size = size_t(32) << 20;
    // Only tensor descriptions are created, without data. The graph is counted and never computed.
    p.no_alloc = true;
    dade_context * ctx = dade_init(p);
    dade_tensor * a = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 8);
    dade_tensor * b = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 8);
    // A long chain through views with a shared branch.
    dade_tensor * x = dade_add(ctx, a, b);
    dade_tensor * side = dade_sqr(ctx, x);
    // Each turn adds two nodes, a view and an add, so the chain is 10,000 nodes long, and side is
    // used again in each turn.
    for (int i = 0; i < 5000; ++i) x = dade_add(ctx, dade_view_1d(ctx, x, 8, 0), side);
    dade_tensor * y = dade_mul(ctx, side, b);
    // Both roots reach side, x and b, so a shared node has to be counted once over all the roots
    // and not once per root.
    const GraphCount n = count_graph({x, y});
    // The capacity must exceed the 10,003 nodes built here.
    dade_cgraph * g = dade_new_graph_custom(ctx, 65536, false);
    dade_build_forward_expand(g, x);
    dade_build_forward_expand(g, y);
    EXPECT_EQ(n.nodes, size_t(dade_graph_n_nodes(g)));
    // The first add and side make 2, the loop 2 * 5000, and the final product 1. The leafs are the
    // two inputs, a and b.
    EXPECT_EQ(n.nodes, 2u + 2u * 5000u + 1u);
    EXPECT_EQ(n.leafs, 2u);
    dade_free(ctx);
}

TEST(BackendWeightStore, ShapeFromDims) {
    // The dimensions keep the order they were given in, with 768 first, and the rank is their
    // number.
    const TensorShape s = BackendWeightStore::shape_from_dims({768, 256});
    EXPECT_EQ(s.rank, 2u);
    EXPECT_EQ(s.dims[0], 768);
    EXPECT_EQ(s.dims[1], 256);
}

}  // namespace test_weight_store
