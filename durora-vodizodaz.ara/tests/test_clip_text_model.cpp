// The CLIP text encoder on the CPU against tests/reference/clip_text_ref.py,
// a numpy CLIP encoder written from the model description (its weight names
// transcribed from it, the shared safetensors reader), both reading the
// reduced files the fixture writer makes under the Stable Diffusion prefixes:
// within 1e-4 of the largest reference value with F32 weights and 2e-3 with
// F16 ones, for the quick-GELU CLIP-L, the GELU CLIP-H and the projected
// CLIP-G, every clip skip rule, pooled rows, custom rows and fused q, k, v.
// Then what parity alone does not show: a 154-id batch equal to two single
// chunks, the refusals of bad custom rows and ids, the identity-projection
// line, and the full sizes on data-less catalogues.
#include <gtest/gtest.h>

#include "block_test_util.h"
#include "dv_test_support.h"
#include "halden_fixtures.h"
#include "recording_residency.h"

#include "core/dade_extend_backend.h"
#include "model/te/clip.h"
#include "model_loader.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace test_clip_text_model {

using dv_fixture::CLIPFixture;

// Builds small CLIP checkpoints on disk, runs the text encoder on them and compares the results
// with a Python reference or with other runs of the same encoder. Model owns a whole setup: its
// constructor writes the file, builds the runner and loads the weights, and after that one Call
// can go both to run() for the encoder and to reference() for the script. The parity suite sends
// every entry of parity_runs down both ways and lets close() judge each pair. The other tests need
// no script: most compare or inspect encoder results from a Model, while the full-size test builds
// runners straight from hand-made tensor maps and loads no weights. Results are matched by
// position, so the order of the calls must stay the same on both sides.
const std::string P1 = "cond_stage_model.transformer.text_model";
const std::string P2 = "cond_stage_model.1.transformer.text_model";

// Starts from the defaults of the version and overwrites the sizes with the reduced ones of the
// fixture, so whatever a fixture does not carry keeps its full-size setting. A version string
// other than clip_l and clip_h is taken as CLIP_G.
CLIPConfig config_of(const CLIPFixture & f) {
    CLIPConfig c        = CLIPConfig::of(f.version == "clip_l" ? CLIP_L : f.version == "clip_h" ? CLIP_H : CLIP_G);
    c.hidden_size       = f.hidden_size;
    c.intermediate_size = f.intermediate_size;
    c.n_head            = f.num_heads;
    c.num_hidden_layers = f.num_layers;
    // A projection width of 0 means the fixture has none; copying it would wipe the default of the
    // version.
    if (f.projection_dim > 0) {
        c.projection_dim = f.projection_dim;
    }
    return c;
}

// Nine significant digits are enough for a 32-bit float to survive the trip through text, so the
// script starts from exactly the values held here.
std::string num(float v) {
    char buf[32];
    snprintf(buf, sizeof(buf), "%.9g", v);
    return buf;
}

// Writes a JSON array, "[]" when empty. Floating-point elements go through num(), which takes a
// float, so a vector of doubles would lose precision here.
template <typename T> std::string list(const std::vector<T> & v) {
    std::ostringstream o;
    o << "[";
    for (size_t i = 0; i < v.size(); ++i) {
        o << (i ? "," : "");
        if constexpr (std::is_floating_point_v<T>) {
            o << num(v[i]);
        } else {
            o << v[i];
        }
    }
    o << "]";
    return o.str();
}

// One encoder request, in a form that both Model::run and the JSON case file can use. The defaults
// describe a plain run: no custom rows, no pooling, a skip of 1.
struct Call {
    std::string        name;
    std::vector<int>   ids;
    // The rows lie end to end, so the length has to be a multiple of the hidden width; run()
    // divides by that width to get the row count.
    std::vector<float> custom;  // rows of the hidden width
    bool               pooled       = false;
    // Position in ids of the token whose state is pooled. The calls here pass the end token, which
    // chunk_ids(n) puts at n + 1.
    size_t             pooled_index = 0;
    int                clip_skip    = 1;

