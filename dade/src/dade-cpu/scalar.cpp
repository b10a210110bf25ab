// Scalar tensor access and row conversions.
//
// Float-to-integer conversions are total: truncation towards zero, NaN to
// 0, values beyond the int32 range saturated; I8 and I16 then keep the low
// 8 or 16 bits of that int32.

#include "dade-cpu-impl.h"
#include "convert.h"

#include <string.h>

namespace {

// Reads, writes and fills tensors of six plain numeric types, and converts whole rows between f32
// and the narrower formats. The accessors work out an element's address, from the flat index when
// the tensor is contiguous and from the byte strides otherwise, and pass it with the tensor's type
// to one of four type switches that convert the value. Fills convert once and copy the resulting
// bytes. The row functions see bare arrays; those with an AVX2 version use it when the CPU allows
// and otherwise loop over one-element conversions.
inline float f16_to_f32(dade_fp16_t h) {
    return dade_compute_fp16_to_fp32(h); // exact, and usable before dade_cpu_init
}

// A plain cast of NaN or of 3e9f to int32_t is undefined in C++, so the float-to-integer paths
// here go through this function instead.
inline int32_t f32_to_i32(float f) {
    return dade_cpu_f32_to_i32_sat(f);
}

// Integers too wide for the type lose their high bits: 300 (0x12C) stored as I8 becomes 44 (0x2C).
// The store is a typed one, so p must be aligned for the type.
void set_i32_at(enum dade_type type, void * p, int32_t value) {
    switch (type) {
        case DADE_TYPE_I8:   *(int8_t *) p = (int8_t) value; break;
        case DADE_TYPE_I16:  *(int16_t *) p = (int16_t) value; break;
        case DADE_TYPE_I32:  *(int32_t *) p = value; break;
        // The value becomes an f32 first, so an integer beyond 2^24 in magnitude may be rounded
        // twice on its way to 16 bits.
        case DADE_TYPE_F16:  *(dade_fp16_t *) p = dade_cpu_f32_to_f16((float) value); break;
        case DADE_TYPE_BF16: *(dade_bf16_t *) p = dade_cpu_f32_to_bf16((float) value); break;
        case DADE_TYPE_F32:  *(float *) p = (float) value; break;
        default:             DADE_ABORT("fatal error");
    }
}

void set_f32_at(enum dade_type type, void * p, float value) {
    switch (type) {
        // Saturation happens at 32 bits, not at 8: 200.7 gives 200 and is stored as -56, while
        // 1e10 gives 0x7fffffff, whose low byte is -1 and not 127.
        case DADE_TYPE_I8:   *(int8_t *) p = (int8_t) f32_to_i32(value); break;
        case DADE_TYPE_I16:  *(int16_t *) p = (int16_t) f32_to_i32(value); break;
        case DADE_TYPE_I32:  *(int32_t *) p = f32_to_i32(value); break;
        case DADE_TYPE_F16:  *(dade_fp16_t *) p = dade_cpu_f32_to_f16(value); break;
        case DADE_TYPE_BF16: *(dade_bf16_t *) p = dade_cpu_f32_to_bf16(value); break;
        case DADE_TYPE_F32:  *(float *) p = value; break;
        default:             DADE_ABORT("fatal error");
    }
}

int32_t get_i32_at(enum dade_type type, const void * p) {
    switch (type) {
        case DADE_TYPE_I8:   return *(const int8_t *) p;
        case DADE_TYPE_I16:  return *(const int16_t *) p;
        case DADE_TYPE_I32:  return *(const int32_t *) p;
        case DADE_TYPE_F16:  return f32_to_i32(f16_to_f32(*(const dade_fp16_t *) p));
        case DADE_TYPE_BF16: return f32_to_i32(dade_cpu_bf16_to_f32(*(const dade_bf16_t *) p));
        case DADE_TYPE_F32:  return f32_to_i32(*(const float *) p);
        default:             DADE_ABORT("fatal error");
    }
}

// An f32 has 24 significant bits, so a large I32 element is rounded: 16777217 reads back as
// 16777216. get_i32_at returns such elements exactly.
float get_f32_at(enum dade_type type, const void * p) {
    switch (type) {
        case DADE_TYPE_I8:   return (float) *(const int8_t *) p;
        case DADE_TYPE_I16:  return (float) *(const int16_t *) p;
        case DADE_TYPE_I32:  return (float) *(const int32_t *) p;
        case DADE_TYPE_F16:  return f16_to_f32(*(const dade_fp16_t *) p);
        case DADE_TYPE_BF16: return dade_cpu_bf16_to_f32(*(const dade_bf16_t *) p);
        case DADE_TYPE_F32:  return *(const float *) p;
        default:             DADE_ABORT("fatal error");
    }
}

// Strides are in bytes, so permuted tensors and views work too: with nb[0] = 4 and nb[1] = 40,
// element (3, 2, 0, 0) lies at byte 92. Indices are not checked against ne.
void * element_nd(const struct dade_tensor * t, int i0, int i1, int i2, int i3) {
    return (char *) t->data + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
}

// The flat path of the i32 accessors steps by the type's size, which lands on the right element
// only if nb[0] equals that size.
void check_i32_stride(const struct dade_tensor * tensor) {
    switch (tensor->type) {
        case DADE_TYPE_I8:   DADE_ASSERT(tensor->nb[0] == sizeof(int8_t)); break;
        case DADE_TYPE_I16:  DADE_ASSERT(tensor->nb[0] == sizeof(int16_t)); break;
        case DADE_TYPE_I32:  DADE_ASSERT(tensor->nb[0] == sizeof(int32_t)); break;
        case DADE_TYPE_F16:  DADE_ASSERT(tensor->nb[0] == sizeof(dade_fp16_t)); break;
        case DADE_TYPE_BF16: DADE_ASSERT(tensor->nb[0] == sizeof(dade_bf16_t)); break;
        case DADE_TYPE_F32:  DADE_ASSERT(tensor->nb[0] == sizeof(float)); break;
        default:             DADE_ABORT("fatal error");
    }
}

// Writes the already converted element at src into the first ne0 elements
// of every row.
void fill_rows(struct dade_tensor * tensor, const void * elem) {
    // Row r starts at r * nb1 and nb[2] and nb[3] are not consulted, so the rows must be evenly
    // spaced through the higher dimensions as well. Elements within a row are taken as packed;
    // padding after the first ne0 of them is left untouched.
    const int64_t n    = dade_nrows(tensor);
    const int64_t ne0  = tensor->ne[0];
    const size_t  size = dade_type_size(tensor->type);
    const size_t  nb1  = tensor->nb[1];
    char *        data = (char *) tensor->data;
    for (int64_t r = 0; r < n; ++r) {
        char * row = data + r * nb1;
        for (int64_t k = 0; k < ne0; ++k) {
            memcpy(row + k * size, elem, size);
        }
    }
}

// Must list the same types as the set switches: a type added there but not here would still abort
// in the fills.
bool scalar_type(enum dade_type type) {
    return type == DADE_TYPE_I8 || type == DADE_TYPE_I16 || type == DADE_TYPE_I32 || type == DADE_TYPE_F16 ||
           type == DADE_TYPE_BF16 || type == DADE_TYPE_F32;
}

} // namespace

