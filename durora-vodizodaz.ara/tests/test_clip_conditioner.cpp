// The CLIP conditioner of the Stable Diffusion families. Tokenizing with the
// compiled-in CLIP tokenizer: the padding, chunking and BREAK rules, and the
// exact parse line. Conditioning over the fixture writer's reduced CLIP
// files against tests/reference/clip_condition_ref.py (numpy, over the
// numpy encoder): SD 1.x and SD 2.x with emphasis and their default clip
// skips, zero_masked, SDXL with both encoders, the pooled row at the first
// end id and the size vector. Textual inversion from embedding files the
// fixture writer makes: row counts that differ per encoder, one read for
// any number of prompts, any letter case, a file without a usable tensor.
// Then the refusals: a version without a CLIP conditioner, a text model
// that gives no result.
#include <gtest/gtest.h>

#include "block_test_util.h"
#include "dv_test_support.h"
#include "halden_fixtures.h"
#include "recording_residency.h"

#include "conditioning/conditioner_clip.h"
#include "core/dade_extend_backend.h"
#include "model_loader.h"

#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace test_clip_conditioner {

using dv_fixture::CLIPFixture;

// The same two prefixes name the tensors when the fixture file is written and when the conditioner
// looks for them. P1 belongs to the first text model, P2 to the second one of SDXL.
const std::string P1 = FrozenCLIPEmbedderWithCustomWords::kPrefix1;
const std::string P2 = FrozenCLIPEmbedderWithCustomWords::kPrefix2;

// Starts from the full-size configuration of the encoder and replaces the sizes the fixture
// reduces; all other settings stay as in the full model. A fixture version other than clip_l or
// clip_h is treated as CLIP_G.
CLIPConfig config_of(const CLIPFixture & f) {
    CLIPConfig c        = CLIPConfig::of(f.version == "clip_l" ? CLIP_L : f.version == "clip_h" ? CLIP_H : CLIP_G);
    c.hidden_size       = f.hidden_size;
    c.intermediate_size = f.intermediate_size;
    c.n_head            = f.num_heads;
    c.num_hidden_layers = f.num_layers;
    // A fixture without a projection size keeps the value of the full configuration.
    if (f.projection_dim > 0) {
        c.projection_dim = f.projection_dim;
    }
    return c;
}

bool is_sdxl(ModelVersion v) {
    // Relies on the enum order: every version between these two values counts as SDXL, so a new
    // version inserted there is given two encoders by the fixture.
    return v >= VERSION_SDXL && v <= VERSION_SDXL_SSD1B;
}
// The versions whose single encoder is clip_h. In this fixture any version that is neither here
// nor in the SDXL range gets clip_l.
bool is_sd2(ModelVersion v) {
    return v == VERSION_SD2 || v == VERSION_SD2_INPAINT || v == VERSION_SD2_TINY_UNET || v == VERSION_SDXS_09;
}

// The reduced models of a version, as a conditioner and its weights.
struct Conditioning {
    dade_backend_t                                      cpu = dv_backend_cpu_init();
    block_test::TempDir                                 dir;
    std::string                                         path;
    ModelVersion                                        version;
    std::vector<std::pair<CLIPFixture, std::string>>    models;  // fixture, prefix
    ModelLoader                                         loader;
    std::shared_ptr<dv_test::RecordingResidencyManager> manager = std::make_shared<dv_test::RecordingResidencyManager>();
    std::unique_ptr<FrozenCLIPEmbedderWithCustomWords>  cond;
    dade_backend_buffer_t                               weights = nullptr;

