// The language-model embedder: tokenization with emphasis, suffix and
// padding; prompt encoding on a tiny "qwen3" model whose embedding holds
// every Qwen2 id, against tests/reference/llm_decoder_ref.py (numpy, its own
// safetensors reader) fed the tokenizer's ids and a mask built here by a
// plain loop; the stage rules of a split model (a three-stage chain equal
// to the whole model); emphasis weights, the template cut and the zero rows
// against plain loops; image sizing by known values; the families' roads as
// one table; the post-processing helpers against plain loops; the refusals
// that must log and return nothing instead of ending the worker.
#include <gtest/gtest.h>

#include "block_test_util.h"
#include "dv_test_support.h"
#include "halden_fixtures.h"
#include "hf_tokenizer_docs.h"
#include "recording_residency.h"

#include "core/dade_extend_backend.h"
#include "core/image_convert.h"
#include "model/te/llm_embedder.h"
#include "model/te/llm_templates.h"
#include "model_loader.h"
#include "tokenizers/qwen2_tokenizer.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace test_llm_embedder {

using namespace llm_templates;
using dv_fixture::LLMFixture;
using LLM::LLMConfig;
using LLM::LLMRunner;
using LLM::LLMStageSpec;

const std::string P      = "text_encoders.llm";
const std::string T5P    = "text_encoders.t5xxl.transformer";
constexpr int     VOCAB  = 151936;  // every Qwen2 id, special tokens included
constexpr int     LAYERS = 51;      // MiniMax-H3 extracts layer 50
// Two of these may be added for one key, once for padding and once for lying after the query. A
// quarter of the largest float leaves that sum at half of it, still finite; a mask of minus
// FLT_MAX would overflow to infinity when added twice.
constexpr float   Q      = FLT_MAX / 4;

// One tokenizer for all tests, built at its first use. Embedders take a shared pointer, so many of
// them can hold it without building the vocabulary again.
std::shared_ptr<Tokenizer> qwen2() {
    static std::shared_ptr<Tokenizer> t = std::make_shared<Qwen2Tokenizer>();
    return t;
}

// Encodes a text with no emphasis, padding or limit, as the plain ids that expectations are put
// together from. A failure is recorded but the ids are still returned, so a test that needs them
// to be valid sees its own checks fail too.
std::vector<int32_t> encode(const std::string & text) {
    std::vector<int32_t> ids;
    std::string          error;
    EXPECT_TRUE(qwen2()->encode(text, ids, {}, &error)) << error;
    return ids;
}

// Nine significant digits are enough to read a float back to the same bits. The reference
// therefore computes with exactly the numbers used here, masks of -8.5e37 included.
std::string num(float v) {
    char buf[32];
    snprintf(buf, sizeof(buf), "%.9g", v);
    return buf;
}

// Writes a JSON array, and an empty vector becomes "[]". Floats go through num(), since a stream
// prints six digits by default and would round them; integers need no such care.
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

// The tiny model written once, and runners over it for a whole model or
// one stage, their parameters loaded.
struct TinyModel {
    LLMFixture                                          fixture;
    // Created here and freed in the destructor, after the parameter buffers that were allocated on
    // it.
    dade_backend_t                                      cpu = dv_backend_cpu_init();
    block_test::TempDir                                 dir;
    std::string                                         path;
    ModelLoader                                         loader;
    TensorStorageMap                                    storage;
    std::shared_ptr<dv_test::RecordingResidencyManager> manager = std::make_shared<dv_test::RecordingResidencyManager>();
    // One buffer for each runner ever made from this model. The model owns them and not the
    // runner, so a runner must not compute after its TinyModel is gone.
    std::vector<dade_backend_buffer_t>                  buffers;

    bool                                                with_tower = false;
    dv_fixture::LLMVisionFixture                        tower      = dv_fixture::llm_vision_fixture(1);

    // with_tower: the layout-1 tower as wide as the text model, without a
    // deep stack unless given one
    TinyModel(int layers, int vocab, const std::string & arch = "qwen3", bool with_tower = false,
              std::vector<int> deepstack = {}) :
        with_tower(with_tower) {
        fixture            = dv_fixture::llm_fixture(arch);
        fixture.num_layers = layers;
        fixture.vocab_size = vocab;
        // The projector has to end at the width of the text model. With another width detection
        // would switch vision off, as the configuration tests show for 2048 against 4096.
        tower.out_hidden_size = fixture.hidden_size;
        tower.deepstack       = std::move(deepstack);
        path               = dir.path + "/llm.safetensors";
        std::vector<dv_fixture::FixtureTensor> tensors = dv_fixture::llm_text_tensors(fixture, P);
        if (with_tower) {
            for (dv_fixture::FixtureTensor & t : dv_fixture::llm_vision_tensors(tower, P)) {
                tensors.push_back(std::move(t));
            }
        }
        // The file is written and then read back through the real loader, so names, shapes and
        // data take the path of a real checkpoint, and the reference script can open the same
        // file.
        std::string error;
        EXPECT_TRUE(dv_fixture::write_fixture_file(path, tensors, 82, &error)) << error;
        EXPECT_TRUE(loader.init_from_file(path, ""));
        storage = loader.tensor_storage_map;
    }
    ~TinyModel() {
        for (dade_backend_buffer_t b : buffers) {
            dade_backend_buffer_free(b);
        }
        dade_backend_free(cpu);
    }

    // Builds the configuration from the file, then corrects what shapes cannot tell. Detection
    // takes head counts from presets made for full-size models; at this width they would not fit
    // the fixture's tensors, so the fixture's own numbers replace them.
    LLMConfig config(const LLMStageSpec & stage = {}) {
        bool         vision = false;
        LLM::LLMArch arch   = LLM::LLMArch::QWEN3;
        EXPECT_TRUE(LLM::llm_arch_from_str(fixture.arch, arch));
        // Detection runs with a default stage over the complete file, and the wanted stage is put
        // in afterwards as a whole. All stages of one model thus share the same sizes, and each
        // carries its flags exactly as the test gave them.
        LLMConfig c = LLMConfig::detect_from_weights(storage, P, arch, vision, {});
        c.num_heads      = fixture.num_heads;
        c.num_kv_heads   = fixture.num_kv_heads;
        c.head_dim       = fixture.head_dim;
        c.qkv_bias       = fixture.qkv_bias;
        if (stage.enabled) {
            c.stage = stage;
        }
        // the tower's heads and deep stack, which detection cannot see at this width
        c.vision.num_heads                = tower.num_heads;
        c.vision.deepstack_visual_indexes = tower.deepstack;
        return c;
    }
    std::shared_ptr<LLMRunner> runner(const LLMStageSpec & stage = {}, bool vision = true) {
        // The tower is built when the caller asks for it, the file has one, and the runner is
        // either the whole model or the stage that owns the embedding. Passing false gives a text
        // runner over the same file, which is how the tests imitate a later machine that receives
        // sizes and no pixels.
        auto r = std::make_shared<LLMRunner>(config(stage), cpu, storage, P, manager,
                                             vision && with_tower && (!stage.enabled || stage.owns_embed));
        std::map<std::string, dade_tensor *> tensors;
        r->get_param_tensors(tensors);
        manager->register_context(r->params_ctx);
        // The tensors need memory before the loader can fill them, so allocation comes first and
        // loading second. The && keeps the loader from running when the allocation failed.
        dade_backend_buffer_t b = dade_backend_alloc_ctx_tensors(r->params_ctx, cpu);
        EXPECT_TRUE(b != nullptr && loader.load_tensors(tensors, {}, false));
        dade_backend_buffer_set_usage(b, DADE_BACKEND_BUFFER_USAGE_WEIGHTS);
        // Kept here so that the destructor can free it; the runner that is returned has no part in
        // this.
        buffers.push_back(b);
        return r;
    }
    // The numpy decoder over the whole model, for one run each.
    std::vector<dv::Tensor<float>> reference(const std::vector<std::string> & runs) {
        // Runs the Python decoder over the same weights file. The options written as fixed false
        // or 0 in the text below describe decoders without added norms, embedding scale, sliding
        // windows or experts, so this helper suits the qwen3 and qwen3vl fixtures and would need
        // more fields for another family.
        const LLMConfig   c = config();
        std::ofstream     o(dir.path + "/case.json");
        o << "{\"weights\":\"" << path << "\",\"config\":{\"arch\":\"" << fixture.arch << "\",\"prefix\":\"" << P
          << "\",\"hidden_size\":" << c.hidden_size << ",\"num_heads\":" << c.num_heads
          << ",\"num_kv_heads\":" << c.num_kv_heads << ",\"head_dim\":" << c.head_dim
          << ",\"rms_norm_eps\":" << num(c.rms_norm_eps)
          << ",\"norm_add_one\":false,\"qk_norm\":" << (c.qk_norm ? "true" : "false")
          << ",\"embed_scale\":false,\"gelu\":false,\"sliding_windows\":[],\"global_head_dim\":0,"
             "\"global_num_kv_heads\":0,\"global_partial_rotary_factor\":1,\"partial_rotary_factor\":"
          << num(c.partial_rotary_factor)
          << ",\"k_eq_v\":false,\"v_norm\":false,\"use_layer_scalar\":false,\"unit_attention_scale\":false,"
             "\"fused_qkv\":false,\"bidirectional\":false,\"rope_thetas\":"
          << list(c.rope_thetas) << ",\"final_norm\":" << (c.final_norm ? "true" : "false")
          << ",\"spatial_merge_size\":2,\"num_layers\":" << c.num_layers << ",\"layer_begin\":0,\"layer_end\":"
          << c.num_layers << ",\"owns_embed\":true,\"owns_norm\":true},\"runs\":[";
        for (size_t i = 0; i < runs.size(); ++i) {
            o << (i ? "," : "") << runs[i];
        }
        o << "]}";
        // The script is a separate process and reads the file by name, so everything has to be
        // written out before it starts.
        o.close();
        std::vector<dv::Tensor<float>> out;
        for (const dv_test::RefCase & rc : dv_test::reference_cases("llm_decoder_ref.py", "'" + dir.path + "/case.json'")) {
            out.push_back(rc.tensor("y"));
        }
        // A function that returns a value cannot use ASSERT, so a wrong count is recorded and the
        // list returned anyway. Callers check the size themselves before taking ref[0].
        EXPECT_EQ(out.size(), runs.size());
        return out;
    }
};

TinyModel & big() {
    // Built once and shared, because an embedding of 151936 rows and 51 layers take time to write
    // and load. Every runner made from it keeps its buffer until the program ends.
    static TinyModel m(LAYERS, VOCAB);
    return m;
}

// The additive mask the embedder must build: a quarter of the largest float
// once for a padding key, once more for a key after the query.
std::vector<float> expected_mask(const std::vector<float> & real) {
    const size_t       n = real.size();
    std::vector<float> m(n * n);
    for (size_t q = 0; q < n; ++q) {
        for (size_t k = 0; k < n; ++k) {
            // For real = { 1, 1, 0 } the row of query 0 is 0, -Q, -2Q: key 1 lies after it, and
            // key 2 lies after it and is padding as well. The row of query 2 is 0, 0, -Q, so a
            // padding token does not even see itself. The key index runs fastest.
            m[q * n + k] = (real[k] == 0.0f ? -Q : 0.0f) + (k > q ? -Q : 0.0f);
        }
    }
    return m;
}

std::string run_json(const std::string & name, const std::vector<int32_t> & ids, const std::vector<float> & mask,
                     const std::set<int> & layers, const std::vector<int> & positions = {}) {
    // One run for the reference script. The set hands out its layers in rising order, which is
    // also the order of the slices in the result. Image fields stay empty, and empty positions
    // leave the choice of positions to the script.
    return "{\"name\":\"" + name + "\",\"ids\":" + list(ids) + ",\"out_layers\":" +
           list(std::vector<int>(layers.begin(), layers.end())) + ",\"all\":false,\"mask\":" + list(mask) +
           ",\"image_embeds\":[],\"deepstack\":[],\"grids\":[],\"position_ids\":" + list(positions) + "}";
}

::testing::AssertionResult close(const dv::Tensor<float> & a, const dv::Tensor<float> & b, double tol) {
    // An empty tensor is a failure even when both sides are empty. Refused prompts return empty
    // tensors, and without this two refusals would count as equal results.
    if (a.shape() != b.shape() || a.numel() == 0) {
        return ::testing::AssertionFailure() << "shape " << dv::tensor_shape_to_string(a.shape()) << " vs "
                                             << dv::tensor_shape_to_string(b.shape());
    }
    double err = 0, ref = 0;
    for (int64_t i = 0; i < a.numel(); ++i) {
        ref = std::max(ref, std::fabs(double(b[i])));
        err = std::max(err, std::fabs(double(a[i]) - double(b[i])));
    }
    // The allowed error is measured against the largest reference value and not element by
    // element: with a largest value of 50 and tol 1e-4 each element may be off by 0.005. A
    // reference of zeros therefore demands exact equality.
    if (!(err <= tol * ref)) {
        return ::testing::AssertionFailure() << "error " << err << ", reference scale " << ref;
    }
    return ::testing::AssertionSuccess();
}

