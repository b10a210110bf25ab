// BF16 weights by F32 rows through register tiles (cpu/mul-mat-bf16.h),
// AVX2 form, for processors without AVX-512 and for the forms held to AVX2:
// panels of 16 weight rows (two registers of 8 lanes) by 6 src1 rows, whose
// 12 chains, the panel's two registers and a broadcast value fill 15 of the
// 16 registers. The walk, and with it every bit, is that of
// cpu/mul-mat-bf16-walk.h, as in the AVX-512 form.
#include "cpu/mul-mat-bf16.h"

#if defined(__x86_64__)
#    define HALDEN_BF16_TARGET __attribute__((target("avx2,fma")))
#    include "cpu/mul-mat-bf16-walk.h"

namespace {

struct Avx2 {
    using V                         = __m256;
    static constexpr int64_t PANEL = 16;  // weight rows of a register tile (two registers)
    static constexpr int     NT    = 6;   // src1 rows of a register tile
    static constexpr int     GROUP = 4;   // panels a group (the src1 values read once for all)

    static_assert(NT_MOST % NT == 0, "the work buffer's bands hold whole bands of this form");

    HALDEN_BF16_TARGET static V zero() { return _mm256_setzero_ps(); }

    HALDEN_BF16_TARGET static V set1(float f) { return _mm256_set1_ps(f); }

    HALDEN_BF16_TARGET static V fmadd(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }

    HALDEN_BF16_TARGET static V mul(V a, V b) { return _mm256_mul_ps(a, b); }

    HALDEN_BF16_TARGET static V add(V a, V b) { return _mm256_add_ps(a, b); }

    // the first `count` lanes of v to out
    HALDEN_BF16_TARGET static void store_first(float * out, int count, V v) {
        if (count >= 8) {
            _mm256_storeu_ps(out, v);
            return;
        }
        const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
        _mm256_maskstore_ps(out, _mm256_cmpgt_epi32(_mm256_set1_epi32(count), lane), v);
    }

    // The span of k bf16 values: the least nonzero and the largest magnitude
    // as 15-bit patterns (their order is that of the values; a zero takes
    // the pattern above every other for the least).
    HALDEN_BF16_TARGET static Span span_of(const dade_bf16_t * v, int64_t k) {
        const __m256i sign  = _mm256_set1_epi16(0x7FFF);
        __m256i       least = sign, most = _mm256_setzero_si256();
        int64_t       i     = 0;
        for (; i + 16 <= k; i += 16) {
            const __m256i m    = _mm256_and_si256(_mm256_loadu_si256((const __m256i *) (v + i)), sign);
            const __m256i zero = _mm256_cmpeq_epi16(m, _mm256_setzero_si256());
            least              = _mm256_min_epu16(least, _mm256_blendv_epi8(m, sign, zero));
            most               = _mm256_max_epu16(most, m);
        }
        uint16_t l[16], h[16];
        _mm256_storeu_si256((__m256i *) l, least);
        _mm256_storeu_si256((__m256i *) h, most);
        return span_of_lanes(l, h, 16, v, i, k);
    }

    // The panel's weight rows a[0 .. rows - 1] widened residue-major: block s
    // of residue r at w[2 (r blocks + s)], one lane a row; the rows past the
    // last are zeros (their results are not stored). A block of every row is
    // widened into a small table first and each residue gathered from there.
    HALDEN_BF16_TARGET static void widen_panel(const dade_bf16_t * A, int64_t k, int64_t rows, int64_t blocks,
                                               float * w) {
        alignas(64) float block[PANEL * 32];
        const __m256i     lane = _mm256_setr_epi32(0, 32, 64, 96, 128, 160, 192, 224);
        memset(block, 0, sizeof block);
        for (int64_t s = 0; s < blocks; ++s) {
            for (int64_t i = 0; i < rows; ++i) {
                const dade_bf16_t * from = A + i * k + 32 * s;
                for (int q = 0; q < 4; ++q) {
                    const __m256i h = _mm256_cvtepu16_epi32(_mm_loadu_si128((const __m128i *) (from + 8 * q)));
                    _mm256_store_si256((__m256i *) (block + i * 32 + 8 * q), _mm256_slli_epi32(h, 16));
                }
            }
            for (int r = 0; r < 32; ++r) {
                float * to = w + (r * blocks + s) * PANEL;
                _mm256_store_ps(to, _mm256_i32gather_ps(block + r, lane, 4));
                _mm256_store_ps(to + 8, _mm256_i32gather_ps(block + 8 * 32 + r, lane, 4));
            }
        }
    }
};

} // namespace

void dade_halden_bf16_tiles_avx2(const struct dade_compute_params * params, struct dade_tensor * dst) {
    bf16_tiles_walk<Avx2>(params, dst);
}

#endif
