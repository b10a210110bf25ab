// The model saver: every kit row it covers, loaded and saved, reloads with
// the same tensor bytes and types and the same logits, in the fixed key and
// tensor order (read back by tests/reference/gguf_reader.py), and saving
// the reloaded model gives the same file byte for byte; the rules of the
// metadata (absent keys, per-layer values, the NextN blocks, the scaling
// factor) and of the tensors (tied and shared ones once, name clashes
// refused); refusals come back as false with their reason.
#include "dade-backend.h"
#include "python_scripts.h"
#include "rodiv-model-saver.h"
#include "rodiv-model.h"
#include "rodiv_test_util.h"
#include "tiny_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace test_rodiv_saver {

using gguf_test_files::TinyModel;
using rodiv_test::ModelPtr;
using rodiv_test::Rows;

namespace {

const std::vector<int> k_prompt = { 1, 5, 9, 13, 17 };

std::string file_bytes(const std::string & path) {
    std::ifstream     f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::vector<std::string> lines(const std::string & text) {
    std::vector<std::string> out;
    std::stringstream        ss(text);
    for (std::string l; std::getline(ss, l);) {
        out.push_back(l);
    }
    return out;
}

// The reader's lines for a command over a file (kv: key, type, value;
// tensors: name, type, shape).
std::vector<std::string> reader(const std::string & cmd, const std::string & path) {
    const python_scripts::Run r = python_scripts::run({ RUNTIME_GGUF_REFERENCE, cmd, path });
    EXPECT_EQ(r.status, 0) << cmd << " " << path;
    return lines(r.out);
}

std::string field(const std::string & line, int i) {
    std::stringstream ss(line);
    std::string       f;
    for (int k = 0; k <= i && std::getline(ss, f, '\t'); ++k) {
    }
    return f;
}

std::map<std::string, std::string> kv_map(const std::string & path) {
    std::map<std::string, std::string> m;
    for (const std::string & l : reader("kv", path)) {
        m[field(l, 0)] = field(l, 1) + " " + field(l, 2);
    }
    return m;
}

std::vector<uint8_t> tensor_bytes(const dade_tensor * t) {
    std::vector<uint8_t> v(dade_nbytes(t));
    dade_backend_tensor_get(const_cast<dade_tensor *>(t), v.data(), 0, v.size());
    return v;
}

// Keys of the saver's fixed order that every model has, in that order.
const std::vector<std::string> k_anchor_keys = {
    "general.architecture", "%s.vocab_size", "%s.context_length", "%s.embedding_length", "%s.block_count",
    "%s.feed_forward_length", "%s.expert_count", "%s.nextn_predict_layers", "%s.pooling_type",
    "%s.attention.head_count", "%s.attention.head_count_kv", "%s.attention.key_length",
    "%s.attention.layer_norm_rms_epsilon", "%s.attention.causal", "%s.attention.sliding_window",
    "%s.rope.dimension_count", "%s.rope.freq_base", "%s.rope.scaling.factor", "%s.ssm.inner_size",
    "%s.wkv.head_size", "tokenizer.dade.model", "tokenizer.dade.tokens", "tokenizer.dade.token_type",
    "tokenizer.dade.scores", "tokenizer.dade.add_bos_token", "tokenizer.dade.clean_spaces",
    "%s.classifier.output_labels", "%s.dense_3_feat_out",
};

struct Saver : rodiv_test::TinyModelRun {
    static Rows logits(rodiv_model * model) {
        rodiv_test::CtxPtr ctx(rodiv_init_from_model(model, rodiv_test::tiny_ctx_params(64)));
        return ctx ? rodiv_test::decode_logits(ctx.get(), k_prompt) : Rows{};
    }
    // The whole model at path, NextN blocks included, on the CPU alone.
    static ModelPtr load_whole(const std::string & path) {
        rodiv_model_params p = rodiv_test::cpu_model_params();
        p.load_nextn         = true;
        return ModelPtr(rodiv_model_load_from_file(path.c_str(), p));
    }
    // m's model written, loaded, saved to saved.gguf; errors on failure.
    ModelPtr load_saved(const TinyModel & m, std::string * saved, std::string * errors) {
        const std::string path = write(m, "orig.gguf");
        ModelPtr          a    = load_whole(path);
        EXPECT_NE(a, nullptr) << m.arch;
        if (!a) {
            return nullptr;
        }
        *saved = dir + "/saved.gguf";
        rodiv_test::RodivLogCapture log;
        const bool                  ok = rodiv_model_save_to_file(a.get(), saved->c_str());
        *errors                        = log.text(DADE_LOG_LEVEL_ERROR);
        EXPECT_TRUE(ok) << m.arch << ": " << *errors;
        return a;
    }
};

} // namespace

// The decisive check, over every kit row whose architecture saves: the
// reload holds the same tensors (bytes and types) under the same names and
// gives the same logits; the anchor keys come in the fixed order, the
// tensors the token table first, then the head, then the layers in order;
// a second save of the reload is the same file. A class that reads none of
// its NextN blocks (glm4, bailingmoe2 among them) is saved as its trunk.
TEST_F(Saver, LoadSaveReloadKeepsEveryKitRow) {
    // Rows the saver refuses (RowsItCannotSaveFaithfullyAreRefused): keys
    // their classes read that the hyper-parameters do not hold (hy_v4_flash,
    // qwen4exp, zezir16, graniteswitch, inkling2), nanbeige's looped layers
    // and deepseek41's tensors outside the tensor list.
    const std::set<std::string> k_not_covered = { "hy_v4_flash", "qwen4exp", "deepseek41",   "nanbeige",
                                                  "zezir16",     "inkling2", "graniteswitch" };
    size_t n_rows = 0;
    for (const std::string & arch : gguf_test_files::tiny_arch_names()) {
        if (!rodiv_arch_supports_save(llm_arch_from_string(gguf_test_files::tiny_arch_row(arch).arch)) ||
            k_not_covered.count(arch)) {
            continue;
        }
        TinyModel   m = gguf_test_files::tiny_arch_row(arch);
        std::string saved, errors;
        ModelPtr    a = load_saved(m, &saved, &errors);
        if (!a || !errors.empty()) {
            ADD_FAILURE() << arch << ": " << errors;
            continue;
        }
        rodiv_test::RodivLogCapture log;
        ModelPtr                    b = load_whole(saved);
        if (!b) {
            ADD_FAILURE() << arch << ": " << log.text(DADE_LOG_LEVEL_ERROR);
            continue;
        }
        ++n_rows;

        // tensors: the same names, types, shapes and bytes
        ASSERT_EQ(b->tensor_map.size(), a->tensor_map.size()) << arch;
        for (const auto & [name, t] : a->tensor_map) {
            const dade_tensor * u = b->get_tensor(name.c_str());
            ASSERT_NE(u, nullptr) << arch << " " << name;
            EXPECT_EQ(u->type, t->type) << arch << " " << name;
            EXPECT_TRUE(tensor_bytes(u) == tensor_bytes(t)) << arch << " " << name;
        }
        const Rows want = logits(a.get());
        if (!want.empty()) {
            EXPECT_TRUE(logits(b.get()) == want) << arch << ": the logits";
        }

        // key order: the anchors appear in the fixed order
        const std::string        an   = b->arch_name();
        std::vector<std::string> keys;
        for (const std::string & l : reader("kv", saved)) {
            keys.push_back(field(l, 0));
        }
        size_t at = 0;
        for (std::string k : k_anchor_keys) {
            if (k.compare(0, 3, "%s.") == 0) {
                k = an + k.substr(2);
            }
            auto it = std::find(keys.begin() + at, keys.end(), k);
            EXPECT_NE(it, keys.end()) << arch << ": " << k << " missing or out of order";
            at = it == keys.end() ? at : size_t(it - keys.begin());
        }
        // tensor order: model-level tensors, then blk.0, blk.1, ...
        int  last_layer = -1;
        bool in_layers  = false;
        for (const std::string & l : reader("tensors", saved)) {
            const std::string name = field(l, 0);
            if (name.compare(0, 4, "blk.") == 0) {
                in_layers = true;
                const int il = std::stoi(name.substr(4));
                EXPECT_GE(il, last_layer) << arch << ": " << name << " after blk." << last_layer;
                last_layer = std::max(last_layer, il);
            } else if (name != "rope_freqs.weight") {
                EXPECT_FALSE(in_layers) << arch << ": " << name << " after the layers";
            }
        }
        // the reload saves to the same bytes
        const std::string again = dir + "/again.gguf";
        ASSERT_TRUE(rodiv_model_save_to_file(b.get(), again.c_str())) << arch;
        EXPECT_TRUE(file_bytes(again) == file_bytes(saved)) << arch << ": the second save differs";
    }
    EXPECT_GT(n_rows, 20u);
}

// The metadata rules on a loaded model whose values a case changes.
TEST_F(Saver, MetadataRules) {
    TinyModel m = gguf_test_files::tiny_arch_row("rodiv");
    m.n_layer   = 4;
    ModelPtr model = load(write(m));
    ASSERT_NE(model, nullptr);
    const std::string an = model->arch_name();

    auto saved_kv = [&](const char * what) {
        const std::string p = dir + "/kv.gguf";
        EXPECT_TRUE(rodiv_model_save_to_file(model.get(), p.c_str())) << what;
        return kv_map(p);
    };

    // a name, then none; BOS present as the vocabulary has it
    model->name = "tiny";
    auto kv     = saved_kv("named");
    EXPECT_EQ(kv["general.name"], "str 'tiny'");
    EXPECT_EQ(kv.count("tokenizer.dade.bos_token_id"), model->vocab.token_bos() != RODIV_TOKEN_NULL ? 1u : 0u);
    model->name = "";
    EXPECT_EQ(saved_kv("unnamed").count("general.name"), 0u);

    // the feed-forward width: one u32 while the layers agree, an array of
    // n_layer() when one differs
    EXPECT_EQ(saved_kv("same widths")[an + ".feed_forward_length"], "u32 128");
    model->hparams.n_ff_arr[2] = 96;
    EXPECT_EQ(saved_kv("one width differs")[an + ".feed_forward_length"], "arr (4, [128, 128, 96, 128])");
    model->hparams.n_ff_arr[2] = 128;

    // 0.25 is written as its inverse, 1 as 0
    model->hparams.rope_freq_scale_train = 0.25f;
    EXPECT_EQ(saved_kv("scale 0.25")[an + ".rope.scaling.factor"], "f32 4.0");
    model->hparams.rope_freq_scale_train = 1.0f;
    EXPECT_EQ(saved_kv("scale 1")[an + ".rope.scaling.factor"], "f32 0.0");

    // NextN blocks count in block_count but not in the per-layer arrays
    // (the model stands for one loaded with its NextN blocks)
    model->hparams.n_layer_nextn = 1;
    model->params.load_nextn     = true;
    model->hparams.n_ff_arr[0]   = 64;
    kv                           = saved_kv("a NextN block");
    EXPECT_EQ(kv[an + ".block_count"], "u32 4");
    EXPECT_EQ(kv[an + ".feed_forward_length"], "arr (4, [64, 128, 128])");
    model->hparams.n_layer_nextn = 0;
    model->params.load_nextn     = false;
    model->hparams.n_ff_arr[0]   = 128;

    // f32 per-layer values: equal ones collapse, a NaN keeps the array
    rodiv_model_saver saver(*model);
    saver.add_kv(LLM_KV_SWIGLU_CLAMP, std::vector<float>{ 0.5f, 0.5f, 0.5f, 0.5f }, true);
    saver.add_kv(LLM_KV_SWIGLU_CLAMP_EXP, std::vector<float>{ NAN, NAN, NAN, NAN }, true);
    saver.add_kv(LLM_KV_SWIGLU_CLAMP_SHEXP, std::vector<float>{ 1.0f, 1.0f, NAN, 1.0f }, true);
    saver.add_kv(LLM_KV_ATTN_RES_BLOCK_SIZE, std::vector<uint32_t>{}, false);
    gguf_context * g = saver.gguf_ctx();
    EXPECT_EQ(gguf_get_kv_type(g, gguf_find_key(g, (an + ".swiglu_clamp").c_str())), GGUF_TYPE_FLOAT32);
    EXPECT_EQ(gguf_get_arr_n(g, gguf_find_key(g, (an + ".swiglu_clamp_exp").c_str())), 4u);
    EXPECT_EQ(gguf_get_arr_n(g, gguf_find_key(g, (an + ".swiglu_clamp_shexp").c_str())), 4u);
    EXPECT_LT(gguf_find_key(g, (an + ".attn_res.block_size").c_str()), 0) << "zero values write nothing";
}

// A tied head (the output is the token table) and a rope table every layer
// points at are written once, and the file reloads; a second tensor of a
// name is refused, the shared rope names excepted.
TEST_F(Saver, TiedAndSharedTensorsOnceAndClashesRefused) {
    TinyModel m   = gguf_test_files::tiny_arch_row("rodiv");
    m.with_output = false;
    m.rope_freqs  = true;
    std::string saved, errors;
    ModelPtr    a = load_saved(m, &saved, &errors);
    ASSERT_NE(a, nullptr);
    std::map<std::string, int> count;
    for (const std::string & l : reader("tensors", saved)) {
        ++count[field(l, 0)];
    }
    EXPECT_EQ(count["token_embd.weight"], 1);
    EXPECT_EQ(count["rope_freqs.weight"], 1);
    ModelPtr b = load(saved);
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(logits(b.get()) == logits(a.get()));

    rodiv_model_saver saver(*a);
    saver.add_tensor(a->layers[0].wq);
    saver.add_tensor(a->get_tensor("rope_freqs.weight"));
    saver.add_tensor(a->get_tensor("rope_freqs.weight"));  // skipped
    try {
        saver.add_tensor(a->layers[0].wq);
        ADD_FAILURE() << "a second blk.0.attn_q.weight was taken";
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "the model holds two tensors named 'blk.0.attn_q.weight': a GGUF file cannot");
    }
}

