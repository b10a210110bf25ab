// The DeepSeek-V4.1 class: the Engram hash against the plain-integer
// Python hash of tests/reference/engram_ref.py over random n-grams and the
// edge cases (position 0, ids outside the token map or mapped to none,
// embedding rows, negative ids); the load refusals of the source maps, the
// candidate selection and the Engram metadata, one row per text, and the
// sizes that do load; the refusal of an MTP graph; micro-batches of token
// ids with their embedding rows, and the refusal of mixed ones; the
// candidate blocks and the top-k they restrict, against plain loops over
// the graph's own scores; the router logits' accumulation.
#include "models/deepseek41.h"
#include "rodiv-batch.h"
#include "rodiv-batch-ext-ctx.h"
#include "rodiv-context.h"
#include "dade-backend.h"
#include "dade-ops-basic.h"
#include "rodiv-model.h"
#include "rodiv_test_util.h"
#include "python_scripts.h"
#include "tiny_model.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <functional>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace test_models_deepseek41 {

using gguf_test_files::TinyModel;

namespace {

using model_ptr = rodiv_test::ModelPtr;

struct Dsv41 : rodiv_test::TinyModelRun {};

const rodiv_model_deepseek41 & as41(const model_ptr & m) {
    return *static_cast<const rodiv_model_deepseek41 *>(m.get());
}

// One token of a hash case: its id (type 1: an embedding row), position
// and previous ids, oldest first.
struct HashTok {
    int32_t              id;
    int8_t               type;
    int32_t              pos;
    std::vector<int32_t> prev;
};

std::string join(const std::vector<int64_t> & v) {
    std::string s;
    for (int64_t x : v) {
        s += " " + std::to_string(x);
    }
    return s;
}

}  // namespace

// Decisive for the hash: every head of both Engram layers of the kit's row
// equals the Python hash, for random n-grams (ids a little past both ends
// of the map) and the edge cases.
TEST_F(Dsv41, EngramHashEqualsThePythonHash) {
    const TinyModel   row   = gguf_test_files::tiny_arch_row("deepseek41");
    const std::string path  = write(row);
    model_ptr         model = load(path);
    ASSERT_NE(model, nullptr);
    const rodiv_model_deepseek41 & m  = as41(model);
    const rodiv_hparams &          hp = m.hparams;
    ASSERT_EQ(hp.ple_n_heads, 4u);
    ASSERT_EQ(hp.ple_n_layers, 2u);
    EXPECT_EQ(m.engram_index(0), -1);
    EXPECT_EQ(m.engram_index(1), 0);
    EXPECT_EQ(m.engram_index(4), 1);
    EXPECT_EQ(m.engram_rows, 372);

    const int32_t        V = row.vocab_size();
    std::vector<HashTok> toks = {
        { 7, 0, 0, { 3, 9 } },      // position 0: both earlier ids pad
        { 7, 0, 1, { 3, 9 } },      // position 1: only the nearest one counts
        { 5, 0, 4, { 3, 9 } },      // mapped to none: itself and all earlier pad
        { V + 3, 0, 4, { 3, 9 } },  // past the map
        { -7, 0, 4, { 3, 9 } },     // a negative id
        { 7, 1, 4, { 3, 9 } },      // an embedding row
        { 7, 0, 4, { 3, 5 } },      // the nearest earlier one mapped to none: the farther one pad too
        { 7, 0, 4, { 5, 3 } },      // the farther one alone
        { 7, 0, 4, { -1, 3 } },     // an unknown earlier id
    };
    std::mt19937                           rng(41);
    std::uniform_int_distribution<int32_t> id(-2, V + 2), pos(0, 6);
    for (int i = 0; i < 40; ++i) {
        toks.push_back({ id(rng), 0, pos(rng), { id(rng), id(rng) } });
    }

    std::vector<rodiv_token> tok;
    std::vector<rodiv_pos>   p;
    std::vector<int8_t>      type;
    std::vector<int32_t>     prev;
    for (const HashTok & t : toks) {
        tok.push_back(t.id);
        p.push_back(t.pos);
        type.push_back(t.type);
        prev.insert(prev.end(), t.prev.begin(), t.prev.end());
    }
    rodiv_ubatch ub;
    ub.n_tokens = uint32_t(toks.size());
    ub.token    = tok.data();
    ub.pos      = p.data();
    ub.type     = type.data();

    std::ostringstream cases;
    cases << "meta 3 2 " << hp.engram_pad_token_id << "\n";
    cases << "mult" << join({ hp.ple_multipliers.begin(), hp.ple_multipliers.begin() + 6 }) << "\n";
    // the file's values, not the loaded ones: the unsigned multipliers go through as decimals
    std::vector<int64_t> off, size, map;
    for (int j = 0; j < 8; ++j) {
        off.push_back(hp.ple_head_offsets[size_t(j)]);
        size.push_back(hp.ple_head_sizes[size_t(j)]);
    }
    for (int32_t v : gguf_test_files::tiny_dsv41_token_map(row)) {
        map.push_back(v);
    }
    cases << "off" << join(off) << "\nsize" << join(size) << "\nmap" << join(map) << "\n";
    for (int j = 0; j < 2; ++j) {
        for (const HashTok & t : toks) {
            cases << "tok " << j << " " << (t.type != 0 ? -1 : t.id) << " " << t.pos << " " << t.prev[0] << " "
                  << t.prev[1] << "\n";
        }
    }
    const std::string file = dir + "/hash41.txt";
    std::ofstream(file) << cases.str();
    const python_scripts::Run r = python_scripts::run({ RUNTIME_ENGRAM_REFERENCE, "hash41", file });
    ASSERT_EQ(r.status, 0);
    std::istringstream want(r.out);
    for (int j = 0; j < 2; ++j) {
        std::vector<int32_t> got;
        m.engram_hash(j, ub, prev, got);
        ASSERT_EQ(got.size(), toks.size() * 4);
        for (size_t i = 0; i < toks.size(); ++i) {
            std::string line;
            ASSERT_TRUE(std::getline(want, line));
            std::istringstream w(line);
            for (size_t q = 0; q < 4; ++q) {
                int64_t v = -1;
                w >> v;
                EXPECT_EQ(got[i * 4 + q], v) << "layer " << j << " token " << i << " head " << q;
            }
        }
    }
    // the cases hash as they should, not merely alike: pads are pads
    std::vector<int32_t> got;
    m.engram_hash(0, ub, prev, got);
    for (size_t i : { size_t(2), size_t(3), size_t(4), size_t(5) }) {
        for (size_t q = 0; q < 4; ++q) {
            EXPECT_EQ(got[i * 4 + q], got[2 * 4 + q]) << "case " << i << " is all pad";
        }
    }
    EXPECT_NE(got[1 * 4], got[0 * 4]) << "position 1 reads its nearest earlier id";
}

