// i8_s and i2_s tensors outside one context: GGUF files written and read
// back (element bytes, trailer and offsets, confirmed by the independent
// Python reader tests/reference/gguf_reader.py given this build's types),
// and backend buffers of the fake accelerator, through which the scheduler
// copies the tensors with their trailers.

#include "gguf_builder.h"
#include "test_gguf_util.h"
#include "pemrik_test_util.h"
#include "sched_fake_backend.h"
#include "dade-backend-reg.h"

#include <stdio.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace test_pemrik_files {

namespace {

using namespace pemrik_test;
namespace gt = gguf_test_files;

// Returns an empty vector when the file can't be opened or is read short. The round-trip test
// checks its size before comparing, so that shows up as a failed assertion and not as a read past
// the end.
std::vector<uint8_t> file_bytes(const std::string & path) {
    std::vector<uint8_t> out;
    FILE * f = fopen(path.c_str(), "rb");
    if (!f) {
        return out;
    }
    fseek(f, 0, SEEK_END);
    out.resize((size_t) ftell(f));
    fseek(f, 0, SEEK_SET);
    if (fread(out.data(), 1, out.size(), f) != out.size()) {
        out.clear();
    }
    fclose(f);
    return out;
}

// The Python reader's index of one file, given this build's types.
std::map<std::string, gt::ReferenceIndexLine> python_index(const std::string & path) {
    return gt::reference_index(RUNTIME_PYTHON, PEMRIK_GGUF_READER, path, "pemrik");
}

TEST(PemrikGguf, BuilderFilesRoundTripWithTrailersAndOffsets) {
    // The directory is created per test and removed at the end, once both contexts have been
    // freed.
    const std::string dir = gguf_test::make_temp_dir();
    const std::string path = dir + "/ints.gguf";
    gt::GgufBuilder b;
    b.set_str("general.architecture", "test");
    // odd sizes so that the trailer decides where the next tensor starts
    b.add_tensors({ { "a.i8s", DADE_TYPE_I8_S, { 10, 3 } },
                    { "b.f32", DADE_TYPE_F32, { 5 } },
                    { "c.i2s", DADE_TYPE_I2_S, { 256, 4 } },
                    { "d.i8s", DADE_TYPE_I8_S, { 1 } },
                    { "e.i2s", DADE_TYPE_I2_S, { 128 } } });
    ASSERT_TRUE(b.write(path));

    const std::map<std::string, gt::ReferenceIndexLine> py = python_index(path);
    const std::vector<uint8_t> file = file_bytes(path);
    ASSERT_EQ(py.size(), 5u);

    dade_context * data = nullptr;
    // With false and a place for the data context, the reader also loads the tensor bytes. The
    // caller then owns two objects, ctx and data, and frees both.
    gguf_context * ctx  = gguf_init_from_file(path.c_str(), { false, &data });
    ASSERT_NE(ctx, nullptr);
    const std::map<std::string, std::pair<std::string, std::string>> want = {
        { "a.i8s", { "i8_s", "10,3" } }, { "b.f32", { "f32", "5" } }, { "c.i2s", { "i2_s", "256,4" } },
        { "d.i8s", { "i8_s", "1" } },    { "e.i2s", { "i2_s", "128" } },
    };
    // Counts from the start of the file, like the Python reader's offsets. The loop relies on
    // b.tensors() giving the tensors in the order in which they were written.
    size_t expected_offset = gguf_get_data_offset(ctx);
    for (const gt::TensorSpec & s : b.tensors()) {
        SCOPED_TRACE(s.name);
        const gt::ReferenceIndexLine & line = py.at(s.name);
        EXPECT_EQ(line.type, want.at(s.name).first);
        EXPECT_EQ(line.shape, want.at(s.name).second);
        // offsets advance by the size with the trailer, rounded to the alignment
        EXPECT_EQ(line.offset, expected_offset);
        const int64_t id = gguf_find_tensor(ctx, s.name.c_str());
        ASSERT_GE(id, 0);
        // The reader's tensor offsets are relative to the data section, so its start is added
        // before comparing with the absolute offset from Python.
        EXPECT_EQ(gguf_get_data_offset(ctx) + gguf_get_tensor_offset(ctx, id), line.offset);
        const size_t n = gt::tensor_nbytes(s);
        // Recomputes the size from rows plus one trailer per tensor, not per row: for a.i8s that
        // is 3 * 10 element bytes and a single trailer.
        EXPECT_EQ(n, dade_row_size(s.type, s.ne[0]) * (s.ne.size() > 1 ? (size_t) s.ne[1] : 1) +
                         dade_type_extra_bytes(s.type));
        // element bytes and trailer, as written, at the offset the Python reader found
        const std::vector<uint8_t> pat = gt::pattern_bytes(s.name, n);
        // Fatal, so that the comparison below can't run past the bytes that were read.
        ASSERT_LE(line.offset + n, file.size());
        EXPECT_EQ(memcmp(file.data() + line.offset, pat.data(), n), 0);
        // and as the reader of this build loads them
        dade_tensor * t = dade_get_tensor(data, s.name.c_str());
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(dade_nbytes(t), n);
        EXPECT_EQ(memcmp(t->data, pat.data(), n), 0);
        // Rounds up to the next multiple of 32. A 62-byte tensor moves the next one by 64 bytes,
        // and one of exactly 288 bytes adds no padding.
        expected_offset += (n + 31) / 32 * 32;
    }
    gguf_free(ctx);
    dade_free(data);
    gt::remove_dir(dir);
}

TEST(PemrikGguf, QuantisedTensorsKeepTheirScale) {
    const std::string dir = gguf_test::make_temp_dir();
    const std::string path = dir + "/scales.gguf";
    // 512 values for two rows of 256. The same values go into both types, each of which derives
    // its own scale from them.
    const std::vector<float> x = uniform(256 * 2, 5, -3.0f, 3.0f);

    dade_context * src = dade_init({ 1 << 20, nullptr, false });
    dade_tensor * a = dade_set_name(dade_new_tensor_2d(src, DADE_TYPE_I8_S, 256, 2), "a");
    dade_tensor * w = dade_set_name(dade_new_tensor_2d(src, DADE_TYPE_I2_S, 256, 2), "w");
    // Takes the count of all elements, so both rows are converted in one call and share one scale.
    dade_i8_s_from_float(x.data(), a->data, 512);
    dade_i2_s_from_float(x.data(), w->data, 512);
    gguf_context * out = gguf_init_empty();
    gguf_add_tensor(out, a);
    gguf_add_tensor(out, w);
    ASSERT_TRUE(gguf_write_to_file(out, path.c_str(), false));

    dade_context * data = nullptr;
    gguf_context * in   = gguf_init_from_file(path.c_str(), { false, &data });
    ASSERT_NE(in, nullptr);
    for (const char * name : { "a", "w" }) {
        // src has to stay alive through this loop, as the originals are read from it for the
        // comparison.
        const dade_tensor * orig = dade_get_tensor(src, name);
        const dade_tensor * back = dade_get_tensor(data, name);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->type, orig->type);
        // The 28 bytes left out are the part of the trailer that follows the scale.
        EXPECT_EQ(memcmp(back->data, orig->data, dade_nbytes(orig) - 28), 0) << name; // elements and scale
        EXPECT_EQ(*dade_in_band_scale(back), *dade_in_band_scale(orig)) << name;
        // Without this, two scales that were both zero would pass as equal.
        EXPECT_GT(*dade_in_band_scale(back), 0.0f);
    }
    gguf_free(in);
    dade_free(data);
    gguf_free(out);
    dade_free(src);
    gt::remove_dir(dir);
}