    Call(std::string name, std::vector<int> ids, std::vector<float> custom = {}, bool pooled = false,
         size_t pooled_index = 0, int clip_skip = 1) :
        name(std::move(name)),
        ids(std::move(ids)),
        custom(std::move(custom)),
        pooled(pooled),
        pooled_index(pooled_index),
        clip_skip(clip_skip) {}

    // The name is written without escaping, so it must not contain quotes or backslashes.
    std::string json() const {
        std::ostringstream o;
        o << "{\"name\":\"" << name << "\",\"ids\":" << list(ids) << ",\"custom\":" << list(custom)
          << ",\"pooled\":" << (pooled ? "true" : "false") << ",\"pooled_index\":" << pooled_index
          << ",\"clip_skip\":" << clip_skip << "}";
        return o.str();
    }
};

// 77 ids: begin, n prompt ids, end, then pads.
std::vector<int> chunk_ids(int n, int salt = 0, int pad = 49407) {
    std::vector<int> v = { 49406 };
    for (int i = 0; i < n; ++i) {
        // The remainder keeps prompt ids within 0 .. 49405, below the begin and end ids. For i = 7
        // and salt 0 it turns 55534 into 6128.
        v.push_back((i * 7919 + 101 + salt * 31) % 49406);
    }
    v.push_back(49407);
    while (v.size() < 77) {
        v.push_back(pad);
    }
    return v;
}

// Holds everything one encoder needs: backend, weight file, loader, runner and weight buffer.
// Copying is disabled because the destructor frees the raw backend and buffer handles, which a
// copy would free a second time.
struct Model {
    dade_backend_t                                      cpu = dv_backend_cpu_init();
    block_test::TempDir                                 dir;
    std::string                                         path;
    std::string                                         prefix;
    CLIPFixture                                         fixture;
    bool                                                final_norm_hidden = true;
    ModelLoader                                         loader;
    std::shared_ptr<dv_test::RecordingResidencyManager> manager = std::make_shared<dv_test::RecordingResidencyManager>();
    std::unique_ptr<CLIPTextModelRunner>                runner;
    dade_backend_buffer_t                               weights = nullptr;

    // The order of the steps matters: the file has to exist before the loader reads it, the runner
    // is shaped by the loader's tensor map, and its parameters need memory before data can be
    // loaded into them. The checks are EXPECT because ASSERT returns from the function, which a
    // constructor does not allow.
    Model(const CLIPFixture & f, const std::string & prefix, bool final_norm_hidden) :
        prefix(prefix),
        fixture(f),
        final_norm_hidden(final_norm_hidden) {
        path = dir.path + "/clip.safetensors";
        std::string error;
        EXPECT_TRUE(dv_fixture::write_fixture_file(path, dv_fixture::clip_text_tensors(f, prefix), 91, &error)) << error;
        EXPECT_TRUE(loader.init_from_file(path, ""));
        runner = std::make_unique<CLIPTextModelRunner>(cpu, loader.tensor_storage_map, prefix, config_of(f),
                                                       final_norm_hidden, false, manager);
        std::map<std::string, dade_tensor *> tensors;
        runner->get_param_tensors(tensors);
        manager->register_context(runner->params_ctx);
        weights = dade_backend_alloc_ctx_tensors(runner->params_ctx, cpu);
        // The null test comes first so that nothing is loaded into tensors that got no memory.
        EXPECT_TRUE(weights != nullptr && loader.load_tensors(tensors, {}, false));
        dade_backend_buffer_set_usage(weights, DADE_BACKEND_BUFFER_USAGE_WEIGHTS);
    }
    // Frees in reverse order of dependence: the runner owns the tensors that point into the weight
    // buffer, and the buffer was allocated on the backend.
    ~Model() {
        runner.reset();
        dade_backend_buffer_free(weights);
        dade_backend_free(cpu);
    }
    Model(const Model &)             = delete;
    Model & operator=(const Model &) = delete;

