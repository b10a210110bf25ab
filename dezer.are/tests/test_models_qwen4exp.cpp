// What the Qwen4exp class reads and refuses, and its PLE part files: the
// keys table (one row per refusal, with the values the message names), the
// stage's tensors, the mount checks (scales, shapes, agreement, truncated
// and non-regular files, coverage of the head ranges), the row gather across
// parts, the E4M3 decoding by known values, IQ4_NL parts against the
// quantiser, the registry going with the model, and the n-gram hash
// against a plain loop written here from the rules.
#include "models/qwen4exp-ple.h"
#include "models/qwen4exp.h"
#include "rodiv-model.h"
#include "rodiv_test_util.h"
#include "tiny_model.h"

#include "gguf.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_models_qwen4exp {

using gguf_test_files::GgufBuilder;
using gguf_test_files::TensorSpec;
using gguf_test_files::TinyModel;

namespace {

struct Qwen4exp : rodiv_test::TinyModelRun {};

const rodiv_model_qwen4exp * q4(const rodiv_model * m) { return dynamic_cast<const rodiv_model_qwen4exp *>(m); }

void set_u64s(GgufBuilder & b, const std::string & key, std::vector<uint64_t> v) {
    b.set_arr(key, GGUF_TYPE_UINT64, v.data(), v.size());
}

void set_u32s(GgufBuilder & b, const std::string & key, std::vector<uint32_t> v) {
    b.set_arr(key, GGUF_TYPE_UINT32, v.data(), v.size());
}

// A part file of rows x width: E4M3 bytes with the scale (written as type
// scale_type), or IQ4_NL blocks of values.
struct Part {
    dade_type            type       = DADE_TYPE_I8;
    int64_t              width      = 16;
    int64_t              rows       = 4;
    float                scale      = 0.5f;
    gguf_type            scale_type = GGUF_TYPE_FLOAT32;
    bool                 no_scale   = false;
    std::vector<uint8_t> bytes;  // empty: byte j of row r is (r * 7 + j) % 120
};

bool write_part(const std::string & path, const Part & p) {
    GgufBuilder b;
    b.set_str("general.architecture", "qwen4exp");
    if (p.type == DADE_TYPE_I8 && !p.no_scale) {
        if (p.scale_type == GGUF_TYPE_FLOAT64) {
            gguf_set_val_f64(b.kv(), "qwen4exp.ple_e4m3_scale", double(p.scale));
        } else {
            b.set_f32("qwen4exp.ple_e4m3_scale", p.scale);
        }
    }
    TensorSpec t{ "per_layer_token_embd.weight", p.type, { p.width, p.rows } };
    t.bytes = p.bytes;
    if (t.bytes.empty() && p.type == DADE_TYPE_I8) {
        for (int64_t r = 0; r < p.rows; ++r) {
            for (int64_t j = 0; j < p.width; ++j) {
                t.bytes.push_back(uint8_t((r * 7 + j) % 120));
            }
        }
    }
    b.add_tensor(t);
    return b.write(path);
}

// A qwen4exp model object without weights whose PLE has one head of rows
// rows of width W, for the mount alone.
std::unique_ptr<rodiv_model_qwen4exp> bare_model(uint32_t rows, uint32_t width = 16) {
    auto m          = std::make_unique<rodiv_model_qwen4exp>(rodiv_model_default_params());
    m->arch         = LLM_ARCH_QWEN4EXP;
    m->ple.n_head   = 1;
    m->ple.width    = width;
    m->ple.offsets  = { 0 };
    m->ple.sizes    = { rows };
    return m;
}

int mount(const rodiv_model * m, const std::vector<std::string> & paths) {
    std::vector<const char *> c;
    for (const std::string & p : paths) {
        c.push_back(p.c_str());
    }
    return rodiv_qwen4exp_set_ple_paths(m, c.data(), int(c.size()));
}

} // namespace

