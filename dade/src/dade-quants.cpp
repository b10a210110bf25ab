// Quantisation entry points and row validation.
#include "dade-quantize.h"
#include "dade-quants.h"

#include <math.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>

namespace {

// Directs a chunk of float rows to the quantiser for its type, and checks stored rows for values
// that would decode to infinity or NaN. Both entry points first reject ids without blocks and deal
// with the grid i-quant types before their switch. They differ in how they fail:
// dade_quantize_chunk calls dade_abort, while dade_validate_row_data prints to stderr and returns
// false. No state is kept between calls.
#define DADE_CHUNK_CHECK(cond, text)                                              \
    do {                                                                          \
        if (!(cond)) dade_abort(__FILE__, __LINE__, "DADE_ASSERT(%s) failed", text); \
    } while (0)

// Ids outside the table have no blocks either (dade_blck_size answers 0).
bool type_is_valid(enum dade_type type) {
    // Callers test this before using the block or type size as a divisor.
    return dade_blck_size(type) != 0;
}

} // namespace

// ---------------------------------------------------------------------------
// Quantisation entry points
// ---------------------------------------------------------------------------

bool dade_quantize_requires_imatrix(enum dade_type type) {
    // For these three types dade_quantize_chunk insists on an imatrix. For others it hands a null
    // pointer on, and quantisers such as quantize_q4_0 then take their plain path.
    return type == DADE_TYPE_IQ2_XXS || type == DADE_TYPE_IQ2_XS || type == DADE_TYPE_IQ1_S;
}

void dade_quantize_init(enum dade_type type) {
    // Only the grid i-quant types need search tables, and this build cannot
    // quantise them (their quantisers refuse); every other type needs none.
    (void) type;
}

void dade_quantize_free(void) {
    // No search tables are ever built.
}