namespace {

void set_u32s(gguf_test_files::GgufBuilder & b, const std::string & key, std::vector<uint32_t> v) {
    b.set_arr(key, GGUF_TYPE_UINT32, v.data(), v.size());
}

void set_u64s(gguf_test_files::GgufBuilder & b, const std::string & key, std::vector<uint64_t> v) {
    b.set_arr(key, GGUF_TYPE_UINT64, v.data(), v.size());
}

// Engram over layers with n-grams of N, 2 heads per order, each head of 40
// rows, with the tensors those sizes take.
void engram_of(TinyModel & m, std::vector<uint32_t> layers, uint32_t N) {
    const uint64_t L = layers.size(), heads = (N - 1) * 2;
    m.omit           = "engram_kv,engram_gate,engram_table,";
    m.extra_kv       = [layers, N, L, heads](gguf_test_files::GgufBuilder & b) {
        set_u32s(b, "deepseek41.ple.layers", layers);
        b.set_u32("deepseek41.ple.ngram_size", N);
        set_u64s(b, "deepseek41.ple.layer_multipliers", std::vector<uint64_t>(N * L, 0x9E3779B97F4A7C15ull));
        std::vector<uint64_t> off;
        for (uint64_t j = 0; j < heads * L; ++j) {
            off.push_back(40 * j);
        }
        set_u64s(b, "deepseek41.ple.head_offsets", off);
        set_u64s(b, "deepseek41.ple.head_vocab_sizes", std::vector<uint64_t>(heads * L, 40));
    };
    m.extra_tensors.push_back({ "per_layer_token_embd.weight", DADE_TYPE_F32, { 32, int64_t(40 * heads * L) }, true });
    for (uint32_t il : layers) {
        const std::string b = "blk." + std::to_string(il) + ".";
        m.extra_tensors.push_back({ b + "engram_kv.weight", DADE_TYPE_F32, { int64_t(heads) * 32, 64 * 5 }, true });
        m.extra_tensors.push_back({ b + "engram_gate.weight", DADE_TYPE_F32, { 64, 4 }, true });
    }
}

std::function<void(TinyModel &)> with_kv(std::function<void(gguf_test_files::GgufBuilder &)> f) {
    return [f](TinyModel & m) { m.extra_kv = f; };
}

}  // namespace

// Sizes that load: no Engram at all (an empty layer list, no tables), and
// eight multipliers (4-grams over 2 layers).
TEST_F(Dsv41, EngramSizesThatLoad) {
    TinyModel none = gguf_test_files::tiny_arch_row("deepseek41");
    none.omit      = "engram_kv,engram_gate,engram_table,";
    none.extra_kv  = [](gguf_test_files::GgufBuilder & b) { set_u32s(b, "deepseek41.ple.layers", {}); };
    model_ptr a    = load(write(none, "none.gguf"));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->hparams.ple_n_heads, 0u);
    EXPECT_EQ(a->per_layer_tok_embd, nullptr);

    TinyModel eight = gguf_test_files::tiny_arch_row("deepseek41");
    engram_of(eight, { 1, 4 }, 4);
    model_ptr b = load(write(eight, "eight.gguf"));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->hparams.ple_n_heads, 6u);
    EXPECT_EQ(as41(b).engram_rows, 40 * 12);
}

