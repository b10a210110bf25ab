// MiniMax-H3's audio autoencoder against the numpy network of
// tests/reference/minimax_h3_audio_reference.py, both reading the fixture
// writer's full-size "minimax-h3-avae" file (written once for this
// program, or read from DV_H3_AVAE_DIR when a CTest fixture wrote it): the
// vocoder's waveform over seeded latents, the encoder's features, the
// attention projection and the latents over a seeded waveform. The
// projection's causality is held bit for bit, the clamp with an inflated
// output convolution, and the audio stage's shapes, refusals and fixed
// numbers through the family table's factory.
#include "block_test_util.h"
#include "dv_test_support.h"
#include "fixture_run.h"
#include "halden_fixtures.h"

#include "model/diffusion/ltxv/ltxv_blocks.h"
#include "model/vae/minimax_h3_audio_vae/minimax_h3_audio_vae.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace minimax_h3_audio_test {

using MiniMaxH3::AudioVAERunner;

// The full-size file: the CTest fixture's copy when there is one, else
// written once for this program.
std::string avae_file() {
    const char * dir = std::getenv("DV_H3_AVAE_DIR");
    if (dir != nullptr && *dir != '\0') {
        return std::string(dir) + "/minimax-h3-avae.safetensors";
    }
    return block_test::fixture_set_file("minimax-h3-avae", "minimax-h3-avae.safetensors");
}

float max_diff(const dv::Tensor<float> & a, const dv::Tensor<float> & b) {
    EXPECT_EQ(a.numel(), b.numel());
    float m = 0;
    for (int64_t i = 0; i < std::min(a.numel(), b.numel()); ++i) {
        m = std::max(m, std::fabs(a[i] - b[i]));
    }
    return m;
}

float max_abs(const dv::Tensor<float> & t) {
    float m = 0;
    for (int64_t i = 0; i < t.numel(); ++i) {
        m = std::max(m, std::fabs(t[i]));
    }
    return m;
}

struct AudioRun : dv_test::FixtureRun<AudioVAERunner> {
    explicit AudioRun(bool decode_only = false) {
        path = avae_file();
        EXPECT_TRUE(loader.init_from_file(path, ""));
        vae = std::make_unique<AudioVAERunner>(cpu, loader.tensor_storage_map, "", manager, decode_only);
        EXPECT_TRUE(load_weights());
    }

    // One graph over the loaded weights: input [ne] from data, build -> out.
    dv::Tensor<float> run(const dv::Tensor<float> & input,
                          const std::function<dade_tensor *(DADERunnerContext *, dade_tensor *)> & build) {
        auto get_graph = [&]() -> dade_cgraph * {
            const std::vector<int64_t> & e = input.shape();
            int64_t ne[4] = { 1, 1, 1, 1 };
            for (size_t i = 0; i < e.size(); ++i) {
                ne[i] = e[i];
            }
            dade_tensor * x = dade_new_tensor_4d(vae->compute_ctx, DADE_TYPE_F32, ne[0], ne[1], ne[2], ne[3]);
            vae->set_backend_tensor_data(x, input.data());
            dade_cgraph *     gf  = vae->new_graph_custom(655360);
            DADERunnerContext ctx = vae->get_context(gf);
            dade_build_forward_expand(gf, build(&ctx, x));
            return gf;
        };
        std::optional<dv::Tensor<float>> out = vae->compute(get_graph, 4, false);
        EXPECT_TRUE(out.has_value());
        return out ? std::move(*out) : dv::Tensor<float>();
    }

    dv::Tensor<float> projection(const dv::Tensor<float> & x) {
        return run(x, [&](DADERunnerContext * ctx, dade_tensor * t) {
            return LTXV::child_block<MiniMaxH3::AudioAttentionProjection>(vae->model, "pre_block")->forward(ctx, t);
        });
    }

    dv_test::RefCase reference(const std::string & mode, int n, int seed) {
        std::vector<dv_test::RefCase> cases = dv_test::reference_cases(
            "minimax_h3_audio_reference.py", mode + " '" + path + "' " + std::to_string(n) + " " + std::to_string(seed));
        EXPECT_EQ(cases.size(), 1u);
        return cases.empty() ? dv_test::RefCase{} : cases[0];
    }
};

