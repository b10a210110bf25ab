// The MageVAE at its one (production) size against
// tests/reference/magevae_reference.py (numpy, written from the model's
// description) over the fixture writer's "magevae" file: decodes of 2 x 2
// and 3 x 3 latents (32 x 32 and 48 x 48 pictures, the second padded to
// its window), an encode; the position table against numpy's and its exact
// entries; the encoder's channel answer; the latent sampling's clamp and
// its generator; decoding twice alike; the refusals. Labelled slow.
#include "block_test_util.h"
#include "dv_test_support.h"
#include "fixture_run.h"
#include "halden_fixtures.h"

#include "core/rng.h"
#include "model/vae/mage_vae.h"
#include "model_loader.h"

#include <gtest/gtest.h>

#include <cmath>

namespace magevae_test {

using dv_test::LogCapture;
using dv_test::RefCase;

const std::string kPrefix = "first_stage_model";

// A generator of a fixed value that counts its draws.
class CountingRNG : public RNG {
  public:
    // Seeding has no effect, since the value returned is fixed.
    void manual_seed(unsigned long long) override {}
    // Returning ones turns a sample of mean + sd * noise into exactly mean + sd, which a test can
    // compute by hand.
    std::vector<float> randn(unsigned int n) override {
        draws += n;
        return std::vector<float>(n, 1.0f);
    }
    // The copy takes over the current count and then counts on its own.
    std::shared_ptr<RNG> clone() const override { return std::make_shared<CountingRNG>(*this); }
    // Counts numbers handed out, not calls to randn.
    size_t draws = 0;
};

struct MageRun : dv_test::FixtureRun<MageVAE::MageVAERunner> {
    // The steps depend on each other: the file is written, the runner is built over the loader's
    // tensor map, and then its weights are loaded. On false the runner may be absent or without
    // weights, so callers must assert the result.
    bool build() {
        if (!write("magevae")) {
            return false;
        }
        vae = std::make_unique<MageVAE::MageVAERunner>(cpu, loader.tensor_storage_map, kPrefix, manager);
        return load_weights();
    }
};

TEST(MageVae, ProductionSizeEqualsNumpy) {
    MageRun r;
    ASSERT_TRUE(r.build());
    // One generator serves the whole loop, and its total is checked after the last case.
    auto rng = std::make_shared<CountingRNG>();
    struct Case {
        bool decode;
        int  w, h;
        std::vector<int64_t> out;
    };
    // Shapes are width, height, channels, batch. One latent cell covers 16 x 16 pixels, so 2
    // becomes 32 and 3 becomes 48, while a 32 x 32 picture encodes to 2 x 2. The encoder's 256
    // channels are 128 means and 128 log-variances.
    for (const Case & k : { Case{ true, 2, 2, { 32, 32, 3, 1 } }, Case{ true, 3, 3, { 48, 48, 3, 1 } },
                            Case{ false, 32, 32, { 2, 2, 256, 1 } } }) {
        SCOPED_TRACE(std::string(k.decode ? "decode " : "encode ") + std::to_string(k.w));
        // The script supplies the input x as well as the expected y, so both implementations work
        // on identical data.
        std::vector<RefCase> cases = dv_test::reference_cases(
            "magevae_reference.py", std::string(k.decode ? "decode" : "encode") + " '" + r.path + "' 6 " +
                                        std::to_string(k.w) + " " + std::to_string(k.h));
        ASSERT_EQ(cases.size(), 1u);
        dv::Tensor<float> y = r.vae->_compute(4, cases[0].tensor("x"), k.decode);
        ASSERT_EQ(y.shape(), k.out);
        EXPECT_TRUE(block_test::close_to(y, cases[0].tensor("y"), 2e-2));
        EXPECT_TRUE(block_test::close_to_scale(y, cases[0].tensor("y"), 5e-3));
        if (k.decode && k.w == 2) {
            // deterministic: the same latent twice, no random draw
            EXPECT_TRUE(dv_test::same_tensor(r.vae->_compute(4, cases[0].tensor("x"), true), y));
        }
        if (!k.decode) {
            // the encoder's moments sampled: one draw per latent element
            EXPECT_EQ(r.vae->vae_output_to_latents(y, rng).shape(), (std::vector<int64_t>{ 2, 2, 128, 1 }));
        }
    }
    // 512 numbers in total: the single encode case draws one for each element of its 2 x 2 x 128
    // latent.
    EXPECT_EQ(rng->draws, 2u * 2u * 128u);
}

TEST(MageVae, PositionTableAndChannels) {
    const std::vector<float> t = MageVAE::patch_position_table();
    // 16384 is 256 positions with 64 values each.
    ASSERT_EQ(t.size(), 16384u);
    for (int a = 0; a < 8; ++a) {
        for (int b = 0; b < 8; ++b) {
            // The first 64 entries form an 8 x 8 grid. For a = b = 7 both factors are 8, so entry
            // 63 is 1 / 65. The comparison is exact, so the order of the float operations matters.
            const float fa = 8.0f * float(a) / 7.0f, fb = 8.0f * float(b) / 7.0f;
            EXPECT_EQ(t[size_t(8 * a + b)], 1.0f / (1.0f + fa * fb));
        }
    }
    // The first entry of each position's 64 is 1, whatever the position.
    for (int p = 0; p < 256; ++p) {
        ASSERT_EQ(t[size_t(64 * p)], 1.0f) << p;
    }
    std::vector<RefCase> cases = dv_test::reference_cases("magevae_reference.py", "table");
    ASSERT_EQ(cases.size(), 1u);
    const dv::Tensor<float> & want = cases[0].tensor("table");
    ASSERT_EQ(want.numel(), 16384);
    for (int64_t i = 0; i < 16384; ++i) {
        // ASSERT stops at the first mismatch, where EXPECT could print thousands of lines.
        ASSERT_NEAR(t[size_t(i)], want[i], 1e-6) << i;
    }
    dade_backend_t cpu = dv_backend_cpu_init();
    {
        // The storage map is empty: the checks below need only the declared tensors, not their
        // weights.
        MageVAE::MageVAERunner vae(cpu, TensorStorageMap(), kPrefix, std::make_shared<dv_test::RecordingResidencyManager>());
        // The answer is 256 whatever the argument, even 0, as the encoder returns a mean and a
        // log-variance for each of 128 latent channels.
        for (int c : { 3, 4, 0, 128 }) {
            EXPECT_EQ(vae.get_encoder_output_channels(c), 256);
        }
        std::map<std::string, dade_tensor *> params;
        vae.get_param_tensors(params);
        EXPECT_EQ(params.count(kPrefix + ".pipeline.blocks.3.adaLN_modulation.1.bias"), 1u);
        EXPECT_EQ(params.count(kPrefix + ".student.dconv_encoder.norm_out.weight"), 1u);
        EXPECT_EQ(params.count(kPrefix + ".pipeline.blocks.0.norm1.weight"), 0u);  // not affine
        size_t total = 0;
        for (const auto & [name, tensor] : params) {
            total += size_t(dade_nelements(tensor));
        }
        // The bounds are loose on purpose of scale: they notice a wrongly sized network, while a
        // small change in the element count passes.
        EXPECT_GT(total, 130000000u);
        EXPECT_LT(total, 150000000u);
    }
    dade_backend_free(cpu);
}

TEST(MageVae, LatentSamplingClampsTheLogVariance) {
    dade_backend_t cpu = dv_backend_cpu_init();
    {
        MageVAE::MageVAERunner vae(cpu, TensorStorageMap(), kPrefix, std::make_shared<dv_test::RecordingResidencyManager>());
        dv::Tensor<float> moments({ 1, 1, 256, 1 });
        // With a 1 x 1 picture the flat index is the channel: 0 to 127 hold means, 128 to 255
        // log-variances. The values 30 and -50 lie beyond both ends of the clamp range, -20 to 10.
        for (int64_t c = 0; c < 128; ++c) {
            moments[c]       = 0.5f;
            moments[128 + c] = c % 2 == 0 ? 30.0f : -50.0f;
        }
        auto              rng = std::make_shared<CountingRNG>();
        dv::Tensor<float> z   = vae.vae_output_to_latents(moments, rng);
        ASSERT_EQ(z.shape(), (std::vector<int64_t>{ 1, 1, 128, 1 }));
        for (int64_t c = 0; c < 128; ++c) {
            // Clamped, the deviations are exp(5), about 148.4, and exp(-10), about 0.000045.
            // Without the clamp the even channels would reach exp(15), over three million.
            const float sd = std::exp(0.5f * (c % 2 == 0 ? 10.0f : -20.0f));
            ASSERT_FLOAT_EQ(z[c], 0.5f + sd) << c;
        }
        EXPECT_EQ(rng->draws, 128u);
        // a seeded generator: same seed, same latent; successive draws differ
        auto a = std::make_shared<STDDefaultRNG>();
        auto b = std::make_shared<STDDefaultRNG>();
        a->manual_seed(5);
        b->manual_seed(5);
        const dv::Tensor<float> za = vae.vae_output_to_latents(moments, a);
        EXPECT_TRUE(dv_test::same_tensor(za, vae.vae_output_to_latents(moments, b)));
        // Generator a has already advanced through the first sample, so the same moments now give
        // another latent. This check must stay after the one that made za.
        EXPECT_FALSE(dv_test::same_tensor(za, vae.vae_output_to_latents(moments, a)));
        // moments that cannot be split: an error line, no exception
        LogCapture log;
        // 255 channels cannot be halved, and a tensor of rank 2 has no channel axis. Both return
        // an empty tensor.
        EXPECT_TRUE(vae.vae_output_to_latents(dv::Tensor<float>({ 1, 1, 255, 1 }), rng).empty());
        EXPECT_TRUE(vae.vae_output_to_latents(dv::Tensor<float>({ 4, 4 }), rng).empty());
        // The message quotes the shape, so only the first of the two refusals matches and the
        // count is 1.
        EXPECT_EQ(log.count(DV_LOG_ERROR, "mage_vae: moments [1, 1, 255, 1] cannot be split into mean and log-variance "
                                          "on the channel axis"),
                  1u);
        // refusals of the graph's inputs
        for (const auto & [shape, decode, message] :
             std::vector<std::tuple<std::vector<int64_t>, bool, std::string>>{
                 { { 2, 2, 64, 1 }, true, "mage_vae: latent of 64 channels in [2, 2, 64, 1], this model decodes 128" },
                 { { 8, 8, 3, 1 }, false, "mage_vae: image [8, 8, 3, 1] is smaller than one 16 x 16 cell" },
                 { { 1, 1, 1, 1, 1, 1 }, true, "mage_vae: input of rank 6, expected 1 to 5 dimensions" } }) {
            // A new capture for each case keeps earlier messages out of its count.
            LogCapture l;
            // This runner has no weights loaded, so a refusal must happen on the shape alone,
            // before any weight is needed.
            EXPECT_TRUE(vae._compute(1, dv::Tensor<float>(shape), decode).empty());
            EXPECT_EQ(l.count(DV_LOG_ERROR, message), 1u) << testing::PrintToString(l.at(DV_LOG_ERROR));
        }
    }
    // The runner lives in the inner scope, so it is gone before its backend is freed.
    dade_backend_free(cpu);
}

} // namespace magevae_test
