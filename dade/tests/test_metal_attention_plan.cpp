// The attention road on Metal: which kernels a FLASH_ATTN_EXT node takes,
// which auxiliary passes run, the scratch it keeps behind its output, and
// the vector kernel's tuned configuration with its override.
#include "dade-metal/dade-metal-device.h"
#include "dade-metal/dade-metal-ops.h"
#include "dade-metal/dade-metal-tuning.h"
#include "dade-metal/dade-metal.h"

#include "dade-impl.h"
#include "dade-ops-model.h"
#include "fake_metal_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace dade_metal_tuning;

struct AttnCtx {
    dade_context * ctx = dade_init({ size_t(16) << 20, nullptr, true });
    ~AttnCtx() { dade_free(ctx); }
};

struct AttnShape {
    int64_t        dk = 128, dv = 128, queries = 1, heads = 8, kv_heads = 8, kv = 4096;
    enum dade_type kv_type  = DADE_TYPE_F16;
    bool           mask     = true;
    int32_t        n_kv_max = 0;
    bool           v_view_of_k = false;
};

dade_tensor * attention(dade_context * ctx, const AttnShape & s) {
    dade_tensor * q = dade_new_tensor_3d(ctx, DADE_TYPE_F32, s.dk, s.queries, s.heads);
    dade_tensor * k = dade_new_tensor_3d(ctx, s.kv_type, s.dk, s.kv, s.kv_heads);
    dade_tensor * v = s.v_view_of_k ? dade_view_3d(ctx, k, s.dv, s.kv, s.kv_heads, k->nb[1], k->nb[2], 0)
                                    : dade_new_tensor_3d(ctx, s.kv_type, s.dv, s.kv, s.kv_heads);
    dade_tensor * m = s.mask ? dade_new_tensor_2d(ctx, DADE_TYPE_F16, s.kv, std::max<int64_t>(s.queries, 1)) : nullptr;
    dade_tensor * a = dade_flash_attn_ext(ctx, q, k, v, m, 0.125f, 0.0f, 0.0f);
    if (s.n_kv_max) {
        dade_flash_attn_ext_set_n_kv_max(a, s.n_kv_max);
    }
    return a;
}

dade_metal_device_props props_of(int family, bool tensor = false, size_t tg_mem = 32768) {
    dade_metal_device_props p{};
    p.gpu_family                 = family;
    p.has_tensor                 = tensor;
    p.has_simdgroup_mm           = true;
    p.has_simdgroup_reduction    = true;
    p.max_theadgroup_memory_size = tg_mem;
    return p;
}

bool runs(const dade_metal_fa_plan & p, const char * pass) {
    return std::any_of(p.passes.begin(), p.passes.end(), [&](const char * x) { return std::string(x) == pass; });
}

int count(const dade_metal_fa_plan & p, const std::string & prefix) {
    return int(std::count_if(p.passes.begin(), p.passes.end(),
                             [&](const char * x) { return std::string(x).rfind(prefix, 0) == 0; }));
}

