// The GGUF source over packages written by the audio weight writer (the
// shared GGUF file builder underneath): logical names and exact dims from
// the "pemrik.*" keys or, without them, GGUF names and the library's dims;
// every build message on spoilt packages, as one table; reads, uploads and
// the I64 scalar rule; release and reload.
#include <gtest/gtest.h>

#include <cstring>

#include "audio_weights.h"
#include "framework/assets/sources.h"
#include "framework/core/tensor_io.h"
#include "gguf_builder.h"
#include "runtime_test_util.h"

namespace test_assets_gguf_source {

using namespace engine::assets;
using audio_test::error_message;
using audio_weights::GgufPackageOptions;
using audio_weights::GgufWeight;
namespace fs = std::filesystem;

namespace {

// Flattened, the exact shape metadata that fits this pair is ranks {2, 2} and shapes {2, 3, 1, 5},
// with element counts 6 and 5. The spoilt rows in the table below depart from those values.
const std::vector<GgufWeight> kTwo = {{"enc.w", DADE_TYPE_F32, {2, 3}}, {"enc.b", DADE_TYPE_F16, {1, 5}}};

TEST(GgufSource, BuildMessages) {
    using Tweak = std::function<void(gguf_test_files::GgufBuilder &)>;
    // Builds a tweak that writes the flat int64 shapes array. The vector is captured by value
    // because the returned function runs later, inside the writer. It serves as a whole tweak or
    // is called on the spot within one, as in i64s({2, 3})(b).
    auto i64s = [](std::vector<int64_t> v) {
        return [v](gguf_test_files::GgufBuilder & b) { b.set_arr("pemrik.tensor_shapes", GGUF_TYPE_INT64, v.data(), v.size()); };
    };
    struct Case {
        const char * name;
        std::vector<GgufWeight> weights;
        // False in the rows that write pemrik.tensor_names themselves, so that the tweak's array
        // is the only one. The exact flag is false in all rows for the same reason: ranks and
        // shapes come from the tweak alone.
        bool names;
        bool exact;
        Tweak tweak;
        std::string error;
    };
    const std::string invalid_exact = "GGUF pemrik exact tensor shape metadata is invalid";
    const std::string bad_dims = "GGUF contains invalid exact tensor dimensions";
    const Case cases[] = {
        {"names not strings", kTwo, false, false,
         [](auto & b) { b.set_arr_i32("pemrik.tensor_names", {1, 2}); }, "GGUF pemrik.tensor_names metadata is invalid"},
        {"names one short", kTwo, false, false,
         [](auto & b) { b.set_arr_str("pemrik.tensor_names", {"a"}); }, "GGUF pemrik.tensor_names metadata is invalid"},
        {"names a plain string", kTwo, false, false,
         [](auto & b) { b.set_str("pemrik.tensor_names", "a"); }, "GGUF pemrik.tensor_names metadata is invalid"},
        {"ranks alone", kTwo, true, false, [](auto & b) { b.set_arr_i32("pemrik.tensor_ranks", {2, 2}); }, invalid_exact},
        {"shapes alone", kTwo, true, false, i64s({2, 3, 1, 5}), invalid_exact},
        {"ranks of int64", kTwo, true, false,
         [](auto & b) {
             // The numbers are right for both tensors and the shapes have the right type. Only the
             // int64 type of the ranks is wrong, so a reader must check the array's type before
             // its values.
             const int64_t r[] = {2, 2}, s[] = {2, 3, 1, 5};
             b.set_arr("pemrik.tensor_ranks", GGUF_TYPE_INT64, r, 2);
             b.set_arr("pemrik.tensor_shapes", GGUF_TYPE_INT64, s, 4);
         },
         invalid_exact},
        {"ranks one short", kTwo, true, false,
         [i64s](auto & b) {
             // The shapes agree with the single rank, so the refusal has to come from comparing
             // one rank with two tensors.
             b.set_arr_i32("pemrik.tensor_ranks", {2});
             i64s({2, 3})(b);
         },
         invalid_exact},
        {"shapes of int32", kTwo, true, false,
         [](auto & b) {
             // Same numbers as a good package, with only the element type of the shapes wrong.
             b.set_arr_i32("pemrik.tensor_ranks", {2, 2});
             b.set_arr_i32("pemrik.tensor_shapes", {2, 3, 1, 5});
         },
         invalid_exact},
        {"rank 5", kTwo, true, false,
         [i64s](auto & b) {
             // Everything but the rank is consistent: 5 + 2 = 7 dims are supplied and 1 * 1 * 1 *
             // 2 * 3 = 6 matches the element count. The refusal therefore rests on the limit of 4
             // dims.
             b.set_arr_i32("pemrik.tensor_ranks", {5, 2});
             i64s({1, 1, 1, 2, 3, 1, 5})(b);
         },
         bad_dims},
        {"negative rank", kTwo, true, false,
         [i64s](auto & b) {
             // A rank is used as a count into the flat shapes array, so a negative one has to be
             // refused before it is used that way.
             b.set_arr_i32("pemrik.tensor_ranks", {-1, 2});
             i64s({2, 3, 1, 5})(b);
         },
         bad_dims},
        {"dims run past the end", kTwo, true, false,
         [i64s](auto & b) {
             b.set_arr_i32("pemrik.tensor_ranks", {2, 2});
             // The ranks ask for 2 + 2 = 4 dims but 3 are present. The first tensor takes two, and
             // the second would read one past the end.
             i64s({2, 3, 5})(b);
         },
         bad_dims},
        {"negative dim", kTwo, true, false,
         [i64s](auto & b) {
             b.set_arr_i32("pemrik.tensor_ranks", {2, 2});
             // -2 * -3 = 6 equals the real element count, so comparing products would let this
             // through. The sign has to be checked for each dim.
             i64s({-2, -3, 1, 5})(b);
         },
         bad_dims},
        {"trailing dims", kTwo, true, false,
         [i64s](auto & b) {
             b.set_arr_i32("pemrik.tensor_ranks", {2, 2});
             // The two ranks use up four dims and leave the 7, so both tensors are sound by
             // themselves and the leftover is found only by comparing the final position with the
             // array's length.
             i64s({2, 3, 1, 5, 7})(b);
         },
         "GGUF exact tensor shape metadata has trailing dimensions"},
        {"trailing dims without tensors", {}, false, false,
         [i64s](auto & b) {
             // With no tensors and no ranks, zero dims are used and the 4 is left over. The
             // leftover check must hold for an empty package too.
             b.set_arr_i32("pemrik.tensor_ranks", {});
             i64s({4})(b);
         },
         "GGUF exact tensor shape metadata has trailing dimensions"},
        {"element count differs", kTwo, true, false,
         [i64s](auto & b) {
             b.set_arr_i32("pemrik.tensor_ranks", {2, 2});
             // 3 * 3 = 9 against the 6 stored elements. The message gives the logical name, not
             // the GGUF one.
             i64s({3, 3, 1, 5})(b);
         },
         "GGUF exact tensor shape element count mismatch: enc.w"},
        {"same count, other dims", kTwo, true, false,
         [i64s](auto & b) {
             b.set_arr_i32("pemrik.tensor_ranks", {2, 2});
             // 3 * 2 = 6 and 5 * 1 = 5 match the stored counts, so the package opens. The exact
             // dims are compared with the library's by element count only, and a swapped order is
             // accepted.
             i64s({3, 2, 5, 1})(b);
         },
         ""},
        {"duplicate logical names", kTwo, false, false,
         [](auto & b) { b.set_arr_str("pemrik.tensor_names", {"x", "x"}); },
         "GGUF contains duplicate logical tensor name: x"},
    };
    audio_test::ScratchDir dir;
    for (const Case & c : cases) {
        // All rows rewrite one path. That works because the source opened in a row is a temporary
        // that is gone before the next row writes.
        const fs::path file = dir / "p.gguf";
        GgufPackageOptions options;
        options.names = c.names;
        options.exact_shapes = c.exact;
        options.tweak = c.tweak;
        audio_weights::write_gguf_package(file, c.weights, options);
        const std::string got = error_message([&] { open_tensor_source(file); });
        // An empty error in a row means the package must open, for which error_message returns
        // "(no exception)".
        EXPECT_EQ(got, c.error.empty() ? "(no exception)" : c.error) << c.name;
    }
    // The message carries the normalised path: "sub/.." is folded away even though no such folder
    // was made.
    EXPECT_EQ(error_message([&] { open_tensor_source(dir / "sub" / ".." / "missing.gguf"); }),
              "failed to read GGUF tensor source: " + (dir.path() / "missing.gguf").string());
    // The folder's name ends in .gguf, so it gets past the choice by extension and fails in the
    // GGUF reader, with the same message as a missing file.
    fs::create_directory(dir / "folder.gguf");
    EXPECT_EQ(error_message([&] { open_tensor_source(dir / "folder.gguf"); }),
              "failed to read GGUF tensor source: " + (dir / "folder.gguf").string());
}

TEST(GgufSource, NamesAndShapes) {
    audio_test::ScratchDir dir;
    // The list is out of name order on purpose and holds the shapes the library's dims can't
    // express: a leading 1 and a scalar with no dims. The quantised weight has a row length of 64.
    const std::vector<GgufWeight> weights = {
        {"z.last", DADE_TYPE_F32, {2, 3}}, {"a.bias", DADE_TYPE_F16, {1, 5}}, {"m.scalar", DADE_TYPE_F32, {}},
        {"q.rows", DADE_TYPE_Q8_0, {2, 64}}};
    GgufPackageOptions plain;
    // Without both keys the reader falls back to GGUF names and the library's dims. The second
    // package uses the default options, which write both.
    plain.names = false;
    plain.exact_shapes = false;
    audio_weights::write_gguf_package(dir / "plain.gguf", weights, plain);
    audio_weights::write_gguf_package(dir / "exact.gguf", weights);

    const TensorSourcePtr p = open_tensor_source(dir / "plain.gguf");
    const TensorSourcePtr e = open_tensor_source(dir / "exact.gguf");
    const std::vector<TensorMetadata> pl = p->tensors(), ex = e->tensors();
    ASSERT_EQ(pl.size(), 4u);
    ASSERT_EQ(ex.size(), 4u);
    const std::vector<std::string> order = {"a.bias", "m.scalar", "q.rows", "z.last"};
    // The library's dims drop a leading 1, so {1, 5} reads back as {5}, and a scalar has one dim
    // of 1, so {} reads back as {1}. Shapes without such ones are the same in both packages.
    const std::vector<std::vector<int64_t>> plain_shapes = {{5}, {1}, {2, 64}, {2, 3}};
    const std::vector<std::vector<int64_t>> exact_shapes = {{1, 5}, {}, {2, 64}, {2, 3}};
    const std::vector<std::string> dtypes = {"f16", "f32", "q8_0", "f32"};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(pl[i].name, order[i]);
        EXPECT_EQ(ex[i].name, order[i]) << "sorted by name, not file order";
        EXPECT_EQ(pl[i].shape, plain_shapes[i]) << order[i];
        EXPECT_EQ(ex[i].shape, exact_shapes[i]) << order[i];
        EXPECT_EQ(ex[i].dtype, dtypes[i]);
    }
    EXPECT_EQ(e->source_path(), fs::weakly_canonical(dir / "exact.gguf"));
    EXPECT_EQ(error_message([&] { e->require_metadata("tensor.0"); }), "missing tensor: tensor.0")
        << "GGUF names are not visible under a logical name table";
    EXPECT_TRUE(p->has_tensor("z.last"));

