// The "Model" high-resolution pass through the library: the tiny Z-Image
// set (DV_Z_IMAGE_DIR, written by the CTest fixture dv_fixture_z_image)
// loaded as the worker loads it, a 64 × 64 request enlarged to 128 × 128
// by a seeded ESRGAN x2 file, against the numpy pipeline
// (upscaler_reference.py hires: the Z-Image pipeline reference, a numpy
// RRDB network and the second pass); and the request without its file.
#include "block_test_util.h"
#include "dv_test_support.h"
#include "halden_fixtures.h"
#include "z_image_context.h"

#include "pipeline/image_api.h"

#include <gtest/gtest.h>


#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace hires_model_upscaler_test {

using dv_test::LogCapture;
using dv_test::z_image_dir;

// Ties one library context to a scope: the constructor loads it and the destructor frees it. A
// load that fails leaves ctx null, so both tests assert on ctx before they call generate.
struct ZImage {
    dv_ctx_t * ctx = nullptr;
    ZImage() {
        const dv_test::ZImageContextParams z;
        ctx = new_dv_ctx(&z.cp);
    }
    ~ZImage() { free_dv_ctx(ctx); }

    // The picture's bytes (and its size), empty when refused.
    std::vector<uint8_t> generate(const char * model_path, uint32_t * width = nullptr) {
        // The request stores the bare model_path pointer, so the caller's string has to stay alive
        // until generate_image returns. Null and "" are passed on unchanged, which the refusal
        // test depends on.
        dv_img_gen_params_t p = dv_test::z_image_fox_request(ctx);
        p.hires.enabled                   = true;
        p.hires.upscaler                  = DV_HIRES_UPSCALER_MODEL;
        p.hires.model_path                = model_path;
        p.hires.target_width              = 128;
        p.hires.target_height             = 128;
        // Steps and strength must equal the last two arguments of the reference command, 4 and
        // 0.5, or the two pictures come from different second passes.
        p.hires.steps                     = 4;
        p.hires.denoising_strength        = 0.5f;
        dv_image_t *         images       = nullptr;
        int32_t              count        = 0;
        std::vector<uint8_t> out;
        if (generate_image(ctx, &p, &images, &count) && count == 1) {
            // The bytes are copied out before free_dv_images releases them; a 128 × 128 picture of
            // three channels gives 49152 bytes.
            out.assign(images[0].data, images[0].data + images[0].width * images[0].height * images[0].channel);
            if (width != nullptr) {
                *width = images[0].width;
            }
        }
        free_dv_images(images, count);
        return out;
    }
};

TEST(HiresModelUpscaler, ZImageModelPassEqualsNumpy) {
    if (z_image_dir().empty()) {
        GTEST_SKIP() << "DV_Z_IMAGE_DIR is not set (the CTest fixture dv_fixture_z_image writes the set)";
    }
    block_test::TempDir dir;
    std::string         error;
    ASSERT_TRUE(dv_fixture::write_fixture_set("esrgan-x2", dir.path, &error)) << error;
    const std::string model = dir.path + "/esrgan-x2.safetensors";
    const std::string out   = dir.path + "/reference.bin";
    // The script writes its picture to out and reads the same ESRGAN file the library will load,
    // so both sides enlarge with identical weights. 64 64 is the size before enlargement.
    dv_test::run_reference("upscaler_reference.py",
                           "hires '" + z_image_dir() + "' '" + DV_REFERENCE_DIR +
                               "/../../src/tokenizers/third_party' 'a red fox' blurry 7 4 4 64 64 '" + out + "' '" +
                               model + "' 4 0.5");
    std::ifstream              in(out, std::ios::binary);
    const std::vector<uint8_t> reference((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A reference file that was never written reads as zero bytes and stops the test here.
    ASSERT_EQ(reference.size(), 128u * 128u * 3u);

    ZImage z;
    ASSERT_NE(z.ctx, nullptr);
    // Capture starts after the context has loaded, so the counts below cover the generation alone.
    LogCapture                 log;
    uint32_t                   width = 0;
    const std::vector<uint8_t> picture = z.generate(model.c_str(), &width);
    // This has to be an ASSERT, because the loop below indexes reference by picture's size.
    ASSERT_EQ(picture.size(), reference.size());
    EXPECT_EQ(width, 128u);
    EXPECT_EQ(log.count(DV_LOG_INFO, "hires fix: loading model upscaler from '" + model + "'"), 1u);
    EXPECT_EQ(log.count(DV_LOG_INFO, "Upscaler architecture: esrgan"), 1u);
    int worst = 0;
    for (size_t i = 0; i < picture.size(); ++i) {
        // Bytes are widened to int so that a difference such as 3 - 5 becomes -2 before abs,
        // giving 2.
        worst = std::max(worst, std::abs(int(picture[i]) - int(reference[i])));
    }
    EXPECT_LE(worst, 2) << "the picture is " << worst << " levels from numpy's";
}

TEST(HiresModelUpscaler, ZImageWithoutTheModelFileFails) {
    if (z_image_dir().empty()) {
        GTEST_SKIP() << "DV_Z_IMAGE_DIR is not set (the CTest fixture dv_fixture_z_image writes the set)";
    }
    // One context serves all three refused requests, so each refusal must leave it able to take
    // the next.
    ZImage z;
    ASSERT_NE(z.ctx, nullptr);
    // The cast gives both list entries one type; a bare nullptr beside "" would not deduce.
    for (const char * path : { (const char *) nullptr, "" }) {
        // A new capture per path keeps the first refusal's message out of the second's count.
        LogCapture log;
        EXPECT_TRUE(z.generate(path).empty());
        EXPECT_EQ(log.count(DV_LOG_ERROR, std::string("hires model upscaler requires a model path: hires model_path is ") +
                                              (path == nullptr ? "null" : "empty")),
                  1u);
    }
    block_test::TempDir dir;
    // The directory exists but the file is never created, so the request gets past the path check
    // and fails in the loader. Two errors are expected: the loader's own and that of the hires
    // pass.
    const std::string   missing = dir.path + "/no-such-upscaler.safetensors";
    LogCapture          log;
    EXPECT_TRUE(z.generate(missing.c_str()).empty());
    EXPECT_EQ(log.count(DV_LOG_ERROR, "init model loader from file failed: '" + missing + "'"), 1u);
    EXPECT_EQ(log.count(DV_LOG_ERROR, "load hires model upscaler failed"), 1u);
}

} // namespace hires_model_upscaler_test
