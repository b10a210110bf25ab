// What the Metal backend decides per graph node on the host: whether the
// device takes the node, which of the matrix-product paths a product runs
// with which pipeline and launch parameters, and how much scratch a node
// needs behind its output. Pure functions of the node and the device's
// property record (the getters also fill the library's pipeline cache).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "dade-metal-device.h"
#include "dade-metal-tuning.h"

struct dade_tensor;

// Type sets as bit masks: support and every plan ask several of them per node.
static_assert(DADE_TYPE_COUNT <= 64, "a type set is one 64-bit mask");

constexpr uint64_t dade_metal_type_set(std::initializer_list<enum dade_type> set) {
    uint64_t m = 0;
    for (enum dade_type t : set) {
        m |= uint64_t(1) << unsigned(t);
    }
    return m;
}

inline bool dade_metal_type_in(enum dade_type t, uint64_t set) {
    return unsigned(t) < 64 && ((set >> unsigned(t)) & 1) != 0;
}

// A build whose additions give the Metal backend more (dade-additions/<worker>/)
// names their header in DADE_METAL_EXTENSION_CONFIG; it sets the switches
// below and fills the lists. A build without one has every default.
#if defined(DADE_METAL_EXTENSION_CONFIG)
#  include DADE_METAL_EXTENSION_CONFIG
#endif
// An optional pre-scaling of the expert product's input (its scale block
// behind every MUL_MAT_ID output).
#ifndef DADE_HAS_METAL_MUL_MAT_ID_AMAX
#  define DADE_HAS_METAL_MUL_MAT_ID_AMAX 0
#endif
// Copy kernels the build's shader source adds, as X(source type,
// destination type) entries naming DADE_TYPE_<type>: DUP, CPY, CONT and SET
// of those pairs are taken (a bf16 destination still needs bfloat).
#ifndef DADE_EXT_METAL_CPY_KERNELS
#  define DADE_EXT_METAL_CPY_KERNELS(X)
#endif

// -- operator support --

bool dade_metal_device_supports_op(const dade_metal_device * dev, const dade_tensor * op);
bool dade_metal_supports_mul_mat_src1_prec(const dade_tensor * op, bool has_tensor);

// -- matrix-product path selection --

// Function-constant bases of the shader preamble.
enum {
    FC_MUL_MV     = 600,
    FC_MUL_MM     = 700,
    FC_MUL_MV_MMA = 2300,
};

// Whether the matrix-vector kernels (and so every product road) read
// weights of this type: those `mv_params_for` has launch parameters for.
inline bool dade_metal_mul_mat_has_kernel(enum dade_type weights) {
    constexpr uint64_t k_mv_types = dade_metal_type_set(
        {DADE_TYPE_F32,   DADE_TYPE_F16,   DADE_TYPE_BF16,  DADE_TYPE_Q4_0,    DADE_TYPE_Q4_1,   DADE_TYPE_Q5_0,
         DADE_TYPE_Q5_1,  DADE_TYPE_Q2_K,  DADE_TYPE_TQ2_0, DADE_TYPE_Q8_0,    DADE_TYPE_Q3_K,   DADE_TYPE_Q4_K,
         DADE_TYPE_MXFP4, DADE_TYPE_Q5_K,  DADE_TYPE_Q6_K,  DADE_TYPE_IQ2_XXS, DADE_TYPE_IQ2_XS, DADE_TYPE_IQ3_XXS,
         DADE_TYPE_IQ3_S, DADE_TYPE_IQ1_S, DADE_TYPE_IQ2_S, DADE_TYPE_IQ1_M,   DADE_TYPE_IQ4_NL, DADE_TYPE_IQ4_XS,
         DADE_TYPE_Q1_0,  DADE_TYPE_Q2_0});
    return dade_metal_type_in(weights, k_mv_types);
}
bool dade_metal_op_mul_mat_use_fwht(const dade_tensor * op, size_t max_theadgroup_memory_size);
bool dade_metal_op_mul_mat_use_mma(const dade_tensor * op);
bool dade_metal_op_mul_mat_may_use_mma(const dade_tensor * op);
bool dade_metal_op_mul_mat_use_mm(const dade_tensor * op, bool has_simdgroup_mm);
// The expert product's matrix-matrix path also needs its id-map kernel:
// an instance for the node's slots per token and threadgroup memory for
// the map of all its experts. Without them the matrix-vector kernels run.
bool dade_metal_op_mul_mat_id_use_mm(const dade_tensor * op, bool has_simdgroup_mm, size_t max_theadgroup_memory_size);