TEST_F(Dsv41, LoadRefusals) {
    const char * inconsistent = "DeepSeek-V4.1 engram metadata is inconsistent";
    auto         ratios       = [](std::vector<uint32_t> r) {
        return with_kv([r](gguf_test_files::GgufBuilder & b) {
            set_u32s(b, "deepseek41.attention.compress_ratios", r);
        });
    };
    expect_refusals({
        { "deepseek41", "n-grams of 1", [](TinyModel & m) { engram_of(m, { 1, 4 }, 1); }, inconsistent },
        { "deepseek41", "nine multipliers", [](TinyModel & m) { engram_of(m, { 1, 2, 4 }, 3); }, inconsistent },
        { "deepseek41", "pad token past the map",
          with_kv([](gguf_test_files::GgufBuilder & b) { b.set_u32("deepseek41.engram.pad_token_id", 1000); }),
          inconsistent },
        { "deepseek41", "engram layers out of order",
          with_kv([](gguf_test_files::GgufBuilder & b) { set_u32s(b, "deepseek41.ple.layers", { 4, 1 }); }),
          "DeepSeek-V4.1 engram layer 1 is out of range or out of order" },
        { "deepseek41", "a head of one bucket",
          with_kv([](gguf_test_files::GgufBuilder & b) {
              set_u64s(b, "deepseek41.ple.head_vocab_sizes", { 31, 1, 41, 43, 47, 53, 59, 61 });
          }),
          "DeepSeek-V4.1 engram head 1: bucket range out of range" },
        { "deepseek41", "a head past 2^31 - 1",
          with_kv([](gguf_test_files::GgufBuilder & b) {
              set_u64s(b, "deepseek41.ple.head_offsets", { 0, 31, 68, 109, 152, 199, 252, 2147483600ull });
          }),
          "DeepSeek-V4.1 engram head 7: bucket range out of range" },
        { "deepseek41", "a table of too few rows",
          [](TinyModel & m) {
              m.omit = "engram_table,";
              m.extra_tensors.push_back({ "per_layer_token_embd.weight", DADE_TYPE_F32, { 32, 300 }, true });
          },
          "per_layer_token_embd.weight has 300 rows, too few for the Engram heads (372)" },
        { "deepseek41", "a ratio-0 kv source",
          with_kv([](gguf_test_files::GgufBuilder & b) {
              set_u32s(b, "deepseek41.attention.kv_source_layers", { 0, 1, 3 });
          }),
          "DeepSeek-V4.1 source layer 0 has compress ratio 0" },
        { "deepseek41", "a DeepSeek-V4 ratio", ratios({ 0, 1, 1, 4, 4, 4 }),
          "DeepSeek-V4.1 layer 3: ratio 4 without a matching kv/index source" },
        { "deepseek41", "a ratio the source does not have", ratios({ 0, 1, 2, 2, 2, 2 }),
          "DeepSeek-V4.1 layer 2: ratio 2 without a matching kv/index source" },
        { "deepseek41", "a source past the layers",
          with_kv([](gguf_test_files::GgufBuilder & b) {
              set_u32s(b, "deepseek41.attention.indexer.source_layers", { 1, 3, 6 });
          }),
          "DeepSeek-V4.1 kv/index source layer out of range" },
        { "deepseek41", "a candidate consumer of another ratio",
          with_kv([](gguf_test_files::GgufBuilder & b) {
              b.set_i32("deepseek41.attention.indexer.candidate_source_layer", 1);
          }),
          "DeepSeek-V4.1 candidate consumers must share the source's compress ratio" },
        { "deepseek41", "candidate blocks of 0",
          with_kv([](gguf_test_files::GgufBuilder & b) {
              b.set_u32("deepseek41.attention.indexer.candidate_block_size", 0);
          }),
          "DeepSeek-V4.1 invalid candidate selection (source must be an index source, block size and top-k "
          "blocks > 0)" },
        { "deepseek41", "a candidate source that is no index source",
          with_kv([](gguf_test_files::GgufBuilder & b) {
              b.set_i32("deepseek41.attention.indexer.candidate_source_layer", 4);
          }),
          "DeepSeek-V4.1 invalid candidate selection" },
        { "deepseek41", "top_k 0", [](TinyModel & m) { m.indexer_top_k = 0; },
          "DeepSeek-V4.1 indexer top_k must be > 0" },
    });
}

// The kit's row through the context against the numpy pass, with f32 and
// f16 caches: calls of 7 tokens and single steps, past the first CSA
// block pair and the candidate blocks.
TEST_F(Dsv41, LogitsMatchTheNumpyPass) {
    const std::string path  = write(gguf_test_files::tiny_arch_row("deepseek41"));
    model_ptr         model = load(path);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(rodiv_model_n_embd_out(model.get()), 64);
    expect_numpy_each_cache(model.get(), path, { { 1, 5, 9, 13, 17, 21, 25 }, { 3 }, { 7 }, { 11 }, { 2 }, { 30 } },
                            [](dade_type kv) { return rodiv_test::tiny_ctx_params(512, kv, 1); }, "deepseek41");
}

namespace {

// The names of the graph nodes one decode evaluates that begin with one of
// the prefixes.
struct Seen {
    std::vector<std::string> prefixes;
    std::set<std::string>    names;
};

bool seen_cb(dade_tensor * t, bool ask, void * ud) {
    auto *            s = static_cast<Seen *>(ud);
    const std::string n = t->name;
    for (const std::string & p : s->prefixes) {
        if (n.rfind(p, 0) == 0) {
            s->names.insert(n);
        }
    }
    return !ask;
}

rodiv_context_params step_params(Seen * seen) {
    rodiv_context_params p = rodiv_test::tiny_ctx_params(512, DADE_TYPE_F16, 1);
    p.flash_attn_type      = RODIV_FLASH_ATTN_TYPE_ENABLED;
    p.n_rs_seq             = 2;
    p.cb_eval              = seen_cb;
    p.cb_eval_user_data    = seen;
    return p;
}

}  // namespace

