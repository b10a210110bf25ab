// BF16 weights by F32 rows through register tiles (cpu/mul-mat-bf16.h),
// AVX-512 form: panels of 32 weight rows (two registers of 16 lanes) by 12
// src1 rows, the walk and its bits those of cpu/mul-mat-bf16-walk.h. This
// file also holds the entries, which pick the form: this one where the
// processor has AVX-512 (F, BW, DQ) and the forms are not held to AVX2, the
// AVX2 one (mul-mat-bf16_avx2.cpp) where it has AVX2 and FMA.
#include "cpu/mul-mat-bf16.h"

#if defined(__x86_64__)
#    define HALDEN_BF16_TARGET __attribute__((target("avx512f,avx512bw,avx512dq")))
#    include "cpu/mul-mat-bf16-walk.h"

namespace {

struct Avx512 {
    using V                         = __m512;
    static constexpr int64_t PANEL = 32;  // weight rows of a register tile (two registers)
    static constexpr int     NT    = 12;  // src1 rows of a register tile
    static constexpr int     GROUP = 1;   // panels a group (the src1 values read once for all)

    HALDEN_BF16_TARGET static V zero() { return _mm512_setzero_ps(); }

    HALDEN_BF16_TARGET static V set1(float f) { return _mm512_set1_ps(f); }

    HALDEN_BF16_TARGET static V fmadd(V a, V b, V c) { return _mm512_fmadd_ps(a, b, c); }

    HALDEN_BF16_TARGET static V mul(V a, V b) { return _mm512_mul_ps(a, b); }

    HALDEN_BF16_TARGET static V add(V a, V b) { return _mm512_add_ps(a, b); }

    // the first `count` lanes of v to out
    HALDEN_BF16_TARGET static void store_first(float * out, int count, V v) {
        _mm512_mask_storeu_ps(out, (__mmask16) (count >= 16 ? 0xFFFF : (1u << count) - 1), v);
    }

    // The span of k bf16 values: the least nonzero and the largest magnitude
    // as 15-bit patterns (their order is that of the values).
    HALDEN_BF16_TARGET static Span span_of(const dade_bf16_t * v, int64_t k) {
        const __m512i sign  = _mm512_set1_epi16(0x7FFF);
        __m512i       least = sign, most = _mm512_setzero_si512();
        int64_t       i     = 0;
        for (; i + 32 <= k; i += 32) {
            const __m512i   m  = _mm512_and_si512(_mm512_loadu_si512((const void *) (v + i)), sign);
            const __mmask32 nz = _mm512_test_epi16_mask(m, m);
            least              = _mm512_mask_min_epu16(least, nz, least, m);
            most               = _mm512_max_epu16(most, m);
        }
        uint16_t l[32], h[32];
        _mm512_storeu_si512((void *) l, least);
        _mm512_storeu_si512((void *) h, most);
        return span_of_lanes(l, h, 32, v, i, k);
    }

    // The panel's weight rows a[0 .. rows - 1] widened residue-major: block s
    // of residue r at w[2 (r blocks + s)], one lane a row; the rows past the
    // last are zeros (their results are not stored). A block of every row is
    // widened into a small table first and each residue gathered from there,
    // so that the far-apart residue runs take whole registers.
    HALDEN_BF16_TARGET static void widen_panel(const dade_bf16_t * A, int64_t k, int64_t rows, int64_t blocks,
                                               float * w) {
        alignas(64) float block[PANEL * 32];
        const __m512i     lane = _mm512_mullo_epi32(
            _mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0), _mm512_set1_epi32(32));
        memset(block, 0, sizeof block);
        // (the masked forms: the plain ones warn under this compiler)
        const __mmask16 all = 0xFFFF;
        for (int64_t s = 0; s < blocks; ++s) {
            for (int64_t i = 0; i < rows; ++i) {
                const dade_bf16_t * from = A + i * k + 32 * s;
                const __m512i lo = _mm512_maskz_cvtepu16_epi32(all, _mm256_loadu_si256((const __m256i *) from));
                const __m512i hi =
                    _mm512_maskz_cvtepu16_epi32(all, _mm256_loadu_si256((const __m256i *) (from + 16)));
                _mm512_store_si512((void *) (block + i * 32), _mm512_maskz_slli_epi32(all, lo, 16));
                _mm512_store_si512((void *) (block + i * 32 + 16), _mm512_maskz_slli_epi32(all, hi, 16));
            }
            for (int r = 0; r < 32; ++r) {
                const __m512i at = _mm512_add_epi32(lane, _mm512_set1_epi32(r));
                float *       to = w + (r * blocks + s) * PANEL;
                _mm512_store_ps(to, _mm512_mask_i32gather_ps(_mm512_setzero_ps(), all, at, block, 4));
                _mm512_store_ps(to + 16, _mm512_mask_i32gather_ps(_mm512_setzero_ps(), all, at, block + 16 * 32, 4));
            }
        }
    }
};

enum class Form { none, avx2, avx512 };

Form processor_form() {
    static const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                               __builtin_cpu_supports("avx512dq");
    static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    if (avx512 && !dade_mul_mat_tiles_limited_to_avx2()) {
        return Form::avx512;
    }
    return avx2 ? Form::avx2 : Form::none;
}

} // namespace

bool dade_halden_bf16_tiles_take(const struct dade_tensor * node) {
    const struct dade_tensor * src0 = node->src[0];
    const struct dade_tensor * src1 = node->src[1];
    return node->op == DADE_OP_MUL_MAT && node->op_params[1] == 0 && src0 != nullptr && src1 != nullptr &&
           src0->type == DADE_TYPE_BF16 && src1->type == DADE_TYPE_F32 && node->type == DADE_TYPE_F32 &&
           src0->ne[2] == 1 && src0->ne[3] == 1 && src1->ne[2] == 1 && src1->ne[3] == 1 && src0->ne[0] >= 32 &&
           src1->ne[0] == src0->ne[0] && node->ne[0] == src0->ne[1] && node->ne[1] == src1->ne[1] &&
           src1->ne[1] >= FEWEST_ROWS && dade_is_contiguous(src0) && dade_is_contiguous(src1) &&
           dade_is_contiguous(node) && processor_form() != Form::none;
}

size_t dade_halden_bf16_tiles_work_size(const struct dade_tensor * node) {
    if (!dade_halden_bf16_tiles_take(node)) {
        return 0;
    }
    return Work(node, NT_MOST).bytes(node->src[1]->ne[1]);
}

bool dade_halden_bf16_tiles(const struct dade_compute_params * params, struct dade_tensor * dst) {
    if (params->use_ref || !dade_halden_bf16_tiles_take(dst) ||
        params->wsize < dade_halden_bf16_tiles_work_size(dst)) {
        return false;
    }
    if (processor_form() == Form::avx512) {
        bf16_tiles_walk<Avx512>(params, dst);
    } else {
        dade_halden_bf16_tiles_avx2(params, dst);
    }
    return true;
}

#else

bool dade_halden_bf16_tiles_take(const struct dade_tensor *) {
    return false;
}

size_t dade_halden_bf16_tiles_work_size(const struct dade_tensor *) {
    return 0;
}

bool dade_halden_bf16_tiles(const struct dade_compute_params *, struct dade_tensor *) {
    return false;
}

#endif
