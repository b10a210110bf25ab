// Training a loaded model: one epoch over a tiny dataset of token windows
// (each label the next token of a fixed cycle) lowers the loss the
// evaluation pass reports, changes the trained weights and leaves the token
// table alone; the trained model, saved and reloaded, holds the trained
// weights and gives the same logits. Set-ups the context cannot train with
// are error lines.
#include "dade-backend.h"
#include "dade-opt.h"
#include "rodiv-model-saver.h"
#include "rodiv-model.h"
#include "rodiv_test_util.h"
#include "tiny_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace test_rodiv_train {

using gguf_test_files::TinyModel;
using rodiv_test::ModelPtr;
using rodiv_test::Rows;

namespace {

constexpr int kCtx    = 16;
constexpr int kWindows = 4;

struct Train : rodiv_test::TinyModelRun {
    // The model at path, read into memory (the optimiser writes weights in
    // place, which a read-only file mapping would not take).
    static ModelPtr load_copied(const std::string & path) {
        rodiv_model_params p = rodiv_test::cpu_model_params();
        p.load_mode          = RODIV_LOAD_MODE_NONE;
        return ModelPtr(rodiv_model_load_from_file(path.c_str(), p));
    }
    // A context of 256 cells in micro-batches of kCtx; training windows are
    // kCtx tokens.
    static rodiv_context_params ctx_params() {
        return rodiv_test::tiny_ctx_params(kCtx);
    }
    static rodiv_opt_params opt_params(dade_opt_optimizer_params * pars) {
        rodiv_opt_params o = {};
        o.n_ctx_train      = kCtx;
        o.param_filter     = rodiv_opt_param_filter_all;
        o.get_opt_pars     = dade_opt_get_constant_optimizer_params;
        o.get_opt_pars_ud  = pars;
        o.optimizer_type   = DADE_OPT_OPTIMIZER_TYPE_ADAMW;
        return o;
    }
    // Windows of a cycle through the vocabulary by steps of 5; each label is
    // the token that follows.
    static dade_opt_dataset_t dataset(int n_vocab) {
        dade_opt_dataset_t ds = dade_opt_dataset_init(DADE_TYPE_I32, DADE_TYPE_I32, kCtx, kCtx, kWindows, 1);
        auto *             d  = static_cast<int32_t *>(dade_opt_dataset_data(ds)->data);
        auto *             l  = static_cast<int32_t *>(dade_opt_dataset_labels(ds)->data);
        for (int w = 0; w < kWindows; ++w) {
            for (int i = 0; i < kCtx; ++i) {
                d[w * kCtx + i] = (5 * (w * kCtx + i)) % n_vocab;
                l[w * kCtx + i] = (5 * (w * kCtx + i + 1)) % n_vocab;
            }
        }
        return ds;
    }
    // The loss of a forward pass over the whole dataset.
    static double eval_loss(rodiv_context * ctx, dade_opt_dataset_t ds) {
        dade_opt_result_t r = dade_opt_result_init();
        rodiv_opt_epoch(ctx, ds, nullptr, r, 0, nullptr, nullptr);
        double  loss = 0, unc = 0;
        int64_t n    = 0;
        dade_opt_result_loss(r, &loss, &unc);
        dade_opt_result_ndata(r, &n);
        dade_opt_result_free(r);
        EXPECT_EQ(n, int64_t(kWindows) * kCtx) << "every position of every window evaluated";
        return loss;
    }
    static std::vector<uint8_t> bytes(const dade_tensor * t) {
        std::vector<uint8_t> v(dade_nbytes(t));
        dade_backend_tensor_get(const_cast<dade_tensor *>(t), v.data(), 0, v.size());
        return v;
    }
};

} // namespace

