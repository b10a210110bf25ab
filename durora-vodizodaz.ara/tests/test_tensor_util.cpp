// Host helpers over tensor-library tensors. The timestep embedding is
// compared with tests/reference/support_ref.py (numpy, from the formula)
// within 1e-6 and checked on its known values; the tensor file reader reads
// back files this test writes and refuses every malformed header, extent,
// name and data length with one error line and no tensor added to the
// context; the in-place helpers, concatenation, iteration order, printer and
// the host tensor's resize and shape check are checked on small cases with
// known results.
#include <gtest/gtest.h>

#include "dv_test_support.h"

#include "core/rng.h"
#include "core/tensor.h"
#include "core/tensor_util.h"

#include "dade.h"

#include "test_util.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace test_tensor_util {

// The call runs while static objects are initialised, before main starts a test. The constant
// exists to give it a place at namespace scope.
const bool death_tests = test_util::configure_death_tests();

using test_util::assert_re;

// A context that allocates tensor data.
struct HostCtx {
    dade_context * ctx;
    // Tensor records and tensor data share this one budget, 1 MiB by default. Tests of a full
    // context pass a small size, and no_alloc makes a context whose tensors have no data.
    explicit HostCtx(size_t bytes = 1 << 20, bool no_alloc = false) {
        dade_init_params p = { bytes, nullptr, no_alloc };
        ctx                = dade_init(p);
    }
    ~HostCtx() { dade_free(ctx); }
    // The struct owns the context, so a copy would free it a second time.
    HostCtx(const HostCtx &)             = delete;
    HostCtx & operator=(const HostCtx &) = delete;
    // The implicit conversion lets a HostCtx stand wherever a plain context pointer is expected.
    operator dade_context *() const { return ctx; }
};

// The number of bytes copied comes from v and not from the extents, so v must hold exactly n0 * n1
// * n2 * n3 values in memory order, dimension 0 fastest.
dade_tensor * f32(dade_context * ctx, const std::vector<float> & v, int64_t n0, int64_t n1 = 1, int64_t n2 = 1,
                  int64_t n3 = 1) {
    dade_tensor * t = dade_new_tensor_4d(ctx, DADE_TYPE_F32, n0, n1, n2, n3);
    memcpy(t->data, v.data(), v.size() * sizeof(float));
    return t;
}

// Reads the data as one dense run of floats, so it is meant for F32 tensors; a tensor of another
// type has to be read through its own getter.
std::vector<float> values_of(const dade_tensor * t) {
    const float * p = (const float *) t->data;
    return std::vector<float>(p, p + dade_nelements(t));
}

// ---------------------------------------------------------------------------
// Timestep embedding
// ---------------------------------------------------------------------------

TEST(TimestepEmbedding, MatchesNumpyReference) {
    const std::vector<dv_test::RefCase> cases = dv_test::reference_cases("support_ref.py", "timestep");
    ASSERT_EQ(cases.size(), 8u);
    for (const dv_test::RefCase & c : cases) {
        // A case carries its parameters as words: the dimension, the flip flag as "1" or something
        // else, and the scale as decimal text.
        const int   dim   = std::stoi(c.words[0]);
        const bool  flip  = c.words[1] == "1";
        const float scale = (float) strtod(c.words[2].c_str(), nullptr);
        SCOPED_TRACE("dim " + std::to_string(dim) + " flip " + c.words[1] + " scale " + std::to_string(scale));
        const std::vector<float> & ts  = c.tensor("t").values();
        const dv::Tensor<float> &  ref = c.tensor("emb");
        const std::vector<float>   got = timestep_embedding(ts, dim, 10000, flip, scale);
        // This has to stop the test on a mismatch, because the loop below indexes the reference by
        // the length of the result.
        ASSERT_EQ(got.size(), (size_t) ref.numel());
        for (size_t i = 0; i < got.size(); ++i) {
            ASSERT_NEAR(got[i], ref[(int64_t) i], 1e-6) << "element " << i;
        }
    }
}

