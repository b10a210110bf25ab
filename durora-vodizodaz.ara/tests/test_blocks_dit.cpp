// Patch tokens of the diffusion transformers, computed on the CPU: every
// token feature is checked against a plain loop over the latent (the
// feature order of both flags, 2-D and 3-D), unpatchify restores the latent
// bit for bit, and the shape checks end the process with their conditions.
// Then the runner's host-tensor input and output helpers.
#include <gtest/gtest.h>

#include "block_test_util.h"

#include "core/dade_extend_backend.h"
#include "model/diffusion/dit/dit.h"

#include "test_util.h"

#include <string>
#include <vector>

namespace test_blocks_dit {

using block_test::BlockRunner;

// Initialised at namespace scope so that the death-test setup has run before any test of this file
// starts; the EXPECT_DEATH tests below depend on it.
const bool death_tests = test_util::configure_death_tests();

// Element i holds i * 0.5 - 7, so element 0 is -7 and element 14 is 0. Halves are exact in float
// at these sizes and no two elements are equal, so the tests can compare with != and a misplaced
// element shows up as a wrong value.
dv::Tensor<float> counting(std::vector<int64_t> shape) {
    dv::Tensor<float> t(std::move(shape));
    for (int64_t i = 0; i < t.numel(); ++i) {
        t[i] = float(i) * 0.5f - 7.0f;
    }
    return t;
}

// Owns the backend for one scope. Locals are destroyed in reverse order, so a Cpu declared before
// its BlockRunner outlives the runner that was given the handle.
struct Cpu {
    dade_backend_t backend = dv_backend_cpu_init();
    ~Cpu() { dade_backend_free(backend); }
};

// The patch tokens and the latent they restore.
std::pair<dv::Tensor<float>, dv::Tensor<float>> round_trip(const dv::Tensor<float> & latent,
                                                           const std::function<dade_tensor *(dade_context *, dade_tensor *)> & to_tokens,
                                                           const std::function<dade_tensor *(dade_context *, dade_tensor *)> & back) {
    Cpu         cpu;
    BlockRunner runner(cpu.backend);
    // The first graph returns only the tokens. The second builds them again from the latent and
    // inverts them in the same graph, so the restored latent never passes through the host copy of
    // the tokens.
    auto tokens = runner.run([&](DADERunnerContext * ctx) {
        return to_tokens(ctx->dade_ctx, runner.make_optional_input(latent));
    });
    auto restored = runner.run([&](DADERunnerContext * ctx) {
        return back(ctx->dade_ctx, to_tokens(ctx->dade_ctx, runner.make_optional_input(latent)));
    });
    // EXPECT rather than ASSERT, because a gtest ASSERT cannot return from a function with a
    // result. A failed run becomes an empty tensor, and the caller's shape assertion then stops
    // before indexing it.
    EXPECT_TRUE(tokens.has_value());
    EXPECT_TRUE(restored.has_value());
    return { tokens.value_or(dv::Tensor<float>()), restored.value_or(dv::Tensor<float>()) };
}

TEST(BlocksDiT, Patchify2dFeatureOrderAndRoundTrip) {
    const int64_t W = 8, H = 6, C = 3, N = 2;
    // Patch sides and latent sides differ, so exchanging width and height changes the result. Here
    // w = 4, h = 2 and P = 6.
    const int     pw = 2, ph = 3;
    const int64_t w = W / pw, h = H / ph, P = pw * ph;
    const dv::Tensor<float> latent = counting({ W, H, C, N });
    for (bool patch_last : { false, true }) {
        SCOPED_TRACE(patch_last);
        // The argument orders differ: patchify is given pw before ph, unpatchify gets h, w, ph,
        // pw. All are integers, so the compiler does not notice a swap.
        auto [tokens, restored] = round_trip(
            latent, [&](dade_context * c, dade_tensor * x) { return DiT::patchify(c, x, pw, ph, patch_last); },
            [&](dade_context * c, dade_tensor * t) { return DiT::unpatchify(c, t, h, w, ph, pw, patch_last); });
        // Must be an ASSERT: the loops below index tokens with these sizes, 18 features by 8
        // tokens by 2 items.
        ASSERT_EQ(tokens.shape(), (std::vector<int64_t>{ C * P, h * w, N }));
        // Mismatches are counted and reported once, instead of up to 288 separate failures.
        size_t bad = 0;
        for (int64_t n = 0; n < N; ++n) {
            for (int64_t y = 0; y < h; ++y) {
                for (int64_t x = 0; x < w; ++x) {
                    for (int64_t py = 0; py < ph; ++py) {
                        for (int64_t px = 0; px < pw; ++px) {
                            for (int64_t c = 0; c < C; ++c) {
                                const int64_t p     = py * pw + px;
                                // The flag decides which index runs fastest. For c = 1, py = 1, px
                                // = 0, p is 2: patch_last gives 1 * 6 + 2 = 8, keeping a channel's
                                // pixels together, and the other order gives 2 * 3 + 1 = 7,
                                // keeping a pixel's channels together.
                                const int64_t f     = patch_last ? c * P + p : p * C + c;
                                const int64_t token = y * w + x;
                                // Width is the fastest dimension. The last element, with n = 1, c
                                // = 2, y = 1, py = 2, x = 3, px = 1, lies at ((3 + 2) * 6 + 5) * 8
                                // + 7 = 287 of 288.
                                const float   want  = latent[((n * C + c) * H + y * ph + py) * W + x * pw + px];
                                bad += tokens[(n * h * w + token) * C * P + f] != want;
                            }
                        }
                    }
                }
            }
        }
        EXPECT_EQ(bad, 0u);
        EXPECT_TRUE(dv_test::same_tensor(restored, latent));
    }
}

TEST(BlocksDiT, Patchify3dFeatureOrderAndRoundTrip) {
    const int64_t W = 4, H = 6, T = 4, C = 3, N = 2;
    const int     pt = 2, ph = 3, pw = 2;
    const int64_t t = T / pt, h = H / ph, w = W / pw, P = pt * ph * pw;
    // The four dimensions are taken by width, height, frames and channels, so the batch shares the
    // last one: C * N = 6. That is why patchify_3d is passed N.
    const dv::Tensor<float> latent = counting({ W, H, T, C * N });
    for (bool patch_last : { false, true }) {
        SCOPED_TRACE(patch_last);
        auto [tokens, restored] = round_trip(
            latent, [&](dade_context * c, dade_tensor * x) { return DiT::patchify_3d(c, x, pt, ph, pw, N, patch_last); },
            [&](dade_context * c, dade_tensor * x) { return DiT::unpatchify_3d(c, x, t, h, w, pt, ph, pw, patch_last); });
        ASSERT_EQ(tokens.shape(), (std::vector<int64_t>{ C * P, t * h * w, N }));
        size_t bad = 0;
        for (int64_t n = 0; n < N; ++n) {
            for (int64_t z = 0; z < t; ++z) {
                for (int64_t y = 0; y < h; ++y) {
                    for (int64_t x = 0; x < w; ++x) {
                        for (int64_t pz = 0; pz < pt; ++pz) {
                            for (int64_t py = 0; py < ph; ++py) {
                                for (int64_t px = 0; px < pw; ++px) {
                                    for (int64_t c = 0; c < C; ++c) {
                                        // Frames are outermost inside a patch, then rows, then
                                        // columns: pz = 1, py = 2, px = 1 gives (3 + 2) * 2 + 1 =
                                        // 11, the last of 12.
                                        const int64_t p     = (pz * ph + py) * pw + px;
                                        const int64_t f     = patch_last ? c * P + p : p * C + c;
                                        const int64_t token = (z * h + y) * w + x;
                                        // Channel c of item n is slice c + C * n of the last
                                        // dimension, so channel 1 of item 1 is slice 4.
                                        const int64_t at    = (((c + C * n) * T + z * pt + pz) * H + y * ph + py) * W +
                                                           x * pw + px;
                                        bad += tokens[(n * t * h * w + token) * C * P + f] != latent[at];
                                    }
                                }
                            }
                        }
                    }
                }
            }
        }
        EXPECT_EQ(bad, 0u);
        EXPECT_TRUE(dv_test::same_tensor(restored, latent));
    }
}

TEST(BlocksDiT, Shapes) {
    // The pool has room for tensor headers only; no graph is run, as the sizes are known once the
    // operations are recorded.
    dade_init_params p   = { 256 * dade_tensor_overhead(), nullptr, true };
    dade_context *   ctx = dade_init(p);
    auto             ne  = [](const dade_tensor * t) { return std::vector<int64_t>(t->ne, t->ne + 4); };
    dade_tensor *    x   = dade_new_tensor_4d(ctx, DADE_TYPE_F32, 64, 64, 16, 1);
    dade_tensor *    tok = DiT::patchify(ctx, x, 2, 2, true);
    // 16 channels * 2 * 2 = 64 features, and 32 * 32 = 1024 tokens.
    EXPECT_EQ(ne(tok), (std::vector<int64_t>{ 64, 1024, 1, 1 }));
    EXPECT_EQ(ne(DiT::unpatchify(ctx, tok, 32, 32, 2, 2, true)), (std::vector<int64_t>{ 64, 64, 16, 1 }));
    dade_tensor * v = dade_new_tensor_4d(ctx, DADE_TYPE_F32, 32, 32, 8, 16 * 2);
    dade_tensor * vt = DiT::patchify_3d(ctx, v, 1, 2, 2, 2, false);
    // The batch moves out of the channel dimension: 16 * 1 * 2 * 2 = 64 features, 8 * 16 * 16 =
    // 2048 tokens, 2 items. Unpatchify folds it back into 32.
    EXPECT_EQ(ne(vt), (std::vector<int64_t>{ 64, 2048, 2, 1 }));
    EXPECT_EQ(ne(DiT::unpatchify_3d(ctx, vt, 8, 16, 16, 1, 2, 2, false)), (std::vector<int64_t>{ 32, 32, 8, 32 }));
    dade_free(ctx);
}

TEST(BlocksDiT, ShapeChecksEndTheProcess) {
    // cond is the source text of the failing check, so renaming a variable in that check breaks
    // its row. Each row violates one divisibility rule: height 33 by 2, 18 features by 4, 15
    // channels by 2 items, 3 frames by 2, and 20 features by 8.
    struct Row {
        const char *                          name;
        std::function<void(dade_context *)>   run;
        const char *                          cond;
    } rows[] = {
        { "odd height", [](dade_context * c) { DiT::patchify(c, dade_new_tensor_4d(c, DADE_TYPE_F32, 32, 33, 4, 1), 2, 2, false); },
          "h * ph == H && w * pw == W" },
        { "features for no whole patch",
          [](dade_context * c) { DiT::unpatchify(c, dade_new_tensor_3d(c, DADE_TYPE_F32, 18, 16, 1), 4, 4, 2, 2, false); },
          "C * ph * pw == x->ne[0]" },
        { "channels not a multiple of the batch",
          [](dade_context * c) { DiT::patchify_3d(c, dade_new_tensor_4d(c, DADE_TYPE_F32, 8, 8, 2, 15), 1, 2, 2, 2, false); },
          "C * N == x->ne[3]" },
        { "frames for no whole patch",
          [](dade_context * c) { DiT::patchify_3d(c, dade_new_tensor_4d(c, DADE_TYPE_F32, 8, 8, 3, 4), 2, 2, 2, 2, false); },
          "t_len * pt == T && h_len * ph == H && w_len * pw == W" },
        { "3-D features for no whole patch",
          [](dade_context * c) { DiT::unpatchify_3d(c, dade_new_tensor_3d(c, DADE_TYPE_F32, 20, 8, 1), 2, 2, 2, 2, 2, 2, true); },
          "C * pt * ph * pw == x->ne[0]" },
    };
    for (const Row & row : rows) {
        SCOPED_TRACE(row.name);
        // The lambda keeps the commas of the braced initialiser out of the EXPECT_DEATH macro,
        // which would read them as argument separators.
        auto run = [&]() {
            dade_init_params p = { 64 * dade_tensor_overhead(), nullptr, true };
            row.run(dade_init(p));
        };
        EXPECT_DEATH(run(),
            test_util::assert_re(row.cond));
    }
}

// -- host tensors in and out of graphs --

TEST(BlocksDiT, OptionalInput) {
    Cpu         cpu;
    BlockRunner runner(cpu.backend);
    // Tensors are made here without runner.run, so the test opens the compute context itself and
    // frees it at the end.
    runner.alloc_compute_ctx();
    EXPECT_EQ(runner.make_optional_input(dv::Tensor<float>()), nullptr);
    EXPECT_EQ(runner.make_optional_input(dv::Tensor<float>({ 3, 0 })), nullptr);
    // Has to come before the loop below, which registers data: an empty input yields null and
    // leaves no entry behind.
    EXPECT_TRUE(runner.backend_tensor_data.empty());
    struct Row {
        std::vector<int64_t> shape;
        int                  dims;
        // A graph tensor has four sizes, so a fifth host dimension is folded into the last: 5 * 6
        // = 30.
        std::vector<int64_t> ne;
    } rows[] = {
        { { 5 }, 1, { 5, 1, 1, 1 } },
        { { 4, 4 }, 2, { 4, 4, 1, 1 } },
        { { 2, 3, 4, 5 }, 4, { 2, 3, 4, 5 } },
        { { 2, 3, 4, 5, 6 }, 4, { 2, 3, 4, 30 } },
    };
    // All hosts are built before any pointer is taken, since a growing vector may relocate its
    // elements.
    std::vector<dv::Tensor<float>> hosts;
    for (const Row & row : rows) {
        hosts.emplace_back(row.shape);
    }
    for (size_t i = 0; i < hosts.size(); ++i) {
        dade_tensor * t = runner.make_optional_input(hosts[i]);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->type, DADE_TYPE_F32);
        EXPECT_EQ(dade_n_dims(t), rows[i].dims);
        EXPECT_EQ(std::vector<int64_t>(t->ne, t->ne + 4), rows[i].ne);
        // The runner records the host tensor's own pointer, not a copy, so the host must stay
        // alive and unmoved until the data has been used.
        EXPECT_EQ(runner.backend_tensor_data.at(t), hosts[i].data());
        EXPECT_NE(t->flags & DADE_TENSOR_FLAG_INPUT, 0);
    }
    runner.free_compute_ctx();
}

