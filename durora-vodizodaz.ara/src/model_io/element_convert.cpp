// Element conversions at load. The 8-bit float decoders have a portable
// backward loop (the reference, and the form for overlapping ranges) and an
// AVX2 form picked at run time. The AVX2 E4M3 form rebuilds the half
// directly: a normal E4M3 value is its exponent and mantissa bits moved into
// the half's fields with the exponent bias raised by 8; the seven subnormal
// magnitudes are normal halves whose low byte is zero, looked up by a byte
// shuffle.
#include "model_io/element_convert.h"

#include "core/log.h"

#include <string.h>

#include <stdexcept>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#  include <immintrin.h>
#  define DV_CONVERT_X86 1
#else
#  define DV_CONVERT_X86 0
#endif

uint16_t f8_e4m3_to_f16(uint8_t x) {
    uint32_t bits;
    if (x == 0xFF) {
        bits = 0xFFC00000u;
    } else if (x == 0x7F) {
        bits = 0x7FC00000u;
    } else {
        const uint32_t s = (uint32_t) (x >> 7) << 31;
        const uint32_t e = (x >> 3) & 0xF;
        const uint32_t m = x & 0x7;
        if (e != 0) {
            bits = s | ((e + 120) << 23) | (m << 20);
        } else if (m != 0) {
            // m * 2^-9, normalised: the leading one of m sets the exponent
            const uint32_t lead = m >= 4 ? 2 : (m >= 2 ? 1 : 0);
            const uint32_t frac = m - (1u << lead);
            bits = s | ((127 - 9 + lead) << 23) | (frac << (23 - lead));
        } else {
            bits = s;
        }
    }
    float f;
    memcpy(&f, &bits, sizeof(f));
    return dade_fp32_to_fp16(f);
}

uint16_t f8_e5m2_to_f16(uint8_t x) {
    return (uint16_t) ((uint16_t) x << 8);
}

namespace {

// Whether [src, src + n) and [dst, dst + 2n) share any byte.
bool ranges_overlap(const uint8_t * src, const uint16_t * dst, int64_t n) {
    const uintptr_t s = (uintptr_t) src;
    const uintptr_t d = (uintptr_t) dst;
    return s < d + 2 * (uintptr_t) n && d < s + (uintptr_t) n;
}

#if DV_CONVERT_X86
bool cpu_has_avx2() {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
}

// Both forms walk 16-element blocks from the last to the first and load a
// block before storing it: the output of block i starts at byte 2i of the
// destination, never before its input, so dst == src is safe.
__attribute__((target("avx2"))) void e4m3_to_f16_avx2(const uint8_t * src, uint16_t * dst, int64_t n) {
    const __m256i sub_table = _mm256_setr_epi8(0x00, 0x18, 0x1C, 0x1E, 0x20, 0x21, 0x22, 0x23, 0, 0, 0, 0, 0, 0, 0,
                                               0, 0x00, 0x18, 0x1C, 0x1E, 0x20, 0x21, 0x22, 0x23, 0, 0, 0, 0, 0, 0,
                                               0, 0);
    const __m256i low7   = _mm256_set1_epi16(0x7F);
    const __m256i sign   = _mm256_set1_epi16(0x80);
    const __m256i bias   = _mm256_set1_epi16(0x2000);
    const __m256i seven  = _mm256_set1_epi16(7);
    const __m256i nan_in = _mm256_set1_epi16(0x7F);
    const __m256i nan_f  = _mm256_set1_epi16(0x7E00);
    int64_t       i      = n & ~(int64_t) 15;
    for (int64_t k = n - 1; k >= i; --k) {
        dst[k] = f8_e4m3_to_f16(src[k]);
    }
    while (i > 0) {
        i -= 16;
        const __m256i x   = _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i *) (src + i)));
        const __m256i em  = _mm256_and_si256(x, low7);
        const __m256i nrm = _mm256_add_epi16(_mm256_slli_epi16(em, 7), bias);
        const __m256i sub = _mm256_slli_epi16(_mm256_shuffle_epi8(sub_table, em), 8);
        __m256i       v   = _mm256_blendv_epi8(sub, nrm, _mm256_cmpgt_epi16(em, seven));
        v                 = _mm256_blendv_epi8(v, nan_f, _mm256_cmpeq_epi16(em, nan_in));
        v                 = _mm256_or_si256(v, _mm256_slli_epi16(_mm256_and_si256(x, sign), 8));
        _mm256_storeu_si256((__m256i *) (dst + i), v);
    }
}