TEST(TimestepEmbedding, KnownValuesAndDegenerateDims) {
    struct Case {
        const char *       name;
        std::vector<float> timesteps;
        int                dim;
        bool               flip;
        std::vector<float> expected;
    };
    // With dim 4 there are two frequencies, 1 and 10000^(-1/2) = 0.01. Flip puts the cosines
    // first, so t = 0 gives 1, 1, 0, 0 and without it 0, 0, 1, 1. Dim 5 still has two frequencies
    // and adds a 0 at the end of each timestep's row. Dim 1 has no frequency left, so two
    // timesteps give two zeros.
    const Case cases[] = {
        { "t=0 flip", { 0.0f }, 4, true, { 1, 1, 0, 0 } },
        { "t=0 sine first", { 0.0f }, 4, false, { 0, 0, 1, 1 } },
        { "t=1: freq 1 and 0.01", { 1.0f }, 4, true, { cosf(1.0f), cosf(0.01f), sinf(1.0f), sinf(0.01f) } },
        { "odd dim keeps a zero column", { 0.0f, 0.0f }, 5, true, { 1, 1, 0, 0, 0, 1, 1, 0, 0, 0 } },
        { "dim 1 is zeros", { 3.0f, 4.0f }, 1, true, { 0, 0 } },
        { "dim 0 is empty", { 3.0f, 4.0f }, 0, true, {} },
        { "dim -1 is empty", { 3.0f, 4.0f }, -1, true, {} },
        { "a negative dim is empty", { 3.0f }, -7, true, {} },
        { "no timesteps", {}, 8, true, {} },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> got = timestep_embedding(c.timesteps, c.dim, 10000, c.flip, 1.0f);
        // Stops here on a wrong length, so the loop does not read past the expected values.
        ASSERT_EQ(got.size(), c.expected.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_NEAR(got[i], c.expected[i], 1e-7) << i;
        }
    }
}

TEST(TimestepEmbedding, IntoHostTensorsAndContextTensors) {
    const std::vector<float> ts  = { 5.0f, 50.0f, 500.0f };
    // One flat vector of 3 * 6 = 18 values, with the six values of a timestep next to each other.
    // The four targets below must hold exactly this sequence.
    const std::vector<float> ref = timestep_embedding(ts, 6, 10000, true, 1.0f);

    // Four elements cannot hold 18 values, so the helper gives the tensor a new shape: the
    // embedding dimension first, the timesteps second.
    dv::Tensor<float> wrong_count({ 4 });
    set_timestep_embedding(ts, &wrong_count, 6, 10000);
    EXPECT_EQ(wrong_count.shape(), (std::vector<int64_t>{ 6, 3 }));
    EXPECT_EQ(wrong_count.values(), ref);

    dv::Tensor<float> right_count({ 3, 6 });  // same count: the caller's shape stays
    set_timestep_embedding(ts, &right_count, 6, 10000);
    EXPECT_EQ(right_count.shape(), (std::vector<int64_t>{ 3, 6 }));
    EXPECT_EQ(right_count.values(), ref);

    HostCtx       ctx;
    // This form creates the tensor in the context itself, whereas the call further down fills one
    // that already has the right size.
    dade_tensor * t = new_timestep_embedding(ctx, ts, 6, 10000);
    EXPECT_EQ(t->ne[0], 6);
    EXPECT_EQ(t->ne[1], 3);
    EXPECT_EQ(values_of(t), ref);

    dade_tensor * e = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 6, 3);
    set_timestep_embedding(ts, e, 6, 10000);
    EXPECT_EQ(values_of(e), ref);
}

TEST(TimestepEmbeddingDeath, TargetsOfTheWrongSize) {
    HostCtx       ctx;
    // 6 x 2 holds 12 floats and three timesteps need 18. Unlike a host tensor, a context tensor is
    // not resized, so the mismatch ends in an assertion.
    dade_tensor * small = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 6, 2);
    EXPECT_DEATH(set_timestep_embedding({ 1.0f, 2.0f, 3.0f }, small, 6, 10000),
                 assert_re("dade_nbytes(embedding) == emb.size() * sizeof(float)"));
    // The cast selects the overload for host tensors; a bare nullptr would fit the one for context
    // tensors just as well.
    EXPECT_DEATH(set_timestep_embedding({ 1.0f }, (dv::Tensor<float> *) nullptr, 6, 10000),
                 assert_re("embedding != nullptr"));
}

// ---------------------------------------------------------------------------
// Tensor file reader
// ---------------------------------------------------------------------------