// One row per refusal of the keys: the kit's row with one key changed.
TEST_F(Qwen4exp, KeysAreCheckedWithTheirValues) {
    const std::string a = "qwen4exp.";
    struct Case {
        const char *                       name;
        std::function<void(GgufBuilder &)> kv;
        std::string                        error;  // "" loads
        bool                               table = true;  // the in-model PLE table (of the kit's row width)
    };
    // N 2 with 64 heads of 19 rows, each row 2 values wide (64 x 2 = n_embd)
    std::vector<uint64_t> offsets64, sizes64(64, 19);
    for (uint64_t h = 0; h < 64; ++h) {
        offsets64.push_back(19 * h);
    }
    const std::vector<uint32_t> plain(9, 0);
    const Case                  cases[] = {
        { "one stream", [&](GgufBuilder & b) { b.set_u32(a + "hyper_connection.count", 1); },
          "qwen4exp.hyper_connection.count must be greater than one, got 1" },
        { "ratios 0 8 0 8, budget 2048",
          [&](GgufBuilder & b) {
              set_u32s(b, a + "attention.compress_ratios", { 0, 8, 0, 8, 0, 0, 0, 0, 0 });
              b.set_u32(a + "attention.indexer.top_k", 2048);
          },
          "" },
        { "ratios 8 then 16", [&](GgufBuilder & b) { set_u32s(b, a + "attention.compress_ratios", { 0, 0, 0, 8, 0, 0, 0, 16, 8 }); },
          "QSA layers must share one compress ratio, got 8 and 16" },
        { "ratio 8, budget 100", [&](GgufBuilder & b) { b.set_u32(a + "attention.indexer.top_k", 100); },
          "QSA needs a compress ratio above 1 that divides the budget, got 8 and 100" },
        { "ratio 1", [&](GgufBuilder & b) { set_u32s(b, a + "attention.compress_ratios", { 0, 0, 0, 1, 0, 0, 0, 1, 1 }); },
          "QSA needs a compress ratio above 1 that divides the budget, got 1 and 64" },
        { "two PLE layers", [&](GgufBuilder & b) { set_u32s(b, a + "ple.layers", { 1, 2 }); },
          "qwen4exp.ple.layers lists 2 layers, but only one PLE layer is supported" },
        { "PLE on an attention layer", [&](GgufBuilder & b) { set_u32s(b, a + "ple.layers", { 3 }); },
          "PLE layer 3 is not a linear attention layer" },
        { "PLE layer out of range", [&](GgufBuilder & b) { set_u32s(b, a + "ple.layers", { 9 }); },
          "PLE layer 9 is out of range" },
        { "N 9", [&](GgufBuilder & b) { b.set_u32(a + "ple.ngram_size", 9); }, "PLE n-gram size 9 is out of range" },
        { "65 heads per n-gram",
          [&](GgufBuilder & b) {
              b.set_u32(a + "ple.ngram_size", 2);
              b.set_u32(a + "ple.heads_per_ngram", 65);
          },
          "PLE head count 65 is out of range" },
        { "64 heads per n-gram",
          [&](GgufBuilder & b) {
              b.set_u32(a + "ple.ngram_size", 2);
              b.set_u32(a + "ple.heads_per_ngram", 64);
              b.set_u32(a + "embedding_length_per_layer_input", 2);
              set_u64s(b, a + "ple.head_offsets", offsets64);
              set_u64s(b, a + "ple.head_vocab_sizes", sizes64);
          },
          "", false },
        { "a head range past int32",
          [&](GgufBuilder & b) { set_u64s(b, a + "ple.head_offsets", { 2147483000ull, 40, 80, 120 }); set_u64s(b, a + "ple.head_vocab_sizes", { 1000, 19, 19, 19 }); },
          "PLE head 0 range does not fit the int32 row index" },
        { "too few offsets", [&](GgufBuilder & b) { set_u64s(b, a + "ple.head_offsets", { 0, 19 }); },
          "qwen4exp.ple.head_offsets has 2 entries, but at least 4 are required" },
        { "a signed latent group count", [&](GgufBuilder & b) { b.set_i32(a + "expert_latent_groups", 2); },
          "qwen4exp.expert_latent_length is set but qwen4exp.expert_latent_groups is missing or zero; a latent MoE "
          "needs both" },
        { "heads x width is not n_embd", [&](GgufBuilder & b) { b.set_u32(a + "embedding_length_per_layer_input", 16); },
          "PLE heads x row width (4 x 16) must equal the embedding length 128" },
        { "no pool rank", [&](GgufBuilder & b) { b.set_u32(a + "hyper_connection.low_rank", 0); },
          "qwen4exp.hyper_connection.low_rank must be greater than zero, got 0" },
    };
    for (const Case & c : cases) {
        TinyModel m    = gguf_test_files::tiny_arch_row("qwen4exp");
        m.extra_kv     = c.kv;
        m.engram_table = c.table;
        std::string     errors;
        const rodiv_test::ModelPtr model = load_logged(m, std::string(c.name) + ".gguf", &errors, true);
        if (c.error.empty()) {
            ASSERT_NE(model, nullptr) << c.name << ": " << errors;
            EXPECT_EQ(q4(model.get())->kpool, 8u) << c.name;
            if (!c.table) {
                EXPECT_EQ(q4(model.get())->ple.n_head, 64u) << c.name;
            }
        } else {
            EXPECT_EQ(model, nullptr) << c.name;
            EXPECT_NE(errors.find(c.error), std::string::npos) << c.name << ": " << errors;
        }
    }
}

