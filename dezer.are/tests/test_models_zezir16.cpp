// Zezir16 files and runs against numpy's token-by-token pass
// (tests/reference/lm_forward_ssm.py): the kit's two passes of Mamba-2,
// attention, Mamba-2 over three streams, a prompt in one micro-batch and in
// micro-batches of 4, and the prompt then single steps against one pass,
// with f32 and f16 caches; the pass split, the size labels and the load
// refusals with their texts; the depth memory's entry bias and the entries
// every memory read sees (the counts worked out here by a plain loop over
// the layer kinds); the continuation gates held to the sigmoid of the
// logit limit.
#include "models/zezir16.h"
#include "rodiv-context.h"
#include "rodiv-graph.h"
#include "rodiv-model.h"
#include "rodiv_reference.h"
#include "rodiv_test_util.h"
#include "tiny_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace test_models_zezir16 {

using gguf_test_files::RodivReference;
using gguf_test_files::TinyModel;
using rodiv_test::expect_rows_near;
using rodiv_test::Rows;
using ctx_ptr   = rodiv_test::CtxPtr;
using model_ptr = rodiv_test::ModelPtr;

namespace {

struct Zezir16 : rodiv_test::TinyModelRun {};

std::vector<int> prompt(int n) {
    std::vector<int> p;
    for (int i = 0; i < n; ++i) {
        p.push_back((i * 7 + 3) % 32);
    }
    return p;
}

rodiv_context_params params(dade_type kv, uint32_t n_ubatch = 64) {
    rodiv_context_params p = rodiv_test::tiny_ctx_params(64, kv);
    p.n_ubatch             = n_ubatch;
    return p;
}

// The kit's row with passes passes of the layer kinds per pass.
TinyModel looped(const std::string & kinds, int passes) {
    TinyModel m  = gguf_test_files::tiny_arch_row("zezir16");
    m.pass_kinds = kinds;
    m.n_passes   = passes;
    m.n_layer    = int(kinds.size()) * passes;
    return m;
}

}  // namespace

// The decisive check: the whole model equals numpy, with either cache, a
// prompt in one micro-batch or in micro-batches of 4; the prompt followed
// by single steps equals the one pass over all tokens.
TEST_F(Zezir16, WholeModelEqualsNumpy) {
    const std::string path  = write(gguf_test_files::tiny_arch_row("zezir16"));
    model_ptr         model = load(path);
    ASSERT_NE(model, nullptr);
    const std::vector<int>              p9    = prompt(9);
    const std::vector<std::vector<int>> calls = { std::vector<int>(p9.begin(), p9.begin() + 6), { p9[6] }, { p9[7] },
                                                  { p9[8] } };
    expect_numpy_each_cache(model.get(), path, calls, [](dade_type kv) { return params(kv); }, "prompt and steps");

    Rows one;
    for (uint32_t ub : { 64u, 4u }) {
        ctx_ptr ctx(rodiv_init_from_model(model.get(), params(DADE_TYPE_F32, ub)));
        ASSERT_NE(ctx, nullptr);
        const Rows got = rodiv_test::run_calls(ctx.get(), { p9 });
        if (ub == 64) {
            one = got;
            continue;
        }
        expect_rows_near(got, one, 1e-5, "micro-batches of 4");
    }
    ctx_ptr ctx(rodiv_init_from_model(model.get(), params(DADE_TYPE_F32)));
    ASSERT_NE(ctx, nullptr);
    expect_rows_near(rodiv_test::run_calls(ctx.get(), calls), one, 1e-5, "prompt and steps against one pass");
}

// The pass split and the size label by the layers per pass; the layout
// refusals name the counts and layers.
TEST_F(Zezir16, PassSplitAndLayout) {
    struct Split {
        const char * name;
        std::string  kinds;
        int          passes;
        uint32_t     per_pass;
        const char * type;
    };
    for (const Split & c : { Split{ "24 layers in 2 passes", "mamamamamama", 2, 12, "3B" },
                             Split{ "20 layers in 1 pass", "mamamamamamamamamama", 1, 20, "10B" },
                             Split{ "the kit's 6 in 2", "mam", 2, 3, "?B" } }) {
        model_ptr model = load(write(looped(c.kinds, c.passes)));
        ASSERT_NE(model, nullptr) << c.name;
        const auto & z = static_cast<const rodiv_model_zezir16 &>(*model);
        EXPECT_EQ(z.layers_per_pass, c.per_pass) << c.name;
        EXPECT_EQ(model->type_name(), c.type) << c.name;
        // the recurrent flags follow the KV heads of every layer
        for (uint32_t il = 0; il < model->hparams.n_layer(); ++il) {
            EXPECT_EQ(model->hparams.is_recr(il), c.kinds[il % c.kinds.size()] == 'm') << c.name << " layer " << il;
        }
    }
    expect_refusals({
        { "zezir16", "24 layers in 5 passes",
          [](TinyModel & m) {
              m          = looped("mamamamamama", 2);
              m.extra_kv = [](gguf_test_files::GgufBuilder & b) { b.set_u32("zezir16.metis.pass_count", 5); };
          },
          "zezir16: 24 layers do not split into 5 passes" },
        { "zezir16", "no pass",
          [](TinyModel & m) {
              m.extra_kv = [](gguf_test_files::GgufBuilder & b) { b.set_u32("zezir16.metis.pass_count", 0); };
          },
          "zezir16: 6 layers do not split into 0 passes" },
        { "zezir16", "layer 13 with KV heads, layer 1 without",
          [](TinyModel & m) {
              m = looped("ammmammmammm", 2);
              m.extra_kv = [](gguf_test_files::GgufBuilder & b) {
                  std::vector<int> kv;
                  for (int il = 0; il < 24; ++il) {
                      kv.push_back(il % 4 == 0 || il == 13 ? 2 : 0);
                  }
                  b.set_arr_i32("zezir16.attention.head_count_kv", kv);
              };
          },
          "zezir16: layer 13 does not repeat the layout of layer 1" },
        { "zezir16", "no attention layer", [](TinyModel & m) { m = looped("mmm", 2); },
          "zezir16: at least one attention layer is required" },
        { "zezir16", "no stream",
          [](TinyModel & m) {
              m.extra_kv = [](gguf_test_files::GgufBuilder & b) { b.set_u32("zezir16.hyper_connection.count", 0); };
          },
          "hyper_connection.count 0" },
    });
}