struct TempFile {
    std::string path;
    TempFile() {
        // mkstemp writes the chosen name over the X characters, so the template has to be a
        // writable array and not a pointer to a literal.
        char tmpl[] = "/tmp/dv_tensor_file_XXXXXX";
        const int fd = mkstemp(tmpl);
        EXPECT_GE(fd, 0);
        // The descriptor is not needed: mkstemp has already created the file, which reserves the
        // name, and write() opens it again by path.
        close(fd);
        path = tmpl;
    }
    // Removal in the destructor also covers tests that return early on a failed ASSERT.
    ~TempFile() { unlink(path.c_str()); }
    void write(const std::vector<uint8_t> & bytes) const {
        // Mode "wb" cuts the file to zero length first, so one TempFile can serve a series of
        // cases without leftovers from a longer one.
        FILE * f = fopen(path.c_str(), "wb");
        // A failed ASSERT leaves this method only; the calling test is marked as failed but goes
        // on.
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
        fclose(f);
    }
};

// Appends the value with its low byte first. The cast to unsigned makes the shift well defined for
// negative values: -2 becomes FE FF FF FF.
void put_i32(std::vector<uint8_t> & out, int32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back((uint8_t) ((uint32_t) v >> (8 * i)));
    }
}

// A tensor file: header, extents, name, then `data_bytes` bytes 0, 1, 2, ...
std::vector<uint8_t> tensor_file(int32_t n_dims, int32_t name_len, int32_t type, const std::vector<int32_t> & ne,
                                 const std::string & name, size_t data_bytes) {
    std::vector<uint8_t> out;
    // The dimension count and name length are written as given and are not compared with ne and
    // name, which is how the tests build headers that contradict what follows them.
    put_i32(out, n_dims);
    put_i32(out, name_len);
    put_i32(out, type);
    for (int32_t e : ne) {
        put_i32(out, e);
    }
    out.insert(out.end(), name.begin(), name.end());
    for (size_t i = 0; i < data_bytes; ++i) {
        // The pattern wraps after 255, so the reading side has to narrow its index in the same way
        // before comparing.
        out.push_back((uint8_t) i);
    }
    return out;
}

TEST(TensorFile, ReadsBackWhatWasWritten) {
    struct Case {
        const char *         name;
        int32_t              n_dims;
        dade_type            type;
        std::vector<int32_t> ne;
        int64_t              expect_ne[4];
        size_t               bytes;
    };
    // The byte counts follow from the types: 3 * 2 floats take 24, 24 half floats take 48. A q8_0
    // block packs 32 values into 34 bytes, so two rows of one block take 68. Extents that the file
    // does not give become 1, so a file without extents holds one element, unlike a host tensor of
    // rank 0.
    const Case cases[] = {
        { "f32 [3, 2]", 2, DADE_TYPE_F32, { 3, 2 }, { 3, 2, 1, 1 }, 24 },
        { "f16 [4, 1, 2, 3]", 4, DADE_TYPE_F16, { 4, 1, 2, 3 }, { 4, 1, 2, 3 }, 48 },
        { "i32 [5]", 1, DADE_TYPE_I32, { 5 }, { 5, 1, 1, 1 }, 20 },
        { "no extents is one element", 0, DADE_TYPE_F32, {}, { 1, 1, 1, 1 }, 4 },
        { "q8_0 two blocks", 2, DADE_TYPE_Q8_0, { 32, 2 }, { 32, 2, 1, 1 }, 68 },
        { "an empty extent", 2, DADE_TYPE_F32, { 0, 7 }, { 0, 7, 1, 1 }, 0 },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        TempFile file;
        const std::string tname = "blocks.0.weight";
        std::vector<uint8_t> bytes = tensor_file(c.n_dims, (int32_t) tname.size(), c.type, c.ne, tname, c.bytes);
        bytes.push_back(0xEE);  // bytes after the tensor are not read
        file.write(bytes);
        HostCtx              ctx;
        dv_test::LogCapture  log;
        dade_tensor *        t = load_tensor_from_file(ctx, file.path);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->type, c.type);
        for (int d = 0; d < 4; ++d) {
            EXPECT_EQ(t->ne[d], c.expect_ne[d]) << d;
        }
        // The size must match before the bytes are compared, or the loop could read past the
        // tensor's data.
        ASSERT_EQ(dade_nbytes(t), c.bytes);
        for (size_t i = 0; i < c.bytes; ++i) {
            ASSERT_EQ(((const uint8_t *) t->data)[i], (uint8_t) i) << i;
        }
        // The reader logs the three header numbers once at debug level. The name "blocks.0.weight"
        // has 15 characters, so the first case logs 2, 15 and the type's number.
        EXPECT_EQ(log.count(DV_LOG_DEBUG, "load_tensor_from_file " + std::to_string(c.n_dims) + " " +
                                              std::to_string(tname.size()) + " " + std::to_string((int) c.type)),
                  1u);
        EXPECT_TRUE(log.at(DV_LOG_ERROR).empty());
    }
}