// An embedder without a model. Tokenizing needs the version and the tokenizer but no weights, so
// these tests stay quick. Nothing that encodes may be called on it.
LLMEmbedder tokenizer_only(ModelVersion v) { return LLMEmbedder(v, nullptr, qwen2()); }

ConditionerParams params_of(const std::string & text) {
    ConditionerParams p;
    p.text = text;
    return p;
}

// -- tokenize --

// The Mistral encoders' compiled-in vocabulary is a stand-in: without a
// named tokenizer file the embedder is refused, naming where the publisher
// ships the file, unless the weights declare the stand-in; Qwen3's
// vocabulary is the published one and needs no file.
TEST(LLMEmbedderTokenize, MistralStandInNeedsItsFileOrADeclaration) {
    struct Case {
        const char * name;
        ModelVersion version;
        const char * arch;
        bool         declared;
        std::string  error;  // empty: built
    };
    const std::string refusal = " would tokenize with the compiled-in Mistral vocabulary, a stand-in whose ids are "
                                "not the published model's; name the real tokenizer file in dv_ctx_params_t::tokenizer "
                                "(main slot): tokenizer/tokenizer.json of the checkpoint's repository";
    const std::vector<Case> cases = {
        { "flux2", VERSION_FLUX2, "mistral_small3.2", false,
          "the Mistral Small 3.2 text encoder" + refusal + " (black-forest-labs/FLUX.2-dev)" },
        { "ernie", VERSION_ERNIE_IMAGE, "ministral3.3b", false,
          "the Ministral 3 text encoder" + refusal + ", beside its text_encoder/" },
        { "flux2 declared", VERSION_FLUX2, "mistral_small3.2", true, "" },
        { "ernie declared", VERSION_ERNIE_IMAGE, "ministral3.3b", true, "" },
        { "z-image qwen3", VERSION_Z_IMAGE, "qwen3", false, "" },
    };
    dade_backend_t cpu = dv_backend_cpu_init();
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        // Names and shapes are enough here: the constructor decides about the tokenizer and no
        // weights are read.
        const TensorStorageMap tensors =
            block_test::catalogue_of(dv_fixture::llm_text_tensors(dv_fixture::llm_fixture(k.arch), "text_encoders.llm"));
        TokenizerConfig config(nullptr);
        config.stand_ins_declared = k.declared;
        try {
            LLMEmbedder e(cpu, tensors, k.version, "", false, nullptr, config, LLMStageSpec{});
            // Reached when construction succeeded, which is right just for the rows with an empty
            // error. In a refused row the constructor throws, and the handler below compares the
            // complete message, so a wrong refusal in an accepted row fails there too.
            EXPECT_TRUE(k.error.empty()) << "built";
            ASSERT_NE(e.tokenizer, nullptr);
        } catch (const std::runtime_error & err) {
            EXPECT_EQ(std::string(err.what()), k.error);
        }
    }
    // Freed after the loop, when the embedders made inside the try blocks are already destroyed.
    dade_backend_free(cpu);
}

TEST(LLMEmbedderTokenize, EmphasisOnlyInsideTheRange) {
    LLMEmbedder e = tokenizer_only(VERSION_QWEN_IMAGE);
    const std::string text = "x (cat:1.5) y";
    struct Case {
        const char *        name;
        // Offsets of the part in which emphasis is read, start included and end excluded. A range
        // that starts below 0 or ends at 0 switches the reading off: brackets and numbers are then
        // ordinary text and every weight is 1.
        std::pair<int, int> range;
    } cases[] = { { "zero range", { 0, 0 } }, { "negative start", { -1, 9 } }, { "empty end", { 4, 0 } } };
    for (const Case & c : cases) {
        LLMTokens t = e.tokenize(text, c.range, 0, 100000000, false, "");
        EXPECT_EQ(t.ids, encode(text)) << c.name;
        EXPECT_EQ(t.weights, std::vector<float>(t.ids.size(), 1.0f)) << c.name;
    }
    // parsed: "x ", then "cat" at 1.5, then " y"
    LLMTokens t = e.tokenize(text, { 2, 11 }, 0, 100000000, false, "");
    // The range { 2, 11 } covers exactly "(cat:1.5)". Each piece is tokenized on its own and the
    // ids are joined, so the expectation is built the same way; encoding "x cat y" in one go could
    // merge across the borders.
    std::vector<int32_t> ids = encode("x ");
    const size_t         cat = ids.size();
    for (int32_t id : encode("cat")) {
        ids.push_back(id);
    }
    const size_t after = ids.size();
    for (int32_t id : encode(" y")) {
        ids.push_back(id);
    }
    EXPECT_EQ(t.ids, ids);
    for (size_t i = 0; i < t.weights.size(); ++i) {
        EXPECT_EQ(t.weights[i], i >= cat && i < after ? 1.5f : 1.0f) << i;
    }
}

TEST(LLMEmbedderTokenize, SuffixSurvivesTruncationWhole) {
    LLMEmbedder       e      = tokenizer_only(VERSION_RIRI_3B);
    const std::string prompt = "one two three four five six seven eight nine ten";
    const auto        suffix = encode(C1);
    const auto        body   = encode(prompt);
    ASSERT_GT(body.size(), 4u);
    // Room for the whole suffix and four tokens of the prompt. The suffix closes the template, so
    // the limit must shorten the prompt and leave the suffix alone; cutting the joined list at the
    // end would remove the closing.
    const size_t max = suffix.size() + 4;
    LLMTokens    t   = e.tokenize(prompt, { 0, int(prompt.size()) }, 0, max, false, C1);
    ASSERT_EQ(t.ids.size(), max);
    EXPECT_EQ(std::vector<int32_t>(t.ids.begin(), t.ids.begin() + 4), std::vector<int32_t>(body.begin(), body.begin() + 4));
    EXPECT_EQ(std::vector<int32_t>(t.ids.begin() + 4, t.ids.end()), suffix);
    EXPECT_EQ(t.mask, std::vector<float>(max, 1.0f));
    // a suffix that alone reaches the limit leaves nothing
    EXPECT_TRUE(e.tokenize(prompt, { 0, 0 }, 0, suffix.size(), false, C1).ids.empty());
}

TEST(LLMEmbedderTokenize, PaddingAndTheFlux3Multiple) {
    LLMEmbedder one = tokenizer_only(VERSION_QWEN_IMAGE);
    LLMTokens   t   = one.tokenize("cat", { 0, 0 }, 10, 100000000, false, "");
    ASSERT_EQ(t.ids.size(), 10u);
    const size_t real = encode("cat").size();
    for (size_t i = 0; i < 10; ++i) {
        // The mask tells real tokens from padding, so they stay distinguishable even if a prompt
        // contains the padding id itself. The ids are padded at the end, up to the 10 asked for.
        EXPECT_EQ(t.mask[i], i < real ? 1.0f : 0.0f) << i;
        if (i >= real) {
            EXPECT_EQ(t.ids[i], 151643) << i;
        }
    }

    LLMEmbedder flux3 = tokenizer_only(VERSION_FLUX3_IMAGE_KLEIN);
    std::string long_text = "a";
    for (int i = 0; i < 80; ++i) {
        long_text += " a";
    }
    // Both assertions protect the table below: it relies on each " a" being a single token, so
    // that the long text has 81. If the vocabulary merged them, the sizes would mean nothing.
    ASSERT_EQ(encode("a").size(), 1u);
    ASSERT_EQ(encode(long_text).size(), 81u);
    struct Case {
        std::string text;
        // This version pads to a multiple of 80 without being asked: 1 token becomes 80 and 81
        // become 160. The limit is stronger than the multiple, so with a maximum of 100 the same
        // 81 tokens end at 100.
        size_t      max_length, expect, real;
    } cases[] = { { "a", 4096, 80, 1 }, { long_text, 4096, 160, 81 }, { long_text, 100, 100, 81 } };
    for (const Case & c : cases) {
        LLMTokens f = flux3.tokenize(c.text, { 0, 0 }, 0, c.max_length, false, "");
        EXPECT_EQ(f.ids.size(), c.expect) << c.real << " tokens, max " << c.max_length;
        size_t ones = 0;
        for (float m : f.mask) {
            ones += m == 1.0f;
        }
        EXPECT_EQ(ones, c.real);
    }
}

TEST(LLMEmbedderTokenize, ParseDebugLine) {
    dv_test::LogCapture log;
    LLMEmbedder         e = tokenizer_only(VERSION_QWEN_IMAGE);
    e.tokenize("a\n(b:1.5) c", { 2, 9 }, 0, 100000000, false, "");
    // The quoted prompt shows its line break as a backslash and an n, while the list of pieces
    // holds the break itself. Each piece carries its weight, and the list ends with a comma and a
    // space before the bracket.
    EXPECT_EQ(log.count(DV_LOG_DEBUG, "parse 'a\\n(b:1.5) c' to [['a\n', 1], ['b', 1.5], [' c', 1], ]"), 1u);
}

// -- image sizing --

TEST(LLMEmbedderResize, KnownSizes) {
    struct Case {
        const char * name;
        // Mode 1 measures the longer side and mode 2 the area. For the first row the scale is
        // sqrt(1048576 / 500000), about 1.448, giving 1448 x 724. With equal bounds sides go to
        // the nearest multiple of 28: 51.7 becomes 52 and 25.9 becomes 26, so 1456 x 728.
        int          w, h, factor, min, max, mode, ew, eh;
    } cases[] = {
        { "area fixed target", 1000, 500, 28, 1048576, 1048576, 2, 1456, 728 },
        { "longer side fixed target", 1000, 500, 28, 896, 896, 1, 896, 448 },
        // 1000 x 500 over 280 x 280: scale by sqrt(78400 / 500000), down
        { "area down", 1000, 500, 28, 0, 78400, 2, 392, 196 },
        // up to 200 x 200: scale 2 then up to the factor
        { "area up", 100, 50, 28, 20000, 0, 2, 224, 112 },
        { "longer side down", 1000, 500, 28, 0, 700, 1, 700, 336 },
        { "longer side up", 100, 50, 28, 300, 0, 1, 308, 168 },
        // rounding down clamps to the factor, rounding up does not
        { "down clamps", 2000, 10, 28, 0, 1000, 1, 980, 28 },
        { "up does not clamp", 10, 1, 16, 50, 0, 1, 64, 16 },
        { "within bounds", 300, 200, 28, 100, 1000, 1, 300, 200 },
        { "unknown mode", 300, 200, 28, 1000, 1000, 3, 300, 200 },
    };
    for (const Case & c : cases) {
        int w = c.w, h = c.h;
        // With only an upper bound broken the sides are rounded down: 1000 x 500 scaled to 700 x
        // 350 gives 12.5 steps of 28 in height, so 336. With only the lower bound broken they are
        // rounded up: 300 x 150 becomes 308 x 168. A size within its bounds stays as it is, even
        // if 300 is no multiple of 28.
        LLMEmbedder::resize_image_dims(c.w, c.h, w, h, c.factor, c.min, c.max, c.mode);
        EXPECT_EQ(w, c.ew) << c.name;
        EXPECT_EQ(h, c.eh) << c.name;
    }
}

// -- roads --

