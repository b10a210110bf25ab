// PaddleOCR and Pangu embedded: PaddleOCR's rotation sections each turned by
// their own position plane against numpy, Pangu's long-RoPE tables loaded
// and without effect, its required attention-output bias and tied head, and
// the size labels.
#include "models/paddleocr.h"
#include "rodiv-context.h"
#include "rodiv-model.h"
#include "rodiv_reference.h"
#include "rodiv_test_util.h"
#include "tiny_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <string>
#include <vector>

namespace test_models_paddleocr {

using gguf_test_files::GgufBuilder;
using gguf_test_files::RodivReference;
using gguf_test_files::TinyModel;

namespace {

using ctx_ptr   = rodiv_test::CtxPtr;
using model_ptr = rodiv_test::ModelPtr;
using rodiv_test::expect_rows_near;
using rodiv_test::Rows;

const std::vector<int> k_toks = { 1, 5, 9, 13, 17, 21, 25 };

struct Paddle : rodiv_test::TinyModelRun {
    // the logits of the caller rows whose row i stands at planes[i] (t, h,
    // w, e), as a multi-section model's media rows are given
    static Rows decode_planes(rodiv_context * ctx, const std::vector<std::vector<float>> & rows,
                              const std::vector<std::vector<int>> & planes) {
        return rodiv_test::decode_planes(ctx, rows, planes);
    }
};

}  // namespace

// Positions whose planes differ turn each section by its own plane, as
// numpy's pass does, and move the logits away from equal planes.
TEST_F(Paddle, SectionsTurnByTheirOwnPlane) {
    const std::string path  = write(gguf_test_files::tiny_arch_row("paddleocr"));
    model_ptr         model = load(path);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->hparams.n_pos_per_embd(), 4u);
    std::vector<std::vector<int>>   distinct, equal;
    std::vector<std::vector<float>> rows;
    for (int t = 0; t < int(k_toks.size()); ++t) {
        std::vector<float> r(size_t(model->hparams.n_embd));
        for (size_t j = 0; j < r.size(); ++j) {
            r[j] = 0.5f * std::cos(0.23f * float(t * 64 + int(j)));
        }
        rows.push_back(r);
        distinct.push_back({ t, 2 * t + 1, 11 - t, (3 * t) % 5 });
        equal.push_back({ t, t, t, 0 });
    }
    Rows by_plane[2];
    for (int k = 0; k < 2; ++k) {
        const auto & planes = k == 0 ? distinct : equal;
        ctx_ptr      ctx(rodiv_init_from_model(model.get(), rodiv_test::tiny_ctx_params(32)));
        ASSERT_NE(ctx, nullptr);
        by_plane[k] = decode_planes(ctx.get(), rows, planes);
        RodivReference ref;
        ref.model     = path;
        ref.calls     = { std::vector<int>(rows.size(), 0) };
        ref.embd      = rows;
        ref.positions = planes;
        expect_rows_near(by_plane[k], reference(ref), 1e-4, k == 0 ? "distinct planes" : "equal planes");
    }
    EXPECT_GT(std::fabs(by_plane[0][3][0] - by_plane[1][3][0]) + std::fabs(by_plane[0][3][1] - by_plane[1][3][1]),
              1e-3);
}

// Under long-RoPE scaling Pangu loads both factor tables and its logits are
// those of the file without them (and of numpy, which reads no factors).
TEST_F(Paddle, PanguLongRopeTablesLoadedAndUnused) {
    TinyModel plain = gguf_test_files::tiny_arch_row("pangu-embedded");
    plain.omit      = "rope_freqs.weight,";
    TinyModel lr    = plain;
    const int64_t half = plain.head_dim() / 2;
    for (const char * name : { "rope_factors_long.weight", "rope_factors_short.weight" }) {
        gguf_test_files::TensorSpec s{ name, DADE_TYPE_F32, { half }, true };
        s.scale  = 0.5f;
        s.offset = 2.0f;
        lr.extra_tensors.push_back(s);
    }
    lr.extra_kv = [](GgufBuilder & b) { b.set_str("pangu-embedded.rope.scaling.type", "longrope"); };
    Rows rows[2];
    for (int k = 0; k < 2; ++k) {
        const std::string path  = write(k == 0 ? plain : lr, k == 0 ? "plain.gguf" : "longrope.gguf");
        model_ptr         model = load(path);
        ASSERT_NE(model, nullptr) << k;
        EXPECT_EQ(model->layers[1].rope_long != nullptr, k == 1);
        EXPECT_EQ(model->layers[1].rope_short != nullptr, k == 1);
        ctx_ptr ctx(rodiv_init_from_model(model.get(), rodiv_test::tiny_ctx_params(32)));
        rows[k] = rodiv_test::decode_logits(ctx.get(), k_toks);
        RodivReference ref;
        ref.model = path;
        ref.calls = { k_toks };
        expect_rows_near(rows[k], reference(ref), 1e-4, k == 0 ? "plain" : "longrope");
    }
    EXPECT_EQ(rows[0], rows[1]);
}

// Without "output" the token table is the head.
TEST_F(Paddle, PanguTiedHead) {
    model_ptr model = load(write(gguf_test_files::tiny_arch_row("pangu-embedded")));
    ASSERT_NE(model, nullptr);
    ASSERT_NE(model->output, nullptr);
    EXPECT_STREQ(dade_get_name(model->output), dade_get_name(model->tok_embd));
}

TEST_F(Paddle, LoadRefusals) {
    expect_refusals({
        { "pangu-embedded", "no attention-output bias", [](TinyModel & m) { m.omit = "attn_output.bias,"; },
          "blk.0.attn_output.bias" },
    });
}

TEST_F(Paddle, SizeLabels) {
    struct Case {
        const char * arch;
        int          n_layer;
        const char * label;
    };
    for (const Case & c : { Case{ "paddleocr", 18, "0.3B" }, Case{ "paddleocr", 2, "?B" },
                            Case{ "pangu-embedded", 26, "1B" }, Case{ "pangu-embedded", 34, "7B" },
                            Case{ "pangu-embedded", 2, "?B" } }) {
        TinyModel m = gguf_test_files::tiny_arch_row(c.arch);
        m.n_layer   = c.n_layer;
        const std::string what = std::string(c.arch) + " " + std::to_string(c.n_layer);
        model_ptr model = load(write(m, std::string(c.arch) + std::to_string(c.n_layer) + ".gguf"), 0, 0, true, true,
                               true);
        ASSERT_NE(model, nullptr) << what;
        char desc[128];
        rodiv_model_desc(model.get(), desc, sizeof(desc));
        EXPECT_NE(std::string(desc).find(std::string(" ") + c.label + " "), std::string::npos) << what << ": " << desc;
    }
}

}  // namespace test_models_paddleocr