TEST(TensorFile, RefusesMalformedFilesWithoutAddingATensor) {
    TempFile file;
    const std::string & p = file.path;
    struct Case {
        const char *         name;
        std::vector<uint8_t> bytes;
        std::string          message;
        // Rows that leave out the last two members get these defaults: a context that allocates
        // data and has plenty of room.
        bool                 no_alloc = false;
        size_t               ctx_bytes = 1 << 20;
    };
    // Two of the three header numbers, so the file ends before the type.
    std::vector<uint8_t> header8;
    put_i32(header8, 2);
    put_i32(header8, 0);
    // The header announces three extents and two follow.
    std::vector<uint8_t> short_extents = tensor_file(3, 0, 0, { 3, 2 }, "", 0);
    // [3, 2] floats need 24 bytes and 23 are there, the smallest possible shortfall.
    std::vector<uint8_t> short_data    = tensor_file(2, 1, 0, { 3, 2 }, "w", 23);
    // The expected text also fixes which check comes first. Extents of 65536 x 65536 floats would
    // need 16 GiB, far more than the context has, yet the complaint is about the file: its length
    // is compared before the context is asked for memory. The product of the four largest extents
    // does not fit in 64 bits and has to end in the same message rather than wrap to a small size.
    const Case cases[] = {
        { "8 bytes", header8, "incomplete file '" + p + "'" },
        { "empty file", {}, "incomplete file '" + p + "'" },
        { "five dimensions", tensor_file(5, 0, 0, { 1, 1, 1, 1, 1 }, "", 4),
          "tensor file '" + p + "' has 5 dimensions, 0 to 4 are allowed" },
        { "negative dimensions", tensor_file(-1, 0, 0, {}, "", 4),
          "tensor file '" + p + "' has -1 dimensions, 0 to 4 are allowed" },
        { "removed type id", tensor_file(1, 0, 4, { 1 }, "", 4),
          "tensor file '" + p + "' has the unknown tensor type 4" },
        { "type id past the table", tensor_file(1, 0, 9999, { 1 }, "", 4),
          "tensor file '" + p + "' has the unknown tensor type 9999" },
        { "negative type id", tensor_file(1, 0, -3, { 1 }, "", 4),
          "tensor file '" + p + "' has the unknown tensor type -3" },
        { "negative name length", tensor_file(1, -2, 0, { 1 }, "", 4),
          "tensor file '" + p + "' has the negative name length -2" },
        { "name longer than the file", tensor_file(1, 1000, 0, { 1 }, "abc", 4), "incomplete file '" + p + "'" },
        { "extents cut off", short_extents, "incomplete file '" + p + "'" },
        { "negative extent", tensor_file(2, 0, 0, { 3, -2 }, "", 24),
          "tensor file '" + p + "' has the negative extent -2 in dimension 1" },
        { "data one byte short", short_data, "incomplete file '" + p + "'" },
        { "extents whose size overflows", tensor_file(4, 0, 0, { 2147483647, 2147483647, 2147483647, 2147483647 }, "", 8),
          "incomplete file '" + p + "'" },
        { "extents far past the file", tensor_file(2, 0, 0, { 65536, 65536 }, "", 64), "incomplete file '" + p + "'" },
        { "row not a whole block", tensor_file(1, 0, DADE_TYPE_Q8_0, { 33 }, "", 64),
          "tensor file '" + p + "': extent 33 is not a multiple of the q8_0 block size 32" },
        { "context without data", tensor_file(1, 0, 0, { 2 }, "", 8),
          "load_tensor_from_file: the context for '" + p + "' allocates no tensor data", true },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        // The file is rewritten under the same path, so the messages built from p beforehand stay
        // right for each case.
        file.write(c.bytes);
        HostCtx             ctx(c.ctx_bytes, c.no_alloc);
        // The count is taken before the call, so a tensor created first and then left behind on
        // failure would be noticed.
        const int64_t       before = dade_tensor_num(ctx);
        dv_test::LogCapture log;
        EXPECT_EQ(load_tensor_from_file(ctx, p), nullptr);
        // Comparing the whole list requires exactly one error line, so a second message from a
        // later step would fail too.
        EXPECT_EQ(log.at(DV_LOG_ERROR), std::vector<std::string>{ c.message });
        EXPECT_EQ(dade_tensor_num(ctx), before);
    }
}

