// The architecture conformance table: every row of the tiny-model kit
// (tests/support/tiny_model.h) written at test time and run through the
// inference context against the independent numpy pass of
// tests/reference/lm_forward.py. Decoder rows: a 7-token prompt then 5
// single-token steps give the reference's logits within 1e-4 of each row's
// largest magnitude, with an F32 and with an F16 cache; prompt and steps
// equal one pass; two sequences in one batch equal separate runs; the whole
// range without the head gives the normed rows. Encoder rows compare hidden
// rows and pooled rows, without steps.
#include "models/bert.h"
#include "dade-backend.h"
#include "rodiv-context.h"
#include "rodiv-model.h"
#include "rodiv_reference.h"
#include "rodiv_test_util.h"
#include "test_gguf_util.h"
#include "gguf.h"
#include "tiny_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace test_models_conformance {

using gguf_test_files::RodivReference;
using gguf_test_files::TinyModel;

namespace {

using ctx_ptr = rodiv_test::CtxPtr;
using rodiv_test::expect_rows_near;
using model_ptr = rodiv_test::ModelPtr;
using rodiv_test::one_pass;
using rodiv_test::RowKind;
using rodiv_test::Rows;
using rodiv_test::run_calls;

const std::vector<std::vector<int>> k_calls = { { 1, 5, 9, 13, 17, 21, 25 }, { 3 }, { 7 }, { 11 }, { 2 }, { 30 } };


// rows whose every call is one bidirectional batch without a cache (LLaDA's
// logits are checked in test_models_attn_decoders)
bool is_encoder(const std::string & arch) {
    if (arch == "gemma-embedding2") {
        return true;
    }
    return arch == "gemma-embedding" || arch == "bert" || arch == "neo-bert" || arch == "nomic-bert" ||
           arch == "nomic-bert-moe" || arch == "jina-bert-v2" || arch == "jina-bert-v3" || arch == "modern-bert" ||
           arch == "llada" || arch == "llada-moe" || arch == "kokoro" || arch == "lfm3-noncausal" ||
           gguf_test_files::tiny_special_row_is_batch(arch) || gguf_test_files::tiny_periphery_row_is_batch(arch);
}
// classes that load and run only a stage's layers
bool is_staged(const std::string & arch) {
    return arch == "rodiv" || arch == "qwen2" || arch == "qwen3" || arch == "qwen35" || arch == "qwen35moe" ||
           arch == "hy_v4" || arch == "hy_v4_flash" || arch == "qwen4exp" || arch == "nemotron_h" || arch == "nemotron_h_moe" ||
           arch == "nanbeige" || arch == "inkling2" || arch == "inkling2_loop";
}

rodiv_context_params params(dade_type kv = DADE_TYPE_F32, uint32_t n_seq_max = 1, bool embd = false,
                            int32_t pooling = -1) {
    rodiv_context_params p = rodiv_test::tiny_ctx_params(512, kv, n_seq_max);
    p.embeddings           = embd;
    p.pooling_type         = pooling;
    return p;
}

struct Conformance : rodiv_test::TinyModelRun {};

// The f16 cache's tolerance against numpy: 1e-4 of a row's scale, but the
// inkling2 rows' later logits move by up to a few 1e-4 when one cached key
// or value rounds to the f16 step beside numpy's (its f32 value a few units
// off the f64 one, beyond the ties the reference settles); their f32 caches
// stay within 1e-4 (in practice 3e-6).
double f16_cache_tol(const std::string & arch) {
    return arch == "inkling2" || arch == "inkling2_loop" ? 5e-4 : 1e-4;
}



std::vector<std::string> decoder_rows() {
    std::vector<std::string> out;
    for (const std::string & a : gguf_test_files::tiny_arch_names()) {
        if (!is_encoder(a)) {
            out.push_back(a);
        }
    }
    return out;
}

TEST_F(Conformance, DecoderLogitsMatchTheNumpyPass) {
    for (const std::string & arch : decoder_rows()) {
        const std::string path  = write(gguf_test_files::tiny_arch_row(arch));
        model_ptr         model = load(path);
        ASSERT_NE(model, nullptr) << arch;
        expect_numpy_each_cache(model.get(), path, k_calls, [](dade_type kv) { return params(kv); }, arch,
                                f16_cache_tol(arch));
        // window layers over a cache of the window's size
        rodiv_context_params small = params();
        small.swa_full             = false;
        ctx_ptr ctx(rodiv_init_from_model(model.get(), small));
        ASSERT_NE(ctx, nullptr) << arch;
        const Rows     got = run_calls(ctx.get(), k_calls);
        RodivReference ref;
        ref.model   = path;
        ref.calls   = k_calls;
        ref.q8_ties = got;
        expect_rows_near(got, reference(ref), 1e-4, arch + ", window-sized cache");
    }
}

// Every row of the kit in its F16 and Q8_0 forms loads and decodes; F16
// weights stay near the numpy pass over the same f16 values (the runtime
// also rounds the activations entering each product to f16, hence the
// looser bound), Q8_0 rows are finite (and checked closely below).
TEST_F(Conformance, WeightTypesOfEveryRow) {
    for (const std::string & arch : gguf_test_files::tiny_arch_names()) {
        for (dade_type type : { DADE_TYPE_F16, DADE_TYPE_Q8_0 }) {
            TinyModel m = gguf_test_files::tiny_arch_row(arch);
            m.type      = type;
            const std::string what  = arch + " " + dade_type_name(type);
            // a row whose matrices hold no whole blocks of the type (dots3note's
            // 8-wide latent keys in Q8_0) cannot be written in it
            if (type != DADE_TYPE_F16 && !gguf_test_files::tiny_model_size_error(m).empty()) {
                continue;
            }
            const std::string path  = write(m, arch + "-" + dade_type_name(type) + ".gguf");
            model_ptr         model = load(path);
            ASSERT_NE(model, nullptr) << what;
            const bool enc = is_encoder(arch);
            ctx_ptr    ctx(rodiv_init_from_model(model.get(), params(DADE_TYPE_F32, 1, enc, enc ? 0 : -1)));
            ASSERT_NE(ctx, nullptr) << what;
            const Rows got = run_calls(ctx.get(), { k_calls[0] }, 0, enc ? RowKind::embd : RowKind::logits);
            ASSERT_EQ(got.size(), k_calls[0].size()) << what;
            for (const auto & r : got) {
                for (float x : r) {
                    ASSERT_TRUE(std::isfinite(x)) << what;
                }
            }
            if (type == DADE_TYPE_F16) {
                RodivReference ref;
                ref.model = path;
                ref.calls = { k_calls[0] };
                ref.head  = !enc;
                ref.norm  = enc;
                expect_rows_near(got, reference(ref), 2e-2, what);
            }
        }
    }
}

// The largest difference of any row, relative to that row's largest
// reference magnitude (entries forced to the most negative finite value in
// both, as Chameleon's image logits, left out).
double worst_row_error(const Rows & got, const Rows & want) {
    if (got.size() != want.size()) {
        return INFINITY;
    }
    double worst = 0;
    for (size_t r = 0; r < want.size(); ++r) {
        double scale = 1e-6, d = 0;
        for (size_t i = 0; i < want[r].size() && i < got[r].size(); ++i) {
            if (want[r][i] == -FLT_MAX && got[r][i] == -FLT_MAX) {
                continue;
            }
            scale = std::max(scale, std::fabs(double(want[r][i])));
            d     = std::max(d, std::fabs(double(got[r][i]) - double(want[r][i])));
        }
        worst = std::max(worst, d / scale);
    }
    return worst;
}

// A copy of a file with the scale of one Q8_0 block doubled, in the first
// of the tensors that the file has.
std::string with_block_scale_doubled(const std::string & path, const std::vector<const char *> & tensors,
                                     int64_t block) {
    gguf_init_params gp{};
    gp.no_alloc      = true;
    gguf_context * g = gguf_init_from_file(path.c_str(), gp);
    EXPECT_NE(g, nullptr) << path;
    int64_t id = -1;
    for (const char * t : tensors) {
        if (g && id < 0) {
            id = gguf_find_tensor(g, t);
        }
    }
    EXPECT_GE(id, 0) << path;
    const size_t at = g && id >= 0 ? gguf_get_data_offset(g) + gguf_get_tensor_offset(g, id) + size_t(block) * 34 : 0;
    gguf_free(g);
    std::string bytes = gguf_test_files::file_bytes(path);
    EXPECT_GE(bytes.size(), at + 2) << path;
    if (bytes.size() < at + 2) {
        return path;
    }
    uint16_t h;
    std::memcpy(&h, &bytes[at], 2);
    h = uint16_t(h + 0x0400);  // one more in the f16 exponent: twice the scale
    std::memcpy(&bytes[at], &h, 2);
    const std::string out = path + ".wrong-block.gguf";
    std::ofstream(out, std::ios::binary) << bytes;
    return out;
}

// Q8_0 rows against the numpy pass, which dequantises Q8_0 from the format
// (an f16 scale, then 32 signed bytes per block) and quantises each row
// entering a Q8_0 product to Q8_0 as the CPU product does: what is left is
// the f32 order of the sums, about 2e-7 of a row's largest magnitude. A row
// value within a hair of a rounding tie may quantise to the neighbouring
// step in f32 and in f64, which moves a row by 1e-3 or more, and so may a
// block's scale within a hair of a midpoint of two f16 values (GLM-5-next's
// row met one at its twelfth token); the reference settles which side each
// such tie fell on against the runtime's rows. One
// block of 32 weights of the first layer's output projection with a doubled
// scale moves the rows by 5e-3 (BERT) to 0.18: the reference of such a copy
// must be refused, so the bound catches a wrong block.
TEST_F(Conformance, Q8_0RowsMatchTheNumpyPass) {
    constexpr double tol = 1e-4;
    for (const std::string & arch : gguf_test_files::tiny_arch_names()) {
        TinyModel m = gguf_test_files::tiny_arch_row(arch);
        m.type      = DADE_TYPE_Q8_0;
        const std::string path  = write(m, arch + "-q8_0.gguf");
        model_ptr         model = load(path);
        ASSERT_NE(model, nullptr) << arch;
        const bool enc = is_encoder(arch);
        ctx_ptr    ctx(rodiv_init_from_model(model.get(), params(DADE_TYPE_F32, 1, enc, enc ? 0 : -1)));
        ASSERT_NE(ctx, nullptr) << arch;
        const std::vector<std::vector<int>> calls = enc ? std::vector<std::vector<int>>{ k_calls[0] } : k_calls;
        const Rows                          got   = run_calls(ctx.get(), calls, 0, enc ? RowKind::embd : RowKind::logits);
        RodivReference                      ref;
        ref.model = path;
        ref.calls = calls;
        ref.head    = !enc;
        ref.norm    = enc;
        ref.q8_ties = got;
        expect_rows_near(got, reference(ref), tol, arch + " q8_0");

        // (ties left unsettled: they move the rows by less than the block)
        ref.q8_ties.clear();
        ref.model = with_block_scale_doubled(
            path,
            { "blk.0.attn_output.weight", "blk.0.ssm_out.weight", "blk.0.attn_output_b.weight",
              "blk.0.time_mix_output.weight", "blk.0.shortconv.out_proj.weight" },
            1);
        EXPECT_GT(worst_row_error(got, reference(ref)), 10 * tol) << arch << ": a wrong block passes";
    }
}

// The same rows however the tokens are batched: prompt then steps equals
// one pass, and two interleaved sequences equal separate runs.
TEST_F(Conformance, DecoderRowsDoNotDependOnBatching) {
    for (const std::string & arch : decoder_rows()) {
        const std::string path  = write(gguf_test_files::tiny_arch_row(arch));
        model_ptr         model = load(path);
        ASSERT_NE(model, nullptr) << arch;

        ctx_ptr steps(rodiv_init_from_model(model.get(), params()));
        const Rows stepped = run_calls(steps.get(), k_calls);
        ctx_ptr once(rodiv_init_from_model(model.get(), params()));
        expect_rows_near(run_calls(once.get(), one_pass(k_calls)), stepped, rodiv_test::same_rows_tol(arch),
                         arch + " one pass");

        rodiv_test::expect_interleaved_like_alone(model.get(), params(), params(DADE_TYPE_F32, 2),
                                                  arch + " two sequences");
    }
}

// The values of the nodes of the given names over every evaluation of a
// context, in order.
struct NodeValues {
    std::vector<std::string> names;
    std::vector<float>       values;

