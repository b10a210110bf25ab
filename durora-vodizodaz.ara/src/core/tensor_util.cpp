// Host helpers over tensor-library tensors. The one idea: an element is
// read through the backend only when the tensor has a buffer (its bytes may
// be in device memory); everything else, writes included, goes through the
// data pointer, so the strides are checked against the element size there.
//
// The tensor file reader trusts nothing in the file: the dimension count,
// type, name length and extents are checked, and the data's size against
// what the file still holds, before a tensor is created in the context.
#include "core/tensor_util.h"

#include "core/dade_extend_backend.h"
#include "core/log.h"
#include "core/rng.h"
#include "core/tensor.h"

#include "dade-backend.h"

#include <math.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>

namespace {

// Reads, writes, combines, prints and loads tensors on the host. Coordinates become byte offsets
// through the tensor's strides, and the element accessors built on that serve the comparing,
// joining and printing functions, which walk a tensor through a callback. The arithmetic helpers
// instead treat the data as one flat float array. Timestep embeddings are computed once as a plain
// vector and then copied into whichever kind of tensor is wanted. The file loader validates the
// whole header before it creates anything, and reports failure by logging and returning null.
size_t element_offset(const dade_tensor * t, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    return (size_t) i0 * t->nb[0] + (size_t) i1 * t->nb[1] + (size_t) i2 * t->nb[2] + (size_t) i3 * t->nb[3];
}

// Inverse of the flat index, dimension 0 first: with extents 4, 3, 2, 1, flat index 17 gives 1, 1,
// 1, 0. No extent may be 0, as each one is a divisor.
void unravel(const dade_tensor * t, int64_t flat, int64_t c[4]) {
    for (int d = 0; d < 4; ++d) {
        c[d] = flat % t->ne[d];
        flat /= t->ne[d];
    }
}

// The flat helpers' view of a tensor: nelements contiguous floats.
float * flat_f32(dade_tensor * t) {
    // Callers index the returned pointer from 0 to nelements - 1, so the tensor must be contiguous
    // and its data readable by the host.
    DADE_ASSERT(t->type == DADE_TYPE_F32);
    DADE_ASSERT(t->data != nullptr);
    return (float *) t->data;
}

} // namespace

float dade_ext_tensor_get_f32(const dade_tensor * tensor, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    DADE_ASSERT(tensor->type == DADE_TYPE_F32);
    const size_t off = element_offset(tensor, i0, i1, i2, i3);
    float        v;
    if (tensor->buffer != nullptr) {
        dade_backend_tensor_get(tensor, &v, off, sizeof(v));
        return v;
    }
    // Only the direct path needs dimension 0 to be densely packed; a transposed tensor, for
    // instance, stops here. The backend path takes any strides.
    DADE_ASSERT(tensor->nb[0] == sizeof(float));
    memcpy(&v, (const char *) tensor->data + off, sizeof(v));
    return v;
}

int dade_ext_tensor_get_i32(const dade_tensor * tensor, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    DADE_ASSERT(tensor->type == DADE_TYPE_I32);
    const size_t off = element_offset(tensor, i0, i1, i2, i3);
    int32_t      v;
    if (tensor->buffer != nullptr) {
        dade_backend_tensor_get(tensor, &v, off, sizeof(v));
        return v;
    }
    DADE_ASSERT(tensor->nb[0] == sizeof(int));
    memcpy(&v, (const char *) tensor->data + off, sizeof(v));
    return v;
}

float dade_ext_tensor_get_f16(const dade_tensor * tensor, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    // The bytes are taken straight from the data pointer, so the host must be able to read it. The
    // value is widened to 32 bits on return.
    DADE_ASSERT(tensor->nb[0] == sizeof(dade_fp16_t));
    dade_fp16_t h;
    memcpy(&h, (const char *) tensor->data + element_offset(tensor, i0, i1, i2, i3), sizeof(h));
    return dade_fp16_to_fp32(h);
}

void dade_ext_tensor_set_f32(dade_tensor * tensor, float value, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    // The value is stored as a 32-bit float, so the element stride has to match that size.
    DADE_ASSERT(tensor->nb[0] == sizeof(float));
    memcpy((char *) tensor->data + element_offset(tensor, i0, i1, i2, i3), &value, sizeof(value));
}

