// Canny preprocessing. Every stage is a flat single-precision loop in a
// fixed order, so the map is the same bits on every machine: the sums of
// the convolutions run kernel row by kernel row, and the hysteresis pass
// sees the values it changed earlier in the same pass.
#include "runtime/preprocessing/canny.h"

#include "core/image_convert.h"
#include "core/tensor_ops.h"

#include "dade.h"

#include <cmath>
#include <limits>

// Turns a picture into an edge map in its own pixel buffer. The pixels become one grey plane,
// which is blurred and run through two Sobel kernels by the same zero-padded convolution; the two
// slopes give a strength and an angle per pixel. Thinning, thresholds, border clearing and linking
// then work on one plane, each relying on the values the step before left there. The result is
// copied over the colour planes and written back.
dv::Tensor<float> convolve_tensor(const dv::Tensor<float> & input, const dv::Tensor<float> & kernel, int padding) {
    DADE_ASSERT(input.dim() == 4);
    DADE_ASSERT(kernel.dim() == 4);
    DADE_ASSERT(input.shape()[3] == 1);
    DADE_ASSERT(kernel.shape()[2] == 1);
    DADE_ASSERT(kernel.shape()[3] == 1);
    const int64_t     W = input.shape(0), H = input.shape(1), C = input.shape(2);
    const int64_t     KW = kernel.shape(0), KH = kernel.shape(1);
    dv::Tensor<float> out(input.shape());
    const float *     in = input.data();
    const float *     k  = kernel.data();
    float *           o  = out.data();
    for (int64_t c = 0; c < C; ++c) {
        const float * plane = in + c * W * H;
        for (int64_t y = 0; y < H; ++y) {
            for (int64_t x = 0; x < W; ++x) {
                float sum = 0.0f;
                for (int64_t ky = 0; ky < KH; ++ky) {
                    // Kernel rows and columns count from the top left, unflipped. Padding must be
                    // half the kernel size rounded down (2 for 5, 1 for 3) to centre it on the
                    // pixel.
                    const int64_t sy = y - padding + ky;
                    if (sy < 0 || sy >= H) {
                        continue;
                    }
                    for (int64_t kx = 0; kx < KW; ++kx) {
                        const int64_t sx = x - padding + kx;
                        // Taps outside the picture are skipped, which counts them as zero: a 3x3
                        // kernel at a corner sums only four products, so even a flat bright
                        // picture shows a slope at its border.
                        if (sx < 0 || sx >= W) {
                            continue;
                        }
                        sum += plane[sy * W + sx] * k[ky * KW + kx];
                    }
                }
                o[c * W * H + y * W + x] = sum;
            }
        }
    }
    return out;
}

// The weights are not normalised: they sum to about 0.87, so the blur darkens slightly. Dividing
// the gradient by its maximum later cancels that factor.
dv::Tensor<float> canny_gaussian_kernel() {
    const float       sigma = 1.4f;
    const float       pi    = 3.14159265358979323846f;
    dv::Tensor<float> k({ 5, 5, 1, 1 });
    // sigma squared is one factor: exp(-d2 / (2 s2)) / (2 pi s2)
    const float s2 = sigma * sigma;
    for (int dy = -2; dy <= 2; ++dy) {
        for (int dx = -2; dx <= 2; ++dx) {
            const float d2             = (float) (dx * dx + dy * dy);
            k[(dy + 2) * 5 + (dx + 2)] = std::exp(-d2 / (2.0f * s2)) / (2.0f * pi * s2);
        }
    }
    return k;
}

namespace {

dv::Tensor<float> kernel3(const float (&rows)[9]) {
    return dv::Tensor<float>({ 3, 3, 1, 1 }, std::vector<float>(rows, rows + 9));
}

float max_element(const dv::Tensor<float> & t) {
    float m = -std::numeric_limits<float>::infinity();
    for (int64_t i = 0; i < t.numel(); ++i) {
        // A NaN never compares greater, so it is passed over; with nothing to compare the result
        // stays minus infinity, which the caller's isfinite test catches.
        if (t[i] > m) {
            m = t[i];
        }
    }
    return m;
}

} // namespace