TEST(TensorFile, MissingFileAndFullContext) {
    {
        // The capture and context in this block end with it, before the second half sets up its
        // own.
        dv_test::LogCapture log;
        HostCtx             ctx;
        EXPECT_EQ(load_tensor_from_file(ctx, "/nonexistent/dir/t.bin"), nullptr);
        EXPECT_EQ(log.at(DV_LOG_ERROR), std::vector<std::string>{ "failed to open '/nonexistent/dir/t.bin'" });
    }
    TempFile file;
    // The file is complete with 4096 * 4 = 16384 bytes of data, so the context of 4096 bytes is
    // the sole reason to refuse it.
    file.write(tensor_file(1, 0, 0, { 4096 }, "", 4096 * 4));
    HostCtx             ctx(4096);
    dv_test::LogCapture log;
    EXPECT_EQ(load_tensor_from_file(ctx, file.path), nullptr);
    const std::vector<std::string> errors = log.at(DV_LOG_ERROR);
    // Stops here unless there is exactly one line, since the next check reads errors[0].
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("needs"), std::string::npos) << errors[0];
    EXPECT_EQ(dade_tensor_num(ctx), 0);
}

// ---------------------------------------------------------------------------
// In-place helpers, concatenation, lists, iteration
// ---------------------------------------------------------------------------

TEST(TensorHelpers, FlatArithmetic) {
    HostCtx ctx;
    struct Case {
        const char *                         name;
        std::vector<float>                   in;
        std::function<void(dade_tensor *)>   op;
        std::vector<float>                   expected;
    };
    const float nan = NAN;
    // The two range changes undo each other: 2x - 1 takes 0.25 to -0.5, and (x + 1) / 2 takes 0 to
    // 0.5. The inputs are chosen so that the results are exact, which allows comparing with ==.
    const Case  cases[] = {
        { "clamp 0..1", { -2.0f, 0.5f, 3.0f }, [](dade_tensor * t) { dade_ext_tensor_clamp_inplace(t, 0, 1); },
          { 0.0f, 0.5f, 1.0f } },
        { "scale", { 1.5f, -2.0f }, [](dade_tensor * t) { dade_ext_tensor_scale_inplace(t, -2.0f); }, { -3.0f, 4.0f } },
        { "to -1..1", { 0.0f, 0.25f, 1.0f }, [](dade_tensor * t) { scale_to_minus1_1(t); }, { -1.0f, -0.5f, 1.0f } },
        { "to 0..1", { -1.0f, 0.0f, 1.0f }, [](dade_tensor * t) { scale_to_0_1(t); }, { 0.0f, 0.5f, 1.0f } },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        dade_tensor * t = f32(ctx, c.in, (int64_t) c.in.size());
        c.op(t);
        EXPECT_EQ(values_of(t), c.expected);
    }
    // NaN passes through the clamp, and its neighbour 5 is still limited to 1, so a NaN does not
    // stop the pass over the data.
    dade_tensor * n = f32(ctx, { nan, 5.0f }, 2);
    dade_ext_tensor_clamp_inplace(n, 0.0f, 1.0f);
    EXPECT_TRUE(isnan(values_of(n)[0]));
    EXPECT_EQ(values_of(n)[1], 1.0f);

    dade_tensor * a = f32(ctx, { 1, 2, 3, 4 }, 2, 2);
    EXPECT_EQ(dade_ext_tensor_mean(a), 2.5f);
    // An empty tensor has the mean 0; dividing the sum by the count would give 0 / 0, a NaN.
    EXPECT_EQ(dade_ext_tensor_mean(dade_new_tensor_1d(ctx, DADE_TYPE_F32, 0)), 0.0f);
    dade_tensor * b = f32(ctx, { 10, 20, 30, 40 }, 4);  // shape may differ, the count may not
    dade_ext_tensor_add_inplace(a, b);
    // Elements are paired by flat index: a is [2, 2] and b is [4], and a keeps its own shape.
    EXPECT_EQ(values_of(a), (std::vector<float>{ 11, 22, 33, 44 }));
}