// Visits elements with dimension 0 changing fastest, which is flat index order. The callback runs
// synchronously, so it may capture locals by reference.
void dade_ext_tensor_iter(dade_tensor * tensor,
                          const std::function<void(dade_tensor *, int64_t, int64_t, int64_t, int64_t)> & fn) {
    const int64_t * ne = tensor->ne;
    // An extent of 0 in a low dimension would otherwise still step through all the outer loops for
    // nothing.
    if (ne[0] <= 0 || ne[1] <= 0 || ne[2] <= 0 || ne[3] <= 0) {
        return;
    }
    for (int64_t i3 = 0; i3 < ne[3]; ++i3) {
        for (int64_t i2 = 0; i2 < ne[2]; ++i2) {
            for (int64_t i1 = 0; i1 < ne[1]; ++i1) {
                for (int64_t i0 = 0; i0 < ne[0]; ++i0) {
                    fn(tensor, i0, i1, i2, i3);
                }
            }
        }
    }
}

// The callback gets the flat index alone and has to locate the element itself.
void dade_ext_tensor_iter(dade_tensor * tensor, const std::function<void(dade_tensor *, int64_t)> & fn) {
    const int64_t n = dade_nelements(tensor);
    for (int64_t i = 0; i < n; ++i) {
        fn(tensor, i);
    }
}

void dade_ext_tensor_diff(dade_tensor * a, dade_tensor * b, float gap) {
    // Only the counts must agree. With a of [4, 3] and b of [6, 2], element (1, 2) of a has flat
    // index 9 and is compared with (3, 1) of b.
    DADE_ASSERT(dade_nelements(a) == dade_nelements(b));
    dade_ext_tensor_iter(a, [&](dade_tensor *, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
        const float va = dade_ext_tensor_get_f32(a, i0, i1, i2, i3);
        // b is read at the same logical position: the same coordinates when
        // the shapes agree, and never outside b when only the counts do
        const int64_t flat = i0 + a->ne[0] * (i1 + a->ne[1] * (i2 + a->ne[2] * i3));
        int64_t       c[4];
        unravel(b, flat, c);
        const float vb = dade_ext_tensor_get_f32(b, c[0], c[1], c[2], c[3]);
        // A difference of exactly gap is not logged, nor is one that is NaN. Coordinates are
        // printed from the highest dimension down.
        if (fabsf(va - vb) > gap) {
            LOG_WARN("[%ld, %ld, %ld, %ld] %f %f", (long) i3, (long) i2, (long) i1, (long) i0, va, vb);
        }
    });
}

void dade_ext_im_set_randn_f32(dade_tensor * tensor, std::shared_ptr<RNG> rng) {
    const int64_t n = dade_nelements(tensor);
    // the generator takes a 32-bit count: a larger tensor would be left
    // partly unfilled and read past the samples
    DADE_ASSERT(n <= (int64_t) std::numeric_limits<uint32_t>::max());
    // All samples are drawn in one call and assigned in flat order, so a given generator state
    // yields the same tensor whatever its shape, as long as the count is equal.
    const std::vector<float> samples = rng->randn((uint32_t) n);
    for (int64_t i = 0; i < n; ++i) {
        dade_ext_im_set_f32_1d(tensor, i, samples[(size_t) i]);
    }
}

float dade_ext_tensor_mean(dade_tensor * t) {
    const int64_t n = dade_nelements(t);
    // Returning here comes before the data pointer check in flat_f32, so an empty tensor without
    // data gives 0 and does not abort.
    if (n == 0) {
        return 0.0f;
    }
    const float * v   = flat_f32(t);
    float         sum = 0.0f;
    for (int64_t i = 0; i < n; ++i) {
        // Dividing before adding keeps the running sum at the size of the mean rather than of the
        // total: 1, 2, 3, 6 add up as 0.25 + 0.5 + 0.75 + 1.5 = 3.
        sum += v[i] / (float) n;
    }
    return sum;
}

void dade_ext_tensor_add_inplace(dade_tensor * a, dade_tensor * b) {
    // Elements pair up by flat index and only the counts are compared, so [4, 3] and [12] can be
    // added.
    DADE_ASSERT(dade_nelements(a) == dade_nelements(b));
    float *       x = flat_f32(a);
    const float * y = flat_f32(b);
    const int64_t n = dade_nelements(a);
    for (int64_t i = 0; i < n; ++i) {
        x[i] += y[i];
    }
}