struct dade_tensor * dade_new_i32(struct dade_context * ctx, int32_t value) {
    // The value is written at once, so the context has to give new tensors their data memory.
    DADE_ASSERT(!dade_get_no_alloc(ctx));
    struct dade_tensor * t = dade_new_tensor_1d(ctx, DADE_TYPE_I32, 1);
    dade_set_i32(t, value);
    return t;
}

struct dade_tensor * dade_new_f32(struct dade_context * ctx, float value) {
    DADE_ASSERT(!dade_get_no_alloc(ctx));
    struct dade_tensor * t = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 1);
    dade_set_f32(t, value);
    return t;
}

struct dade_tensor * dade_set_i32(struct dade_tensor * tensor, int32_t value) {
    if (!scalar_type(tensor->type)) {
        DADE_ABORT("fatal error");
    }
    // Eight bytes hold the widest of the six types, and the alignment suits the typed store in
    // set_i32_at. Only the first dade_type_size bytes are set, and fill_rows copies no more than
    // those.
    alignas(8) unsigned char elem[8];
    set_i32_at(tensor->type, elem, value);
    fill_rows(tensor, elem);
    return tensor;
}

struct dade_tensor * dade_set_f32(struct dade_tensor * tensor, float value) {
    if (!scalar_type(tensor->type)) {
        DADE_ABORT("fatal error");
    }
    alignas(8) unsigned char elem[8];
    set_f32_at(tensor->type, elem, value);
    fill_rows(tensor, elem);
    return tensor;
}

int32_t dade_get_i32_1d(const struct dade_tensor * tensor, int i) {
    // The index counts elements with dimension 0 running fastest. For ne = {4, 3}, i = 6 is
    // element (2, 1): a contiguous I32 tensor finds it at byte 24, any other layout through its
    // strides.
    if (!dade_is_contiguous(tensor)) {
        int64_t id[4] = {0, 0, 0, 0};
        dade_unravel_index(tensor, i, &id[0], &id[1], &id[2], &id[3]);
        // For a non-negative i no coordinate exceeds i itself, so narrowing back to int loses
        // nothing.
        return dade_get_i32_nd(tensor, (int) id[0], (int) id[1], (int) id[2], (int) id[3]);
    }
    check_i32_stride(tensor);
    return get_i32_at(tensor->type, (const char *) tensor->data + (size_t) i * dade_type_size(tensor->type));
}

