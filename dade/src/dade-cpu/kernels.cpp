// The executor's kernel table (see kernels.h), and the one switch that
// holds every kernel of this build that has a wider form to its AVX2 form:
// where a component joins the table, its own switch joins that one.

#include "kernels.h"
#include "binary-ops.h"
#include "unary-ops.h"
#include "ops.h"
#include "ops-misc.h"
#include "ops-seq.h"
#include "ops-attn.h"
#include "dade-cpu-traits.h"
#include "matmul-panel.h"
#include "matmul-tiles.h"
#include "quants.h"
#include "repack/repack-kernels.h"
#ifdef DADE_USE_CPU_TILED
#include "tiled/tiled.h"
#endif
#ifdef DADE_USE_CPU_BLOCKMM
#include "blockmm/sgemm.h"
#endif

namespace {

// Answers by operator member alone and never looks at the tensor's type. The cases must stay the
// same set as those of dade_cpu_forward_unary_elementwise: a member accepted here without a case
// there would run into its DADE_ABORT in the middle of a graph. The unnamed bool is there because
// entries of the takes table share one signature.
bool takes_unary(const dade_tensor * node, bool) {
    switch (dade_get_unary_op(node)) {
        case DADE_UNARY_OP_ABS:
        case DADE_UNARY_OP_SGN:
        case DADE_UNARY_OP_NEG:
        case DADE_UNARY_OP_STEP:
        case DADE_UNARY_OP_TANH:
        case DADE_UNARY_OP_ELU:
        case DADE_UNARY_OP_RELU:
        case DADE_UNARY_OP_SIGMOID:
        case DADE_UNARY_OP_HARDSWISH:
        case DADE_UNARY_OP_HARDSIGMOID:
        case DADE_UNARY_OP_EXP:
        case DADE_UNARY_OP_EXPM1:
        case DADE_UNARY_OP_SOFTPLUS:
        case DADE_UNARY_OP_XIELU:
        case DADE_UNARY_OP_FLOOR:
        case DADE_UNARY_OP_CEIL:
        case DADE_UNARY_OP_ROUND:
        case DADE_UNARY_OP_TRUNC:
#if DADE_HAS_UNARY_ROUND_BF16
        // Guarded by the same macro as the matching case in the dispatch below, so that a build
        // without this member refuses it here by way of the default.
        case DADE_UNARY_OP_ROUND_BF16:
#endif
            return true;
        default:
            return false;
    }
}


// Type filters of the operator kernels: a node outside them is refused
// before the graph starts instead of failing halfway through.
template <dade_type... Ts>
bool src0_is(const dade_tensor * node, bool) {
    // Reads src[0] without a null check, so this filter may only be given to operators that always
    // have a first source. Other sources and the node's own type are not looked at.
    const dade_type t = node->src[0]->type;
    // The fold expands to one comparison per listed type. With F32 and F16 in the list, an F16
    // source gives false || true and is taken, while an I32 source gives false || false and is
    // refused. An empty list would refuse every node.
    return ((t == Ts) || ...);
}

// Plain F32 and F16 and the types recognised by dade_type_is_f8_e4m3 pass at once. A quantised
// type passes only if its traits have a to_float conversion, and the traits are looked up only
// after the type is known to be quantised.
bool takes_out_prod(const dade_tensor * node, bool) {
    const dade_type t = node->src[0]->type;
    return t == DADE_TYPE_F32 || t == DADE_TYPE_F16 || dade_type_is_f8_e4m3(t) ||
           (dade_is_quantized(t) && dade_get_type_traits(t)->to_float != nullptr);
}


// Shared by the GLU filter and the GELU/SiLU branch of takes_unary_all, so adding a type here
// widens both at once. Both kernels must handle the type before it is added.
bool is_float(dade_type t) {
    return t == DADE_TYPE_F32 || t == DADE_TYPE_F16 || t == DADE_TYPE_BF16;
}

bool takes_soft_max(const dade_tensor * node, bool) {
    // The mask is optional. The null test has to come before the type test in the return
    // expression, since a node without a mask has nothing to read a type from. A mask that is
    // present must be F16 or F32; a BF16 mask is refused.
    const dade_tensor * mask = node->src[1];
    return node->src[0]->type == DADE_TYPE_F32 &&
           (mask == nullptr || mask->type == DADE_TYPE_F16 || mask->type == DADE_TYPE_F32);
}

// Unlike takes_soft_max, this filter also checks the type of the result, and it requires a second
// source: src[1] is read without a null test.
bool takes_soft_max_back(const dade_tensor * node, bool) {
    return node->type == DADE_TYPE_F32 && node->src[0]->type == DADE_TYPE_F32 &&
           node->src[1]->type == DADE_TYPE_F32;
}

// The query, key and value types are judged separately, as each has its own requirement: the query
// must be F32, the key needs a dot product whose partner type can be made from floats, and the
// value must be F32 or convertible to it. One failing requirement refuses the whole node.
bool takes_flash_attn_ext(const dade_tensor * node, bool) {
    const dade_tensor * q = node->src[0];
    const dade_tensor * k = node->src[1];
    const dade_tensor * v = node->src[2];
#if !DADE_HAS_FLASH_ATTN_PREC_FILTER
    // the kernel itself stops on an unknown precision
    if (q->type != DADE_TYPE_F32) {
        return false;
    }
#else
    // The precision is stored as an integer in slot 3 of the parameters. Only 0, 10 and 15 pass: a
    // node holding 10 goes on to the key check, one holding 12 is refused here.
    const int32_t prec = node->op_params[3];
    if (q->type != DADE_TYPE_F32 || (prec != 0 && prec != 10 && prec != 15)) {
        return false;
    }
#endif
    // The lookup takes two steps: the key type gives its vec_dot and the vec_dot_type that goes
    // with it, then that second type is asked for from_float. The missing dot product is tested
    // first, so the partner type of such a key is never looked up.
    const dade_type_traits_cpu * kt = dade_get_type_traits_cpu(k->type);
    if (kt->vec_dot == nullptr || dade_get_type_traits_cpu(kt->vec_dot_type)->from_float == nullptr) {
        return false;
    }
    // An F32 value passes before any traits are read, so it does not depend on F32 having a
    // to_float entry. Other value types need that conversion.
    return v->type == DADE_TYPE_F32 || dade_get_type_traits(v->type)->to_float != nullptr;
}

#if DADE_HAS_OP_ADD1
bool takes_add1(const dade_tensor * node, bool) {
    return dade_ops_add1_takes(node);
}
#endif

bool takes_glu(const dade_tensor * node, bool) {
    // The member number is tested as well as the source type, so a number at or above
    // DADE_GLU_OP_COUNT is refused before the graph starts.
    return is_float(node->src[0]->type) && (int) dade_get_glu_op(node) < DADE_GLU_OP_COUNT;
}

// The members named here have kernels that depend on the source type, so they are judged by type.
// The rest go to takes_unary, which judges by member only. For example, GELU on an I32 source is
// refused here, whereas ABS is accepted whatever its source type.
bool takes_unary_all(const dade_tensor * node, bool use_ref) {
    switch (dade_get_unary_op(node)) {
        case DADE_UNARY_OP_GELU:
        case DADE_UNARY_OP_GELU_QUICK:
        case DADE_UNARY_OP_SILU:
        case DADE_UNARY_OP_GELU_ERF:
            return is_float(node->src[0]->type);
        default:
            return takes_unary(node, use_ref);
    }
}

// Declared ahead because make_table stores its address. The body stands after the builder and
// reads the finished table, which is sound because the builder never calls it.
bool takes_mul_mat(const dade_tensor * node, bool use_ref);

// Asks the same question as the last step of takes_mul_mat, but has no branch for the Hadamard
// hint, and its answer does not depend on use_ref.
bool takes_mul_mat_id(const dade_tensor * node, bool) {
    return dade_mul_mat_has_kernel(node);
}

// Kept constexpr so that the table can be filled at compile time. Everything stored must therefore
// be a constant, such as the address of a function; a value found out at run time, for instance by
// probing the processor, cannot be stored here.
constexpr dade_cpu_kernels make_table() {
    // The empty braces set every pointer to null. The rest of the function relies on it: an
    // operator not named below, or one whose macro is off, must read as an empty entry and not as
    // a stray address.
    dade_cpu_kernels k{};
    // Operators given a forward entry but no takes entry, like this group, pass the table's filter
    // with any node, so their kernels have to cope with every type combination that reaches them.
    k.forward[DADE_OP_ADD]        = dade_compute_forward_add;
    k.forward[DADE_OP_SUB]        = dade_compute_forward_sub;
    k.forward[DADE_OP_MUL]        = dade_compute_forward_mul;
    k.forward[DADE_OP_DIV]        = dade_compute_forward_div;
    k.forward[DADE_OP_SQR]        = dade_compute_forward_sqr;
    k.forward[DADE_OP_SQRT]       = dade_compute_forward_sqrt;
    k.forward[DADE_OP_LOG]        = dade_compute_forward_log;
    k.forward[DADE_OP_SIN]        = dade_compute_forward_sin;
    k.forward[DADE_OP_COS]        = dade_compute_forward_cos;
    k.forward[DADE_OP_MUL_MAT]    = dade_compute_forward_mul_mat;
    // This filter and the kernel are stored separately, and nothing ties them together at compile
    // time. When a kernel gains or loses a type, its filter has to be changed with it.
    k.takes[DADE_OP_MUL_MAT]      = takes_mul_mat;
    k.forward[DADE_OP_MUL_MAT_ID] = dade_compute_forward_mul_mat_id;
    k.takes[DADE_OP_MUL_MAT_ID]   = takes_mul_mat_id;
    // UNARY: the element-wise members and the GELU/SiLU family
    k.forward[DADE_OP_UNARY]      = dade_compute_forward_unary;
    k.takes[DADE_OP_UNARY]        = takes_unary_all;

    // copies, rows, norms, rotary embedding, additions, scale
    k.forward[DADE_OP_DUP]           = dade_compute_forward_dup;
    k.forward[DADE_OP_CPY]           = dade_compute_forward_cpy;
    k.forward[DADE_OP_CONT]          = dade_compute_forward_cont;
    k.forward[DADE_OP_GET_ROWS]      = dade_compute_forward_get_rows;
    k.forward[DADE_OP_SET_ROWS]      = dade_compute_forward_set_rows;
    k.forward[DADE_OP_GET_ROWS_BACK] = dade_compute_forward_get_rows_back;
    k.forward[DADE_OP_NORM]          = dade_compute_forward_norm;
    k.forward[DADE_OP_RMS_NORM]      = dade_compute_forward_rms_norm;
    k.forward[DADE_OP_RMS_NORM_BACK] = dade_compute_forward_rms_norm_back;
    k.forward[DADE_OP_GROUP_NORM]    = dade_compute_forward_group_norm;
    k.forward[DADE_OP_L2_NORM]       = dade_compute_forward_l2_norm;
    k.forward[DADE_OP_ROPE]          = dade_compute_forward_rope;
    k.forward[DADE_OP_ROPE_BACK]     = dade_compute_forward_rope_back;
    k.forward[DADE_OP_ADD_ID]        = dade_compute_forward_add_id;
#if DADE_HAS_OP_ADD1
    k.forward[DADE_OP_ADD1]          = dade_compute_forward_add1;
    k.takes[DADE_OP_ADD1]            = takes_add1;
#endif
    k.forward[DADE_OP_ACC]           = dade_compute_forward_acc;
    k.forward[DADE_OP_SCALE]         = dade_compute_forward_scale;
    k.forward[DADE_OP_CLAMP]         = dade_compute_forward_clamp;
    k.forward[DADE_OP_LEAKY_RELU]    = dade_compute_forward_leaky_relu;
    k.forward[DADE_OP_SILU_BACK]     = dade_compute_forward_silu_back;
    k.rms_norm_mul_fused             = dade_compute_forward_rms_norm_mul_fused;
    // Fused pairs have entries of their own, as the forward array is indexed by a single operator.
    // The test and the computation belong together and should be filled or left empty as a pair.
    k.mul_mat_soft_max_takes         = dade_mul_mat_soft_max_takes;
    k.mul_mat_soft_max_fused         = dade_compute_forward_mul_mat_soft_max;

    // reductions, repetition, generators, sorting, custom operators,
    // hyper-connections, sparse selection, windows, outer product
    using T = dade_type;
    k.forward[DADE_OP_SUM]                = dade_compute_forward_sum;
    // Each distinct type list makes its own instance of the filter, with the types fixed at
    // compile time, so a plain function pointer is enough and no list needs storing. A SUM node
    // over I32 fails all three comparisons and is refused.
    k.takes[DADE_OP_SUM]                  = src0_is<T::DADE_TYPE_F32, T::DADE_TYPE_F16, T::DADE_TYPE_BF16>;
    k.forward[DADE_OP_SUM_ROWS]           = dade_compute_forward_sum_rows;
    k.takes[DADE_OP_SUM_ROWS]             = src0_is<T::DADE_TYPE_F32>;
    k.forward[DADE_OP_CUMSUM]             = dade_compute_forward_cumsum;
    k.takes[DADE_OP_CUMSUM]               = src0_is<T::DADE_TYPE_F32>;
    k.forward[DADE_OP_MEAN]               = dade_compute_forward_mean;
    k.takes[DADE_OP_MEAN]                 = src0_is<T::DADE_TYPE_F32>;
    k.forward[DADE_OP_ARGMAX]             = dade_compute_forward_argmax;
    k.takes[DADE_OP_ARGMAX]               = src0_is<T::DADE_TYPE_F32>;
    k.forward[DADE_OP_COUNT_EQUAL]        = dade_compute_forward_count_equal;
    // Only the first operand is checked for I32; the type of the second is left to the kernel.
    k.takes[DADE_OP_COUNT_EQUAL]          = src0_is<T::DADE_TYPE_I32>;
    k.forward[DADE_OP_REPEAT]             = dade_compute_forward_repeat;
    k.takes[DADE_OP_REPEAT]               = src0_is<T::DADE_TYPE_F32, T::DADE_TYPE_I32, T::DADE_TYPE_F16,
                                                    T::DADE_TYPE_BF16, T::DADE_TYPE_I16>;
    k.forward[DADE_OP_REPEAT_BACK]        = dade_compute_forward_repeat_back;
    k.takes[DADE_OP_REPEAT_BACK]          = src0_is<T::DADE_TYPE_F32>;
    k.forward[DADE_OP_CONCAT]             = dade_compute_forward_concat;
    k.forward[DADE_OP_SET]                = dade_compute_forward_set;
    k.takes[DADE_OP_SET]                  = src0_is<T::DADE_TYPE_F32, T::DADE_TYPE_I32>;
    k.forward[DADE_OP_FILL]               = dade_compute_forward_fill;
    k.takes[DADE_OP_FILL]                 = src0_is<T::DADE_TYPE_F32, T::DADE_TYPE_F16>;
    k.forward[DADE_OP_TRI]                = dade_compute_forward_tri;
    k.takes[DADE_OP_TRI]                  = src0_is<T::DADE_TYPE_F32, T::DADE_TYPE_F16, T::DADE_TYPE_BF16>;
    k.forward[DADE_OP_DIAG]               = dade_compute_forward_diag;
    k.takes[DADE_OP_DIAG]                 = src0_is<T::DADE_TYPE_F32, T::DADE_TYPE_F16, T::DADE_TYPE_BF16>;
#if DADE_HAS_OP_SLEEP
    k.forward[DADE_OP_SLEEP]              = dade_compute_forward_sleep;
#endif
    k.forward[DADE_OP_ARANGE]             = dade_compute_forward_arange;
    k.forward[DADE_OP_TIMESTEP_EMBEDDING] = dade_compute_forward_timestep_embedding;
    k.takes[DADE_OP_TIMESTEP_EMBEDDING]   = src0_is<T::DADE_TYPE_F32>;
    k.forward[DADE_OP_ARGSORT]            = dade_compute_forward_argsort;
    k.takes[DADE_OP_ARGSORT]              = src0_is<T::DADE_TYPE_F32>;
    k.forward[DADE_OP_TOP_K]              = dade_compute_forward_top_k;
    k.takes[DADE_OP_TOP_K]                = src0_is<T::DADE_TYPE_F32>;
    k.forward[DADE_OP_MAP_CUSTOM1]        = dade_compute_forward_map_custom1;
    k.forward[DADE_OP_MAP_CUSTOM2]        = dade_compute_forward_map_custom2;
    k.forward[DADE_OP_MAP_CUSTOM3]        = dade_compute_forward_map_custom3;
    k.forward[DADE_OP_CUSTOM]             = dade_compute_forward_custom;
#if DADE_HAS_INDEXER_OPS
    k.forward[DADE_OP_DSV4_HC_COMB]       = dade_compute_forward_dsv4_hc_comb;
    k.forward[DADE_OP_DSV4_HC_PRE]        = dade_compute_forward_dsv4_hc_pre;
    k.forward[DADE_OP_DSV4_HC_POST]       = dade_compute_forward_dsv4_hc_post;
    k.forward[DADE_OP_LIGHTNING_INDEXER]  = dade_compute_forward_lightning_indexer;
#endif
#if DADE_HAS_OP_TOP_K_MASK
    k.forward[DADE_OP_TOP_K_MASK]         = dade_compute_forward_top_k_mask;
    k.forward[DADE_OP_BLOCK_SCORES]       = dade_compute_forward_block_scores;
#endif
    k.forward[DADE_OP_WIN_PART]           = dade_compute_forward_win_part;
    k.takes[DADE_OP_WIN_PART]             = src0_is<T::DADE_TYPE_F32>;
    k.forward[DADE_OP_WIN_UNPART]         = dade_compute_forward_win_unpart;
    k.takes[DADE_OP_WIN_UNPART]           = src0_is<T::DADE_TYPE_F32>;
    k.forward[DADE_OP_GET_REL_POS]        = dade_compute_forward_get_rel_pos;
    // F32 is not in this list, unlike in the neighbouring filters, so an F32 table of relative
    // positions is refused.
    k.takes[DADE_OP_GET_REL_POS]          = src0_is<T::DADE_TYPE_F16, T::DADE_TYPE_BF16>;
    k.forward[DADE_OP_ADD_REL_POS]        = dade_compute_forward_add_rel_pos;
    k.takes[DADE_OP_ADD_REL_POS]          = src0_is<T::DADE_TYPE_F32>;
    k.forward[DADE_OP_OUT_PROD]           = dade_compute_forward_out_prod;
    k.takes[DADE_OP_OUT_PROD]             = takes_out_prod;
    // Besides naming the kernel, this entry is what takes_mul_mat tests to answer for nodes with
    // the Hadamard hint. Leaving it empty makes those nodes refused unless the reference path is
    // asked for.
    k.fwht                                = dade_compute_forward_fwht;
#ifdef DADE_USE_CPU_TILED
    // These entries are filled together under one macro. A new tiled entry belongs in the same
    // block, so that a build without the tiled products leaves the whole group null.
    k.tiled_wdata_size = dade_tiled_wdata_size;
    k.mul_mat_tiled    = dade_compute_forward_mul_mat_tiled;
    k.mul_mat_id_tiled = dade_compute_forward_mul_mat_id_tiled;
    k.tiled_forced     = dade_tiled_matmul_forced;
#endif
#ifdef DADE_USE_CPU_BLOCKMM
    k.blockmm_sgemm = blockmm_sgemm;
#endif

    // soft-max, fused attention, gated linear units
    k.forward[DADE_OP_SOFT_MAX]       = dade_compute_forward_soft_max;
    k.takes[DADE_OP_SOFT_MAX]         = takes_soft_max;
    k.forward[DADE_OP_SOFT_MAX_BACK]  = dade_compute_forward_soft_max_ext_back;
    k.takes[DADE_OP_SOFT_MAX_BACK]    = takes_soft_max_back;
    k.forward[DADE_OP_FLASH_ATTN_EXT] = dade_compute_forward_flash_attn_ext;
    k.takes[DADE_OP_FLASH_ATTN_EXT]   = takes_flash_attn_ext;
    k.flash_attn_ext_work             = dade_ops_flash_attn_ext_work;
    k.forward[DADE_OP_GLU]            = dade_compute_forward_glu;
    k.takes[DADE_OP_GLU]              = takes_glu;

    // sequence models, image-to-column, convolutions, pooling, resampling,
    // losses and optimiser steps, attention backward
    k.forward[DADE_OP_SSM_CONV]                = dade_compute_forward_ssm_conv;
    k.forward[DADE_OP_SSM_SCAN]                = dade_compute_forward_ssm_scan;
    // The scan's own forward entry stays in place beside these. The two tests and the paired
    // computation describe one fusion, so they have to agree on which copies they accept.
    k.ssm_scan_store_pairs                     = dade_ssm_scan_store_pairs;
    k.ssm_scan_store_takes_all                 = dade_ssm_scan_store_takes_all;
    k.ssm_scan_store                           = dade_compute_forward_ssm_scan_store;
    k.forward[DADE_OP_RWKV_WKV6]               = dade_compute_forward_rwkv_wkv6;
    k.forward[DADE_OP_GATED_LINEAR_ATTN]       = dade_compute_forward_gla;
    k.forward[DADE_OP_RWKV_WKV7]               = dade_compute_forward_rwkv_wkv7;
    k.forward[DADE_OP_GATED_DELTA_NET]         = dade_compute_forward_gated_delta_net;
    k.forward[DADE_OP_SOLVE_TRI]               = dade_compute_forward_solve_tri;
    k.forward[DADE_OP_IM2COL]                  = dade_compute_forward_im2col;
    k.forward[DADE_OP_IM2COL_BACK]             = dade_compute_forward_im2col_back_f32;
    k.forward[DADE_OP_IM2COL_3D]               = dade_compute_forward_im2col_3d;
    k.forward[DADE_OP_COL2IM_1D]               = dade_compute_forward_col2im_1d;
    k.forward[DADE_OP_CONV_2D]                 = dade_compute_forward_conv_2d;
    k.forward[DADE_OP_CONV_3D]                 = dade_compute_forward_conv_3d;
    k.forward[DADE_OP_CONV_2D_DW]              = dade_compute_forward_conv_2d_dw;
    k.forward[DADE_OP_CONV_TRANSPOSE_1D]       = dade_compute_forward_conv_transpose_1d;
    k.forward[DADE_OP_CONV_TRANSPOSE_2D]       = dade_compute_forward_conv_transpose_2d;
    k.forward[DADE_OP_POOL_1D]                 = dade_compute_forward_pool_1d;
    k.forward[DADE_OP_POOL_2D]                 = dade_compute_forward_pool_2d;
    k.forward[DADE_OP_POOL_2D_BACK]            = dade_compute_forward_pool_2d_back;
    k.forward[DADE_OP_UPSCALE]                 = dade_compute_forward_upscale;
    k.forward[DADE_OP_PAD]                     = dade_compute_forward_pad;
    k.forward[DADE_OP_PAD_REFLECT_1D]          = dade_compute_forward_pad_reflect_1d;
    k.forward[DADE_OP_ROLL]                    = dade_compute_forward_roll;
    k.forward[DADE_OP_CROSS_ENTROPY_LOSS]      = dade_compute_forward_cross_entropy_loss;
    k.forward[DADE_OP_CROSS_ENTROPY_LOSS_BACK] = dade_compute_forward_cross_entropy_loss_back;
    k.forward[DADE_OP_OPT_STEP_ADAMW]          = dade_compute_forward_opt_step_adamw;
    k.forward[DADE_OP_OPT_STEP_SGD]            = dade_compute_forward_opt_step_sgd;
    k.forward[DADE_OP_FLASH_ATTN_BACK]         = dade_compute_forward_flash_attn_back_node;
    // the build's own operators, products, rules and support answers
    dade_cpu_extension_fill(k);
    // The extension has run last, so whatever it stored replaces an entry made above. The planning
    // rules, supports_op, dup_same_type and mul_mat_own_route are not filled in this function and
    // stay null unless the extension sets them.
    return k;
}

bool takes_mul_mat(const dade_tensor * node, bool use_ref) {
    // A value of 1 in slot 1 is the Hadamard hint. With the hint and use_ref false, the answer
    // rests on the transform alone and dade_mul_mat_has_kernel is not asked. With use_ref true,
    // the same node is judged as an ordinary product.
    if (node->op_params[1] == 1 && !use_ref) {
        // Reads the entry from the table rather than assuming the kernel set above, so the answer
        // also holds when the extension has changed or emptied it.
        return dade_cpu_kernel_table.fwht != nullptr;
    }
    return dade_mul_mat_has_kernel(node);
}

} // namespace