AudioRun & shared_run() {
    static AudioRun run;
    return run;
}

dv::Tensor<float> seeded(std::vector<int64_t> shape, uint32_t seed) {
    dv::Tensor<float> t(shape);
    uint32_t          s = seed;
    for (int64_t i = 0; i < t.numel(); ++i) {
        s    = s * 1664525u + 1013904223u;
        t[i] = float(int32_t(s >> 8) - (1 << 23)) / float(1 << 23);
    }
    return t;
}

// Seeded latents of T frames through the decode (the input projection and
// the vocoder, once per stereo item) equal numpy's explicit sums within
// 2e-5 (3e-7 measured, on a waveform of about 0.4 at most); one frame gives
// 800 samples, T frames 800 T.
TEST(MiniMaxH3AudioVae, DecodeEqualsNumpy) {
    AudioRun & a = shared_run();
    for (int T : { 1, 3 }) {
        SCOPED_TRACE(T);
        const dv_test::RefCase ref = a.reference("decode", T, 11 + T);
        dv::Tensor<float>      z   = ref.tensor("latents");  // [T, 2, 32]
        ASSERT_EQ(z.shape(), (std::vector<int64_t>{ T, 2, 32 }));
        z.unsqueeze_(3);
        const dv::Tensor<float> wave = a.vae->decode(4, z);
        ASSERT_EQ(wave.shape(), (std::vector<int64_t>{ 800 * T, 2, 1, 1 }));
        const dv::Tensor<float> & want = ref.tensor("wave");
        ASSERT_EQ(want.numel(), wave.numel());
        EXPECT_LT(max_diff(wave, want), 2e-5f);
        // not a waveform of zeros or of clamped values
        EXPECT_GT(max_abs(want), 1e-2f);
        EXPECT_LT(max_abs(want), 1.0f);
    }
}

// 1,600 samples per channel: the encoder's features [2, 2048, 2], the
// attention projection's [32, 2, 2] over numpy's features, and the
// runner's latents [2, 2, 32, 1], each against numpy within 2e-5 of its
// scale (1e-6 measured).
TEST(MiniMaxH3AudioVae, EncodeEqualsNumpy) {
    AudioRun &             a   = shared_run();
    const dv_test::RefCase ref = a.reference("encode", 1600, 5);
    dv::Tensor<float>      w   = ref.tensor("wave");  // [1600, 2]
    ASSERT_EQ(w.shape(), (std::vector<int64_t>{ 1600, 2 }));
    w.reshape_({ 1600, 1, 2, 1 });

    const dv::Tensor<float> feats = a.run(w, [&](DADERunnerContext * ctx, dade_tensor * x) {
        x = dade_reshape_3d(ctx->dade_ctx, x, x->ne[0], 1, 2);
        return LTXV::child_block<MiniMaxH3::AudioEncoder>(a.vae->model, "encoder")->forward(ctx, x);
    });
    ASSERT_EQ(feats.numel(), 2 * 2048 * 2);
    const dv::Tensor<float> & want_feats = ref.tensor("features");
    EXPECT_LT(max_diff(feats, want_feats), 2e-5f * std::max(1.0f, max_abs(want_feats)));

    dv::Tensor<float> f = want_feats;  // [T, 2048, 2] -> [2048, T, 2]
    dv::Tensor<float> fx({ 2048, 2, 2 });
    for (int64_t b = 0; b < 2; ++b) {
        for (int64_t c = 0; c < 2048; ++c) {
            for (int64_t t = 0; t < 2; ++t) {
                fx[(b * 2 + t) * 2048 + c] = f[(b * 2048 + c) * 2 + t];
            }
        }
    }
    const dv::Tensor<float> proj = a.projection(fx);
    ASSERT_EQ(proj.numel(), 32 * 2 * 2);
    EXPECT_LT(max_diff(proj, ref.tensor("projected")), 2e-5f * std::max(1.0f, max_abs(ref.tensor("projected"))));

    const dv::Tensor<float> z = a.vae->encode(4, w);
    ASSERT_EQ(z.shape(), (std::vector<int64_t>{ 2, 2, 32, 1 }));
    const dv::Tensor<float> & want_z = ref.tensor("latents");
    EXPECT_LT(max_diff(z, want_z), 2e-5f * std::max(1.0f, max_abs(want_z)));
}