// Refusals are a false result with the reason, and leave the target alone:
// an architecture without save support, a folder that does not exist, a
// null model.
TEST_F(Saver, RefusalsReturnFalseWithTheReason) {
    struct Case {
        std::string arch, path, error;
    };
    ModelPtr rodiv = load(write(gguf_test_files::tiny_arch_row("rodiv"), "r.gguf"));
    ASSERT_NE(rodiv, nullptr);
    ModelPtr gemma3n = load(write(gguf_test_files::tiny_arch_row("gemma3n"), "g.gguf"));
    ASSERT_NE(gemma3n, nullptr);
    const std::string target = dir + "/target.gguf";
    { std::ofstream(target) << "keep"; }

    rodiv_test::RodivLogCapture log;
    EXPECT_FALSE(rodiv_model_save_to_file(gemma3n.get(), target.c_str()));
    EXPECT_NE(log.text(DADE_LOG_LEVEL_ERROR).find("saving a model of architecture 'gemma3n' is not supported"),
              std::string::npos)
        << log.text(DADE_LOG_LEVEL_ERROR);
    EXPECT_EQ(file_bytes(target), "keep");
    EXPECT_FALSE(rodiv_model_save_to_file(rodiv.get(), (dir + "/no/such/folder/m.gguf").c_str()));
    EXPECT_NE(log.text(DADE_LOG_LEVEL_ERROR).find("failed to write"), std::string::npos);
    EXPECT_FALSE(rodiv_model_save_to_file(nullptr, target.c_str()));
    EXPECT_EQ(file_bytes(target), "keep");
    // a successful save replaces it, and no temporary is left beside it
    EXPECT_TRUE(rodiv_model_save_to_file(rodiv.get(), target.c_str()));
    EXPECT_NE(file_bytes(target), "keep");
    size_t n_files = 0;
    for (const std::string & l : lines(python_scripts::run_command("ls " + dir).out)) {
        n_files += l.find("target.gguf") != std::string::npos;
    }
    EXPECT_EQ(n_files, 1u);
}