void dade_ext_tensor_scale_inplace(dade_tensor * t, float s) {
    float *       x = flat_f32(t);
    const int64_t n = dade_nelements(t);
    for (int64_t i = 0; i < n; ++i) {
        x[i] *= s;
    }
}

void dade_ext_tensor_clamp_inplace(dade_tensor * t, float lo, float hi) {
    float *       x = flat_f32(t);
    const int64_t n = dade_nelements(t);
    for (int64_t i = 0; i < n; ++i) {
        // A NaN element fails both comparisons and stays NaN.
        if (x[i] < lo) {
            x[i] = lo;
        } else if (x[i] > hi) {
            x[i] = hi;
        }
    }
}

void scale_to_minus1_1(dade_tensor * t) {
    float *       x = flat_f32(t);
    const int64_t n = dade_nelements(t);
    for (int64_t i = 0; i < n; ++i) {
        // Maps 0 to -1, 0.5 to 0 and 1 to 1. Nothing is clipped, so inputs outside 0 to 1 land
        // outside -1 to 1.
        x[i] = 2.0f * x[i] - 1.0f;
    }
}

void scale_to_0_1(dade_tensor * t) {
    float *       x = flat_f32(t);
    const int64_t n = dade_nelements(t);
    for (int64_t i = 0; i < n; ++i) {
        // Undoes scale_to_minus1_1 up to rounding, also without clipping: 1.5 becomes 1.25.
        x[i] = (x[i] + 1.0f) * 0.5f;
    }
}

// Creates the joined tensor in ctx and fills it element by element through the accessors, so the
// inputs may live in backend buffers while the result must have host data.
dade_tensor * dade_ext_tensor_concat(dade_context * ctx, dade_tensor * a, dade_tensor * b, int dim) {
    // elements move as 32-bit floats: any other type would be misread
    DADE_ASSERT(a->type == DADE_TYPE_F32 && b->type == DADE_TYPE_F32);
    DADE_ASSERT(dim >= 0 && dim < 4);
    for (int d = 0; d < 4; ++d) {
        if (d != dim) {
            DADE_ASSERT(a->ne[d] == b->ne[d]);
        }
    }
    int64_t ne[4] = { a->ne[0], a->ne[1], a->ne[2], a->ne[3] };
    ne[dim] += b->ne[dim];
    dade_tensor * out = dade_new_tensor_4d(ctx, a->type, ne[0], ne[1], ne[2], ne[3]);
    // The setter writes through the data pointer, so the context has to allocate tensor data.
    DADE_ASSERT(out->data != nullptr);
    const int64_t split = a->ne[dim];
    dade_ext_tensor_iter(out, [&](dade_tensor *, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
        int64_t c[4] = { i0, i1, i2, i3 };
        float   v;
        // Joining extents 2 and 3 gives 5 along dim: indices 0 and 1 come from a, and index 3
        // comes from index 1 of b.
        if (c[dim] < split) {
            v = dade_ext_tensor_get_f32(a, i0, i1, i2, i3);
        } else {
            c[dim] -= split;
            v = dade_ext_tensor_get_f32(b, c[0], c[1], c[2], c[3]);
        }
        dade_ext_tensor_set_f32(out, v, i0, i1, i2, i3);
    });
    return out;
}

dade_tensor * vector_to_dade_tensor(dade_context * ctx, const std::vector<float> & values) {
    dade_tensor * t = dade_new_tensor_1d(ctx, DADE_TYPE_F32, (int64_t) values.size());
    // An empty vector may return a null data pointer, which memcpy must not be given even for a
    // size of 0. Otherwise the copy goes straight to the tensor's data, so ctx must allocate it.
    if (!values.empty()) {
        memcpy(t->data, values.data(), values.size() * sizeof(float));
    }
    return t;
}

dade_tensor * vector_to_dade_tensor_i32(dade_context * ctx, const std::vector<int> & values) {
    dade_tensor * t = dade_new_tensor_1d(ctx, DADE_TYPE_I32, (int64_t) values.size());
    if (!values.empty()) {
        memcpy(t->data, values.data(), values.size() * sizeof(int));
    }
    return t;
}