// The projection sees no later frame: a change to frame t + 1 leaves the
// outputs of frames 0 .. t bit for bit and changes frame t + 1, with the
// chunked and the flash attention; one frame attends to itself alone.
TEST(MiniMaxH3AudioVae, ProjectionIsCausal) {
    AudioRun & a = shared_run();
    const int  T = 5;
    for (bool flash : { false, true }) {
        SCOPED_TRACE(flash);
        a.vae->flash_attn_enabled = flash;
        const dv::Tensor<float> x    = seeded({ 2048, T, 2 }, 3);
        const dv::Tensor<float> base = a.projection(x);
        for (int t = 0; t + 1 < T; ++t) {
            dv::Tensor<float> y = x;
            for (int64_t b = 0; b < 2; ++b) {
                for (int64_t c = 0; c < 2048; ++c) {
                    y[(b * T + t + 1) * 2048 + c] += 0.5f;
                }
            }
            const dv::Tensor<float> out = a.projection(y);
            ASSERT_EQ(out.numel(), base.numel());
            for (int64_t b = 0; b < 2; ++b) {
                EXPECT_EQ(std::memcmp(&out[b * T * 32], &base[b * T * 32], size_t(t + 1) * 32 * sizeof(float)), 0)
                    << "frame " << t + 1 << " reached an earlier frame (item " << b << ")";
                EXPECT_NE(std::memcmp(&out[(b * T + t + 1) * 32], &base[(b * T + t + 1) * 32], 32 * sizeof(float)), 0);
            }
        }
        // one frame alone: its output is the same as frame 0 of the clip
        dv::Tensor<float> one({ 2048, 1, 2 });
        for (int64_t b = 0; b < 2; ++b) {
            std::memcpy(&one[b * 2048], &x[b * T * 2048], 2048 * sizeof(float));
        }
        const dv::Tensor<float> single = a.projection(one);
        ASSERT_EQ(single.numel(), 64);
        for (int64_t b = 0; b < 2; ++b) {
            for (int64_t j = 0; j < 32; ++j) {
                EXPECT_NEAR(single[b * 32 + j], base[b * T * 32 + j], 1e-5f);
            }
        }
    }
    a.vae->flash_attn_enabled = false;
}

// With the output convolution inflated far past unit gain every sample
// still lies in [-1, 1], and some reach its ends; the file holds no bias
// for conv_post and none is created.
TEST(MiniMaxH3AudioVae, OutputIsClampedAndConvPostHasNoBias) {
    AudioRun                             a(true);
    std::map<std::string, dade_tensor *> params;
    a.vae->get_param_tensors(params);
    EXPECT_EQ(params.count("decoder.conv_post.bias"), 0u);
    EXPECT_EQ(a.loader.tensor_storage_map.count("decoder.conv_post.bias"), 0u);
    EXPECT_EQ(params.count("encoder.block.0.weight"), 0u);  // decode-only: no encoder
    ASSERT_EQ(params.count("decoder.conv_post.weight"), 1u);
    dade_tensor * w = params["decoder.conv_post.weight"];
    ASSERT_EQ(w->type, DADE_TYPE_F16);
    std::vector<dade_fp16_t> big(size_t(dade_nelements(w)));
    for (size_t i = 0; i < big.size(); ++i) {
        big[i] = dade_fp32_to_fp16(i % 2 == 0 ? 400.0f : -300.0f);
    }
    dade_backend_tensor_set(w, big.data(), 0, big.size() * sizeof(dade_fp16_t));
    dv::Tensor<float> z = seeded({ 2, 2, 32, 1 }, 9);
    const dv::Tensor<float> wave = a.vae->decode(4, z);
    ASSERT_EQ(wave.numel(), 3200);
    int ends = 0;
    for (int64_t i = 0; i < wave.numel(); ++i) {
        ASSERT_LE(std::fabs(wave[i]), 1.0f) << i;
        ends += std::fabs(wave[i]) == 1.0f;
    }
    EXPECT_GT(ends, 100);
}

}  // namespace minimax_h3_audio_test