TEST(LLMEmbedderRoads, EveryVersion) {
    const std::string P5 = "hello";
    const std::string pre = "<|im_start|>system\n";
    const std::string mid = "<|im_end|>\n<|im_start|>user\n";
    struct Case {
        ModelVersion        version;
        std::string         prompt;
        std::pair<int, int> range;
        std::set<int>       layers;
        int                 start_idx;
        size_t              pad, max;
        int                 min_rows;
        bool                split;
        std::string         suffix;
    };
    const std::set<int> riri = { 2, 5, 8, 11, 14, 17, 20, 23, 26, 29, 32, 35 };
    // The offsets of the user's text inside the finished prompt. Emphasis is read in this span
    // alone, so brackets in a template stay as they are. For a head of 17 characters and "hello"
    // it gives { 17, 22 }, the pair written out in one row of the table.
    auto span = [&](const std::string & head, const std::string & p) {
        return std::pair<int, int>{ int(head.size()), int(head.size() + p.size()) };
    };
    const size_t big_max = 100000000;
    // The limits and paddings that belong to a template include its tokens: 34 + 2048, 28 + 256 =
    // 284 and 36 + 512 = 548. The first number of each is the row's start index, so the encoded
    // prompt has the round number of rows once the template is cut. A changed template therefore
    // changes two columns.
    const std::vector<Case> cases = {
        { VERSION_LINGBOT_VIDEO, T1 + P5 + C1, { 0, 0 }, {}, 0, 0, big_max, 0, false, "" },
        { VERSION_QWEN_IMAGE, T3 + P5 + C1, span(T3, P5), {}, 34, 0, big_max, 0, false, "" },
        { VERSION_QWEN_IMAGE_LAYERED, T3 + P5 + C1, span(T3, P5), {}, 34, 0, big_max, 0, false, "" },
        { VERSION_MAGE_FLOW, T3 + P5 + C1, span(T3, P5), {}, 34, 0, 34 + 2048, 0, false, "" },
        { VERSION_QWEN_IMAGE_2_1, std::string(T4) + T7 + P5 + C1, span(std::string(T4) + T7, P5), { 40 }, 0, 0,
          big_max, 0, false, "" },
        { VERSION_HUNYUAN_VIDEO, llm_templates::T5 + P5 + C1, span(llm_templates::T5, P5), { 26 }, 98, 0, big_max, 0, false, "" },
        { VERSION_FLUX2, T6 + P5 + C5, span(T6, P5), { 10, 20, 30 }, 0, 0, big_max, 512, false, "" },
        { VERSION_FLUX2_KLEIN, T7 + P5 + C2, { 17, 22 }, { 9, 18, 27 }, 0, 512, big_max, 0, false, "" },
        { VERSION_MINIMAX_H3, P5, { 0, 0 }, { 50 }, 0, 0, big_max, 0, false, "" },
        { VERSION_Z_IMAGE, T7 + P5 + C1, span(T7, P5), { 35 }, 0, 0, big_max, 0, false, "" },
        { VERSION_Z_IMAGE_L2P, T7 + P5 + C1, span(T7, P5), { 35 }, 0, 0, big_max, 0, false, "" },
        { VERSION_DAROZ_IMAGE, pre + T8 + mid + P5 + C4, span(pre + T8 + mid, P5), {}, 0, 0, big_max, 0, false, "" },
        { VERSION_OVIS_IMAGE, T10 + (" " + P5) + C2, span(T10, " " + P5), {}, 28, 284, big_max, 0, false, "" },
        { VERSION_ERNIE_IMAGE, P5, span("", P5), { 25 }, 0, 0, big_max, 0, false, "" },
        { VERSION_RUZA, T11 + P5 + T15, span(T11, P5), { 6, 12, 18, 24 }, 97, 0, 512, 0, false, "" },
        { VERSION_LONGCAT_IMAGE, T13 + P5 + C1, span(T13, P5), {}, 36, 548, big_max, 0, true, "" },
        { VERSION_PID, " " + P5, span("", " " + P5), {}, 0, 0, big_max, 0, false, "" },
        { VERSION_IDEOGRAM4, T7 + P5 + C1, { 0, 0 }, { 1, 4, 7, 10, 13, 16, 19, 22, 25, 28, 31, 34, 36 }, 0, 0,
          big_max, 0, false, "" },
        { VERSION_SEFI_IMAGE, T7 + P5 + C1, span(T7, P5), { 9, 18, 27 }, 0, 1024, big_max, 0, false, "" },
        { VERSION_KREA2, T3 + P5 + C1, span(T3, P5), riri, 34, 0, big_max, 0, false, "" },
        { VERSION_RIRI_3B, T3 + P5, span(T3, P5), riri, 0, 0, big_max, 300, false, C1 },
        { VERSION_FLUX3_IMAGE_KLEIN, T7 + P5 + C1, span(T7, P5), { 4, 8, 12, 16, 20, 24, 28, 32 }, 0, 0, 4096, 0,
          false, "" },
        { VERSION_MOSS_IMAGE, T7 + P5 + C3, { 0, 0 }, {}, 0, 0, 4096, 0, false, "" },
        { VERSION_FIBO2_EDIT, T7 + P5 + C1, span(T7, P5),
          { 5, 7, 9, 11, 13, 16, 18, 20, 22, 24, 27, 29, 31, 33, 35 }, 0, 0, big_max, 0, false, "" },
    };
    for (const Case & c : cases) {
        // The last argument is the number of layers of the model. It matters where a version takes
        // the output of the last layer, as in the row that expects { 40 }.
        const LLMRoad r = llm_text_road(c.version, P5, 40);
        const char *  v = model_version_to_str[c.version];
        EXPECT_TRUE(r.known) << v;
        EXPECT_EQ(r.prompt, c.prompt) << v;
        EXPECT_EQ(r.attn_range, c.range) << v;
        EXPECT_EQ(r.layers, c.layers) << v;
        EXPECT_EQ(r.start_idx, c.start_idx) << v;
        EXPECT_EQ(r.pad_length, c.pad) << v;
        EXPECT_EQ(r.max_length, c.max) << v;
        EXPECT_EQ(r.min_rows, c.min_rows) << v;
        EXPECT_EQ(r.split_quotes, c.split) << v;
        EXPECT_EQ(r.suffix, c.suffix) << v;
        // One version alone asks for the mask to be handed on with its states, so the expectation
        // is a comparison with that version and needs no column.
        EXPECT_EQ(r.mask_out, c.version == VERSION_RIRI_3B) << v;
    }
    for (ModelVersion v : { VERSION_SD1, VERSION_ANIMA, VERSION_LTXAV, VERSION_HIDREAM_O1, VERSION_MINIT2I,
                            VERSION_SENSENOVA_U1_5, VERSION_PIXART, VERSION_VAROZI3_NANO, VERSION_IDOL }) {
        // A version outside the table has to report that it has no road here, instead of passing
        // the prompt on without a template.
        EXPECT_FALSE(llm_text_road(v, P5, 40).known) << model_version_to_str[v];
    }
    // Fixes the length of the longest template, so a lost or doubled space in its source is
    // noticed.
    EXPECT_EQ(std::string(T1).size(), 766u);
    // the system text of Daroz Image: T9 for a prompt of nothing but blanks
    EXPECT_EQ(llm_text_road(VERSION_DAROZ_IMAGE, "   ", 40).prompt, pre + T9 + mid + "   " + C4);
    EXPECT_EQ(llm_text_road(VERSION_DAROZ_IMAGE, "", 40).prompt, pre + T9 + mid + C4);
    // A single full stop among the blanks counts as a prompt, so the other system text is used.
    // The blanks themselves are passed on unchanged in both cases.
    EXPECT_EQ(llm_text_road(VERSION_DAROZ_IMAGE, " \t.", 40).prompt, pre + T8 + mid + " \t." + C4);
    // the roads with reference images (their image text is the vision tower's)
    const LLMRoad mage = llm_text_road(VERSION_MAGE_FLOW, P5, 40, 1);
    // With a reference image another template applies, and its 64 tokens replace the 34: the start
    // index moves to 64 and the limit to 64 + 2048 = 2112. The Qwen road below takes the same
    // start but has no limit.
    EXPECT_EQ(mage.prompt, T2 + P5 + C1);
    EXPECT_EQ(mage.attn_range, span(T2, P5));
    EXPECT_EQ(mage.start_idx, 64);
    EXPECT_EQ(mage.max_length, 2112u);
    const LLMRoad qwen = llm_text_road(VERSION_QWEN_IMAGE, P5, 40, 1);
    EXPECT_EQ(qwen.start_idx, 64);
    EXPECT_EQ(qwen.max_length, big_max);
    const LLMRoad longcat = llm_text_road(VERSION_LONGCAT_IMAGE, P5, 40, 2);
    EXPECT_EQ(longcat.prompt, T12 + P5 + C1);
    EXPECT_EQ(longcat.start_idx, 67);
    // 579 is 67 + 512, so the padding follows the longer template just as 548 follows the one
    // without images.
    EXPECT_EQ(longcat.pad_length, 579u);
    EXPECT_TRUE(longcat.split_quotes);
    const LLMRoad z = llm_text_road(VERSION_Z_IMAGE, P5, 40, 2);
    // Here the pictures divide the prompt: two of them make four pieces, the first in prompt and
    // three in extra_prompts, with a picture belonging between one piece and the next. Emphasis is
    // off, as the range { 0, 0 } shows.
    EXPECT_EQ(z.prompt, "<|im_start|>user\n<|vision_start|>");
    EXPECT_EQ(z.attn_range, (std::pair<int, int>{ 0, 0 }));
    EXPECT_EQ(z.extra_prompts,
              (std::vector<std::string>{ "<|vision_end|><|vision_start|>",
                                         "<|vision_end|>hello<|im_end|>\n<|im_start|>assistant\n<|vision_start|>",
                                         "<|vision_end|><|im_end|>" }));
    // With a reference image the system text is T9 although the prompt is not blank.
    EXPECT_EQ(llm_text_road(VERSION_DAROZ_IMAGE, "x", 40, 1).prompt, pre + T9 + mid + "x" + C4);
    // Qwen Image 2.1 encodes a space for an empty prompt
    EXPECT_EQ(llm_text_road(VERSION_QWEN_IMAGE_2_1, "", 40).prompt, std::string(T4) + T7 + " " + C1);
}

TEST(LLMEmbedderBuild, FromTheWeights) {
    TokenizerConfig none(nullptr);
    // The whole way from weights to an embedder, where the other tests pass in a runner. The
    // architecture follows from the version, while vocabulary size and layer count are read from
    // the tensors.
    LLMEmbedder     e(big().cpu, big().storage, VERSION_FLUX2_KLEIN, "", false, big().manager, none, {});
    EXPECT_EQ(e.llm->config.arch, LLM::LLMArch::QWEN3);
    EXPECT_EQ(e.llm->config.vocab_size, VOCAB);
    EXPECT_EQ(e.llm->config.num_layers, LAYERS);
    EXPECT_NE(dynamic_cast<Qwen2Tokenizer *>(e.tokenizer.get()), nullptr);
    EXPECT_EQ(e.t5, nullptr);
    std::map<std::string, dade_tensor *> params;
    e.get_param_tensors(params);
    // Parameters are listed under their names in the file, prefix included, since the loader finds
    // its data by that name.
    EXPECT_EQ(params.count(P + ".model.embed_tokens.weight"), 1u);
    // a configured tokenizer file is loaded, and its failure named
    TokenizerConfig missing("/nonexistent/tokenizer.json");
    try {
        LLMEmbedder bad(big().cpu, big().storage, VERSION_FLUX2_KLEIN, "", false, big().manager, missing, {});
        ADD_FAILURE() << "a missing tokenizer file was accepted";
    } catch (const std::runtime_error & err) {
        // rfind() with position 0 looks at the start of the text only, so this tests the
        // beginning. What follows is the reason given by the tokenizer's own loading and is left
        // open.
        EXPECT_EQ(std::string(err.what()).rfind("failed to load tokenizer '/nonexistent/tokenizer.json'", 0), 0u)
            << err.what();
    }
    const struct {
        ModelVersion version;
        LLM::LLMArch arch;
        int32_t      pad;
    } arches[] = {
        { VERSION_LINGBOT_VIDEO, LLM::LLMArch::QWEN3_VL, 151643 },  { VERSION_FIBO2_EDIT, LLM::LLMArch::QWEN3_VL, 151643 },
        { VERSION_Z_IMAGE_L2P, LLM::LLMArch::QWEN3, 151643 },       { VERSION_FLUX2, LLM::LLMArch::MISTRAL_SMALL3_2, 11 },
        { VERSION_ERNIE_IMAGE, LLM::LLMArch::MINISTRAL3_3B, 11 },   { VERSION_RUZA, LLM::LLMArch::GPT_OSS_20B, 199999 },
        { VERSION_PID, LLM::LLMArch::GEMMA2_2B, 0 },                { VERSION_MOSS_IMAGE, LLM::LLMArch::QWEN3_5, 248044 },
        { VERSION_HUNYUAN_VIDEO, LLM::LLMArch::QWEN2_5_VL, 151643 }, { VERSION_LONGCAT_IMAGE, LLM::LLMArch::QWEN2_5_VL, 151643 },
    };
    for (const auto & a : arches) {
        // The architecture depends on the version and the padding id on the architecture, so both
        // steps are checked in turn. A wrong padding id would not fail loudly: padding is masked,
        // but its rows can still reach the condition.
        EXPECT_EQ(llm_embedder_arch(a.version), a.arch) << model_version_to_str[a.version];
        EXPECT_EQ(llm_embedder_pad_id(a.arch), a.pad) << model_version_to_str[a.version];
    }
}

TEST(LLMEmbedderBuild, HunyuanVideoTakesTheT5UnderItsPrefix) {
    block_test::TempDir dir;
    const std::string   path = dir.path + "/hunyuan.safetensors";
    // One file with both text encoders. The loop below builds two versions from it, so the
    // difference in the result comes from the version and not from what the file holds.
    auto                tensors = dv_fixture::llm_text_tensors(dv_fixture::llm_fixture("qwen2.5vl"), P);
    for (auto & t : dv_fixture::t5_tensors(dv_fixture::T5Fixture{}, T5P)) {
        tensors.push_back(std::move(t));
    }
    std::string error;
    ASSERT_TRUE(dv_fixture::write_fixture_file(path, tensors, 9, &error)) << error;
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(path, ""));
    TokenizerConfig none(nullptr);
    const struct {
        ModelVersion version;
        bool         t5;
    } cases[] = { { VERSION_HUNYUAN_VIDEO, true }, { VERSION_QWEN_IMAGE, false } };
    for (const auto & c : cases) {
        LLMEmbedder e(big().cpu, loader.tensor_storage_map, c.version, "", false, big().manager, none, {});
        EXPECT_EQ(e.t5 != nullptr, c.t5) << model_version_to_str[c.version];
        std::map<std::string, dade_tensor *> params;
        e.get_param_tensors(params);
        // The T5 parameters must be listed when it is built, or they would not be loaded, and must
        // be absent when it is not, since nothing would use them.
        EXPECT_EQ(params.count(T5P + ".shared.weight"), c.t5 ? 1u : 0u) << model_version_to_str[c.version];
    }
}