// src and dst are the bases of the whole data, not of the chunk; start counts values from there.
// Separate row ranges can therefore be written into one buffer by separate calls. Returns the
// bytes written for this chunk.
size_t dade_quantize_chunk(enum dade_type type, const float * src, void * dst, int64_t start, int64_t nrows,
                           int64_t n_per_row, const float * imatrix) {
    if (!type_is_valid(type)) {
        dade_abort(__FILE__, __LINE__, "dade_quantize_chunk: invalid type %d", (int) type);
    }
    if (dade_quantize_requires_imatrix(type)) {
        DADE_CHUNK_CHECK(imatrix != NULL, "imatrix != NULL");
    }
    // Checked before n_per_row serves as a divisor in the row check and in start_row.
    DADE_CHUNK_CHECK(n_per_row > 0, "n_per_row > 0");
    // The text holds a percent sign, which is harmless because the macro passes it as the argument
    // of %s and not as part of the format.
    DADE_CHUNK_CHECK(start % dade_blck_size(type) == 0, "start % type_traits[type].blck_size == 0");
    DADE_CHUNK_CHECK(start % n_per_row == 0, "start % n_per_row == 0");

    if (dade_quants_type_is_grid_iquant(type)) {
        dade_quants_grid_unsupported("dade_quantize_chunk", type);
    }
    // a float type the build only reads (a converter to f32, none back)
    const struct dade_type_traits * traits = dade_get_type_traits(type);
    // Without this test such a type would fall to the default case and be stopped by the size
    // check, whose message does not name the type.
    if (!traits->is_quantized && traits->to_float != NULL && traits->from_float_ref == NULL) {
        dade_abort(__FILE__, __LINE__, "dade_quantize_chunk: type %s has no quantiser in this build",
                   dade_type_name(type));
    }
    dade_quantize_init(type);

    const int64_t start_row = start / n_per_row;
    const size_t  row_size  = dade_row_size(type, n_per_row);
    const int64_t n         = nrows * n_per_row;
    // The output offset is counted in rows because packed values have no byte address of their
    // own. With n_per_row = 64 and start = 128 the chunk begins at row 2; if a row takes 36 bytes,
    // writing starts at byte 72.
    void *        qdst      = (char *) dst + (size_t) start_row * row_size;
    const float * qsrc      = src + start;

    size_t result = 0;
    switch (type) {
        case DADE_TYPE_F32:
            // The unpacked types index dst by value, so start applies directly.
            memcpy((float *) dst + start, qsrc, (size_t) n * sizeof(float));
            result = (size_t) n * sizeof(float);
            break;
        case DADE_TYPE_F16:
            dade_fp32_to_fp16_row(qsrc, (dade_fp16_t *) dst + start, n);
            result = (size_t) n * sizeof(dade_fp16_t);
            break;
        case DADE_TYPE_BF16:
            dade_fp32_to_bf16_row_ref(qsrc, (dade_bf16_t *) dst + start, n);
            result = (size_t) n * sizeof(dade_bf16_t);
            break;
        case DADE_TYPE_Q4_0:    result = quantize_q4_0(qsrc, qdst, nrows, n_per_row, imatrix); break;
        case DADE_TYPE_Q4_1:    result = quantize_q4_1(qsrc, qdst, nrows, n_per_row, imatrix); break;
        case DADE_TYPE_Q5_0:    result = quantize_q5_0(qsrc, qdst, nrows, n_per_row, imatrix); break;
        case DADE_TYPE_Q5_1:    result = quantize_q5_1(qsrc, qdst, nrows, n_per_row, imatrix); break;
        case DADE_TYPE_Q8_0:    result = quantize_q8_0(qsrc, qdst, nrows, n_per_row, imatrix); break;
        case DADE_TYPE_MXFP4:   result = quantize_mxfp4(qsrc, qdst, nrows, n_per_row, imatrix); break;
        case DADE_TYPE_NVFP4:   result = quantize_nvfp4(qsrc, qdst, nrows, n_per_row, imatrix); break;
        case DADE_TYPE_Q1_0:    result = quantize_q1_0(qsrc, qdst, nrows, n_per_row, imatrix); break;
#if DADE_HAS_TYPES_Q2_0_F8_E4M3
        case DADE_TYPE_Q2_0:    result = quantize_q2_0(qsrc, qdst, nrows, n_per_row, imatrix); break;
#if DADE_HAS_F8_E4M3_KERNELS
        case DADE_TYPE_F8_E4M3: result = quantize_f8_e4m3(qsrc, qdst, nrows, n_per_row, imatrix); break;
#endif
#endif
        case DADE_TYPE_Q2_K:    result = quantize_q2_K(qsrc, qdst, nrows, n_per_row, imatrix); break;
        case DADE_TYPE_Q3_K:    result = quantize_q3_K(qsrc, qdst, nrows, n_per_row, imatrix); break;
        case DADE_TYPE_Q4_K:    result = quantize_q4_K(qsrc, qdst, nrows, n_per_row, imatrix); break;
        case DADE_TYPE_Q5_K:    result = quantize_q5_K(qsrc, qdst, nrows, n_per_row, imatrix); break;
        case DADE_TYPE_Q6_K:    result = quantize_q6_K(qsrc, qdst, nrows, n_per_row, imatrix); break;
        case DADE_TYPE_TQ1_0:   result = quantize_tq1_0(qsrc, qdst, nrows, n_per_row, imatrix); break;
        case DADE_TYPE_TQ2_0:   result = quantize_tq2_0(qsrc, qdst, nrows, n_per_row, imatrix); break;
        case DADE_TYPE_IQ4_NL:  result = quantize_iq4_nl(qsrc, qdst, nrows, n_per_row, imatrix); break;
        case DADE_TYPE_IQ4_XS:  result = quantize_iq4_xs(qsrc, qdst, nrows, n_per_row, imatrix); break;
        default:
            // q8_1, q8_K, the integer types and f64 have no quantiser: the
            // size check below refuses them.
            result = 0;
            break;
    }
    // Compares what the quantiser reports with the size expected from the type table, after the
    // data has been written. A quantiser and a table entry that disagree about the block layout
    // are stopped here. For nrows = 0 both sides are 0.
    DADE_CHUNK_CHECK(result == (size_t) nrows * row_size, "result == nrows * row_size");
    return result;
}

// ---------------------------------------------------------------------------
// Row validation
// ---------------------------------------------------------------------------