// Five dimensions are the most accepted. The shape holds two elements, so the empty-input path
// that returns null does not apply.
TEST(BlocksDiT, OptionalInputOfRankSixEndsTheProcess) {
    EXPECT_DEATH(
        {
            Cpu         cpu;
            BlockRunner runner(cpu.backend);
            runner.alloc_compute_ctx();
            runner.make_optional_input(dv::Tensor<float>({ 1, 1, 1, 1, 1, 2 }));
        },
        test_util::assert_re("tensor.dim() > 0 && tensor.dim() <= 5"));
}

TEST(BlocksDiT, RestoreTrailingSingletonDims) {
    using R = DADERunner;
    // No result becomes a tensor of rank 0 and is not padded to rank 4.
    EXPECT_EQ(R::restore_trailing_singleton_dims<float>(std::nullopt, 4).dim(), 0);
    EXPECT_EQ(R::restore_trailing_singleton_dims<float>(dv::Tensor<float>({ 4, 4 }), 4).shape(),
              (std::vector<int64_t>{ 4, 4, 1, 1 }));
    EXPECT_EQ(R::restore_trailing_singleton_dims<float>(dv::Tensor<float>({ 4, 4 }), 2).shape(),
              (std::vector<int64_t>{ 4, 4 }));
    // A tensor without elements keeps its shape, although its rank 2 is below the 4 asked for.
    EXPECT_EQ(R::restore_trailing_singleton_dims<float>(dv::Tensor<float>({ 4, 0 }), 4).shape(),
              (std::vector<int64_t>{ 4, 0 }));
    dv::Tensor<float> v = counting({ 3, 2 });
    dv::Tensor<float> r = R::restore_trailing_singleton_dims<float>(v, 3);
    EXPECT_EQ(r.shape(), (std::vector<int64_t>{ 3, 2, 1 }));
    // Only the shape grows; the values and their order stay as they were.
    EXPECT_EQ(r.values(), v.values());
}

} // namespace test_blocks_dit
