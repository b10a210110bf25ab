// Shared pieces of the tests of the second group of operator kernels: their
// entries in the harness's kernel table and small comparison helpers.
#pragma once

#include "kernel_harness.h"

#include "dade-cpu/matmul.h"
#include "dade-cpu/quants.h"
#include "dade-cpu/ops-misc.h"
#include "dade-ops-basic.h"
#include "dade-ops-model.h"
#include "dade-quantize.h"

#include <cmath>
#include <string>
#include <vector>

namespace k2 {

// The kernels of this group, in the harness's table.
inline bool register_kernels() {
    kh::set_kernel(DADE_OP_ARANGE, dade_compute_forward_arange);
    kh::set_kernel(DADE_OP_TIMESTEP_EMBEDDING, dade_compute_forward_timestep_embedding);
    kh::set_kernel(DADE_OP_ARGSORT, dade_compute_forward_argsort);
    kh::set_kernel(DADE_OP_TOP_K, dade_compute_forward_top_k);
    kh::set_kernel(DADE_OP_SUM, dade_compute_forward_sum);
    kh::set_kernel(DADE_OP_SUM_ROWS, dade_compute_forward_sum_rows);
    kh::set_kernel(DADE_OP_CUMSUM, dade_compute_forward_cumsum);
    kh::set_kernel(DADE_OP_MEAN, dade_compute_forward_mean);
    kh::set_kernel(DADE_OP_ARGMAX, dade_compute_forward_argmax);
    kh::set_kernel(DADE_OP_COUNT_EQUAL, dade_compute_forward_count_equal);
    kh::set_kernel(DADE_OP_REPEAT, dade_compute_forward_repeat);
    kh::set_kernel(DADE_OP_REPEAT_BACK, dade_compute_forward_repeat_back);
    kh::set_kernel(DADE_OP_CONCAT, dade_compute_forward_concat);
    kh::set_kernel(DADE_OP_SET, dade_compute_forward_set);
    kh::set_kernel(DADE_OP_FILL, dade_compute_forward_fill);
    kh::set_kernel(DADE_OP_TRI, dade_compute_forward_tri);
    kh::set_kernel(DADE_OP_DIAG, dade_compute_forward_diag);
#if DADE_HAS_OP_SLEEP
    kh::set_kernel(DADE_OP_SLEEP, dade_compute_forward_sleep);
#endif
    kh::set_kernel(DADE_OP_MAP_CUSTOM1, dade_compute_forward_map_custom1);
    kh::set_kernel(DADE_OP_MAP_CUSTOM2, dade_compute_forward_map_custom2);
    kh::set_kernel(DADE_OP_MAP_CUSTOM3, dade_compute_forward_map_custom3);
    kh::set_kernel(DADE_OP_CUSTOM, dade_compute_forward_custom);
#if DADE_HAS_INDEXER_OPS
    kh::set_kernel(DADE_OP_DSV4_HC_COMB, dade_compute_forward_dsv4_hc_comb);
    kh::set_kernel(DADE_OP_DSV4_HC_PRE, dade_compute_forward_dsv4_hc_pre);
    kh::set_kernel(DADE_OP_DSV4_HC_POST, dade_compute_forward_dsv4_hc_post);
    kh::set_kernel(DADE_OP_LIGHTNING_INDEXER, dade_compute_forward_lightning_indexer);
    kh::set_kernel(DADE_OP_TOP_K_MASK, dade_compute_forward_top_k_mask);
#endif
    kh::set_kernel(DADE_OP_WIN_PART, dade_compute_forward_win_part);
    kh::set_kernel(DADE_OP_WIN_UNPART, dade_compute_forward_win_unpart);
    kh::set_kernel(DADE_OP_GET_REL_POS, dade_compute_forward_get_rel_pos);
    kh::set_kernel(DADE_OP_ADD_REL_POS, dade_compute_forward_add_rel_pos);
    kh::set_kernel(DADE_OP_OUT_PROD, dade_compute_forward_out_prod);
    // the product kernel sends a MUL_MAT hinted as a Hadamard rotation to the
    // transform, as the executor does (and serves the plain products of tests
    // that share the process's table)
    kh::set_kernel(DADE_OP_MUL_MAT, dade_compute_forward_mul_mat);
    return true;
}

// Extents of a test case.
struct shape {
    int64_t ne[4];
};

inline std::string str(const shape & s) {
    return kh::extents(s.ne);
}

// Layouts a source is given in.
enum class layout { contiguous, padded, transposed };

inline const char * str(layout l) {
    switch (l) {
        case layout::contiguous: return "contiguous";
        case layout::padded:     return "padded rows";
        default:                 return "transposed";
    }
}

inline struct dade_tensor * make(struct dade_context * ctx, enum dade_type type, const shape & s, layout l) {
    switch (l) {
        case layout::contiguous: return dade_new_tensor_4d(ctx, type, s.ne[0], s.ne[1], s.ne[2], s.ne[3]);
        case layout::padded:     return kh::padded(ctx, type, s.ne[0], s.ne[1], s.ne[2], s.ne[3]);
        default:                 return kh::transposed(ctx, type, s.ne[0], s.ne[1], s.ne[2], s.ne[3]);
    }
}

inline int32_t get_i32(const struct dade_tensor * t, int64_t i0, int64_t i1 = 0, int64_t i2 = 0, int64_t i3 = 0) {
    int32_t v;
    memcpy(&v, kh::elem_ptr(t, i0, i1, i2, i3), 4);
    return v;
}

inline void set_i32(struct dade_tensor * t, int32_t v, int64_t i0, int64_t i1 = 0, int64_t i2 = 0, int64_t i3 = 0) {
    memcpy(kh::elem_ptr(t, i0, i1, i2, i3), &v, 4);
}

inline uint16_t get_u16(const struct dade_tensor * t, int64_t i0, int64_t i1 = 0, int64_t i2 = 0, int64_t i3 = 0) {
    uint16_t v;
    memcpy(&v, kh::elem_ptr(t, i0, i1, i2, i3), 2);
    return v;
}

// The row of a tensor that starts at (0, i1, i2, i3) as f32 (the type's own
// conversion for the other types).
inline std::vector<float> row_f32(const struct dade_tensor * t, int64_t i1, int64_t i2, int64_t i3) {
    std::vector<float> out(t->ne[0]);
    const char *       p = kh::elem_ptr(t, 0, i1, i2, i3);
    if (t->type == DADE_TYPE_F32) {
        memcpy(out.data(), p, out.size() * 4);
    } else {
        dade_get_type_traits(t->type)->to_float(p, out.data(), t->ne[0]);
    }
    return out;
}

// Fills a tensor of a block type (or f8_e4m3) row by row from uniform f32
// values in [-1, 1), rounded by the type's own quantiser.
inline void quantise_rows(struct dade_tensor * t, uint32_t seed) {
    std::mt19937                          rng(seed);
    test_util::uniform_float u(-1.0f, 1.0f);
    std::vector<float>                    src(t->ne[0]);
    for (int64_t i3 = 0; i3 < t->ne[3]; ++i3)
        for (int64_t i2 = 0; i2 < t->ne[2]; ++i2)
            for (int64_t i1 = 0; i1 < t->ne[1]; ++i1) {
                for (float & v : src) {
                    v = u(rng);
                }
                char * p = kh::elem_ptr(t, 0, i1, i2, i3);
                if (dade_type_is_f8_e4m3(t->type)) {
                    for (int64_t i = 0; i < t->ne[0]; ++i) {
                        ((uint8_t *) p)[i] = dade_ops_f32_to_f8_e4m3(src[i]);
                    }
                } else {
                    dade_quantize_chunk(t->type, src.data(), p, 0, 1, t->ne[0], nullptr);
                }
            }
}

// |got - want| within abs + rel*|want|; equal infinities and both-NaN pass.
inline bool near(double got, double want, double abs_tol, double rel_tol = 0.0) {
    if (std::isnan(want)) {
        return std::isnan(got);
    }
    if (std::isinf(want)) {
        return got == want;
    }
    return std::fabs(got - want) <= abs_tol + rel_tol * std::fabs(want);
}

// Floats per f32 bits, for exact comparisons that also compare NaN bits.
inline bool same_bits(float a, float b) {
    return kh::bits(a) == kh::bits(b);
}

// The vector forms of the operators that follow the quantisers' limit:
// the one the processor picks (AVX-512 where it has it), the AVX2 form,
// the portable loop.
enum class form { picked, avx2, portable };

inline const char * str(form f) {
    return f == form::picked ? "picked" : f == form::avx2 ? "avx2" : "portable";
}

// Holds the operators to one form while in scope.
struct form_scope {
    explicit form_scope(form f) {
        dade_cpu_quants_limit_to_avx2(f == form::avx2);
        dade_ops_force_portable(f == form::portable);
    }
    ~form_scope() {
        dade_cpu_quants_limit_to_avx2(false);
        dade_ops_force_portable(false);
    }
};

} // namespace k2