// 48 main blocks (attention every fourth, NextN block after) make "A3B";
// the kit's 8 the unknown type.
TEST_F(Qwen4exp, ModelTypeByBlockCount) {
    for (int n : { 8, 48 }) {
        TinyModel m = gguf_test_files::tiny_arch_row("qwen4exp");
        m.engram_layers.clear();
        m.n_layer = n;
        m.n_embd  = 64;
        std::string           errors;
        rodiv_test::ModelPtr  model = load_logged(m, "blocks-" + std::to_string(n) + ".gguf", &errors, true);
        ASSERT_NE(model, nullptr) << errors;
        char desc[128];
        rodiv_model_desc(model.get(), desc, sizeof(desc));
        EXPECT_EQ(std::string(desc).find("A3B") != std::string::npos, n == 48) << desc;
        EXPECT_FALSE(model->hparams.is_recr(uint32_t(n - 1))) << n;
        EXPECT_TRUE(model->hparams.is_recr(uint32_t(n - 2))) << n;
        EXPECT_FALSE(model->hparams.is_recr(uint32_t(n))) << "the NextN block";
    }
}

// The latent experts apply no LoRA adapter: with one loaded the graph is
// not built and the decode fails, without the adapter it runs.
TEST_F(Qwen4exp, LoraWithLatentExpertsFailsTheGraph) {
    const TinyModel   m    = gguf_test_files::tiny_arch_row("qwen4exp");
    const std::string path = write(m, "q4x.gguf");
    gguf_test_files::TinyLora lora;
    lora.targets            = { "ffn_gate_shexp" };
    lora.arch               = "qwen4exp";
    const std::string lpath = dir + "/lora.gguf";
    ASSERT_TRUE(gguf_test_files::write_tiny_lora(lpath, m, lora));
    rodiv_test::ModelPtr model = load(path);
    ASSERT_NE(model, nullptr);
    rodiv_adapter_lora * a = rodiv_adapter_lora_init(model.get(), lpath.c_str());
    ASSERT_NE(a, nullptr);
    rodiv_test::CtxPtr plain(rodiv_init_from_model(model.get(), rodiv_test::stage_ctx_params()));
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(rodiv_test::decode_prompt(plain.get(), { 1, 5, 9 }), 0);
    rodiv_test::CtxPtr ctx(rodiv_init_from_model(model.get(), rodiv_test::stage_ctx_params()));
    ASSERT_NE(ctx, nullptr);
    float scale = 1.0f;
    ASSERT_EQ(rodiv_set_adapters_lora(ctx.get(), &a, 1, &scale), 0);
    EXPECT_NE(rodiv_test::decode_prompt(ctx.get(), { 1, 5, 9 }), 0);
}