TEST(TensorHelpers, ConcatAlongEachDimension) {
    HostCtx ctx;
    // along dim 1: a [2, 3] then b [2, 4], b's first row becomes row 3
    dade_tensor * a = f32(ctx, { 0, 1, 2, 3, 4, 5 }, 2, 3);
    dade_tensor * b = f32(ctx, { 10, 11, 12, 13, 14, 15, 16, 17 }, 2, 4);
    // Dimension 1 is the outermost one in use, so all of a comes first in memory and b follows as
    // one block.
    dade_tensor * c = dade_ext_tensor_concat(ctx, a, b, 1);
    EXPECT_EQ(c->ne[0], 2);
    EXPECT_EQ(c->ne[1], 7);
    EXPECT_EQ(values_of(c), (std::vector<float>{ 0, 1, 2, 3, 4, 5, 10, 11, 12, 13, 14, 15, 16, 17 }));
    // along dim 0 the rows interleave
    dade_tensor * d = dade_ext_tensor_concat(ctx, f32(ctx, { 1, 2, 3, 4 }, 2, 2), f32(ctx, { 9, 8 }, 1, 2), 0);
    EXPECT_EQ(d->ne[0], 3);
    // Each output row takes two values from the first tensor and then one from the second: 1, 2, 9
    // and 3, 4, 8.
    EXPECT_EQ(values_of(d), (std::vector<float>{ 1, 2, 9, 3, 4, 8 }));
    // along dim 3
    dade_tensor * e = dade_ext_tensor_concat(ctx, f32(ctx, { 1, 2 }, 1, 1, 2, 1), f32(ctx, { 3, 4, 5, 6 }, 1, 1, 2, 2), 3);
    // The extents along dimension 3 add up to 1 + 2 = 3, while the others have to agree and stay
    // as they are.
    EXPECT_EQ(e->ne[3], 3);
    EXPECT_EQ(values_of(e), (std::vector<float>{ 1, 2, 3, 4, 5, 6 }));
}

TEST(TensorHelpersDeath, ConcatPreconditions) {
    HostCtx       ctx;
    dade_tensor * a = f32(ctx, { 0, 1, 2, 3, 4, 5 }, 2, 3);
    dade_tensor * b = f32(ctx, { 0, 1, 2, 3, 4, 5, 6, 7 }, 2, 4);
    // Joining along dimension 0 requires equal extents everywhere else, and dimension 1 has 3
    // against 4. The same pair is fine along dimension 1.
    EXPECT_DEATH(dade_ext_tensor_concat(ctx, a, b, 0), assert_re("a->ne[d] == b->ne[d]"));
    EXPECT_DEATH(dade_ext_tensor_concat(ctx, a, b, 4), assert_re("dim >= 0 && dim < 4"));
    // The shape of h would fit a along dimension 1, so its type is what trips the assertion.
    dade_tensor * h = dade_new_tensor_2d(ctx, DADE_TYPE_F16, 2, 4);
    EXPECT_DEATH(dade_ext_tensor_concat(ctx, a, h, 1), assert_re("a->type == DADE_TYPE_F32 && b->type == DADE_TYPE_F32"));
    // The in-place sum ignores shapes but not counts: here 6 elements meet 8.
    EXPECT_DEATH(dade_ext_tensor_add_inplace(a, b), assert_re("dade_nelements(a) == dade_nelements(b)"));
    EXPECT_DEATH(dade_ext_tensor_scale_inplace(h, 2.0f), assert_re("t->type == DADE_TYPE_F32"));
}

