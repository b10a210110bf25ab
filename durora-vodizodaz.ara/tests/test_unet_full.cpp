// Full-depth UNets at reduced width against numpy, labelled slow (three
// files of 90 to 180 MB of seeded weights written, read by numpy and
// loaded): SD 2.x with its four levels, middle transformer, linear
// projections and heads of 64 (width 64); SDXL's three levels with
// transformer depths 1, 2 and 10, the middle transformer and the label
// embedding (width 32); and SVD whole (width 64): every residual block a
// video residual block and every transformer a spatial video transformer,
// one video of three frames in the batch, each frame with its own context
// and label, a 4-channel c_concat of batch 1 repeated over the frames. The
// runner detects each configuration from the file and must hold exactly
// its names; the tolerance is the whole-UNet one of unet_test_util.h.
#include "unet_test_util.h"

#include <gtest/gtest.h>

namespace test_unet_full {

using block_test::close_to;
using unet_test::Fixture;
using unet_test::kTol;

TEST(UNetFull, EqualsNumpy) {
    struct Case {
        const char * variant;
        ModelVersion version;
        int32_t      model_channels;
        int32_t      context_dim;
        size_t       depths;  // transformer depths of the detected record
    };
    const std::vector<Case> cases = {
        { "sd2", VERSION_SD2, 64, 48, 4 },
        { "sdxl", VERSION_SDXL, 32, 64, 3 },
        { "svd", VERSION_SVD, 64, 32, 4 },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.variant);
        Fixture f(c.variant, c.version);
        ASSERT_NE(f.runner, nullptr);
        EXPECT_EQ(f.runner->config.model_channels, c.model_channels);
        EXPECT_EQ(f.runner->config.context_dim, c.context_dim);
        EXPECT_EQ(f.runner->config.transformer_depths.size(), c.depths);
        const dv::Tensor<float> out = f.run();
        ASSERT_EQ(out.dim(), 4);
        EXPECT_TRUE(close_to(out, f.t("out"), kTol));
    }
}

}  // namespace test_unet_full