TEST(LLMEmbedderRoads, TemplateTokenCountsMatchTheStartIndices) {
    struct Case {
        const char * name;
        std::string  text;
        size_t       tokens;
    } cases[] = { { "T3", T3, 34 }, { "T2", T2, 64 }, { "T5", llm_templates::T5, 98 }, { "T13", T13, 36 }, { "T12", T12, 67 },
                  { "T4", T4, 14 } };
    for (const Case & c : cases) {
        // These counts are the start indices of the roads. The cut removes a fixed number of rows,
        // so a template that became one token longer would leave its last row in the condition,
        // and a shorter one would cost the first token of the prompt.
        EXPECT_EQ(encode(c.text).size(), c.tokens) << c.name;
    }
}

TEST(LLMEmbedderRoads, ToolsThatNeedATokenizerFileRefuseWithoutOne) {
    TokenizerConfig none(nullptr);
    struct Case {
        ModelVersion version;
        const char * message;
    } cases[] = {
        { VERSION_MOSS_IMAGE, "MOSS-Image requires the official Qwen3.5 tokenizer.json; set dv_ctx_params_t::tokenizer" },
        { VERSION_PID, "PiD requires an external Gemma 2 tokenizer.json; set dv_ctx_params_t::tokenizer" },
        { VERSION_RUZA, "Ruza requires an external GPT-OSS tokenizer.json; set dv_ctx_params_t::tokenizer" },
    };
    for (const Case & c : cases) {
        try {
            // The weights belong to a qwen3 model and fit none of these versions. The expected
            // message is still the one about the tokenizer, so a user with the wrong setup hears
            // about the missing file first.
            LLMEmbedder e(big().cpu, big().storage, c.version, "", false, big().manager, none, {});
            ADD_FAILURE() << "no refusal for " << c.message;
        } catch (const std::runtime_error & err) {
            EXPECT_EQ(std::string(err.what()), c.message);
        }
    }
}


// -- the mask and positions --

TEST(LLMEmbedderPrompt, MaskAndFlux3Positions) {
    const dv::Tensor<float> m = llm_prompt_mask({ 1, 1, 0 });
    const float              Q2 = -Q - Q;
    // query-major, key fastest
    const std::vector<float> expect = { 0, -Q, Q2, 0, 0, Q2, 0, 0, -Q };
    EXPECT_EQ(m.shape(), (std::vector<int64_t>{ 3, 3 }));
    EXPECT_EQ(m.values(), expect);
    // Ties the constant to its decimal value, so that a change of the constant in the embedder and
    // in this test together would still be noticed.
    EXPECT_EQ(-Q, -8.5070586659632215e37f);
    EXPECT_TRUE(std::isfinite(Q2));
    const dv::Tensor<int> pos = llm_prompt_positions({ 1, 1, 1, 0, 0 });
    // Four copies of the same row, one for each position axis. Real tokens count up from 0, and
    // the padding stays at 1 and does not go on counting.
    EXPECT_EQ(pos.values(), (std::vector<int>{ 0, 1, 2, 1, 1, 0, 1, 2, 1, 1, 0, 1, 2, 1, 1, 0, 1, 2, 1, 1 }));
}

// -- encoding on the tiny model --

LLMTokens tokens_of(LLMEmbedder & e, const std::string & text, std::pair<int, int> range = { 0, 0 },
                    size_t pad = 0) {
    return e.tokenize(text, range, pad, 100000000, false, "");
}

// Encodes with everything switched off unless asked for: no emphasis, no cut, no padding, no least
// number of rows, no images and the whole model. A test then names just the one thing it changes,
// and two calls can be compared knowing that nothing else differs.
dv::Tensor<float> encode_with(LLMEmbedder & e, const std::string & text, const std::set<int> & layers,
                              std::pair<int, int> range = { 0, 0 }, int start_idx = 0, size_t pad = 0,
                              int min_rows = 0, dv::Tensor<float> * mask_out = nullptr,
                              const LLMEmbedder::StageIO & io = {}) {
    return e.encode_prompt(2, text, range, pad, min_rows, {}, layers, start_idx, false, 100000000, {}, {}, "",
                           mask_out, io);
}

TEST(LLMEmbedderEncode, Flux2KleinConditionEqualsTheNumpyComposition) {
    TinyModel &       m = big();
    LLMEmbedder       e(VERSION_FLUX2_KLEIN, m.runner(), qwen2());
    const std::string prompt = "a red fox";
    DiffusionCondition c     = e.get_learned_condition(2, params_of(prompt));
    ASSERT_FALSE(c.c_crossattn.empty());
    // the template, the prompt and the closing each encoded on its own
    std::vector<int32_t> ids;
    for (const std::string & piece : { std::string(T7), prompt, std::string(C2) }) {
        for (int32_t id : encode(piece)) {
            ids.push_back(id);
        }
    }
    // The order matters: the ones are counted while ids still holds the real tokens, and the list
    // is filled up to 512 afterwards. With the two lines exchanged every padding token would be
    // marked as real.
    std::vector<float> real(512, 0.0f);
    std::fill_n(real.begin(), ids.size(), 1.0f);
    ids.resize(512, 151643);
    const auto ref = m.reference({ run_json("flux2_klein", ids, expected_mask(real), { 9, 18, 27 }) });
    ASSERT_EQ(ref.size(), 1u);
    // Each token's row holds the three extracted layers side by side, 3 * 64 = 192 values, in
    // rising order of the layers. The padding rows remain, since this version neither cuts nor
    // drops them.
    EXPECT_EQ(c.c_crossattn.shape(), (std::vector<int64_t>{ 3 * 64, 512 }));
    EXPECT_TRUE(close(c.c_crossattn, ref[0], 1e-4));
    EXPECT_EQ(e.extraction_layers, (std::set<int>{ 9, 18, 27 }));
    EXPECT_TRUE(c.c_vector.empty());
    EXPECT_TRUE(c.c_ids_c.empty());
}

TEST(LLMEmbedderEncode, Flux3KleinPadsTo80WithPaddingAtPosition1) {
    // 32 layers because number 32 is extracted: the number counts the layers already passed, so 32
    // is the state after the last one. Static, so the model is written once, and separate from
    // big() because it needs another architecture.
    static TinyModel  vl(32, VOCAB, "qwen3vl");
    LLMEmbedder       e(VERSION_FLUX3_IMAGE_KLEIN, vl.runner(), qwen2());
    const std::string prompt = "a cat";
    DiffusionCondition c     = e.get_learned_condition(2, params_of(prompt));
    std::vector<int32_t> ids;
    for (const std::string & piece : { std::string(T7), prompt, std::string(C1) }) {
        for (int32_t id : encode(piece)) {
            ids.push_back(id);
        }
    }
    const size_t       real = ids.size();
    std::vector<float> mask(80, 0.0f);
    std::fill_n(mask.begin(), real, 1.0f);
    ids.resize(80, 151643);
    std::vector<int> positions;
    for (int s = 0; s < 4; ++s) {
        for (int j = 0; j < 80; ++j) {
            // Written as a loop of its own and not taken from the embedder's function, so the
            // positions are tested by the numerical comparison too. With 5 real tokens an axis
            // would read 0, 1, 2, 3, 4 and then 1 seventy-five times.
            positions.push_back(size_t(j) < real ? j : 1);
        }
    }
    const std::set<int> layers = { 4, 8, 12, 16, 20, 24, 28, 32 };
    const auto          ref    = vl.reference({ run_json("flux3_klein", ids, expected_mask(mask), layers, positions) });
    ASSERT_EQ(ref.size(), 1u);
    EXPECT_EQ(c.c_crossattn.shape(), (std::vector<int64_t>{ 8 * 64, 80 }));
    EXPECT_TRUE(close(c.c_crossattn, ref[0], 1e-4));
}

TEST(LLMEmbedderEncode, WeightsScaleTheirTokensAndRestoreTheMean) {
    LLMEmbedder e(VERSION_QWEN_IMAGE, big().runner(), qwen2());
    // The two prompts must give the same ids, or the comparison below would be between different
    // texts. Two tokens in all means that the first 64 values belong to "a".
    ASSERT_EQ(tokens_of(e, "(a:1.5) b", { 0, 9 }).ids, tokens_of(e, "a b").ids);
    ASSERT_EQ(tokens_of(e, "a b").ids.size(), 2u);
    const dv::Tensor<float> plain    = encode_with(e, "a b", { 3 });
    const dv::Tensor<float> weighted = encode_with(e, "(a:1.5) b", { 3 }, { 0, 9 });
    // all weights 1.0: untouched
    const dv::Tensor<float> literal = encode_with(e, "a b", { 3 }, { 0, 3 });
    // Exact equality: with every weight at 1 the states are left alone. Scaling by a computed
    // factor of nearly 1 could already change the last bits.
    EXPECT_EQ(literal.values(), plain.values());
    ASSERT_EQ(plain.shape(), (std::vector<int64_t>{ 64, 2 }));
    std::vector<double> expect(plain.values().begin(), plain.values().end());
    double              before = 0, after = 0;
    for (size_t i = 0; i < expect.size(); ++i) {
        before += expect[i];
        if (i < 64) {
            expect[i] *= 1.5;
        }
        after += expect[i];
    }
    for (double & v : expect) {
        // The weighted token is scaled first, then everything is scaled so that the mean returns
        // to its old value. With sums of 2 for "a" and 4 for "b" the total goes from 6 to 3 + 4 =
        // 7, and all values are multiplied by 6 / 7. The number of values is the same, so sums
        // serve as well as means.
        v *= before / after;
    }
    dv::Tensor<float> ref({ 64, 2 });
    for (size_t i = 0; i < expect.size(); ++i) {
        ref[int64_t(i)] = float(expect[i]);
    }
    EXPECT_TRUE(close(weighted, ref, 1e-5));
}

TEST(LLMEmbedderEncode, TemplateCutAndZeroRows) {
    LLMEmbedder             e(VERSION_QWEN_IMAGE, big().runner(), qwen2());
    const std::string       text = "one two three four";
    const dv::Tensor<float> all  = encode_with(e, text, { 2 });
    const int64_t           n    = all.shape()[1];
    const dv::Tensor<float> cut  = encode_with(e, text, { 2 }, { 0, 0 }, 2);
    ASSERT_EQ(cut.shape(), (std::vector<int64_t>{ 64, n - 2 }));
    // The cut is made on the finished states: the template's tokens still take part in the
    // attention, and just their rows are dropped. That is why the remaining rows equal those of
    // the uncut run bit for bit.
    EXPECT_EQ(std::vector<float>(all.values().begin() + 2 * 64, all.values().end()), cut.values());

    // 300 rows after the cut, 512 asked: 212 zero rows, the mask ends in 212 zeros
    dv::Tensor<float>       mask;
    const dv::Tensor<float> rows = encode_with(e, text, { 2 }, { 0, 0 }, 0, 300, 512, &mask);
    ASSERT_EQ(rows.shape(), (std::vector<int64_t>{ 64, 512 }));
    // From row 300 on nothing was encoded, so the values must be exact zeros. The rows between the
    // end of the text and row 300 are encoded padding and need not be zero.
    for (int64_t i = 300 * 64; i < 512 * 64; ++i) {
        ASSERT_EQ(rows[i], 0.0f) << i;
    }
    ASSERT_EQ(mask.shape(), (std::vector<int64_t>{ 512 }));
    for (int64_t i = 0; i < 512; ++i) {
        // The mask counts the n real tokens and not the 300 rows that went through the model:
        // padding and added rows both read 0.
        EXPECT_EQ(mask[i], i < n ? 1.0f : 0.0f) << i;
    }
}

