// Byte images and float tensors. Every image leaving the runtime passes
// through preprocessing_tensor_frame_to_dv_image, which walks one channel
// plane at a time (contiguous floats in, strided bytes out) and rounds half
// up; tensor-library tensors are read with the element rules of
// core/tensor_util.h (through the backend when they have a buffer).
#include "core/image_convert.h"

#include "core/interpolate.h"
#include "core/tensor_ops.h"
#include "core/tensor_util.h"

#include <math.h>
#include <stdlib.h>

#include <algorithm>

// Both arrays are on the unit scale, not the byte scale: clip_preprocess applies them after
// clamping the pixels to 0 .. 1.
const float kClipMeans[3] = { 0.48145466f, 0.4578275f, 0.40821073f };
const float kClipStds[3]  = { 0.26862954f, 0.26130258f, 0.27577711f };

namespace {

// Adding 0.5 before the truncating cast does the rounding: 0.5 becomes 127.5 + 0.5 = 128. The two
// early returns keep the cast in range, since converting NaN or a float outside the byte range to
// uint8_t is undefined.
uint8_t unit_to_byte_rounded(float v) {
    if (!(v > 0.0f)) {  // NaN as well
        return 0;
    }
    if (v >= 1.0f) {
        return 255;
    }
    return (uint8_t) (v * 255.0f + 0.5f);
}

// value * 255 truncated toward zero, saturated outside 0 .. 255.
uint8_t unit_to_byte_truncated(float v) {
    // The same input can land one lower than with unit_to_byte_rounded: 0.5 becomes 127.5 and then
    // 127.
    const float b = v * 255.0f;
    // Written as a negated comparison so that NaN, which fails every ordering test, also takes
    // this exit.
    if (!(b > 0.0f)) {
        return 0;
    }
    if (b >= 255.0f) {
        return 255;
    }
    return (uint8_t) b;
}

// Extents of an image tensor that must fit the image record.
uint32_t image_extent(int64_t e) {
    // Checked before narrowing: an extent of 2^32 would otherwise wrap to 0 and the record would
    // describe an empty image.
    DADE_ASSERT(e >= 0 && e <= (int64_t) UINT32_MAX);
    return (uint32_t) e;
}

} // namespace

// Turns interleaved bytes into one contiguous plane per channel. The byte of pixel (x, y), channel
// k, sits at (y * W + x) * C + k and moves to float (k * H + y) * W + x. With W = 4, H = 2, C = 3
// and x = 2, y = 1, k = 1, byte 19 becomes float 14.
dv::Tensor<float> dv_image_to_tensor(dv_image_t image, int target_width, int target_height, bool scale) {
    const int64_t W = image.width;
    const int64_t H = image.height;
    const int64_t C = image.channel;
    dv::Tensor<float> t({ W, H, C, 1 });
    // A null data pointer is accepted only when there are no elements to read.
    DADE_ASSERT(image.data != nullptr || t.numel() == 0);
    float * out = t.data();
    for (int64_t k = 0; k < C; ++k) {
        float * plane = out + k * W * H;
        for (int64_t y = 0; y < H; ++y) {
            const uint8_t * row = image.data + (size_t) (y * W) * (size_t) C + (size_t) k;
            for (int64_t x = 0; x < W; ++x) {
                const float v = (float) row[(size_t) (x * C)];
                plane[y * W + x] = scale ? v / 255.0f : v;
            }
        }
    }
    // A negative value in either target keeps the image's own size. Zero passes this test, and
    // interpolate then throws for the non-positive extent.
    if (target_width >= 0 && target_height >= 0 && (target_width != W || target_height != H)) {
        return dv::ops::interpolate(t, { target_width, target_height, C, 1 }, dv::ops::InterpolateMode::Nearest);
    }
    return t;
}

// image_data must have room for W * H * C bytes; the size can't be checked here. For rank 5 the
// last extent plays no part in the offsets, which is why only the first video is reachable.
void preprocessing_tensor_frame_to_dv_image(const dv::Tensor<float> & tensor, int frame_index, uint8_t * image_data) {
    const std::vector<int64_t> & shape = tensor.shape();
    DADE_ASSERT(shape.size() == 4 || shape.size() == 5);
    DADE_ASSERT(image_data != nullptr);
    const int64_t W = shape[0];
    const int64_t H = shape[1];
    const int64_t C = shape.size() == 4 ? shape[2] : shape[3];
    // plane (x, y) of channel k starts at base + k * channel_stride
    int64_t base           = 0;
    // Rank 4 stores the channels of one image next to each other, so neighbouring channels are one
    // plane apart.
    int64_t channel_stride = W * H;
    if (shape.size() == 4) {
        DADE_ASSERT(frame_index >= 0 && frame_index < shape[3]);
        base = (int64_t) frame_index * W * H * C;
    } else {
        DADE_ASSERT(frame_index >= 0 && frame_index < shape[2]);
        base           = (int64_t) frame_index * W * H;
        // Rank 5 stores all frames of a channel together, so the next channel of the same frame is
        // shape[2] planes away. With W = H = 2, three frames, frame 1 and channel 2, the plane
        // starts at 4 + 2 * 12 = 28.
        channel_stride = W * H * shape[2];
    }
    const float * in = tensor.data();
    for (int64_t k = 0; k < C; ++k) {
        const float * plane = in + base + k * channel_stride;
        uint8_t *     out   = image_data + k;
        const int64_t n     = W * H;
        for (int64_t i = 0; i < n; ++i) {
            out[(size_t) i * (size_t) C] = unit_to_byte_rounded(plane[i]);
        }
    }
}