// ---------------------------------------------------------------------------
// Backend buffers
// ---------------------------------------------------------------------------

TEST(PemrikBackends, TrailersTravelWithTheTensorsAcrossBackends) {
    using namespace sched_test;
    const int64_t K = 64, M = 6, N = 5;
    // Different seeds, so a and b hold different codes, and the scales set below differ too.
    // Swapped operands or trailers would therefore change the result.
    const auto qa = codes(K * M, 1), qb = codes(K * N, 2);

    // the same product on the CPU alone, as the reference
    dade_context * ref = dade_init({ 1 << 20, nullptr, false });
    dade_tensor * ra = dade_new_tensor_2d(ref, DADE_TYPE_I8_S, K, M);
    dade_tensor * rb = dade_new_tensor_2d(ref, DADE_TYPE_I8_S, K, N);
    dade_tensor * rbias = dade_new_tensor_1d(ref, DADE_TYPE_F32, M);
    memcpy(ra->data, qa.data(), qa.size());
    memcpy(rb->data, qb.data(), qb.size());
    set_in_band_scale(ra, 0.05f);
    set_in_band_scale(rb, 0.5f);
    for (int64_t i = 0; i < M; ++i) ((float *) rbias->data)[i] = 0.25f * (float) i;
    dade_tensor * rout = dade_mul_mat_add_relu(ref, ra, rb, rbias);
    dade_cgraph * rg = dade_new_graph(ref);
    dade_build_forward_expand(rg, rout);
    ASSERT_EQ(dade_graph_compute_with_ctx(ref, rg, 2), DADE_STATUS_SUCCESS);

    Rig rig;
    // Registers the product as an operator the accelerator can run. This is done before rig.make()
    // below sets up the scheduler.
    rig.acc.ops.insert(DADE_OP_MUL_MAT_ADD_RELU);
    // The tensors are split over two contexts because Weights places a whole context in one buffer
    // type: a and bias go to the accelerator, b stays with the CPU. The tensors must be created
    // before the Weights object that gives them memory.
    Ctx actx;
    dade_tensor * a = named(dade_new_tensor_2d(actx, DADE_TYPE_I8_S, K, M), "a");
    dade_tensor * bias = named(dade_new_tensor_1d(actx, DADE_TYPE_F32, M), "bias");
    Weights wa(actx, rig.acc.get_buft());
    Ctx cctx;
    dade_tensor * b = named(dade_new_tensor_2d(cctx, DADE_TYPE_I8_S, K, N), "b");
    Weights wb(cctx, dade_backend_cpu_buffer_type());
    // whole tensors, trailers included
    dade_backend_tensor_set(a, ra->data, 0, dade_nbytes(a));
    dade_backend_tensor_set(bias, rbias->data, 0, dade_nbytes(bias));
    // The reference tensors are the source of the bytes, so both computations start from identical
    // codes and scales.
    dade_backend_tensor_set(b, rb->data, 0, dade_nbytes(b));

    Ctx ctx;
    dade_tensor * out = named(dade_mul_mat_add_relu(ctx, a, b, bias), "out");
    dade_set_output(out);
    dade_cgraph * g = new_graph(ctx);
    dade_build_forward_expand(g, out);
    rig.make();
    ASSERT_TRUE(dade_backend_sched_alloc_graph(rig.sched, g));
    // Only b is expected as an input of the first split, since a and bias already live on the
    // accelerator. This copy is the one whose trailer has to travel along.
    EXPECT_EQ(input_names(rig.sched, 0), "b"); // b crosses to the accelerator
    ASSERT_EQ(dade_backend_sched_graph_compute(rig.sched, g), DADE_STATUS_SUCCESS);
    std::vector<uint8_t> got(dade_nbytes(out));
    dade_backend_tensor_get(out, got.data(), 0, got.size());
    // Compares the 6 * 5 = 30 result codes and the 4 scale bytes behind them. The rest of the
    // trailer is left out.
    EXPECT_EQ(memcmp(got.data(), rout->data, (size_t) (M * N) + 4), 0);
    float s;
    // The scale starts at byte 30, which is not aligned for a float, so it is copied out instead
    // of being read through a cast pointer.
    memcpy(&s, got.data() + M * N, 4);
    EXPECT_EQ(s, *dade_in_band_scale(rout));
    EXPECT_GT(s, 0.0f);
    dade_free(ref);
}

// Without Metal: the BLAS matrix backend (in a build with a CBLAS), then
// the CPU; the best backend is still the CPU.
TEST(PemrikBackends, TheRegistryHoldsBlasThenTheCpu) {
    std::vector<std::string> names;
    // Names are collected in index order, so the comparison below checks the order of registration
    // as well as the contents.
    for (size_t i = 0; i < dade_backend_reg_count(); i++) names.push_back(dade_backend_reg_name(dade_backend_reg_get(i)));
#ifdef DADE_USE_BLAS
    EXPECT_EQ(names, (std::vector<std::string>{ "BLAS", "CPU" }));
#else
    EXPECT_EQ(names, std::vector<std::string>{ "CPU" });
#endif
    // The backend is created for this test, which therefore frees it after reading its name.
    dade_backend_t cpu = dade_backend_init_best();
    ASSERT_NE(cpu, nullptr);
    EXPECT_STREQ(dade_backend_name(cpu), "CPU");
    dade_backend_free(cpu);
}

} // namespace

}  // namespace test_pemrik_files