int dade_metal_mul_mv_mma_rt(const dade_tensor * op);
int dade_metal_mul_mv_mma_k_step(enum dade_type type, int rt);
int dade_metal_mul_mv_mma_kind(enum dade_type type, int rt);

dade_metal_pipeline_with_params dade_metal_library_get_pipeline_mul_mv(dade_metal_library * lib, const dade_tensor * op);
dade_metal_pipeline_with_params dade_metal_library_get_pipeline_mul_mv_ext(dade_metal_library * lib, const dade_tensor * op,
                                                                           int nsg, int nxpsg, int r1ptg);
dade_metal_pipeline_with_params dade_metal_library_get_pipeline_mul_mv_mma(dade_metal_library * lib, const dade_tensor * op,
                                                                           int nsg, int nt, int rt, bool add);
dade_metal_pipeline_with_params dade_metal_library_get_pipeline_mul_mv_mma_auto(dade_metal_library * lib,
                                                                                const dade_tensor * op, bool add);
dade_metal_pipeline_with_params dade_metal_library_get_pipeline_mul_mm(dade_metal_library * lib, const dade_tensor * op,
                                                                       bool has_tensor);
dade_metal_pipeline_with_params dade_metal_library_get_pipeline_mul_mv_id(dade_metal_library * lib, const dade_tensor * op);
dade_metal_pipeline_with_params dade_metal_library_get_pipeline_mul_mm_id(dade_metal_library * lib, const dade_tensor * op);
dade_metal_pipeline_with_params dade_metal_library_get_pipeline_mul_mm_id_map0(dade_metal_library * lib, int ne02, int ne20);
dade_metal_pipeline_with_params dade_metal_library_get_pipeline_mul_mm_id_zero(dade_metal_library * lib);

// The pre-scaling of an expert product: asked for by input precision 10
// (slot 3) in the build that has it; the scale block's size (0 without).
bool   dade_metal_op_mul_mat_id_prescaled(const dade_tensor * op);
size_t dade_metal_op_mul_mat_id_extra_amax(const dade_tensor * op);
dade_metal_pipeline_with_params dade_metal_library_get_pipeline_mul_mm_id_amax_part(dade_metal_library * lib);
dade_metal_pipeline_with_params dade_metal_library_get_pipeline_mul_mm_id_amax(dade_metal_library * lib);
// What the two scale kernels compute, on the host: the largest magnitude
// one of the 256 threadgroups of the first pass sees, and the power-of-two
// scale the final pass derives from the 256 partial maxima.
float dade_metal_mul_mm_id_partial_max(const float * x, int64_t ne00, int64_t ne01, int64_t ne02, size_t nb01,
                                       size_t nb02, int group);
float dade_metal_mul_mm_id_scale(const float * partial_max);

// One dispatch of an encoder's plan.
struct dade_metal_dispatch {
    std::string             kernel;            // pipeline name
    std::array<int64_t, 3>  grid    = { 0, 0, 0 };
    std::array<int64_t, 3>  threads = { 0, 0, 0 };
    size_t                  smem    = 0;
    std::vector<int64_t>    args;              // argument record, field by field, where the plan fills one
    int                     buffers = 0;       // buffers bound beyond the argument record, where counted
    bool                    barrier_after = false;
};

// The dispatches of a MUL_MAT_ID node, in order.
std::vector<dade_metal_dispatch> dade_metal_op_mul_mat_id_plan(dade_metal_library * lib,
                                                               const dade_metal_device_props * props,
                                                               const dade_tensor * op);

// The five roads of a MUL_MAT node, in the order they are tried.
enum dade_metal_mul_mat_path {
    DADE_METAL_MUL_MAT_FWHT,    // Walsh-Hadamard transform in place of the product
    DADE_METAL_MUL_MAT_MMA,     // few-row simdgroup-matrix kernels
    DADE_METAL_MUL_MAT_MV_EXT,  // multi-row matrix-vector kernels
    DADE_METAL_MUL_MAT_MM,      // matrix-matrix kernels
    DADE_METAL_MUL_MAT_MV,      // matrix-vector kernels
};