dv_image_t tensor_to_dv_image(const dv::Tensor<float> & tensor, int frame_index) {
    const std::vector<int64_t> & shape = tensor.shape();
    DADE_ASSERT(shape.size() == 4 || shape.size() == 5);
    const uint32_t W = image_extent(shape[0]);
    const uint32_t H = image_extent(shape[1]);
    const uint32_t C = image_extent(shape.size() == 4 ? shape[2] : shape[3]);
    size_t bytes = 0;
    // The assertion's expression also computes bytes, so it has to run before malloc. Each
    // multiplication is checked, because a wrapped product would allocate less than the fill below
    // writes.
    DADE_ASSERT(!__builtin_mul_overflow((size_t) W, (size_t) H, &bytes) &&
                !__builtin_mul_overflow(bytes, (size_t) C, &bytes));
    // an empty frame still gets a buffer of its own to free
    uint8_t * data = (uint8_t *) malloc(bytes > 0 ? bytes : 1);
    DADE_ASSERT(data != nullptr);
    preprocessing_tensor_frame_to_dv_image(tensor, frame_index, data);
    return { W, H, C, data };
}

// For 640 x 480 to 224 x 224 the ratios are 0.35 and about 0.467. The larger one gives a 298 x 224
// image, from which the crop drops 37 columns on each side.
dv::Tensor<float> clip_preprocess(const dv::Tensor<float> & image, int target_width, int target_height) {
    DADE_ASSERT(image.dim() == 4);
    DADE_ASSERT(image.shape()[2] == 3);
    DADE_ASSERT(image.shape()[3] == 1);
    DADE_ASSERT(target_width > 0 && target_height > 0);
    const int64_t W     = image.shape()[0];
    const int64_t H     = image.shape()[1];
    const float   sx    = (float) target_width / (float) W;
    const float   sy    = (float) target_height / (float) H;
    const float   scale = sx > sy ? sx : sy;
    // Truncating the float product can land one below the target; the lower bound keeps the
    // resized image at least as large as the crop that reads from it.
    const int64_t rw    = std::max<int64_t>(target_width, (int64_t) ((float) W * scale));
    const int64_t rh    = std::max<int64_t>(target_height, (int64_t) ((float) H * scale));
    const dv::Tensor<float> resized =
        dv::ops::interpolate(image, { rw, rh, 3, 1 }, dv::ops::InterpolateMode::Nearest);
    const int64_t oy = std::max<int64_t>(0, (rh - target_height) / 2);
    const int64_t ox = std::max<int64_t>(0, (rw - target_width) / 2);

    dv::Tensor<float> crop({ target_width, target_height, 3, 1 });
    for (int64_t k = 0; k < 3; ++k) {
        for (int64_t y = 0; y < target_height; ++y) {
            // Plane k, then row y + oy, then column ox of the resized image. Rows are contiguous,
            // so a whole crop row is copied at once.
            const float * src = resized.data() + (k * rh + y + oy) * rw + ox;
            float *       dst = crop.data() + (k * target_height + y) * target_width;
            std::copy(src, src + target_width, dst);
        }
    }
    const dv::Tensor<float> mean({ 1, 1, 3, 1 }, { kClipMeans[0], kClipMeans[1], kClipMeans[2] });
    const dv::Tensor<float> stdv({ 1, 1, 3, 1 }, { kClipStds[0], kClipStds[1], kClipStds[2] });
    // The statistics have extent 1 in every dimension but the channel, so they spread over all
    // pixels. Results leave the 0 .. 1 range: a zero in channel 0 becomes about -1.79.
    return (dv::ops::clamp(crop, 0.0f, 1.0f) - mean) / stdv;
}

void dv_image_to_dade_tensor(dv_image_t image, dade_tensor * tensor, bool scale) {
    // Nothing is resampled here, unlike in dv_image_to_tensor, so the extents must match exactly
    // and the batch must be 1.
    DADE_ASSERT(image.width == tensor->ne[0]);
    DADE_ASSERT(image.height == tensor->ne[1]);
    DADE_ASSERT(image.channel == tensor->ne[2]);
    DADE_ASSERT(1 == tensor->ne[3]);
    DADE_ASSERT(tensor->type == DADE_TYPE_F32);
    const uint32_t C = image.channel;
    for (uint32_t y = 0; y < image.height; ++y) {
        for (uint32_t x = 0; x < image.width; ++x) {
            // The cast widens y before the multiplication; in 32 bits the pixel offset of a very
            // large image could wrap.
            const uint8_t * px = image.data + ((size_t) y * image.width + x) * C;
            for (uint32_t k = 0; k < C; ++k) {
                const float v = (float) px[k];
                dade_ext_tensor_set_f32(tensor, scale ? v / 255.0f : v, x, y, k, 0);
            }
        }
    }
}