    // Writes the reduced weights to a temporary file, indexes it with the loader and builds the
    // conditioner on that index. With load false it stops there, which is enough for tokenizing
    // and for listing parameters; encoding needs the weights and so load true.
    explicit Conditioning(ModelVersion version, std::map<std::string, std::string> embeddings = {}, bool load = true) :
        version(version) {
        if (is_sdxl(version)) {
            models = { { dv_fixture::clip_fixture("clip_l"), P1 }, { dv_fixture::clip_fixture("clip_g"), P2 } };
        } else {
            models = { { dv_fixture::clip_fixture(is_sd2(version) ? "clip_h" : "clip_l"), P1 } };
        }
        std::vector<dv_fixture::FixtureTensor> tensors;
        for (const auto & [f, prefix] : models) {
            for (auto & t : dv_fixture::clip_text_tensors(f, prefix)) {
                tensors.push_back(std::move(t));
            }
        }
        path = dir.path + "/clip.safetensors";
        std::string error;
        EXPECT_TRUE(dv_fixture::write_fixture_file(path, tensors, 91, &error)) << error;
        EXPECT_TRUE(loader.init_from_file(path, ""));
        CLIPConditionerSizes sizes;
        sizes.text_model = config_of(models[0].first);
        // Only SDXL sets the second size; for the other versions text_model2 keeps its default.
        if (models.size() > 1) {
            sizes.text_model2 = config_of(models[1].first);
        }
        cond = std::make_unique<FrozenCLIPEmbedderWithCustomWords>(cpu, loader.tensor_storage_map, embeddings, version,
                                                                  manager, TokenizerConfig(nullptr), sizes);
        // The order matters: the parameter tensors are collected, their contexts are registered
        // with the manager, the backend buffers are allocated, and only then does the loader fill
        // the tensors.
        if (load) {
            std::map<std::string, dade_tensor *> params;
            cond->get_param_tensors(params);
            // text_model2 is a null pointer for versions with one encoder, so the loop checks each
            // entry.
            for (CLIPTextModelRunner * m : { cond->text_model.get(), cond->text_model2.get() }) {
                if (m != nullptr) {
                    manager->register_context(m->params_ctx);
                }
            }
            bufs.push_back(dade_backend_alloc_ctx_tensors(cond->text_model->params_ctx, cpu));
            if (cond->text_model2) {
                bufs.push_back(dade_backend_alloc_ctx_tensors(cond->text_model2->params_ctx, cpu));
            }
            EXPECT_TRUE(loader.load_tensors(params, {}, false));
        }
    }
    ~Conditioning() {
        // The conditioner goes first, while the buffers and the backend it works with still exist.
        // Left to the member destructors, it would be destroyed after this body had already freed
        // both.
        cond.reset();
        for (auto * b : bufs) {
            dade_backend_buffer_free(b);
        }
        dade_backend_free(cpu);
    }
    // The destructor frees raw handles, so a copy would free the same buffers and backend a second
    // time.
    Conditioning(const Conditioning &)             = delete;
    Conditioning & operator=(const Conditioning &) = delete;

    // Owned here and freed in the destructor: one buffer per text model, none when load is false.
    std::vector<dade_backend_buffer_t> bufs;
};

// Builds one expected chunk of 77 ids: the start id 49406, the prompt, the end id 49407, then pad
// up to the full length. The prompt may have at most 75 ids, as nothing is cut off. An empty
// prompt with pad 0 gives 49406, 49407 and 75 zeros.
std::vector<int32_t> expect_chunk(std::vector<int32_t> prompt, int32_t pad) {
    std::vector<int32_t> v = { 49406 };
    v.insert(v.end(), prompt.begin(), prompt.end());
    v.push_back(49407);
    while (v.size() < 77) {
        v.push_back(pad);
    }
    return v;
}

std::string repeat(const std::string & word, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
        // The space goes before every word but the first, so the text has no blank at either end;
        // n = 3 with "a" gives "a a a".
        s += (i ? " " : "") + word;
    }
    return s;
}