// Three attention layers a pass and two passes: eight entry-bias columns,
// one per write. The first layers of the first pass read no memory (nothing
// is written before the first attention layer); from the first write on
// every layer and every pass end reads all entries so far, the last read
// seeing seven and the pass end's write making eight. The model equals
// numpy.
TEST_F(Zezir16, DepthMemoryWritesAndReads) {
    const std::string kinds = "maaa";
    const TinyModel   m     = looped(kinds, 2);
    const std::string path  = write(m);
    model_ptr         model = load(path);
    ASSERT_NE(model, nullptr);
    const auto & z = static_cast<const rodiv_model_zezir16 &>(*model);
    ASSERT_NE(z.mem.entry_bias, nullptr);
    EXPECT_EQ(z.mem.entry_bias->ne[0], m.mem_len);
    EXPECT_EQ(z.mem.entry_bias->ne[1], 8);

    std::vector<int64_t> want;  // the entries each read sees, in order
    int64_t              entries = 0;
    for (int j = 0; j < m.n_passes; ++j) {
        for (char k : kinds) {
            if (entries > 0) {
                want.push_back(entries);
            }
            entries += k == 'a';
        }
        want.push_back(entries);
        ++entries;
    }
    EXPECT_EQ(entries, 8);

    const int n_tok = 5;
    ctx_ptr   ctx(rodiv_init_from_model(model.get(), params(DADE_TYPE_F32)));
    ASSERT_NE(ctx, nullptr);
    const std::vector<std::vector<int>> calls = { prompt(n_tok), { 4 } };
    const Rows                          got   = rodiv_test::run_calls(ctx.get(), calls);
    // the graph of the one-token step: the reads' weights over {entries,
    // streams, tokens}
    dade_cgraph *        gf = ctx->get_gf_res_prev()->get_gf();
    std::vector<int64_t> seen;
    for (int i = 0; i < dade_graph_n_nodes(gf); ++i) {
        const dade_tensor * t = dade_graph_node(gf, i);
        if (t->op == DADE_OP_SOFT_MAX && t->ne[1] == m.n_hc && t->ne[2] == 1) {
            seen.push_back(t->ne[0]);
        }
    }
    EXPECT_EQ(seen, want);
    RodivReference ref;
    ref.model = path;
    ref.calls = calls;
    expect_rows_near(got, reference(ref), 1e-4, "three attention layers a pass");
}

// With a continuation logit limit of 4 and a continuation head of large
// weights, every gate lies within sigmoid(-4) .. sigmoid(4) and most sit on
// a bound; the model still equals numpy.
TEST_F(Zezir16, ContinuationGateIsBounded) {
    TinyModel m  = gguf_test_files::tiny_arch_row("zezir16");
    m.cont_limit = 4.0f;
    m.omit       = "cont_output.weight,";
    gguf_test_files::TensorSpec big{ "cont_output.weight", DADE_TYPE_F32, { m.route_len, 1 }, true };
    big.scale = 300.0f;
    m.extra_tensors.push_back(big);
    const std::string path  = write(m);
    model_ptr         model = load(path);
    ASSERT_NE(model, nullptr);
    rodiv_test::Taps taps;
    taps.names             = { "continuation-0", "continuation-1" };
    rodiv_context_params p = params(DADE_TYPE_F32);
    p.cb_eval              = rodiv_test::Taps::eval;
    p.cb_eval_user_data    = &taps;
    ctx_ptr ctx(rodiv_init_from_model(model.get(), p));
    ASSERT_NE(ctx, nullptr);
    const std::vector<std::vector<int>> calls = { prompt(8) };
    const Rows                          got   = rodiv_test::run_calls(ctx.get(), calls);
    const double                        hi = 1.0 / (1.0 + std::exp(-4.0)), lo = 1.0 - hi;
    size_t                              n = 0, bound = 0;
    for (const auto & [name, v] : taps.got) {
        for (float g : v) {
            ++n;
            EXPECT_GE(g, lo - 1e-6) << name;
            EXPECT_LE(g, hi + 1e-6) << name;
            bound += std::fabs(g - hi) < 1e-6 || std::fabs(g - lo) < 1e-6;
        }
    }
    EXPECT_EQ(n, 16u);
    EXPECT_GE(bound, n / 2) << "the limit should hold most gates of this head";
    RodivReference ref;
    ref.model = path;
    ref.calls = calls;
    expect_rows_near(got, reference(ref), 1e-4, "bounded gates");
}

}  // namespace test_models_zezir16
