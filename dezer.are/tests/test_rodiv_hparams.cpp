// The hyper-parameter record's per-layer queries, layer patterns and derived
// widths, against values worked out by hand.
#include "rodiv-hparams.h"
#include "rodiv_test_util.h"

#include <gtest/gtest.h>

namespace test_rodiv_hparams {

namespace {

// Sets just the two block counts and leaves the other fields at their defaults, so a test must
// assign whatever its query reads. n_all includes the NextN blocks: layers(40, 1) gives an
// n_layer() of 39.
rodiv_hparams layers(uint32_t n_all, uint32_t n_nextn = 0) {
    rodiv_hparams hp;
    hp.n_layer_all   = n_all;
    hp.n_layer_nextn = n_nextn;
    return hp;
}

TEST(RodivHparams, SwaPatternFlagsMainLayersOnly) {
    struct Case {
        const char * name;
        uint32_t n_pattern;
        bool dense_first;
        std::vector<uint32_t> want;  // layers 0..7 of an 8-block model with one NextN block
    };
    // In a period of 4 the last layer of each group stays unflagged, or the first one when
    // dense_first is set. Layer 7 is the NextN block: dense first would flag it, as 7 % 4 is 3,
    // but the expected value is 0.
    const Case cases[] = {
        { "period 4", 4, false, { 1, 1, 1, 0, 1, 1, 1, 0 } },
        { "period 4 dense first", 4, true, { 0, 1, 1, 1, 0, 1, 1, 0 } },
        { "period 0 flags all", 0, false, { 1, 1, 1, 1, 1, 1, 1, 0 } },
        { "period 1 flags none", 1, false, { 0, 0, 0, 0, 0, 0, 0, 0 } },
    };
    for (const auto & c : cases) {
        rodiv_hparams hp = layers(8, 1);
        hp.swa_layers.fill(1);  // the NextN block's stale flag must be cleared
        hp.set_swa_pattern(c.n_pattern, c.dense_first);
        for (uint32_t il = 0; il < 8; ++il) {
            EXPECT_EQ(hp.is_swa(il), c.want[il] != 0) << c.name << " layer " << il;
        }
        // The recurrent pattern must follow the same table as the sliding-window one, on a fresh
        // record.
        rodiv_hparams hr = layers(8, 1);
        hr.set_recr_pattern(c.n_pattern, c.dense_first);
        for (uint32_t il = 0; il < 8; ++il) {
            EXPECT_EQ(hr.is_recr(il), c.want[il] != 0) << c.name << " layer " << il;
        }
    }
    rodiv_hparams hp = layers(40, 1);
    EXPECT_EQ(hp.n_layer(), 39u);
    hp.set_swa_pattern(4, false);
    EXPECT_TRUE(hp.is_swa(2));
    EXPECT_FALSE(hp.is_swa(3));
    EXPECT_FALSE(hp.is_swa(39));
    EXPECT_TRUE(hp.is_swa_any());
    // A record without layers has nothing to flag, so the query must answer false.
    EXPECT_FALSE(layers(0).is_swa_any());
}

TEST(RodivHparams, PerLayerWidths) {
    rodiv_hparams hp = layers(3);
    hp.n_embd = 64;
    hp.n_embd_head_k = hp.n_embd_head_v = 16;
    // Layers flagged in swa_layers take these head widths. With 2 KV heads, layer 0 has keys of 16
    // * 2 = 32 and layer 2 has keys of 32 * 2 = 64.
    hp.n_embd_head_k_swa = 32;
    hp.n_embd_head_v_swa = 16;
    hp.n_head_arr    = {};
    hp.n_head_arr[0] = hp.n_head_arr[1] = hp.n_head_arr[2] = 4;
    hp.n_head_kv_arr[0] = 2;
    hp.n_head_kv_arr[1] = 0;  // a recurrent layer of a hybrid model
    hp.n_head_kv_arr[2] = 2;
    hp.swa_layers[2] = 1;
    EXPECT_EQ(hp.n_gqa(0), 2u);
    // Zero KV heads must give a group size of 0 instead of dividing 4 by 0.
    EXPECT_EQ(hp.n_gqa(1), 0u);
    EXPECT_EQ(hp.n_embd_k_gqa(0), 32u);
    EXPECT_EQ(hp.n_embd_k_gqa(2), 64u);
    EXPECT_EQ(hp.n_embd_v_gqa(2), 32u);
    EXPECT_TRUE(hp.is_n_embd_k_gqa_variable());
    EXPECT_EQ(hp.n_embd_k_gqa_max(), 64u);
    EXPECT_EQ(hp.n_embd_v_gqa_max(), 32u);

    hp.n_deepstack_layers = 3;
    // While n_embd_inp is unset the input width is n_embd times one plus the deepstack layers, 64
    // * (1 + 3) = 256. A set value replaces that product and leaves the output width alone.
    EXPECT_EQ(hp.n_embd_inp_v(), 4u * 64);
    hp.n_embd_inp = 100;
    EXPECT_EQ(hp.n_embd_inp_v(), 100u);
    EXPECT_EQ(hp.n_embd_out_v(), 64u);
}

TEST(RodivHparams, RecurrentStateWidths) {
    rodiv_hparams rwkv = layers(1);
    rwkv.wkv_head_size = 64;
    rwkv.n_embd        = 2048;
    // Two rows of 2048 make 4096, and the state is 64 * 2048 = 131072.
    EXPECT_EQ(rwkv.n_embd_r(), 4096u);
    EXPECT_EQ(rwkv.n_embd_s(), 131072u);

    rodiv_hparams mamba = layers(1);
    mamba.ssm_d_conv  = 4;
    mamba.ssm_d_inner = 1536;
    mamba.ssm_n_group = 1;
    mamba.ssm_d_state = 16;
    // (4 - 1) * (1536 + 2 * 1 * 16) = 4704, and the state is 16 * 1536 = 24576.
    EXPECT_EQ(mamba.n_embd_r(), 4704u);
    EXPECT_EQ(mamba.n_embd_s(), 24576u);
}

TEST(RodivHparams, RopeAndKvQueries) {
    rodiv_hparams hp = layers(4);
    hp.nope_layer = 2;
    EXPECT_TRUE(hp.has_rope(1));
    EXPECT_FALSE(hp.has_rope(2));
    EXPECT_FALSE(hp.has_rope(2));
    // Layer 3 now uses the cache of layer 1, so it has none of its own, while layer 1 keeps its
    // own.
    hp.kv_source_arr[3] = 1;
    EXPECT_TRUE(hp.has_kv(1));
    EXPECT_FALSE(hp.has_kv(3));
    EXPECT_EQ(hp.kv_source(3), 1u);
    hp.n_expert_used_arr[1] = 2;
    hp.n_expert_used_arr[3] = 8;
    EXPECT_EQ(hp.n_expert_used_max(), 8u);
    hp.rope_sections = { 16, 24, 24, 0 };
    EXPECT_TRUE(hp.use_mrope());
    hp.rope_type = RODIV_ROPE_TYPE_IMROPE;
    EXPECT_EQ(hp.n_pos_per_embd(), 4u);
}

TEST(RodivHparamsDeath, OutOfRangeLayerEndsTheProcess) {
    rodiv_test::configure_death_tests();
    rodiv_hparams hp = layers(40);
    // Indices run from 0 to 39, so 40 is the first bad one. The parentheses are escaped because
    // EXPECT_DEATH takes a regular expression.
    EXPECT_DEATH(hp.is_swa(40), "is_swa: il \\(40\\) out of bounds \\(n_layer_all: 40\\)");
    EXPECT_DEATH(hp.n_head(40), "fatal error");
    // has_kv reports the failure under the name kv_source, so its bounds check is the one made
    // there.
    EXPECT_DEATH(hp.has_kv(40), "kv_source: il \\(40\\) out of bounds");
}

} // namespace

}  // namespace test_rodiv_hparams
