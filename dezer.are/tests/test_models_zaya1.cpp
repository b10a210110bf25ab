// ZAYA1 files and runs against the token-by-token numpy pass of
// tests/reference/lm_forward_zaya1.py (its convolutions, value shift and
// router written as plain loops over one token): a prompt then steps in
// one micro-batch or micro-batches of 1 and 3, leaving the stored
// convolution history (the last two raw query-key rows) and value half
// numpy ends with; a skip entry that wins gives a zero mixture; a cleared
// sequence starts again from zeros; the size label and load refusals.
#include "models/zaya1.h"
#include "memory_harness.h"
#include "rodiv-context.h"
#include "rodiv-memory-hybrid.h"
#include "rodiv-memory-recurrent.h"
#include "rodiv-model.h"
#include "rodiv_reference.h"
#include "rodiv_test_util.h"
#include "tiny_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace test_models_zaya1 {

using gguf_test_files::RodivReference;
using gguf_test_files::TensorSpec;
using gguf_test_files::TinyModel;
using rodiv_test::expect_rows_near;
using rodiv_test::Rows;
using ctx_ptr   = rodiv_test::CtxPtr;
using model_ptr = rodiv_test::ModelPtr;

namespace {

rodiv_context_params params(uint32_t n_ubatch = 512, uint32_t n_seq_max = 1) {
    rodiv_context_params p = rodiv_test::tiny_ctx_params(512, DADE_TYPE_F32, n_seq_max);
    p.n_ubatch             = n_ubatch;
    return p;
}

// The convolution history and value half of sequence s, layer after layer.
std::vector<float> live_states(rodiv_context * ctx, rodiv_seq_id s = 0) {
    auto * hyb = dynamic_cast<rodiv_memory_hybrid *>(ctx->get_memory());
    EXPECT_NE(hyb, nullptr);
    if (!hyb) {
        return {};
    }
    const rodiv_memory_recurrent & mem = *hyb->get_mem_recr();
    std::vector<float>             out;
    for (size_t il = 0; il < mem.r_l.size(); ++il) {
        for (const dade_tensor * t : { mem.r_l[il], mem.s_l[il] }) {
            const std::vector<float> v = runtime_test::live_state(mem, t, s);
            out.insert(out.end(), v.begin(), v.end());
        }
    }
    return out;
}

std::vector<float> read_floats(const std::string & path) {
    std::ifstream      f(path, std::ios::binary);
    const std::string  bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<float> v(bytes.size() / sizeof(float));
    std::memcpy(v.data(), bytes.data(), v.size() * sizeof(float));
    return v;
}

struct Zaya1 : rodiv_test::TinyModelRun {};

}  // namespace

// A 9-token prompt then single steps against numpy, the prompt in one
// micro-batch or in micro-batches of 1 and 3: the rows agree, and the
// stored states are the last two raw query-key rows of each layer and the
// last token's second value half, as numpy keeps them.
TEST_F(Zaya1, PromptAndStepsOverMicroBatches) {
    const std::vector<int>              prompt = { 4, 8, 15, 16, 23, 42 % 32, 7, 1, 30 };
    const std::vector<std::vector<int>> calls  = { prompt, { 3 }, { 11 }, { 2 } };
    const std::string                   path   = write(gguf_test_files::tiny_arch_row("zaya1"), "zaya1.gguf");
    model_ptr                           model  = load(path);
    ASSERT_NE(model, nullptr);
    RodivReference ref;
    ref.model       = path;
    ref.calls       = calls;
    ref.states      = dir + "/states.f32";
    const Rows want = reference(ref);
    const std::vector<float> numpy_states = read_floats(ref.states);
    ASSERT_FALSE(numpy_states.empty());
    for (uint32_t n_ubatch : { 512u, 1u, 3u }) {
        const std::string w = "micro-batches of " + std::to_string(n_ubatch);
        ctx_ptr           ctx(rodiv_init_from_model(model.get(), params(n_ubatch)));
        ASSERT_NE(ctx, nullptr) << w;
        expect_rows_near(rodiv_test::run_calls(ctx.get(), calls), want, 1e-4, w);
        expect_rows_near({ live_states(ctx.get()) }, { numpy_states }, 1e-5, w + ", stored states");
    }
}

