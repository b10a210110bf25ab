// GGUF files of the image worker's build: tensors of the two 8-bit float
// types under names of up to 159 characters, written by the shared GGUF
// builder and read back by this build's reader, confirmed by the
// independent Python reader (tests/reference/gguf_reader.py given this
// build's types): type names, shapes, offsets and the bytes at them.

#include "gguf_builder.h"
#include "test_gguf_util.h"

#include <map>
#include <string>
#include <vector>

namespace test_halden_files {

namespace {

namespace gt = gguf_test_files;

TEST(HaldenGguf, EightBitFloatTensorsAndLongNamesRoundTrip) {
    const std::string dir  = gguf_test::make_temp_dir();
    const std::string path = dir + "/float8.gguf";
    const std::string longest(159, 'n');
    const std::string longest_too = std::string(158, 'm') + "z";
    gt::GgufBuilder b;
    b.set_str("general.architecture", "test");
    // odd sizes so that the alignment decides where the next tensor starts
    b.add_tensors({ { "a.e4m3", DADE_TYPE_F8_E4M3, { 10, 3 } },
                    { longest, DADE_TYPE_F8_E5M2, { 33, 2 } },
                    { "c.f32", DADE_TYPE_F32, { 5 } },
                    { longest_too, DADE_TYPE_F8_E4M3, { 7 } },
                    { "e.e5m2", DADE_TYPE_F8_E5M2, { 1 } } });
    ASSERT_TRUE(b.write(path));

    const std::map<std::string, gt::ReferenceIndexLine> py =
        gt::reference_index(RUNTIME_PYTHON, HALDEN_GGUF_READER, path, "halden");
    const std::vector<uint8_t> file = gguf_test::read_file(path);
    ASSERT_EQ(py.size(), 5u);

    dade_context * data = nullptr;
    gguf_context * ctx  = gguf_init_from_file(path.c_str(), { false, &data });
    ASSERT_NE(ctx, nullptr);
    const std::map<std::string, std::pair<std::string, std::string>> want = {
        { "a.e4m3", { "f8_e4m3", "10,3" } }, { longest, { "f8_e5m2", "33,2" } }, { "c.f32", { "f32", "5" } },
        { longest_too, { "f8_e4m3", "7" } }, { "e.e5m2", { "f8_e5m2", "1" } },
    };
    size_t expected_offset = gguf_get_data_offset(ctx);
    for (const gt::TensorSpec & s : b.tensors()) {
        SCOPED_TRACE(s.name.substr(0, 20));
        const gt::ReferenceIndexLine & line = py.at(s.name);
        EXPECT_EQ(line.type, want.at(s.name).first);
        EXPECT_EQ(line.shape, want.at(s.name).second);
        EXPECT_EQ(line.offset, expected_offset);
        const int64_t id = gguf_find_tensor(ctx, s.name.c_str());
        ASSERT_GE(id, 0);
        EXPECT_EQ(gguf_get_tensor_type(ctx, id), s.type);
        EXPECT_EQ(gguf_get_data_offset(ctx) + gguf_get_tensor_offset(ctx, id), line.offset);
        const size_t n = gt::tensor_nbytes(s);
        const std::vector<uint8_t> pat = gt::pattern_bytes(s.name, n);
        ASSERT_LE(line.offset + n, file.size());
        EXPECT_EQ(memcmp(file.data() + line.offset, pat.data(), n), 0);
        // the tensor as this build's reader loads it, under its whole name
        dade_tensor * t = dade_get_tensor(data, s.name.c_str());
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(std::string(t->name), s.name);
        EXPECT_EQ(dade_nbytes(t), n);
        EXPECT_EQ(memcmp(t->data, pat.data(), n), 0);
        expected_offset += (n + 31) / 32 * 32;
    }

    // and written again from what was read: the same bytes
    for (const gt::TensorSpec & s : b.tensors()) {
        gguf_set_tensor_data(ctx, s.name.c_str(), dade_get_tensor(data, s.name.c_str())->data);
    }
    const std::string again = dir + "/again.gguf";
    ASSERT_TRUE(gguf_write_to_file(ctx, again.c_str(), false));
    EXPECT_EQ(gguf_test::read_file(again), file);

    gguf_free(ctx);
    dade_free(data);
    gt::remove_dir(dir);
}

} // namespace

} // namespace test_halden_files
