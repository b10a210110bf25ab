// LoRA adapter files and control vectors on a loaded tiny model.
//
// Adapter files are written with the shared generator and spoiled one way
// at a time; each refusal must give its own message, return null and leave
// the model's adapter set as it was. A loaded pair holds the file's bytes.
// Control vectors are checked for their layer range, partial data, reuse of
// their tensors and a set-up whose second buffer cannot be allocated (layers
// on two fake devices), which must end with nothing left behind.
#include "fake_gpu.h"
#include "models/rodiv.h"
#include "rodiv_test_util.h"
#include "test_gguf_util.h"
#include "tiny_model.h"

#include "dade-backend-reg.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace test_rodiv_adapter {

using gguf_test_files::GgufBuilder;
using gguf_test_files::TensorSpec;
using gguf_test_files::TinyLora;
using gguf_test_files::TinyModel;
using rodiv_test::RodivLogCapture;

namespace {

using rodiv_test::ModelPtr;

// Fixture that gives each test its own directory and a tiny model loaded on the CPU. The
// description in tm outlives the file: load() derives adapter tensors from it, so their shapes fit
// the model that SetUp wrote. A derived fixture that wants another model has to change tm before
// it calls this SetUp.
struct Adapter : ::testing::Test {
    std::string dir;
    TinyModel   tm;
    ModelPtr    model;

    void SetUp() override {
        rodiv_backend_init();
        dir = gguf_test::make_temp_dir();
        const std::string path = dir + "/m.gguf";
        // A failed ASSERT here ends SetUp, and gtest then skips the test body but still runs
        // TearDown, so the directory goes in that case too.
        ASSERT_TRUE(gguf_test_files::write_tiny_model(path, tm));
        model.reset(rodiv_model_load_from_file(path.c_str(), rodiv_test::cpu_model_params()));
        ASSERT_NE(model, nullptr);
    }
    // gtest calls TearDown before it destroys the fixture, so the directory is removed while model
    // may still be loaded.
    void TearDown() override { gguf_test_files::remove_dir(dir); }