TEST(ClipConditionerTokenize, PaddingChunkingAndBreak) {
    Conditioning sd1(VERSION_SD1, {}, false);
    Conditioning sd2(VERSION_SD2, {}, false);
    // an empty prompt: one chunk, pads by version
    EXPECT_EQ(sd1.cond->tokenize("", 77, 77, true).first, expect_chunk({}, 49407));
    // Only the padding differs for SD 2.x; the end id that closes the prompt is still 49407.
    EXPECT_EQ(sd2.cond->tokenize("", 77, 77, true).first, expect_chunk({}, 0));

    std::vector<int32_t> a;
    ASSERT_TRUE(sd1.cond->convert_token_to_id("a", a));
    // The expectations below use a[0] once per word, which is only right if the word is a single
    // id.
    ASSERT_EQ(a.size(), 1u);
    std::vector<int32_t> b;
    ASSERT_TRUE(sd1.cond->convert_token_to_id("b", b));

    // 76 ids: 75 + 1
    auto [ids76, w76] = sd1.cond->tokenize(repeat("a", 76), 77, 77, true);
    // Each chunk holds 75 prompt ids plus a start and an end id, so the 76th id opens a second
    // chunk and the total is 2 x 77 = 154.
    ASSERT_EQ(ids76.size(), 154u);
    EXPECT_EQ(std::vector<int32_t>(ids76.begin(), ids76.begin() + 77), expect_chunk(std::vector<int32_t>(75, a[0]), 49407));
    EXPECT_EQ(std::vector<int32_t>(ids76.begin() + 77, ids76.end()), expect_chunk({ a[0] }, 49407));

    // ten ids, BREAK, more words: 65 end ids close the first chunk
    auto [ids, weights] = sd1.cond->tokenize(repeat("a", 10) + " BREAK b (b:1.5)", 77, 77, true);
    ASSERT_EQ(ids.size(), 154u);
    std::vector<int32_t> first(10, a[0]);
    // BREAK fills the chunk up to 75 prompt ids, so ten ids need 65 more. The fill counts as part
    // of the prompt, and the chunk's own end id follows it.
    first.insert(first.end(), 65, 49407);
    EXPECT_EQ(std::vector<int32_t>(ids.begin(), ids.begin() + 77), expect_chunk(first, 49407));
    EXPECT_EQ(std::vector<int32_t>(ids.begin() + 77, ids.end()), expect_chunk({ b[0], b[0] }, 49407));
    // The second chunk begins at 77 with its start id, so 78 is the plain b and 79 the emphasised
    // one. Position 40 lies in the BREAK fill of the first chunk, which keeps the neutral weight
    // 1.
    EXPECT_EQ(weights[78], 1.0f);
    EXPECT_FLOAT_EQ(weights[79], 1.5f);
    EXPECT_EQ(weights[40], 1.0f);

    // BREAK at a multiple of 75 adds nothing
    auto [at75, w75] = sd1.cond->tokenize(repeat("a", 75) + " BREAK b", 77, 77, true);
    // Padding a chunk that is already full would add a third one and make 231 ids.
    ASSERT_EQ(at75.size(), 154u);
    EXPECT_EQ(std::vector<int32_t>(at75.begin() + 77, at75.end()), expect_chunk({ b[0] }, 49407));
    auto [at0, w0] = sd1.cond->tokenize("BREAK b", 77, 77, true);
    // Zero ids are a multiple of 75 as well, so a BREAK at the very start does not produce an
    // empty first chunk.
    EXPECT_EQ(at0, expect_chunk({ b[0] }, 49407));
}

TEST(ClipConditionerTokenize, ParseLineAndBreakLine) {
    Conditioning               sd1(VERSION_SD1, {}, false);
    dv_test::LogCapture log;
    sd1.cond->tokenize("a (cat:1.5) dog\nb", 77, 77, true);
    // The prompt holds a real line break, while the log line shows it as a backslash and an n. The
    // comma and blank before the last bracket belong to the exact text.
    EXPECT_EQ(log.count(DV_LOG_DEBUG, "parse 'a (cat:1.5) dog\\nb' to [['a ', 1], ['cat', 1.5], [' dog\\nb', 1], ]"), 1u);
    sd1.cond->tokenize("x BREAK y", 77, 77, true);
    // x is one id, so 75 - 1 = 74 are missing from the chunk.
    EXPECT_EQ(log.count(DV_LOG_DEBUG, "BREAK token encountered, padding current chunk by 74 tokens."), 1u);
}

std::string fixture_json(const CLIPFixture & f, const std::string & prefix, bool final_norm_hidden) {
    std::string s = dv_fixture::clip_fixture_json(f, prefix);
    // Takes off the closing brace so that one more field can be appended before it is put back.
    // This needs the fixture's JSON to end in exactly that brace, with no line break after it.
    s.pop_back();
    return s + ",\"final_norm_hidden\":" + (final_norm_hidden ? "true" : "false") + "}";
}