__attribute__((target("avx2"))) void e5m2_to_f16_avx2(const uint8_t * src, uint16_t * dst, int64_t n) {
    int64_t i = n & ~(int64_t) 15;
    for (int64_t k = n - 1; k >= i; --k) {
        dst[k] = f8_e5m2_to_f16(src[k]);
    }
    while (i > 0) {
        i -= 16;
        const __m256i x = _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i *) (src + i)));
        _mm256_storeu_si256((__m256i *) (dst + i), _mm256_slli_epi16(x, 8));
    }
}
#endif

// The vector forms need either disjoint ranges or the exact in-place case.
bool vector_form_safe(const uint8_t * src, const uint16_t * dst, int64_t n) {
    return (const void *) src == (const void *) dst || !ranges_overlap(src, dst, n);
}

} // namespace

void f8_e4m3_to_f16_vec(const uint8_t * src, uint16_t * dst, int64_t n) {
    if (n <= 0) {
        return;
    }
#if DV_CONVERT_X86
    if (cpu_has_avx2() && vector_form_safe(src, dst, n)) {
        e4m3_to_f16_avx2(src, dst, n);
        return;
    }
#endif
    for (int64_t i = n - 1; i >= 0; --i) {
        dst[i] = f8_e4m3_to_f16(src[i]);
    }
}

void f8_e5m2_to_f16_vec(const uint8_t * src, uint16_t * dst, int64_t n) {
    if (n <= 0) {
        return;
    }
#if DV_CONVERT_X86
    if (cpu_has_avx2() && vector_form_safe(src, dst, n)) {
        e5m2_to_f16_avx2(src, dst, n);
        return;
    }
#endif
    for (int64_t i = n - 1; i >= 0; --i) {
        dst[i] = f8_e5m2_to_f16(src[i]);
    }
}

void f64_to_f32_vec(const double * src, float * dst, int64_t n) {
    // forward, one element read before it is written: in place is safe
    for (int64_t i = 0; i < n; ++i) {
        dst[i] = (float) src[i];
    }
}

void i64_to_i32_vec(const int64_t * src, int32_t * dst, int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
        dst[i] = (int32_t) (uint32_t) (uint64_t) src[i];
    }
}

bool convert_tensor_can_read(enum dade_type type) {
    if (type == DADE_TYPE_F32) {
        return true;
    }
    if ((int) type < 0 || (int) type >= DADE_TYPE_COUNT || dade_get_type_traits(type)->to_float == nullptr) {
        return false;
    }
    // the grid i-quants have decoders in the type table, but this build has
    // no codebooks: their decoders end the process
    switch (type) {
        case DADE_TYPE_IQ2_XXS:
        case DADE_TYPE_IQ2_XS:
        case DADE_TYPE_IQ2_S:
        case DADE_TYPE_IQ3_XXS:
        case DADE_TYPE_IQ3_S:
        case DADE_TYPE_IQ1_S:
        case DADE_TYPE_IQ1_M:
            return false;
        default:
            return true;
    }
}

bool convert_tensor_can_write(enum dade_type type) {
    // the types the tensor library's chunk quantiser writes in this build
    switch (type) {
        case DADE_TYPE_F32:
        case DADE_TYPE_F16:
        case DADE_TYPE_BF16:
        case DADE_TYPE_Q4_0:
        case DADE_TYPE_Q4_1:
        case DADE_TYPE_Q5_0:
        case DADE_TYPE_Q5_1:
        case DADE_TYPE_Q8_0:
        case DADE_TYPE_MXFP4:
        case DADE_TYPE_NVFP4:
        case DADE_TYPE_Q1_0:
        case DADE_TYPE_Q2_0:
        case DADE_TYPE_Q2_K:
        case DADE_TYPE_Q3_K:
        case DADE_TYPE_Q4_K:
        case DADE_TYPE_Q5_K:
        case DADE_TYPE_Q6_K:
        case DADE_TYPE_TQ1_0:
        case DADE_TYPE_TQ2_0:
        case DADE_TYPE_IQ4_NL:
        case DADE_TYPE_IQ4_XS:
            return true;
        default:
            return false;
    }
}

