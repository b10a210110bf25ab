// What the Nanbeige class does with its loop: the virtual layers of one
// pass after another and the loop norm between passes (none with one loop
// or when the file skips it), a pipeline cut at every virtual boundary of
// 12 physical layers run 3 times giving the whole model's rows, the output
// norm a stage needs when it ends a pass, and the load refusals. The whole
// model is checked against the numpy pass of
// tests/reference/lm_forward_nanbeige.py.
#include "models/nanbeige.h"
#include "rodiv-context.h"
#include "rodiv-model.h"
#include "rodiv_reference.h"
#include "rodiv_test_util.h"
#include "tiny_model.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace test_models_nanbeige {

using gguf_test_files::RodivReference;
using gguf_test_files::TinyModel;

namespace {

using ctx_ptr   = rodiv_test::CtxPtr;
using model_ptr = rodiv_test::ModelPtr;
using rodiv_test::decode_stage;
using rodiv_test::expect_rows_near;
using rodiv_test::Rows;
using rodiv_test::run_calls;
using rodiv_test::stage_ctx_params;
using rodiv_test::tiny_ctx_params;

const std::vector<std::vector<int>> k_calls = { { 1, 5, 9, 13, 17 }, { 21 }, { 3 } };

TinyModel twelve_by_three() {
    TinyModel m = gguf_test_files::tiny_arch_row("nanbeige");
    m.n_layer   = 12;
    m.n_loops   = 3;
    return m;
}

struct Nanbeige : rodiv_test::TinyModelRun {
    // the names of the nodes a decode of the first call evaluates
    std::set<std::string> node_names(rodiv_model * model) {
        std::set<std::string> seen;
        rodiv_context_params  p = tiny_ctx_params(32);
        p.cb_eval               = [](dade_tensor * t, bool ask, void * ud) {
            if (ask) {
                static_cast<std::set<std::string> *>(ud)->insert(t->name);
            }
            return false;
        };
        p.cb_eval_user_data = &seen;
        ctx_ptr ctx(rodiv_init_from_model(model, p));
        EXPECT_NE(ctx, nullptr);
        if (ctx) {
            run_calls(ctx.get(), { k_calls[0] });
        }
        return seen;
    }
};

// One loop is a plain decoder without loop norms; 12 layers in 3 loops
// count 36 virtual layers with the loop norm after 11 and 23 (not 35), and
// none when the file skips it; numpy agrees with each.
TEST_F(Nanbeige, LoopsAndLoopNorms) {
    struct Case {
        const char *     name;
        int              loops;  // 0: no key
        bool             skip;
        uint32_t         n_layer;
        std::vector<int> norms_after;
    };
    for (const Case & c : { Case{ "no key", 0, false, 12, {} }, Case{ "1 loop", 1, false, 12, {} },
                            Case{ "3 loops", 3, false, 36, { 11, 23 } },
                            Case{ "3 loops, skipped norm", 3, true, 36, {} } }) {
        TinyModel m      = twelve_by_three();
        m.n_loops        = c.loops;
        m.skip_loop_norm = c.skip;
        const std::string path  = write(m, "loops.gguf");
        model_ptr         model = load(path);
        ASSERT_NE(model, nullptr) << c.name;
        EXPECT_EQ(model->hparams.n_layer(), c.n_layer) << c.name;
        EXPECT_EQ(model->type_name(), "?B");
        std::set<std::string> norms;
        for (const std::string & n : node_names(model.get())) {
            if (n.compare(0, 10, "loop_norm-") == 0) {
                norms.insert(n);
            }
        }
        std::set<std::string> want;
        for (int il : c.norms_after) {
            want.insert("loop_norm-" + std::to_string(il));
        }
        EXPECT_EQ(norms, want) << c.name;

        ctx_ptr ctx(rodiv_init_from_model(model.get(), tiny_ctx_params(32)));
        ASSERT_NE(ctx, nullptr) << c.name;
        RodivReference ref;
        ref.model = path;
        ref.calls = k_calls;
        expect_rows_near(run_calls(ctx.get(), k_calls), reference(ref), 1e-4, c.name);
    }
}

// The decisive split check: two stages cut at every virtual boundary
// (1 .. 35) load from the one file and give the whole model's logits over
// three calls, the first stage's hidden rows feeding the second.
TEST_F(Nanbeige, SplitAtEveryVirtualBoundaryEqualsTheWholeModel) {
    const std::string path  = write(twelve_by_three(), "split.gguf");
    model_ptr         whole = load(path);
    ASSERT_NE(whole, nullptr);
    ctx_ptr wctx(rodiv_init_from_model(whole.get(), tiny_ctx_params(32)));
    ASSERT_NE(wctx, nullptr);
    const Rows want = run_calls(wctx.get(), k_calls);
    for (int cut = 1; cut < 36; ++cut) {
        const std::string what = "cut at " + std::to_string(cut);
        model_ptr         s0   = load(path, 0, cut, true, false);
        model_ptr         s1   = load(path, cut, 36, false, true);
        ASSERT_TRUE(s0 && s1) << what;
        // a first stage that ends a pass other than the last holds the norm
        EXPECT_EQ(s0->output_norm != nullptr, cut >= 12) << what;
        ctx_ptr c0(rodiv_init_from_model(s0.get(), stage_ctx_params(0, cut, false)));
        ctx_ptr c1(rodiv_init_from_model(s1.get(), stage_ctx_params(cut, 0, true)));
        ASSERT_TRUE(c0 && c1) << what;
        Rows      got;
        rodiv_pos pos = 0;
        for (const auto & call : k_calls) {
            const Rows hop = decode_stage(c0.get(), call, {}, pos);
            const Rows out = decode_stage(c1.get(), {}, hop, pos);
            got.insert(got.end(), out.begin(), out.end());
            pos += rodiv_pos(call.size());
        }
        expect_rows_near(got, want, 1e-5, what);
    }
}

// A stage over virtual layers 10 .. 13 ends pass 1 and so needs the output
// norm though it is not last: refused without it; 12 .. 13 and 13 .. 22 do
// not and load.
TEST_F(Nanbeige, AStageEndingAPassNeedsTheOutputNorm) {
    TinyModel m = twelve_by_three();
    m.omit      = "output_norm.weight,";
    const std::string path = write(m, "no-norm.gguf");
    {
        rodiv_test::RodivLogCapture log;
        EXPECT_EQ(load(path, 10, 14, false, false), nullptr);
        EXPECT_NE(log.text(DADE_LOG_LEVEL_ERROR).find("output_norm.weight"), std::string::npos)
            << log.text(DADE_LOG_LEVEL_ERROR);
    }
    EXPECT_NE(load(path, 12, 14, false, false), nullptr);
    EXPECT_NE(load(path, 13, 23, false, false), nullptr);
    model_ptr mid = load(write(twelve_by_three(), "norm.gguf"), 10, 14, false, false);
    ASSERT_NE(mid, nullptr);
    EXPECT_NE(mid->output_norm, nullptr);
    auto * nb = static_cast<rodiv_model_nanbeige *>(mid.get());
    EXPECT_TRUE(nb->stage_needs_loop_norm(10, 14));
    EXPECT_FALSE(nb->stage_needs_loop_norm(12, 23));
    EXPECT_FALSE(nb->stage_needs_loop_norm(30, 36));  // the last pass ends the model
}

TEST_F(Nanbeige, LoadRefusals) {
    auto loops = [](int n) {
        return [n](TinyModel & m) {
            m.n_layer = 4;
            m.n_loops = n;
        };
    };
    expect_refusals({
        { "nanbeige", "no loops", [](TinyModel & m) {
              m.n_loops = 0;
              m.extra_kv = [](gguf_test_files::GgufBuilder & b) { b.set_u32("nanbeige.num_loops", 0); };
          }, "n_loops_u >= 1" },
        { "nanbeige", "past 512 layers", loops(129), "n_layer_phys * (size_t) n_loops_u <= (size_t) RODIV_MAX_LAYERS" },
    });
    EXPECT_NE(load(write([] {
                  TinyModel m = gguf_test_files::tiny_arch_row("nanbeige");
                  m.n_layer   = 4;
                  m.n_loops   = 128;  // 512 virtual layers
                  return m;
              }(), "512.gguf")),
              nullptr);
}

}  // namespace

}  // namespace test_models_nanbeige
