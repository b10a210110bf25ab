// Canny preprocessing: the Gaussian's weights, the edge cases of black,
// uniform and step images (maps written out below, worked from the steps:
// zero padding darkens the frame, the step's blurred edge survives as a
// band), tiny images, inversion, channel handling, refused empty images,
// and seeded images against a float32 numpy port of the steps
// (reference/canny_ref.py), byte for byte except the pixels the port lists
// as lying on a direction boundary.
#include <gtest/gtest.h>

#include "dv_test_support.h"

#include "runtime/preprocessing/canny.h"

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace test_canny {

// Runs the filter over a copy: bytes comes in by value and is edited in place through img.data, so
// the caller's image stays as it was and the result comes back in the same vector. The check is
// EXPECT rather than ASSERT because an ASSERT can only be used in a function that returns void.
std::vector<uint8_t> run(std::vector<uint8_t> bytes, uint32_t w, uint32_t h, uint32_t c, bool inverse = false,
                         float high = 0.08f, float low = 0.08f, float weak = 0.8f, float strong = 1.0f) {
    // img only points into bytes, so bytes must not be resized or moved while img is in use.
    dv_image_t img{ w, h, c, bytes.data() };
    EXPECT_TRUE(preprocess_canny(img, high, low, weak, strong, inverse));
    return bytes;
}

// One character per pixel ('#' for 255, '.' for 0), rows top to bottom, of
// channel k.
std::vector<std::string> picture(const std::vector<uint8_t> & b, uint32_t w, uint32_t h, uint32_t c, uint32_t k = 0) {
    std::vector<std::string> rows;
    for (uint32_t y = 0; y < h; ++y) {
        std::string row;
        for (uint32_t x = 0; x < w; ++x) {
            const uint8_t v = b[(y * w + x) * c + k];
            // Any value besides 0 and 255 becomes '?', which occurs in no expected map, so a grey
            // pixel left in the result fails the comparison.
            row += v == 255 ? '#' : v == 0 ? '.' : '?';
        }
        rows.push_back(row);
    }
    return rows;
}

TEST(Canny, GaussianWeights) {
    const dv::Tensor<float> k = canny_gaussian_kernel();
    ASSERT_EQ(k.shape(), (std::vector<int64_t>{ 5, 5, 1, 1 }));
    // by squared distance 0, 1, 2, 4, 5, 8 from the centre
    const float want[6] = { 0.081201501f, 0.062917963f, 0.04875119f, 0.029268902f, 0.022678638f, 0.010549911f };
    // Turns a squared distance into an index of want. Offsets of -2 to 2 can only give 0, 1, 2, 4,
    // 5 and 8, so the -1 entries are never used. For dx = -2 and dy = 1 the distance is 5, d2of[5]
    // is 4 and the weight is 0.022678638.
    const int   d2of[9] = { 0, 1, 2, -1, 3, 4, -1, -1, 5 };
    std::set<uint32_t> distinct;
    float              sum = 0.0f;
    for (int dy = -2; dy <= 2; ++dy) {
        for (int dx = -2; dx <= 2; ++dx) {
            const float v = k[(dy + 2) * 5 + dx + 2];
            EXPECT_EQ(v, want[d2of[dx * dx + dy * dy]]) << dx << "," << dy;
            // Collecting bit patterns rather than values shows that cells at the same distance are
            // identical to the last bit, which leaves exactly six entries for 25 cells.
            distinct.insert(dv_test::float_bits(v));
            sum += v;
        }
    }
    EXPECT_EQ(distinct.size(), 6u);
    // One centre cell, four cells each at distances 1, 2, 4 and 8, and eight at distance 5 add up
    // to about 0.86858.
    EXPECT_NEAR(sum, 0.8686f, 1e-4f);  // not normalised
}

TEST(Canny, BlackImage) {
    const uint32_t w = 12, h = 10;
    for (const bool inverse : { false, true }) {
        const std::vector<uint8_t> out = run(std::vector<uint8_t>(w * h * 3, 0), w, h, 3, inverse);
        for (uint32_t y = 0; y < h; ++y) {
            for (uint32_t x = 0; x < w; ++x) {
                // The filled area is not centred: with w = 12 and h = 10 it spans x 3 to 9 and y 3
                // to 7, so three columns stay outside on the left but only two on the right, and
                // likewise for the rows.
                const bool    inside = x >= 3 && x <= w - 3 && y >= 3 && y <= h - 3;
                // With inverse false an inside pixel is 255; with inverse true the comparison
                // turns round and the frame is 255 instead.
                const uint8_t want   = inside != inverse ? 255 : 0;
                for (uint32_t k = 0; k < 3; ++k) {
                    ASSERT_EQ(out[(y * w + x) * 3 + k], want) << x << "," << y << " inverse " << inverse;
                }
            }
        }
    }
}

TEST(Canny, UniformGreyEdgesOnlyInColumnAndRowWMinus3) {
    const std::vector<uint8_t> out = run(std::vector<uint8_t>(16 * 16 * 3, 128), 16, 16, 3);
    // Sixteen strings, four to a source line, so the horizontal run is row 13 and the vertical one
    // is column 13 over rows 4 to 11. The left and top sides give no edge, and the corner pixel at
    // 13,13 stays 0.
    const std::vector<std::string> want = {
        "................", "................", "................", "................",
        ".............#..", ".............#..", ".............#..", ".............#..",
        ".............#..", ".............#..", ".............#..", ".............#..",
        "................", "....########....", "................", "................",
    };
    for (uint32_t k = 0; k < 3; ++k) {
        EXPECT_EQ(picture(out, 16, 16, 3, k), want) << "channel " << k;
    }
}

TEST(Canny, VerticalStepGivesABand) {
    std::vector<uint8_t> img(16 * 16 * 3, 0);
    for (uint32_t y = 0; y < 16; ++y) {
        for (uint32_t x = 8; x < 16; ++x) {
            for (uint32_t k = 0; k < 3; ++k) {
                // The right half, columns 8 to 15, is white in all three channels, so the step
                // lies between columns 7 and 8.
                img[(y * 16 + x) * 3 + k] = 255;
            }
        }
    }
    const std::vector<uint8_t> out = run(img, 16, 16, 3);
    // the blurred step survives as columns 5-10; column 13 is the white
    // area's edge against the zero padding
    const std::vector<std::string> want = {
        "................", "................", "................", ".....####.......",
        ".....######..#..", ".....######..#..", ".....######..#..", ".....######..#..",
        ".....######..#..", ".....######..#..", ".....######..#..", ".....######..#..",
        ".....####.......", "................", "................", "................",
    };
    EXPECT_EQ(picture(out, 16, 16, 3), want);
}

TEST(Canny, TwoByTwoIsBlack) {
    // The image is smaller than the 5 x 5 kernel and has no pixel at x or y of 3 or more, so even
    // strong contrast between its four pixels leaves no edge.
    EXPECT_EQ(run({ 10, 200, 30, 250, 0, 90, 255, 255, 255, 1, 2, 3 }, 2, 2, 3), std::vector<uint8_t>(12, 0));
}

// Channels: an alpha (fourth) or second channel keeps its bytes; every
// colour channel gets the same map, which depends on the first three only.
TEST(Canny, Channels) {
    const uint32_t       w = 14, h = 12;
    std::vector<uint8_t> rgb(w * h * 3);
    for (size_t i = 0; i < rgb.size(); ++i) {
        // A fixed pattern that needs no random generator and gives the channels different values:
        // i = 8 gives (296 + 11) % 256 = 51.
        rgb[i] = (uint8_t) ((i * 37 + i / 7 * 11) % 256);
    }
    const std::vector<uint8_t> rgb_out = run(rgb, w, h, 3);

    std::vector<uint8_t> rgba(w * h * 4);
    std::vector<uint8_t> gray(w * h), two(w * h * 2);
    // Builds three variants of the same pixels: RGBA with the same colours, and one- and
    // two-channel images that hold only the first colour channel. Their extra channels count along
    // with p, so a byte that is overwritten or moved shows up.
    for (uint32_t p = 0; p < w * h; ++p) {
        for (uint32_t k = 0; k < 3; ++k) {
            rgba[p * 4 + k] = rgb[p * 3 + k];
        }
        // p runs to 167, so the product passes 255 and wraps in the cast; the check on the alpha
        // channel repeats the same cast.
        rgba[p * 4 + 3] = (uint8_t) (p * 5);
        gray[p]         = rgb[p * 3];
        two[p * 2]      = rgb[p * 3];
        two[p * 2 + 1]  = (uint8_t) (255 - p);
    }
    const std::vector<uint8_t> rgba_out = run(rgba, w, h, 4);
    const std::vector<uint8_t> gray_out = run(gray, w, h, 1);
    const std::vector<uint8_t> two_out  = run(two, w, h, 2);
    // Guards against an empty success: if every map were black, the comparisons between them would
    // hold without showing anything.
    bool any_edge = false;
    for (uint32_t p = 0; p < w * h; ++p) {
        for (uint32_t k = 0; k < 3; ++k) {
            ASSERT_EQ(rgba_out[p * 4 + k], rgb_out[p * 3 + k]) << p;
            ASSERT_EQ(rgb_out[p * 3 + k], rgb_out[p * 3]) << p;
        }
        ASSERT_EQ(rgba_out[p * 4 + 3], (uint8_t) (p * 5)) << "alpha kept";
        // one and two channels map channel 0 alone
        ASSERT_EQ(two_out[p * 2], gray_out[p]) << p;
        ASSERT_EQ(two_out[p * 2 + 1], (uint8_t) (255 - p)) << "second channel kept";
        any_edge = any_edge || gray_out[p] != 0;
    }
    EXPECT_TRUE(any_edge);
}

TEST(Canny, EmptyImagesAreRefused) {
    // 48 bytes are exactly a 4 x 4 image of three channels. The fill of 77 makes any write by a
    // refused call visible.
    std::vector<uint8_t> bytes(48, 77);
    struct Case {
        const char * name;
        dv_image_t   image;
    };
    const Case cases[] = {
        { "no width", { 0, 4, 3, bytes.data() } },
        { "no height", { 4, 0, 3, bytes.data() } },
        { "no channel", { 4, 4, 0, bytes.data() } },
        { "no data", { 4, 4, 3, nullptr } },
    };
    for (const Case & c : cases) {
        // Calls the filter directly, since run() expects success. The buffer is compared after
        // each case, so a refusal must also leave the pixels alone.
        EXPECT_FALSE(preprocess_canny(c.image, 0.08f, 0.08f, 0.8f, 1.0f, false)) << c.name;
        EXPECT_EQ(bytes, std::vector<uint8_t>(48, 77)) << c.name;
    }
}

TEST(Canny, ConvolveIsAZeroPaddedCorrelation) {
    // a 3 x 2 input, two channels, and an asymmetric kernel: not mirrored
    const dv::Tensor<float> in({ 3, 2, 2, 1 }, { 1, 2, 3, 4, 5, 6, 10, 20, 30, 40, 50, 60 });
    // The single 1 stands at index 5, row 1 and column 2 of the kernel. A correlation turns the
    // row 1 2 3 into 2 3 0; a mirrored kernel would give 0 1 2.
    const dv::Tensor<float> k({ 3, 3, 1, 1 }, { 0, 0, 0, 0, 0, 1, 0, 0, 0 });  // takes the right neighbour
    const dv::Tensor<float> out = convolve_tensor(in, k, 1);
    EXPECT_EQ(out.values(), (std::vector<float>{ 2, 3, 0, 5, 6, 0, 20, 30, 0, 50, 60, 0 }));
    // a plain loop over a 5 x 5 kernel
    std::vector<float> v(7 * 6);
    for (size_t i = 0; i < v.size(); ++i) {
        // Gives multiples of 1/16 from 0 to 1, which a float holds exactly; i = 4 gives 52 % 17 =
        // 1, so 0.0625.
        v[i] = (float) ((i * 13) % 17) / 16.0f;
    }
    const dv::Tensor<float> img({ 7, 6, 1, 1 }, v);
    const dv::Tensor<float> g   = canny_gaussian_kernel();
    // A padding of 2 on each side of a 5 x 5 kernel keeps the output at 7 x 6, so both loops below
    // can index it like the input.
    const dv::Tensor<float> b   = convolve_tensor(img, g, 2);
    for (int y = 0; y < 6; ++y) {
        for (int x = 0; x < 7; ++x) {
            float s = 0.0f;
            for (int ky = 0; ky < 5; ++ky) {
                for (int kx = 0; kx < 5; ++kx) {
                    const int sx = x - 2 + kx, sy = y - 2 + ky;
                    // Leaving out a neighbour beyond the border is the same as adding a zero,
                    // which is how the padding is modelled here.
                    if (sx >= 0 && sx < 7 && sy >= 0 && sy < 6) {
                        s += v[(size_t) (sy * 7 + sx)] * g[ky * 5 + kx];
                    }
                }
            }
            // The comparison is exact. Float sums depend on the order of the additions, so a
            // convolution that adds the kernel cells in another order may differ in the last bit
            // and fail here.
            ASSERT_EQ(b[y * 7 + x], s) << x << "," << y;
        }
    }
}

// Reads two digits per byte, so "0aff" gives 10 and 255. Empty text gives no bytes and an odd last
// digit is dropped; text that is not hexadecimal makes std::stoul throw.
std::vector<uint8_t> hex_bytes(const std::string & hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back((uint8_t) std::stoul(hex.substr(i, 2), nullptr, 16));
    }
    return out;
}

