// Extended batches made for a real context over the tiny model: the limits
// and widths come from the context and its model, and a classic batch
// converts with positions from the context's memory.
#include "models/rodiv.h"
#include "rodiv-batch-ext-ctx.h"
#include "rodiv_test_util.h"
#include "test_gguf_util.h"
#include "tiny_model.h"

#include <gtest/gtest.h>

namespace test_rodiv_batch_ext_ctx {

namespace {

// Loads the tiny model on the CPU and opens a context with a batch limit of 16 and two sequences.
// The extended batch should then report the context's own getters and the model's sizes, here a
// width of 64 and 32 tokens.
TEST(BatchExtContext, LimitsComeFromTheContext) {
    rodiv_backend_init();
    const std::string dir = gguf_test::make_temp_dir();
    gguf_test_files::TinyModel m;
    ASSERT_TRUE(gguf_test_files::write_tiny_model(dir + "/m.gguf", m));
    rodiv_model * model = rodiv_model_load_from_file((dir + "/m.gguf").c_str(), rodiv_test::cpu_model_params());
    ASSERT_NE(model, nullptr);
    rodiv_context_params cp = rodiv_context_default_params();
    cp.n_ctx     = 64;
    cp.n_batch   = 16;
    cp.n_ubatch  = 16;
    cp.n_seq_max = 2;
    rodiv_context * ctx = rodiv_init_from_model(model, cp);
    ASSERT_NE(ctx, nullptr);

    rodiv_batch_ext * b = rodiv_batch_ext_init(ctx);
    EXPECT_EQ(b->n_batch, rodiv_n_batch(ctx));
    EXPECT_EQ(b->n_seq_max, int32_t(rodiv_n_seq_max(ctx)));
    EXPECT_EQ(b->memory, rodiv_get_memory(ctx));
    EXPECT_EQ(b->n_embd, 64u);
    EXPECT_EQ(b->n_vocab, 32);
    EXPECT_EQ(b->n_embd_state, 0u);
    EXPECT_EQ(rodiv_batch_ext_add_token(b, 1, 31), 0);
    EXPECT_EQ(rodiv_batch_ext_add_token(b, 2, 1), -3);
    rodiv_batch_ext_free(b);

    rodiv_token toks[3] = { 1, 2, 3 };
    {
        // The inner scope ends this conversion before the failing one below is built.
        rodiv_batch_compat c(*ctx, rodiv_batch_get_one(toks, 3), 0);
        ASSERT_TRUE(c.ok);
        EXPECT_EQ(c.ext->tokens.size(), 3u);
        // The memory holds nothing yet, so three tokens without explicit positions are placed at
        // 0, 1 and 2.
        EXPECT_EQ(c.ext->tokens[2].pos[0], 2);
        EXPECT_TRUE(c.ext->tokens[2].output);
    }
    // The count claims two sequence ids, but the test supplies no matching id list, so conversion
    // has to fail. The failure is reported through ok.
    int32_t n_ids[1] = { 2 };
    rodiv_batch one = rodiv_batch_get_one(toks, 1);
    one.n_seq_id    = n_ids;
    rodiv_test::RodivLogCapture log;
    rodiv_batch_compat bad(*ctx, one, 0);
    EXPECT_FALSE(bad.ok);
    rodiv_free(ctx);
    rodiv_model_free(model);
    gguf_test_files::remove_dir(dir);
}

} // namespace

}  // namespace test_rodiv_batch_ext_ctx