TEST(MetalAttention, PathsAndPasses) {
    AttnCtx                       c;
    const dade_metal_device_props dev = props_of(9);

    // one query, 128-wide heads in F16: the vector road over 32 workgroups, then a reduce pass
    AttnShape one;
    dade_metal_fa_plan p = dade_metal_op_flash_attn_ext_plan(&dev, attention(c.ctx, one));
    EXPECT_EQ(p.path, DADE_METAL_FA_VEC);
    EXPECT_EQ(p.nwg, 32);
    EXPECT_EQ(p.nsg, 2);  // 4096 positions
    EXPECT_TRUE(runs(p, "vec_reduce"));
    EXPECT_FALSE(runs(p, "pad"));  // 4096 is a multiple of 32

    AttnShape odd = one;
    odd.kv        = 4010;
    EXPECT_TRUE(runs(dade_metal_op_flash_attn_ext_plan(&dev, attention(c.ctx, odd)), "pad"));

    // twenty queries are not the vector road; 4096 positions need no pad, a mask a block map
    AttnShape twenty = one;
    twenty.queries   = 20;
    p                = dade_metal_op_flash_attn_ext_plan(&dev, attention(c.ctx, twenty));
    EXPECT_EQ(p.path, DADE_METAL_FA_MMA);
    EXPECT_FALSE(runs(p, "pad"));
    EXPECT_TRUE(runs(p, "blk"));
    AttnShape unmasked = twenty;
    unmasked.mask      = false;
    unmasked.kv        = 4000;
    p                  = dade_metal_op_flash_attn_ext_plan(&dev, attention(c.ctx, unmasked));
    EXPECT_FALSE(runs(p, "blk"));
    EXPECT_TRUE(runs(p, "pad"));  // 4000 is no multiple of 64
    EXPECT_EQ(count(p, "barrier"), 1);

    // sparse rows with forty queries: one workgroup writes the result, no reduce
    AttnShape sparse = one;
    sparse.queries   = 40;
    sparse.n_kv_max  = 100;
    p                = dade_metal_op_flash_attn_ext_plan(&dev, attention(c.ctx, sparse));
    EXPECT_TRUE(p.sparse);
    EXPECT_EQ(p.path, DADE_METAL_FA_VEC);
    EXPECT_EQ(p.nwg, 1);
    EXPECT_EQ(p.nsg, 2);  // 128 padded positions
    EXPECT_TRUE(runs(p, "vec_idx"));
    EXPECT_FALSE(runs(p, "vec_reduce"));
    EXPECT_EQ(p.cfg, fa_vec_baseline_cfg(128, 128));

    // V a view of K (576 / 512) in q8_0 with 32 queries: K is converted once, V read through it
    AttnShape mla   = one;
    mla.dk          = 576;
    mla.dv          = 512;
    mla.queries     = 32;
    mla.heads       = 16;
    mla.kv_heads    = 1;
    mla.kv_type     = DADE_TYPE_Q8_0;
    mla.v_view_of_k = true;
    p               = dade_metal_op_flash_attn_ext_plan(&dev, attention(c.ctx, mla));
    EXPECT_TRUE(p.convert);
    EXPECT_EQ(count(p, "kv_f16"), 1);
    EXPECT_EQ(p.path, DADE_METAL_FA_MMA);
    EXPECT_EQ(p.nsg, 8);

    // the tensor road needs the tensor API and enough work
    const dade_metal_device_props tdev = props_of(10, true);
    AttnShape                     big  = twenty;
    big.queries                        = 64;
    big.heads                          = 32;  // 32 heads x 128 x 2 query blocks = 8192
    big.kv_heads                       = 32;
    p                                  = dade_metal_op_flash_attn_ext_plan(&tdev, attention(c.ctx, big));
    EXPECT_EQ(p.path, DADE_METAL_FA_TENSOR);
    EXPECT_EQ(p.nq, 32);
    EXPECT_EQ(p.smem, uint64_t(2 * 32 * 128 + 384 * 32 + 4 * 32 + 16));
    big.heads    = 16;
    big.kv_heads = 16;  // half the work: the simdgroup road
    EXPECT_EQ(dade_metal_op_flash_attn_ext_plan(&tdev, attention(c.ctx, big)).path, DADE_METAL_FA_MMA);
}

TEST(MetalAttention, ScratchRegions) {
    AttnCtx   c;
    AttnShape s;
    s.kv          = 1000;
    s.queries     = 1;
    dade_tensor * a = attention(c.ctx, s);
    size_t        pad = 0, blk = 0, tmp = 0, kv = 0, idx = 0, rows = 0, all = 0;
    ASSERT_TRUE(dade_metal_op_flash_attn_ext_extra_pad(a, &pad));
    ASSERT_TRUE(dade_metal_op_flash_attn_ext_extra_blk(a, &blk));
    ASSERT_TRUE(dade_metal_op_flash_attn_ext_extra_tmp(a, &tmp));
    ASSERT_TRUE(dade_metal_op_flash_attn_ext_extra_kv_f16(a, &kv));
    ASSERT_TRUE(dade_metal_op_flash_attn_ext_extra_idx(a, &idx));
    ASSERT_TRUE(dade_metal_op_flash_attn_ext_extra_rows(a, &rows));
    // the formulas with K and V [128, 1000, 8] in F16 and a [1000, 1] mask
    EXPECT_EQ(pad, size_t(64 * (256 * 8 + 256 * 8 + 2 * 1)));
    EXPECT_EQ(blk, size_t(32));  // ceil(1000 / 32) = 32 blocks of one query
    EXPECT_EQ(tmp, size_t(4 * 1 * 8 * 1 * 32 * (128 + 2)));
    EXPECT_EQ(kv, size_t(2 * 2 * 128 * 1000 * 8));
    EXPECT_EQ(idx, 0u);
    EXPECT_EQ(rows, 0u);
    ASSERT_TRUE(dade_metal_op_flash_attn_ext_extra(a, &all));
    EXPECT_EQ(all, pad + blk + tmp + kv + idx + rows);
    size_t alloc = 0;
    ASSERT_TRUE(dade_metal_alloc_size(a, &alloc));
    EXPECT_EQ(alloc, dade_nbytes(a) + all);

    // V sharing K's data keeps one copy; sparse lists take their own region
    AttnShape shared = s;
    shared.v_view_of_k = true;
    size_t kv_shared   = 0;
    ASSERT_TRUE(dade_metal_op_flash_attn_ext_extra_kv_f16(attention(c.ctx, shared), &kv_shared));
    EXPECT_EQ(kv_shared, kv / 2);
    AttnShape sparse = s;
    sparse.n_kv_max  = 100;
    ASSERT_TRUE(dade_metal_op_flash_attn_ext_extra_idx(attention(c.ctx, sparse), &idx));
    EXPECT_EQ(idx, size_t(1 * 1 * 1 * 512));  // 400 bytes padded to 128
}