TEST(LLMEmbedderEncode, RefusalsLogAndReturnNothing) {
    // 128 embedding rows, far fewer than the tokenizer has ids. Looking up such an id would read
    // beyond the table, so the prompt has to be refused before the model runs.
    static TinyModel  small(2, 128);
    LLMEmbedder       e(VERSION_QWEN_IMAGE, big().runner(), qwen2());
    LLMEmbedder       narrow(VERSION_QWEN_IMAGE, small.runner(), qwen2());
    const std::string text = "hello world";
    const int64_t     n    = int64_t(tokens_of(e, text).ids.size());
    // One token and 16384 more make 16385, one above the limit. The mask has a value for every
    // pair of tokens, so its size grows with the square of the length.
    std::string       huge = "a";
    for (int i = 0; i < 16384; ++i) {
        huge += " a";
    }
    LLMEmbedder::StageIO long_hop;
    long_hop.hidden = dv::Tensor<float>({ 64, n + 1 });
    struct Case {
        const char *                                name;
        std::function<dv::Tensor<float>()>          run;
        std::string                                 message;
    } cases[] = {
        { "id past the rows", [&] { return encode_with(narrow, text, {}); },
          "prompt encoding: token id " + std::to_string(encode(text)[0]) +
              " lies outside the 128 embedding rows; the tokenizer does not match the model" },
        { "cut leaves nothing", [&] { return encode_with(e, text, {}, { 0, 0 }, int(n)); },
          "prompt encoding: cutting the " + std::to_string(n) + " template tokens leaves none of the prompt's " +
              std::to_string(n) },
        { "over 16384 tokens", [&] { return encode_with(e, huge, {}); },
          "prompt encoding: the prompt makes 16385 tokens; at most 16384 fit this encoder's attention mask" },
    };
    for (const Case & c : cases) {
        dv_test::LogCapture log;
        // The capture is created inside the loop, so each refusal is matched with its own line.
        // The list must hold exactly one error, and the process goes on to the next prompt.
        EXPECT_TRUE(c.run().empty()) << c.name;
        EXPECT_EQ(log.at(DV_LOG_ERROR), std::vector<std::string>{ c.message }) << c.name;
    }
}

// A stage of the 51-layer model.
LLMStageSpec stage_of(int begin, int end, bool embed, bool norm, bool context) {
    LLMStageSpec s;
    s.enabled      = true;
    s.num_layers   = LAYERS;
    s.layer_begin  = begin;
    s.layer_end    = end;
    s.owns_embed   = embed;
    s.owns_norm    = norm;
    s.owns_context = context;
    return s;
}

// Cuts a band of columns out of every row: columns(t, 64, 64) of a 192-wide context gives the
// slice of its second layer. The values of a row lie next to each other, so column i of row r is
// at r * w + i.
dv::Tensor<float> columns(const dv::Tensor<float> & t, int64_t from, int64_t width) {
    const int64_t     w = t.shape()[0], n = t.shape()[1];
    dv::Tensor<float> out({ width, n });
    for (int64_t r = 0; r < n; ++r) {
        for (int64_t i = 0; i < width; ++i) {
            out[r * width + i] = t[r * w + from + i];
        }
    }
    return out;
}

TEST(LLMEmbedderStages, ChainEqualsTheWholeModel) {
    TinyModel &       m = big();
    const std::string text = "a chain of stages";
    LLMEmbedder       whole(VERSION_QWEN_IMAGE, m.runner(), qwen2());
    LLMEmbedder       first(VERSION_QWEN_IMAGE, m.runner(stage_of(0, 12, true, false, false)), qwen2());
    // The model is divided exactly at the extraction layers 12 and 24. A stage that does not own
    // the context can hand on just its output, so a wanted layer has to be the end of such a
    // range.
    LLMEmbedder       second(VERSION_QWEN_IMAGE, m.runner(stage_of(12, 24, false, false, false)), qwen2());
    LLMEmbedder       last(VERSION_QWEN_IMAGE, m.runner(stage_of(24, LAYERS, false, true, true)), qwen2());
    const std::set<int> layers = { 12, 24, LAYERS };
    const dv::Tensor<float> expect = encode_with(whole, text, layers);

    LLMEmbedder::StageIO io;
    const dv::Tensor<float> h12 = encode_with(first, text, layers, { 0, 0 }, 0, 0, 0, nullptr, io);
    ASSERT_EQ(h12.shape()[0], 64);
    // All three layers are asked for, but this stage returns just what leaves layer 11, 64 wide.
    // This is the slice numbered 12.
    EXPECT_TRUE(close(h12, columns(expect, 0, 64), 1e-5));
    io.hidden                   = h12;
    const dv::Tensor<float> h24 = encode_with(second, text, layers, { 0, 0 }, 0, 0, 0, nullptr, io);
    EXPECT_TRUE(close(h24, columns(expect, 64, 64), 1e-5));
    io.hidden      = h24;
    // The last stage puts the context together from three sources: the head holds slice 12, the
    // incoming hidden state is itself slice 24, and its own output is slice 51. Together they make
    // 192 columns. The head must not contain slice 24, which would then appear twice.
    io.contextHead = h12;
    EXPECT_TRUE(close(encode_with(last, text, layers, { 0, 0 }, 0, 0, 0, nullptr, io), expect, 1e-5));

    // a context-owning [24, 36) with {24, 36}: the incoming hidden, then its own output
    LLMEmbedder             mid(VERSION_QWEN_IMAGE, m.runner(stage_of(24, 36, false, false, true)), qwen2());
    LLMEmbedder::StageIO    hop;
    hop.hidden = h24;
    // Layer 24 is the lower end of the range, so its slice comes from the hop and no head is
    // needed.
    EXPECT_TRUE(close(encode_with(mid, text, { 24, 36 }, { 0, 0 }, 0, 0, 0, nullptr, hop),
                      encode_with(whole, text, { 24, 36 }), 1e-5));
    // [0, 12) without the context asked for {12, 24}: its own output
    EXPECT_TRUE(close(encode_with(first, text, { 12, 24 }), columns(expect, 0, 64), 1e-5));
}

TEST(LLMEmbedderStages, RefusedRanges) {
    TinyModel &       m = big();
    const std::string text = "refused";
    LLMEmbedder       first(VERSION_QWEN_IMAGE, m.runner(stage_of(0, 12, true, false, false)), qwen2());
    LLMEmbedder       mid(VERSION_QWEN_IMAGE, m.runner(stage_of(24, 36, false, false, true)), qwen2());
    LLMEmbedder       whole(VERSION_QWEN_IMAGE, m.runner(), qwen2());
    // Taken from the whole model with the same text, so this hop is right in width and length. The
    // broken hops below are made from its size and each is wrong in one point.
    const dv::Tensor<float> h24 = encode_with(whole, text, { 24 });
    const int64_t           n   = h24.shape()[1];
    LLMEmbedder::StageIO    hop;
    hop.hidden = h24;
    LLMEmbedder::StageIO long_hop;
    long_hop.hidden = dv::Tensor<float>({ 64, n + 1 });
    LLMEmbedder::StageIO wide_hop;
    wide_hop.hidden = dv::Tensor<float>({ 128, n });
    // A copy of the good hop, so the hidden state passes its checks and the refusal can come just
    // from the head that is one token short.
    LLMEmbedder::StageIO short_head = hop;
    short_head.contextHead = dv::Tensor<float>({ 64, n - 1 });
    struct Case {
        const char *                  name;
        LLMEmbedder *                 e;
        std::set<int>                 layers;
        const LLMEmbedder::StageIO *  io;
        // Layers 6 and 12 in the range [0, 12): 12 is its end and allowed, 6 lies inside and is
        // refused. For { 12, 24, 36 } without a head the hop gives slice 24 and the stage gives
        // 36, which is 128 columns where 3 * 64 = 192 are needed.
        std::string                   message;
    } cases[] = {
        { "layer inside a range without the context", &first, { 10, 20, 30 }, nullptr,
          "staged encode: an extraction layer falls strictly inside layers [0, 12), which do not own the context; "
          "split at the extraction layer instead" },
        { "two layers in a range without the context", &first, { 6, 12 }, nullptr,
          "staged encode: an extraction layer falls strictly inside layers [0, 12), which do not own the context; "
          "split at the extraction layer instead" },
        { "context range without its layers", &mid, { 5, 40 }, &hop,
          "staged encode: layers [24, 36) own the context but contain none of its extraction layers" },
        { "context head missing a slice", &mid, { 12, 24, 36 }, &hop,
          "staged encode: the assembled context is 128 wide and 3 extraction layers of 64 make 192; contextHead "
          "must hold every slice captured before layer 24" },
        { "hop of another token count", &mid, { 36 }, &long_hop,
          "staged encode: the hop holds " + std::to_string(n + 1) + " tokens and this stage's prompt makes " +
              std::to_string(n) +
              "; an image the stage that embeds the prompt was given has to be described to every later one" },
        { "hop of another width", &mid, { 36 }, &wide_hop,
          "staged encode: the hop is 128 wide and this model's hidden size is 64" },
        { "context head of another token count", &mid, { 24, 36 }, &short_head,
          "staged encode: contextHead holds " + std::to_string(n - 1) + " tokens and this stage's prompt makes " +
              std::to_string(n) },
    };
    for (const Case & c : cases) {
        dv_test::LogCapture log;
        const LLMEmbedder::StageIO none;
        EXPECT_TRUE(encode_with(*c.e, text, c.layers, { 0, 0 }, 0, 0, 0, nullptr, c.io ? *c.io : none).empty())
            << c.name;
        EXPECT_EQ(log.at(DV_LOG_ERROR), std::vector<std::string>{ c.message }) << c.name;
    }
}

TEST(LLMEmbedderStages, RangeWithoutTheContextSkipsThePostProcessing) {
    TinyModel & m = big();
    LLMEmbedder whole(VERSION_QWEN_IMAGE, m.runner(), qwen2());
    auto        runner = m.runner(stage_of(0, 5, true, false, false));
    // For the whole model these versions go on after encoding, with regrouping, slots, tags or
    // glyph states. A stage without the context has to skip that, since its result is an
    // intermediate state for the next stage and must keep its 64 columns.
    for (ModelVersion v : { VERSION_FIBO2_EDIT, VERSION_QWEN_IMAGE_2_1, VERSION_MINIMAX_H3, VERSION_HUNYUAN_VIDEO }) {
        LLMEmbedder        e(v, runner, qwen2());
        // The road supplies the prompt, the emphasis span, the padding and the suffix, so that the
        // direct call below differs from the stage in one respect: it asks the whole model for
        // layer 5 and cuts nothing.
        const LLMRoad      road = llm_text_road(v, "cat", LAYERS);
        DiffusionCondition c    = e.get_learned_condition(2, params_of("cat"));
        const char *       name = model_version_to_str[v];
        ASSERT_FALSE(c.c_crossattn.empty()) << name;
        EXPECT_TRUE(c.c_ids_c.empty()) << name;
        EXPECT_TRUE(c.c_vector.empty()) << name;
        // the raw states of every token, the template kept
        const dv::Tensor<float> raw = whole.encode_prompt(2, road.prompt, road.attn_range, road.pad_length, 0, {},
                                                          { 5 }, 0, false, 100000000, {}, {}, road.suffix, nullptr, {});
        EXPECT_TRUE(close(c.c_crossattn, raw, 1e-5)) << name;
    }
}


// -- the family roads through the model --

TEST(LLMEmbedderRoads, RiriSuffixAndRows) {
    LLMEmbedder        e(VERSION_RIRI_3B, big().runner(), qwen2());
    DiffusionCondition c = e.get_learned_condition(2, params_of("cat"));
    ASSERT_EQ(c.c_crossattn.shape(), (std::vector<int64_t>{ 12 * 64, 300 }));
    // after the 34 template tokens: the prompt, then the closing as the suffix
    const size_t real = encode("cat").size() + encode(C1).size();
    ASSERT_EQ(c.c_vector.shape(), (std::vector<int64_t>{ 300 }));
    for (int64_t i = 0; i < 300; ++i) {
        EXPECT_EQ(c.c_vector[i], size_t(i) < real ? 1.0f : 0.0f) << i;
    }
    // The same steps asked for one by one. The limit of 334 is 34 template tokens and 300 rows, so
    // after the cut at most 300 remain, and a short prompt is filled up to 300.
    const dv::Tensor<float> direct = e.encode_prompt(2, T3 + std::string("cat"), { int(strlen(T3)), int(strlen(T3)) + 3 }, 0, 300, {},
                                                     llm_text_road(VERSION_RIRI_3B, "", 0).layers, 34, false, 334,
                                                     {}, {}, C1, nullptr, {});
    EXPECT_EQ(c.c_crossattn.values(), direct.values());
    // a prompt longer than the 300 tokens keeps the closing whole at the end
    std::string longer = "a";
    for (int i = 0; i < 400; ++i) {
        longer += " a";
    }
    LLMTokens t = e.tokenize(T3 + longer, { 34, int(std::string(T3).size() + longer.size()) }, 0, 334, false, C1);
    ASSERT_EQ(t.ids.size(), 334u);
    const auto closing = encode(C1);
    // The limit takes tokens out of the prompt and not out of the closing, so its ids stand
    // complete at the very end.
    EXPECT_EQ(std::vector<int32_t>(t.ids.end() - closing.size(), t.ids.end()), closing);
}