    // The generated adapter after tweak, written and loaded.
    rodiv_adapter_lora * load(const std::function<void(GgufBuilder &, std::vector<TensorSpec> &)> & tweak = {},
                              TinyLora l = {}) {
        // The keys go into the builder at once while the tensors stay in a plain vector, so that
        // tweak can add, drop or reshape tensors before anything is laid out for the file.
        GgufBuilder b;
        gguf_test_files::tiny_lora_kv(b, l);
        std::vector<TensorSpec> t = gguf_test_files::tiny_lora_tensors(tm, l);
        if (tweak) {
            tweak(b, t);
        }
        // Has to come after tweak, since later edits of t would no longer reach the builder.
        b.add_tensors(t);
        // The path is the same for every call, so a second load in one test replaces the file the
        // first adapter was read from.
        const std::string path = dir + "/lora.gguf";
        // EXPECT rather than ASSERT, because gtest's fatal checks can only be used in functions
        // that return void.
        EXPECT_TRUE(b.write(path));
        return rodiv_adapter_lora_init(model.get(), path.c_str());
    }
};

TEST_F(Adapter, LoadsEveryPairWithTheFilesBytes) {
    RodivLogCapture log;
    rodiv_adapter_lora * a = load([](GgufBuilder & b, std::vector<TensorSpec> & t) {
        // norm weights in an adapter are ignored
        t.push_back({ "blk.0.attn_norm.weight", DADE_TYPE_F32, { 64 }, true });
        b.set_str("adapter.note", "line one\nline two");
    });
    ASSERT_NE(a, nullptr) << log.text();
    // Eight tensors make four pairs, and the map has one entry for each pair under the name of the
    // base weight. The norm weight pushed above must not add a fifth.
    EXPECT_EQ(a->ab_map.size(), 4u);
    EXPECT_EQ(a->alpha, 8.0f);
    EXPECT_EQ(model->loras.count(a), 1u);
    // The specs are generated a second time here, which works because tensor_bytes depends on the
    // spec alone and so gives the bytes that were written.
    for (const TensorSpec & s : gguf_test_files::tiny_lora_tensors(tm, TinyLora{})) {
        // Cuts the seven characters of ".lora_a" or ".lora_b": "blk.0.attn_q.weight.lora_a" has 26
        // characters and leaves the 19 of "blk.0.attn_q.weight".
        const std::string base = s.name.substr(0, s.name.size() - 7);
        // Must come before the operator[] below, which would add an empty entry for an unknown
        // name and hide the missing pair behind null tensors.
        ASSERT_EQ(a->ab_map.count(base), 1u) << base;
        const rodiv_adapter_lora_weight & w = a->ab_map[base];
        // The last character of the name tells which half of the pair the spec describes.
        dade_tensor * t = s.name.back() == 'a' ? w.a : w.b;
        EXPECT_EQ(std::string(t->name), s.name);
        std::vector<uint8_t> got(dade_nbytes(t));
        // Reads through the backend instead of t->data, so the check does not depend on which
        // buffer the tensor was placed in.
        dade_backend_tensor_get(t, got.data(), 0, got.size());
        EXPECT_EQ(got, gguf_test_files::tensor_bytes(s)) << s.name;
    }
    // get_weight takes the model's tensor and hands back the address of the map's own entry, not a
    // copy. The key weight of the same layer has no pair in the generated adapter and gives null.
    EXPECT_EQ(a->get_weight(model->layers[0].wq), &a->ab_map["blk.0.attn_q.weight"]);
    EXPECT_EQ(a->get_weight(model->layers[0].wk), nullptr);
    // The count is of the lora tensors, two for each of the four pairs. The ignored norm weight is
    // not in it.
    EXPECT_NE(log.text().find("rodiv_adapter_lora_init_impl: loaded 8 tensors from lora file\n"), std::string::npos);
    // a value with a newline is logged on one line
    EXPECT_NE(log.text().find("= line one\\nline two\n"), std::string::npos) << log.text();
    // Freeing has to take the adapter out of the model's set as well, or the model would destroy
    // it a second time.
    rodiv_adapter_lora_free(a);
    EXPECT_TRUE(model->loras.empty());
}

TEST_F(Adapter, RefusalsNameTheirCauseAndLeaveTheModelAlone) {
    using Tweak = std::function<void(GgufBuilder &, std::vector<TensorSpec> &)>;
    // One way to spoil the adapter. The message is just the part after the common prefix that the
    // loop below puts in front.
    struct Case {
        const char * name;
        Tweak        tweak;
        std::string  message;
    };
    // Removes a tensor by name. An unknown name changes nothing, and the case would then fail
    // because the unspoiled adapter loads.
    auto drop = [](std::vector<TensorSpec> & t, const std::string & name) {
        t.erase(std::remove_if(t.begin(), t.end(), [&](const TensorSpec & s) { return s.name == name; }), t.end());
    };
    // Returns a reference into the vector, which holds until the vector grows or shrinks, so the
    // cases assign through it at once.
    auto find = [](std::vector<TensorSpec> & t, const std::string & name) -> TensorSpec & {
        for (auto & s : t) {
            if (s.name == name) {
                return s;
            }
        }
        // There is no element to refer to, so a mistyped name throws and gtest reports the test as
        // failed.
        throw std::runtime_error("no " + name);
    };
    // Each case starts from a newly generated adapter and brings in a single fault, so the message
    // can be traced to that fault. The lambdas capture drop and find by reference, which is why
    // those are declared first.
    const Case cases[] = {
        { "no general.type", [](GgufBuilder & b, auto &) { gguf_remove_key(b.kv(), "general.type"); },
          "expect general.type to be 'adapter', but got: " },
        { "a model file", [](GgufBuilder & b, auto &) { b.set_str("general.type", "model"); },
          "expect general.type to be 'adapter', but got: model" },
        { "another architecture", [](GgufBuilder & b, auto &) { b.set_str("general.architecture", "mamba"); },
          "model arch and LoRA arch mismatch" },
        { "another adapter type", [](GgufBuilder & b, auto &) { b.set_str("adapter.type", "ia3"); },
          "expect adapter.type to be 'lora', but got: ia3" },
        { "invocation tokens as i32",
          [](GgufBuilder & b, auto &) { b.set_arr_i32("adapter.alora.invocation_tokens", { 1, 2 }); },
          "invalid gguf element type for adapter.alora.invocation_tokens" },
        { "invocation tokens as a scalar",
          [](GgufBuilder & b, auto &) { b.set_u32("adapter.alora.invocation_tokens", 3); },
          "invalid gguf type for adapter.alora.invocation_tokens" },
        { "alpha as a string", [](GgufBuilder & b, auto &) { b.set_str("adapter.lora.alpha", "8"); },
          "invalid gguf type for adapter.lora.alpha" },
        { "a plain weight",
          [](GgufBuilder &, std::vector<TensorSpec> & t) {
              // The name exists in the base model and the shape is plausible; what is refused is
              // that it ends in neither .lora_a nor .lora_b.
              t.push_back({ "blk.0.attn_q.weight", DADE_TYPE_F32, { 64, 64 }, true });
          },
          "LoRA tensor 'blk.0.attn_q.weight' has unexpected suffix" },
        { "lora_b missing", [&](GgufBuilder &, std::vector<TensorSpec> & t) { drop(t, "blk.1.ffn_up.weight.lora_b"); },
          "LoRA tensor pair for 'blk.1.ffn_up.weight' is missing one component" },
        { "no such base weight",
          [](GgufBuilder &, std::vector<TensorSpec> & t) {
              // Both halves are given and fit each other (64 to 4, then 4 to 64), so neither the
              // pairing nor the shape check can fire first and only the base name is left to fail.
              t.push_back({ "blk.7.attn_q.weight.lora_a", DADE_TYPE_F32, { 64, 4 }, true });
              t.push_back({ "blk.7.attn_q.weight.lora_b", DADE_TYPE_F32, { 4, 64 }, true });
          },
          "LoRA tensor 'blk.7.attn_q.weight' does not exist in base model (hint: maybe wrong base model?)" },
        { "wrong input width", [&](GgufBuilder &, std::vector<TensorSpec> & t) {
              // The base weight takes 64 inputs, and lora_a now claims 32.
              find(t, "blk.0.attn_q.weight.lora_a").ne = { 32, 4 };
          },
          "tensor 'blk.0.attn_q.weight' has incorrect shape (hint: maybe wrong base model?)" },
        { "not transposed", [&](GgufBuilder &, std::vector<TensorSpec> & t) {
              // The output width of 64 is kept, so the shape check against the base weight passes.
              // The inner dimension of 3 no longer matches lora_a, which gives the message about
              // transposing.
              find(t, "blk.0.attn_q.weight.lora_b").ne = { 3, 64 };
          },
          "lora_a tensor is not transposed (hint: adapter from \"finetune\" example is no longer supported)" },
    };
    for (const Case & c : cases) {
        RodivLogCapture log;
        EXPECT_EQ(load(c.tweak), nullptr) << c.name;
        // Compares the whole text at error level, so a second error line would fail the case as
        // well as a wrong one.
        EXPECT_EQ(log.text(DADE_LOG_LEVEL_ERROR),
                  "rodiv_adapter_lora_init_from_file_ptr: failed to apply lora adapter: " + c.message + "\n")
            << c.name;
        // All cases share one model, so an entry left behind by one refusal would show up in the
        // cases after it.
        EXPECT_TRUE(model->loras.empty()) << c.name;
    }
}

// Weights in a repacking CPU buffer get their pairs in a plain CPU buffer.
TEST(AdapterRepack, PairsOfRepackedWeightsFallBackToTheCpuBuffer) {
    rodiv_backend_init();
    const std::string dir = gguf_test::make_temp_dir();
    TinyModel         m;
    // The weights have to be of a type that the CPU backend can repack, or they would stay in a
    // plain buffer.
    m.type = DADE_TYPE_Q4_0;
    ASSERT_TRUE(gguf_test_files::write_tiny_model(dir + "/m.gguf", m));
    rodiv_model_params p = rodiv_test::cpu_model_params();
    p.load_mode          = RODIV_LOAD_MODE_NONE;
    ModelPtr model(rodiv_model_load_from_file((dir + "/m.gguf").c_str(), p));
    ASSERT_NE(model, nullptr);
    // Looks at the buffer the weight really ended up in, because repacking depends on the
    // processor the test runs on.
    const char * buft = dade_backend_buft_name(dade_backend_buffer_get_type(model->layers[0].wq->buffer));
    if (std::string(buft).find("REPACK") == std::string::npos) {
        // GTEST_SKIP returns from the test, so the directory has to be removed before it.
        gguf_test_files::remove_dir(dir);
        GTEST_SKIP() << "this processor repacks no q4_0 weight (" << buft << ")";
    }
    ASSERT_TRUE(gguf_test_files::write_tiny_lora(dir + "/lora.gguf", m, TinyLora{}));
    RodivLogCapture      log;
    rodiv_adapter_lora * a = rodiv_adapter_lora_init(model.get(), (dir + "/lora.gguf").c_str());
    ASSERT_NE(a, nullptr);
    EXPECT_NE(log.text(DADE_LOG_LEVEL_WARN)
                  .find("rodiv_adapter_lora_init_impl: lora for 'blk.0.attn_q.weight' cannot use buft '" +
                        std::string(buft) + "', fallback to CPU\n"),
              std::string::npos)
        << log.text(DADE_LOG_LEVEL_WARN);
    const dade_tensor * la = a->ab_map["blk.0.attn_q.weight"].a;
    // Buffer types are compared by address: the plain CPU type is a single object that the backend
    // hands out.
    EXPECT_EQ(dade_backend_buffer_get_type(la->buffer), dade_backend_cpu_buffer_type());
    // The adapter is not freed here. It is still in the model's set and goes when ModelPtr
    // releases the model at the end of the scope.
    gguf_test_files::remove_dir(dir);
}

// A weight whose looked-up rows are rotated back cannot take a pair.
TEST_F(Adapter, RotatedLookupTablesAreRefused) {
    // The map is keyed by weight tensor, and the presence of an entry is what counts, so an empty
    // value is enough. The generated adapter already has a pair for blk.1.ffn_up.weight and needs
    // no tweak.
    model->hadamard.inverse[model->layers[1].ffn_up] = {};
    RodivLogCapture log;
    EXPECT_EQ(load(), nullptr);
    EXPECT_EQ(log.text(DADE_LOG_LEVEL_ERROR),
              "rodiv_adapter_lora_init_from_file_ptr: failed to apply lora adapter: LoRA tensor "
              "'blk.1.ffn_up.weight' targets a vornel.hadamard latent lookup table, which is not supported\n");
    EXPECT_TRUE(model->loras.empty());
    // Takes the planted entry out again, so that the model is destroyed without it.
    model->hadamard.inverse.clear();
}

TEST_F(Adapter, TruncatedDataAndUnreadableFilesAreRefused) {
    // Built by hand instead of through load(), since the file has to be cut between writing and
    // loading.
    GgufBuilder b;
    gguf_test_files::tiny_lora_kv(b, TinyLora{});
    b.add_tensors(gguf_test_files::tiny_lora_tensors(tm, TinyLora{}));
    const std::string path = dir + "/lora.gguf";
    ASSERT_TRUE(b.write(path));
    const size_t full = b.bytes().size();
    // The last 16 bytes belong to tensor data. The keys and tensor entries at the front stay
    // whole, so the file parses and fails only where the data is checked against the file size.
    ASSERT_TRUE(gguf_test_files::truncate_file(path, full - 16));
    {
        RodivLogCapture log;
        EXPECT_EQ(rodiv_adapter_lora_init(model.get(), path.c_str()), nullptr);
        EXPECT_NE(log.text(DADE_LOG_LEVEL_ERROR).find("data is not within the file bounds, file is corrupted or incomplete"),
                  std::string::npos)
            << log.text(DADE_LOG_LEVEL_ERROR);
        EXPECT_TRUE(model->loras.empty());
    }
    {
        RodivLogCapture log;
        // Calls the variant that takes an open file directly, as the one that takes a path would
        // stop at opening and never pass a null file on.
        EXPECT_EQ(rodiv_adapter_lora_init_from_file_ptr(model.get(), nullptr), nullptr);
        EXPECT_EQ(log.text(DADE_LOG_LEVEL_ERROR), "rodiv_adapter_lora_init_from_file_ptr: file is NULL\n");
    }
    {
        RodivLogCapture log;
        const std::string missing = dir + "/none.gguf";
        EXPECT_EQ(rodiv_adapter_lora_init(model.get(), missing.c_str()), nullptr);
        // The path variant reports under its own name and adds the system's text for the error, so
        // this line has no "failed to apply" prefix.
        EXPECT_EQ(log.text(DADE_LOG_LEVEL_ERROR),
                  "rodiv_adapter_lora_init: failed to open '" + missing + "': No such file or directory\n");
    }
}

TEST_F(Adapter, MetadataAndInvocationTokens) {
    rodiv_adapter_lora * a = load([](GgufBuilder & b, auto &) {
        const uint32_t toks[] = { 5, 9, 2 };
        b.set_arr("adapter.alora.invocation_tokens", GGUF_TYPE_UINT32, toks, 3);
    });
    ASSERT_NE(a, nullptr);
    // Fatal on a mismatch, because the next line reads element 1 of the returned array.
    ASSERT_EQ(rodiv_adapter_get_alora_n_invocation_tokens(a), 3u);
    EXPECT_EQ(rodiv_adapter_get_alora_invocation_tokens(a)[1], 9);
    EXPECT_EQ(rodiv_adapter_get_alora_n_invocation_tokens(nullptr), 0u);

    // the array is not among the text pairs
    const int32_t n = rodiv_adapter_meta_count(a);
    EXPECT_EQ(n, 4);
    char buf[64];
    // The result is the length without the terminator, 4 for "lora".
    EXPECT_EQ(rodiv_adapter_meta_val_str(a, "adapter.type", buf, sizeof(buf)), 4);
    EXPECT_STREQ(buf, "lora");
    // The key is in the file, but as an array it has no text form: the call gives -1 and also
    // empties the buffer, so no text from the call before remains.
    EXPECT_EQ(rodiv_adapter_meta_val_str(a, "adapter.alora.invocation_tokens", buf, sizeof(buf)), -1);
    EXPECT_STREQ(buf, "");
    for (int32_t i = 0; i < n; ++i) {
        char key[64], val[64];
        ASSERT_GT(rodiv_adapter_meta_key_by_index(a, i, key, sizeof(key)), 0);
        // A value may be empty and then gives 0, whereas a key has to have at least one character.
        ASSERT_GE(rodiv_adapter_meta_val_str_by_index(a, i, val, sizeof(val)), 0);
        char again[64];
        // Looking a value up by its key must give the same text as reading it by index.
        rodiv_adapter_meta_val_str(a, key, again, sizeof(again));
        EXPECT_STREQ(again, val) << key;
    }
    // The first index on either side of the valid range 0 to n - 1.
    for (int32_t i : { -1, n }) {
        // Filled beforehand, so that a buffer emptied by the call can be told from one it never
        // touched.
        strcpy(buf, "x");
        EXPECT_EQ(rodiv_adapter_meta_key_by_index(a, i, buf, sizeof(buf)), -1);
        EXPECT_STREQ(buf, "");
        strcpy(buf, "x");
        EXPECT_EQ(rodiv_adapter_meta_val_str_by_index(a, i, buf, sizeof(buf)), -1);
        EXPECT_STREQ(buf, "");
        strcpy(buf, "x");
        // With a size of 0 there is no room even for a terminator, so the buffer has to keep its
        // "x".
        EXPECT_EQ(rodiv_adapter_meta_val_str_by_index(a, i, buf, 0), -1);
        EXPECT_STREQ(buf, "x");
    }
    // a short buffer gets a cut text and the full length
    char small[3];
    // "rodiv" has 5 characters and the buffer holds 2 and a terminator, leaving "ro". As with
    // snprintf, a result not below the buffer size tells the caller that the text was cut.
    EXPECT_EQ(rodiv_adapter_meta_val_str(a, "general.architecture", small, sizeof(small)), 5);
    EXPECT_STREQ(small, "ro");
}

// The model destroys what is still loaded on it; a freed adapter is gone
// from its set, so nothing is destroyed twice (the sanitizer build checks).
TEST_F(Adapter, ModelDestroysTheAdaptersStillLoaded) {
    rodiv_adapter_lora * a = load();
    // Loading again gives a second, separate adapter, so the set grows to two.
    rodiv_adapter_lora * b = load();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(model->loras.size(), 2u);
    rodiv_adapter_lora_free(a);
    EXPECT_EQ(model->loras.size(), 1u);
    EXPECT_EQ(model->loras.count(b), 1u);
    // Null is accepted and does nothing.
    rodiv_adapter_lora_free(nullptr);
    // Destroys the model and b with it, so b must not be used or freed afterwards.
    model.reset();
}

// ---------------------------------------------------------------------------
// Control vectors
// ---------------------------------------------------------------------------

std::vector<float> layer_vector(const rodiv_adapter_cvec & cv, int il) {
    const dade_tensor * t = cv.tensor_for(il);
    // A layer without a tensor gives an empty vector, so a comparison with 64 expected values
    // fails instead of reading through null.
    std::vector<float>  out(t ? size_t(dade_nelements(t)) : 0);
    if (t) {
        dade_backend_tensor_get(t, out.data(), 0, out.size() * sizeof(float));
    }
    return out;
}

struct ControlVector : Adapter {
    void SetUp() override {
        // Has to be set before the base SetUp, which writes the model file from tm. Four layers
        // leave three that can have a vector, as layer 0 gets none.
        tm.n_layer = 4;
        Adapter::SetUp();
    }
    // Values for n_layers layers of width 64, laid end to end with layer 1 first. All of them
    // differ (layer 1 starts at -3, layer 2 at 64 * 0.5 - 3 = 29), so a wrong offset shows, and
    // all are exact in a float, so they can be compared with ==.
    std::vector<float> data(int n_layers) const {
        std::vector<float> d(size_t(n_layers) * 64);
        for (size_t i = 0; i < d.size(); ++i) {
            d[i] = float(i) * 0.5f - 3.0f;
        }
        return d;
    }
};

TEST_F(ControlVector, RangeSelectsLayersFromOneOn) {
    rodiv_adapter_cvec cv;
    const std::vector<float> d = data(3);
    // The range 0 to 2 includes both ends. Layer 0 is passed over and layer 3 stays outside,
    // although there is data for it.
    ASSERT_TRUE(cv.apply(*model, d.data(), d.size(), 64, 0, 2));
    // One slot for each layer of the model, so the index is the layer number and slot 0 stays
    // null.
    ASSERT_EQ(cv.tensors.size(), 4u);
    EXPECT_EQ(cv.tensors[0], nullptr);
    EXPECT_EQ(cv.tensor_for(0), nullptr);  // layer 0 never has one
    EXPECT_EQ(layer_vector(cv, 1), std::vector<float>(d.begin(), d.begin() + 64));
    // The data of layer il begins at 64 * (il - 1), which puts layer 2 at 64.
    EXPECT_EQ(layer_vector(cv, 2), std::vector<float>(d.begin() + 64, d.begin() + 128));
    EXPECT_EQ(cv.tensor_for(3), nullptr);  // outside the range
    EXPECT_EQ(cv.tensor_for(-1), nullptr);
    EXPECT_EQ(cv.tensor_for(4), nullptr);

    // The context needs room only for a few tensor headers: the sum is never computed, the test
    // just looks at the node that is built.
    dade_init_params ip = { 16 * dade_tensor_overhead(), nullptr, true };
    dade_context *   ctx = dade_init(ip);
    dade_tensor *    cur = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 64);
    // Without a vector for the layer, the input comes back itself and no node is added.
    EXPECT_EQ(cv.apply_to(ctx, cur, 3), cur);
    dade_tensor * added = cv.apply_to(ctx, cur, 1);
    EXPECT_EQ(added->op, DADE_OP_ADD);
    EXPECT_EQ(added->src[1], cv.tensors[1]);
    dade_free(ctx);
}