// Decisive, once per process: ctest runs this program as it is (the
// sparse switch unset: single-token steps take the fast path, each token
// gathering its own top-k rows) and with RODIV_DSV41_SPARSE=0 (the general
// path, every compressed row masked); the switch set otherwise after the
// first graph changes nothing. A prompt, 5 steps, a rewind of 2 and
// their re-decode give numpy's rows with f16 caches and flash attention,
// and the rewound sequence's state is that of a fresh run.
TEST_F(Dsv41, StepsAndRewindOnThePathTheSwitchPicks) {
    const char * env    = getenv("RODIV_DSV41_SPARSE");
    const bool   sparse = env == nullptr || atoi(env) != 0;
    EXPECT_EQ(dsv41_sparse_enabled(), sparse);
    const std::string path  = write(gguf_test_files::tiny_arch_row("deepseek41"));
    model_ptr         model = load(path);
    ASSERT_NE(model, nullptr);
    const std::vector<int>              prompt = { 1, 5, 9, 13, 17, 21, 25, 29, 4 };
    const std::vector<int>              steps  = { 3, 7, 11, 2, 30 };
    std::vector<std::vector<int>>       calls  = { prompt };
    for (int t : steps) {
        calls.push_back({ t });
    }
    gguf_test_files::RodivReference ref;
    ref.model  = path;
    ref.calls  = calls;
    ref.kv_f16 = true;

    Seen seen;
    seen.prefixes = { "comp_k_sel", "comp_kq_mask", "comp_top_k_sorted" };
    rodiv_test::CtxPtr ctx(rodiv_init_from_model(model.get(), step_params(&seen)));
    ASSERT_NE(ctx, nullptr);
    rodiv_test::Rows got = rodiv_test::run_calls(ctx.get(), { prompt });
    seen.names.clear();
    // the switch was read with the first graph: turning it now changes nothing
    const std::string before = env ? env : "";
    setenv("RODIV_DSV41_SPARSE", sparse ? "0" : "1", 1);
    const rodiv_test::Rows more = rodiv_test::run_calls(ctx.get(), { { 3 }, { 7 }, { 11 } });
    got.insert(got.end(), more.begin(), more.end());
    // a step's graph: the fast path gathers, the general one masks
    EXPECT_EQ(seen.names.count("comp_k_sel-3") == 1, sparse);
    EXPECT_EQ(seen.names.count("comp_kq_mask-3") == 1, !sparse);
    // layers 4 (of source 3) and 5 (an index source of its own) gather
    // their rows; layer 4 through layer 3's sorted selection
    EXPECT_EQ(seen.names.count("comp_k_sel-5") == 1, sparse);
    EXPECT_EQ(seen.names.count("comp_top_k_sorted-4"), 0u);
    if (env) {
        setenv("RODIV_DSV41_SPARSE", before.c_str(), 1);
    } else {
        unsetenv("RODIV_DSV41_SPARSE");
    }

    // 2 and 30 as one draft of two (the rollback reaches a batch back),
    // then a rewind of both and their re-decode step by step
    const rodiv_test::Rows tail = rodiv_test::run_calls(ctx.get(), { { 2, 30 } });
    ASSERT_TRUE(rodiv_memory_seq_rm(rodiv_get_memory(ctx.get()), 0, int(prompt.size()) + 3, -1));
    const rodiv_test::Rows again = rodiv_test::run_calls(ctx.get(), { { 2 }, { 30 } });
    got.insert(got.end(), tail.begin(), tail.end());
    ref.q8_ties                 = got;
    const rodiv_test::Rows want = reference(ref);
    // (flash attention rounds through f16 where numpy does not: both paths
    // land 2.6e-5 from it, measured)
    rodiv_test::expect_rows_near(got, want, 5e-5, sparse ? "fast path" : "general path");
    rodiv_test::expect_rows_near(again, { got.end() - 2, got.end() }, 1e-5, "after a rewind of 2");

    rodiv_test::CtxPtr fresh(rodiv_init_from_model(model.get(), step_params(&seen)));
    ASSERT_NE(fresh, nullptr);
    rodiv_test::run_calls(fresh.get(), calls);
    auto saved = [](rodiv_context * c) {
        std::vector<uint8_t> b(rodiv_state_seq_get_size(c, 0));
        b.resize(rodiv_state_seq_get_data(c, b.data(), b.size(), 0));
        return b;
    };
    EXPECT_TRUE(saved(ctx.get()) == saved(fresh.get())) << "the rewound sequence's state differs from a fresh run";
}

namespace {

// The f32 values of the nodes one decode evaluates under the given names.
struct Values {
    std::map<std::string, std::vector<float>> at;
};

bool values_cb(dade_tensor * t, bool ask, void * ud) {
    auto * v = static_cast<Values *>(ud);
    if (v->at.count(t->name) == 0 || t->type != DADE_TYPE_F32) {
        return !ask;
    }
    if (!ask) {
        std::vector<float> x(size_t(dade_nelements(t)));
        dade_backend_tensor_get(t, x.data(), 0, x.size() * sizeof(float));
        v->at[t->name] = x;
    }
    return true;
}

}  // namespace