TEST(LLMEmbedderRoads, LingBotCountsItsTemplate) {
    LLMEmbedder         e(VERSION_LINGBOT_VIDEO, big().runner(), qwen2());
    dv_test::LogCapture log;
    DiffusionCondition  c = e.get_learned_condition(2, params_of("cat"));
    // The road's table has 0 for this version, because the start is found while encoding. The
    // number is logged, and the row count below must be smaller by the same 140.
    EXPECT_EQ(log.count(DV_LOG_DEBUG, "prompt_template_encode_start_idx 140"), 1u);
    const size_t n = encode(T1).size() + encode(std::string("cat") + C1).size();
    EXPECT_EQ(c.c_crossattn.shape(), (std::vector<int64_t>{ 64, int64_t(n - 140) }));
}

TEST(LLMEmbedderRoads, QwenImage21SpaceAndZeroSlots) {
    LLMEmbedder        e(VERSION_QWEN_IMAGE_2_1, big().runner(), qwen2());
    DiffusionCondition c = e.get_learned_condition(2, params_of(""));
    // T4 + T7, a space, the closing; the 14 tokens of T4 cut
    const int64_t rows = int64_t(encode(T4).size() + encode(T7).size() + encode(" ").size() + encode(C1).size()) - 14;
    ASSERT_EQ(c.c_crossattn.shape(), (std::vector<int64_t>{ 64, rows }));
    // The version asks for the last layer of whichever model it has, so here it is 51, where the
    // table with 40 layers expects 40.
    EXPECT_EQ(e.extraction_layers, (std::set<int>{ LAYERS }));
    // Without pictures every row belongs to the text and has slot 0. There is still one number for
    // each row, so later code need not treat an absent list as a special case.
    EXPECT_EQ(c.c_ids_c.values(), std::vector<int>(size_t(rows), 0));
    const dv::Tensor<float> space = e.encode_prompt(2, std::string(T4) + T7 + " " + C1, { 0, 0 }, 0, 0, {},
                                                    { LAYERS }, 14, false, 100000000, {}, {}, "", nullptr, {});
    EXPECT_EQ(c.c_crossattn.values(), space.values());
}

// Ten ids for the PiD template, one id per byte of anything else.
struct ByteTokenizer : Tokenizer {
    std::string decode_token(int32_t id) const override { return std::string(1, char(id)); }
    bool        encode(const std::string & text, std::vector<int32_t> & ids, const TokenPieceCallback &,
                       std::string * error) override {
        ids.clear();
        if (error) {
            error->clear();
        }
        if (text == T14) {
            ids.assign(10, 7);
            return true;
        }
        // Read as unsigned, because a plain char may be signed and a byte of 128 or more would
        // then become a negative id.
        for (unsigned char c : text) {
            ids.push_back(c);
        }
        return true;
    }
};

// A tokenizer file: the PiD template as ten added tokens, and the
// characters of " cat".
std::string pid_tokenizer_json() {
    const std::string t14 = T14;
    std::ostringstream o;
    o << "{\"model\":{\"type\":\"BPE\",\"vocab\":{\" \":0,\"c\":1,\"a\":2,\"t\":3},\"merges\":[]},\"added_tokens\":[";
    // Rounded up, so that ten pieces cover the whole text: 95 characters give steps of 10 and a
    // last piece of 5. The text has to reach at least to 9 * step, since substr() throws when it
    // starts beyond the end.
    const size_t step = (t14.size() + 9) / 10;
    for (size_t k = 0; k < 10; ++k) {
        std::string piece = t14.substr(k * step, step), escaped;
        for (char c : piece) {
            // The template is put into a JSON string, where quotes and backslashes must be escaped
            // and a raw line break is not allowed. Without this the tokenizer file could not be
            // parsed.
            if (c == '"' || c == '\\') {
                escaped += '\\';
                escaped += c;
            } else if (c == '\n') {
                escaped += "\\n";
            } else {
                escaped += c;
            }
        }
        // The four characters of the vocabulary take the ids 0 to 3, so the added tokens start at
        // 4. Being special and not normalized, they are matched in the text as written.
        o << (k ? "," : "") << "{\"id\":" << 4 + k << ",\"content\":\"" << escaped
          << "\",\"special\":true,\"normalized\":false}";
    }
    o << "]}";
    return o.str();
}

TEST(LLMEmbedderRoads, PiDKeepsRowZeroAndTheLast299) {
    dv_test::TempTokenizerFile file(pid_tokenizer_json());
    TokenizerConfig            config(file.path.c_str());
    const auto                 from_file = config.create(TokenizerConfig::main, VOCAB, 0, false, false);
    ASSERT_NE(from_file, nullptr);
    std::vector<int32_t> ids;
    ASSERT_TRUE(from_file->encode(T14, ids, {}, nullptr));
    // The road counts the template with the tokenizer it was given, and the row numbers below hold
    // for a count of ten and no other.
    ASSERT_EQ(ids.size(), 10u);
    // The same checks with a tokenizer read from a file and with the one written above. The
    // arithmetic of the road must depend on the number of ids and not on where the tokenizer came
    // from.
    for (const auto & [name, tok] : { std::pair<const char *, std::shared_ptr<Tokenizer>>{ "file", from_file },
                                      { "bytes", std::make_shared<ByteTokenizer>() } }) {
        LLMEmbedder        e(VERSION_PID, big().runner(), tok);
        DiffusionCondition c = e.get_learned_condition(2, params_of("cat"));
        // " cat" padded to 10 + 298 = 308 rows, then row 0 and rows 9 .. 307
        const dv::Tensor<float> all = e.encode_prompt(2, " cat", { 0, 4 }, 308, 0, {}, {}, 0, false, 308, {}, {},
                                                      "", nullptr, {});
        ASSERT_EQ(all.shape(), (std::vector<int64_t>{ 64, 308 })) << name;
        ASSERT_EQ(c.c_crossattn.shape(), (std::vector<int64_t>{ 64, 300 })) << name;
        // Row 0 and then row 9 to the end: 1 + 299 = 300 rows. The template's text is not part of
        // the encoded prompt; its ten tokens just determine the length 10 + 298 = 308.
        std::vector<float> expect(all.values().begin(), all.values().begin() + 64);
        expect.insert(expect.end(), all.values().begin() + 9 * 64, all.values().end());
        EXPECT_EQ(c.c_crossattn.values(), expect) << name;
        EXPECT_TRUE(c.c_ids_c.empty() && c.c_vector.empty() && c.c_contexts.empty()) << name;
    }
}

TEST(LLMEmbedderRoads, MiniMaxH3CacheAndTags) {
    LLMEmbedder       e(VERSION_MINIMAX_H3, big().runner(), qwen2());
    ConditionerParams p = params_of("a cached prompt");
    p.reuse_condition   = true;
    const std::string hit = "H3 conditioning cache hit";
    dv_test::LogCapture log;
    DiffusionCondition  first = e.get_learned_condition(2, p);
    ASSERT_FALSE(first.c_crossattn.empty());
    // The first call fills the cache and cannot be answered by it. The log line is how the test
    // sees a hit, as the values alone would be equal either way.
    EXPECT_EQ(log.count(DV_LOG_INFO, hit), 0u);
    EXPECT_EQ(first.c_ids_c.values(), std::vector<int>(size_t(first.c_crossattn.shape()[1]), 1));
    DiffusionCondition again = e.get_learned_condition(2, p);
    EXPECT_EQ(log.count(DV_LOG_INFO, hit), 1u);
    EXPECT_EQ(again.c_crossattn.values(), first.c_crossattn.values());
    EXPECT_EQ(again.c_ids_c.values(), first.c_ids_c.values());
    // another prompt is encoded, not answered
    ConditionerParams other = p;
    other.text              = "another";
    e.get_learned_condition(2, other);
    // Still one hit. This call also replaces the stored entry, which is why the first prompt,
    // asked again below, is encoded anew: the cache holds one result and not one for each prompt.
    EXPECT_EQ(log.count(DV_LOG_INFO, hit), 1u);
    // a call that is not eligible clears the cache
    e.get_learned_condition(2, p);
    EXPECT_EQ(log.count(DV_LOG_INFO, hit), 1u);
    ConditionerParams off = p;
    off.reuse_condition   = false;
    e.get_learned_condition(2, off);
    EXPECT_FALSE(e.cache_valid);
    e.get_learned_condition(2, p);
    // The call without reuse emptied the cache, so the same prompt has to be encoded once more and
    // the count stays at 1.
    EXPECT_EQ(log.count(DV_LOG_INFO, hit), 1u);
    // media items without a tower or vision blocks: the prompt alone, and
    // the cache cleared
    std::vector<MiniMaxH3PresentationItem> items(1);
    ConditionerParams                      media = p;
    // The parameters keep a pointer, so the list has to live until the call is over.
    media.presentation_items                     = &items;
    // Media that cannot be shown to the model are left out and the prompt is encoded as if alone.
    // Such a call must not leave a cache entry, as the next call with the same text may have no
    // media.
    EXPECT_EQ(e.get_learned_condition(2, media).c_crossattn.values(), first.c_crossattn.values());
    EXPECT_FALSE(e.cache_valid);
    EXPECT_TRUE(log.at(DV_LOG_ERROR).empty());
}

TEST(LLMEmbedderRoads, ReferenceImagesWithoutATowerTakeTheTextRoad) {
    LLMEmbedder                              e(VERSION_QWEN_IMAGE, big().runner(), qwen2());
    std::vector<dv::Tensor<float>>           images(1, dv::Tensor<float>({ 8, 8, 3, 1 }));
    std::vector<std::pair<int32_t, int32_t>> sizes = { { 512, 512 } };
    const DiffusionCondition                 text  = e.get_learned_condition(2, params_of("edit this"));
    for (int form = 0; form < 2; ++form) {
        ConditionerParams p = params_of("edit this");
        if (form == 0) {
            p.ref_images = &images;
        } else {
            p.ref_sizes = &sizes;  // the staged form: sizes without pixels
        }
        dv_test::LogCapture log;
        // A reference that cannot be read changes nothing in the result: the same template, the
        // same cut and the same values as for the text alone. The warning is what tells the user
        // that the picture was not seen.
        EXPECT_EQ(e.get_learned_condition(2, p).c_crossattn.values(), text.c_crossattn.values()) << form;
        EXPECT_EQ(log.count(DV_LOG_WARN, "reference images are not read: this text encoder has no vision tower"), 1u)
            << form;
    }
}

// -- Hunyuan Video glyph states through a tiny T5 --

TEST(LLMEmbedderGlyph, TextOfTheQuotePairs) {
    struct Case {
        const char * name;
        // The glyph text has the form Text "...". for each quoted part, with a space after the
        // full stop, which the last part has too. No quotes give an empty text, and then no glyph
        // states are made. A quote left open ends the search for that kind of pair.
        std::string  prompt, glyph;
    } cases[] = {
        { "no quotes", "a plain sign", "" },
        { "one word", "a sign saying \"OPEN\" here", "Text \"OPEN\". " },
        // pair by pair: ASCII first, then single, then double curly
        { "every pair", "\xE2\x80\x9C" "c" "\xE2\x80\x9D \"a\" \xE2\x80\x98" "b" "\xE2\x80\x99 \"d\"",
          "Text \"a\". Text \"d\". Text \"b\". Text \"c\". " },
        { "unclosed ends the pair", "\"a\" \"b", "Text \"a\". " },
    };
    for (const Case & c : cases) {
        EXPECT_EQ(hunyuan_glyph_text(c.prompt), c.glyph) << c.name;
    }
    // Each byte becomes its value plus 3, and a final 1 closes the list: "Ab" gives 68, 101, 1.
    EXPECT_EQ(hunyuan_glyph_ids("Ab"), (std::vector<int32_t>{ 'A' + 3, 'b' + 3, 1 }));
}

TEST(LLMEmbedderGlyph, StatesOfTheGlyphTextThroughT5) {
    TinyModel &         m = big();
    block_test::TempDir dir;
    const std::string   path = dir.path + "/t5.safetensors";
    dv_fixture::T5Fixture f;
    f.vocab_size = 260;  // every byte + 3
    std::string error;
    ASSERT_TRUE(dv_fixture::write_fixture_file(path, dv_fixture::t5_tensors(f, T5P), 5, &error)) << error;
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(path, ""));
    auto t5 = std::make_shared<T5Runner>(m.cpu, loader.tensor_storage_map, T5P, false, m.manager);
    std::map<std::string, dade_tensor *> tensors;
    t5->get_param_tensors(tensors);
    m.manager->register_context(t5->params_ctx);
    dade_backend_buffer_t buffer = dade_backend_alloc_ctx_tensors(t5->params_ctx, m.cpu);
    ASSERT_TRUE(buffer != nullptr && loader.load_tensors(tensors, {}, false));
    {
        // The embedder shares the T5 runner, so it lives in a block of its own. When the block
        // ends its reference is gone, reset() drops the last one, and the buffer is freed after
        // the runner that used it.
        LLMEmbedder        e(VERSION_HUNYUAN_VIDEO, m.runner(), qwen2(), t5);
        DiffusionCondition c = e.get_learned_condition(2, params_of("a sign saying \"hi\""));
        ASSERT_FALSE(c.c_crossattn.empty());
        ASSERT_EQ(c.c_contexts.size(), 1u);
        std::vector<int> ids;
        for (unsigned char ch : std::string("Text \"hi\". ")) {
            ids.push_back(ch + 3);
        }
        ids.push_back(1);
        // The glyph states must equal those of a direct run over ids built by hand, value for
        // value. This covers the text, the ids and the call to T5 together.
        const dv::Tensor<float> expect = t5->compute(2, dv::Tensor<int>({ int64_t(ids.size()) }, ids), {}, false);
        EXPECT_EQ(c.c_contexts[0].values(), expect.values());
        EXPECT_TRUE(e.get_learned_condition(2, params_of("no quotes")).c_contexts.empty());
    }
    t5.reset();
    dade_backend_buffer_free(buffer);
}