namespace {

// The helpers print this fixed name, so messages carry the public function's name wherever they
// arise.
const char * const VFN = "dade_validate_row_data";

// Assembles the value from bytes, which fixes little-endian order and allows unaligned row data.
inline uint16_t load_u16(const uint8_t * p) {
    return (uint16_t) (p[0] | (p[1] << 8));
}

// Infinity has all exponent bits set and a zero fraction; the mask drops the sign, so 0xFC00
// matches as well.
inline bool fp16_is_inf(uint16_t h) {
    return (h & 0x7FFF) == 0x7C00;
}

// A nonzero fraction under a full exponent is NaN, as in 0x7E00.
inline bool fp16_is_nan(uint16_t h) {
    return (h & 0x7C00) == 0x7C00 && (h & 0x03FF) != 0;
}

// Checks the binary16 fields at the given offsets of each block, in order.
bool validate_fp16_fields(const uint8_t * data, size_t nb, size_t block_size, const size_t * offsets,
                          int noffsets) {
    // Stops at the first bad field, so the message names the lowest failing block. With no blocks
    // the result is true.
    for (size_t i = 0; i < nb; ++i) {
        const uint8_t * b = data + i * block_size;
        for (int f = 0; f < noffsets; ++f) {
            const uint16_t h = load_u16(b + offsets[f]);
            if (fp16_is_inf(h)) {
                fprintf(stderr, "%s: found inf value at block %zu\n", VFN, i);
                return false;
            }
            if (fp16_is_nan(h)) {
                fprintf(stderr, "%s: found nan value at block %zu\n", VFN, i);
                return false;
            }
        }
    }
    return true;
}

bool validate_one_fp16(const uint8_t * data, size_t nb, size_t block_size, size_t offset) {
    return validate_fp16_fields(data, nb, block_size, &offset, 1);
}

// A value is kvalues_fp4[code] x 2^(e - 128). Below e = 253 every code stays
// below 2^128; at 253 magnitudes of 8 and above overflow, at 254 those of 4
// and above. Gives the first code of the block that overflows, or -1.
int mxfp4_overflowing_code(const uint8_t * block) {
    // The exponent is the first byte of the block and the codes follow from byte 1.
    const int e = block[0];
    if (e < 253) {
        return -1;
    }
    // Gives 8 for e = 253 and 4 for e = 254: 8 * 2^125 is already 2^128, one step past the finite
    // range, while 6 * 2^125 still fits.
    const int limit = 1 << (256 - e); // magnitudes at or above it overflow
    for (int j = 0; j < QK_MXFP4 / 2; ++j) {
        const int lo = block[1 + j] & 0x0F;
        const int hi = block[1 + j] >> 4;
        if (abs(kvalues_fp4[lo]) >= limit) {
            return lo;
        }
        if (abs(kvalues_fp4[hi]) >= limit) {
            return hi;
        }
    }
    return -1;
}

} // namespace