// The struct is a copy but its data pointer is the caller's, so success overwrites those pixels,
// while a false return leaves them untouched. high is a fraction of the strongest thinned edge,
// low a fraction of the high threshold, and weak and strong are the grey values marking the two
// classes.
bool preprocess_canny(dv_image_t image, float high, float low, float weak, float strong, bool inverse) {
    // an image without pixels or channels has no edges to find: refused,
    // rather than ending the process in an assertion
    if (image.width == 0 || image.height == 0 || image.channel == 0 || image.data == nullptr) {
        return false;
    }
    const dv::Tensor<float> gaussian = canny_gaussian_kernel();
    // ix is positive where the right side is brighter, iy where the upper side is: a vertical step
    // from 0 to 1 gives ix = 1 + 2 + 1 = 4.
    const dv::Tensor<float> sobel_x  = kernel3({ -1, 0, 1, -2, 0, 2, -1, 0, 1 });
    const dv::Tensor<float> sobel_y  = kernel3({ 1, 2, 1, 0, 0, 0, -1, -2, -1 });

    const int64_t     W = image.width, H = image.height, C = image.channel;
    // The loops below index planes of W * H values, so the tensor must keep the picture's own
    // size.
    dv::Tensor<float> img = dv_image_to_tensor(image, -1, -1, true);
    DADE_ASSERT(img.dim() == 4);
    DADE_ASSERT(img.shape()[2] >= 1);

    const int64_t     n = W * H;
    dv::Tensor<float> gray({ W, H, 1, 1 });
    for (int64_t i = 0; i < n; ++i) {
        // With one or two channels the first plane alone serves as grey.
        gray[i] = C >= 3 ? (0.2989f * img[i] + 0.587f * img[n + i]) + 0.114f * img[2 * n + i] : img[i];
    }
    gray = convolve_tensor(gray, gaussian, 2);

    const dv::Tensor<float> ix = convolve_tensor(gray, sobel_x, 1);
    const dv::Tensor<float> iy = convolve_tensor(gray, sobel_y, 1);
    dv::tensor_check_same_shape(ix, iy);

    dv::Tensor<float> g(ix.shape());
    for (int64_t i = 0; i < n; ++i) {
        g[i] = std::sqrt(ix[i] * ix[i] + iy[i] * iy[i]);
    }
    const float gmax = max_element(g);
    // A picture without any slope has a maximum of 0 and must skip the division.
    if (std::isfinite(gmax) && gmax != 0.0f) {
        g *= 1.0f / gmax;
    }

    dv::tensor_check_same_shape(ix, iy);
    dv::Tensor<float> d(ix.shape());
    for (int64_t i = 0; i < n; ++i) {
        d[i] = std::atan2(iy[i], ix[i]);
    }
    DADE_ASSERT(g.shape() == d.shape());

    // non-maximum suppression along the gradient direction
    dv::Tensor<float> nms(g.shape());
    // Reads g while results go to nms, so suppressing one pixel cannot change its neighbour's
    // test.
    const auto        G = [&](int64_t x, int64_t y) { return g[y * W + x]; };
    if (H > 2 && W > 2) {
        for (int64_t y = 1; y < H - 1; ++y) {
            for (int64_t x = 1; x < W - 1; ++x) {
                float a = d[y * W + x] * 180.0f / 3.1415927f;
                // Opposite directions describe the same edge line, so negative angles fold into 0
                // to 180: -135 becomes 45.
                if (a < 0.0f) {
                    a = a + 180.0f;
                }
                float q = 1.0f;
                float r = 1.0f;
                if ((a >= 0.0f && a < 22.5f) || (a >= 157.5f && a <= 180.0f)) {
                    q = G(x, y + 1);
                    r = G(x, y - 1);
                } else if (a >= 22.5f && a < 67.5f) {
                    q = G(x + 1, y - 1);
                    r = G(x - 1, y + 1);
                } else if (a >= 67.5f && a < 112.5f) {
                    q = G(x + 1, y);
                    r = G(x - 1, y);
                } else if (a >= 112.5f && a < 157.5f) {
                    q = G(x - 1, y - 1);
                    r = G(x + 1, y + 1);
                }
                const float v         = G(x, y);
                // Ties survive: across 0.2, 0.7, 0.7, 0.1 both middle pixels stay.
                nms[y * W + x]        = v >= q && v >= r ? v : 0.0f;
            }
        }
    }

    // double threshold
    const float nmax = max_element(nms);
    const float ht   = nmax * high;
    // low scales ht, not the maximum: with a maximum of 1, high 0.8 and low 0.1 the thresholds are
    // 0.8 and 0.08.
    const float lt   = low * ht;
    for (int64_t i = 0; i < n; ++i) {
        const float v = nms[i];
        if (v >= ht) {
            nms[i] = strong;
        } else if (v >= lt && v <= ht) {
            nms[i] = weak;
        }
    }

    // the border ring: columns and rows 0-2, W-2 and W-1 (H-2 and H-1)
    for (int64_t y = 0; y < H; ++y) {
        for (int64_t x = 0; x < W; ++x) {
            // Runs before the linking pass, so strong pixels in the ring cannot promote weak ones
            // inside it. A side shorter than 6 leaves nothing; at W = 6 only column 3 remains.
            if (x < 3 || x > W - 3 || y < 3 || y > H - 3) {
                nms[y * W + x] = 0.0f;
            }
        }
    }

    // one hysteresis pass, in place
    if (H > 2 && W > 2) {
        const auto N = [&](int64_t x, int64_t y) { return nms[y * W + x]; };
        for (int64_t y = 1; y < H - 1; ++y) {
            for (int64_t x = 1; x < W - 1; ++x) {
                float & v = nms[y * W + x];
                // Exact comparison works because the threshold step stored this very value.
                if (v != weak) {
                    continue;
                }
                const bool linked = N(x + 1, y - 1) == strong || N(x + 1, y) == strong || N(x, y - 1) == strong ||
                                    N(x, y + 1) == strong || N(x - 1, y - 1) == strong || N(x - 1, y) == strong;
                // Written in place, so a promoted pixel can promote the next: strong, weak, weak
                // in a row becomes all strong.
                v = linked ? strong : 0.0f;
            }
        }
    }

    // With two or four channels the last plane keeps its input values, so alpha survives.
    const int64_t planes = (C == 2 || C == 4) ? C - 1 : C;
    for (int64_t k = 0; k < planes; ++k) {
        for (int64_t i = 0; i < n; ++i) {
            const float v   = nms[i];
            img[k * n + i] = inverse ? 1.0f - v : v;
        }
    }
    DADE_ASSERT(img.dim() == 4);
    DADE_ASSERT(img.shape()[3] == 1);
    preprocessing_tensor_frame_to_dv_image(img, 0, image.data);
    return true;
}