// The extern declaration in kernels.h gives this object external linkage; a const object at
// namespace scope would otherwise be private to its source file. With a constant initialiser it is
// ready before constructors of global objects in other source files run.
const dade_cpu_kernels dade_cpu_kernel_table = make_table();

void dade_cpu_forward_unary_elementwise(const dade_compute_params * params, dade_tensor * dst) {
    // The member is read from the destination node, which also carries the sources, so each kernel
    // gets the same two arguments. Callers must send only members that takes_unary accepts.
    switch (dade_get_unary_op(dst)) {
        case DADE_UNARY_OP_ABS:         dade_compute_forward_abs(params, dst); break;
        case DADE_UNARY_OP_SGN:         dade_compute_forward_sgn(params, dst); break;
        case DADE_UNARY_OP_NEG:         dade_compute_forward_neg(params, dst); break;
        case DADE_UNARY_OP_STEP:        dade_compute_forward_step(params, dst); break;
        case DADE_UNARY_OP_TANH:        dade_compute_forward_tanh(params, dst); break;
        case DADE_UNARY_OP_ELU:         dade_compute_forward_elu(params, dst); break;
        case DADE_UNARY_OP_RELU:        dade_compute_forward_relu(params, dst); break;
        case DADE_UNARY_OP_SIGMOID:     dade_compute_forward_sigmoid(params, dst); break;
        case DADE_UNARY_OP_HARDSWISH:   dade_compute_forward_hardswish(params, dst); break;
        case DADE_UNARY_OP_HARDSIGMOID: dade_compute_forward_hardsigmoid(params, dst); break;
        case DADE_UNARY_OP_EXP:         dade_compute_forward_exp(params, dst); break;
        case DADE_UNARY_OP_EXPM1:       dade_compute_forward_expm1(params, dst); break;
        case DADE_UNARY_OP_SOFTPLUS:    dade_compute_forward_softplus(params, dst); break;
        case DADE_UNARY_OP_XIELU:       dade_compute_forward_xielu(params, dst); break;
        case DADE_UNARY_OP_FLOOR:       dade_compute_forward_floor(params, dst); break;
        case DADE_UNARY_OP_CEIL:        dade_compute_forward_ceil(params, dst); break;
        case DADE_UNARY_OP_ROUND:       dade_compute_forward_round(params, dst); break;
        case DADE_UNARY_OP_TRUNC:       dade_compute_forward_trunc(params, dst); break;
#if DADE_HAS_UNARY_ROUND_BF16
        case DADE_UNARY_OP_ROUND_BF16:  dade_compute_forward_round_bf16(params, dst); break;
#endif
        // Reached by members outside the element-wise set, GELU and SiLU among them. It stops the
        // program, which is why the filter has to refuse or redirect such members beforehand.
        default:                        DADE_ABORT("fatal error");
    }
}

