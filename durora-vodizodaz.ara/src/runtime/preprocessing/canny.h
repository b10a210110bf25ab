// Canny edge maps for control images: grayscale, 5 x 5 Gaussian blur,
// Sobel gradients, non-maximum suppression, double threshold and one
// hysteresis pass, written in place into the image's colour channels (an
// alpha or second channel keeps its bytes). Single precision throughout, on
// host tensors; the convolutions are direct correlations with zero padding.
#pragma once

#include "core/api_types.h"
#include "core/tensor.h"

extern "C" {

// False, with the image untouched, when it has no pixels, no channel or no
// data; the caller logs "Canny preprocessing failed".
bool preprocess_canny(dv_image_t image, float high_threshold, float low_threshold, float weak, float strong,
                      bool inverse);

}

// input [W, H, C, 1] correlated with kernel [KW, KH, 1, 1] per channel,
// zero outside the input; the output has the input's shape.
dv::Tensor<float> convolve_tensor(const dv::Tensor<float> & input, const dv::Tensor<float> & kernel, int padding);

// The 5 x 5 Gaussian of sigma 1.4, not normalised, x varying fastest.
dv::Tensor<float> canny_gaussian_kernel();