// The PLE tensors go with the first stage: a middle stage holding the PLE
// block loads none of the six, the first stage of the same split (ending
// before the block) loads them all, and the whole model its table.
TEST_F(Qwen4exp, StagesLoadThePleTensorsOnTheFirstStageOnly) {
    const std::string path = write(gguf_test_files::tiny_arch_row("qwen4exp"), "q4x.gguf");
    auto              has  = [](const rodiv_model * m, int il) {
        const rodiv_qwen4exp_layer & q = q4(m)->q4_layers[size_t(il)];
        return int(q.ple_key != nullptr) + int(q.ple_value != nullptr) + int(q.ple_norm_key != nullptr) +
               int(q.ple_norm_query != nullptr) + int(q.ple_norm_conv != nullptr) + int(q.ple_conv1d != nullptr);
    };
    rodiv_test::ModelPtr first  = load(path, 0, 1, true, false);
    rodiv_test::ModelPtr middle = load(path, 1, 4, false, false);
    rodiv_test::ModelPtr whole  = load(path);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(middle, nullptr);
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(has(first.get(), 1), 6);
    EXPECT_EQ(has(middle.get(), 1), 0);
    EXPECT_EQ(has(whole.get(), 1), 6);
    EXPECT_EQ(first->per_layer_tok_embd, nullptr);
    EXPECT_NE(whole->per_layer_tok_embd, nullptr);
    EXPECT_FLOAT_EQ(whole->ple_scale, 0.5f);
    // the first stage needs rows it has no table for; the middle one never does
    EXPECT_TRUE(rodiv_qwen4exp_ple_unsourced(first.get()));
    EXPECT_FALSE(rodiv_qwen4exp_ple_unsourced(middle.get()));
    EXPECT_FALSE(rodiv_qwen4exp_ple_unsourced(whole.get()));
    EXPECT_EQ(rodiv_qwen4exp_latent_group_error(whole.get()), nullptr);
    EXPECT_EQ(rodiv_model_n_embd_out(middle.get()), 2 * 128);
}

// One row per mount refusal; a failed mount leaves no table.
TEST_F(Qwen4exp, MountRefusalsNameThePart) {
    auto model = bare_model(8);
    struct Case {
        const char *       name;
        std::vector<Part>  parts;
        std::string        error;  // then the path of the last part
        bool               path = true;
    };
    Part iq4;
    iq4.type  = DADE_TYPE_IQ4_NL;
    iq4.width = 32;
    iq4.bytes.assign(size_t(4 * 18), 0);
    Part p05, p025;
    p025.scale = 0.25f;
    Part f64;
    f64.scale_type = GGUF_TYPE_FLOAT64;
    Part none;
    none.no_scale = true;
    auto scaled   = [](float s) {
        Part p;
        p.scale = s;
        return p;
    };
    const Case cases[] = {
        { "scales 0.5 then 0.25", { p05, p025 }, "PLE parts disagree on the row format or the E4M3 scale: " },
        { "E4M3 then IQ4_NL", { p05, iq4 }, "PLE parts disagree on the row format or the E4M3 scale: " },
        { "a 64-bit scale", { f64 }, "PLE part is E4M3 (I8) and has no f32 qwen4exp.ple_e4m3_scale: " },
        { "no scale", { none }, "PLE part is E4M3 (I8) and has no f32 qwen4exp.ple_e4m3_scale: " },
        { "scale 0", { scaled(0.0f) }, "PLE part has a bad qwen4exp.ple_e4m3_scale: " },
        { "scale -1", { scaled(-1.0f) }, "PLE part has a bad qwen4exp.ple_e4m3_scale: " },
        { "scale inf", { scaled(INFINITY) }, "PLE part has a bad qwen4exp.ple_e4m3_scale: " },
        { "too few rows", { p05 },
          "PLE parts hold 4 rows of width 16; this model's 1 heads need 8 rows of width 16", false },
    };
    for (const Case & c : cases) {
        std::vector<std::string> paths;
        for (size_t i = 0; i < c.parts.size(); ++i) {
            paths.push_back(dir + "/" + std::to_string(i) + "-" + c.name + ".gguf");
            ASSERT_TRUE(write_part(paths.back(), c.parts[i])) << c.name;
        }
        EXPECT_EQ(mount(model.get(), paths), -1) << c.name;
        EXPECT_EQ(std::string(rodiv_qwen4exp_ple_error()), c.error + (c.path ? paths.back() : "")) << c.name;
        EXPECT_FALSE(qwen4exp_ple_mounted(model.get())) << c.name;
    }
    // a part whose rows run past the end of its file, and a FIFO, fail at mount
    Part big;
    big.rows = 16;
    const std::string cut = dir + "/cut.gguf";
    ASSERT_TRUE(write_part(cut, big));
    struct stat sb;
    ASSERT_EQ(stat(cut.c_str(), &sb), 0);
    ASSERT_EQ(truncate(cut.c_str(), sb.st_size - 5), 0);
    EXPECT_EQ(mount(model.get(), { cut }), -1);
    EXPECT_EQ(std::string(rodiv_qwen4exp_ple_error()), "PLE part is shorter than its rows: " + cut);
    const std::string fifo = dir + "/fifo.gguf";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(mount(model.get(), { fifo }), -1);
    EXPECT_EQ(std::string(rodiv_qwen4exp_ple_error()), "PLE part is not a regular file: " + fifo);
    EXPECT_EQ(mount(model.get(), { "" }), -1);
    EXPECT_STREQ(rodiv_qwen4exp_ple_error(), "PLE path is empty");
    EXPECT_EQ(rodiv_qwen4exp_set_ple_paths(nullptr, nullptr, 1), -1);
    EXPECT_STREQ(rodiv_qwen4exp_ple_error(), "PLE paths are missing");
}