TEST(Canny, SeededImagesMatchThePort) {
    const auto records = dv_test::run_reference("canny_ref.py", "");
    size_t     cases   = 0;
    // A case takes five records in a fixed order: case, kernel, input, output, uncertain. The loop
    // steps through all records and passes over the four that follow a case line, because they do
    // not start with "case".
    for (size_t i = 0; i < records.size(); ++i) {
        const auto & r = records[i];
        if (r.empty() || r[0] != "case") {
            continue;
        }
        ASSERT_EQ(r.size(), 10u);
        // Checked before the four following records are read, so a reference output that is cut
        // short fails instead of reading past the end.
        ASSERT_LT(i + 4, records.size());
        SCOPED_TRACE(r[1]);
        ++cases;
        const uint32_t w = (uint32_t) std::stoul(r[2]), h = (uint32_t) std::stoul(r[3]), c = (uint32_t) std::stoul(r[4]);
        const auto &   kernel = records[i + 1];
        const auto &   input  = records[i + 2];
        const auto &   output = records[i + 3];
        const auto &   unc    = records[i + 4];
        ASSERT_EQ(kernel[0], "kernel");
        ASSERT_EQ(input[0], "input");
        ASSERT_EQ(output[0], "output");
        ASSERT_EQ(unc[0], "uncertain");
        const dv::Tensor<float> g = canny_gaussian_kernel();
        for (int j = 0; j < 25; ++j) {
            // The weights arrive as hexadecimal bit patterns, so no rounding of decimal text comes
            // between the two kernels.
            ASSERT_EQ(dv_test::float_bits(g[j]), (uint32_t) std::stoul(kernel[1 + (size_t) j], nullptr, 16));
        }
        std::set<std::pair<uint32_t, uint32_t>> skip;
        // The x,y pairs begin at the third field; the condition j + 1 < size() keeps a last x
        // without its y from being read.
        for (size_t j = 2; j + 1 < unc.size(); j += 2) {
            skip.insert({ (uint32_t) std::stoul(unc[j]), (uint32_t) std::stoul(unc[j + 1]) });
        }
        // The case fields are name, width, height, channels, high, low, weak, strong and inverse,
        // which is not the order of run()'s parameters: inverse comes last in the record but
        // before the thresholds in the call.
        const std::vector<uint8_t> got = run(hex_bytes(input.size() > 1 ? input[1] : ""), w, h, c, r[9] == "1",
                                             std::stof(r[5]), std::stof(r[6]), std::stof(r[7]), std::stof(r[8]));
        const std::vector<uint8_t> want = hex_bytes(output.size() > 1 ? output[1] : "");
        // Has to hold before the pixel loop, which uses one index for both vectors.
        ASSERT_EQ(got.size(), want.size());
        size_t mismatches = 0;
        for (uint32_t y = 0; y < h; ++y) {
            for (uint32_t x = 0; x < w; ++x) {
                if (skip.count({ x, y })) {
                    continue;
                }
                for (uint32_t k = 0; k < c; ++k) {
                    const size_t at = (y * w + x) * c + k;
                    // The counter only rises when the bytes differ, because && stops at the first
                    // false part. Every mismatch is counted, but only the first five are printed.
                    if (got[at] != want[at] && ++mismatches <= 5) {
                        ADD_FAILURE() << "pixel " << x << "," << y << " channel " << k << ": " << (int) got[at]
                                      << " vs " << (int) want[at];
                    }
                }
            }
        }
        EXPECT_EQ(mismatches, 0u);
    }
    // Without this count, a script that printed no cases would let the test pass with nothing
    // compared.
    EXPECT_EQ(cases, 10u);
}

} // namespace test_canny