TEST(TensorHelpers, ListsRangesAndCounts) {
    struct Case {
        float              start, end, step;
        std::vector<float> expected;
    };
    // The end is exclusive, so 0 to 1 in steps of 0.25 stops at 0.75, and equal start and end give
    // an empty list.
    const Case cases[] = {
        { 0.0f, 1.0f, 0.25f, { 0.0f, 0.25f, 0.5f, 0.75f } },
        { 1.0f, 1.0f, 0.5f, {} },
        { -1.0f, 0.5f, 0.5f, { -1.0f, -0.5f, 0.0f } },
    };
    for (const Case & c : cases) {
        EXPECT_EQ(arange(c.start, c.end, c.step), c.expected) << c.start << " " << c.end << " " << c.step;
    }
    // each value is the previous one plus step, rounded: 0.3 added ten
    // times stays below 3 (an eleventh value), 10 x 0.3 does not
    const std::vector<float> acc = arange(0.0f, 3.0f, 0.3f);
    // The eleven values are the start and ten additions. Computing start + i * step instead would
    // give ten and fail here.
    ASSERT_EQ(acc.size(), 11u);
    EXPECT_LT(acc.back(), 3.0f);

    HostCtx       ctx;
    dade_tensor * f = vector_to_dade_tensor(ctx, { 1.5f, -2.0f, 3.0f });
    EXPECT_EQ(f->type, DADE_TYPE_F32);
    EXPECT_EQ(values_of(f), (std::vector<float>{ 1.5f, -2.0f, 3.0f }));
    dade_tensor * i = vector_to_dade_tensor_i32(ctx, { 7, -8 });
    EXPECT_EQ(i->type, DADE_TYPE_I32);
    EXPECT_EQ(dade_ext_tensor_get_i32(i, 1, 0, 0, 0), -8);
    // Each conversion adds one tensor to the context and leaves no helper tensor behind.
    EXPECT_EQ(dade_tensor_num(ctx), 2);
}

TEST(TensorHelpers, IterationOrderAndDiffWarnings) {
    HostCtx       ctx;
    dade_tensor * t = dade_new_tensor_3d(ctx, DADE_TYPE_F32, 2, 3, 2);
    std::vector<int64_t> flat;
    dade_ext_tensor_iter(t, [&](dade_tensor * x, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
        // The flat index is folded from the outermost dimension inwards. For (1, 2, 1, 0) in [2,
        // 3, 2] it is 1 + 2 * (2 + 3 * 1) = 11, the last element.
        flat.push_back(i0 + x->ne[0] * (i1 + x->ne[1] * (i2 + x->ne[2] * i3)));
    });
    ASSERT_EQ(flat.size(), 12u);
    for (size_t i = 0; i < flat.size(); ++i) {
        EXPECT_EQ(flat[i], (int64_t) i);  // i0 innermost, i3 outermost
    }
    int calls = 0;
    // One extent of 0 means no element, so the callback must not run, even though the other extent
    // is 3.
    dade_ext_tensor_iter(dade_new_tensor_2d(ctx, DADE_TYPE_F32, 3, 0),
                         [&](dade_tensor *, int64_t, int64_t, int64_t, int64_t) { ++calls; });
    // The second form of the iterator passes a flat index. It adds 1 when it reaches 11, so a
    // total of 1 shows that the empty tensor added nothing and that the last element was visited
    // once.
    dade_ext_tensor_iter(t, [&](dade_tensor *, int64_t i) { calls += i == 11; });
    EXPECT_EQ(calls, 1);

    dade_tensor *       a = f32(ctx, { 0, 1, 2, 3, 4, NAN }, 3, 2);
    dade_tensor *       b = f32(ctx, { 0, 1, 2.5f, 3, 4.00001f, 1 }, 6);
    dv_test::LogCapture log;
    // The tensors are paired by flat index despite their different shapes. Only 2 against 2.5
    // exceeds the tolerance: 4 and 4.00001 lie within it, and the difference with NaN compares
    // false. The logged position runs from dimension 3 down to dimension 0.
    dade_ext_tensor_diff(a, b, 1e-3f);
    EXPECT_EQ(log.at(DV_LOG_WARN), std::vector<std::string>{ "[0, 0, 0, 2] 2.000000 2.500000" });
}

TEST(TensorHelpers, RandomFillMatchesTheGenerator) {
    HostCtx       ctx;
    auto          rng = std::make_shared<STDDefaultRNG>();
    rng->manual_seed(42);
    // The clone is made after seeding and before the first draw, so both generators stand at the
    // same point and yield the same numbers.
    std::shared_ptr<RNG> twin = rng->clone();
    dade_tensor *        t    = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 5, 3);
    dade_ext_im_set_randn_f32(t, rng);
    // The twin draws 5 * 3 = 15 values in one go, and has to keep pace with rng for the second
    // comparison below to hold.
    EXPECT_EQ(values_of(t), twin->randn(15));
    dade_tensor * h = dade_new_tensor_1d(ctx, DADE_TYPE_F16, 4);
    dade_ext_im_set_randn_f32(h, rng);
    const std::vector<float> next = twin->randn(4);
    for (int i = 0; i < 4; ++i) {
        // Half precision rounds the drawn values, so the expected number takes the same trip to 16
        // bits and back before an exact comparison.
        EXPECT_EQ(dade_ext_tensor_get_f16(h, i, 0, 0, 0), dade_fp16_to_fp32(dade_fp32_to_fp16(next[(size_t) i])));
    }
}