// A layer of ratio 1 pools each block of one row with score 0: its latent
// is the normed compressor row of its token, with weight exactly 1 (a plain
// loop over the captured rows is the reference).
TEST_F(Dsv41, RatioOneRowsAreTheirNormedInputs) {
    model_ptr model = load(write(gguf_test_files::tiny_arch_row("deepseek41")));
    ASSERT_NE(model, nullptr);
    Values v;
    v.at["comp_kv-1"]     = {};
    v.at["comp_latent-1"] = {};
    rodiv_context_params p = rodiv_test::tiny_ctx_params(512, DADE_TYPE_F32, 1);
    p.cb_eval              = values_cb;
    p.cb_eval_user_data    = &v;
    rodiv_test::CtxPtr ctx(rodiv_init_from_model(model.get(), p));
    ASSERT_NE(ctx, nullptr);
    rodiv_test::run_calls(ctx.get(), { { 1, 5, 9, 13, 17, 21, 25 } });
    const std::vector<float> & kv = v.at["comp_kv-1"];
    const std::vector<float> & lat = v.at["comp_latent-1"];
    const int64_t              h   = 32;
    ASSERT_EQ(kv.size(), size_t(7 * h));
    ASSERT_EQ(lat.size(), kv.size());
    std::vector<float> w(static_cast<size_t>(h));
    dade_backend_tensor_get(as41(model).dsv4_layers[1].comp_norm, w.data(), 0, w.size() * sizeof(float));
    const double eps = model->hparams.f_norm_rms_eps;
    for (int64_t b = 0; b < 7; ++b) {
        double ss = 0.0;
        for (int64_t d = 0; d < h; ++d) {
            ss += double(kv[size_t(b * h + d)]) * kv[size_t(b * h + d)];
        }
        const double r = 1.0 / std::sqrt(ss / double(h) + eps);
        for (int64_t d = 0; d < h; ++d) {
            EXPECT_NEAR(lat[size_t(b * h + d)], kv[size_t(b * h + d)] * r * w[size_t(d)], 1e-5)
                << "block " << b << " value " << d;
        }
    }
}

// A micro-batch of embedding rows alone builds no Engram inputs (its
// Engram layers add nothing) and routes every layer with exp_probs_b_vl:
// numpy's rows.
TEST_F(Dsv41, EmbeddingRowsBuildNoEngram) {
    const std::string path  = write(gguf_test_files::tiny_arch_row("deepseek41"));
    model_ptr         model = load(path);
    ASSERT_NE(model, nullptr);
    rodiv_test::Rows embd;
    for (int t = 0; t < 7; ++t) {
        std::vector<float> r(64);
        for (size_t i = 0; i < r.size(); ++i) {
            r[i] = 0.3f * float(std::sin(0.37 * double(t * 64 + int(i))));
        }
        embd.push_back(r);
    }
    Seen seen;
    seen.prefixes          = { "engram" };
    rodiv_context_params p = rodiv_test::tiny_ctx_params(512, DADE_TYPE_F32, 1);
    p.cb_eval              = seen_cb;
    p.cb_eval_user_data    = &seen;
    rodiv_test::CtxPtr ctx(rodiv_init_from_model(model.get(), p));
    ASSERT_NE(ctx, nullptr);
    const rodiv_test::Rows got = rodiv_test::decode_stage(ctx.get(), {}, embd, 0);
    EXPECT_TRUE(seen.names.empty()) << *seen.names.begin();
    gguf_test_files::RodivReference ref;
    ref.model = path;
    ref.calls = { { 0, 0, 0, 0, 0, 0, 0 } };
    ref.embd  = embd;
    rodiv_test::expect_rows_near(got, reference(ref), 1e-4, "embedding rows");
    // and a token step after them hashes its n-grams (the earlier ids unknown)
    seen.names.clear();
    rodiv_test::run_calls(ctx.get(), { { 3 } });
    EXPECT_EQ(seen.names.count("engram_out-1"), 1u);
}

// A token decoded once for two sequences reads one n-gram history: where
// the sequences' earlier tokens differ within the n-gram's reach (here 2
// back) the batch is refused with the text, before anything is written;
// where they agree it decodes.
TEST_F(Dsv41, SharedTokensNeedOneEngramHistory) {
    model_ptr model = load(write(gguf_test_files::tiny_arch_row("deepseek41")));
    ASSERT_NE(model, nullptr);
    rodiv_test::CtxPtr ctx(rodiv_init_from_model(model.get(), rodiv_test::tiny_ctx_params(64, DADE_TYPE_F32, 2)));
    ASSERT_NE(ctx, nullptr);
    rodiv_test::run_calls(ctx.get(), { { 1, 5, 9, 13 } }, 0);
    rodiv_test::run_calls(ctx.get(), { { 1, 5, 7, 13 } }, 1);
    auto shared = [&](rodiv_pos pos) {
        rodiv_batch b    = rodiv_batch_init(1, 0, 2);
        b.n_tokens       = 1;
        b.token[0]       = 3;
        b.pos[0]         = pos;
        b.n_seq_id[0]    = 2;
        b.seq_id[0][0]   = 0;
        b.seq_id[0][1]   = 1;
        b.logits[0]      = 1;
        const int32_t rc = rodiv_decode(ctx.get(), b);
        rodiv_batch_free(b);
        return rc;
    };
    {
        rodiv_test::RodivLogCapture log;
        EXPECT_NE(shared(4), 0);
        EXPECT_NE(log.text(DADE_LOG_LEVEL_ERROR).find("dsv41_shared_history_ok: token 0 at pos 4 is shared by seq 0 "
                                                      "and seq 1, whose Engram n-gram histories differ at pos 2 (9 "
                                                      "vs 7); decode such tokens per sequence"),
                  std::string::npos)
            << log.text(DADE_LOG_LEVEL_ERROR);
    }
    EXPECT_EQ(rodiv_memory_seq_pos_max(rodiv_get_memory(ctx.get()), 0), 3) << "nothing was written";
    // both sequences end in 13, 1: their last two tokens agree
    rodiv_test::run_calls(ctx.get(), { { 1 } }, 0);
    rodiv_test::run_calls(ctx.get(), { { 1 } }, 1);
    EXPECT_EQ(shared(5), 0);
}