    // Runs a call through the encoder. The length of custom sets the number of rows, and a call
    // without custom rows passes a null pointer with zero bytes.
    dv::Tensor<float> run(const Call & r) {
        const dv::Tensor<int> ids({ int64_t(r.ids.size()) }, r.ids);
        const int rows = int(r.custom.size() / size_t(fixture.hidden_size));
        // custom rows in the token table's type
        const std::vector<uint8_t> bytes =
            block_test::encode(runner->model.get_token_embed_weight()->type, r.custom, fixture.hidden_size);
        return runner->compute(2, ids, rows, bytes.empty() ? nullptr : bytes.data(), bytes.size(), r.pooled_index,
                               r.pooled, r.clip_skip, false);
    }

    // Writes all calls into one JSON case file, starts the script once and returns one tensor per
    // call, in the order of runs.
    std::vector<dv::Tensor<float>> reference(const std::vector<Call> & runs) {
        const std::string case_path = dir.path + "/case.json";
        {
            // The stream lives in its own block so that the file is flushed and closed before the
            // script opens it.
            std::ofstream o(case_path);
            std::string   cfg = dv_fixture::clip_fixture_json(fixture, prefix);
            // Takes off the closing brace of the config object so that final_norm_hidden can be
            // added as its last key; the brace is written again right after that value.
            cfg.pop_back();
            o << "{\"weights\":\"" << path << "\",\"config\":" << cfg
              << ",\"final_norm_hidden\":" << (final_norm_hidden ? "true" : "false") << "},\"runs\":[";
            for (size_t i = 0; i < runs.size(); ++i) {
                // Works on a copy, so the caller's rows stay unrounded and run() can encode them
                // itself.
                Call c = runs[i];
                // With an F16 token table run() stores the custom rows as half floats. Sending
                // them through half precision here gives the reference the same rounded values, so
                // the comparison does not count that rounding as an encoder error.
                if (fixture.type == DADE_TYPE_F16) {
                    for (float & v : c.custom) {
                        v = dade_fp16_to_fp32(dade_fp32_to_fp16(v));
                    }
                }
                o << (i ? "," : "") << c.json();
            }
            o << "]}";
        }
        std::vector<dv::Tensor<float>> out;
        for (const dv_test::RefCase & c : dv_test::reference_cases("clip_text_ref.py", "'" + case_path + "'")) {
            out.push_back(c.tensor("y"));
        }
        // The caller reads the results by index, so a script that returned too few or too many
        // cases has to show up here.
        EXPECT_EQ(out.size(), runs.size());
        return out;
    }
};

// Max |a - b| over max |b|, shapes equal.
::testing::AssertionResult close(const dv::Tensor<float> & a, const dv::Tensor<float> & b, double tol) {
    // An empty tensor fails even against another empty one; otherwise a refused run, which returns
    // an empty result, could pass as a match.
    if (a.shape() != b.shape() || a.numel() == 0) {
        return ::testing::AssertionFailure() << "shape " << dv::tensor_shape_to_string(a.shape()) << " vs "
                                             << dv::tensor_shape_to_string(b.shape());
    }
    double  err = 0, ref = 0;
    int64_t at = 0;
    for (int64_t i = 0; i < a.numel(); ++i) {
        ref            = std::max(ref, std::fabs(double(b[i])));
        const double e = std::fabs(double(a[i]) - double(b[i]));
        if (!(e <= err)) {
            err = e;
            at  = i;
        }
    }
    if (!(err <= tol * ref)) {
        return ::testing::AssertionFailure() << "error " << err << " at " << at << " (" << a[at] << " vs " << b[at]
                                             << "), reference scale " << ref;
    }
    return ::testing::AssertionSuccess();
}