TEST(MetalTuning, BucketsBaselineAndTable) {
    EXPECT_EQ(fa_vec_ne11_bucket(1023), 0);
    EXPECT_EQ(fa_vec_ne11_bucket(4095), 1);
    EXPECT_EQ(fa_vec_ne11_bucket(4096), 2);
    EXPECT_EQ(fa_vec_ne11_bucket(16383), 2);
    EXPECT_EQ(fa_vec_ne11_bucket(16384), 3);
    EXPECT_EQ(fa_vec_ne01_bucket(1), 0);
    EXPECT_EQ(fa_vec_ne01_bucket(2), 1);
    EXPECT_EQ(fa_vec_ne01_bucket(5), 4);
    EXPECT_EQ(fa_vec_nqptg(1025), 1);
    EXPECT_EQ(fa_vec_ne(1025), 4);
    EXPECT_EQ(fa_vec_baseline_cfg(128, 128), 257);
    EXPECT_EQ(fa_vec_baseline_cfg(576, 512), 513);
    EXPECT_EQ(fa_vec_baseline_cfg(80, 80), 1025);

    // below 1024 positions the baseline, whatever the table says
    EXPECT_EQ(fa_vec_pick(9, DADE_TYPE_F16, 128, 128, 1023, 2), 257);
    // family 9, F16, 128/128, 2000 positions, 2 queries: the exact row beats the any-length row
    EXPECT_EQ(fa_vec_pick(9, DADE_TYPE_F16, 128, 128, 2000, 2), 257);
    EXPECT_EQ(fa_vec_pick(9, DADE_TYPE_F16, 128, 128, 5000, 2), 2 * 256 + 2);
    EXPECT_EQ(fa_vec_pick(10, DADE_TYPE_Q8_0, 128, 128, 8000, 3), 4 * 256 + 4);
    EXPECT_EQ(fa_vec_pick(10, DADE_TYPE_Q8_0, 128, 128, 8000, 1), 4 * 256 + 1);
    // an unknown family or K type keeps the baseline
    EXPECT_EQ(fa_vec_pick(6, DADE_TYPE_F16, 128, 128, 5000, 2), 257);
    EXPECT_EQ(fa_vec_pick(11, DADE_TYPE_F16, 128, 128, 5000, 2), 257);
    EXPECT_EQ(fa_vec_pick(9, DADE_TYPE_Q4_K, 128, 128, 5000, 2), 257);
}

TEST(MetalTuning, OverrideIsValidatedAndTravelsWhole) {
    EXPECT_TRUE(dade_backend_metal_tuning_set_fa_vec_override(2, 4));
    EXPECT_EQ(fa_vec_pick(9, DADE_TYPE_F16, 128, 128, 100, 1), 4 * 256 + 2);
    // F32 and BF16 K/V have only the baseline kernels
    EXPECT_EQ(fa_vec_pick(9, DADE_TYPE_F32, 128, 128, 100, 1), 257);
    EXPECT_EQ(fa_vec_pick(9, DADE_TYPE_BF16, 128, 128, 100, 1), 257);
    // a pair without a kernel is refused and the override stays as it was
    EXPECT_FALSE(dade_backend_metal_tuning_set_fa_vec_override(3, 4));
    EXPECT_FALSE(dade_backend_metal_tuning_set_fa_vec_override(1, 8));
    EXPECT_EQ(fa_vec_pick(9, DADE_TYPE_F16, 128, 128, 100, 1), 4 * 256 + 2);
    // ne below the pair's baseline names no kernel either: baseline
    EXPECT_TRUE(dade_backend_metal_tuning_set_fa_vec_override(1, 1));
    EXPECT_EQ(fa_vec_pick(9, DADE_TYPE_F16, 576, 512, 100, 1), 513);
    dade_backend_metal_tuning_clear_fa_vec_override();
    EXPECT_EQ(fa_vec_pick(9, DADE_TYPE_F16, 128, 128, 100, 1), 257);
    EXPECT_EQ(dade_backend_metal_tuning_fa_vec_baseline_ne(576, 512), 2);
    EXPECT_EQ(dade_backend_metal_tuning_fa_vec_ne11_bucket(4096), 2);
    EXPECT_EQ(dade_backend_metal_tuning_fa_vec_ne01_bucket(3), 2);
}

TEST(MetalTuning, TunedConfigurationThatDoesNotFitFallsBack) {
    AttnCtx   c;
    AttnShape s;
    s.dk = 576;
    s.dv = 512;
    s.kv = 8000;
    s.heads = 16;
    s.kv_heads = 1;
    // family 10, F16, 576/512, 8000 positions, one query: the tuned (4, 4)
    const dade_metal_device_props roomy = props_of(10, false, size_t(1) << 20);
    dade_metal_fa_plan            p     = dade_metal_op_flash_attn_ext_plan(&roomy, attention(c.ctx, s));
    EXPECT_EQ(p.cfg, 4 * 256 + 4);
    // with 32 KiB of threadgroup memory four queries do not fit: the baseline
    const dade_metal_device_props tight = props_of(10, false, 32768);
    p                                   = dade_metal_op_flash_attn_ext_plan(&tight, attention(c.ctx, s));
    EXPECT_EQ(p.cfg, fa_vec_baseline_cfg(576, 512));
    EXPECT_LE(p.smem, 32768u);
}

}  // namespace