// The const covers the tensor's header only; the data it points to is written.
void dade_set_i32_1d(const struct dade_tensor * tensor, int i, int32_t value) {
    if (!dade_is_contiguous(tensor)) {
        int64_t id[4] = {0, 0, 0, 0};
        dade_unravel_index(tensor, i, &id[0], &id[1], &id[2], &id[3]);
        dade_set_i32_nd(tensor, (int) id[0], (int) id[1], (int) id[2], (int) id[3], value);
        return;
    }
    check_i32_stride(tensor);
    set_i32_at(tensor->type, (char *) tensor->data + (size_t) i * dade_type_size(tensor->type), value);
}

int32_t dade_get_i32_nd(const struct dade_tensor * tensor, int i0, int i1, int i2, int i3) {
    return get_i32_at(tensor->type, element_nd(tensor, i0, i1, i2, i3));
}

void dade_set_i32_nd(const struct dade_tensor * tensor, int i0, int i1, int i2, int i3, int32_t value) {
    set_i32_at(tensor->type, element_nd(tensor, i0, i1, i2, i3), value);
}

float dade_get_f32_1d(const struct dade_tensor * tensor, int i) {
    if (!dade_is_contiguous(tensor)) {
        int64_t id[4] = {0, 0, 0, 0};
        dade_unravel_index(tensor, i, &id[0], &id[1], &id[2], &id[3]);
        return dade_get_f32_nd(tensor, (int) id[0], (int) id[1], (int) id[2], (int) id[3]);
    }
    return get_f32_at(tensor->type, (const char *) tensor->data + (size_t) i * dade_type_size(tensor->type));
}

// Follows the same two paths as the getter. Storing into an integer tensor drops the fraction, so
// 2.7 written to I32 reads back as 2.
void dade_set_f32_1d(const struct dade_tensor * tensor, int i, float value) {
    if (!dade_is_contiguous(tensor)) {
        int64_t id[4] = {0, 0, 0, 0};
        dade_unravel_index(tensor, i, &id[0], &id[1], &id[2], &id[3]);
        dade_set_f32_nd(tensor, (int) id[0], (int) id[1], (int) id[2], (int) id[3], value);
        return;
    }
    set_f32_at(tensor->type, (char *) tensor->data + (size_t) i * dade_type_size(tensor->type), value);
}

float dade_get_f32_nd(const struct dade_tensor * tensor, int i0, int i1, int i2, int i3) {
    return get_f32_at(tensor->type, element_nd(tensor, i0, i1, i2, i3));
}

void dade_set_f32_nd(const struct dade_tensor * tensor, int i0, int i1, int i2, int i3, float value) {
    set_f32_at(tensor->type, element_nd(tensor, i0, i1, i2, i3), value);
}

// ---------------------------------------------------------------------------
// Row conversions
// ---------------------------------------------------------------------------

void dade_cpu_fp16_to_fp32(const dade_fp16_t * x, float * y, int64_t n) {
    // The CPU is tested once per row, not per element, so short rows pay relatively more for it.
    if (dade_cpu_x86_avx2()) {
        dade::cpu::avx2::fp16_to_fp32_row(x, y, n);
        return;
    }
    for (int64_t i = 0; i < n; ++i) {
        y[i] = f16_to_f32(x[i]);
    }
}

void dade_cpu_bf16_to_fp32(const dade_bf16_t * x, float * y, int64_t n) {
    if (dade_cpu_x86_avx2()) {
        dade::cpu::avx2::bf16_to_fp32_row(x, y, n);
        return;
    }
    for (int64_t i = 0; i < n; ++i) {
        y[i] = dade_cpu_bf16_to_f32(x[i]);
    }
}

void dade_cpu_fp32_to_fp32(const float * x, float * y, int64_t n) {
    // A negative n cast to size_t would become a huge length, hence the guard. memmove lets x and
    // y overlap or be the same row, which memcpy does not.
    if (n > 0) {
        memmove(y, x, (size_t) n * sizeof(float));
    }
}

void dade_cpu_fp32_to_fp16(const float * x, dade_fp16_t * y, int64_t n) {
    if (dade_cpu_x86_avx2()) {
        dade::cpu::avx2::fp32_to_fp16_row(x, y, n);
        return;
    }
    // Uses the same conversion as set_f32_at, so this loop and single stores give the same bits.
    for (int64_t i = 0; i < n; ++i) {
        y[i] = dade_cpu_f32_to_f16(x[i]);
    }
}

void dade_cpu_fp32_to_bf16(const float * x, dade_bf16_t * y, int64_t n) {
    if (dade_cpu_x86_avx2()) {
        dade::cpu::avx2::fp32_to_bf16_row(x, y, n);
        return;
    }
    for (int64_t i = 0; i < n; ++i) {
        y[i] = dade_cpu_f32_to_bf16(x[i]);
    }
}

void dade_cpu_fp32_to_i32(const float * x, int32_t * y, int64_t n) {
    // The row {1.9, -1.9, NaN, 1e10} becomes {1, -1, 0, 2147483647}.
    for (int64_t i = 0; i < n; ++i) {
        y[i] = f32_to_i32(x[i]);
    }
}
