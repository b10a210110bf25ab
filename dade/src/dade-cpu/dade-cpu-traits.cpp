// The CPU backend's per-type table.
#include "dade-cpu/dade-cpu-traits.h"

#include "dade-cpu.h"
#include "dade-cpu/quants.h"
#include "dade-cpu/vec.h"

namespace {

// The plain conversions in the table's argument shape.
void from_float_f32(const float * x, void * y, int64_t k) { dade_cpu_fp32_to_fp32(x, (float *) y, k); }
// The table's conversion slot takes a void * destination, and a function with a typed destination
// pointer does not convert to that pointer type, so each wrapper only casts y. The count k is in
// elements, not bytes, so y needs room for k values of the target type.
void from_float_f16(const float * x, void * y, int64_t k) { dade_cpu_fp32_to_fp16(x, (dade_fp16_t *) y, k); }
void from_float_bf16(const float * x, void * y, int64_t k) { dade_cpu_fp32_to_bf16(x, (dade_bf16_t *) y, k); }
void from_float_i32(const float * x, void * y, int64_t k) { dade_cpu_fp32_to_i32(x, (int32_t *) y, k); }

// A row with both function pointers null: the type can be neither converted to nor multiplied
// through this table.
constexpr dade_type_traits_cpu k_none = { nullptr, nullptr, DADE_TYPE_F32, 0 };

struct Table {
    // Indexed directly by the dade_type value.
    dade_type_traits_cpu rows[DADE_TYPE_COUNT];
};

constexpr Table make_table() {
    Table t{};
    // Every row gets k_none first, so a type with no assignment below, or one whose assignment is
    // compiled out, still has defined contents.
    for (int i = 0; i < DADE_TYPE_COUNT; ++i) {
        t.rows[i] = k_none;
    }
    t.rows[DADE_TYPE_F32]     = { from_float_f32, dade_vec_dot_f32, DADE_TYPE_F32, 1 };
#if DADE_HAS_F16_DOT_F16
    // The dot function and the type after it change together: that type is the format of the
    // function's second operand, f16 here and f32 in the other branch.
    t.rows[DADE_TYPE_F16]     = { from_float_f16, dade_vec_dot_f16, DADE_TYPE_F16, 1 };
#else
    t.rows[DADE_TYPE_F16]     = { from_float_f16, dade_vec_dot_f16_f32, DADE_TYPE_F32, 1 };
#endif
    t.rows[DADE_TYPE_I32]     = { from_float_i32, nullptr, DADE_TYPE_F32, 0 };
    t.rows[DADE_TYPE_BF16]    = { from_float_bf16, dade_vec_dot_bf16, DADE_TYPE_BF16, 1 };
    // For Q4_0 the partner type is Q8_0, and the Q8_0 row's quantize_row_q8_0 makes that operand
    // from floats.
    t.rows[DADE_TYPE_Q4_0]    = { quantize_row_q4_0, dade_vec_dot_q4_0_q8_0, DADE_TYPE_Q8_0, 1 };
    t.rows[DADE_TYPE_Q4_1]    = { quantize_row_q4_1, dade_vec_dot_q4_1_q8_1, DADE_TYPE_Q8_1, 1 };
    t.rows[DADE_TYPE_Q5_0]    = { quantize_row_q5_0, dade_vec_dot_q5_0_q8_0, DADE_TYPE_Q8_0, 1 };
    t.rows[DADE_TYPE_Q5_1]    = { quantize_row_q5_1, dade_vec_dot_q5_1_q8_1, DADE_TYPE_Q8_1, 1 };
    t.rows[DADE_TYPE_Q8_0]    = { quantize_row_q8_0, dade_vec_dot_q8_0_q8_0, DADE_TYPE_Q8_0, 1 };
    // No dot product of its own, but Q4_1 and Q5_1 name this type as their partner, so its
    // conversion must stay. The last field is 1 even so; test the pointer instead.
    t.rows[DADE_TYPE_Q8_1]    = { quantize_row_q8_1, nullptr, DADE_TYPE_Q8_1, 1 };
    t.rows[DADE_TYPE_Q2_K]    = { quantize_row_q2_K, dade_vec_dot_q2_K_q8_K, DADE_TYPE_Q8_K, 1 };
    t.rows[DADE_TYPE_Q3_K]    = { quantize_row_q3_K, dade_vec_dot_q3_K_q8_K, DADE_TYPE_Q8_K, 1 };
    t.rows[DADE_TYPE_Q4_K]    = { quantize_row_q4_K, dade_vec_dot_q4_K_q8_K, DADE_TYPE_Q8_K, 1 };
    t.rows[DADE_TYPE_Q5_K]    = { quantize_row_q5_K, dade_vec_dot_q5_K_q8_K, DADE_TYPE_Q8_K, 1 };
    t.rows[DADE_TYPE_Q6_K]    = { quantize_row_q6_K, dade_vec_dot_q6_K_q8_K, DADE_TYPE_Q8_K, 1 };
    // Likewise the partner format of the K, IQ and TQ rows that name Q8_K.
    t.rows[DADE_TYPE_Q8_K]    = { quantize_row_q8_K, nullptr, DADE_TYPE_F32, 0 };
    // A null conversion: float rows cannot be turned into this type through the table.
    t.rows[DADE_TYPE_IQ2_XXS] = { nullptr, dade_vec_dot_iq2_xxs_q8_K, DADE_TYPE_Q8_K, 1 };
    t.rows[DADE_TYPE_IQ2_XS]  = { nullptr, dade_vec_dot_iq2_xs_q8_K, DADE_TYPE_Q8_K, 1 };
    t.rows[DADE_TYPE_IQ3_XXS] = { nullptr, dade_vec_dot_iq3_xxs_q8_K, DADE_TYPE_Q8_K, 1 };
    t.rows[DADE_TYPE_IQ1_S]   = { nullptr, dade_vec_dot_iq1_s_q8_K, DADE_TYPE_Q8_K, 1 };
    t.rows[DADE_TYPE_IQ4_NL]  = { quantize_row_iq4_nl, dade_vec_dot_iq4_nl_q8_0, DADE_TYPE_Q8_0, 1 };
    t.rows[DADE_TYPE_IQ3_S]   = { nullptr, dade_vec_dot_iq3_s_q8_K, DADE_TYPE_Q8_K, 1 };
    t.rows[DADE_TYPE_IQ2_S]   = { nullptr, dade_vec_dot_iq2_s_q8_K, DADE_TYPE_Q8_K, 1 };
    t.rows[DADE_TYPE_IQ4_XS]  = { quantize_row_iq4_xs, dade_vec_dot_iq4_xs_q8_K, DADE_TYPE_Q8_K, 1 };
    t.rows[DADE_TYPE_IQ1_M]   = { nullptr, dade_vec_dot_iq1_m_q8_K, DADE_TYPE_Q8_K, 1 };
    t.rows[DADE_TYPE_TQ1_0]   = { quantize_row_tq1_0, dade_vec_dot_tq1_0_q8_K, DADE_TYPE_Q8_K, 1 };
    t.rows[DADE_TYPE_TQ2_0]   = { quantize_row_tq2_0, dade_vec_dot_tq2_0_q8_K, DADE_TYPE_Q8_K, 1 };
    t.rows[DADE_TYPE_MXFP4]   = { quantize_row_mxfp4, dade_vec_dot_mxfp4_q8_0, DADE_TYPE_Q8_0, 1 };
    t.rows[DADE_TYPE_NVFP4]   = { quantize_row_nvfp4, dade_vec_dot_nvfp4_q8_0, DADE_TYPE_Q8_0, 1 };
    t.rows[DADE_TYPE_Q1_0]    = { quantize_row_q1_0, dade_vec_dot_q1_0_q8_0, DADE_TYPE_Q8_0, 1 };
#if DADE_HAS_TYPES_Q2_0_F8_E4M3
    t.rows[DADE_TYPE_Q2_0]    = { quantize_row_q2_0, dade_vec_dot_q2_0_q8_0, DADE_TYPE_Q8_0, 1 };
#if DADE_HAS_F8_E4M3_KERNELS
    // Needs both macros; otherwise the row stays k_none.
    t.rows[DADE_TYPE_F8_E4M3] = { quantize_row_f8_e4m3, dade_vec_dot_f8_e4m3_f32, DADE_TYPE_F32, 1 };
#endif
#endif
    return t;
}

// Built at compile time and constant, so threads can read it without locking or an initialisation
// call.
constexpr Table type_traits_cpu = make_table();

} // namespace

// The type must be from 0 to DADE_TYPE_COUNT - 1. The result points into static storage and is not
// null even for a k_none row, so callers check the function pointers inside it.
const struct dade_type_traits_cpu * dade_get_type_traits_cpu(enum dade_type type) {
    return &type_traits_cpu.rows[type];
}
