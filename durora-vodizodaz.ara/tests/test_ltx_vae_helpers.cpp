// The helpers of the LTX and MiniMax-H3 autoencoders: the variant and
// timestep-conditioning probes on catalogues; replicate padding and the
// shared-filter transposed convolution against the worked examples and a
// plain loop of the sum formula; the decoder's shift and scale against
// numpy (tests/reference/ltx_vae_helpers_reference.py); the partial rotary
// embedding's view and generic forms against each other and a plain loop
// (and, in a process of its own with ZORV_VAE_NO_ROPE_VIEWS set, the switch);
// the repeat's casts by backend name, on a fake device named "Vulkan0".
#include "block_test_util.h"
#include "dv_test_support.h"
#include "fake_gpu.h"

#include "core/dade_extend_backend.h"
#include "model/vae/ltx_audio_vae.h"
#include "model/vae/ltx_vae.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

namespace ltx_helpers_test {

// Fills a tensor with sine values, the same on every run and of both signs. Tests give the filter
// another step than the input, so that the two do not hold the same sequence.
dv::Tensor<float> ramp(std::vector<int64_t> shape, float step = 0.37f) {
    dv::Tensor<float> t(std::move(shape));
    for (int64_t i = 0; i < t.numel(); ++i) {
        t[i] = std::sin(float(i) * step + 0.3f);
    }
    return t;
}

// Owns one CPU backend for a test. Tests declare it before the runner that uses it, so the runner
// is destroyed first and the backend is freed last.
struct Cpu {
    dade_backend_t cpu = dv_backend_cpu_init();
    ~Cpu() { dade_backend_free(cpu); }
};

TEST(LtxHelpers, VariantAndTimestepProbes) {
    const std::string p = "first_stage_model";
    TensorStorageMap  map;
    // Every entry has the same type and shape, so the probes' answers can differ only by which
    // names are present.
    auto add = [&](const std::string & name) { map[name] = block_test::storage(name, DADE_TYPE_F32, { 4 }); };
    add(p + ".encoder.down_blocks.0.conv.conv.bias");
    EXPECT_EQ(LTXVAE::detect_ltx_vae_version(map, p), 1);
    EXPECT_FALSE(LTXVAE::detect_ltx_vae_timestep_conditioning(map, p));
    // A bias under down_blocks.1 at this path is what turns the answer from 1 to 2; the name under
    // down_blocks.0 alone left it at 1. The timestep probe turns on the decoder's multiplier added
    // next.
    add(p + ".encoder.down_blocks.1.conv.conv.bias");
    add(p + ".decoder.timestep_scale_multiplier");
    EXPECT_EQ(LTXVAE::detect_ltx_vae_version(map, p), 2);
    EXPECT_TRUE(LTXVAE::detect_ltx_vae_timestep_conditioning(map, p));
    // another prefix sees neither
    EXPECT_EQ(LTXVAE::detect_ltx_vae_version(map, "vae"), 1);
    EXPECT_FALSE(LTXVAE::detect_ltx_vae_timestep_conditioning(map, "vae"));
}

TEST(LtxHelpers, ReplicatePad) {
    Cpu                     c;
    block_test::BlockRunner runner(c.cpu);
    struct Case {
        int64_t            left, right;
        std::vector<float> want;
    };
    // On the row 1, 2, 3 a left pad of 2 and a right pad of 1 give 1, 1, 1, 2, 3, 3. A negative
    // pad counts as none, so -1 returns the row unchanged and does not crop it.
    for (const Case & k : { Case{ 2, 1, { 1, 1, 1, 2, 3, 3 } }, Case{ 0, 2, { 1, 2, 3, 3, 3 } },
                            Case{ -1, 0, { 1, 2, 3 } } }) {
        SCOPED_TRACE(k.left);
        dv::Tensor<float> x({ 3, 2 }, { 1, 2, 3, -4, -5, -6 });
        auto              y = runner.run([&](DADERunnerContext * ctx) {
            // a copy: a graph cannot hand back its input unchanged
            return dade_cont(ctx->dade_ctx, LTXV::replicate_pad_1d(ctx, runner.make_optional_input(x), k.left, k.right));
        });
        ASSERT_TRUE(y.has_value());
        const int64_t n = int64_t(k.want.size());
        ASSERT_EQ(y->shape(), (std::vector<int64_t>{ n, 2 }));
        for (int64_t i = 0; i < n; ++i) {
            EXPECT_EQ((*y)[i], k.want[size_t(i)]) << i;
            // The second row is the first one negated less 3 (1 becomes -4), so a pad that took
            // its edge value from the other row would show.
            EXPECT_EQ((*y)[n + i], -k.want[size_t(i)] - 3.0f) << i;
        }
    }
}

TEST(LtxHelpers, TransposedConvolutionFollowsTheSum) {
    Cpu                     c;
    block_test::BlockRunner runner(c.cpu);
    struct Case {
        const char *      name;
        dv::Tensor<float> x, filter;
        int               stride;
    };
    // The worked example has length (3 - 1) * 2 + 3 = 7. In the last case the filter of 2 is
    // shorter than the stride of 4, so of its 10 outputs those at 2, 3, 6 and 7 are reached by no
    // input and must be zero.
    const Case cases[] = {
        { "worked example", dv::Tensor<float>({ 3, 1 }, { 1, 0, 0 }), dv::Tensor<float>({ 3 }, { 1, 2, 3 }), 2 },
        { "stride 1", ramp({ 5, 3 }), ramp({ 4 }, 0.9f), 1 },
        { "stride 3", ramp({ 4, 2 }), ramp({ 5 }, 1.3f), 3 },
        { "kernel below stride", ramp({ 3, 2 }), ramp({ 2 }, 0.5f), 4 },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        auto y = runner.run([&](DADERunnerContext * ctx) {
            return LTXV::depthwise_conv_transpose1d(ctx->dade_ctx, runner.make_optional_input(k.x),
                                                    runner.make_optional_input(k.filter), k.stride);
        });
        ASSERT_TRUE(y.has_value());
        const int64_t T = k.x.shape(0), C = k.x.shape(1), K = k.filter.shape(0);
        const int64_t out_time = (T - 1) * k.stride + K;
        // Only the count is checked before the reshape, so the helper may return further
        // dimensions; the values must still lie time first, then channel.
        ASSERT_EQ(y->numel(), out_time * C);
        y->reshape_({ out_time, C });
        ASSERT_EQ(y->shape(), (std::vector<int64_t>{ out_time, C }));
        for (int64_t ch = 0; ch < C; ++ch) {
            for (int64_t n = 0; n < out_time; ++n) {
                double sum = 0;
                for (int64_t t = 0; t < T; ++t) {
                    // Input t spreads the filter over the outputs from t * stride on, so output n
                    // takes filter entry j from it. With stride 2 and a filter of 3, output 2 gets
                    // entry 2 from input 0 and entry 0 from input 1.
                    const int64_t j = n - t * k.stride;
                    if (j >= 0 && j < K) {
                        sum += double(k.x[ch * T + t]) * double(k.filter[j]);
                    }
                }
                // The helper's result is the plain sum times the stride, hence the factor. The
                // tolerance grows with the sum but never falls below 4e-3, so that sums near zero
                // are not held to an impossible bound.
                EXPECT_NEAR((*y)[ch * out_time + n], k.stride * sum, 4e-3 * std::max(1.0, std::abs(sum))) << n;
            }
        }
        // Small whole numbers come out exactly: the filter 1, 2, 3 times the stride of 2 gives 2,
        // 4, 6, and the two zero inputs add nothing.
        if (std::string(k.name) == "worked example") {
            const std::vector<float> want = { 2, 4, 6, 0, 0, 0, 0 };
            EXPECT_EQ(y->values(), want);
        }
    }
}

TEST(LtxHelpers, ShiftScaleEqualsNumpy) {
    Cpu                     c;
    block_test::BlockRunner runner(c.cpu);
    const std::vector<dv_test::RefCase> cases =
        dv_test::reference_cases("ltx_vae_helpers_reference.py", "shift_scale 7 6");
    ASSERT_EQ(cases.size(), 1u);
    const dv_test::RefCase & k = cases[0];
    // A run returns one tensor, so the graph is built twice, once for the shift and once for the
    // scale.
    for (int part : { 0, 1 }) {
        auto y = runner.run([&](DADERunnerContext * ctx) {
            auto pair = LTXVAE::get_shift_scale(ctx->dade_ctx, runner.make_optional_input(k.tensor("table")),
                                                runner.make_optional_input(k.tensor("timestep")), 6, 2);
            // The shape is known while the graph is being built. EXPECT is needed here because a
            // fatal ASSERT returns without a value, which a lambda that returns a tensor cannot
            // do.
            EXPECT_EQ(std::vector<int64_t>(pair.first->ne, pair.first->ne + 4), (std::vector<int64_t>{ 1, 1, 1, 6 }));
            return part == 0 ? pair.first : pair.second;
        });
        ASSERT_TRUE(y.has_value());
        EXPECT_TRUE(block_test::close_to(*y, k.tensor(part == 0 ? "shift" : "scale"), 1e-6));
    }
}

// x [D, heads, tokens, batch], pe [2, 2, r, tokens] of real rotations.
struct RopeCase {
    // D is the length of one head's vector and r the number of rotated pairs. The first 2 * r
    // entries rotate and the rest pass through, so 2 * r must not exceed D.
    int64_t D, r;
};

// Holds a 2x2 rotation for each pair i and token l, by the angle 0.3 * (l + 1) / (i + 1): 0.3 for
// the first pair of the first token, 0.45 for the second pair of the third. Starting from l + 1
// keeps token 0 from having the identity, which would hide a rotation that was left out.
dv::Tensor<float> rotation_table(int64_t r, int64_t L) {
    dv::Tensor<float> pe({ 2, 2, r, L });
    for (int64_t l = 0; l < L; ++l) {
        for (int64_t i = 0; i < r; ++i) {
            const float a = 0.3f * float(l + 1) / float(i + 1);
            pe[pe.offset_of({ 0, 0, i, l })] = std::cos(a);
            // The first index is the column and the second the row, so the minus sign belongs to
            // the first output of a pair. The loop in PartialRopeFormsAgree reads the cosine at {
            // 0, 0 } and the sine at { 0, 1 }.
            pe[pe.offset_of({ 1, 0, i, l })] = -std::sin(a);
            pe[pe.offset_of({ 0, 1, i, l })] = std::sin(a);
            pe[pe.offset_of({ 1, 1, i, l })] = std::cos(a);
        }
    }
    return pe;
}

TEST(LtxHelpers, PartialRopeFormsAgree) {
    // The variable's presence counts, not its value. With it set the choice checked below would be
    // the generic form, so the test steps aside.
    if (std::getenv("ZORV_VAE_NO_ROPE_VIEWS") != nullptr) {
        GTEST_SKIP() << "runs without the switch";
    }
    Cpu                     c;
    block_test::BlockRunner runner(c.cpu);
    const int64_t           heads = 2, L = 3, B = 1;
    // The cases rotate 4 of 8 entries, 2 of 6, and 4 of 4. The last leaves no tail and so must
    // fall to the generic form.
    for (const RopeCase & k : { RopeCase{ 8, 2 }, RopeCase{ 6, 1 }, RopeCase{ 4, 2 } }) {
        SCOPED_TRACE(k.D);
        dv::Tensor<float> x  = ramp({ k.D, heads, L, B });
        dv::Tensor<float> pe = rotation_table(k.r, L);
        bool              views = false;
        // Form 0 lets the library choose, 1 forces the views and 2 the generic form. Each call
        // also overwrites `views`, which is why its value is copied right after the first one.
        auto              build = [&](int form) {
            return runner.run([&](DADERunnerContext * ctx) {
                dade_tensor * xi = runner.make_optional_input(x);
                dade_tensor * pi = runner.make_optional_input(pe);
                views            = MiniMaxH3VAE::partial_rope_uses_views(ctx, xi, pi);
                return form == 0   ? MiniMaxH3VAE::apply_partial_rope(ctx, xi, pi)
                       : form == 1 ? MiniMaxH3VAE::apply_partial_rope_views(ctx, xi, pi)
                                   : MiniMaxH3VAE::apply_partial_rope_generic(ctx, xi, pi);
            });
        };
        auto chosen  = build(0);
        const bool uses_views = views;
        auto generic = build(2);
        ASSERT_TRUE(chosen.has_value() && generic.has_value());
        // the view form on the CPU unless the whole vector rotates
        EXPECT_EQ(uses_views, 2 * k.r < k.D);
        // The input runs entry, head, token, batch, while the output has tokens before heads and
        // folds the batch into the heads. The final loop therefore reads the output at { i, l, h
        // }.
        ASSERT_EQ(generic->shape(), (std::vector<int64_t>{ k.D, L, heads * B }));
        EXPECT_TRUE(block_test::close_to(*chosen, *generic, 1e-6));
        // The view form is called directly only where some entries stay unrotated.
        if (2 * k.r < k.D) {
            auto v = build(1);
            ASSERT_TRUE(v.has_value());
            EXPECT_TRUE(block_test::close_to(*v, *generic, 1e-6));
        }
        for (int64_t h = 0; h < heads; ++h) {
            for (int64_t l = 0; l < L; ++l) {
                for (int64_t i = 0; i < k.D; ++i) {
                    // Both halves of a pair use the same angle: with r = 2, entries 1 and 3 both
                    // read pair 1. For the unrotated tail the two values are read but not used.
                    const float cs = pe[pe.offset_of({ 0, 0, i % std::max<int64_t>(k.r, 1), l })];
                    const float sn = pe[pe.offset_of({ 0, 1, i % std::max<int64_t>(k.r, 1), l })];
                    float       want;
                    if (i < k.r) {
                        // Partners lie r apart, not side by side: with D = 8 and r = 2, entry 0
                        // turns with 2 and 1 with 3, and entries 4 to 7 are copied.
                        want = x[x.offset_of({ i, h, l, 0 })] * cs - x[x.offset_of({ i + k.r, h, l, 0 })] * sn;
                    } else if (i < 2 * k.r) {
                        want = x[x.offset_of({ i - k.r, h, l, 0 })] * sn + x[x.offset_of({ i, h, l, 0 })] * cs;
                    } else {
                        want = x[x.offset_of({ i, h, l, 0 })];
                    }
                    // Only the generic form is held to the plain loop; the other forms are tied to
                    // it by the comparisons above.
                    EXPECT_NEAR((*generic)[generic->offset_of({ i, l, h })], want, 1e-6);
                }
            }
        }
    }
}

// Run by its own CTest entry with ZORV_VAE_NO_ROPE_VIEWS set.
TEST(LtxHelpersNoViews, SwitchTakesTheGenericForm) {
    if (std::getenv("ZORV_VAE_NO_ROPE_VIEWS") == nullptr) {
        GTEST_SKIP() << "needs ZORV_VAE_NO_ROPE_VIEWS";
    }
    Cpu                     c;
    block_test::BlockRunner runner(c.cpu);
    // Eight entries with two pairs is a case that takes the views when the switch is unset, so the
    // generic choice here is due to the switch alone.
    dv::Tensor<float>       x  = ramp({ 8, 2, 3, 1 });
    dv::Tensor<float>       pe = rotation_table(2, 3);
    // Starts as true, so that the false expected below has to come from the call.
    bool                    views = true;
    auto chosen = runner.run([&](DADERunnerContext * ctx) {
        dade_tensor * xi = runner.make_optional_input(x);
        dade_tensor * pi = runner.make_optional_input(pe);
        views            = MiniMaxH3VAE::partial_rope_uses_views(ctx, xi, pi);
        return MiniMaxH3VAE::apply_partial_rope(ctx, xi, pi);
    });
    auto viewed = runner.run([&](DADERunnerContext * ctx) {
        // The switch affects only the choice; the view form can still be called by name, and must
        // give the same values.
        return MiniMaxH3VAE::apply_partial_rope_views(ctx, runner.make_optional_input(x), runner.make_optional_input(pe));
    });
    EXPECT_FALSE(views);
    ASSERT_TRUE(chosen.has_value() && viewed.has_value());
    EXPECT_TRUE(block_test::close_to(*chosen, *viewed, 1e-6));
}

// The casts by backend name: graphs are only built, never run.
TEST(LtxHelpers, RepeatCastsHalfPrecisionOnlyOnVulkan) {
    fake_device::Config vk;
    // The name alone should decide the casts, so a fake device is enough to stand for a Vulkan
    // one.
    vk.name                = "Vulkan0";
    dade_backend_reg_t reg = fake_device::register_backend("FAKEVK", { vk });
    dade_backend_t     vulkan = dade_backend_dev_init(dade_backend_reg_dev_get(reg, 0), nullptr);
    ASSERT_NE(vulkan, nullptr);
    Cpu                c;
    dade_init_params   p   = { 1 << 20, nullptr, true };
    dade_context *     ctx = dade_init(p);
    struct Case {
        const char *   name;
        dade_backend_t backend;
        dade_type      type;
        bool           cast;
    };
    const Case cases[] = {
        { "F32 on Vulkan", vulkan, DADE_TYPE_F32, false }, { "F16 on Vulkan", vulkan, DADE_TYPE_F16, true },
        { "BF16 on Vulkan", vulkan, DADE_TYPE_BF16, true }, { "F16 on CPU", c.cpu, DADE_TYPE_F16, false },
        { "F32 on CPU", c.cpu, DADE_TYPE_F32, false },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        dade_tensor * x = dade_new_tensor_2d(ctx, k.type, 1, 3);
        dade_tensor * y = LTXV::repeat_with_vulkan_f32_workaround(k.backend, ctx, x, 4, 3, 1, 1);
        // The type seen by the caller must not change, even when the repeat itself ran in F32.
        EXPECT_EQ(y->type, k.type);
        EXPECT_EQ(std::vector<int64_t>(y->ne, y->ne + 4), (std::vector<int64_t>{ 4, 3, 1, 1 }));
        if (k.cast) {
            // Read from the result backwards, the graph is a copy to the input's type, the repeat
            // in F32, and a copy of the input to F32.
            ASSERT_EQ(y->op, DADE_OP_CPY);
            ASSERT_EQ(y->src[0]->op, DADE_OP_REPEAT);
            EXPECT_EQ(y->src[0]->type, DADE_TYPE_F32);
            EXPECT_EQ(y->src[0]->src[0]->op, DADE_OP_CPY);
        } else {
            ASSERT_EQ(y->op, DADE_OP_REPEAT);
            // Without a cast the repeat takes the input tensor itself, so no extra node is added.
            EXPECT_EQ(y->src[0], x);
        }
    }
    dade_free(ctx);
    dade_backend_free(vulkan);
}

} // namespace ltx_helpers_test
