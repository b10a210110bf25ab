// Shared pieces of the sequence, vision and training kernel tests: the
// kernel table entries of these operators, comparisons against double
// precision references and small tensor helpers.
#pragma once

#include "kernel_harness.h"

#include "dade-cpu/matmul.h"
#include "dade-cpu/ops-seq.h"
#include "dade-ops-model.h"

#include <cmath>
#include <string>
#include <vector>

namespace k3 {

// Adds the kernels of these operators (and MUL_MAT, for graphs that mix a
// product in) to the harness's table.
inline bool register_kernels() {
    kh::set_kernel(DADE_OP_SSM_CONV, dade_compute_forward_ssm_conv);
    kh::set_kernel(DADE_OP_SSM_SCAN, dade_compute_forward_ssm_scan);
    kh::set_kernel(DADE_OP_RWKV_WKV6, dade_compute_forward_rwkv_wkv6);
    kh::set_kernel(DADE_OP_GATED_LINEAR_ATTN, dade_compute_forward_gla);
    kh::set_kernel(DADE_OP_RWKV_WKV7, dade_compute_forward_rwkv_wkv7);
    kh::set_kernel(DADE_OP_GATED_DELTA_NET, dade_compute_forward_gated_delta_net);
    kh::set_kernel(DADE_OP_SOLVE_TRI, dade_compute_forward_solve_tri);
    kh::set_kernel(DADE_OP_IM2COL, dade_compute_forward_im2col);
    kh::set_kernel(DADE_OP_IM2COL_BACK, dade_compute_forward_im2col_back_f32);
    kh::set_kernel(DADE_OP_IM2COL_3D, dade_compute_forward_im2col_3d);
    kh::set_kernel(DADE_OP_COL2IM_1D, dade_compute_forward_col2im_1d);
    kh::set_kernel(DADE_OP_CONV_2D, dade_compute_forward_conv_2d);
    kh::set_kernel(DADE_OP_CONV_3D, dade_compute_forward_conv_3d);
    kh::set_kernel(DADE_OP_CONV_2D_DW, dade_compute_forward_conv_2d_dw);
    kh::set_kernel(DADE_OP_CONV_TRANSPOSE_1D, dade_compute_forward_conv_transpose_1d);
    kh::set_kernel(DADE_OP_CONV_TRANSPOSE_2D, dade_compute_forward_conv_transpose_2d);
    kh::set_kernel(DADE_OP_POOL_1D, dade_compute_forward_pool_1d);
    kh::set_kernel(DADE_OP_POOL_2D, dade_compute_forward_pool_2d);
    kh::set_kernel(DADE_OP_POOL_2D_BACK, dade_compute_forward_pool_2d_back);
    kh::set_kernel(DADE_OP_UPSCALE, dade_compute_forward_upscale);
    kh::set_kernel(DADE_OP_PAD, dade_compute_forward_pad);
    kh::set_kernel(DADE_OP_PAD_REFLECT_1D, dade_compute_forward_pad_reflect_1d);
    kh::set_kernel(DADE_OP_ROLL, dade_compute_forward_roll);
    kh::set_kernel(DADE_OP_CROSS_ENTROPY_LOSS, dade_compute_forward_cross_entropy_loss);
    kh::set_kernel(DADE_OP_CROSS_ENTROPY_LOSS_BACK, dade_compute_forward_cross_entropy_loss_back);
    kh::set_kernel(DADE_OP_OPT_STEP_ADAMW, dade_compute_forward_opt_step_adamw);
    kh::set_kernel(DADE_OP_OPT_STEP_SGD, dade_compute_forward_opt_step_sgd);
    kh::set_kernel(DADE_OP_FLASH_ATTN_BACK, dade_compute_forward_flash_attn_back_node);
    kh::set_kernel(DADE_OP_MUL_MAT, dade_compute_forward_mul_mat);
    return true;
}

// Float data of a contiguous f32 tensor.
inline float * f(struct dade_tensor * t) {
    return (float *) t->data;
}

// got[i] against want[i] with |got - want| <= atol + rtol*|want|; reports
// the first few mismatches with their index.
inline void expect_close(const float * got, const std::vector<double> & want, double atol, double rtol,
                         const std::string & what) {
    int bad = 0;
    for (size_t i = 0; i < want.size(); ++i) {
        const double g = got[i];
        const double w = want[i];
        if (!(std::fabs(g - w) <= atol + rtol * std::fabs(w))) {
            if (++bad <= 5) {
                ADD_FAILURE() << what << ": element " << i << " is " << g << ", expected " << w;
            }
        }
    }
    EXPECT_EQ(bad, 0) << what << ": " << bad << " of " << want.size() << " elements differ";
}

// Elements of a tensor (any strides, plain type) in rank order as doubles.
inline std::vector<double> dvalues(const struct dade_tensor * t) {
    std::vector<double> out;
    for (float v : kh::values(t)) {
        out.push_back(v);
    }
    return out;
}

// Extents of a tensor, for failure messages.
inline std::string shape(const struct dade_tensor * t) {
    return kh::extents(t->ne);
}

} // namespace k3