    // An empty shape is an expectation of its own, not "any shape". Its element count is the empty
    // product, 1.
    EXPECT_EQ(e->require_f32("m.scalar", {}).size(), 1u);
    runtime_test::CpuTensors cpu;
    dade_tensor * one = dade_new_tensor_1d(cpu.ctx, DADE_TYPE_F32, 1);
    dade_tensor * five = dade_new_tensor_1d(cpu.ctx, DADE_TYPE_F16, 5);
    cpu.alloc();
    // Under exact dims the scalar can't be uploaded at all. {1} has the right count but not the
    // stored shape, while {} passes the shape check and is then refused for having rank 0.
    EXPECT_EQ(error_message([&] { e->set_backend_tensor(one, "m.scalar", TensorStorageType::native, {1}); }),
              "tensor shape mismatch for m.scalar");
    EXPECT_EQ(error_message([&] { e->set_backend_tensor(one, "m.scalar", TensorStorageType::native, {}); }),
              "tensor rank must be between 1 and 4");
    // The expected shape is compared with the exact dims, not with the target tensor. So {5} is
    // refused for a five-element target, and {1, 5} is accepted below for the same one.
    EXPECT_EQ(error_message([&] { e->set_backend_tensor(five, "a.bias", TensorStorageType::native, {5}); }),
              "tensor shape mismatch for a.bias");
    e->set_backend_tensor(five, "a.bias", TensorStorageType::native, {1, 5});
    EXPECT_EQ(engine::core::read_tensor_bytes(five), e->require_tensor_data("a.bias").bytes);