TEST_F(ControlVector, ShortDataKeepsZerosAndNullDataOnlyClearsTheRange) {
    rodiv_adapter_cvec cv;
    const std::vector<float> d = data(1);
    // The data covers layer 1 alone while the range runs to 3. This is no error: the layers it
    // does not reach hold zeros.
    ASSERT_TRUE(cv.apply(*model, d.data(), d.size(), 64, 1, 3));
    EXPECT_EQ(layer_vector(cv, 1), d);
    EXPECT_EQ(layer_vector(cv, 3), std::vector<float>(64, 0.0f));

    // A copy of the pointers, to show further down that the later set-up used the same tensors.
    const std::vector<dade_tensor *> tensors = cv.tensors;
    const size_t                     n_bufs  = cv.bufs.size();
    ASSERT_TRUE(cv.apply(*model, nullptr, 0, 64, 1, 3));
    // Null data switches the vector off through the range alone; the tensors stay allocated for
    // the next call.
    EXPECT_EQ(cv.layer_start, -1);
    EXPECT_EQ(cv.layer_end, -1);
    EXPECT_EQ(cv.tensor_for(1), nullptr);

    const std::vector<float> d3 = data(3);
    ASSERT_TRUE(cv.apply(*model, d3.data(), d3.size(), 64, 1, 3));
    EXPECT_EQ(cv.tensors, tensors);  // reused, nothing allocated again
    EXPECT_EQ(cv.bufs.size(), n_bufs);
    // Layer 3 reads from 128 on, and the zeros of the first set-up must be gone.
    EXPECT_EQ(layer_vector(cv, 3), std::vector<float>(d3.begin() + 128, d3.end()));
}

