// The public context parameters' defaults and the sequence-memory functions
// over a context without memory.
#include <gtest/gtest.h>

#include "rodiv.h"

namespace test_rodiv_context_params {

// EXPECT rather than ASSERT lets one run report each default that changed, not just the first.
TEST(ContextParams, Defaults) {
    const rodiv_context_params p = rodiv_context_default_params();
    EXPECT_EQ(p.n_ctx, 512u);
    EXPECT_EQ(p.n_batch, 2048u);
    EXPECT_EQ(p.n_ubatch, 512u);
    EXPECT_EQ(p.n_seq_max, 1u);
    EXPECT_EQ(p.n_rs_seq, 0u);
    EXPECT_EQ(p.n_outputs_max, 0u);
    EXPECT_EQ(p.n_outputs_max_per_seq, 1u);
    EXPECT_EQ(p.n_threads, 4);
    EXPECT_EQ(p.n_threads_batch, 4);
    EXPECT_EQ(p.ctx_type, RODIV_CONTEXT_TYPE_GENERAL);
    EXPECT_EQ(p.rope_scaling_type, -1);
    EXPECT_EQ(p.pooling_type, -1);
    EXPECT_EQ(p.attention_type, -1);
    EXPECT_EQ(p.flash_attn_type, RODIV_FLASH_ATTN_TYPE_AUTO);
    // Exact comparison works for these floats because 0 and -1 have exact binary forms.
    EXPECT_EQ(p.rope_freq_base, 0.0f);
    EXPECT_EQ(p.rope_freq_scale, 0.0f);
    EXPECT_EQ(p.yarn_ext_factor, -1.0f);
    EXPECT_EQ(p.yarn_attn_factor, -1.0f);
    EXPECT_EQ(p.yarn_beta_fast, -1.0f);
    EXPECT_EQ(p.yarn_beta_slow, -1.0f);
    EXPECT_EQ(p.yarn_orig_ctx, 0u);
    EXPECT_EQ(p.type_k, DADE_TYPE_F16);
    EXPECT_EQ(p.type_v, DADE_TYPE_F16);
    EXPECT_EQ(p.moe_cache_size, 0u);
    EXPECT_FALSE(p.embeddings);
    EXPECT_TRUE(p.offload_kqv);
    EXPECT_TRUE(p.no_perf);
    EXPECT_TRUE(p.op_offload);
    EXPECT_TRUE(p.swa_full);
    EXPECT_FALSE(p.kv_unified);
    EXPECT_EQ(p.samplers, nullptr);
    EXPECT_EQ(p.n_samplers, 0u);
    EXPECT_EQ(p.ctx_other, nullptr);
    EXPECT_EQ(p.stage_layer_range.il_start, 0);
    EXPECT_EQ(p.stage_layer_range.il_end, 0);
    // A first stage must clear this, as the two-stage test does; its second stage sets just the
    // layer range.
    EXPECT_TRUE(p.is_last_stage);
    EXPECT_EQ(p.kv_hot_window, 0);
    EXPECT_EQ(p.stage_attn, nullptr);
}

TEST(ContextMemory, NullMemoryAnswers) {
    // The void calls have no result to check, so they pass by returning without a crash on null.
    rodiv_memory_clear(nullptr, true);
    EXPECT_TRUE(rodiv_memory_seq_rm(nullptr, 0, 0, -1));
    rodiv_memory_seq_cp(nullptr, 0, 1, 0, -1);
    rodiv_memory_seq_keep(nullptr, 0);
    // A shift of 3, and a divisor of 2 below, would move positions if there were any, so neither
    // call is trivially neutral.
    rodiv_memory_seq_add(nullptr, 0, 0, -1, 3);
    rodiv_memory_seq_div(nullptr, 0, 0, -1, 2);
    // A cleared sequence also answers -1, so a caller taking the maximum plus one starts at
    // position 0.
    EXPECT_EQ(rodiv_memory_seq_pos_min(nullptr, 0), -1);
    EXPECT_EQ(rodiv_memory_seq_pos_max(nullptr, 0), -1);
    EXPECT_FALSE(rodiv_memory_can_shift(nullptr));
}

}  // namespace test_rodiv_context_params