    audio_weights::write_gguf_package(dir / "empty.gguf", {});
    EXPECT_TRUE(open_tensor_source(dir / "empty.gguf")->tensors().empty());
}

TEST(GgufSource, ReadsAndUploads) {
    audio_test::ScratchDir dir;
    const std::vector<GgufWeight> weights = {{"w", DADE_TYPE_Q8_0, {3, 64}}, {"h", DADE_TYPE_F16, {4, 8}},
                                             {"step", DADE_TYPE_I64, {1, 1}}, {"pair", DADE_TYPE_I64, {2}},
                                             {"ids", DADE_TYPE_I32, {4}}};
    // The writer returns the bytes it stored, one entry per weight in list order, so stored[i]
    // belongs to weights[i] throughout.
    const auto stored = audio_weights::write_gguf_package(dir / "m.gguf", weights);
    const TensorSourcePtr src = open_tensor_source(dir / "m.gguf");

    for (size_t i = 0; i < weights.size(); ++i) {
        const RawTensorData raw = src->require_tensor_data(weights[i].name);
        EXPECT_EQ(raw.bytes, stored[i]) << weights[i].name;
        EXPECT_EQ(raw.name, weights[i].name);
    }
    std::vector<float> want(3 * 64);
    // A row of 64 values takes 68 bytes in this type, so row r starts at byte r * 68 and decodes
    // to value r * 64. Row 2 reads from byte 136 into want[128].
    for (int r = 0; r < 3; ++r) dade_get_type_traits(DADE_TYPE_Q8_0)->to_float(stored[0].data() + r * 68, want.data() + r * 64, 64);
    EXPECT_EQ(src->require_f32("w", {3, 64}), want);
    std::vector<float> half(32);
    dade_fp16_to_fp32_row(reinterpret_cast<const dade_fp16_t *>(stored[1].data()), half.data(), 32);
    // With std::nullopt the shape is not checked, and 4 * 8 = 32 values come back.
    EXPECT_EQ(src->require_f32("h", std::nullopt), half);
    EXPECT_EQ(error_message([&] { src->require_f32("ids", std::nullopt); }), "tensor type is not readable as F32 data: ids");

    int64_t step = 0;
    // The value is copied out because a byte vector can't be read as int64_t through a cast
    // without breaking the aliasing rules.
    std::memcpy(&step, stored[2].data(), 8);
    // The shape is {1, 1}, so a scalar is decided by having one element, not by rank. Below,
    // "pair" has the type but two elements and "h" has the wrong type; both give one message.
    EXPECT_EQ(src->require_i64_scalar("step"), step);
    EXPECT_EQ(error_message([&] { src->require_i64_scalar("pair"); }), "tensor is not an I64 scalar: pair");
    EXPECT_EQ(error_message([&] { src->require_i64_scalar("h"); }), "tensor is not an I64 scalar: h");

    runtime_test::CpuTensors cpu;
    // The library takes the fastest-running dim first, so a source shape of {3, 64} becomes (64,
    // 3) and {4, 8} becomes (8, 4).
    dade_tensor * q = dade_new_tensor_2d(cpu.ctx, DADE_TYPE_Q8_0, 64, 3);
    dade_tensor * f = dade_new_tensor_2d(cpu.ctx, DADE_TYPE_F32, 64, 3);
    dade_tensor * b = dade_new_tensor_2d(cpu.ctx, DADE_TYPE_BF16, 8, 4);
    cpu.alloc();
    src->set_backend_tensor(q, "w", TensorStorageType::native, {3, 64});
    EXPECT_EQ(engine::core::read_tensor_bytes(q), stored[0]);
    src->set_backend_f32_tensor(f, "w", {3, 64});
    EXPECT_EQ(engine::core::read_tensor_f32(f), want);
    // An upload that changes type: F16 in the file, BF16 in the tensor. The expected bytes are
    // built through f32, 32 values of 2 bytes each, which is why bf holds 64.
    src->set_backend_tensor(b, "h", TensorStorageType::bf16, {4, 8});
    std::vector<uint8_t> bf(64);
    dade_fp32_to_bf16_row(half.data(), reinterpret_cast<dade_bf16_t *>(bf.data()), 32);
    EXPECT_EQ(engine::core::read_tensor_bytes(b), bf);

    // Releasing drops the tensor data but not the metadata, and the next data read loads the file
    // again.
    src->release_storage();
    EXPECT_EQ(src->require_metadata("w").shape, (std::vector<int64_t>{3, 64}));
    EXPECT_EQ(src->require_tensor_data("w").bytes, stored[0]) << "reloaded after a release";
    // The read above loaded the data again, so it has to be released once more for the next read
    // to meet the shortened file.
    src->release_storage();
    // "ids" is written last and holds 4 * 4 = 16 bytes, which GGUF's default alignment pads to 32.
    // Cutting 48 bytes therefore removes all of it, while the metadata at the front survives.
    fs::resize_file(dir / "m.gguf", fs::file_size(dir / "m.gguf") - 48);  // past any end padding
    EXPECT_EQ(error_message([&] { src->require_tensor_data("ids"); }), "GGUF tensor data range is out of bounds: ids");
    src->release_storage();
    fs::remove(dir / "m.gguf");
    // With the data released and the file gone, the reload can't open anything, and the error
    // reports the source's own canonical path.
    EXPECT_EQ(error_message([&] { src->require_tensor_data("w"); }),
              "failed to open binary file: " + src->source_path().string());
}

}  // namespace

}  // namespace test_assets_gguf_source
