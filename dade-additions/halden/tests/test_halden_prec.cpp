// The precision setters of the image worker's build: the accumulation
// precision lands in slot 0 of a matrix product and in slot 3 of a fused
// attention (read back by dade_flash_attn_ext_get_prec); the soft-max
// precision lands in a slot of its own, never in the attention's key bound
// (slot 4), so a masked attention with a shared F16 mask over 64 keys gives
// the same bits with and without it and its key bound stays unset; on any
// other node the soft-max setter refuses and leaves it
// untouched. The operator numbers these slots belong to stay as the build's
// files know them.

#include <gtest/gtest.h>

#include "test_util.h"

#include "dade-cpu.h"

#include <string.h>

#include <functional>
#include <random>
#include <vector>

namespace test_halden_prec {

namespace {

const bool death_configured = test_util::configure_death_tests();

using test_util::Context;

std::vector<int32_t> slots(const dade_tensor * t) {
    return std::vector<int32_t>(t->op_params, t->op_params + DADE_MAX_OP_PARAMS / sizeof(int32_t));
}

TEST(HaldenPrecision, OperatorNumbers) {
    EXPECT_EQ((int) DADE_OP_MUL_MAT, 29);
    EXPECT_EQ((int) DADE_OP_FLASH_ATTN_EXT, 74);
    EXPECT_EQ((int) DADE_OP_GLU, 100);
    EXPECT_EQ((int) DADE_OP_COUNT, 105);
}

TEST(HaldenPrecision, SettersStoreTheirSlots) {
    Context       ctx(1 << 20, true);
    dade_tensor * w  = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 16, 8);
    dade_tensor * x  = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 16, 2);
    dade_tensor * mm = dade_mul_mat(ctx, w, x);
    std::vector<int32_t> want = slots(mm);
    dade_mul_mat_set_prec(mm, DADE_PREC_F32);
    want[0] = DADE_PREC_F32;
    EXPECT_EQ(slots(mm), want);

    // the soft-max setter on a product: refused, nothing changed
    EXPECT_FALSE(dade_prec_set_softmax(mm, DADE_PREC_F32));
    EXPECT_EQ(slots(mm), want);
    EXPECT_EQ(mm->op, DADE_OP_MUL_MAT);

    dade_tensor * q  = dade_new_tensor_4d(ctx, DADE_TYPE_F32, 16, 4, 2, 1);
    dade_tensor * k  = dade_new_tensor_4d(ctx, DADE_TYPE_F32, 16, 8, 2, 1);
    dade_tensor * fa = dade_flash_attn_ext(ctx, q, k, k, nullptr, 0.25f, 0.0f, 0.0f);
    want             = slots(fa);
    dade_flash_attn_ext_set_prec(fa, DADE_PREC_F32);
    want[3] = DADE_PREC_F32;
    EXPECT_EQ(slots(fa), want);
    EXPECT_EQ(dade_flash_attn_ext_get_prec(fa), DADE_PREC_F32);

    EXPECT_TRUE(dade_prec_set_softmax(fa, (dade_prec) 20));
    want[DADE_FLASH_ATTN_SLOT_SOFTMAX_PREC] = 20;
    EXPECT_EQ(slots(fa), want);
    EXPECT_EQ(dade_get_op_params_i32(fa, 4), 0) << "the key bound";
    EXPECT_EQ(dade_flash_attn_ext_get_prec(fa), DADE_PREC_F32);
}

TEST(HaldenPrecisionDeathTest, SettersOnOtherOperators) {
    EXPECT_DEATH(
        {
            Context       ctx(1 << 16, true);
            dade_tensor * a = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 4);
            dade_mul_mat_set_prec(dade_add(ctx, a, a), DADE_PREC_F32);
        },
        test_util::assert_re("a->op == DADE_OP_MUL_MAT"));
    EXPECT_DEATH(
        {
            Context       ctx(1 << 16, true);
            dade_tensor * a = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 4);
            dade_flash_attn_ext_set_prec(dade_add(ctx, a, a), DADE_PREC_F32);
        },
        test_util::assert_re("a->op == DADE_OP_FLASH_ATTN_EXT"));
}

// Masked attention over 64 keys with one F16 mask row set shared by both
// heads, every key open; `set` changes the node after it is built.
std::vector<uint8_t> attend(const std::function<void(dade_tensor *)> & set) {
    Context       ctx(8 << 20, false);
    const int64_t D = 32, N = 4, H = 2, KV = 64;
    dade_tensor * q    = dade_new_tensor_4d(ctx, DADE_TYPE_F32, D, N, H, 1);
    dade_tensor * k    = dade_new_tensor_4d(ctx, DADE_TYPE_F16, D, KV, H, 1);
    dade_tensor * v    = dade_new_tensor_4d(ctx, DADE_TYPE_F16, D, KV, H, 1);
    dade_tensor * mask = dade_new_tensor_4d(ctx, DADE_TYPE_F16, KV, N, 1, 1);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int64_t i = 0; i < dade_nelements(q); ++i) {
        ((float *) q->data)[i] = u(rng);
    }
    for (dade_tensor * t : { k, v }) {
        for (int64_t i = 0; i < dade_nelements(t); ++i) {
            ((dade_fp16_t *) t->data)[i] = dade_fp32_to_fp16(u(rng));
        }
    }
    for (int64_t i = 0; i < dade_nelements(mask); ++i) {
        ((dade_fp16_t *) mask->data)[i] = dade_fp32_to_fp16(0.25f * u(rng));
    }
    dade_tensor * out = dade_flash_attn_ext(ctx, q, k, v, mask, 0.2f, 0.0f, 0.0f);
    set(out);
    dade_cgraph * gf = dade_new_graph(ctx);
    dade_build_forward_expand(gf, out);
    EXPECT_EQ(dade_graph_compute_with_ctx(ctx, gf, 2), DADE_STATUS_SUCCESS);
    const uint8_t * p = (const uint8_t *) out->data;
    return std::vector<uint8_t>(p, p + dade_nbytes(out));
}

TEST(HaldenPrecision, SoftmaxPrecisionLeavesMaskedAttentionAlone) {
    const std::vector<uint8_t> plain = attend([](dade_tensor *) {});
    const std::vector<uint8_t> with  = attend([](dade_tensor * t) {
        ASSERT_TRUE(dade_prec_set_softmax(t, DADE_PREC_F32));
        // 10 in slot 4 would send this node down the sparse-mask road, whose
        // bound a device kernel may take as the keys to attend
        EXPECT_EQ(dade_get_op_params_i32(t, 4), 0);
    });
    EXPECT_TRUE(with == plain);
}

} // namespace

} // namespace test_halden_prec