TEST(TensorHelpers, PrintShowsTheFirstAndLastThree) {
    HostCtx       ctx;
    dade_tensor * t = f32(ctx, { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9 }, 10);
    testing::internal::CaptureStdout();
    // With ten elements, indices 0 to 2 and 7 to 9 are printed and the four between them are left
    // out. Positions are written with dimension 3 first, so the running index stands last.
    print_dade_tensor(t, false, "x");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "x (f32): shape(10, 1, 1, 1)\n"
              "  [0, 0, 0, 0] = 0.000000\n  [0, 0, 0, 1] = 1.000000\n  [0, 0, 0, 2] = 2.000000\n"
              "  [0, 0, 0, 7] = 7.000000\n  [0, 0, 0, 8] = 8.000000\n  [0, 0, 0, 9] = 9.000000\n");
    // Both elements belong to the first three as well as to the last three, yet each is printed
    // once.
    dade_tensor * i = vector_to_dade_tensor_i32(ctx, { -4, 5 });
    testing::internal::CaptureStdout();
    print_dade_tensor(i, false, "ids");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ids (i32): shape(2, 1, 1, 1)\n  [0, 0, 0, 0] = -4\n  [0, 0, 0, 1] = 5\n");
    testing::internal::CaptureStdout();
    // With the flag set, the line with name, type and shape is printed alone.
    print_dade_tensor(t, true, "s");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "s (f32): shape(10, 1, 1, 1)\n");
}

// ---------------------------------------------------------------------------
// Host tensor resize and shape check
// ---------------------------------------------------------------------------

TEST(HostTensorResize, KeepsThePrefixAndZeroFills) {
    struct Case {
        const char *         name;
        std::vector<int64_t> shape;
        std::vector<float>   expected;
    };
    // The prefix is kept in flat order and not by coordinate: [4] grown to [2, 3] holds 1, 2, 3, 4
    // and two zeros. Unlike reshape_, the count may change, and a shape without elements drops the
    // data.
    const Case cases[] = {
        { "grow", { 2, 3 }, { 1, 2, 3, 4, 0, 0 } },
        { "shrink", { 2 }, { 1, 2 } },
        { "rank 0", {}, {} },
        { "zero extent", { 4, 0 }, {} },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        dv::Tensor<float> t({ 4 }, { 1, 2, 3, 4 });
        t.resize(c.shape);
        EXPECT_EQ(t.shape(), c.shape);
        EXPECT_EQ(t.values(), c.expected);
    }
    // This tensor lives outside the table and is captured by reference, so the checks after it can
    // show that the refused resize kept both shape and values.
    dv::Tensor<float> t({ 4 }, { 1, 2, 3, 4 });
    dv_test::expect_tensor_errors({
        { "negative extent", [&] { t.resize({ 2, -1 }); }, "Tensor shape must be non-negative, got shape=[2, -1]" },
        { "shapes differ", [] { dv::tensor_check_same_shape(dv::Tensor<float>({ 2, 3 }), dv::Tensor<float>({ 3, 2 })); },
          "Tensor shapes must match: lhs_shape=[2, 3], rhs_shape=[3, 2]" },
        { "ranks differ", [] { dv::tensor_check_same_shape(dv::Tensor<float>({ 4 }), dv::Tensor<float>({ 4, 1 })); },
          "Tensor shapes must match: lhs_shape=[4], rhs_shape=[4, 1]" },
    });
    EXPECT_EQ(t.shape(), (std::vector<int64_t>{ 4 }));
    EXPECT_EQ(t.values(), (std::vector<float>{ 1, 2, 3, 4 }));
    // Equal shapes must pass in silence. There is nothing to compare, but an exception would fail
    // the test.
    dv::tensor_check_same_shape(dv::Tensor<float>({ 2, 3 }), dv::Tensor<float>({ 2, 3 }));
}

} // namespace test_tensor_util
