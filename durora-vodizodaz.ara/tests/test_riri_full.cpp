// Riri-3B's runner over the family's own text embedder (12 layers of 2,560
// features for each of 300 tokens; its matrices in F16, about 105 MB
// written for the test and removed after) and a tiny trunk and pixel
// stage: detection accepts the checkpoint, and one evaluation of a 32 x 32
// image whose text pads after 7 tokens equals
// tests/reference/riri_reference.py (numpy) through the runner's own
// inputs (the host tables, the mask from the padding vector); cut into
// segments at the blocks' marks it gives the same values, and with flash
// attention it stays within half precision.
#include <gtest/gtest.h>

#include "block_test_util.h"
#include "dv_test_support.h"
#include "flux_test_util.h"
#include "halden_fixtures.h"
#include "support/recording_residency.h"

#include "model/diffusion/riri/riri_runner.h"

#include <memory>
#include <string>
#include <vector>

namespace test_riri_full {

constexpr const char * kPrefix = "model.diffusion_model";

TEST(RiriRunner, FullTextEmbedderEqualsNumpy) {
    const dv_fixture::RiriFixture f;
    block_test::TempDir           dir;
    const std::string             path = dir.path + "/riri.safetensors";
    std::string                   error;
    ASSERT_TRUE(dv_fixture::write_fixture_file(path, dv_fixture::riri_tensors(f, kPrefix), 59, &error)) << error;
    flux_test::LoadedRunner<Riri::RiriRunner> m;
    m.weights = flux_test::load_runner(path, kPrefix, m.cpu, *m.manager, true, m.runner,
                                       [&](const TensorStorageMap & stored) {
                                           return std::make_unique<Riri::RiriRunner>(m.cpu, stored, kPrefix,
                                                                                     m.manager);
                                       });
    ASSERT_NE(m.runner, nullptr);
    EXPECT_EQ(m.runner->config.text_tokens, 300);

    dv::Tensor<float> x       = flux_test::seeded({ 32, 32, 3, 1 }, 71);
    dv::Tensor<float> t({ 1 }, std::vector<float>{ 0.4f });
    dv::Tensor<float> context = flux_test::seeded({ 2560 * 12, 300 }, 72);
    std::vector<float> pad(300, 0.0f);
    std::fill(pad.begin(), pad.begin() + 7, 1.0f);
    dv::Tensor<float> y({ 300 }, pad);
    DiffusionParams   p;
    p.x         = &x;
    p.timesteps = &t;
    p.context   = &context;
    p.c_vector  = &y;
    const dv::Tensor<float> got = m.runner->compute(4, p);
    ASSERT_FALSE(got.empty());
    const std::string inputs =
        flux_test::write_model_inputs(dir.path, x, context, t, {}, { block_test::FileWeight{ "vector", DADE_TYPE_F32, y } });
    const dv::Tensor<float> want = flux_test::reference_out("riri_reference.py", "model " + path + " " + inputs);
    EXPECT_TRUE(block_test::close_to(got, want, 1e-4));  // 1.8e-5 measured

    // the graph cut at every trunk and pixel block's marks gives the same
    // values; the flash path stays within half precision
    EXPECT_EQ(m.runner->last_segment_count, 1u);
    m.runner->always_segment      = true;
    const dv::Tensor<float> cut   = m.runner->compute(4, p);
    const uint64_t          parts = m.runner->last_segment_count;
    m.runner->always_segment      = false;
    EXPECT_EQ(parts, 5u);  // two trunk blocks, two pixel blocks and the closing segment
    EXPECT_TRUE(block_test::close_to(cut, got, 1e-6));
    m.runner->flash_attn_enabled  = true;
    const dv::Tensor<float> flash = m.runner->compute(4, p);
    m.runner->flash_attn_enabled  = false;
    ASSERT_FALSE(flash.empty());
    EXPECT_TRUE(block_test::close_to_scale(flash, want, 1e-3));
    EXPECT_NE(flash.values(), got.values());  // the flash path did run
}

} // namespace test_riri_full