// The kit rows whose files hold what the loaded model does not keep are
// refused at save time, naming the architecture, and write nothing.
TEST_F(Saver, RowsItCannotSaveFaithfullyAreRefused) {
    const std::string target = dir + "/target.gguf";
    for (const std::string & arch : { "hy_v4_flash", "qwen4exp", "deepseek41", "nanbeige", "zezir16",
                                      "inkling2", "graniteswitch" }) {
        const TinyModel m     = gguf_test_files::tiny_arch_row(arch);
        ModelPtr        model = load_whole(write(m, "orig.gguf"));
        ASSERT_NE(model, nullptr) << arch;
        rodiv_test::RodivLogCapture log;
        EXPECT_FALSE(rodiv_model_save_to_file(model.get(), target.c_str())) << arch;
        EXPECT_NE(log.text(DADE_LOG_LEVEL_ERROR)
                      .find("saving a model of architecture '" + std::string(m.arch) + "' is not supported: "),
                  std::string::npos)
            << log.text(DADE_LOG_LEVEL_ERROR);
        EXPECT_FALSE(std::ifstream(target).good()) << arch << ": nothing is written";
    }
}

// A model loaded as a stage, or without the NextN blocks its file has, would
// be saved as a file that declares blocks it does not hold: refused with
// the reason, the target left alone. The same files loaded whole save; a
// class that reads none of its NextN blocks (glm4) is saved as the trunk it
// is, which loads.
TEST_F(Saver, StagesAndModelsWithoutTheirNextNBlocksAreRefused) {
    TinyModel four = gguf_test_files::tiny_arch_row("rodiv");
    four.n_layer   = 4;
    const std::string whole  = write(four, "four.gguf");
    const std::string nextn  = write(gguf_test_files::tiny_arch_row("glm4"), "nextn.gguf");
    const std::string moe    = write(gguf_test_files::tiny_arch_row("glm4moe"), "moe.gguf");
    const std::string target = dir + "/target.gguf";
    struct Case {
        const char * what;
        ModelPtr     model;
        std::string  error;        // empty: it saves
        std::string  block_count;  // of the saved file
    };
    std::vector<Case> cases;
    cases.push_back({ "layers 1 to 3", load(whole, 1, 3, false, false),
                      "the model was loaded as a stage (layers 1 to 3 of 4, not the first stage, not the last stage), "
                      "not whole",
                      "" });
    cases.push_back({ "the first two layers", load(whole, 0, 2, true, false),
                      "the model was loaded as a stage (layers 0 to 2 of 4, not the last stage), not whole", "" });
    cases.push_back({ "the last stage from layer 2", load(whole, 2, 0, false, true),
                      "the model was loaded as a stage (layers 2 to 4 of 4, not the first stage), not whole", "" });
    cases.push_back({ "NextN blocks left out", load(nextn),
                      "the model was loaded without its 1 NextN blocks (load_nextn)", "" });
    cases.push_back({ "whole", load(whole), "", "u32 4" });
    cases.push_back({ "with its NextN block", load_whole(moe), "", "u32 4" });
    cases.push_back({ "a class that reads none of its NextN block, as its trunk", load_whole(nextn), "", "u32 2" });
    for (Case & c : cases) {
        ASSERT_NE(c.model, nullptr) << c.what;
        { std::ofstream(target) << "keep"; }
        rodiv_test::RodivLogCapture log;
        const bool                  ok = rodiv_model_save_to_file(c.model.get(), target.c_str());
        if (c.error.empty()) {
            EXPECT_TRUE(ok) << c.what << ": " << log.text(DADE_LOG_LEVEL_ERROR);
            EXPECT_NE(load_whole(target), nullptr) << c.what << ": " << log.text(DADE_LOG_LEVEL_ERROR);
            EXPECT_EQ(kv_map(target)[c.model->arch_name() + ".block_count"], c.block_count) << c.what;
            continue;
        }
        EXPECT_FALSE(ok) << c.what;
        EXPECT_EQ(log.text(DADE_LOG_LEVEL_ERROR), "rodiv_model_save_to_file: cannot save the model to '" + target +
                                                      "': " + c.error + "\n")
            << c.what;
        EXPECT_EQ(file_bytes(target), "keep") << c.what;
    }
}

} // namespace test_rodiv_saver