// -- post-processing --

dv::Tensor<float> seeded(std::vector<int64_t> shape, uint32_t seed) {
    // Repeatable noise: the same seed gives the same numbers on every run. The upper 24 bits of
    // the state minus 2^23, divided by 2^23, lie from -1 up to just below 1. Unsigned arithmetic
    // wraps by definition, so overflow is part of the method.
    dv::Tensor<float> t(shape);
    uint32_t          s = seed * 2654435761u + 1;
    for (float & v : t.values()) {
        s = s * 1664525u + 1013904223u;
        v = float(int32_t(s >> 8) - (1 << 23)) / float(1 << 23);
    }
    return t;
}

TEST(LLMEmbedderPost, Fibo2EditRegroup) {
    const dv::Tensor<float> in  = seeded({ 38400, 5 }, 3);
    const dv::Tensor<float> out = fibo2_edit_regroup(in);
    ASSERT_EQ(out.shape(), (std::vector<int64_t>{ 7680, 5, 6 }));
    for (int g = 0; g < 6; ++g) {
        for (int r = 0; r < 5; ++r) {
            for (int k = 0; k < 3; ++k) {
                // The 38400 columns are 15 slices of 2560, one for each extracted layer, and a
                // group takes three that lie five apart. Group 0 starts at slice 2 and takes 2, 7
                // and 12; group 1 starts at 0, group 2 at 1 and so on to 4.
                const int s   = (g == 0 ? 2 : g - 1) + 5 * k;
                double    sum = 0;
                for (int i = 0; i < 2560; ++i) {
                    sum += double(in[int64_t(r) * 38400 + s * 2560 + i]) * in[int64_t(r) * 38400 + s * 2560 + i];
                }
                // Each slice of each row is divided by its root mean square, with 1e-6 under the
                // root so that a slice of zeros does not divide by zero.
                const double scale = 1.0 / std::sqrt(sum / 2560 + 1e-6);
                // Every 97th column is compared, about 27 in a slice, which keeps the loops short.
                // The sum above does run over the whole slice.
                for (int i = 0; i < 2560; i += 97) {
                    const double want = in[int64_t(r) * 38400 + s * 2560 + i] * scale;
                    ASSERT_NEAR(out[(int64_t(g) * 5 + r) * 7680 + k * 2560 + i], want, 1e-5)
                        << "group " << g << " row " << r << " slice " << s;
                }
            }
        }
    }
    // Group 3 starts at slice 3 - 1 = 2, the same as group 0, so the two must be identical. Group
    // 3 begins after three groups of 5 rows.
    EXPECT_TRUE(std::equal(out.values().begin(), out.values().begin() + 5 * 7680,
                           out.values().begin() + 3 * 5 * 7680));
    // A width other than 38400 is passed through with values and shape unchanged.
    const dv::Tensor<float> other = seeded({ 64, 5 }, 4);
    EXPECT_EQ(fibo2_edit_regroup(other).values(), other.values());
    EXPECT_EQ(fibo2_edit_regroup(other).shape(), other.shape());
}

TEST(LLMEmbedderPost, QwenImageSlotsAndMiniMaxTags) {
    // two images of 64 and 16 tokens after a 14-token cut
    dv::Tensor<int> slots;
    ASSERT_TRUE(qwen_image_slots({ { 20, 64 }, { 90, 16 } }, 14, 120, slots));
    for (int64_t d = 0; d < 120; ++d) {
        // Slots are given as token positions before the cut, and the rows are counted after it: 20
        // - 14 = 6, so the first picture fills rows 6 to 69, and 90 - 14 = 76 puts the second at
        // 76 to 91. Text keeps 0 and pictures are numbered from 1.
        const int want = d >= 6 && d < 70 ? 1 : (d >= 76 && d < 92 ? 2 : 0);
        ASSERT_EQ(slots[d], want) << d;
    }
    // Position 10 lies inside the 14 tokens that were cut, so the row would be negative. In the
    // other case the second picture would run from row 86 to 125 in a prompt of 120. Both are
    // refused before anything is written outside the rows.
    struct Case {
        const char *                     name;
        std::vector<std::pair<int, int>> slots;
    } bad[] = { { "before the cut", { { 10, 4 } } }, { "past the rows", { { 20, 64 }, { 100, 40 } } } };
    for (const Case & c : bad) {
        dv_test::LogCapture log;
        EXPECT_FALSE(qwen_image_slots(c.slots, 14, 120, slots)) << c.name;
        EXPECT_EQ(log.at(DV_LOG_ERROR), std::vector<std::string>{ "Qwen Image 2.1 image slots exceed the encoded prompt" })
            << c.name;
    }
    // one picture of 100 tokens at position 10: positions 9 to 110 are 0
    const dv::Tensor<int> tags = minimax_h3_token_tags({ { 10, 100, 20, 20 } }, 150);
    for (int64_t i = 0; i < 150; ++i) {
        ASSERT_EQ(tags[i], i >= 9 && i <= 110 ? 0 : 1) << i;
    }
    // at the very start and running past the rows: clamped
    const dv::Tensor<int> edge = minimax_h3_token_tags({ { 0, 4, 4, 4 }, { 8, 10, 4, 4 } }, 12);
    // Each picture marks one more token on both sides, for its start and end marker. The first
    // covers -1 to 4 and is cut to 0 to 4, the second 7 to 18 and is cut to 7 to 11, which leaves
    // 5 and 6 as text.
    EXPECT_EQ(edge.values(), (std::vector<int>{ 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0 }));
}

} // namespace test_llm_embedder

// -- reference pictures, video blocks and vision blocks in the prompt --