// Two custom rows of the given width.
std::vector<float> custom_rows(int64_t width) {
    std::vector<float> v(size_t(2 * width));
    for (size_t i = 0; i < v.size(); ++i) {
        v[i] = std::sin(0.37f * float(i) + 0.5f);
    }
    return v;
}

// The calls that both sides compute for each parity case. They depend on the fixture only through
// its layer count, which sets the upper skip values, and its hidden width, which sets the size of
// the custom rows.
std::vector<Call> parity_runs(const CLIPFixture & f) {
    const int        n = f.num_layers;
    std::vector<Call> runs;
    runs.push_back({ "skip1", chunk_ids(12), {}, false, 0, 1 });
    runs.push_back({ "skip2", chunk_ids(20, 1), {}, false, 0, 2 });
    // The next four calls use the same ids, so only the skip differs. Here 0, -3 and n + 2 lie
    // outside the usable range, while n + 1 is the last value that still has a meaning of its own.
    runs.push_back({ "skip0", chunk_ids(5, 2), {}, false, 0, 0 });
    runs.push_back({ "skip_negative", chunk_ids(5, 2), {}, false, 0, -3 });
    runs.push_back({ "skip_none", chunk_ids(5, 2), {}, false, 0, n + 1 });
    runs.push_back({ "skip_beyond", chunk_ids(5, 2), {}, false, 0, n + 2 });
    // chunk_ids(9) puts the begin token at 0, the prompt at 1 .. 9 and the end token at 10, hence
    // the pooled index of 10.
    runs.push_back({ "pooled", chunk_ids(9, 3), {}, true, 10, 1 });
    runs.push_back({ "pooled_skip", chunk_ids(9, 3), {}, true, 10, 2 });
    std::vector<int> custom = chunk_ids(6, 4);
    // The two custom ids appear in reverse order, row 1 before row 0, so an encoder that handed
    // out rows in order of appearance would fail.
    custom[3]               = 49408 + 1;
    custom[5]               = 49408;
    runs.push_back({ "custom", custom, custom_rows(f.hidden_size), false, 0, 1 });
    // The first chunk is full and has no pads, the second is mostly pads; together they make 154
    // ids.
    std::vector<int> two = chunk_ids(75, 5);
    for (int id : chunk_ids(3, 6)) {
        two.push_back(id);
    }
    runs.push_back({ "two_chunks", two, {}, false, 0, 1 });
    return runs;
}

// One line of the parity table. The name becomes the suffix of the test, so it must be unique and
// use only letters, digits and underscores.
struct ParityCase {
    const char * name;
    const char * set;  // fixture version
    bool         f16;
    bool         fused;
    // Passed to the runner and written into the script's config, so both sides always work under
    // the same setting.
    bool         final_norm_hidden;
    double       tol;
};

class ClipParity : public ::testing::TestWithParam<ParityCase> {};

TEST_P(ClipParity, EqualsNumpy) {
    const ParityCase & pc = GetParam();
    CLIPFixture        f  = dv_fixture::clip_fixture(pc.set);
    // Type and fusion have to be set before Model is built, since its constructor writes the
    // weight file from this fixture.
    f.type                = pc.f16 ? DADE_TYPE_F16 : DADE_TYPE_F32;
    f.fused_qkv           = pc.fused;
    Model m(f, f.version == "clip_g" ? P2 : P1, pc.final_norm_hidden);
    // run() encodes custom rows in the type of the runner's token table while reference() rounds
    // them by the fixture's type. If the two differed, both sides would get different rows.
    EXPECT_EQ(m.runner->model.get_token_embed_weight()->type, f.type);
    const std::vector<Call>               runs = parity_runs(f);
    const std::vector<dv::Tensor<float>> want = m.reference(runs);
    // Stops here on a count mismatch, as the loop below indexes both vectors together.
    ASSERT_EQ(want.size(), runs.size());
    for (size_t i = 0; i < runs.size(); ++i) {
        const dv::Tensor<float> got = m.run(runs[i]);
        // A failed call does not end the loop, so one test run shows every call that is off, by
        // name.
        EXPECT_TRUE(close(got, want[i], pc.tol)) << runs[i].name;
    }
}