TEST_F(ControlVector, WidthMismatchIsRefused) {
    rodiv_adapter_cvec cv;
    const std::vector<float> d = data(3);
    RodivLogCapture log;
    EXPECT_FALSE(cv.apply(*model, d.data(), d.size(), 32, 1, 3));
    EXPECT_EQ(log.text(DADE_LOG_LEVEL_ERROR), "apply: control vector n_embd does not match model\n");
    // The width is checked before anything is set up, so a refused call leaves no tensors.
    EXPECT_TRUE(cv.tensors.empty());
}

TEST(ControlVectorOneLayer, HasNoTensorsAndStillTakesTheRange) {
    rodiv_backend_init();
    const std::string dir = gguf_test::make_temp_dir();
    TinyModel m;
    // The only layer is layer 0, which gets no vector, so there is nothing to allocate.
    m.n_layer = 1;
    ASSERT_TRUE(gguf_test_files::write_tiny_model(dir + "/m.gguf", m));
    ModelPtr model(rodiv_model_load_from_file((dir + "/m.gguf").c_str(), rodiv_test::cpu_model_params()));
    ASSERT_NE(model, nullptr);
    rodiv_adapter_cvec cv;
    const float        d[64] = {};
    EXPECT_TRUE(cv.apply(*model, d, 64, 64, 0, 5));
    EXPECT_EQ(cv.tensors.size(), 1u);
    // The range is stored as given and not cut to the model's layers; tensor_for deals with
    // numbers outside them.
    EXPECT_EQ(cv.layer_end, 5);
    EXPECT_TRUE(cv.bufs.empty());
    gguf_test_files::remove_dir(dir);
}