std::vector<float> arange(float start, float end, float step) {
    std::vector<float> out;
    // The end is excluded: 0 to 1 in steps of 0.25 gives 0, 0.25, 0.5, 0.75. Repeated addition
    // accumulates rounding, which can decide whether a value close to end is included. When start
    // is below end, step must be positive and large enough to change v, or the loop does not
    // finish.
    for (float v = start; v < end; v += step) {
        out.push_back(v);
    }
    return out;
}

int64_t dade_tensor_num(dade_context * ctx) {
    int64_t n = 0;
    // The context is walked tensor by tensor, so the cost grows with their number.
    for (dade_tensor * t = dade_get_first_tensor(ctx); t != nullptr; t = dade_get_next_tensor(ctx, t)) {
        ++n;
    }
    return n;
}

void print_dade_tensor(dade_tensor * tensor, bool shape_only, const char * mark) {
    printf("%s (%s): shape(%zu, %zu, %zu, %zu)\n", mark, dade_type_name(tensor->type), (size_t) tensor->ne[0],
           (size_t) tensor->ne[1], (size_t) tensor->ne[2], (size_t) tensor->ne[3]);
    fflush(stdout);
    if (shape_only) {
        return;
    }
    // Keeps the first three and last three indices of a dimension: for an extent of 10 these are
    // 0, 1, 2, 7, 8, 9, and an extent of 6 or less is shown whole. An element is printed only if
    // all four of its indices qualify.
    const auto shown = [](int64_t i, int64_t extent) { return i < 3 || i + 3 >= extent; };
    dade_ext_tensor_iter(tensor, [&](dade_tensor * t, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
        if (!shown(i0, t->ne[0]) || !shown(i1, t->ne[1]) || !shown(i2, t->ne[2]) || !shown(i3, t->ne[3])) {
            return;
        }
        if (t->type == DADE_TYPE_F32 || t->type == DADE_TYPE_F16) {
            const float v = t->type == DADE_TYPE_F32 ? dade_ext_tensor_get_f32(t, i0, i1, i2, i3)
                                                     : dade_ext_tensor_get_f16(t, i0, i1, i2, i3);
            printf("  [%d, %d, %d, %d] = %f\n", (int) i3, (int) i2, (int) i1, (int) i0, v);
        } else if (t->type == DADE_TYPE_I32) {
            printf("  [%d, %d, %d, %d] = %d\n", (int) i3, (int) i2, (int) i1, (int) i0,
                   dade_ext_tensor_get_i32(t, i0, i1, i2, i3));
        } else {
            // This leaves the callback, not the walk; for other types just the shape line appears.
            return;
        }
        fflush(stdout);
    });
}

// Returns one row of dim values per timestep, one after another: the first half holds one of sine
// and cosine, the second half the other. With dim 4, max_period 10000, flip_sin_to_cos set and
// scale 1, timestep 5 gives cos 5, cos 0.05, sin 5, sin 0.05.
std::vector<float> timestep_embedding(const std::vector<float> & timesteps, int dim, int max_period,
                                      bool flip_sin_to_cos, float scale) {
    if (dim < 0) {
        return {};
    }
    const size_t       d = (size_t) dim;
    std::vector<float> out(timesteps.size() * d, 0.0f);
    // Half of 0 or 1 is 0, so there would be no frequency to use; the rows stay zero.
    if (dim <= 1) {
        return out;
    }
    const int          half = dim / 2;
    std::vector<float> freq((size_t) half);
    for (int i = 0; i < half; ++i) {
        // Frequencies fall geometrically from 1 towards 1 / max_period: for half = 2 and
        // max_period 10000 they are 1 and 0.01. They are computed in double precision and rounded
        // once.
        freq[(size_t) i] = (float) exp((double) i * -log((double) max_period) / (double) half);
    }
    for (size_t k = 0; k < timesteps.size(); ++k) {
        float * row = out.data() + k * d;
        for (int i = 0; i < half; ++i) {
            // The products are formed in single precision in this order; regrouping them can
            // change the last bits of the result.
            const float arg = (freq[(size_t) i] * timesteps[k]) * scale;
            const float s   = sinf(arg);
            const float c   = cosf(arg);
            row[i]        = flip_sin_to_cos ? c : s;
            // For an odd dim the last column is never written and keeps its initial 0.
            row[half + i] = flip_sin_to_cos ? s : c;
        }
    }
    return out;
}