// Each switch below holds one family's forms wider than AVX2; a family that
// comes to have such a form adds its switch here, or the benchmarks'
// "AVX2" figures time it in its wide form. The quantised products' switch
// also holds the row kernels that follow it (soft-max, SiLU and SwiGLU
// rows, the value product, the sparse scores, the indexer).
void dade_cpu_limit_to_avx2(bool on) {
    // The flag is passed on unchanged, so a call with false lifts the limit again in each family.
    // A caller that sets it for a measurement has to make that second call itself, since nothing
    // here restores it.
    dade_mul_mat_tiles_limit_to_avx2(on);
    dade_mul_mat_panel_limit_to_avx2(on);
    dade_cpu_quants_limit_to_avx2(on);
    dade_repack_limit_to_avx2(on);
    dade::cpu::attn::limit_to_avx2(on);
    dade_gated_delta_net_limit_to_avx2(on);
    dade_conv_2d_limit_to_avx2(on);
#ifdef DADE_USE_CPU_TILED
    dade_tiled_limit_to_avx2(on);
#endif
#ifdef DADE_USE_CPU_BLOCKMM
    // This limit is a global variable rather than a function. Switching off writes the AVX512
    // value and not the one held before, so a different limit set earlier is lost after an on and
    // off pair.
    blockmm_float_form_limit = on ? BLOCKMM_FLOAT_AVX2 : BLOCKMM_FLOAT_AVX512;
#    if defined(__x86_64__) || defined(_M_X64)
    // Called only when building for x86-64. On other processors the block ends with the assignment
    // above.
    dade_blockmm_q0_limit_to_avx2(on);
#    endif
#endif
}