// A skip entry whose biased probability is above every expert's leaves
// the mixture at zero on that layer (its "ffn_moe_out" node all zeros) and
// the rows still numpy's, whose router skips by the same rule.
TEST_F(Zaya1, WinningSkipEntryGivesZeroMixture) {
    TinyModel m = gguf_test_files::tiny_arch_row("zaya1");
    m.omit += "1:exp_probs_b,";
    std::vector<float> bias(size_t(m.n_expert + 1), 0.0f);
    bias.back() = 2.0f;  // probabilities stay below 1: the skip entry always wins
    TensorSpec t{ "blk.1.exp_probs_b.bias", DADE_TYPE_F32, { m.n_expert + 1 }, false };
    t.bytes.resize(bias.size() * sizeof(float));
    std::memcpy(t.bytes.data(), bias.data(), t.bytes.size());
    m.extra_tensors.push_back(t);
    const std::string path  = write(m, "zaya1-skip.gguf");
    model_ptr         model = load(path);
    ASSERT_NE(model, nullptr);

    rodiv_test::Taps taps;
    taps.names             = { "ffn_moe_out-0", "ffn_moe_out-1" };
    rodiv_context_params p = params();
    p.cb_eval              = rodiv_test::Taps::eval;
    p.cb_eval_user_data    = &taps;
    ctx_ptr                             ctx(rodiv_init_from_model(model.get(), p));
    const std::vector<std::vector<int>> calls = { { 1, 5, 9, 13 }, { 3 } };
    const Rows                          got   = rodiv_test::run_calls(ctx.get(), calls);
    RodivReference                      ref;
    ref.model = path;
    ref.calls = calls;
    expect_rows_near(got, reference(ref), 1e-4, "a skip entry winning on layer 1");
    const std::vector<float> * skipped = taps.last("ffn_moe_out-1");
    const std::vector<float> * routed  = taps.last("ffn_moe_out-0");
    ASSERT_NE(skipped, nullptr);
    ASSERT_NE(routed, nullptr);
    double routed_sum = 0;
    for (float v : *skipped) {
        EXPECT_EQ(v, 0.0f);
    }
    for (float v : *routed) {
        routed_sum += std::fabs(v);
    }
    EXPECT_GT(routed_sum, 1e-3) << "layer 0 still runs its experts";
}

// A sequence cleared from the memory starts again from zeros: its
// convolutions see zero rows before its token 0 and key head 1 of token 0
// attends to a zero value, so the rows equal those of a fresh context.
TEST_F(Zaya1, ClearedSequenceStartsFromZeros) {
    const std::string path  = write(gguf_test_files::tiny_arch_row("zaya1"), "zaya1-clear.gguf");
    model_ptr         model = load(path);
    ASSERT_NE(model, nullptr);
    const std::vector<int> first = { 9, 2, 30, 5, 17 }, again = { 4, 8, 15 };
    ctx_ptr                fresh(rodiv_init_from_model(model.get(), params()));
    const Rows             want = rodiv_test::run_calls(fresh.get(), { again });
    ctx_ptr                used(rodiv_init_from_model(model.get(), params()));
    rodiv_test::run_calls(used.get(), { first });
    ASSERT_TRUE(rodiv_memory_seq_rm(rodiv_get_memory(used.get()), 0, -1, -1));
    expect_rows_near(rodiv_test::run_calls(used.get(), { again }), want, 1e-6, "after clearing the sequence");
    RodivReference ref;
    ref.model = path;
    ref.calls = { again };
    expect_rows_near(want, reference(ref), 1e-4, "a fresh sequence against numpy");
}

TEST_F(Zaya1, SizeLabel) {
    EXPECT_STREQ(llm_type_name(rodiv_zaya1_type(40)), "8B.A1B");
    EXPECT_STREQ(llm_type_name(rodiv_zaya1_type(36)), "?B");
}

// Shapes the graph cannot run are load refusals naming the key or tensor;
// layer 0 may lack its router carry weight (the kit row does), a later
// layer may not.
TEST_F(Zaya1, LoadRefusals) {
    using R = rodiv_test::TinyModelRun::Refusal;
    const char * kv_text = "zaya1: only 2 kv heads of equal k/v size and 1 used expert are supported";
    expect_refusals({
        R{ "zaya1", "a kernel of three", [](TinyModel & m) { m.ssm_kernel = 3; },
           "zaya1: only ssm.conv_kernel == 2 is supported" },
        R{ "zaya1", "one kv head",
           [](TinyModel & m) {
               m.n_head_kv = 1;
           },
           kv_text },
        R{ "zaya1", "two used experts", [](TinyModel & m) { m.n_expert_used = 2; }, kv_text },
        R{ "zaya1", "layer 1 without its carry weight", [](TinyModel & m) { m.omit += "1:ffn_router_eda,"; },
           "blk.1.ffn_router_eda.weight" },
        R{ "zaya1", "query heads not in whole groups",
           [](TinyModel & m) {
               m.n_head = 3;
           },
           "zaya1: attention.head_count 3 must be a multiple of the 2 kv heads" },
    });
}

}  // namespace test_models_zaya1
