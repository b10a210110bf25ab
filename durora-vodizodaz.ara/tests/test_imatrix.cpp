// The importance-matrix collector and its file. Collection over small
// product nodes (known values and a plain loop as the reference): weight
// names cut at '#', the ask filter (diffusion model and text encoders, not
// the autoencoder; every expert product), a NaN activation passed over, a
// strided and batched activation read whole, an expert product by its ids,
// and an activation type it cannot read switching collection off with a
// failed answer. The file: what the C++ writes, the independent numpy
// reader (reference/imatrix_reader.py) reads back value by value; save,
// load and save give the same bytes; partial and empty entries are left
// out with their warnings; and the load refusals (no entries, a file ending
// inside an entry, lengths past the end, a repeated entry of another size)
// leave the statistics as they were.

#include <gtest/gtest.h>

#include "runtime/imatrix/imatrix.h"

#include "core/dade_extend_backend.h"
#include "core/log.h"
#include "dv_test_support.h"
#include "python_scripts.h"

#include "dade-backend.h"
#include "dade-ops-basic.h"
#include "dade.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace test_imatrix {

namespace {

using dv_test::LogCapture;

// The bit pattern is taken through memcpy, because reading a float through an integer pointer
// would break the aliasing rules. TheNumpyReaderReadsWhatIsSaved prints it in hex for its expected
// text, so 3.0f becomes 40400000 and the comparison has no decimal rounding in it.
uint32_t test_bits(float f) {
    uint32_t u;
    memcpy(&u, &f, sizeof(u));
    return u;
}

// Owns the context that a test's tensors live in and frees it at the end of the scope, so a tensor
// pointer must not be used after its Ctx is gone. The tensors of one test share 1 << 20 =
// 1,048,576 bytes, and the tests write through their data pointers directly after creating them.
struct Ctx {
    dade_context * ctx;
    Ctx() { ctx = dade_init({ 1 << 20, nullptr, false }); }
    ~Ctx() { dade_free(ctx); }
};

// A product of a weight of this name [k, 3] with F32 activations [k, rows].
dade_tensor * product(dade_context * ctx, const char * name, int64_t k, int64_t rows, dade_tensor ** act = nullptr) {
    // Weight and activation share their first extent k, as a matrix product requires; the result
    // is [3, rows]. The weight's values are left unset here, so a test that evaluates the product
    // has to fill src[0] itself.
    dade_tensor * w = dade_new_tensor_2d(ctx, DADE_TYPE_F32, k, 3);
    dade_set_name(w, name);
    dade_tensor * x = dade_new_tensor_2d(ctx, DADE_TYPE_F32, k, rows);
    // Callers that want to write or read the activations get the tensor back this way; it still
    // belongs to the context.
    if (act != nullptr) {
        *act = x;
    }
    // This builds the node without computing it. Tests that hand it straight to collect_imatrix
    // depend on the activation in src[1] being filled, not on the product's own data.
    return dade_mul_mat(ctx, w, x);
}

// Writes the elements as one dense run of floats, so it suits an unpermuted F32 tensor and not a
// strided view. With first = -1 the values are -1, -0.5, 0, 0.5 and so on. The starts and steps
// used here are exact in binary and so are the sums of their squares, which lets the tests compare
// sums with EXPECT_EQ.
void fill(dade_tensor * x, float first) {
    for (int64_t i = 0; i < dade_nelements(x); ++i) {
        ((float *) x->data)[i] = first + 0.5f * (float) i;
    }
}

std::string temp_dir() {
    // mkdtemp replaces the six X characters in place, so the template has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/dv_imatrix_XXXXXX";
    const char * d = mkdtemp(tmpl);
    // An ASSERT macro returns without a value and would not compile in a function that returns a
    // string, hence EXPECT.
    EXPECT_NE(d, nullptr);
    return d ? d : "/tmp";
}

// A file that cannot be opened reads as an empty vector, so comparing two files says something
// only after both saves have been asserted.
std::vector<uint8_t> file_bytes(const std::string & path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const std::string & path, const std::vector<uint8_t> & b) {
    // The temporary stream is closed at the end of this statement, so a load that follows sees the
    // bytes on disk. Opening truncates, which lets a loop reuse one path for case after case, and
    // an empty vector leaves a file of length zero.
    std::ofstream(path, std::ios::binary).write((const char *) b.data(), (std::streamsize) b.size());
}

// Little-endian pieces of a file.
struct Bytes {
    std::vector<uint8_t> b;
    // Appends the integer as it lies in memory, so the result is little-endian on a little-endian
    // host. The returned reference allows pieces to be chained on a temporary, whose bytes must be
    // copied before the full expression ends.
    Bytes & i32(int32_t v) {
        const uint8_t * p = (const uint8_t *) &v;
        b.insert(b.end(), p, p + 4);
        return *this;
    }
    Bytes & f32(float v) {
        const uint8_t * p = (const uint8_t *) &v;
        b.insert(b.end(), p, p + 4);
        return *this;
    }
    // Adds the characters alone, with no length and no terminator. That leaves the refusal cases
    // free to announce a length that does not match the text.
    Bytes & text(const std::string & s) {
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    // One record of the file: name length, name, number of calls, number of values, values.
    // entry("model.b", 2, { 4 }) takes 4 + 7 + 4 + 4 + 4 = 23 bytes. The number of entries at the
    // head of a file is not part of it and is written by the caller.
    Bytes & entry(const std::string & name, int32_t ncall, std::vector<float> values) {
        i32((int32_t) name.size()).text(name).i32(ncall).i32((int32_t) values.size());
        for (float v : values) {
            f32(v);
        }
        return *this;
    }
};

// The name is what stands between the first mark and the second. With one mark it runs to the end,
// without marks the whole text is kept, and two marks side by side give an empty name.
TEST(ImatrixCollect, WeightNamesAreCutAtTheMarks) {
    struct Case { const char * in, * want; };
    const Case cases[] = {
        { "prefix#model.w#suffix", "model.w" }, { "prefix#model.w", "model.w" },
        { "model.w", "model.w" },               { "a##b", "" },
    };
    for (const Case & c : cases) {
        EXPECT_EQ(imatrix_weight_name(c.in), c.want) << c.in;
    }
}

// The second argument of collect_imatrix selects between asking (true), which answers whether a
// node is wanted, and collecting (false), which reads the activations. The operands here can stay
// unfilled because the test only asks.
TEST(ImatrixCollect, TheAskFilter) {
    Ctx ctx;
    struct Case { const char * name; bool wanted; };
    const Case cases[] = {
        { "model.diffusion.w", true },          { "cond_stage_model.t.w", true },
        { "text_encoders.t5.w", true },         { "first_stage_model.decoder.w", false },
        { "lora#model.x.w#up", true },          { "vae#first_stage_model.w", false },
    };
    IMatrixCollector c;
    for (const Case & cs : cases) {
        // The filter looks at the cut name: "vae#first_stage_model.w" is judged as
        // "first_stage_model.w" and refused, while "lora#model.x.w#up" is judged as "model.x.w"
        // and wanted.
        EXPECT_EQ(c.collect_imatrix(product(ctx.ctx, cs.name, 4, 2), true, nullptr), cs.wanted) << cs.name;
    }
    // an expert product is asked for whatever its weight's name
    dade_tensor * as  = dade_new_tensor_3d(ctx.ctx, DADE_TYPE_F32, 4, 3, 2);
    // An ordinary product with this prefix is refused in the table above, so a true answer below
    // can come only from the operator.
    dade_set_name(as, "first_stage_model.experts");
    dade_tensor * b   = dade_new_tensor_3d(ctx.ctx, DADE_TYPE_F32, 4, 1, 2);
    dade_tensor * ids = dade_new_tensor_2d(ctx.ctx, DADE_TYPE_I32, 1, 2);
    EXPECT_TRUE(c.collect_imatrix(dade_mul_mat_id(ctx.ctx, as, b, ids), true, nullptr));
    // other operators and products without their operands
    EXPECT_FALSE(c.collect_imatrix(dade_add(ctx.ctx, b, b), true, nullptr));
    // This name would be wanted, so the false answer shows that the missing activation decides.
    dade_tensor * bare = product(ctx.ctx, "model.w", 4, 2);
    bare->src[1]       = nullptr;
    EXPECT_FALSE(c.collect_imatrix(bare, true, nullptr));
    EXPECT_FALSE(c.collect_imatrix(nullptr, true, nullptr));
    // The same collector took every question above, so one stored entry from any of them would
    // show here.
    EXPECT_TRUE(c.stats.empty()) << "asking collects nothing";
}

TEST(ImatrixCollect, ANanActivationIsPassedOver) {
    Ctx           ctx;
    dade_tensor * x = nullptr;
    dade_tensor * t = product(ctx.ctx, "pre#model.w#post", 4, 3, &x);
    // The rows become -1, -0.5, 0, 0.5, then 1, 1.5, 2, 2.5, then 3, 3.5, 4, 4.5. The NaN then
    // replaces the 2, and column 2 must come to 0 + 16 = 16 from two samples, while column 0 comes
    // to 1 + 1 + 9 = 11 from three.
    fill(x, -1.0f);
    float * v = (float *) x->data;
    v[6]      = NAN; // row 1, column 2
    IMatrixCollector c;
    ASSERT_TRUE(c.collect_imatrix(t, false, nullptr));
    // The entry is stored under the cut name, not under the full "pre#model.w#post".
    ASSERT_EQ(c.stats.count("model.w"), 1u);
    const IMatrixStats & s = c.stats.at("model.w");
    EXPECT_EQ(s.ncall, 1);
    // Counts are kept per column, so one unusable element lowers the count of its own column and
    // leaves the rest of its row in use.
    EXPECT_EQ(s.counts, (std::vector<int32_t>{ 3, 3, 2, 3 }));
    for (int j = 0; j < 4; ++j) {
        float sum = 0;
        for (int r = 0; r < 3; ++r) {
            // The reference loop leaves out the same element; adding it would turn the whole sum
            // into NaN, which compares unequal to everything.
            if (r * 4 + j != 6) {
                sum += v[r * 4 + j] * v[r * 4 + j];
            }
        }
        EXPECT_EQ(s.values[j], sum) << "column " << j;
    }
    // a second call adds to the same entry
    ASSERT_TRUE(c.collect_imatrix(t, false, nullptr));
    // ncall grows by one with each collecting call however many rows it reads, while the counts
    // grow by rows: three more make column 0 reach 6.
    EXPECT_EQ(c.stats.at("model.w").ncall, 2);
    EXPECT_EQ(c.stats.at("model.w").counts[0], 6);
}

TEST(ImatrixCollect, StridedAndBatchedActivationsAreReadWhole) {
    Ctx           ctx;
    // [5 columns, 3 rows, 2 matrices] seen through a transposed base
    dade_tensor * base = dade_new_tensor_3d(ctx.ctx, DADE_TYPE_F32, 3, 5, 2);
    fill(base, 0.25f);
    // The view shares base's memory, but neighbouring columns of x now lie three floats apart. A
    // reader that took the data as one dense run would put values into the wrong columns.
    dade_tensor * x = dade_permute(ctx.ctx, base, 1, 0, 2, 3);
    dade_tensor * w = dade_new_tensor_2d(ctx.ctx, DADE_TYPE_F32, 5, 4);
    dade_set_name(w, "text_encoders.w");
    IMatrixCollector c;
    ASSERT_TRUE(c.collect_imatrix(dade_mul_mat(ctx.ctx, w, x), false, nullptr));
    const IMatrixStats & s = c.stats.at("text_encoders.w");
    const float *        b = (const float *) base->data;
    for (int j = 0; j < 5; ++j) {
        float sum = 0;
        for (int m = 0; m < 2; ++m)
            for (int r = 0; r < 3; ++r) {
                // Each matrix holds 3 * 5 = 15 floats. For column 1, row 2, matrix 1 the index is
                // 15 + 3 + 2 = 20, whose value is 0.25 + 10 = 10.25.
                const float a = b[m * 15 + j * 3 + r]; // column j of row r is base (r, j)
                sum += a * a;
            }
        EXPECT_EQ(s.values[j], sum) << "column " << j;
        // Three rows in each of two matrices give six samples per column; a count of 3 would mean
        // that the second matrix had been left out.
        EXPECT_EQ(s.counts[j], 6) << "column " << j;
    }
}

// Each expert has its own block of columns in the entry, and a token's activation row is added to
// the block of every expert its ids name.
TEST(ImatrixCollect, ExpertProductsCountByTheirIds) {
    Ctx ctx;
    // 3 experts of 4 columns; 2 tokens, each with 2 experts, one activation row
    dade_tensor * as = dade_new_tensor_3d(ctx.ctx, DADE_TYPE_F32, 4, 2, 3);
    dade_set_name(as, "model.moe.experts");
    dade_tensor * b   = dade_new_tensor_3d(ctx.ctx, DADE_TYPE_F32, 4, 1, 2);
    dade_tensor * ids = dade_new_tensor_2d(ctx.ctx, DADE_TYPE_I32, 2, 2);
    // Token 0 gets 1, 1.5, 2, 2.5 and token 1 gets 3, 3.5, 4, 4.5.
    fill(b, 1.0f);
    const int32_t chosen[] = { 0, 2, 2, 1 }; // token 0: experts 0, 2; token 1: 2, 1
    memcpy(ids->data, chosen, sizeof(chosen));
    IMatrixCollector c;
    ASSERT_TRUE(c.collect_imatrix(dade_mul_mat_id(ctx.ctx, as, b, ids), false, nullptr));
    const IMatrixStats & s = c.stats.at("model.moe.experts");
    // Three experts of four columns make twelve values, with expert e and column j at e * 4 + j.
    ASSERT_EQ(s.values.size(), 12u);
    const float * x = (const float *) b->data;
    for (int j = 0; j < 4; ++j) {
        const float t0 = x[j] * x[j], t1 = x[4 + j] * x[4 + j];
        EXPECT_EQ(s.values[0 * 4 + j], t0) << j;
        EXPECT_EQ(s.values[1 * 4 + j], t1) << j;
        // Both tokens chose expert 2, so its column 0 holds 1 + 9 = 10 with a count of 2, while
        // expert 0 holds 1 and expert 1 holds 9.
        EXPECT_EQ(s.values[2 * 4 + j], t0 + t1) << j;
        EXPECT_EQ(s.counts[2 * 4 + j], 2) << j;
    }
}

TEST(ImatrixCollect, AnActivationTypeItCannotReadSwitchesCollectionOff) {
    Ctx           ctx;
    dade_tensor * w = dade_new_tensor_2d(ctx.ctx, DADE_TYPE_F16, 4, 3);
    dade_set_name(w, "model.w");
    dade_tensor * x = dade_new_tensor_2d(ctx.ctx, DADE_TYPE_F16, 4, 2);
    // The callback is installed first so that its removal by the failed call can be observed.
    enable_imatrix_collection();
    EXPECT_NE(dv_get_backend_eval_callback(), nullptr);
    LogCapture       cap;
    // The failing collector is a local one, yet the callback it takes away is the one installed
    // for the process.
    IMatrixCollector c;
    EXPECT_FALSE(c.collect_imatrix(dade_mul_mat(ctx.ctx, w, x), false, nullptr));
    EXPECT_EQ(dv_get_backend_eval_callback(), nullptr);
    EXPECT_EQ(cap.count(DV_LOG_ERROR,
                        "importance matrix: activations of 'model.w' are f16, not f32; collection is switched off"),
              1u);
    // Repeated here so that later tests start without a callback even if the expectation above did
    // not hold.
    disable_imatrix_collection();
}

// The installed callback over a graph evaluation: the diffusion model's
// product is collected into the process-wide collector, the autoencoder's
// is not, and the graph's result is computed as without it.
TEST(ImatrixCollect, TheInstalledCallbackCollectsWhileAGraphEvaluates) {
    Ctx           ctx;
    dade_tensor * x = nullptr, * y = nullptr;
    dade_tensor * wanted = product(ctx.ctx, "model.block.w", 4, 2, &x);
    dade_tensor * skipped = product(ctx.ctx, "first_stage_model.w", 4, 2, &y);
    fill(x, 1.0f);
    fill(y, 2.0f);
    fill(wanted->src[0], 0.5f);
    fill(skipped->src[0], 0.5f);
    dade_cgraph * gf = dade_new_graph(ctx.ctx);
    // Adding the two products gives the graph one root that depends on both, so both are evaluated
    // and the callback is asked about both.
    dade_build_forward_expand(gf, dade_add(ctx.ctx, wanted, skipped));
    // This collector outlives the single test, so entries left in it would spoil the size check
    // below.
    get_imatrix_collector().stats.clear();
    enable_imatrix_collection();
    dade_backend_t cpu = dv_backend_cpu_init();
    ASSERT_NE(cpu, nullptr);
    EXPECT_EQ(dv_backend_graph_compute_with_eval_callback(cpu, gf, dv_get_backend_eval_callback(),
                                                          dv_get_backend_eval_callback_data()),
              DADE_STATUS_SUCCESS);
    disable_imatrix_collection();
    dade_backend_free(cpu);
    EXPECT_EQ(dv_get_backend_eval_callback(), nullptr);
    const auto & stats = get_imatrix_collector().stats;
    // A size of one shows that the "first_stage_model.w" product left no entry although it was
    // evaluated in the same graph.
    ASSERT_EQ(stats.size(), 1u);
    const IMatrixStats & s = stats.at("model.block.w");
    const float *        v = (const float *) x->data;
    for (int j = 0; j < 4; ++j) {
        // x holds 1 to 2.5 in row 0 and 3 to 4.5 in row 1, so column 0 sums to 1 + 9 = 10.
        EXPECT_EQ(s.values[j], v[j] * v[j] + v[4 + j] * v[4 + j]) << j;
        EXPECT_EQ(s.counts[j], 2) << j;
    }
    // the product itself: row 0 of the wanted weight times row 0 of x
    float dot = 0;
    for (int j = 0; j < 4; ++j) {
        dot += ((const float *) wanted->src[0]->data)[j] * v[j];
    }
    // 0.5 * 1 + 1 * 1.5 + 1.5 * 2 + 2 * 2.5 = 10. The comparison allows a few units in the last
    // place, since the backend may add the terms in another order.
    EXPECT_FLOAT_EQ(((const float *) wanted->data)[0], dot);
    get_imatrix_collector().stats.clear();
}

// A collector with two full entries and two that are not.
void two_of_four(IMatrixCollector & c) {
    // The fields are the sums of squares per column, the samples per column and the number of
    // calls. An entry is full when none of its counts is zero.
    c.stats["model.a"] = { { 2.0f, 4.5f, 9.0f }, { 2, 3, 6 }, 3 };
    c.stats["text_encoders.b"] = { { 0.5f }, { 1 }, 1 };
    c.stats["model.partial"] = { { 1.0f, 1.0f, 0.0f, 1.0f }, { 1, 1, 0, 1 }, 1 };
    c.stats["model.empty"] = { { 0.0f, 0.0f }, { 0, 0 }, 1 };
}

TEST(ImatrixFile, TheNumpyReaderReadsWhatIsSaved) {
    const std::string dir = temp_dir(), path = dir + "/m.dat";
    IMatrixCollector  c;
    two_of_four(c);
    LogCapture cap;
    ASSERT_TRUE(c.save_imatrix(path.c_str()));
    // Three of the four columns have samples, hence 75.00%; an entry with one unsampled column is
    // left out as a whole.
    EXPECT_EQ(cap.count(DV_LOG_WARN, "entry '                           model.partial' has partial data (75.00%) - skipping"), 1u);
    EXPECT_EQ(cap.count(DV_LOG_WARN, "entry '                             model.empty' has no data - skipping"), 1u);
    EXPECT_EQ(cap.count(DV_LOG_WARN, "storing only 2 out of 4 entries"), 1u);

    // The quotes keep each path a single shell word if it contains spaces.
    const python_scripts::Run r = python_scripts::run_command(std::string("'") + RUNTIME_PYTHON + "' '" +
                                                              DV_REFERENCE_DIR + "/imatrix_reader.py' '" + path + "'");
    ASSERT_EQ(r.status, 0) << r.out;
    // sum / count * calls: 2/2*3, 4.5/3*3, 9/6*3; 0.5/1*1
    char want[256];
    // Values are compared as bit patterns, so the save must round exactly as this arithmetic does.
    // The skipped entries must leave no trace between the two lines.
    snprintf(want, sizeof(want), "model.a 3 3 %08x %08x %08x\ntext_encoders.b 1 1 %08x\ntrailer 0\n",
             test_bits(3.0f), test_bits(4.5f), test_bits(4.5f), test_bits(0.5f));
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

TEST(ImatrixFile, SaveLoadSaveGivesTheSameBytes) {
    const std::string dir = temp_dir(), first = dir + "/1.dat", second = dir + "/2.dat";
    IMatrixCollector  a;
    // sums and counts whose quotients are not exact in single precision
    a.stats["model.x"] = { { 1.0f, 7.3f, 0.1f }, { 3, 7, 11 }, 5 };
    a.stats["cond_stage_model.y"] = { { 2.2f, 1e-3f }, { 9, 13 }, 13 };
    ASSERT_TRUE(a.save_imatrix(first.c_str()));
    IMatrixCollector b;
    ASSERT_TRUE(b.load_imatrix(first.c_str()));
    // The file carries the number of calls but no counts, so after loading every column counts as
    // sampled once per call: 3, 7 and 11 become 5, 5, 5. The second save therefore divides by 5
    // and multiplies by 5, and has to arrive at the same floats.
    EXPECT_EQ(b.stats.at("model.x").ncall, 5);
    EXPECT_EQ(b.stats.at("model.x").counts, (std::vector<int32_t>{ 5, 5, 5 }));
    ASSERT_TRUE(b.save_imatrix(second.c_str()));
    EXPECT_EQ(file_bytes(first), file_bytes(second));
    // loading the file again doubles sums, counts and calls
    ASSERT_TRUE(b.load_imatrix(first.c_str()));
    EXPECT_EQ(b.stats.at("model.x").ncall, 10);
    EXPECT_EQ(b.stats.at("model.x").counts[0], 10);
    EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

TEST(ImatrixFile, AnEmptyCollectorSavesEightBytesThatLoadRefuses) {
    const std::string dir = temp_dir(), path = dir + "/e.dat";
    IMatrixCollector  c;
    ASSERT_TRUE(c.save_imatrix(path.c_str()));
    // The two zeros are the number of entries and the word that follows the entries. Saving
    // nothing succeeds, but a file that announces zero entries is refused on loading.
    EXPECT_EQ(file_bytes(path), Bytes().i32(0).i32(0).b);
    LogCapture cap;
    EXPECT_FALSE(c.load_imatrix(path.c_str()));
    EXPECT_EQ(cap.count(DV_LOG_ERROR, "no data in file " + path), 1u);
    EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

TEST(ImatrixFile, ASaveThatCannotBeCreatedIsReported) {
    IMatrixCollector c;
    // With entries to store, the refusal rests on the missing folder alone; the save does not
    // create it.
    two_of_four(c);
    LogCapture cap;
    EXPECT_FALSE(c.save_imatrix("/nonexistent-folder/m.dat"));
    EXPECT_EQ(cap.at(DV_LOG_ERROR, "imatrix").size(), 1u);
}

TEST(ImatrixFile, RefusedFilesLeaveTheStatisticsAsTheyWere) {
    const std::string dir = temp_dir(), path = dir + "/bad.dat";
    // Two sound entries stand in front of the broken one. A loader that merged entries while
    // reading would leave them behind, and the size check in the loop would catch it.
    const Bytes       two = Bytes().entry("model.a", 1, { 1, 2, 3 }).entry("model.b", 2, { 4 });
    struct Case { const char * name; std::vector<uint8_t> bytes; std::string message; };
    std::vector<uint8_t> inside_entry_2 = Bytes().i32(3).b;
    inside_entry_2.insert(inside_entry_2.end(), two.b.begin(), two.b.end());
    const std::vector<uint8_t> third = Bytes().entry("model.c", 1, { 5, 6, 7, 8 }).b;
    // The third entry's values take 16 bytes; without the last 6 there remain two whole floats and
    // half of another. It is reported as entry 2 because data messages count from zero, whereas
    // the name messages below count from one.
    inside_entry_2.insert(inside_entry_2.end(), third.begin(), third.end() - 6);
    const std::vector<Case> cases = {
        { "no entries", Bytes().i32(0).i32(0).b, "no data in file " + path },
        { "no count at all", {}, "no data in file " + path },
        { "a file ending inside entry 2's values", inside_entry_2, "failed reading data for entry 2" },
        { "a negative name length", Bytes().i32(1).i32(-1).b, "failed reading name for entry 1 from " + path },
        { "a name longer than the file", Bytes().i32(1).i32(1 << 30).text("model").b,
          "failed reading name for entry 1 from " + path },
        { "more values than the file holds", Bytes().i32(1).i32(1).text("m").i32(1).i32(1 << 29).f32(1).b,
          "failed reading data for entry 0" },
        { "no values", Bytes().i32(1).i32(1).text("m").i32(1).i32(0).b, "failed reading number of values for entry 0" },
        { "a present entry of another size", Bytes().i32(1).entry("model.kept", 1, { 1, 2 }).i32(0).b,
          "inconsistent size for a repeated entry (3 vs 2)" },
    };
    for (const Case & cs : cases) {
        SCOPED_TRACE(cs.name);
        write_bytes(path, cs.bytes);
        IMatrixCollector c;
        // Three values are held here, so the file's "model.kept" with two values conflicts; in the
        // other cases the entry just has to survive.
        c.stats["model.kept"] = { { 1.0f, 2.0f, 3.0f }, { 1, 1, 1 }, 1 };
        LogCapture cap;
        EXPECT_FALSE(c.load_imatrix(path.c_str()));
        EXPECT_EQ(cap.count(DV_LOG_ERROR, cs.message), 1u) << (cap.lines.empty() ? "" : cap.lines[0].text);
        ASSERT_EQ(c.stats.size(), 1u);
        EXPECT_EQ(c.stats.at("model.kept").values, (std::vector<float>{ 1.0f, 2.0f, 3.0f }));
        EXPECT_EQ(c.stats.at("model.kept").ncall, 1);
    }
    // A file that does not exist is refused as well.
    EXPECT_FALSE(IMatrixCollector().load_imatrix((dir + "/missing.dat").c_str()));
    EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

} // namespace

} // namespace test_imatrix