// Reads index 0 of the last dimension only. A buffer passed in must hold W * H * C bytes, and the
// same pointer is returned, so ownership changes hands only when the function allocated it.
uint8_t * dade_tensor_to_dv_image(dade_tensor * input, uint8_t * image_data) {
    DADE_ASSERT(input->type == DADE_TYPE_F32);
    const int64_t W = input->ne[0];
    const int64_t H = input->ne[1];
    const int64_t C = input->ne[2];
    if (image_data == nullptr) {
        const size_t bytes = (size_t) W * (size_t) H * (size_t) C;
        image_data         = (uint8_t *) malloc(bytes > 0 ? bytes : 1);
        DADE_ASSERT(image_data != nullptr);
    }
    for (int64_t y = 0; y < H; ++y) {
        for (int64_t x = 0; x < W; ++x) {
            uint8_t * px = image_data + (size_t) (y * W + x) * (size_t) C;
            for (int64_t k = 0; k < C; ++k) {
                px[k] = unit_to_byte_truncated(dade_ext_tensor_get_f32(input, x, y, k, 0));
            }
        }
    }
    return image_data;
}

uint8_t * dade_tensor_to_dv_image(dade_tensor * input, int idx, bool video) {
    // The two layouts swap the roles of dimensions 2 and 3: an image batch has channels in 2 and
    // the image number in 3, a video has frames in 2 and channels in 3.
    const int64_t channels = video ? input->ne[3] : input->ne[2];
    DADE_ASSERT(channels == 3 && input->type == DADE_TYPE_F32);
    // the image (or frame) must exist: its index is read, not clamped
    DADE_ASSERT(idx >= 0 && idx < (video ? input->ne[2] : input->ne[3]));
    const int64_t W    = input->ne[0];
    const int64_t H    = input->ne[1];
    const size_t  size = (size_t) W * (size_t) H * 3;
    uint8_t *     data = (uint8_t *) malloc(size > 0 ? size : 1);
    DADE_ASSERT(data != nullptr);
    for (int64_t y = 0; y < H; ++y) {
        for (int64_t x = 0; x < W; ++x) {
            uint8_t * px = data + (size_t) (y * W + x) * 3;
            for (int64_t k = 0; k < 3; ++k) {
                const float v = video ? dade_ext_tensor_get_f32(input, x, y, idx, k)
                                      : dade_ext_tensor_get_f32(input, x, y, k, idx);
                px[k] = unit_to_byte_truncated(v);
            }
        }
    }
    return data;
}

// Changes mask as well as output. Only channel 0 of the mask is read, and only batch index 0 of
// the image and the output is used.
void dade_ext_tensor_apply_mask(dade_tensor * image_data, dade_tensor * mask, dade_tensor * output,
                                float masked_value) {
    DADE_ASSERT(output->type == DADE_TYPE_F32);
    const int64_t W = output->ne[0];
    const int64_t H = output->ne[1];
    const int64_t C = output->ne[2];
    // every pixel read must exist in the image
    DADE_ASSERT(image_data->ne[0] >= W && image_data->ne[1] >= H && image_data->ne[2] >= C);
    DADE_ASSERT(mask->ne[0] > 0 && mask->ne[1] > 0);
    const float rescale_x = (float) mask->ne[0] / (float) W;
    const float rescale_y = (float) mask->ne[1] / (float) H;
    for (int64_t x = 0; x < W; ++x) {
        for (int64_t y = 0; y < H; ++y) {
            // Point sampling by truncation: a mask 64 wide under an output 512 wide gives 0.125,
            // so x = 100 reads mask column 12. The upper bound guards against a float product that
            // rounds up to the mask's extent.
            const int64_t mx = std::min<int64_t>((int64_t) ((float) x * rescale_x), mask->ne[0] - 1);
            const int64_t my = std::min<int64_t>((int64_t) ((float) y * rescale_y), mask->ne[1] - 1);
            const float   m  = roundf(dade_ext_tensor_get_f32(mask, mx, my, 0, 0));
            // Several pixels may share one mask sample; rounding an already rounded value changes
            // nothing, so the order of visits doesn't matter. When the mask is larger than the
            // output, samples that are skipped keep their old value.
            dade_ext_tensor_set_f32(mask, m, mx, my, 0, 0);
            for (int64_t k = 0; k < C; ++k) {
                const float v = dade_ext_tensor_get_f32(image_data, x, y, k, 0);
                dade_ext_tensor_set_f32(output, (1.0f - m) * (v - masked_value) + masked_value, x, y, k, 0);
            }
        }
    }
}
