// The Metal support test of the image worker's build, over its operator and
// type set: the operators the build adds have no Metal kernel and are
// declined (so the scheduler keeps them on the CPU), products of int8 or
// 8-bit float weights are declined, and copies out of the two 8-bit float
// types are taken into F16, and into BF16 on a bfloat device, and into
// nothing else.
#include <gtest/gtest.h>

#include <vector>

#include "dade-impl.h"
#include "dade-metal/dade-metal-device.h"
#include "dade-metal/dade-metal-ops.h"
#include "dade-ops-basic.h"
#include "fake_metal_device.h"

namespace {

void quiet_log(enum dade_log_level, const char *, void *) {}

struct Devices {
    dade_metal_device * full    = nullptr;  // reduction, matrices, bfloat
    dade_metal_device * no_bf16 = nullptr;

    Devices() {
        dade_log_set(quiet_log, nullptr);
        fake_metal::install({});
        full = dade_metal_device_get(0, 1);
        fake_metal::Config c;
        c.families = {1001, 1002, 1003, 1004, 1005, 1007};  // Apple7 without Apple6 or Metal3: no bfloat
        fake_metal::install(c);
        no_bf16 = dade_metal_device_get(0, 1);
    }
};

const Devices & devices() {
    static const Devices d;
    return d;
}

// Nodes over tensors that hold no data: the answers read shapes and types.
struct Ctx {
    dade_context * ctx = dade_init({size_t(16) << 20, nullptr, true});
    ~Ctx() { dade_free(ctx); }
    operator dade_context *() const { return ctx; }
};

TEST(MetalHaldenSupport, AddedOperatorsAreDeclined) {
    Ctx           c;
    dade_tensor * x   = dade_new_tensor_2d(c, DADE_TYPE_F32, 64, 8);
    dade_tensor * one = dade_new_tensor_1d(c, DADE_TYPE_F32, 1);
    dade_tensor * pe  = dade_new_tensor_4d(c, DADE_TYPE_F32, 2, 2, 32, 8);
    dade_tensor * a4  = dade_new_tensor_4d(c, DADE_TYPE_F32, 64, 2, 8, 1);
    dade_tensor * q   = dade_new_tensor_4d(c, DADE_TYPE_F32, 128, 16, 2, 1);
    dade_tensor * k   = dade_new_tensor_4d(c, DADE_TYPE_F32, 128, 16, 2, 1);
    dade_tensor * vh  = dade_new_tensor_4d(c, DADE_TYPE_F16, 128, 16, 2, 1);
    dade_tensor * v   = dade_new_tensor_4d(c, DADE_TYPE_F32, 128, 16, 2, 1);
    struct Row {
        enum dade_op  op;
        dade_tensor * node;
    };
    const Row rows[] = {
        {DADE_OP_ADD1, dade_add1(c, x, one)},
        {DADE_OP_DIAG_MASK_INF, dade_diag_mask_inf(c, x, 0)},
        {DADE_OP_DIAG_MASK_ZERO, dade_diag_mask_zero(c, x, 0)},
        {DADE_OP_QUANTIZE_I8_CONVROT, dade_quantize_i8_convrot(c, x, 4)},
        {DADE_OP_SAGE_ATTN, dade_sage_attn(c, q, k, vh, DADE_SAGE_ATTN_AUTO, 0.125f)},
        {DADE_OP_SOL_ATTN, dade_sol_attn(c, q, k, v, 0.125f, 1.0f)},
        {DADE_OP_ROPE_APPLY, dade_rope_apply(c, a4, pe, true)},
    };
    for (const Row & r : rows) {
        ASSERT_EQ(r.node->op, r.op) << dade_op_name(r.op);
        EXPECT_FALSE(dade_metal_device_supports_op(devices().full, r.node)) << dade_op_name(r.op);
        EXPECT_FALSE(dade_metal_device_supports_op(devices().no_bf16, r.node)) << dade_op_name(r.op);
    }
    // the shared operators around them are still taken
    EXPECT_TRUE(dade_metal_device_supports_op(devices().full, dade_add(c, x, x)));
    EXPECT_TRUE(dade_metal_device_supports_op(devices().full, dade_scale(c, x, 2.0f)));
}

TEST(MetalHaldenSupport, ProductsOfInt8And8BitFloatWeightsAreDeclined) {
    Ctx           c;
    dade_tensor * w_i8  = dade_new_tensor_2d(c, DADE_TYPE_I8, 64, 32);
    dade_tensor * scale = dade_new_tensor_1d(c, DADE_TYPE_F32, 32);
    dade_tensor * x     = dade_new_tensor_2d(c, DADE_TYPE_F32, 64, 8);
    // F32 input quantised inside the product, and a packed input
    dade_tensor * from_f32 = dade_mul_mat_i8_tensorwise(c, w_i8, x, scale, nullptr, 0);
    dade_tensor * packed   = dade_mul_mat_i8_tensorwise(c, w_i8, dade_quantize_i8_convrot(c, x, 4), scale, nullptr, 4);
    ASSERT_EQ(from_f32->op, DADE_OP_MUL_MAT);
    ASSERT_TRUE(dade_mul_mat_has_packed_i8_input(packed));
    EXPECT_FALSE(dade_metal_device_supports_op(devices().full, from_f32));
    EXPECT_FALSE(dade_metal_device_supports_op(devices().full, packed));
    // the same product of f16 weights is taken: the weights decide
    EXPECT_TRUE(dade_metal_device_supports_op(devices().full,
                                              dade_mul_mat(c, dade_new_tensor_2d(c, DADE_TYPE_F16, 64, 32), x)));
    for (enum dade_type w : {DADE_TYPE_I8, DADE_TYPE_F8_E4M3, DADE_TYPE_F8_E5M2}) {
        dade_tensor * mm = dade_mul_mat(c, dade_new_tensor_2d(c, w, 64, 32), x);
        EXPECT_FALSE(dade_metal_device_supports_op(devices().full, mm)) << dade_type_name(w);
        dade_tensor * experts = dade_new_tensor_3d(c, w, 64, 32, 4);
        dade_tensor * ids     = dade_new_tensor_2d(c, DADE_TYPE_I32, 2, 32);
        dade_tensor * id      = dade_mul_mat_id(c, experts, dade_new_tensor_3d(c, DADE_TYPE_F32, 64, 1, 32), ids);
        EXPECT_FALSE(dade_metal_device_supports_op(devices().full, id)) << dade_type_name(w);
    }
}

TEST(MetalHaldenSupport, CopiesOutOf8BitFloats) {
    Ctx c;
    for (enum dade_type src : {DADE_TYPE_F8_E4M3, DADE_TYPE_F8_E5M2}) {
        for (int d = 0; d < DADE_TYPE_COUNT; ++d) {
            const enum dade_type dst = (enum dade_type)d;
            if (dade_type_size(dst) == 0) {
                continue;  // an id no type holds
            }
            dade_tensor * from = dade_new_tensor_2d(c, src, 64, 4);
            dade_tensor * to   = dade_new_tensor_2d(c, dst, 64, 4);
            dade_tensor * cpy  = dade_cpy(c, from, to);
            const bool    f16  = dst == DADE_TYPE_F16;
            const bool    bf16 = dst == DADE_TYPE_BF16;
            EXPECT_EQ(dade_metal_device_supports_op(devices().full, cpy), f16 || bf16)
                << dade_type_name(src) << " -> " << dade_type_name(dst);
            EXPECT_EQ(dade_metal_device_supports_op(devices().no_bf16, cpy), f16)
                << dade_type_name(src) << " -> " << dade_type_name(dst) << " without bfloat";
            // nothing writes the 8-bit types
            dade_tensor * into = dade_cpy(c, dade_new_tensor_2d(c, dst, 64, 4), dade_new_tensor_2d(c, src, 64, 4));
            EXPECT_FALSE(dade_metal_device_supports_op(devices().full, into))
                << dade_type_name(dst) << " -> " << dade_type_name(src);
        }
    }
    // a strided view of e5m2 rows copied into f16, and the contiguous form of one
    dade_tensor * e5    = dade_new_tensor_2d(c, DADE_TYPE_F8_E5M2, 64, 8);
    dade_tensor * every = dade_view_2d(c, e5, 64, 4, 2 * e5->nb[1], 0);
    EXPECT_TRUE(
        dade_metal_device_supports_op(devices().full, dade_cpy(c, every, dade_new_tensor_2d(c, DADE_TYPE_F16, 64, 4))));
    // a copy that keeps the 8-bit type writes one
    EXPECT_FALSE(dade_metal_device_supports_op(devices().full, dade_cont(c, dade_transpose(c, e5))));
    // the shared copies are as they were
    struct Pair {
        enum dade_type src, dst;
        bool           taken;
    };
    const Pair shared[] = {
        {DADE_TYPE_F32, DADE_TYPE_F16, true},   {DADE_TYPE_F32, DADE_TYPE_IQ4_NL, true},
        {DADE_TYPE_F32, DADE_TYPE_Q4_K, false}, {DADE_TYPE_Q4_K, DADE_TYPE_F32, false},
        {DADE_TYPE_BF16, DADE_TYPE_F32, true},  {DADE_TYPE_F16, DADE_TYPE_BF16, false},
    };
    for (const Pair & p : shared) {
        dade_tensor * cpy = dade_cpy(c, dade_new_tensor_2d(c, p.src, 256, 4), dade_new_tensor_2d(c, p.dst, 256, 4));
        EXPECT_EQ(dade_metal_device_supports_op(devices().full, cpy), p.taken)
            << dade_type_name(p.src) << " -> " << dade_type_name(p.dst);
    }
}

}  // namespace