// The gather reads no row past the table: with the bound lowered below the
// rows the heads address (which a file that loads cannot do) the decode
// fails with the text instead of reading outside the table.
TEST_F(Dsv41, EngramRowsPastTheTableFailTheDecode) {
    model_ptr model = load(write(gguf_test_files::tiny_arch_row("deepseek41")));
    ASSERT_NE(model, nullptr);
    const_cast<rodiv_model_deepseek41 &>(as41(model)).engram_rows = 31;
    rodiv_test::CtxPtr ctx(rodiv_init_from_model(model.get(), rodiv_test::tiny_ctx_params(64, DADE_TYPE_F32, 1)));
    ASSERT_NE(ctx, nullptr);
    rodiv_batch b = rodiv_batch_init(2, 0, 1);
    b.n_tokens    = 2;
    for (int i = 0; i < 2; ++i) {
        b.token[i]     = 7 + i;
        b.pos[i]       = i;
        b.n_seq_id[i]  = 1;
        b.seq_id[i][0] = 0;
        b.logits[i]    = 1;
    }
    rodiv_test::RodivLogCapture log;
    EXPECT_NE(rodiv_decode(ctx.get(), b), 0);
    rodiv_batch_free(b);
    EXPECT_NE(log.text(DADE_LOG_LEVEL_ERROR).find("is outside the table's 31 rows"), std::string::npos)
        << log.text(DADE_LOG_LEVEL_ERROR);
}

// An MTP graph is refused with its text, and the context decodes on.
TEST_F(Dsv41, NoMtpGraph) {
    model_ptr model = load(write(gguf_test_files::tiny_arch_row("deepseek41")));
    ASSERT_NE(model, nullptr);
    llm_graph_params p{};
    p.model = model.get();
    p.gtype = llm_graph_type(3);
    try {
        delete model->build_arch_graph(p);
        ADD_FAILURE() << "an MTP graph was built";
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "DeepSeek-V4.1 has no MTP graph: its DSpark draft is a separate DFLASH GGUF, loaded as "
                               "its own draft model");
    }
    rodiv_test::CtxPtr ctx(rodiv_init_from_model(model.get(), rodiv_test::tiny_ctx_params(512, DADE_TYPE_F32, 1)));
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(rodiv_test::run_calls(ctx.get(), { { 1, 5, 9, 13 }, { 3 } }).size(), 5u);
}

namespace {

bool nodes_cb(dade_tensor * t, bool ask, void * ud);

// The values of the nodes one decode evaluates under the given names (f32
// and i32 nodes, as doubles), and for each its shape, the names of its
// sources and its accumulation setting; params() is a context that fills it.
struct Nodes {
    std::map<std::string, std::vector<double>>      at;
    std::map<std::string, std::vector<int64_t>>     shape;
    std::map<std::string, std::vector<std::string>> srcs;
    std::map<std::string, int32_t>                  acc;

    explicit Nodes(std::initializer_list<const char *> names) {
        for (const char * n : names) {
            at[n] = {};
        }
    }
    rodiv_context_params params() {
        rodiv_context_params p = rodiv_test::tiny_ctx_params(512, DADE_TYPE_F32, 1);
        p.cb_eval              = nodes_cb;
        p.cb_eval_user_data    = this;
        return p;
    }
};

bool nodes_cb(dade_tensor * t, bool ask, void * ud) {
    auto * v = static_cast<Nodes *>(ud);
    if (v->at.count(t->name) == 0 || (t->type != DADE_TYPE_F32 && t->type != DADE_TYPE_I32)) {
        return !ask;
    }
    if (!ask) {
        const size_t n = size_t(dade_nelements(t));
        std::vector<double> x(n);
        if (t->type == DADE_TYPE_F32) {
            std::vector<float> f(n);
            dade_backend_tensor_get(t, f.data(), 0, n * sizeof(float));
            std::copy(f.begin(), f.end(), x.begin());
        } else {
            std::vector<int32_t> d(n);
            dade_backend_tensor_get(t, d.data(), 0, n * sizeof(int32_t));
            std::copy(d.begin(), d.end(), x.begin());
        }
        v->at[t->name]    = x;
        v->shape[t->name] = { t->ne[0], t->ne[1], t->ne[2], t->ne[3] };
        v->acc[t->name]   = int32_t(dade_prec_get_acc(t));
        std::vector<std::string> names;
        for (const dade_tensor * s : t->src) {
            names.push_back(s ? s->name : "");
        }
        v->srcs[t->name] = names;
    }
    return true;
}

rodiv_test::Rows sine_rows(int n, int64_t width) {
    rodiv_test::Rows rows;
    for (int t = 0; t < n; ++t) {
        std::vector<float> r(static_cast<size_t>(width));
        for (int64_t i = 0; i < width; ++i) {
            r[size_t(i)] = 0.3f * float(std::sin(0.37 * double(t * width + i)));
        }
        rows.push_back(r);
    }
    return rows;
}

}  // namespace