namespace {

size_t row_bytes(enum dade_type type, int64_t n_per_row) {
    return (size_t) n_per_row * dade_type_size(type) / (size_t) dade_blck_size(type);
}

void check_rows(enum dade_type type, int64_t nrows, int64_t n_per_row) {
    const int64_t blck = dade_blck_size(type);
    if (nrows < 0 || n_per_row < 0 || blck <= 0 || n_per_row % blck != 0) {
        throw std::runtime_error(dv_format("cannot convert %lld rows of %lld elements of type %s: rows must fill "
                                           "whole blocks of %lld",
                                           (long long) nrows, (long long) n_per_row, dade_type_name(type),
                                           (long long) blck));
    }
}

} // namespace

void convert_tensor(const void * src, enum dade_type src_type, void * dst, enum dade_type dst_type, int64_t nrows,
                    int64_t n_per_row, std::vector<float> importance_weights) {
    if (src_type == dst_type) {
        if ((int) src_type < 0 || (int) src_type >= DADE_TYPE_COUNT || dade_type_size(src_type) == 0) {
            throw std::runtime_error(dv_format("cannot copy tensor data of unknown type %d", (int) src_type));
        }
        check_rows(src_type, nrows, n_per_row);
        memcpy(dst, src, (size_t) nrows * row_bytes(src_type, n_per_row));
        return;
    }
    // every refusal comes before anything is written
    if (!convert_tensor_can_read(src_type)) {
        throw std::runtime_error(dv_format("type %s unsupported for integer quantization: no dequantization available",
                                           dade_type_name(src_type)));
    }
    if (!convert_tensor_can_write(dst_type)) {
        throw std::runtime_error(
            dv_format("type %s unsupported as a conversion target: no quantization available", dade_type_name(dst_type)));
    }
    check_rows(src_type, nrows, n_per_row);
    check_rows(dst_type, nrows, n_per_row);
    const int64_t count = nrows * n_per_row;
    if (count == 0) {
        return;
    }
    importance_weights.resize((size_t) n_per_row, 1.0f);

    if (src_type == DADE_TYPE_F32) {
        if (dst_type == DADE_TYPE_F16) {
            dade_fp32_to_fp16_row((const float *) src, (dade_fp16_t *) dst, count);
        } else {
            dade_quantize_chunk(dst_type, (const float *) src, dst, 0, nrows, n_per_row, importance_weights.data());
        }
        return;
    }
    if (dst_type == DADE_TYPE_F32) {
        if (src_type == DADE_TYPE_F16) {
            dade_fp16_to_fp32_row((const dade_fp16_t *) src, (float *) dst, count);
        } else {
            dade_get_type_traits(src_type)->to_float(src, (float *) dst, count);
        }
        return;
    }
    const dade_to_float_t to_float = dade_get_type_traits(src_type)->to_float;
    const size_t          src_row  = row_bytes(src_type, n_per_row);
    const size_t          dst_row  = row_bytes(dst_type, n_per_row);
    std::vector<float>    row((size_t) n_per_row, 0.0f);
    for (int64_t r = 0; r < nrows; ++r) {
        to_float((const uint8_t *) src + (size_t) r * src_row, row.data(), n_per_row);
        void * out = (uint8_t *) dst + (size_t) r * dst_row;
        if (dst_type == DADE_TYPE_F16) {
            dade_fp32_to_fp16_row(row.data(), (dade_fp16_t *) out, n_per_row);
        } else {
            dade_quantize_chunk(dst_type, row.data(), out, 0, 1, n_per_row, importance_weights.data());
        }
    }
}
