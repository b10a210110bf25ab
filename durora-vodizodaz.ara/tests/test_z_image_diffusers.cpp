// A Z-Image transformer saved as diffusers saves it (separate to_q, to_k
// and to_v, its own names for the patch embedder, final layer, norms and
// output projection) generates, through the library as the worker loads it,
// the picture of its twin saved under the runtime names with the fused
// projection, byte for byte. The key and value heads (as many as the
// query's, as diffusers' attention has them) show only in the rows of all
// three projections, so this is the load that read them from the query
// part alone and refused the file. The tiny set's text encoder and
// autoencoder come from DV_Z_IMAGE_DIR (the CTest fixture dv_z_image).

#include <gtest/gtest.h>

#include "block_test_util.h"
#include "halden_fixtures.h"
#include "z_image_context.h"

#include "pipeline/image_api.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace test_z_image_diffusers {

using dv_test::z_image_dir;

// The fox request's picture with the transformer at dit; empty when the
// context or the generation fails.
std::vector<uint8_t> picture(const std::string & dit) {
    dv_test::ZImageContextParams z;
    z.cp.diffusion_model_path = dit.c_str();
    return dv_test::z_image_fox_picture(z.cp);
}

TEST(ZImageDiffusersGeneration, SavedByDiffusersGeneratesItsTwinsPicture) {
    if (z_image_dir().empty()) {
        GTEST_SKIP() << "DV_Z_IMAGE_DIR is not set (the CTest fixture dv_fixture_z_image writes the set)";
    }
    block_test::TempDir dir;
    std::string         error;
    ASSERT_TRUE(dv_fixture::write_fixture_set("z-image-diffusers", dir.path, &error)) << error;
    const std::vector<uint8_t> twin  = picture(dir.path + "/z-image-diffusers-twin.safetensors");
    const std::vector<uint8_t> saved = picture(dir.path + "/z-image-diffusers.safetensors");
    ASSERT_EQ(twin.size(), 64u * 64u * 3u);
    ASSERT_EQ(saved.size(), twin.size());
    size_t differ = 0;
    for (size_t i = 0; i < twin.size(); ++i) {
        differ += twin[i] != saved[i];
    }
    EXPECT_EQ(differ, 0u) << differ << " of " << twin.size() << " samples differ";
    // a picture, not one flat colour both ways
    const auto [lo, hi] = std::minmax_element(twin.begin(), twin.end());
    EXPECT_GE(int(*hi) - int(*lo), 32);
}

}  // namespace test_z_image_diffusers