    static bool collect(dade_tensor * t, bool ask, void * ud) {
        auto * c = static_cast<NodeValues *>(ud);
        if (std::find(c->names.begin(), c->names.end(), t->name) == c->names.end()) {
            return !ask;
        }
        if (!ask) {
            EXPECT_TRUE(t->type == DADE_TYPE_F32 && dade_is_contiguous(t)) << t->name;
            const size_t at = c->values.size();
            c->values.resize(at + size_t(dade_nelements(t)));
            dade_backend_tensor_get(t, c->values.data() + at, 0, size_t(dade_nelements(t)) * sizeof(float));
        }
        return true;
    }
};

// Flash attention over an F32 cache keeps f32: its logits equal the plain
// soft-max path's within 1e-5 of each row's largest magnitude (when the
// flash path rounded the cache to f16 they moved by 8e-5 to 5e-3). Every
// decoder row over the prompt and steps (the row kernel, then a decoded row
// over a short cache), and the rodiv row over a prompt of 300 tokens (the
// tiled path) with steps over a cache of more than 512 cells (the key
// split). Where the feed-forward's GELU takes its values from the f16 table
// (the rows that same_rows_tol names, and Gemma's), an input a hair across
// an f16 step picks the neighbouring entry and moves the logits by up to
// 1e-4 (8e-5 in Gemma 3's last step, whose attention outputs differ by
// 4e-7): those rows hold their first layer's attention outputs, whose
// inputs the two paths share, to 1e-5 and their logits to 1e-4.
TEST_F(Conformance, FlashAttentionKeepsAnF32Cache) {
    const auto context = [](rodiv_model * model, bool flash, bool long_cache, NodeValues * node) {
        rodiv_context_params p = params();
        p.n_ctx                = long_cache ? 1024 : p.n_ctx;
        p.flash_attn_type      = flash ? RODIV_FLASH_ATTN_TYPE_ENABLED : RODIV_FLASH_ATTN_TYPE_DISABLED;
        if (node) {
            p.cb_eval           = NodeValues::collect;
            p.cb_eval_user_data = node;
        }
        ctx_ptr ctx(rodiv_init_from_model(model, p));
        EXPECT_NE(ctx, nullptr);
        return ctx;
    };
    const std::vector<std::vector<int>> long_calls = [] {
        std::vector<std::vector<int>> c(1);
        for (int i = 0; i < 300; ++i) {
            c[0].push_back((i * 7 + 3) % 32);
        }
        c.insert(c.end(), k_calls.begin() + 1, k_calls.end());
        return c;
    }();

    for (const std::string & arch : decoder_rows()) {
        const bool table_gelu = rodiv_test::same_rows_tol(arch) > 1e-5 || arch.rfind("gemma", 0) == 0;
        model_ptr  model      = load(write(gguf_test_files::tiny_arch_row(arch)));
        ASSERT_NE(model, nullptr) << arch;
        for (const auto * calls : { &k_calls, &long_calls }) {
            if (calls == &long_calls && arch != "rodiv") {
                continue;
            }
            const std::string what = arch + ", a prompt of " + std::to_string((*calls)[0].size()) + " tokens";
            // the attention output as the shared builder or the class names it
            NodeValues attn_plain{ { "kqv_out-0", "attn_out-0" }, {} }, attn_flash{ attn_plain.names, {} };
            const bool long_cache = calls == &long_calls;
            ctx_ptr    plain      = context(model.get(), false, long_cache, table_gelu ? &attn_plain : nullptr);
            ctx_ptr    fa         = context(model.get(), true, long_cache, table_gelu ? &attn_flash : nullptr);
            ASSERT_TRUE(plain && fa) << what;
            const Rows got  = run_calls(fa.get(), *calls);
            const Rows want = run_calls(plain.get(), *calls);
            if (!table_gelu) {
                EXPECT_LE(worst_row_error(got, want), 1e-5) << what;
                continue;
            }
            ASSERT_FALSE(attn_plain.values.empty()) << what;
            EXPECT_LE(worst_row_error({ attn_flash.values }, { attn_plain.values }), 1e-5) << what << ", layer 0";
            EXPECT_LE(worst_row_error(got, want), 1e-4) << what;
        }
    }
}

// Classes whose graph runs every layer refuse part of the layers and a stage
// that is not first, naming the architecture; the whole range without the
// head is served and ends in the normed rows.
TEST_F(Conformance, WholeModelClassesRefusePartialStages) {
    for (const std::string & arch : gguf_test_files::tiny_arch_names()) {
        if (is_staged(arch)) {
            continue;  // stage-aware: its splits are checked with the context
        }
        TinyModel m = gguf_test_files::tiny_arch_row(arch);
        const std::string path = write(m);
        struct Stage {
            int  start, end;
            bool first;
        };
        for (const Stage & s : { Stage{ 0, 1, true }, Stage{ 1, 0, false }, Stage{ 0, 0, false } }) {
            if (arch == "qwen3next" || arch == "mamba" || arch == "mamba2" || arch == "plamo" || arch == "plamo2") {
                break;  // loads every layer whatever the range (test_models_qwen35, _mamba, _plamo)
            }
            rodiv_test::RodivLogCapture log;
            model_ptr model = load(path, s.start, s.end, s.first, true);
            EXPECT_EQ(model, nullptr) << arch << " [" << s.start << ", " << s.end << ")";
            // (the architecture's name, which a row of another form has apart from its own)
            EXPECT_NE(log.text(DADE_LOG_LEVEL_ERROR).find("the " + m.arch + " architecture runs every layer in one stage"),
                      std::string::npos)
                << log.text(DADE_LOG_LEVEL_ERROR);
        }
        if (is_encoder(arch)) {
            continue;
        }
        model_ptr whole = load(path, 0, 0, true, false);
        ASSERT_NE(whole, nullptr) << arch;
        ctx_ptr ctx(rodiv_init_from_model(whole.get(), params(DADE_TYPE_F32, 1, true, 0)));
        ASSERT_NE(ctx, nullptr) << arch;
        RodivReference ref;
        ref.model = path;
        ref.calls = { k_calls[0] };
        ref.head  = false;
        // DeepSeek-V4's output rows are its whole stream state
        ref.norm  = arch != "deepseek4";
        expect_rows_near(run_calls(ctx.get(), { k_calls[0] }, 0, RowKind::embd), reference(ref), 1e-4,
                         arch + " without head");
    }
}

// Rows the caller gives in place of tokens: Gemma scales them by
// sqrt(n_embd) like token rows, Gemma 3 takes them as they are (the
// reference applies each rule; the two differ by a factor of 8 here).
TEST_F(Conformance, CallerRowsAndTheInputScale) {
    for (const char * arch : { "gemma", "gemma3" }) {
        const std::string path  = write(gguf_test_files::tiny_arch_row(arch));
        model_ptr         model = load(path);
        ASSERT_NE(model, nullptr) << arch;
        const int64_t                   E = model->hparams.n_embd;
        std::vector<std::vector<float>> embd;
        for (int t = 0; t < 7; ++t) {
            std::vector<float> r(static_cast<size_t>(E));
            for (int64_t i = 0; i < E; ++i) {
                r[size_t(i)] = 0.05f * float(std::sin(0.7 * double(t * E + i)));
            }
            embd.push_back(r);
        }
        ctx_ptr     ctx(rodiv_init_from_model(model.get(), params()));
        rodiv_batch b = rodiv_batch_init(7, int32_t(E), 1);
        for (int t = 0; t < 7; ++t) {
            std::copy(embd[size_t(t)].begin(), embd[size_t(t)].end(), b.embd + t * E);
            b.pos[t]       = t;
            b.n_seq_id[t]  = 1;
            b.seq_id[t][0] = 0;
            b.logits[t]    = 1;
        }
        b.n_tokens = 7;
        ASSERT_EQ(rodiv_decode(ctx.get(), b), 0) << arch;
        Rows got;
        for (int t = 0; t < 7; ++t) {
            const float * row = rodiv_get_logits_ith(ctx.get(), t);
            ASSERT_NE(row, nullptr);
            got.emplace_back(row, row + 32);
        }
        rodiv_batch_free(b);
        RodivReference ref;
        ref.model = path;
        ref.calls = { { 0, 0, 0, 0, 0, 0, 0 } };
        ref.embd  = embd;
        expect_rows_near(got, reference(ref), 1e-4, std::string(arch) + " caller rows");
    }
}

// Encoder rows: each call is one bidirectional batch; the hidden rows after
// the final norm, and the mean-pooled row with and without the dense
// projections, equal numpy's.
TEST_F(Conformance, EncoderRowsMatchTheNumpyPass) {
    // (tokens whose f16 roundings of the GELU inputs sit clear of ties, where
    // f32 and f64 sums may round apart)
    const std::vector<std::vector<int>> calls = { { 1, 5, 9, 13, 17, 21, 25, 3, 7 }, { 6, 30, 11 } };
    struct Case {
        const char * name;
        int          dense_2_out;
        bool         dense_3;
    };
    for (const Case & c : { Case{ "plain", 0, false }, Case{ "dense_2 and dense_3", 96, true },
                            Case{ "dense_2 of n_embd", 64, false }, Case{ "dense_2 alone, 96 wide", 96, false } }) {
        TinyModel m   = gguf_test_files::tiny_arch_row("gemma-embedding");
        m.dense_2_out = c.dense_2_out;
        m.dense_3     = c.dense_3;
        const std::string path  = write(m, std::string("e") + std::to_string(c.dense_2_out) + (c.dense_3 ? "d3" : "") + ".gguf");
        model_ptr         model = load(path);
        ASSERT_NE(model, nullptr) << c.name;
        EXPECT_EQ(model->dense_2_out_layers != nullptr, c.dense_2_out > 0);
        EXPECT_EQ(model->dense_3_out_layers != nullptr, c.dense_3);
        EXPECT_EQ(rodiv_model_n_embd_out(model.get()), c.dense_2_out > 0 && !c.dense_3 ? c.dense_2_out : 64) << c.name;

        RodivReference ref;
        ref.model = path;
        ref.calls = calls;
        ref.head  = false;
        ref.norm  = true;
        if (c.dense_2_out == 0) {
            ctx_ptr rows(rodiv_init_from_model(model.get(), params(DADE_TYPE_F32, 1, true, 0)));
            ASSERT_NE(rows, nullptr);
            expect_rows_near(run_calls(rows.get(), calls, 0, RowKind::embd), reference(ref), 1e-4, "hidden rows");
        }
        ctx_ptr pooled(rodiv_init_from_model(model.get(), params(DADE_TYPE_F32, 1, true, -1)));
        ASSERT_NE(pooled, nullptr);
        ref.pool_mean = true;
        expect_rows_near(run_calls(pooled.get(), calls, 0, RowKind::pooled), reference(ref), 1e-4,
                         std::string("pooled, ") + c.name);
    }
}

// BERT: the hidden rows (type-0 row, positions, layer norms, GELU) and the
// mean-pooled row equal numpy's; a batch asking for some rows gets exactly
// those rows of the full run.
TEST_F(Conformance, BertRowsMatchTheNumpyPass) {
    const std::vector<std::vector<int>> calls = { { 1, 5, 9, 13, 17, 21, 25, 3, 7 }, { 6, 30, 11 } };
    const std::string path  = write(gguf_test_files::tiny_arch_row("bert"));
    model_ptr         model = load(path);
    ASSERT_NE(model, nullptr);
    EXPECT_NE(model->type_embd, nullptr);
    RodivReference ref;
    ref.model = path;
    ref.calls = calls;
    ref.head  = false;
    ref.norm  = true;
    ctx_ptr rows(rodiv_init_from_model(model.get(), params(DADE_TYPE_F32, 1, true, 0)));
    ASSERT_NE(rows, nullptr);
    const Rows full = run_calls(rows.get(), calls, 0, RowKind::embd);
    expect_rows_near(full, reference(ref), 1e-4, "bert hidden rows");
    ctx_ptr pooled(rodiv_init_from_model(model.get(), params(DADE_TYPE_F32, 1, true, -1)));
    ref.pool_mean = true;
    expect_rows_near(run_calls(pooled.get(), calls, 0, RowKind::pooled), reference(ref), 1e-4, "bert pooled");

    // rows 2, 5 and 8 of the first call as the only outputs
    rodiv_test::expect_some_rows_like_full(model.get(), params(DADE_TYPE_F32, 1, true, 0), calls[0], full, "bert");
}

TEST_F(Conformance, BertFileChecks) {
    // without a token-type count
    TinyModel m   = gguf_test_files::tiny_arch_row("bert");
    m.token_types = 0;
    {
        rodiv_test::RodivLogCapture log;
        EXPECT_EQ(load(write(m, "notypes.gguf")), nullptr);
        EXPECT_NE(log.text(DADE_LOG_LEVEL_ERROR).find("bert model needs to define token type count"), std::string::npos)
            << log.text(DADE_LOG_LEVEL_ERROR);
    }
    // a count without the table: the type row is not added
    m.token_types = 0;
    m.extra_kv    = [](gguf_test_files::GgufBuilder & b) { b.set_u32("tokenizer.dade.token_type_count", 2); };
    model_ptr no_table = load(write(m, "notable.gguf"));
    ASSERT_NE(no_table, nullptr);
    EXPECT_EQ(no_table->type_embd, nullptr);
    RodivReference ref;
    ref.model = dir + "/notable.gguf";
    ref.calls = { { 4, 8, 15 } };
    ref.head  = false;
    ctx_ptr ctx(rodiv_init_from_model(no_table.get(), params(DADE_TYPE_F32, 1, true, 0)));
    expect_rows_near(run_calls(ctx.get(), ref.calls, 0, RowKind::embd), reference(ref), 1e-4,
                     "bert without token_types");

    // size labels: the table, and through a load
    struct Case {
        uint32_t     n_layer, n_embd;
        const char * label;
    };
    for (const Case & c : { Case{ 12, 384, "33M" }, Case{ 12, 768, "109M" }, Case{ 12, 512, "?B" }, Case{ 3, 64, "17M" },
                            Case{ 6, 64, "22M" }, Case{ 24, 64, "335M" }, Case{ 2, 64, "?B" } }) {
        EXPECT_STREQ(llm_type_name(rodiv_model_bert_type(c.n_layer, c.n_embd)), c.label) << c.n_layer << " of " << c.n_embd;
    }
    TinyModel three = gguf_test_files::tiny_arch_row("bert");
    three.n_layer   = 3;
    model_ptr m3    = load(write(three, "three.gguf"));
    ASSERT_NE(m3, nullptr);
    EXPECT_EQ(m3->type_name(), "17M");
}

} // namespace

}  // namespace test_models_conformance