// Writes ids and weights alike as a JSON array. Nine significant digits are enough to read a float
// back to the same value, and ids of this size print as plain integers.
template <typename T> std::string list(const std::vector<T> & v) {
    std::ostringstream o;
    o << "[";
    for (size_t i = 0; i < v.size(); ++i) {
        char buf[32];
        snprintf(buf, sizeof(buf), "%.9g", double(v[i]));
        o << (i ? "," : "") << buf;
    }
    o << "]";
    return o.str();
}

::testing::AssertionResult close(const dv::Tensor<float> & a, const dv::Tensor<float> & b, double tol) {
    // Two empty tensors count as a failure too, so a missing result cannot pass as equal to a
    // missing reference.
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
    // The tolerance is relative to the largest reference value, not to each element: with a
    // largest value of 20 and tol 1e-4, a difference of 0.002 is allowed anywhere. The floor of
    // 1e-30 keeps the bound above zero for a reference of zeros.
    if (!(err <= tol * std::max(ref, 1e-30))) {
        return ::testing::AssertionFailure() << "error " << err << " at " << at << " (" << a[at] << " vs " << b[at]
                                             << "), reference scale " << ref;
    }
    return ::testing::AssertionSuccess();
}

struct CondCase {
    const char * name;
    ModelVersion version;
    std::string  prompt;
    int          clip_skip;  // as requested
    // Differs from clip_skip when the request is zero or below and the version's default applies:
    // in the cases below that gives 1 for SD 1.x and 2 for SD 2.x and SDXL. A request of 1 or 2 is
    // taken as it is.
    int          resolved;   // the skip the reference runs
    bool         zero_masked;
};

TEST(ClipConditioner, EqualsNumpy) {
    const std::vector<CondCase> cases = {
        { "sd1_emphasis", VERSION_SD1, "a (red:1.3) cat on [a] mat", 0, 1, false },
        { "sd1_skip2_two_chunks", VERSION_SD1, repeat("a", 70) + " (dog:1.2) on grass", 2, 2, false },
        { "sd2_default_skip", VERSION_SD2, "a ((castle)) at dusk", -1, 2, false },
        { "sd2_zero_masked", VERSION_SD2, "a ((castle)) at dusk", -1, 2, true },
        { "sdxl", VERSION_SDXL, "a (photo:1.1) of a fox", 0, 2, false },
        { "sdxl_break", VERSION_SDXL_SSD1B, "fox BREAK snow", 1, 1, false },
    };
    for (const CondCase & c : cases) {
        Conditioning             s(c.version);
        ConditionerParams p;
        p.text                   = c.prompt;
        p.clip_skip              = c.clip_skip;
        p.width                  = 1024;
        p.height                 = 768;
        p.zero_masked            = c.zero_masked;
        const DiffusionCondition got = s.cond->get_learned_condition(2, p);
        // The reference receives these ids and weights instead of tokenizing the prompt itself.
        // The comparison therefore covers encoding and emphasis, while tokenizing is left to its
        // own tests.
        auto [ids, weights]          = s.cond->tokenize(c.prompt, 77, 77, true);

        const std::string case_path = s.dir.path + "/case.json";
        {
            // The stream lives in its own block, so the file is flushed and closed before the
            // script reads it.
            std::ofstream o(case_path);
            o << "{\"weights\":\"" << s.path << "\",\"models\":[";
            for (size_t i = 0; i < s.models.size(); ++i) {
                // The reference is told to apply the final norm to the hidden states for SD 1.x
                // and SD 2.x, but not for SDXL.
                o << (i ? "," : "") << fixture_json(s.models[i].first, s.models[i].second, !is_sdxl(c.version));
            }
            o << "],\"runs\":[{\"name\":\"" << c.name << "\",\"ids\":" << list(ids) << ",\"weights\":" << list(weights)
              << ",\"clip_skip\":" << c.resolved << ",\"zero_masked\":" << (c.zero_masked ? "true" : "false")
              << ",\"width\":1024,\"height\":768}]}";
        }
        const std::vector<dv_test::RefCase> ref = dv_test::reference_cases("clip_condition_ref.py", "'" + case_path + "'");
        ASSERT_EQ(ref.size(), 1u) << c.name;
        const dv::Tensor<float> & want = ref[0].tensor("crossattn");
        if (c.zero_masked) {
            ASSERT_EQ(got.c_crossattn.shape(), want.shape());
            // Every value has to be exactly zero here; the reference only supplies the shape.
            for (float v : got.c_crossattn.values()) {
                ASSERT_EQ(v, 0.0f) << c.name;
            }
        } else {
            EXPECT_TRUE(close(got.c_crossattn, want, 1e-4)) << c.name;
        }
        // SDXL places the features of both encoders side by side, 64 + 96 = 160 per token. The
        // second dimension is the number of ids, so a prompt of two chunks gives 154.
        const int64_t features = is_sdxl(c.version) ? 64 + 96 : s.models[0].first.hidden_size;
        EXPECT_EQ(got.c_crossattn.shape(), (std::vector<int64_t>{ features, int64_t(ids.size()), 1 })) << c.name;
        if (is_sdxl(c.version)) {
            const dv::Tensor<float> & vec = ref[0].tensor("vector");
            // 1280 values of the pooled row and three size pairs of 512 values each: 1280 + 3 x
            // 512 = 2816.
            ASSERT_EQ(got.c_vector.numel(), 2816) << c.name;
            ASSERT_EQ(vec.numel(), 2816);
            // The pooled row is compared apart from the size part because close() scales its
            // tolerance by the largest reference value; cosines near 1 in the same tensor could
            // loosen the bound for a row of small values.
            EXPECT_TRUE(close(dv::Tensor<float>({ 1280 }, std::vector<float>(got.c_vector.values().begin(),
                                                                              got.c_vector.values().begin() + 1280)),
                              dv::Tensor<float>({ 1280 }, std::vector<float>(vec.values().begin(),
                                                                              vec.values().begin() + 1280)),
                              1e-4))
                << c.name;
            for (int64_t i = 1280; i < 2816; ++i) {
                ASSERT_NEAR(got.c_vector[i], vec[i], 1e-5f) << c.name << " " << i;
            }
            // the (0, 0) pair, second of three: cosines 1, sines 0
            EXPECT_EQ(got.c_vector[1280 + 512], 1.0f);
            // Each number of a pair takes 256 values, 128 cosines and then 128 sines, so the first
            // sine of this pair is 128 places after its first cosine.
            EXPECT_EQ(got.c_vector[1280 + 512 + 128], 0.0f);
        } else {
            EXPECT_TRUE(got.c_vector.empty()) << c.name;
        }
        // With the two checked tensors cleared, the rest has to count as empty, which catches any
        // other part of the condition that was set by mistake.
        DiffusionCondition rest = got;
        rest.c_crossattn        = {};
        rest.c_vector           = {};
        EXPECT_TRUE(rest.empty()) << c.name;
    }
}