// The F16 cases get a tolerance twenty times wider than the F32 ones. The unnormed case repeats
// clip_l with only final_norm_hidden changed, so both settings are covered on the same fixture.
INSTANTIATE_TEST_SUITE_P(Versions, ClipParity,
                         ::testing::Values(ParityCase{ "clip_l", "clip_l", false, false, true, 1e-4 },
                                           ParityCase{ "clip_l_unnormed", "clip_l", false, false, false, 1e-4 },
                                           ParityCase{ "clip_h", "clip_h", false, false, true, 1e-4 },
                                           ParityCase{ "clip_g", "clip_g", false, false, false, 1e-4 },
                                           ParityCase{ "clip_l_f16", "clip_l", true, false, true, 2e-3 },
                                           ParityCase{ "clip_g_f16", "clip_g", true, false, false, 2e-3 },
                                           ParityCase{ "clip_l_fused", "clip_l", false, true, true, 1e-4 }),
                         [](const ::testing::TestParamInfo<ParityCase> & i) { return std::string(i.param.name); });

// The skip rules seen from the results themselves, not only through the
// reference: a skip of 0, a negative one and one beyond n + 1 all equal a
// skip of 1; n + 1 differs from all of them; pooled output ignores the skip.
TEST(ClipTextModel, SkipRulesAndPooledIgnoresSkip) {
    const CLIPFixture f = dv_fixture::clip_fixture("clip_l");
    Model             m(f, P1, false);
    const int         n    = f.num_layers;
    // Keeps the ids fixed so that only skip and pooling vary. Index 9 is the end token after eight
    // prompt ids.
    const auto        with = [&](int skip, bool pooled) {
        return m.run({ "x", chunk_ids(8), {}, pooled, 9, skip });
    };
    const dv::Tensor<float> all = with(1, false);
    // Tries n + 2, the first value past the limit, and n + 7, well past it, so that a fallback
    // covering just one value is noticed.
    for (int skip : { 0, -1, n + 2, n + 7 }) {
        EXPECT_TRUE(dv_test::same_tensor(with(skip, false), all)) << skip;
    }
    EXPECT_FALSE(dv_test::same_tensor(with(2, false), all));
    EXPECT_FALSE(dv_test::same_tensor(with(n + 1, false), all));
    // Guards the upper edge: if n + 1 were clamped to n, the two checks above would still pass.
    EXPECT_FALSE(dv_test::same_tensor(with(n + 1, false), with(n, false)));
    EXPECT_TRUE(dv_test::same_tensor(with(1, true), with(2, true)));
    EXPECT_TRUE(dv_test::same_tensor(with(1, true), with(n + 1, true)));
}

// 154 ids run as two chunks in one graph equal each chunk alone.
TEST(ClipTextModel, TwoChunksEqualTwoRuns) {
    Model            m(dv_fixture::clip_fixture("clip_l"), P1, true);
    std::vector<int> a = chunk_ids(30, 1), b = chunk_ids(50, 2), both = a;
    // The chunks differ in length and salt, so swapped chunks or attention reaching across them
    // would change the numbers.
    both.insert(both.end(), b.begin(), b.end());
    const dv::Tensor<float> joined = m.run({ "x", both });
    const dv::Tensor<float> first  = m.run({ "x", a });
    const dv::Tensor<float> second = m.run({ "x", b });
    // The chunk is the last dimension and varies slowest, so the second chunk starts at 64 * 77 =
    // 4928, which is first.numel() below. Checking the shape first keeps those indices in range.
    ASSERT_EQ(joined.shape(), (std::vector<int64_t>{ 64, 77, 2 }));
    ASSERT_EQ(first.shape(), (std::vector<int64_t>{ 64, 77, 1 }));
    for (int64_t i = 0; i < first.numel(); ++i) {
        // The added 1 keeps the bound usable near zero: a value of 0 may be off by 1e-5, a value
        // of 3 by 4e-5.
        ASSERT_NEAR(joined[i], first[i], 1e-5f * (1 + std::fabs(first[i]))) << i;
        ASSERT_NEAR(joined[first.numel() + i], second[i], 1e-5f * (1 + std::fabs(second[i]))) << i;
    }
}