// Token ids given with their embedding rows: the ids choose the input rows
// and the n-grams, the Engram gate takes the keep input (1 for such
// entries) and every layer routes with exp_probs_b_vl: numpy's rows, and the
// router's logits accumulate in f32. A batch mixing token entries and
// embedding entries is refused with its text, and the context decodes on.
TEST_F(Dsv41, TokenIdsWithTheirRowsAndMixedBatches) {
    const std::string path  = write(gguf_test_files::tiny_arch_row("deepseek41"));
    model_ptr         model = load(path);
    ASSERT_NE(model, nullptr);
    const std::vector<int> toks = { 1, 5, 9, 13, 17, 21, 25 };
    const rodiv_test::Rows rows = sine_rows(7, 64);
    Nodes nodes({ "engram_gate-1", "ffn_moe_logits-0", "ffn_moe_logits-5", "ffn_moe_probs_biased-0" });
    rodiv_test::CtxPtr ctx(rodiv_init_from_model(model.get(), nodes.params()));
    ASSERT_NE(ctx, nullptr);
    rodiv_batch_ext * b = rodiv_batch_ext_new(*ctx);
    for (size_t i = 0; i < toks.size(); ++i) {
        const int32_t   at  = rodiv_batch_ext_add_token(b, 0, toks[i]);
        const rodiv_pos pos = rodiv_pos(i);
        ASSERT_TRUE(rodiv_batch_ext_set_pos(b, at, &pos));
        ASSERT_TRUE(rodiv_batch_ext_set_embd_token(b, at, { rows[i].data(), 1, 64 }));
        ASSERT_TRUE(rodiv_batch_ext_set_output_logits(b, at, true));
    }
    ASSERT_EQ(ctx->decode(*b), 0);
    rodiv_batch_ext_free(b);
    gguf_test_files::RodivReference ref;
    ref.model    = path;
    ref.calls    = { toks };
    ref.embd     = rows;
    ref.embd_ids = true;
    rodiv_test::expect_rows_near(rodiv_test::output_rows(ctx.get(), 7), reference(ref), 1e-4, "ids with rows");
    ASSERT_EQ(nodes.srcs["engram_gate-1"].size(), size_t(DADE_MAX_SRC));
    EXPECT_EQ(nodes.srcs["engram_gate-1"][1], "engram_keep");
    // the routing bias is exp_probs_b_vl
    EXPECT_EQ(nodes.srcs["ffn_moe_probs_biased-0"][1], "blk.0.exp_probs_b_vl.bias");
    for (const char * n : { "ffn_moe_logits-0", "ffn_moe_logits-5" }) {
        EXPECT_EQ(nodes.acc[n], int32_t(DADE_PREC_F32)) << n;
    }

    // a token entry and an embedding entry in one batch
    rodiv_test::CtxPtr mixed(rodiv_init_from_model(model.get(), rodiv_test::tiny_ctx_params(512, DADE_TYPE_F32, 1)));
    rodiv_batch_ext *  m = rodiv_batch_ext_new(*mixed);
    for (int i = 0; i < 3; ++i) {
        const rodiv_pos pos = i;
        const int32_t   at  = i == 1 ? rodiv_batch_ext_add_embd(m, 0, { rows[0].data(), 1, 64 })
                                     : rodiv_batch_ext_add_token(m, 0, 3 + i);
        rodiv_batch_ext_set_pos(m, at, &pos);
        rodiv_batch_ext_set_output_logits(m, at, true);
    }
    {
        rodiv_test::RodivLogCapture log;
        EXPECT_NE(mixed->decode(*m), 0);
        EXPECT_NE(log.text(DADE_LOG_LEVEL_ERROR).find("does not support batches mixing token and embedding entries"),
                  std::string::npos)
            << log.text();
    }
    rodiv_batch_ext_free(m);
    EXPECT_EQ(rodiv_test::run_calls(mixed.get(), { { 1, 5, 9 } }).size(), 3u);
}