// An embedding file of the fixture writer: each (width, rows) a tensor.
std::string embedding_file(const std::string & dir, const std::string & name,
                           const std::vector<std::pair<int64_t, int64_t>> & shapes) {
    std::vector<dv_fixture::FixtureTensor> tensors;
    for (size_t i = 0; i < shapes.size(); ++i) {
        // The tensors are called emb_0, emb_1 and so on in the order of shapes; the test that
        // reads the file back relies on these names.
        tensors.push_back({ "emb_" + std::to_string(i), { shapes[i].first, shapes[i].second },
                            dv_fixture::Fill::Embedding });
    }
    const std::string path = dir + "/" + name + ".safetensors";
    std::string       error;
    EXPECT_TRUE(dv_fixture::write_fixture_file(path, tensors, 17, &error)) << error;
    return path;
}

TEST(ClipConditionerEmbeddings, RowsPerEncoderReadOnceAnyCase) {
    block_test::TempDir dir;
    // The widths 64 and 96 match the hidden sizes of the two reduced encoders, which ties each
    // tensor to its model. The row counts differ on purpose.
    const std::string   path = embedding_file(dir.path, "fox", { { 64, 2 }, { 96, 3 } });
    Conditioning               s(VERSION_SDXL, { { "FoxStyle", path } });
    // The rows are read back further down as 32-bit floats, which fits only while the token
    // embedding has this type.
    EXPECT_EQ(s.cond->text_model->model.get_token_embed_weight()->type, DADE_TYPE_F32);

    dv_test::LogCapture log;
    // Two spellings in one prompt, neither of them the registered one. The first mention reads the
    // file, the second finds the rows already there, so each of the two messages appears once.
    auto [ids, weights] = s.cond->tokenize("a foxstyle and FOXSTYLE", 77, 77, true);
    EXPECT_EQ(log.count(DV_LOG_WARN, "embedding 'foxstyle' has fewer rows for text model 1, zero-padding"), 1u);
    EXPECT_EQ(log.count(DV_LOG_DEBUG, "embedding already read in: foxstyle"), 1u);
    // The larger row count of the two models wins: 3 out of 2 and 3.
    EXPECT_EQ(s.cond->custom_row_count, 3);
    std::vector<int32_t> a, andw;
    ASSERT_TRUE(s.cond->convert_token_to_id("a", a));
    ASSERT_TRUE(s.cond->convert_token_to_id("and", andw));
    // Custom ids start at 49408, right after the end id 49407. One mention takes three ids, one
    // per row, and the second mention repeats the same three.
    std::vector<int32_t> prompt = { a[0], 49408, 49409, 49410, andw[0], 49408, 49409, 49410 };
    EXPECT_EQ(ids, expect_chunk(prompt, 49407));

    // rows: model 1 gets its two rows and a zero third, model 2 all three
    std::vector<float> e0, e1;
    ModelLoader        file;
    // A second loader reads the file independently of the conditioner, which gives the expected
    // rows.
    ASSERT_TRUE(file.init_from_file(path, ""));
    ASSERT_TRUE(file.load_float_tensor("emb_0", e0, 1, false));
    ASSERT_TRUE(file.load_float_tensor("emb_1", e1, 1, false));
    // The sizes are in bytes: three rows of 64 floats are 768 bytes, three rows of 96 floats are
    // 1152.
    ASSERT_EQ(s.cond->custom_rows.size(), size_t(3 * 64 * 4));
    ASSERT_EQ(s.cond->custom_rows2.size(), size_t(3 * 96 * 4));
    const float * rows1 = reinterpret_cast<const float *>(s.cond->custom_rows.data());
    const float * rows2 = reinterpret_cast<const float *>(s.cond->custom_rows2.data());
    // Model 1's own two rows fill the first 2 x 64 = 128 floats; the floats from 128 to 192 are
    // the padded third row.
    EXPECT_EQ(std::vector<float>(rows1, rows1 + 128), e0);
    EXPECT_EQ(std::vector<float>(rows1 + 128, rows1 + 192), std::vector<float>(64, 0.0f));
    EXPECT_EQ(std::vector<float>(rows2, rows2 + 288), e1);

    // a later prompt reuses the rows; the ids stay
    dv_test::LogCapture again;
    auto [ids2, w2] = s.cond->tokenize("FoxStyle", 77, 77, true);
    EXPECT_EQ(ids2, expect_chunk({ 49408, 49409, 49410 }, 49407));
    EXPECT_EQ(again.count(DV_LOG_DEBUG, "embedding already read in: foxstyle"), 1u);
    EXPECT_EQ(s.cond->custom_row_count, 3);

    // and it encodes: the custom ids reach both models
    ConditionerParams p;
    p.text   = "a foxstyle";
    p.width  = 512;
    p.height = 512;
    // 160 features for each of the 77 positions of a single chunk. The short prompt with its three
    // custom ids stays well below 75.
    EXPECT_EQ(s.cond->get_learned_condition(2, p).c_crossattn.numel(), 160 * 77);
}