// A custom id reads its own row: putting the token table's row of id t in
// custom row k makes id 49408 + k encode exactly like t.
TEST(ClipTextModel, CustomIdReadsCustomRow) {
    const CLIPFixture f = dv_fixture::clip_fixture("clip_l");
    Model             m(f, P1, true);
    std::vector<float> table;
    ASSERT_TRUE(m.loader.load_float_tensor(P1 + ".embeddings.token_embedding.weight", table, 1, false));
    const int64_t      W = f.hidden_size;
    // Rows 0 and 1 stay at 0.5 and only row 2 gets the copy, so reading any other row gives a
    // different result.
    std::vector<float> rows(size_t(3 * W), 0.5f);
    const int          token = 4242;
    // The table holds W floats per id, one id after the other, so id 4242 starts at 4242 * 64 =
    // 271488.
    std::copy(table.begin() + token * W, table.begin() + (token + 1) * W, rows.begin() + 2 * W);
    std::vector<int> plain = chunk_ids(4), custom = plain;
    plain[2]  = token;
    // Id 49410 takes the place of the ordinary token at the same position; every other id is equal
    // in both calls.
    custom[2] = 49408 + 2;
    const dv::Tensor<float> want = m.run({ "x", plain });
    const dv::Tensor<float> got  = m.run({ "x", custom, rows });
    EXPECT_TRUE(dv_test::same_tensor(got, want));
    custom[2] = 49408 + 1;  // a row of 0.5: something else
    EXPECT_FALSE(dv_test::same_tensor(m.run({ "x", custom, rows }), want));
}

// Bad ids and custom rows are refused before any graph: an error line and
// an empty result; the runner stays usable.
TEST(ClipTextModel, RefusesIdsAndRowsItCannotRead) {
    const CLIPFixture f = dv_fixture::clip_fixture("clip_l");
    Model             m(f, P1, true);
    const int64_t     W    = f.hidden_size;
    std::vector<float> rows = custom_rows(W);
    // Each case breaks one rule and keeps the rest valid, so the expected message can only come
    // from that rule. The two size cases use id 49408, which is in range with two or three rows.
    struct Case {
        const char * name;
        int          id;
        int          row_count;
        // The byte count told to compute(), independent of what rows really holds. Two rows need 2
        // * 64 * 4 = 512 bytes; the short case gives 508.
        size_t       bytes;
        const char * message;
    };
    const Case cases[] = {
        { "beyond_rows", 49408 + 2, 2, size_t(2 * W * 4), "clip: token id 49410 at 3 is outside 0 .. 49409" },
        { "custom_without_rows", 49408, 0, 0, "clip: token id 49408 at 3 is outside 0 .. 49407" },
        { "negative", -1, 2, size_t(2 * W * 4), "clip: token id -1 at 3 is outside 0 .. 49409" },
        { "short_rows", 49408, 2, size_t(2 * W * 4 - 4),
          "clip: 2 custom rows of 64 f32 values need 512 bytes, got 508" },
        { "more_rows_than_bytes", 49408, 3, size_t(2 * W * 4),
          "clip: 3 custom rows of 64 f32 values need 768 bytes, got 512" },
    };
    for (const Case & c : cases) {
        std::vector<int> ids = chunk_ids(4);
        // Position 3 lies inside the four prompt ids and is the position that the messages name.
        ids[3]               = c.id;
        // A new capture for each case, so the count of 1 covers this call alone.
        dv_test::LogCapture log;
        const dv::Tensor<float> out = m.runner->compute(2, dv::Tensor<int>({ 77 }, ids), c.row_count, rows.data(),
                                                        c.bytes, 0, false, 1, false);
        EXPECT_TRUE(out.empty()) << c.name;
        EXPECT_EQ(log.count(DV_LOG_ERROR, c.message), 1u) << c.name;
    }
    dv_test::LogCapture log;
    // All ids are the valid id 1, which leaves the length as the only reason to refuse.
    EXPECT_TRUE(m.runner->compute(2, dv::Tensor<int>({ 76 }, std::vector<int>(76, 1)), 0, nullptr, 0, 0, false, 1,
                                  false)
                    .empty());
    EXPECT_EQ(log.count(DV_LOG_ERROR, "clip: 76 token ids are not whole chunks of 77"), 1u);
    // A normal run on the same runner after all the refusals must still give a full chunk of 64 *
    // 77 values.
    EXPECT_EQ(m.run({ "x", chunk_ids(4) }).numel(), W * 77);
}

