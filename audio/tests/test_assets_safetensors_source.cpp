// The safetensors source: f32 reads of every dtype a file may carry against
// numpy (f16 via float16, bf16 bit by bit) and the library's row
// dequantiser, on files the independent Python writer makes; native uploads
// byte-equal to the file; conversions on upload; the I64 scalar rule; page
// advice after each read (recorded through the blob's advice seam); release
// and re-mapping; data beyond the end of the file.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "audio_weights.h"
#include "framework/assets/row_encoders.h"
#include "framework/assets/sources.h"
#include "framework/core/tensor_io.h"
#include "framework/io/binary_file.h"
#include "runtime_test_util.h"

namespace test_assets_safetensors_source {

using namespace engine::assets;
using audio_test::error_message;
using audio_weights::Weight;
namespace fs = std::filesystem;

namespace {

std::string hex_of(const std::string & s) { return audio_test::to_hex(s); }

std::string hex_of(const void * p, size_t n) { return audio_test::to_hex(std::string_view(static_cast<const char *>(p), n)); }

// Offset and length must lie within the file, as the iterators are not checked.
std::vector<uint8_t> file_bytes(const fs::path & path, uint64_t offset, uint64_t n) {
    const std::string all = audio_test::read_bytes(path);
    return std::vector<uint8_t>(all.begin() + long(offset), all.begin() + long(offset + n));
}

struct Advice {
    const void * addr;
    size_t length;
};
// Global because the advice hook is a plain function pointer and cannot carry a place to record
// into.
std::vector<Advice> g_advice;
void record_advice(const void * addr, size_t length) { g_advice.push_back({addr, length}); }

// Installs the recorder for one scope and puts the earlier function back in the destructor, so an
// ASSERT that leaves the test early does not leave the recorder active for later tests. It also
// empties the list, so counts start from zero.
struct RecordAdvice {
    engine::io::PageAdviceFn previous;
    RecordAdvice() : previous(engine::io::set_page_advice_function(record_advice)) { g_advice.clear(); }
    ~RecordAdvice() { engine::io::set_page_advice_function(previous); }
};

// Data offset of a file the engine's writer made (header length + 8).
uint64_t data_offset(const fs::path & path) {
    const std::string all = audio_test::read_bytes(path);
    uint64_t n = 0;
    // The format starts with the header length as a little-endian 64-bit number. It is copied as
    // it stands, so this helper expects a little-endian host. A header of 120 bytes would put the
    // data at 128.
    std::memcpy(&n, all.data(), 8);
    return n + 8;
}

// Each tensor in the generated file takes one of four branches: zero-size, float with a reference
// value, quantised, or not readable as f32. The counts at the end make sure that no branch quietly
// took over tensors that belong to another.
TEST(SafetensorsSource, F32OfEveryDtypeAgainstNumpyAndTheDequantiser) {
    for (int seed : {3, 11}) {
        audio_test::ScratchDir dir;
        const fs::path file = dir / "gen.safetensors";
        // (its output is not wanted)
        audio_test::run_command(std::string(RUNTIME_PYTHON) + " " + RUNTIME_SAFETENSORS_REFERENCE + " gen " +
                                std::to_string(seed) + " " + file.string());
        // The script reads the file just generated, so this command has to run after the "gen"
        // one.
        std::istringstream lines(audio_test::run_command(std::string(RUNTIME_PYTHON) + " " + AUDIO_TESTS_DIR +
                                                         "/sources_reference.py " + RUNTIME_SAFETENSORS_REFERENCE +
                                                         " " + file.string()));
        std::map<std::string, std::string> want;
        std::string line;
        // One tensor per line, name and values separated by a tab. The names are in hex, so an
        // unusual character in a name cannot break the line format, and the lookup below encodes
        // its key the same way.
        while (std::getline(lines, line)) {
            const size_t tab = line.find('\t');
            want[line.substr(0, tab)] = line.substr(tab + 1);
        }
        // Without this, a script that printed little or nothing would leave few values to compare.
        ASSERT_GE(want.size(), 8u);

        const TensorSourcePtr src = open_tensor_source(file);
        size_t floats = 0, quantised = 0, refused = 0;
        for (const TensorMetadata & m : src->tensors()) {
            const std::string key = hex_of(m.name);
            const dade_type type = dade_type_for_tensor_dtype(m.dtype);
            // Tested before the reference lookup, because the script lists a zero-size tensor too
            // although reading it as f32 must throw.
            const bool zero = std::find(m.shape.begin(), m.shape.end(), 0) != m.shape.end();
            if (zero) {
                // error_message returns this text when nothing was thrown, so any exception at all
                // satisfies the check.
                EXPECT_NE(error_message([&] { src->require_f32(m.name, std::nullopt); }), "(no exception)") << m.name;
            } else if (want.count(key)) {
                const std::vector<float> got = src->require_f32(m.name, m.shape);
                // Compared as hex of the bytes, not as floats: NaN is unequal to itself and -0.0
                // equals 0.0, so == would both fail on right values and miss a lost sign.
                EXPECT_EQ(hex_of(got.data(), got.size() * 4), want[key]) << m.name << " " << m.dtype;
                ++floats;
            } else if (dade_get_type_traits(type)->to_float != nullptr) {
                // No reference from the script exists for these, so the raw bytes are dequantised
                // here with the library's own row function and compared with what the source
                // returns.
                const RawTensorData raw = src->require_tensor_data(m.name);
                const int64_t row = m.shape.back();
                const size_t row_size = dade_row_size(type, row);
                // Whole rows in the data times values per row. Taking the row count from the byte
                // size covers any number of leading dimensions.
                std::vector<float> expect(raw.bytes.size() / row_size * size_t(row));
                for (size_t r = 0; r * row_size < raw.bytes.size(); ++r) {
                    dade_get_type_traits(type)->to_float(raw.bytes.data() + r * row_size, expect.data() + r * row, row);
                }
                const std::vector<float> got = src->require_f32(m.name, std::nullopt);
                EXPECT_EQ(hex_of(got.data(), got.size() * 4), hex_of(expect.data(), expect.size() * 4)) << m.name;
                ++quantised;
            } else {
                // Reached when the type has neither a reference value nor a conversion to float.
                // The refusal must name the tensor.
                EXPECT_EQ(error_message([&] { src->require_f32(m.name, std::nullopt); }),
                          "tensor type is not readable as F32 data: " + m.name);
                ++refused;
            }
        }
        // The zero-size tensor is in the reference but went through the first branch, hence one
        // less.
        EXPECT_EQ(floats, want.size() - 1) << "every float tensor but the zero-size one";
        // A fixed count, so a dtype that the generator stops writing, or that moves to another
        // branch, is noticed.
        EXPECT_EQ(quantised, 11u);
        EXPECT_EQ(refused, 10u) << "the integer and boolean spellings";
    }
}

TEST(SafetensorsSource, NativeUploadsAreTheFileBytes) {
    audio_test::ScratchDir dir;
    const fs::path file = dir / "w.safetensors";
    const std::vector<Weight> weights = {
        {"h", "F16", {4, 8}}, {"b", "BF16", {3, 5}}, {"q", "Q8_0", {2, 64}}, {"f", "F32", {2, 2, 3}}};
    const Weight rows = {"m", "F32", {2, 64}};
    std::vector<Weight> all = weights;
    all.push_back(rows);
    audio_weights::write_safetensors(file, all);
    runtime_test::CpuTensors cpu;
    // The library lists the innermost dimension first, the file the outermost: {4, 8} in the file
    // is (8, 4) here, and {2, 2, 3} becomes (3, 2, 2).
    dade_tensor * h = dade_new_tensor_2d(cpu.ctx, DADE_TYPE_F16, 8, 4);
    dade_tensor * b = dade_new_tensor_2d(cpu.ctx, DADE_TYPE_BF16, 5, 3);
    dade_tensor * q = dade_new_tensor_2d(cpu.ctx, DADE_TYPE_Q8_0, 64, 2);
    dade_tensor * f = dade_new_tensor_3d(cpu.ctx, DADE_TYPE_F32, 3, 2, 2);
    // Targets whose type differs from the stored one; they serve the converting uploads further
    // down.
    dade_tensor * h32 = dade_new_tensor_2d(cpu.ctx, DADE_TYPE_F32, 8, 4);
    dade_tensor * m8 = dade_new_tensor_2d(cpu.ctx, DADE_TYPE_Q8_0, 64, 2);
    cpu.alloc();
    const TensorSourcePtr src = open_tensor_source(file);
    // Must stay in the order of the weights list, since the loop pairs the two by index.
    const dade_tensor * targets[] = {h, b, q, f};
    const uint64_t base = data_offset(file);
    uint64_t offset = 0;
    for (size_t i = 0; i < weights.size(); ++i) {
        dade_tensor * t = const_cast<dade_tensor *>(targets[i]);
        src->set_backend_tensor(t, weights[i].name, TensorStorageType::native, weights[i].shape);
        const std::vector<uint8_t> stored = audio_weights::bytes_of(weights[i]);
        // Checked twice, against the bytes the weight was made from and against the file on disk,
        // so an error in the writer cannot hide one in the source.
        EXPECT_EQ(engine::core::read_tensor_bytes(t), stored) << weights[i].name;
        // the writer lays entries out in order: the upload equals the file's own bytes
        EXPECT_EQ(engine::core::read_tensor_bytes(t), file_bytes(file, base + offset, stored.size()));
        // The running offset relies on the entries lying back to back without padding.
        offset += stored.size();
    }
    // converted on the way: f16 to f32
    src->set_backend_tensor(h32, "h", TensorStorageType::f32, {4, 8});
    EXPECT_EQ(engine::core::read_tensor_f32(h32), src->require_f32("h", {4, 8}));
    src->set_backend_f32_tensor(h32, "h", {4, 8});
    EXPECT_EQ(engine::core::read_tensor_f32(h32), src->require_f32("h", {4, 8}));
    // quantised on the way
    src->set_backend_tensor(m8, "m", TensorStorageType::q8_0, {2, 64});
    // An upload that quantises has to give the same bytes as the row encoder run directly on the
    // same values.
    EXPECT_EQ(engine::core::read_tensor_bytes(m8),
              quantize_f32_rows("m", audio_weights::values_of(rows), std::vector<int64_t>{2, 64}, DADE_TYPE_Q8_0));
    // {32} has as many elements as {4, 8}, so it is the shape itself that has to match, not just
    // the count.
    EXPECT_EQ(error_message([&] { src->set_backend_tensor(h, "h", TensorStorageType::native, {32}); }),
              "tensor shape mismatch for h");
    EXPECT_EQ(error_message([&] { src->set_backend_tensor(h, "zz", TensorStorageType::native, {4, 8}); }),
              "missing tensor: zz");
}

TEST(SafetensorsSource, ScalarsAndI64) {
    audio_test::ScratchDir dir;
    const fs::path file = dir / "s.safetensors";
    auto i64 = [](int64_t v) {
        std::vector<uint8_t> b(8);
        std::memcpy(b.data(), &v, 8);
        return b;
    };
    // Growing the eight bytes to sixteen adds a second element of zero, which makes a proper I64
    // pair that is not a scalar.
    std::vector<uint8_t> two = i64(5);
    two.resize(16);
    const float one = 2.5f;
    std::vector<uint8_t> scalar(4);
    std::memcpy(scalar.data(), &one, 4);
    engine::io::write_safetensors_file(file, {{"step", "I64", {}, i64(-123456789012345)},
                                              {"col", "I64", {1, 1}, i64(7)},
                                              {"lower", "i64", {}, i64(1)},
                                              {"pair", "I64", {2}, two},
                                              {"x", "F32", {}, scalar}});
    const TensorSourcePtr src = open_tensor_source(file);
    // This value needs more than 32 bits and has no exact float form, so a read through a narrower
    // type would change it.
    EXPECT_EQ(src->require_i64_scalar("step"), -123456789012345);
    // What counts is a single element, not the rank, so {1, 1} passes as a scalar.
    EXPECT_EQ(src->require_i64_scalar("col"), 7);
    // One element as well, but the dtype is spelled in lower case and only the spelling "I64" is
    // accepted.
    EXPECT_EQ(error_message([&] { src->require_i64_scalar("lower"); }), "tensor is not an I64 scalar: lower");
    EXPECT_EQ(error_message([&] { src->require_i64_scalar("pair"); }), "tensor is not an I64 scalar: pair");
    EXPECT_EQ(error_message([&] { src->require_i64_scalar("nope"); }), "missing tensor: nope");
    // nullopt means the caller expects no particular shape, so nothing is compared.
    EXPECT_EQ(src->require_f32("x", std::nullopt), std::vector<float>{2.5f});
    EXPECT_EQ(src->require_f32("x", {}), std::vector<float>{2.5f});
    // One element either way, yet {1} is not the empty shape of a rank-0 tensor and is refused.
    EXPECT_EQ(error_message([&] { src->require_f32("x", {1}); }), "tensor shape mismatch for x");
    // A missing tensor gives an empty result here, where the require functions throw.
    EXPECT_FALSE(src->optional_f32("nope", std::nullopt));
    EXPECT_EQ(error_message([&] { src->require_metadata("nope"); }), "missing tensor: nope");
}

TEST(SafetensorsSource, PageAdviceReleaseAndRemap) {
    audio_test::ScratchDir dir;
    const fs::path file = dir / "p.safetensors";
    // two small tensors share a page; the third spans pages of its own
    const std::vector<Weight> weights = {{"a", "F32", {3}}, {"b", "F32", {5}}, {"c", "F32", {64, 64}}};
    audio_weights::write_safetensors(file, weights);
    const TensorSourcePtr src = open_tensor_source(file);
    // Installed after the open, so advice given while the file is opened is not counted.
    RecordAdvice rec;
    const RawTensorData a = src->require_tensor_data("a");
    ASSERT_EQ(g_advice.size(), 1u) << "the read pages are handed back";
    const RawTensorData b = src->require_tensor_data("b");
    EXPECT_EQ(a.bytes, audio_weights::bytes_of(weights[0]));
    EXPECT_EQ(b.bytes, audio_weights::bytes_of(weights[1])) << "a discarded shared page reads back right";
    runtime_test::CpuTensors cpu;
    dade_tensor * c = dade_new_tensor_2d(cpu.ctx, DADE_TYPE_F32, 64, 64);
    cpu.alloc();
    // The two reads above have already been recorded; clearing lets the upload be counted alone.
    g_advice.clear();
    src->set_backend_tensor(c, "c", TensorStorageType::native, {64, 64});
    ASSERT_EQ(g_advice.size(), 1u) << "an upload hands its pages back too";
    const long page = sysconf(_SC_PAGESIZE);
    // The system call for page advice accepts only addresses at the start of a page.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(g_advice[0].addr) % uintptr_t(page), 0u);
    // The tensor holds 16384 bytes. The bound allows up to one page to be lost to alignment: with
    // 4096-byte pages the range must cover at least 12288 bytes.
    EXPECT_GE(g_advice[0].length, 64u * 64u * 4u - size_t(page));

    src->release_storage();
    // Releasing drops the mapping but not the list of tensors, which is still answered without
    // touching the file.
    EXPECT_EQ(src->tensors().size(), 3u);
    // b was read before the release and is used after it, so its bytes have to outlive the
    // mapping.
    EXPECT_EQ(src->require_tensor_data("b").bytes, b.bytes) << "the file is mapped again";
    src->release_storage();
    // The release comes before the removal on purpose: on POSIX an existing mapping outlives its
    // deleted file, and the read below would then still succeed.
    fs::remove(file);
    // Metadata stays available with the file gone; only a read of tensor data has to open it again
    // and fails.
    EXPECT_EQ(src->require_metadata("a").shape, std::vector<int64_t>{3});
    EXPECT_EQ(error_message([&] { src->require_tensor_data("a"); }),
              "failed to open binary file: " + src->source_path().string());
}

TEST(SafetensorsSource, DataBeyondTheEndOfTheFile) {
    audio_test::ScratchDir dir;
    const fs::path file = dir / "t.safetensors";
    audio_weights::write_safetensors(file, {{"a", "F32", {4}}, {"z", "F32", {16}}});
    // z comes last and takes 64 bytes, so cutting 8 leaves it with 56 and does not touch the 16
    // bytes of a.
    fs::resize_file(file, fs::file_size(file) - 8);
    // Opening succeeds although the header promises more data than there is. The range is checked
    // when a tensor is read, so intact tensors remain usable.
    const TensorSourcePtr src = open_tensor_source(file);
    EXPECT_TRUE(src->has_tensor("z"));
    EXPECT_EQ(src->require_tensor_data("a").bytes, audio_weights::bytes_of({"a", "F32", {4}}));
    EXPECT_EQ(error_message([&] { src->require_tensor_data("z"); }), "tensor data range is out of bounds: z");
    // z is neither I64 nor a single element, and that is reported before its damaged range is
    // looked at.
    EXPECT_EQ(error_message([&] { src->require_i64_scalar("z"); }), "tensor is not an I64 scalar: z");
}

}  // namespace

}  // namespace test_assets_safetensors_source