struct dade_metal_mul_mat_plan {
    dade_metal_mul_mat_path         path = DADE_METAL_MUL_MAT_MV;
    dade_metal_pipeline_with_params pipeline;  // none for the transform (its own encoder)
    int                             nxpsg = 0;  // multi-row matrix-vector: threads along a row
    int                             r1ptg = 0;  // multi-row matrix-vector: activation rows per threadgroup
};

// The path and pipeline the product encoder takes for a MUL_MAT node.
dade_metal_mul_mat_plan dade_metal_op_mul_mat_plan(dade_metal_library * lib, const dade_metal_device_props * props,
                                                   const dade_tensor * op);

// -- attention --

enum dade_metal_fa_path {
    DADE_METAL_FA_VEC,     // vector kernels, few query rows
    DADE_METAL_FA_MMA,     // simdgroup-matrix kernels
    DADE_METAL_FA_TENSOR,  // tensor-API kernels
};

// The road of one FLASH_ATTN_EXT node and the passes it dispatches, in
// order ("barrier" where one separates dependent passes).
struct dade_metal_fa_plan {
    dade_metal_fa_path              path      = DADE_METAL_FA_MMA;
    bool                            use_vec   = false;
    bool                            sparse    = false;
    bool                            has_rows  = false;
    bool                            convert   = false;  // quantised K/V rewritten to F16 first
    bool                            gather    = false;  // listed K/V rows gathered first
    bool                            f16       = false;
    bool                            has_kvpad = false;
    int64_t                         ne11_attn = 0;
    dade_metal_tuning::fa_vec_cfg_t cfg       = 0;  // vector road
    int                             nwg       = 0;
    int                             nsg       = 0;
    int                             nq        = 0;  // tensor road: queries per threadgroup
    uint64_t                        smem      = 0;
    std::vector<const char *>       passes;
};

bool               dade_metal_op_flash_attn_ext_use_vec(const dade_tensor * op);
dade_metal_fa_plan dade_metal_op_flash_attn_ext_plan(const dade_metal_device_props * props, const dade_tensor * op);

// -- scratch behind a node's output --

// Each answers false when the size does not fit 64 bits.
bool dade_metal_op_mul_mat_id_extra_tpe(const dade_tensor * op, size_t * bytes);
bool dade_metal_op_mul_mat_id_extra_ids(const dade_tensor * op, size_t * bytes);
bool dade_metal_op_argmax_extra(const dade_tensor * op, size_t * bytes);
bool dade_metal_op_conv_2d_extra_tmp(const dade_tensor * op, size_t * bytes);
bool dade_metal_op_flash_attn_ext_extra_pad(const dade_tensor * op, size_t * bytes);
bool dade_metal_op_flash_attn_ext_extra_blk(const dade_tensor * op, size_t * bytes);
bool dade_metal_op_flash_attn_ext_extra_tmp(const dade_tensor * op, size_t * bytes);
bool dade_metal_op_flash_attn_ext_extra_kv_f16(const dade_tensor * op, size_t * bytes);
bool dade_metal_op_flash_attn_ext_extra_idx(const dade_tensor * op, size_t * bytes);
bool dade_metal_op_flash_attn_ext_extra_rows(const dade_tensor * op, size_t * bytes);
// The six together, in their order behind the output.
bool dade_metal_op_flash_attn_ext_extra(const dade_tensor * op, size_t * bytes);

// The bytes the Metal buffer types allocate for a tensor: its own bytes and
// the scratch its operator keeps behind them; false on overflow.
bool dade_metal_alloc_size(const dade_tensor * tensor, size_t * bytes);
// Whether an operator keeps scratch there (the others' size is their bytes).
inline bool dade_metal_op_keeps_scratch(enum dade_op op) {
    switch (op) {
        case DADE_OP_CUMSUM:
        case DADE_OP_ARGSORT:
        case DADE_OP_ARGMAX:
        case DADE_OP_MUL_MAT_ID:
        case DADE_OP_CONV_2D:
        case DADE_OP_TOP_K:
        case DADE_OP_FLASH_ATTN_EXT:
            return true;
        default:
            return false;
    }
}
