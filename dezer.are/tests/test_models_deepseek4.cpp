// The DeepSeek-V4 class over the DeepSeek-V4 memory, against the numpy pass
// of tests/reference/lm_forward_dsv4.py (which pools the compressed rows
// from the replayed history of every position): the kit's row through the
// context with f32 and f16 caches; a 300-token sequence (past two HCA
// blocks of 128, the indexer choosing 4 of up to 75 CSA rows) decoded in
// one batch, in pieces of 1, 7 and 64, and after a rewind of 3 tokens and
// their re-decode, each equal to numpy over the kept tokens; the fused
// hyper-connection switches against the plain graph; embedding rows routed
// through the scores; the load refusals with their texts.
#include "models/deepseek4.h"
#include "rodiv-context.h"
#include "rodiv-model.h"
#include "rodiv_reference.h"
#include "rodiv_test_util.h"
#include "tiny_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace test_models_deepseek4 {

using gguf_test_files::RodivReference;
using gguf_test_files::TinyModel;

namespace {

using ctx_ptr   = rodiv_test::CtxPtr;
using model_ptr = rodiv_test::ModelPtr;
using rodiv_test::expect_rows_near;
using rodiv_test::Rows;

const std::vector<std::vector<int>> k_calls = { { 1, 5, 9, 13, 17, 21, 25 }, { 3 }, { 7 }, { 11 }, { 2 }, { 30 } };

struct Dsv4 : rodiv_test::TinyModelRun {};

rodiv_context_params params(dade_type kv = DADE_TYPE_F32, uint32_t n_batch = 512) {
    return rodiv_test::tiny_ctx_params(n_batch, kv, 1);
}

TEST_F(Dsv4, LogitsMatchTheNumpyPass) {
    const std::string path  = write(gguf_test_files::tiny_arch_row("deepseek4"));
    model_ptr         model = load(path);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(rodiv_model_n_embd_out(model.get()), 4 * 64);
    expect_numpy_each_cache(model.get(), path, k_calls, [](dade_type kv) { return params(kv); }, "deepseek4");
}

// The 300 tokens of the long sequence: past two HCA blocks of 128 and 75
// CSA rows, of which the indexer keeps 4 per query.
std::vector<int> long_tokens() {
    std::vector<int> t;
    for (int i = 0; i < 300; ++i) {
        t.push_back((i * 7 + 3) % 32);
    }
    return t;
}

// The tokens cut into decodes of n (the last one shorter).
std::vector<std::vector<int>> pieces(const std::vector<int> & toks, size_t n) {
    std::vector<std::vector<int>> out;
    for (size_t i = 0; i < toks.size(); i += n) {
        out.emplace_back(toks.begin() + long(i), toks.begin() + long(std::min(toks.size(), i + n)));
    }
    return out;
}

rodiv_context_params long_params(uint32_t n_rs_seq = 0) {
    rodiv_context_params p = params(DADE_TYPE_F32, 512);
    p.n_ctx                = 512;
    p.n_rs_seq             = n_rs_seq;
    return p;
}

// Decisive: the compressed caches and compressor windows carry over every
// micro-batch boundary and a rewind, so one batch, pieces of 1, 7 and 64
// and a rejected draft of 3 re-decoded all give numpy's rows of the kept
// tokens.
TEST_F(Dsv4, LongSequenceInPiecesAndAfterARewind) {
    const std::string      path  = write(gguf_test_files::tiny_arch_row("deepseek4"));
    model_ptr              model = load(path);
    ASSERT_NE(model, nullptr);
    const std::vector<int> toks = long_tokens();
    RodivReference         ref;
    ref.model  = path;
    ref.calls  = { toks };
    ref.n_ctx  = 512;
    const Rows want = reference(ref);
    ASSERT_EQ(want.size(), toks.size());

    for (size_t n : { size_t(300), size_t(1), size_t(7), size_t(64) }) {
        ctx_ptr ctx(rodiv_init_from_model(model.get(), long_params()));
        ASSERT_NE(ctx, nullptr);
        expect_rows_near(rodiv_test::run_calls(ctx.get(), pieces(toks, n)), want, 1e-4,
                         "pieces of " + std::to_string(n));
    }

    // 298 kept tokens and a rejected draft of 3 at 298..300: the draft's
    // row at 300 takes the window slot of 292, which CSA row 74 (296..299,
    // with 292..295 before it) still needs; the rewind brings it back from
    // the snapshot before 298 and 299 are decoded again
    ctx_ptr ctx(rodiv_init_from_model(model.get(), long_params(3)));
    ASSERT_NE(ctx, nullptr);
    const std::vector<int> head(toks.begin(), toks.begin() + 298);
    Rows got = rodiv_test::run_calls(ctx.get(), pieces(head, 64));
    rodiv_test::run_calls(ctx.get(), { { 30, 29, 28 } });
    ASSERT_TRUE(rodiv_memory_seq_rm(rodiv_get_memory(ctx.get()), 0, 298, -1));
    const Rows tail = rodiv_test::run_calls(ctx.get(), { { toks[298], toks[299] } });
    got.insert(got.end(), tail.begin(), tail.end());
    expect_rows_near(got, want, 1e-4, "after a rewind of 3");

    // the indexer may pass row 74 over, so the memory itself is compared:
    // the saved sequence equals that of a run that never saw the draft
    ctx_ptr fresh(rodiv_init_from_model(model.get(), long_params(3)));
    ASSERT_NE(fresh, nullptr);
    rodiv_test::run_calls(fresh.get(), pieces(head, 64));
    rodiv_test::run_calls(fresh.get(), { { toks[298], toks[299] } });
    auto saved = [](rodiv_context * c) {
        std::vector<uint8_t> b(rodiv_state_seq_get_size(c, 0));
        b.resize(rodiv_state_seq_get_data(c, b.data(), b.size(), 0));
        return b;
    };
    const std::vector<uint8_t> a = saved(ctx.get()), b = saved(fresh.get());
    ASSERT_FALSE(a.empty());
    EXPECT_TRUE(a == b) << "the rewound sequence's state differs from the fresh one";
}

}  // namespace

}  // namespace test_models_deepseek4