TEST(ClipConditionerEmbeddings, UnusableFileTokenizesAsText) {
    block_test::TempDir dir;
    // The single tensor has width 50, while the SD 1.x fixture expects 64, so nothing in the file
    // can be used.
    const std::string   bad = embedding_file(dir.path, "bad", { { 50, 2 } });
    Conditioning               with(VERSION_SD1, { { "owl", bad } }, false);
    Conditioning               without(VERSION_SD1, {}, false);
    dv_test::LogCapture log;
    const auto          got = with.cond->tokenize("an owl", 77, 77, true).first;
    EXPECT_EQ(log.count(DV_LOG_WARN, "embedding 'owl' has no usable tensor"), 1u);
    EXPECT_EQ(log.count(DV_LOG_DEBUG, "embedding skipped, wrong hidden size, got 50, expected 64"), 1u);
    // the word stays text: one id of the vocabulary in its place
    const auto plain = without.cond->tokenize("an owl", 77, 77, true).first;
    ASSERT_EQ(got.size(), 77u);
    // The start id and the id of "an" match a conditioner that knows no embeddings.
    EXPECT_EQ(std::vector<int32_t>(got.begin(), got.begin() + 2), std::vector<int32_t>(plain.begin(), plain.begin() + 2));
    // An id below 49406 is an ordinary vocabulary entry, so no custom id was handed out; the end
    // id directly after it shows that the word took one place.
    EXPECT_LT(got[2], 49406);
    EXPECT_EQ(got[3], 49407);
    EXPECT_EQ(with.cond->custom_row_count, 0);

    // A path that does not exist gives an error line instead of the warning, yet the prompt falls
    // back to the same ids.
    Conditioning missing(VERSION_SD1, { { "owl", dir.path + "/none.safetensors" } }, false);
    dv_test::LogCapture log2;
    EXPECT_EQ(missing.cond->tokenize("an owl", 77, 77, true).first, got);
    EXPECT_EQ(log2.count(DV_LOG_ERROR, "embedding 'owl' failed"), 1u);
}