namespace test_llm_embedder {

// qwen3vl with two layers, the layout-1 tower of width 64 (patch 16, merge
// 2) and a deep stack from tower blocks 1 and 3 into text layers 0 and 1.
TinyModel & towered() {
    // Built at its first use and kept, like big(). Two text layers are enough, as the deep stack
    // feeds layers 0 and 1.
    static TinyModel m(2, VOCAB, "qwen3vl", true, { 1, 3 });
    return m;
}

// Smooth values in 0..1, a fourth channel of alpha when channels is 4.
dv::Tensor<float> picture(int64_t w, int64_t h, int64_t channels) {
    dv::Tensor<float> t({ w, h, channels, 1 });
    for (int64_t i = 0; i < t.numel(); ++i) {
        // Turns the running index back into coordinates; the width runs fastest, then the height,
        // then the channel. The sine changes slowly from pixel to pixel, so resizing does not turn
        // the picture into noise.
        const int64_t x = i % w, y = (i / w) % h, c = i / (w * h);
        t[i] = float(0.5 + 0.5 * std::sin(0.013 * double(x) + 0.021 * double(y) + double(c)));
    }
    return t;
}

std::string pad_text(int64_t n) {
    std::string s;
    for (int64_t i = 0; i < n; ++i) {
        s += "<|image_pad|>";
    }
    return s;
}

TEST(LLMEmbedderVision, QwenImage21PixelAndSizeStagesPlaceTheSameTokens) {
    LLMEmbedder pixels(VERSION_QWEN_IMAGE_2_1, towered().runner(), qwen2());
    // The same weights without a tower, as on a later stage. It is told just the size of the
    // picture and has to arrive at the same prompt, since both stages must agree on the number of
    // tokens.
    LLMEmbedder sizes(VERSION_QWEN_IMAGE_2_1, towered().runner({}, false), qwen2());
    ASSERT_TRUE(pixels.llm->enable_vision);
    ASSERT_FALSE(sizes.llm->enable_vision);
    const std::vector<dv::Tensor<float>>           images = { picture(1024, 768, 4) };
    const std::vector<std::pair<int32_t, int32_t>> dims   = { { 1024, 768 } };
    ConditionerParams a = params_of("move the cat");
    a.ref_images        = &images;
    ConditionerParams b = params_of("move the cat");
    b.ref_sizes         = &dims;

    LLMRoad road_a = llm_text_road(VERSION_QWEN_IMAGE_2_1, a.text, 2);
    LLMRoad road_b = road_a;
    LLMEmbedder::VisionTokens ta, tb;
    // Placing the pictures rewrites the road: the prompt grows by label, markers and pads, and the
    // emphasis span moves behind them. Each embedder therefore gets its own copy of the road to
    // change.
    ASSERT_TRUE(pixels.place_vision(2, a, {}, road_a, ta));
    ASSERT_TRUE(sizes.place_vision(2, b, {}, road_b, tb));
    const std::string head  = std::string(T4) + T7;
    const std::string label = head + "<image1><|vision_start|>";
    // 1024 x 768 at patch 16 makes a grid of 64 x 48, and merging 2 x 2 patches leaves 32 * 24 =
    // 768 tokens, one pad for each. The grid is stored unmerged, as the checks below show.
    EXPECT_EQ(road_a.prompt, label + pad_text(768) + "<|vision_end|>move the cat" + C1);
    EXPECT_EQ(road_b.prompt, road_a.prompt);
    EXPECT_EQ(road_a.attn_range, road_b.attn_range);
    EXPECT_EQ(road_a.prompt.substr(size_t(road_a.attn_range.first), 12), "move the cat");
    // The position of the first pad is the number of tokens before it. Everything the tower yields
    // is inserted at this index, so being off by one would overwrite the start marker.
    const int q = int(encode(label).size());
    for (const LLMEmbedder::VisionTokens * t : { &ta, &tb }) {
        ASSERT_EQ(t->grids.size(), 1u);
        EXPECT_EQ(t->grids[0].index, q);
        EXPECT_EQ(t->grids[0].size, 768);
        EXPECT_EQ(t->grids[0].grid_h, 48);
        EXPECT_EQ(t->grids[0].grid_w, 64);
        EXPECT_EQ(t->slots, (std::vector<std::pair<int, int>>{ { q, 768 } }));
    }
    // the tower's tokens, and its two deep-stack maps, at the first pad
    ASSERT_EQ(ta.image_embeds.size(), 1u);
    EXPECT_EQ(ta.image_embeds[0].first, q);
    EXPECT_EQ(ta.image_embeds[0].second.shape(), (std::vector<int64_t>{ 64, 768 }));
    ASSERT_EQ(ta.block_embeds.size(), 2u);
    EXPECT_EQ(ta.block_embeds[1][0].first, q);
    // The stage without pixels has the grid and the slots but no embeddings.
    EXPECT_TRUE(tb.image_embeds.empty());
    EXPECT_TRUE(tb.block_embeds.empty());

    // through the whole road: the same slots on the same rows
    const DiffusionCondition ca = pixels.get_learned_condition(2, a);
    const DiffusionCondition cb = sizes.get_learned_condition(2, b);
    ASSERT_FALSE(ca.c_crossattn.empty());
    EXPECT_EQ(ca.c_crossattn.shape(), cb.c_crossattn.shape());
    EXPECT_EQ(ca.c_ids_c.values(), cb.c_ids_c.values());
    // The tokens of the one picture carry slot 1 on both sides, exactly 768 of them, without the
    // two markers.
    EXPECT_EQ(std::count(ca.c_ids_c.values().begin(), ca.c_ids_c.values().end(), 1), 768);
}

TEST(LLMEmbedderVision, QwenImage21Refusals) {
    LLMEmbedder with(VERSION_QWEN_IMAGE_2_1, towered().runner(), qwen2());
    LLMEmbedder without(VERSION_QWEN_IMAGE_2_1, towered().runner({}, false), qwen2());
    const std::vector<dv::Tensor<float>>           images = { picture(64, 64, 3) };
    const std::vector<std::pair<int32_t, int32_t>> odd = { { 1000, 700 } }, fine = { { 64, 64 } },
                                                   huge = { { 4096, 4096 } };
    struct Case {
        const char *                                     name;
        LLMEmbedder *                                    e;
        const std::vector<dv::Tensor<float>> *           pixels;
        const std::vector<std::pair<int32_t, int32_t>> * dims;
        std::string                                      message;
    };
    // 4096 / 16 = 256, and 256 * 256 = 65536 patches: the limit is applied before patches are
    // merged, since merged they would be 16384 and pass. 1000 / 32 is not whole, so that size is
    // refused and not rounded; a rounded size could differ between the stages.
    const Case cases[] = {
        { "both forms", &without, &images, &fine,
          "Qwen Image 2.1: reference images are given as pixels to the stage that holds the vision tower and as sizes "
          "to the others, never both" },
        { "pixels without a tower", &without, &images, nullptr,
          "Qwen Image 2.1 editing requires Qwen3-VL vision weights; provide llm_vision_path or a combined encoder" },
        { "sizes to the tower", &with, nullptr, &fine,
          "Qwen Image 2.1: the stage that holds the vision tower needs the reference pixels, not their size" },
        { "1000 x 700", &without, nullptr, &odd, "Qwen Image 2.1 reference dimensions must be multiples of 32" },
        { "65536 patches", &without, nullptr, &huge,
          "Qwen Image 2.1: a 4096x4096 reference makes 65536 patch tokens; at most 16384 are encoded" },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        ConditionerParams p = params_of("x");
        p.ref_images        = c.pixels;
        p.ref_sizes         = c.dims;
        dv_test::LogCapture log;
        // The refusal reaches the caller as an empty condition, with the reason in the log.
        EXPECT_TRUE(c.e->get_learned_condition(1, p).empty());
        EXPECT_EQ(log.count(DV_LOG_ERROR, c.message), 1u);
    }
}

TEST(LLMEmbedderVision, FiboPlaceholder) {
    LLMEmbedder e(VERSION_FIBO2_EDIT, big().runner(), qwen2());
    const std::vector<std::pair<int32_t, int32_t>> square = { { 512, 512 } }, off = { { 500, 512 } };
    const std::vector<dv::Tensor<float>>           images = { picture(64, 64, 3) };
    // For this version the user writes the place of the picture into the prompt, so there must be
    // exactly one placeholder. No placeholder and two of them get the same message.
    struct Case {
        const char *                                     name;
        std::string                                      prompt;
        const std::vector<std::pair<int32_t, int32_t>> * dims;
        const std::vector<dv::Tensor<float>> *           pixels;
        std::string                                      message;
    };
    const Case refused[] = {
        { "two placeholders", "a <|image_pad|> b <|image_pad|>", &square, nullptr,
          "Fibo 2.0 edit: the prompt must contain one <|image_pad|>" },
        { "none", "a b", &square, nullptr, "Fibo 2.0 edit: the prompt must contain one <|image_pad|>" },
        { "a side of 500", "a <|image_pad|> b", &off, nullptr,
          "Fibo 2.0 edit: a reference side must be a positive multiple of 32" },
        { "pixels without a tower", "a <|image_pad|> b", nullptr, &images,
          "Fibo 2.0 edit: the stage that holds the vision tower was not loaded with it" },
        { "both", "a <|image_pad|> b", &square, &images,
          "Fibo 2.0 edit: reference pixels and their size are sent to different stages" },
    };
    for (const Case & c : refused) {
        SCOPED_TRACE(c.name);
        ConditionerParams p = params_of(c.prompt);
        p.ref_sizes         = c.dims;
        p.ref_images        = c.pixels;
        dv_test::LogCapture log;
        EXPECT_TRUE(e.get_learned_condition(1, p).empty());
        EXPECT_EQ(log.count(DV_LOG_ERROR, c.message), 1u);
    }
    // 512 x 512 at patch 16, merge 2: 256 pads in the placeholder's place,
    // inside the emphasis span
    ConditionerParams p = params_of("a (cat:1.2) <|image_pad|> b");
    p.ref_sizes         = &square;
    // The road is built first with the single placeholder in it, and place_vision() then replaces
    // that by as many pads as the picture has tokens.
    LLMRoad road        = llm_text_road(VERSION_FIBO2_EDIT, p.text, 51);
    LLMEmbedder::VisionTokens t;
    ASSERT_TRUE(e.place_vision(1, p, {}, road, t));
    const std::string expanded = "a (cat:1.2) " + pad_text(256) + " b";
    EXPECT_EQ(road.prompt, std::string(T7) + expanded + C1);
    // The emphasis span has to grow with the pads: its end moves by 255 times the length of a pad,
    // or the text after the picture would fall outside it.
    EXPECT_EQ(road.prompt.substr(size_t(road.attn_range.first), size_t(road.attn_range.second - road.attn_range.first)),
              expanded);
    ASSERT_EQ(t.grids.size(), 1u);
    EXPECT_EQ(t.grids[0].index, int(encode("<|im_start|>user\na (cat:1.2) ").size()));
    EXPECT_EQ(t.grids[0].size, 256);
    // 512 / 16 = 32 patches on each side; merged in twos this is 16 * 16 = 256, the size checked
    // above.
    EXPECT_EQ(t.grids[0].grid_h, 32);
    EXPECT_EQ(t.grids[0].grid_w, 32);
}

TEST(LLMEmbedderVision, H3PictureSizingAndTimeLabels) {
    struct Case {
        int64_t w, h;
        int64_t want_w, want_h;
    };
    // Sides are brought to multiples of 32: 100 / 32 is about 3.1 and becomes 3, 60 / 32 is about
    // 1.9 and becomes 2, so 96 x 64. A tiny picture is enlarged to 64 x 64 and a very large one
    // reduced.
    for (const Case c : { Case{ 10, 10, 64, 64 }, Case{ 6000, 4000, 4384, 2912 }, Case{ 100, 60, 96, 64 } }) {
        dv::Tensor<float> image({ c.w, c.h, 1, 1 });
        // An even value makes the result easy to predict, whatever the resizing does: 0.75 maps to
        // 2 * 0.75 - 1 = 0.5. The first pixel is above 1 and must come out as exactly 1.
        image.values().assign(size_t(c.w * c.h), 0.75f);
        image[0] = 1.5f;  // clamped to 1 before the mapping
        const dv::Tensor<float> out = LLMEmbedder::h3_resize_for_vision(image, 32);
        EXPECT_EQ(out.shape(), (std::vector<int64_t>{ c.want_w, c.want_h, 1, 1 })) << c.w << "x" << c.h;
        EXPECT_EQ(out[out.numel() - 1], 0.5f);
        EXPECT_EQ(out[0], 1.0f);
    }
    // a video of three frames at 0.0, 0.5 and 1.0 s: frames 0 and 1, then 2 with itself
    EXPECT_EQ(h3_time_label((0.0 + 0.5) / 2), "<0.2 seconds>");
    // The label is the mean time of a pair of frames with one decimal. The first pair gives 0.25,
    // shown as 0.2; the last frame is paired with itself and keeps its own time.
    EXPECT_EQ(h3_time_label((1.0 + 1.0) / 2), "<1.0 seconds>");
}

TEST(LLMEmbedderVision, H3GivenVisionBlocks) {
    LLMEmbedder e(VERSION_MINIMAX_H3, big().runner(), qwen2());
    // a block of 4 merged tokens as the vision stage hands it on: the
    // embeddings and three deep-stack maps
    const auto block = [](uint32_t seed) {
        LLMEmbedder::StageIO::VisionBlock b;
        // Four tensors in a fixed order, the embeddings first and then the three maps. Each value
        // depends on the seed, the position and k, so exchanged blocks or maps would not go
        // unnoticed as equal data.
        for (int k = 0; k < 4; ++k) {
            dv::Tensor<float> t({ 64, 4 });
            for (int64_t i = 0; i < t.numel(); ++i) {
                t[i] = float((int64_t(seed) * 7 + i * 13 + k) % 17) / 17.0f - 0.5f;
            }
            b.outputs.push_back(std::move(t));
        }
        // The grid counts patches before merging: 4 x 4 patches merged in twos are the 4 tokens of
        // each tensor.
        b.grid_h = 4;
        b.grid_w = 4;
        return b;
    };
    std::vector<MiniMaxH3PresentationItem> items(2);
    items[0].kind    = 0;
    items[0].tensors = { picture(32, 32, 3) };
    items[1].kind    = 2;  // a sound takes no block
    ConditionerParams p = params_of("the scene");
    p.presentation_items = &items;
    {
        LLMEmbedder::StageIO io;
        io.vision_blocks = { block(1) };
        // The pictures were already encoded by another stage, so this embedder needs no tower.
        // Blocks are matched to the items by order, and the sound between them uses none up.
        const DiffusionCondition c = e.get_learned_condition_staged(1, p, io);
        ASSERT_FALSE(c.c_crossattn.empty());
        // the start marker, 4 pads and the end marker tagged 0
        EXPECT_EQ(std::count(c.c_ids_c.values().begin(), c.c_ids_c.values().end(), 0), 6);
        const int q = int(encode("<Picture 1>: <|vision_start|>").size());
        // q is the first pad. The token before it is the start marker and is tagged with the
        // picture, while the one before that still belongs to the label and is text.
        EXPECT_EQ(c.c_ids_c[q - 1], 0);
        EXPECT_EQ(c.c_ids_c[q - 2], 1);
    }
    // two pictures: three blocks given, or one
    std::vector<MiniMaxH3PresentationItem> two(2);
    for (auto & item : two) {
        item.kind    = 0;
        item.tensors = { picture(32, 32, 3) };
    }
    p.presentation_items = &two;
    {
        LLMEmbedder::StageIO io;
        io.vision_blocks = { block(2), block(3), block(4) };
        dv_test::LogCapture log;
        // Two pictures and three blocks: a block left over means that this stage and the vision
        // stage were given different items. Going on would put tokens in the wrong place, so the
        // prompt is refused.
        EXPECT_TRUE(e.get_learned_condition_staged(1, p, io).empty());
        EXPECT_EQ(log.count(DV_LOG_ERROR, "the prompt placed 2 of the 3 vision blocks this stage was given"), 1u);
    }
    LLMEmbedder::StageIO io;
    io.vision_blocks = { block(5) };
    dv_test::LogCapture log;
    // The opposite case, one block for two pictures. It is found while placing the second picture,
    // hence the other message.
    EXPECT_TRUE(e.get_learned_condition_staged(1, p, io).empty());
    EXPECT_EQ(log.count(DV_LOG_ERROR, "the prompt names more vision blocks than the 1 this stage was given"), 1u);
}

// Qwen Image's edit road with its tower: the pictures' tokens at positions
// 70, then the previous position plus its tokens plus 7, in the template
// with reference images, equal to encoding that prompt by hand.
TEST(LLMEmbedderVision, QwenImageEditPositions) {
    LLMEmbedder e(VERSION_QWEN_IMAGE, towered().runner(), qwen2());
    const std::vector<dv::Tensor<float>> images = { picture(64, 64, 3), picture(96, 64, 3) };
    ConditionerParams p                          = params_of("swap them");
    p.ref_images                                 = &images;
    p.ref_image_params.vlm_min_size              = 4096;  // areas: 64 x 64 stays, 96 x 64 stays
    p.ref_image_params.vlm_max_size              = 16384;
    dv_test::LogCapture      log;
    const DiffusionCondition got = e.get_learned_condition(1, p);
    ASSERT_FALSE(got.c_crossattn.empty());
    EXPECT_EQ(log.count(DV_LOG_INFO, "QwenImageEditPlusPipeline"), 1u);

    // by hand: the pictures through the tower, the text around them
    const dv::Tensor<float> e1 = e.llm->encode_image(1, clip_preprocess(images[0], 64, 64), false);
    const dv::Tensor<float> e2 = e.llm->encode_image(1, clip_preprocess(images[1], 96, 64), false);
    ASSERT_EQ(e1.shape()[1], 4);
    ASSERT_EQ(e2.shape()[1], 6);
    const std::string first = std::string(T2) + "Picture 1: <|vision_start|>";
    // The 64 tokens of the template and 6 for "Picture 1: <|vision_start|>". This is where the
    // first picture is inserted.
    EXPECT_EQ(encode(first).size(), 70u);
    const std::string text = first + pad_text(4) + "<|vision_end|>Picture 2: <|vision_start|>" + pad_text(6) +
                             "<|vision_end|>";
    // Takes the end marker of 14 characters and the six pads of 13 characters off the text, which
    // leaves everything up to the second picture. Its position is 70 + 4 + 7 = 81: the first
    // picture's tokens, then an end marker and the next label of 6.
    EXPECT_EQ(encode(text.substr(0, text.size() - 14 - 6 * 13)).size(), size_t(70 + 4 + 7));
    const std::string prompt = text + "swap them" + C1;
    const dv::Tensor<float> want =
        e.encode_prompt(1, prompt, { int(text.size()), int(text.size()) + 9 }, 0, 0, { { 70, e1 }, { 81, e2 } }, {},
                        64, false, 100000000, {}, {}, "", nullptr, {});
    // Equal to the bit, since both sides run the same model on the same tokens. A picture placed
    // one token off or another cut than 64 would change the values.
    EXPECT_EQ(got.c_crossattn.values(), want.values());
}

} // namespace test_llm_embedder