// Layers on two devices: the second device's buffer fails, and the vector
// must not keep the first device's half of the set-up.
TEST(ControlVectorDevices, FailedSetUpLeavesNothingBehind) {
    rodiv_backend_init();
    // Static, so that the fake backend is registered once for the process even if the test is
    // repeated.
    static dade_backend_reg_t reg = [] {
        fake_device::Config a, b;
        a.name = "CVGPU0";
        b.name = "CVGPU1";
        return fake_device::register_backend("FAKECV", { a, b });
    }();
    dade_backend_dev_t d0 = dade_backend_reg_dev_get(reg, 0), d1 = dade_backend_reg_dev_get(reg, 1);
    const std::string dir = gguf_test::make_temp_dir();
    TinyModel m;
    m.n_layer = 4;
    ASSERT_TRUE(gguf_test_files::write_tiny_model(dir + "/m.gguf", m));
    // The device list ends with a null entry.
    dade_backend_dev_t devs[] = { d0, d1, nullptr };
    rodiv_model_params p = rodiv_model_default_params();
    p.devices      = devs;
    p.split_mode   = RODIV_SPLIT_MODE_LAYER;
    // More than the model has, so that every layer goes to one of the two devices.
    p.n_gpu_layers = 99;
    p.load_mode    = RODIV_LOAD_MODE_NONE;
    ModelPtr model(rodiv_model_load_from_file((dir + "/m.gguf").c_str(), p));
    ASSERT_NE(model, nullptr);
    // The test rests on this: if layers 1 and 3 shared a buffer type, one buffer would do and
    // there would be no half-finished set-up to undo.
    ASSERT_NE(model->select_buft(1), model->select_buft(3));

    // Switched on only now, since loading the model needed buffers on the same device.
    fake_device::of(d1)->cfg.alloc_fails = true;
    // Declared after the model and therefore destroyed before it.
    rodiv_adapter_cvec cv;
    std::vector<float> d(3 * 64, 1.0f);
    {
        RodivLogCapture log;
        EXPECT_FALSE(cv.apply(*model, d.data(), d.size(), 64, 1, 3));
        EXPECT_NE(log.text(DADE_LOG_LEVEL_ERROR).find("init: failed to allocate buffer for control vector\n"),
                  std::string::npos)
            << log.text(DADE_LOG_LEVEL_ERROR);
    }
    EXPECT_TRUE(cv.tensors.empty());
    EXPECT_TRUE(cv.bufs.empty());
    EXPECT_TRUE(cv.ctxs.empty());
    EXPECT_EQ(cv.tensor_for(1), nullptr);

    // a later set-up starts afresh
    fake_device::of(d1)->cfg.alloc_fails = false;
    ASSERT_TRUE(cv.apply(*model, d.data(), d.size(), 64, 1, 3));
    // One buffer for each device. A higher number would mean that the failed attempt had left one
    // behind.
    EXPECT_EQ(cv.bufs.size(), 2u);
    EXPECT_EQ(layer_vector(cv, 3), std::vector<float>(64, 1.0f));
    gguf_test_files::remove_dir(dir);
}

} // namespace

}  // namespace test_rodiv_adapter