TEST(ClipConditioner, ParamTensorsOfBothEncoders) {
    Conditioning                                s(VERSION_SDXL, {}, false);
    std::map<std::string, dade_tensor *> params;
    s.cond->get_param_tensors(params);
    size_t first = 0, second = 0;
    for (const auto & [name, t] : params) {
        // rfind with position 0 tests whether the name starts with the prefix, and the boolean
        // adds 0 or 1. The dot makes sure that the whole prefix matches, not just the beginning of
        // a longer one.
        first += name.rfind(P1 + ".", 0) == 0;
        second += name.rfind(P2 + ".", 0) == 0;
    }
    // Three layers of 16 tensors each, plus the token and position embeddings and the weight and
    // bias of the final norm: 52 in all. The second encoder has 53 because of its text projection.
    EXPECT_EQ(first, size_t(4 + 16 * 3));
    EXPECT_EQ(second, size_t(5 + 16 * 3));
    // Together the two groups make up the whole map, so no parameter carries a name outside the
    // two prefixes.
    EXPECT_EQ(first + second, params.size());
    EXPECT_EQ(params.count(P2 + ".text_projection"), 1u);
}

TEST(ClipConditioner, RefusesVersionsWithoutClip) {
    for (ModelVersion v : { VERSION_SVD, VERSION_SD3, ModelVersion(-1) }) {
        ModelLoader loader;
        try {
            // Backend and manager are null, so the refusal has to come before the constructor
            // needs either of them.
            FrozenCLIPEmbedderWithCustomWords c(nullptr, loader.tensor_storage_map, {}, v, nullptr,
                                                TokenizerConfig(nullptr));
            // Reached only when the constructor did not throw. The explicit try block is there so
            // that the exact message can be compared, including the number of the refused version.
            ADD_FAILURE() << "version " << int(v) << " accepted";
        } catch (const std::runtime_error & e) {
            EXPECT_EQ(std::string(e.what()), "The CLIP conditioner serves the model versions 0 to 13 (SD 1.x to SDXL), not " +
                                                 std::to_string(int(v)) + ".");
        }
    }
}

// A text model that gives no result (its weights cannot be made ready)
// makes an error line and an empty condition; the next call works.
TEST(ClipConditioner, NoResultGivesEmptyCondition) {
    Conditioning      s(VERSION_SD1);
    ConditionerParams p;
    p.text                   = "a cat";
    // Set before the call so that making the weights ready fails, although they were loaded
    // normally.
    s.manager->prepare_answer = false;
    {
        // The capture has its own block and ends before the second, successful call.
        dv_test::LogCapture log;
        EXPECT_TRUE(s.cond->get_learned_condition(2, p).empty());
        EXPECT_EQ(log.count(DV_LOG_ERROR, "clip: text model 1 gave no hidden states for chunk 0"), 1u);
    }
    s.manager->prepare_answer = true;
    // The same conditioner and prompt are used again, which shows that the failed call left
    // nothing behind that blocks the next one.
    EXPECT_FALSE(s.cond->get_learned_condition(2, p).empty());
}

} // namespace test_clip_conditioner