void set_timestep_embedding(const std::vector<float> & timesteps, dade_tensor * embedding, int dim, int max_period) {
    const std::vector<float> emb = timestep_embedding(timesteps, dim, max_period, true, 1.0f);
    // the copy is the tensor's size: it must be exactly the embedding's
    DADE_ASSERT(embedding->type == DADE_TYPE_F32 && embedding->data != nullptr);
    DADE_ASSERT(dade_nbytes(embedding) == emb.size() * sizeof(float));
    if (!emb.empty()) {
        memcpy(embedding->data, emb.data(), emb.size() * sizeof(float));
    }
}

void set_timestep_embedding(const std::vector<float> & timesteps, dv::Tensor<float> * embedding, int dim,
                            int max_period) {
    DADE_ASSERT(embedding != nullptr);
    std::vector<float> emb = timestep_embedding(timesteps, dim, max_period, true, 1.0f);
    // When the element count already fits, the tensor keeps its present shape and only its values
    // are replaced. Otherwise it becomes [dim, timesteps].
    if ((size_t) embedding->numel() != emb.size()) {
        embedding->resize({ (int64_t) dim, (int64_t) timesteps.size() });
    }
    std::copy(emb.begin(), emb.end(), embedding->data());
}

dade_tensor * new_timestep_embedding(dade_context * ctx, const std::vector<float> & timesteps, int dim,
                                     int max_period) {
    const std::vector<float> emb = timestep_embedding(timesteps, dim, max_period, true, 1.0f);
    dade_tensor * t = dade_new_tensor_2d(ctx, DADE_TYPE_F32, dim, (int64_t) timesteps.size());
    // With no timesteps or a dim of 0 there is nothing to copy, and the empty tensor is returned
    // as created.
    if (emb.empty()) {
        return t;
    }
    if (t->data != nullptr) {
        memcpy(t->data, emb.data(), emb.size() * sizeof(float));
    } else {
        dade_backend_tensor_set(t, emb.data(), 0, emb.size() * sizeof(float));
    }
    return t;
}

namespace {

// Closes the handle on every way out of the loader, including its many early returns. It must not
// be copied, since both copies would close the same handle.
struct File {
    FILE * f = nullptr;
    ~File() {
        if (f != nullptr) {
            fclose(f);
        }
    }
};

bool read_i32(FILE * f, int32_t & v) {
    uint8_t b[4];
    if (fread(b, 1, 4, f) != 4) {
        return false;
    }
    // The lowest byte comes first whatever the host's byte order: 1, 2, 0, 0 reads as 513.
    // Widening to unsigned before shifting keeps the top byte from overflowing a signed int.
    v = (int32_t) ((uint32_t) b[0] | (uint32_t) b[1] << 8 | (uint32_t) b[2] << 16 | (uint32_t) b[3] << 24);
    return true;
}

// Bytes of a contiguous tensor of the type and extents, or false when the
// count overflows.
bool tensor_bytes(dade_type type, const int64_t ne[4], uint64_t & bytes) {
    // The caller has already made sure that the extents are not negative and that ne[0] is a whole
    // number of blocks, which the row size relies on.
    const uint64_t row = dade_row_size(type, ne[0]);
    bytes              = row;
    for (int d = 1; d < 4; ++d) {
        if (__builtin_mul_overflow(bytes, (uint64_t) ne[d], &bytes)) {
            return false;
        }
    }
    return !__builtin_add_overflow(bytes, (uint64_t) dade_type_extra_bytes(type), &bytes);
}

} // namespace