TEST_F(Train, OneEpochLowersTheLossAndTheSavedModelKeepsTheWeights) {
    TinyModel m         = gguf_test_files::tiny_arch_row("rodiv");
    const std::string p = write(m);
    ModelPtr model      = load_copied(p);
    ASSERT_NE(model, nullptr);
    const std::vector<uint8_t> wq0  = bytes(model->layers[0].wq);
    const std::vector<uint8_t> tok0 = bytes(model->tok_embd);

    rodiv_test::CtxPtr ctx(rodiv_init_from_model(model.get(), ctx_params()));
    ASSERT_NE(ctx.get(), nullptr);
    dade_opt_optimizer_params pars = dade_opt_get_default_optimizer_params(nullptr);
    pars.adamw.alpha               = 1e-2f;
    rodiv_test::RodivLogCapture log;
    rodiv_opt_init(ctx.get(), model.get(), opt_params(&pars));
    ASSERT_EQ(log.text(DADE_LOG_LEVEL_ERROR), "");
    dade_opt_dataset_t ds = dataset(m.n_vocab);

    const double before = eval_loss(ctx.get(), ds);
    EXPECT_GT(before, 1.0) << "an untrained model guesses (the uniform guess is ln 32)";
    dade_opt_result_t train = dade_opt_result_init();
    rodiv_opt_epoch(ctx.get(), ds, train, nullptr, kWindows, nullptr, nullptr);
    int64_t n_train = 0;
    dade_opt_result_ndata(train, &n_train);
    EXPECT_EQ(n_train, int64_t(kWindows) * kCtx);
    dade_opt_result_free(train);
    const double after = eval_loss(ctx.get(), ds);
    EXPECT_LT(after, before * 0.9) << "before " << before << ", after " << after;
    EXPECT_EQ(log.text(DADE_LOG_LEVEL_ERROR), "");

    EXPECT_NE(bytes(model->layers[0].wq), wq0) << "a projection trained";
    EXPECT_EQ(bytes(model->tok_embd), tok0) << "the token table is never trained";

    // the saved model holds the trained weights
    rodiv_memory_clear(rodiv_get_memory(ctx.get()), true);
    const Rows        want  = rodiv_test::decode_logits(ctx.get(), { 1, 6, 11 });
    ASSERT_EQ(want.size(), 3u) << log.text(DADE_LOG_LEVEL_ERROR);
    const std::string saved = dir + "/trained.gguf";
    ASSERT_TRUE(rodiv_model_save_to_file(model.get(), saved.c_str())) << log.text(DADE_LOG_LEVEL_ERROR);
    ctx.reset();
    ModelPtr back = load(saved);
    ASSERT_NE(back, nullptr);
    for (const auto & [name, t] : model->tensor_map) {
        const dade_tensor * u = back->get_tensor(name.c_str());
        ASSERT_NE(u, nullptr) << name;
        EXPECT_EQ(bytes(u), bytes(t)) << name;
    }
    rodiv_test::CtxPtr ctx2(rodiv_init_from_model(back.get(), ctx_params()));
    ASSERT_NE(ctx2.get(), nullptr);
    rodiv_test::expect_rows_near(rodiv_test::decode_logits(ctx2.get(), { 1, 6, 11 }), want, 1e-6, "reloaded");
    dade_opt_dataset_free(ds);
}

// A model mapped from its file, a second set-up, an epoch without one and a
// split beyond the dataset are error lines; nothing is trained.
TEST_F(Train, SetUpsItCannotTrainWithAreErrors) {
    TinyModel m         = gguf_test_files::tiny_arch_row("rodiv");
    const std::string p = write(m);
    dade_opt_optimizer_params pars = dade_opt_get_default_optimizer_params(nullptr);
    dade_opt_dataset_t        ds   = dataset(m.n_vocab);
    {
        ModelPtr mapped = load(p);
        ASSERT_NE(mapped, nullptr);
        rodiv_test::CtxPtr          ctx(rodiv_init_from_model(mapped.get(), ctx_params()));
        rodiv_test::RodivLogCapture log;
        rodiv_opt_init(ctx.get(), mapped.get(), opt_params(&pars));
        EXPECT_NE(log.text(DADE_LOG_LEVEL_ERROR).find("is mapped read-only from the model file"), std::string::npos)
            << log.text(DADE_LOG_LEVEL_ERROR);
        rodiv_opt_epoch(ctx.get(), ds, nullptr, nullptr, 0, nullptr, nullptr);
        EXPECT_NE(log.text(DADE_LOG_LEVEL_ERROR).find("rodiv_opt_epoch: the context is not set up for training"),
                  std::string::npos);
    }
    ModelPtr model = load_copied(p);
    ASSERT_NE(model, nullptr);
    rodiv_test::CtxPtr ctx(rodiv_init_from_model(model.get(), ctx_params()));
    rodiv_opt_init(ctx.get(), model.get(), opt_params(&pars));
    rodiv_test::RodivLogCapture log;
    rodiv_opt_init(ctx.get(), model.get(), opt_params(&pars));
    EXPECT_NE(log.text(DADE_LOG_LEVEL_ERROR).find("rodiv_opt_init: the context is already set up for training"),
              std::string::npos);
    const std::vector<uint8_t> wq0 = bytes(model->layers[0].wq);
    rodiv_opt_epoch(ctx.get(), ds, nullptr, nullptr, kWindows + 1, nullptr, nullptr);
    EXPECT_NE(log.text(DADE_LOG_LEVEL_ERROR).find("the split 5 lies outside the dataset's 4 samples"),
              std::string::npos);
    EXPECT_EQ(bytes(model->layers[0].wq), wq0);
    dade_opt_dataset_free(ds);
}

} // namespace test_rodiv_train