// Parts of 1,000 and 2,000 rows are global rows 0..2,999: row 1,000 is the
// second file's row 0; row 3,000 is outside; zero paths clear the table.
TEST_F(Qwen4exp, GatherReadsAcrossParts) {
    auto model = bare_model(3000);
    Part a, b;
    a.rows  = 1000;
    b.rows  = 2000;
    b.bytes.assign(size_t(2000 * 16), 0x38);  // every value 1.0 before the scale
    const std::string pa = dir + "/a.gguf", pb = dir + "/b.gguf";
    ASSERT_TRUE(write_part(pa, a));
    ASSERT_TRUE(write_part(pb, b));
    ASSERT_EQ(mount(model.get(), { pa, pb }), 0) << rodiv_qwen4exp_ple_error();
    EXPECT_STREQ(rodiv_qwen4exp_ple_error(), "");
    const int32_t      idx[] = { 999, 1000, 2999, 3 };
    std::vector<float> out(4 * 16);
    qwen4exp_ple_gather(model.get(), idx, 4, out.data());
    for (int j = 0; j < 16; ++j) {
        EXPECT_EQ(out[size_t(j)], qwen4exp_e4m3_value(uint8_t((999 * 7 + j) % 120)) * 0.5f) << j;
        EXPECT_EQ(out[size_t(16 + j)], 0.5f) << j;
        EXPECT_EQ(out[size_t(32 + j)], 0.5f) << j;
        EXPECT_EQ(out[size_t(48 + j)], qwen4exp_e4m3_value(uint8_t((3 * 7 + j) % 120)) * 0.5f) << j;
    }
    EXPECT_GE(rodiv_qwen4exp_ple_gather_ms(model.get()), 0.0);
    const int32_t past[] = { 3000 };
    try {
        qwen4exp_ple_gather(model.get(), past, 1, out.data());
        ADD_FAILURE() << "row 3000 was read";
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "PLE row is outside the mounted parts");
    }
    EXPECT_EQ(rodiv_qwen4exp_set_ple_paths(model.get(), nullptr, 0), 0);
    EXPECT_FALSE(qwen4exp_ple_mounted(model.get()));
    EXPECT_EQ(rodiv_qwen4exp_ple_gather_ms(model.get()), 0.0);
    // the table goes with the model: a later model at the address starts clean
    ASSERT_EQ(mount(model.get(), { pa, pb }), 0);
    const rodiv_model * at = model.get();
    model.reset();
    EXPECT_FALSE(qwen4exp_ple_mounted(at));
}