// Expected layout: three 32-bit integers (dimension count, name length, type), one 32-bit extent
// per dimension, the name, then the data. The tensor belongs to ctx.
dade_tensor * load_tensor_from_file(dade_context * ctx, const std::string & path) {
    File file;
    file.f = fopen(path.c_str(), "rb");
    if (file.f == nullptr) {
        LOG_ERROR("failed to open '%s'", path.c_str());
        return nullptr;
    }
    FILE *      f = file.f;
    struct stat st;
    if (fstat(fileno(f), &st) != 0) {
        LOG_ERROR("failed to open '%s'", path.c_str());
        return nullptr;
    }
    const uint64_t file_size = (uint64_t) st.st_size;

    int32_t n_dims   = 0;
    int32_t name_len = 0;
    int32_t type     = 0;
    const bool header = read_i32(f, n_dims) && read_i32(f, name_len) && read_i32(f, type);
    if (!header) {
        LOG_ERROR("incomplete file '%s'", path.c_str());
        return nullptr;
    }
    LOG_DEBUG("load_tensor_from_file %d %d %d", n_dims, name_len, type);
    if (n_dims < 0 || n_dims > 4) {
        LOG_ERROR("tensor file '%s' has %d dimensions, 0 to 4 are allowed", path.c_str(), n_dims);
        return nullptr;
    }
    // The range test comes first so that the block size is looked up only for a valid type. A
    // block size of 0 is refused too, because the extent is later divided by it.
    if (type < 0 || type >= (int32_t) DADE_TYPE_COUNT || dade_blck_size((dade_type) type) == 0) {
        LOG_ERROR("tensor file '%s' has the unknown tensor type %d", path.c_str(), type);
        return nullptr;
    }
    if (name_len < 0) {
        LOG_ERROR("tensor file '%s' has the negative name length %d", path.c_str(), name_len);
        return nullptr;
    }
    // Dimensions the file does not list stay 1, so the size calculation and the 4D creation work
    // for any count, including 0.
    int64_t ne[4] = { 1, 1, 1, 1 };
    for (int d = 0; d < n_dims; ++d) {
        int32_t e = 0;
        if (!read_i32(f, e)) {
            LOG_ERROR("incomplete file '%s'", path.c_str());
            return nullptr;
        }
        if (e < 0) {
            LOG_ERROR("tensor file '%s' has the negative extent %d in dimension %d", path.c_str(), e, d);
            return nullptr;
        }
        ne[d] = e;
    }
    const dade_type t      = (dade_type) type;
    const int64_t   blck   = dade_blck_size(t);
    if (ne[0] % blck != 0) {
        LOG_ERROR("tensor file '%s': extent %ld is not a multiple of the %s block size %ld", path.c_str(),
                  (long) ne[0], dade_type_name(t), (long) blck);
        return nullptr;
    }
    uint64_t nbytes = 0;
    // The 12 is the three header integers; with 2 dimensions and a name of 5 bytes the data starts
    // at 12 + 8 + 5 = 25.
    const uint64_t data_start = 12 + 4 * (uint64_t) n_dims + (uint64_t) name_len;
    // The order matters: data_start is compared first so that the unsigned subtraction cannot
    // wrap, and subtracting avoids a sum that could overflow. Bytes after the data are tolerated.
    if (!tensor_bytes(t, ne, nbytes) || data_start > file_size || nbytes > file_size - data_start) {
        LOG_ERROR("incomplete file '%s'", path.c_str());
        return nullptr;
    }
    // the name is not kept: step over it
    if (fseeko(f, (off_t) data_start, SEEK_SET) != 0) {
        LOG_ERROR("incomplete file '%s'", path.c_str());
        return nullptr;
    }
    // Such a context would leave the tensor without memory for the read below to fill.
    if (dade_get_no_alloc(ctx)) {
        LOG_ERROR("load_tensor_from_file: the context for '%s' allocates no tensor data", path.c_str());
        return nullptr;
    }
    const uint64_t used = dade_used_mem(ctx);
    const uint64_t size = dade_get_mem_size(ctx);
    // Counts the tensor's bookkeeping and data plus one alignment step for padding. Testing this
    // beforehand turns a full context into a logged error and a null result.
    const uint64_t need = (uint64_t) dade_tensor_overhead() + nbytes + DADE_MEM_ALIGN;
    if (used > size || need > size - used) {
        LOG_ERROR("load_tensor_from_file: '%s' needs %llu bytes, the context has %llu free", path.c_str(),
                  (unsigned long long) need, (unsigned long long) (used > size ? 0 : size - used));
        return nullptr;
    }
    // From here on ctx holds the tensor; a failed read returns null but does not take it out
    // again.
    dade_tensor * tensor = dade_new_tensor_4d(ctx, t, ne[0], ne[1], ne[2], ne[3]);
    const size_t  bytes  = dade_nbytes(tensor);
    if (bytes != 0 && fread(tensor->data, 1, bytes, f) != bytes) {
        // the file shrank after its size was taken
        LOG_ERROR("incomplete file '%s'", path.c_str());
        return nullptr;
    }
    return tensor;
}