// CLIP-L and CLIP-H pool without a projection and say so once; CLIP-G
// projects to its projection width without that line.
TEST(ClipTextModel, IdentityProjectionLine) {
    struct Case {
        const char * version;
        int64_t      width;
        size_t       lines;
    };
    for (const Case & c : { Case{ "clip_l", 64, 1 }, Case{ "clip_h", 96, 1 }, Case{ "clip_g", 1280, 0 } }) {
        const CLIPFixture f = dv_fixture::clip_fixture(c.version);
        Model             m(f, f.version == "clip_g" ? P2 : P1, false);
        // Capturing starts once the model is built, so only lines logged by the pooled run are
        // counted.
        dv_test::LogCapture log;
        // Index 6 is the end token after five prompt ids.
        const dv::Tensor<float> pooled = m.run({ "x", chunk_ids(5), {}, true, 6, 1 });
        EXPECT_EQ(pooled.numel(), c.width) << c.version;
        EXPECT_EQ(log.count(DV_LOG_DEBUG, "identity projection"), c.lines) << c.version;
    }
}

// The full sizes on catalogues without data: every parameter under its name
// and shape, the token table in the file's gatherable type or F32, the
// fused projection when the names say so, the row-gather operator on the
// token table only.
TEST(ClipTextModel, FullSizesOnDatalessMaps) {
    struct Case {
        CLIPVersion version;
        int64_t     width, mlp;
        int         layers;
        bool        projection;
    };
    // One backend serves all runners below. Each runner lives inside a loop body and is gone
    // before the backend is freed at the end.
    dade_backend_t cpu = dv_backend_cpu_init();
    for (const Case & c : { Case{ CLIP_L, 768, 3072, 12, false }, Case{ CLIP_H, 1024, 4096, 24, false },
                            Case{ CLIP_G, 1280, 5120, 32, true } }) {
        TensorStorageMap storage;
        const std::string tok = P1 + ".embeddings.token_embedding.weight";
        // The token table is the only entry in the map, so the other parameters must get their
        // names and shapes from the version alone.
        storage[tok]          = block_test::storage(tok, DADE_TYPE_Q8_0, { c.width, 49408 });
        auto manager          = std::make_shared<dv_test::RecordingResidencyManager>();
        CLIPTextModelRunner r(cpu, storage, P1, c.version, true, false, manager);
        std::map<std::string, dade_tensor *> params;
        r.get_param_tensors(params);
        // The 4 are the token and position tables and the weight and bias of the final norm. A
        // layer has 16: weight and bias for q, k, v and the output projection (8), two MLP layers
        // (4) and two norms (4). CLIP_L therefore has 4 + 16 * 12 = 196, and CLIP_G 4 + 16 * 32 +
        // 1 = 517.
        EXPECT_EQ(params.size(), size_t(4 + 16 * c.layers + (c.projection ? 1 : 0))) << c.version;
        // Gives an empty shape for a name that does not exist, which lets the text_projection
        // check below also demand that the parameter is absent.
        const auto shape = [&](const std::string & name) {
            const auto it = params.find(P1 + "." + name);
            if (it == params.end()) {
                return std::vector<int64_t>{};
            }
            return std::vector<int64_t>(it->second->ne, it->second->ne + dade_n_dims(it->second));
        };
        EXPECT_EQ(params.at(tok)->type, DADE_TYPE_Q8_0);
        EXPECT_EQ(shape("embeddings.token_embedding.weight"), (std::vector<int64_t>{ c.width, 49408 }));
        EXPECT_EQ(shape("embeddings.position_embedding.weight"), (std::vector<int64_t>{ c.width, 77 }));
        // Looks at the last layer, so a wrong layer count shows up as an empty shape.
        const std::string last = "encoder.layers." + std::to_string(c.layers - 1) + ".";
        EXPECT_EQ(shape(last + "self_attn.q_proj.bias"), (std::vector<int64_t>{ c.width }));
        EXPECT_EQ(shape(last + "mlp.fc1.weight"), (std::vector<int64_t>{ c.width, c.mlp }));
        EXPECT_EQ(shape(last + "mlp.fc2.weight"), (std::vector<int64_t>{ c.mlp, c.width }));
        EXPECT_EQ(shape("final_layer_norm.weight"), (std::vector<int64_t>{ c.width }));
        EXPECT_EQ(shape("text_projection"),
                  c.projection ? (std::vector<int64_t>{ 1280, 1280 }) : (std::vector<int64_t>{}));
        // The static cast checks nothing at run time and relies on the block at this path being a
        // CLIPMLP.
        auto mlp = std::static_pointer_cast<CLIPMLP>(
            r.model.blocks["encoder"]->blocks["layers.0"]->blocks["mlp"]);
        EXPECT_EQ(mlp->use_gelu, c.version != CLIP_L);
        std::map<dade_tensor *, dade_op> ops;
        r.model.get_param_tensor_ops(ops);
        for (const auto & [name, t] : params) {
            const auto it = ops.find(t);
            // A parameter without an entry in the map counts as having no operator, so the loop
            // also catches extra entries on other parameters.
            const dade_op op = it == ops.end() ? DADE_OP_NONE : it->second;
            EXPECT_EQ(op, name == tok ? DADE_OP_GET_ROWS : DADE_OP_NONE) << name;
        }
    }
    // an unsupported stored type falls back to F32; f32_token_table forces it
    for (dade_type t : { DADE_TYPE_F64, DADE_TYPE_F16 }) {
        for (bool force : { false, true }) {
            TensorStorageMap storage;
            const std::string tok = P1 + ".embeddings.token_embedding.weight";
            storage[tok]          = block_test::storage(tok, t, { 768, 49408 });
            // Only layer 3 carries the fused name. Layers 0 and 11 are checked below to show that
            // this one name switches layers before and after it as well.
            const std::string fused = P1 + ".encoder.layers.3.self_attn.in_proj.weight";
            storage[fused]          = block_test::storage(fused, DADE_TYPE_F32, { 768, 3 * 768 });
            CLIPTextModelRunner r(cpu, storage, P1, CLIP_L, true, force, nullptr);
            // F16 is kept unless F32 is forced; F64 ends as F32 either way.
            const dade_type want = (t == DADE_TYPE_F16 && !force) ? DADE_TYPE_F16 : DADE_TYPE_F32;
            EXPECT_EQ(r.model.get_token_embed_weight()->type, want);
            std::map<std::string, dade_tensor *> params;
            r.get_param_tensors(params);
            EXPECT_EQ(params.count(P1 + ".encoder.layers.0.self_attn.in_proj.weight"), 1u);
            EXPECT_EQ(params.count(P1 + ".encoder.layers.11.self_attn.q_proj.weight"), 0u);
        }
    }
    dade_backend_free(cpu);
}

} // namespace test_clip_text_model