// E4M3 by known values, and IQ4_NL parts equal the quantiser's rows.
TEST_F(Qwen4exp, RowsDecodeAsTheFormatsSay) {
    EXPECT_EQ(qwen4exp_e4m3_value(0x7F), 0.0f);
    EXPECT_EQ(qwen4exp_e4m3_value(0xFF), 0.0f);
    EXPECT_TRUE(std::signbit(qwen4exp_e4m3_value(0xFF)));
    EXPECT_EQ(qwen4exp_e4m3_value(0x38), 1.0f);
    EXPECT_EQ(qwen4exp_e4m3_value(0x01), std::ldexp(1.0f, -9));
    EXPECT_EQ(qwen4exp_e4m3_value(0x7E), 448.0f);
    EXPECT_EQ(qwen4exp_e4m3_value(0xB8), -1.0f);

    const int64_t      W = 64, R = 3;
    std::vector<float> vals(size_t(W * R));
    for (size_t i = 0; i < vals.size(); ++i) {
        vals[i] = std::sin(float(i) * 0.37f) * 1.5f;
    }
    Part p;
    p.type  = DADE_TYPE_IQ4_NL;
    p.width = W;
    p.rows  = R;
    p.bytes.resize(size_t(R * W / 32 * 18));
    dade_quantize_chunk(DADE_TYPE_IQ4_NL, vals.data(), p.bytes.data(), 0, R, W, nullptr);
    std::vector<float> want(vals.size());
    dade_get_type_traits(DADE_TYPE_IQ4_NL)->to_float(p.bytes.data(), want.data(), W * R);
    const std::string path = dir + "/iq4.gguf";
    ASSERT_TRUE(write_part(path, p));
    auto model = bare_model(uint32_t(R), uint32_t(W));
    ASSERT_EQ(mount(model.get(), { path }), 0) << rodiv_qwen4exp_ple_error();
    const int32_t      idx[] = { 2, 0, 1 };
    std::vector<float> out(size_t(3 * W));
    qwen4exp_ple_gather(model.get(), idx, 3, out.data());
    for (int64_t k = 0; k < 3; ++k) {
        for (int64_t j = 0; j < W; ++j) {
            EXPECT_EQ(out[size_t(k * W + j)], want[size_t(idx[k] * W + j)]) << k << " " << j;
        }
    }
    rodiv_qwen4exp_clear_ple(model.get());
}

// The n-gram rows against a plain loop of the rules: the window walks back
// from the current token, an unknown or end-of-sequence token ends it (its
// slot and every older one read as end-of-sequence), the current token
// stays whatever it is, and each order's hash serves all its heads.
TEST_F(Qwen4exp, HashFollowsTheWindowRules) {
    rodiv_qwen4exp_ple p;
    p.n_gram      = 4;
    p.per_gram    = 2;
    p.n_head      = 6;
    p.eos_token   = 2;
    p.multipliers = { 0x9E3779B97F4A7C15ull, 0xC2B2AE3D27D4EB4Full, 0x165667B19E3779F9ull, 0xFFFFFFFFFFFFFFC5ull };
    p.offsets     = { 0, 11, 24, 31, 50, 57 };
    p.sizes       = { 11, 13, 7, 19, 7, 23 };
    auto reference = [&](std::vector<uint64_t> w) {  // w: current, then back
        std::vector<int32_t> rows;
        for (uint32_t n = 2; n <= 4; ++n) {
            uint64_t h = 0;
            for (uint32_t m = 0; m < n; ++m) {
                h ^= w[m] * p.multipliers[m];
            }
            for (uint32_t j = 0; j < 2; ++j) {
                const uint32_t k = (n - 2) * 2 + j;
                rows.push_back(int32_t(h % p.sizes[k] + p.offsets[k]));
            }
        }
        return rows;
    };
    struct Case {
        const char *          name;
        int32_t               cur;
        std::vector<int32_t>  prev;  // oldest first
        std::vector<uint64_t> window;
    };
    const Case cases[] = {
        { "position 0", 7, { -1, -1, -1 }, { 7, 2, 2, 2 } },
        { "a full window", 7, { 30, 11, 5 }, { 7, 5, 11, 30 } },
        { "nothing before an end of sequence", 7, { 9, 2, 5 }, { 7, 5, 2, 2 } },
        { "the current token kept", 2, { 9, 4, 5 }, { 2, 5, 4, 9 } },
        { "an unknown predecessor", 7, { 9, -1, 5 }, { 7, 5, 2, 2 } },
        { "a large id wraps the products", 31, { 29, 30, 28 }, { 31, 28, 30, 29 } },
    };
    for (const Case & c : cases) {
        std::vector<int32_t> rows(6);
        qwen4exp_ple_hash(p, c.cur, c.prev.data(), rows.data());
        EXPECT_EQ(rows, reference(c.window)) << c.name;
        for (int k = 0; k < 6; ++k) {
            EXPECT_GE(rows[size_t(k)], int32_t(p.offsets[size_t(k)])) << c.name;
            EXPECT_LT(rows[size_t(k)], int32_t(p.offsets[size_t(k)] + p.sizes[size_t(k)])) << c.name;
        }
    }
}

} // namespace test_models_qwen4exp