// Checks run from the type to the size to the contents, and the first failure ends the call. An
// empty row of a supported type passes, apart from q8_1.
bool dade_validate_row_data(enum dade_type type, const void * data, size_t nbytes) {
    if (!type_is_valid(type)) {
        fprintf(stderr, "%s: invalid type %d\n", VFN, (int) type);
        return false;
    }
    const size_t type_size = dade_type_size(type);
    // A remainder means a truncated block, and the loops below step in whole blocks.
    if (nbytes % type_size != 0) {
        fprintf(stderr, "%s: invalid size %zu for type %s (type size = %zu)\n", VFN, nbytes, dade_type_name(type),
                type_size);
        return false;
    }
    const size_t    nb = nbytes / type_size;
    const uint8_t * p  = (const uint8_t *) data;

    if (dade_quants_type_is_grid_iquant(type)) {
        fprintf(stderr, "%s: type %s is not supported: this build has no codebook for the grid i-quant types\n", VFN,
                dade_type_name(type));
        return false;
    }

    switch (type) {
        case DADE_TYPE_F32: {
            for (size_t i = 0; i < nb; ++i) {
                float v;
                // Copied with memcpy because data may be unaligned for a float. One value is one
                // block here, so the index in the message is a value index.
                memcpy(&v, p + 4 * i, 4);
                if (isinf(v)) {
                    fprintf(stderr, "%s: found inf value at block %zu\n", VFN, i);
                    return false;
                }
                if (isnan(v)) {
                    fprintf(stderr, "%s: found nan value at block %zu\n", VFN, i);
                    return false;
                }
            }
            return true;
        }
        case DADE_TYPE_F64: {
            for (size_t i = 0; i < nb; ++i) {
                double v;
                memcpy(&v, p + 8 * i, 8);
                if (isinf(v)) {
                    fprintf(stderr, "%s: found inf value at block %zu\n", VFN, i);
                    return false;
                }
                if (isnan(v)) {
                    fprintf(stderr, "%s: found nan value at block %zu\n", VFN, i);
                    return false;
                }
            }
            return true;
        }
        case DADE_TYPE_F16:
            return validate_one_fp16(p, nb, 2, 0);
        case DADE_TYPE_BF16: {
            int nans = 0;
            int infs = 0;
            for (size_t i = 0; i < nb; ++i) {
                // With the sign masked off, 0x7F80 is infinity and anything above it is NaN;
                // 0xFFC1 becomes 0x7FC1 and counts as NaN. The whole row is counted before
                // reporting, and NaNs take precedence over infinities.
                const uint16_t v = load_u16(p + 2 * i) & 0x7FFF;
                nans += v > 0x7F80;
                infs += v == 0x7F80;
            }
            if (nans) {
                fprintf(stderr, "%s: found %d NaNs in row of %zu BF16 values\n", VFN, nans, nb);
                return false;
            }
            if (infs) {
                fprintf(stderr, "%s: found %d infinities in row of %zu BF16 values\n", VFN, infs, nb);
                return false;
            }
            return true;
        }
        case DADE_TYPE_Q4_0:
        case DADE_TYPE_Q5_0:
        case DADE_TYPE_Q8_0:
        case DADE_TYPE_Q1_0:
#if DADE_HAS_TYPES_Q2_0_F8_E4M3
        case DADE_TYPE_Q2_0:
#endif
        case DADE_TYPE_IQ4_NL:
        case DADE_TYPE_IQ4_XS:
            // Only the scale at the start of each block is tested, since the packed codes are
            // plain integers with no infinity or NaN pattern.
            return validate_one_fp16(p, nb, type_size, 0);
        case DADE_TYPE_Q4_1:
        case DADE_TYPE_Q5_1:
        case DADE_TYPE_Q4_K:
        case DADE_TYPE_Q5_K: {
            // These blocks open with two binary16 fields, at bytes 0 and 2, and both must be
            // finite.
            static const size_t offs[2] = { 0, 2 };
            return validate_fp16_fields(p, nb, type_size, offs, 2);
        }
        case DADE_TYPE_Q2_K: {
            // The scale fields are located with offsetof, so the check follows the struct if its
            // layout changes.
            static const size_t offs[2] = { offsetof(block_q2_K, d), offsetof(block_q2_K, dmin) };
            return validate_fp16_fields(p, nb, type_size, offs, 2);
        }
        case DADE_TYPE_Q3_K:
            return validate_one_fp16(p, nb, type_size, offsetof(block_q3_K, d));
        case DADE_TYPE_Q6_K:
            return validate_one_fp16(p, nb, type_size, offsetof(block_q6_K, d));
        case DADE_TYPE_TQ1_0:
            return validate_one_fp16(p, nb, type_size, offsetof(block_tq1_0, d));
        case DADE_TYPE_TQ2_0:
            return validate_one_fp16(p, nb, type_size, offsetof(block_tq2_0, d));
        case DADE_TYPE_Q8_K: {
            for (size_t i = 0; i < nb; ++i) {
                float d;
                // This type keeps a 32-bit float scale at the start of the block, so the binary16
                // helpers do not apply.
                memcpy(&d, p + i * type_size, 4);
                if (isinf(d)) {
                    fprintf(stderr, "%s: found inf value at block %zu\n", VFN, i);
                    return false;
                }
                if (isnan(d)) {
                    fprintf(stderr, "%s: found nan value at block %zu\n", VFN, i);
                    return false;
                }
            }
            return true;
        }
        case DADE_TYPE_MXFP4: {
            for (size_t i = 0; i < nb; ++i) {
                const uint8_t * b = p + i * type_size;
                // Must come before the overflow test, which would otherwise handle 255 as a very
                // large scale and not as the invalid marker.
                if (b[0] == 0xFF) {
                    fprintf(stderr, "%s: found invalid e value %d at block %zu\n", VFN, 255, i);
                    return false;
                }
                // A finite scale is not enough: at e = 253, code 5 (entry 6) is finite but code 6
                // (entry 8) overflows, so the codes have to be examined too.
                const int code = mxfp4_overflowing_code(b);
                if (code >= 0) {
                    fprintf(stderr, "%s: found e value %d with code %d at block %zu: the value is not finite\n",
                            VFN, b[0], code, i);
                    return false;
                }
            }
            return true;
        }
#if DADE_HAS_TYPES_Q2_0_F8_E4M3
        case DADE_TYPE_F8_E4M3: {
            for (size_t i = 0; i < nb; ++i) {
                // Masking the sign catches both NaN bytes, 0x7F and 0xFF. The format has no
                // infinity to look for.
                if ((p[i] & 0x7F) == 0x7F) {
                    fprintf(stderr, "%s: found NaN at index %zu in row of %zu F8_E4M3 values\n", VFN, i, nb);
                    return false;
                }
            }
            return true;
        }
#endif
        // Refused whatever the contents, even though the id has a block size and passed the first
        // check.
        case DADE_TYPE_Q8_1:
            fprintf(stderr, "%s: invalid type %d\n", VFN, (int) type);
            return false;
        default:
            // nvfp4 and the integer types: nothing beyond the size.
            return true;
    }
}