// The candidate source (layer 3) keeps its own top-k over every compressed
// row and picks the best blocks of bs rows by their best score, the block
// of each token's newest visible row pinned; the later index source (layer
// 5) keeps its top-k among the rows of those blocks alone. With bs 3 the
// last block of the n_comp columns is partial and scores its own columns.
// Plain loops over the graph's own scores are the reference; numpy's pass
// over the blocks of visible rows gives the logits.
TEST_F(Dsv41, CandidateBlocksAndTheTopKTheyRestrict) {
    const int64_t top_k = 3, top_blocks = 2;
    int           own_outside = 0;  // the source's own choices outside its kept blocks
    for (const int64_t bs : { 2, 3 }) {
        SCOPED_TRACE("blocks of " + std::to_string(bs));
        TinyModel m = gguf_test_files::tiny_arch_row("deepseek41");
        if (bs != 2) {
            m.extra_kv = [bs](gguf_test_files::GgufBuilder & b) {
                b.set_u32("deepseek41.attention.indexer.candidate_block_size", uint32_t(bs));
            };
        }
        const std::string path  = write(m, "blocks-" + std::to_string(bs) + ".gguf");
        model_ptr         model = load(path);
        ASSERT_NE(model, nullptr);
        ASSERT_EQ(model->hparams.dsv41_cand_block_size, uint32_t(bs));
        Nodes nodes({ "idx_score-3", "cand_block_score-3", "idx_top_k-3", "idx_score-5", "idx_top_k-5" });
        rodiv_test::CtxPtr ctx(rodiv_init_from_model(model.get(), nodes.params()));
        ASSERT_NE(ctx, nullptr);
        std::vector<int> toks;
        for (int i = 0; i < 23; ++i) {
            toks.push_back((7 * i + 3) % 31);
        }
        const rodiv_test::Rows got = rodiv_test::run_calls(ctx.get(), { toks });
        gguf_test_files::RodivReference ref;
        ref.model = path;
        ref.calls = { toks };
        rodiv_test::expect_rows_near(got, reference(ref), 1e-4, "numpy");

        const int64_t n_comp = nodes.shape["idx_score-3"][0], T = nodes.shape["idx_score-3"][1];
        const int64_t n_blk  = (n_comp + bs - 1) / bs;
        ASSERT_EQ(T, 23);
        ASSERT_EQ(nodes.shape["cand_block_score-3"][0], n_blk);
        ASSERT_EQ(nodes.shape["idx_top_k-3"][0], top_k);
        ASSERT_EQ(nodes.shape["idx_top_k-5"][0], top_k);
        if (bs == 3) {
            ASSERT_NE(n_comp % bs, 0) << "the last block is whole";
        }
        // the chosen columns are a best set: none left out scores above one chosen
        auto expect_best = [](const std::vector<double> & sc, const std::vector<int64_t> & pick,
                              const std::function<bool(int64_t)> & allowed, const std::string & what) {
            double lo = INFINITY;
            for (int64_t c : pick) {
                EXPECT_TRUE(allowed(c)) << what << ": column " << c;
                lo = std::min(lo, sc[size_t(c)]);
            }
            for (int64_t c = 0; c < int64_t(sc.size()); ++c) {
                if (allowed(c) && std::find(pick.begin(), pick.end(), c) == pick.end()) {
                    EXPECT_LE(sc[size_t(c)], lo) << what << ": column " << c << " left out";
                }
            }
        };
        for (int64_t t = 0; t < T; ++t) {
            const std::string what = "token " + std::to_string(t);
            auto row = [&](const char * n, int64_t w) {
                const std::vector<double> & v = nodes.at[n];
                return std::vector<double>(v.begin() + t * w, v.begin() + (t + 1) * w);
            };
            auto ids = [&](const char * n) {
                std::vector<int64_t> out;
                for (double x : row(n, top_k)) {
                    out.push_back(int64_t(x));
                }
                return out;
            };
            const std::vector<double> sc3 = row("idx_score-3", n_comp);
            int64_t                   nv  = 0;
            while (nv < n_comp && std::isfinite(sc3[size_t(nv)])) {
                ++nv;
            }
            if (nv == 0) {
                continue;  // no compressed row visible yet
            }
            // block scores: the best of the block's own columns, the newest block pinned
            const std::vector<double> blk = row("cand_block_score-3", n_blk);
            for (int64_t b = 0; b < n_blk; ++b) {
                double best = -INFINITY;
                for (int64_t c = b * bs; c < std::min(n_comp, (b + 1) * bs); ++c) {
                    best = std::max(best, sc3[size_t(c)]);
                }
                // (a block of masked columns alone pools to the lowest float)
                const double want = std::isinf(best) ? double(-FLT_MAX)
                                                     : double(float(best) + (b == (nv - 1) / bs ? 1e30f : 0.0f));
                EXPECT_EQ(blk[size_t(b)], want) << what << " block " << b;
            }
            std::vector<int64_t> order(static_cast<size_t>(n_blk));
            for (int64_t b = 0; b < n_blk; ++b) {
                order[size_t(b)] = b;
            }
            std::stable_sort(order.begin(), order.end(),
                             [&](int64_t a, int64_t c) { return blk[size_t(a)] > blk[size_t(c)]; });
            const std::set<int64_t> kept(order.begin(), order.begin() + std::min(n_blk, top_blocks));
            auto in_kept = [&](int64_t c) { return kept.count(c / bs) != 0; };

            const std::vector<int64_t> own = ids("idx_top_k-3");
            expect_best(sc3, own, [](int64_t) { return true; }, what + " source");
            for (int64_t c : own) {
                own_outside += std::isfinite(sc3[size_t(c)]) && !in_kept(c);
            }
            expect_best(row("idx_score-5", n_comp), ids("idx_top_k-5"), in_kept, what + " later source");
        }
    }
    // the source's own choices reached past its kept blocks somewhere, so
    // a restricted own top-k would have failed above
    EXPECT_GT(own_outside, 0);
}

}  // namespace test_models_deepseek41
