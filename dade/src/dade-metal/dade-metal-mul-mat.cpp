// Which kernel a matrix product takes on Metal, and with which launch
// parameters: the Walsh-Hadamard transform, the few-row simdgroup-matrix
// kernels, the multi-row and plain matrix-vector kernels and the
// matrix-matrix kernels, and the two roads of the expert product. The batch
// geometry is baked into each pipeline as function constants, so a
// pipeline is named (and cached) by its kernel and those values.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "dade-impl.h"
#include "dade-metal-ops.h"

namespace {

// Q4_0 is not in this set although it has such kernels as well: its step along a row is 32 instead
// of 64, so the functions below test it by hand. Code that asks only this set would miss it.
constexpr uint64_t k_mma_types =
    dade_metal_type_set({DADE_TYPE_F32,    DADE_TYPE_F16,     DADE_TYPE_Q4_1,   DADE_TYPE_Q5_0,    DADE_TYPE_Q5_1,
                         DADE_TYPE_Q8_0,   DADE_TYPE_Q2_K,    DADE_TYPE_Q3_K,   DADE_TYPE_Q4_K,    DADE_TYPE_Q5_K,
                         DADE_TYPE_Q6_K,   DADE_TYPE_IQ2_XXS, DADE_TYPE_IQ2_XS, DADE_TYPE_IQ3_XXS, DADE_TYPE_IQ1_S,
                         DADE_TYPE_IQ4_NL, DADE_TYPE_IQ3_S,   DADE_TYPE_IQ2_S,  DADE_TYPE_IQ4_XS,  DADE_TYPE_IQ1_M,
                         DADE_TYPE_BF16,   DADE_TYPE_TQ2_0,   DADE_TYPE_MXFP4,  DADE_TYPE_Q1_0,    DADE_TYPE_Q2_0});
// Consulted in use_mma after F32, TQ2_0 and BF16 have had their own thresholds. A type found in
// none of these starts at two rows.
constexpr uint64_t k_mma_three_rows =
    dade_metal_type_set({DADE_TYPE_F16, DADE_TYPE_Q5_0, DADE_TYPE_Q5_1, DADE_TYPE_Q2_K, DADE_TYPE_Q4_K,
                         DADE_TYPE_IQ4_NL, DADE_TYPE_MXFP4, DADE_TYPE_Q2_0});

bool is_mma_type(enum dade_type t) { return dade_metal_type_in(t, k_mma_types); }

// These types may take the multi-row vector kernels from 2 rows of activations up, those of
// is_ext4_type only from 4. The two sets do not overlap, so a type has one lower limit.
bool is_ext2_type(enum dade_type t) {
    constexpr uint64_t set = dade_metal_type_set({DADE_TYPE_F32, DADE_TYPE_F16, DADE_TYPE_Q4_0, DADE_TYPE_Q4_1,
                                                  DADE_TYPE_Q5_0, DADE_TYPE_Q5_1, DADE_TYPE_Q8_0, DADE_TYPE_BF16,
                                                  DADE_TYPE_MXFP4, DADE_TYPE_Q1_0, DADE_TYPE_Q2_0, DADE_TYPE_IQ4_NL});
    return dade_metal_type_in(t, set);
}

bool is_ext4_type(enum dade_type t) {
    constexpr uint64_t set =
        dade_metal_type_set({DADE_TYPE_Q2_K, DADE_TYPE_Q3_K, DADE_TYPE_Q4_K, DADE_TYPE_Q5_K, DADE_TYPE_Q6_K});
    return dade_metal_type_in(t, set);
}

// The slots per token that have an expert id map kernel.
bool has_map0_instance(int64_t ne20) {
    // Each number here ends up in a kernel name of the form kernel_mul_mm_id_map0_ne20_8, so an
    // entry without a kernel behind it would fail at compile time. A count that is not listed,
    // such as 3, sends the expert product down the matrix-vector road.
    for (int n : { 1, 2, 4, 5, 6, 8, 9, 10, 16, 22 }) {
        if (ne20 == n) {
            return true;
        }
    }
    return false;
}

// Threadgroup memory of the map kernel, rounded up to a multiple of 16 bytes. With 7 experts and 2
// slots it is (2 * 2 + 8) * 7 = 84, which becomes 96. The road choice and the pipeline getter both
// use this function, so the size tested is the size launched.
size_t map0_smem(int64_t ne02, int64_t ne20) {
    const size_t raw = size_t(2 * ne20 + 8) * size_t(ne02);
    return (raw + 15) / 16 * 16;
}

// Matrix-vector launch parameters by weight type.
struct mv_params {
    int         nsg    = 0;
    int         nr0    = 0;
    int         nr1    = 1;
    size_t      smem   = 0;
    bool        split  = false;
    const char * suffix = "";
};

// Fills the launch parameters from the weight type, the row length and, for Q6_K, the number of
// activation rows. With for_id set, the result serves the expert product, which has neither the
// short-row nor the multi-row kernels to choose from.
mv_params mv_params_for(const dade_tensor * op, bool for_id) {
    const dade_tensor * src0 = op->src[0];
    const dade_tensor * src1 = op->src[1];
    const int64_t       ne00 = src0->ne[0];
    const int64_t       ne11 = src1->ne[1];
    mv_params           p;

    // Short rows may be split when their number of 32-element pieces divides 32. A row of 256 has
    // 8 pieces, so it is split and nr0 is 8; a row of 768 has 24, which does not divide 32, so it
    // stays whole with nr0 4. The test on blocks also keeps the remainder from dividing by zero
    // for rows under 32.
    auto iq_split = [&](mv_params & q) {
        if (ne00 <= 1023) {
            const int64_t blocks = ne00 / 32;
            q.split = blocks > 0 && 32 % blocks == 0;
            q.nr0   = q.split ? 8 : 4;
        } else {
            q.split = false;
            q.nr0   = 4;
        }
    };

    switch (src0->type) {
        case DADE_TYPE_F32:
        case DADE_TYPE_F16:
        case DADE_TYPE_BF16:
            if (ne00 >= 32 || for_id) {
                // One simdgroup per started 128 elements, at most 4: a row of 300 gives (300 +
                // 127) / 128 = 3, and since 300 is a multiple of 4 it takes the "_4" kernel. An
                // expert product comes here even with a row under 32, where it gets one simdgroup.
                p.nsg    = int(std::min<int64_t>(4, (ne00 + 127) / 128));
                p.nsg    = std::max(p.nsg, 1);
                p.nr0    = 2;
                p.smem   = 256;
                p.suffix = ne00 % 4 == 0 ? "_4" : "";
            } else {
                p.nsg    = 1;
                p.nr0    = 32;
                p.smem   = 0;
                p.suffix = "_short";
            }
            break;
        case DADE_TYPE_Q4_0:
        case DADE_TYPE_Q4_1:
        case DADE_TYPE_Q5_0:
        case DADE_TYPE_Q5_1:
        case DADE_TYPE_Q2_K:
        case DADE_TYPE_TQ2_0:
            p.nsg = 2;
            p.nr0 = 4;
            break;
        case DADE_TYPE_Q8_0:
            p.nsg  = 4;
            p.nr0  = 2;
            p.smem = 256;
            break;
        case DADE_TYPE_Q3_K:
        case DADE_TYPE_Q4_K:
        case DADE_TYPE_MXFP4:
            p.nsg = 2;
            p.nr0 = 2;
            break;
        case DADE_TYPE_Q5_K:
            p.nsg = 2;
            p.nr0 = 1;
            break;
        case DADE_TYPE_Q6_K:
            p.nsg = 2;
            p.nr0 = 2;
            // Two or three activation rows are handled in one launch by a kernel of their own. The
            // suffix and nr1 have to change together, since the suffix picks the kernel and nr1
            // tells the caller how many rows it covers.
            if (!for_id && (ne11 == 2 || ne11 == 3)) {
                p.suffix = ne11 == 2 ? "_r1_2" : "_r1_3";
                p.nr1    = int(ne11);
            }
            break;
        case DADE_TYPE_IQ2_XXS:
        case DADE_TYPE_IQ2_XS:
        case DADE_TYPE_IQ3_XXS:
        case DADE_TYPE_IQ3_S:
            p.nsg  = 2;
            p.smem = src0->type == DADE_TYPE_IQ2_XXS  ? 2176
                     : src0->type == DADE_TYPE_IQ2_XS ? 4224
                     : src0->type == DADE_TYPE_IQ3_XXS ? 1152
                                                       : 2048;
            iq_split(p);
            break;
        case DADE_TYPE_IQ1_S:
        case DADE_TYPE_IQ2_S:
        case DADE_TYPE_IQ1_M:
            p.nsg = 2;
            iq_split(p);
            break;
        case DADE_TYPE_IQ4_NL:
        case DADE_TYPE_IQ4_XS:
            p.nsg  = 2;
            p.nr0  = 2;
            p.smem = 128;
            break;
        case DADE_TYPE_Q1_0:
        case DADE_TYPE_Q2_0:
            p.nsg = 2;
            p.nr0 = 8;
            break;
        default:
            // The type is logged before the abort because the abort's message does not tell which
            // one arrived. A new weight type needs a case above before any vector product can use
            // it.
            DADE_LOG_ERROR("Asserting on type %d\n", (int) src0->type);
            DADE_ABORT("not implemented");
    }
    return p;
}

// Pipeline names are put together for every product a plan looks at;
// printf's general machinery was most of a plan's time, so these names
// (their formats hold only %s and %d) are written directly.
struct name_arg {
    // A null str marks the argument as a number; key_push relies on this to tell the two apart.
    // The constructors are implicit so that a braced list can mix strings and integers.
    const char * str = nullptr;
    long long    num = 0;
    name_arg()       = default;
    name_arg(const char * s) : str(s) {}
    name_arg(char * s) : str(s) {}
    name_arg(int v) : num(v) {}
};

// Writes at most cap - 1 characters and always ends the text, so cap must be at least 1. Text that
// does not fit is cut off without a sign to the caller. Placeholders left over once the arguments
// run out are copied as they stand. The kind of each argument must match its placeholder, since a
// %s reads str without checking it for null.
void name_format_list(char * out, size_t cap, const char * fmt, const name_arg * args, size_t n_args) {
    char *       o   = out;
    char * const end = out + cap - 1;
    size_t       a   = 0;
    const char * f   = fmt;
    while (*f && o < end) {
        if (f[0] != '%' || (f[1] != 's' && f[1] != 'd') || a == n_args) {
            *o++ = *f++;
            continue;
        }
        const name_arg & arg = args[a++];
        if (f[1] == 's') {
            const size_t len = std::min(std::strlen(arg.str), size_t(end - o));
            std::memcpy(o, arg.str, len);
            o += len;
        } else {
            // The longest 64-bit integer takes 19 digits and a sign, so 24 bytes are enough and
            // the conversion cannot run out of room.
            char buf[24];
            auto res = std::to_chars(buf, buf + sizeof(buf), arg.num);
            for (const char * p = buf; p < res.ptr && o < end;) {
                *o++ = *p++;
            }
        }
        f += 2;
    }
    *o = '\0';
}

// Looks the pipeline up by its name and compiles it with the constants on
// a miss (the constants are built only then).
template <typename Fill>
dade_metal_pipeline_with_params cached_or_compiled(dade_metal_library * lib, const char * base, const char * name,
                                                   Fill fill) {
    // The text lookup matters even after a key has missed: the same names can be reached by a
    // different key, and then the existing pipeline is found without compiling again.
    dade_metal_pipeline_with_params res = dade_metal_library_get_pipeline(lib, name);
    if (!res.pipeline) {
        dade_metal_cv * cv = dade_metal_cv_init();
        fill(cv);
        res = dade_metal_library_compile_pipeline(lib, base, name, cv);
        dade_metal_cv_free(cv);
    }
    return res;
}

// A pipeline's two names as a getter writes them: the kernel's name from
// `base` and its arguments, then the pipeline name from `name`, whose first
// %s is the kernel's name, and the arguments that follow it.
struct name_spec {
    // The list only refers to its elements and does not own them. A spec can therefore be passed
    // down a call or kept in the local variable it was initialised in, but it must not be stored
    // for later.
    const char *                    fmt;
    std::initializer_list<name_arg> args;
};

void key_push(dade_metal_pipeline_key & key, const name_spec & spec) {
    // every getter's two formats hold fewer arguments than the key holds words
    DADE_ASSERT(key.n + 1 + int(spec.args.size()) <= dade_metal_pipeline_key::k_cap);
    // Strings enter the key by address and not by content, which makes building it cheap. Their
    // addresses must stay valid and keep the same text for as long as the key is remembered. Equal
    // texts at two addresses only give two keys; the lookup by name then brings them back to one
    // pipeline.
    key.v[key.n++] = uint64_t(uintptr_t(spec.fmt));
    for (const name_arg & a : spec.args) {
        key.v[key.n++] = a.str ? uint64_t(uintptr_t(a.str)) : uint64_t(a.num);
    }
}

// The pipeline of these names when the key the getter made from the same
// values found none: the names are written and looked up (compiled on a
// miss), and the key remembered once a pipeline is there, so a compile
// that failed is asked for again next time.
template <typename Fill>
__attribute__((noinline)) dade_metal_pipeline_with_params keyed_miss(dade_metal_library *            lib,
                                                                     const dade_metal_pipeline_key & key,
                                                                     const name_spec & base, const name_spec & name,
                                                                     Fill fill) {
    dade_metal_pipeline_with_params res;
    char     base_text[128];  // kernel names are short; the pipeline name appends the constants
    char     name_text[256];
    // The first argument points at base_text before anything has been written there, so the
    // kernel's name has to be formatted before the pipeline's name. Swapping the two format calls
    // below would read an uninitialised buffer.
    name_arg name_args[dade_metal_pipeline_key::k_cap] = {name_arg(base_text)};
    size_t   n_name                                    = 1;
    for (const name_arg & a : name.args) {
        name_args[n_name++] = a;
    }
    name_format_list(base_text, sizeof(base_text), base.fmt, base.args.begin(), base.args.size());
    name_format_list(name_text, sizeof(name_text), name.fmt, name_args, n_name);
    res = cached_or_compiled(lib, base_text, name_text, fill);
    if (res.pipeline) {
        dade_metal_library_add_key(lib, key, res.pipeline);
    }
    return res;
}

// The pipeline of these names: found by the numbers they are written from,
// so the names are written (and looked up) only the first time a library
// meets them.
template <typename Fill>
dade_metal_pipeline_with_params named_pipeline(dade_metal_library * lib, const name_spec & base, const name_spec & name,
                                               Fill fill) {
    dade_metal_pipeline_key key;
    key_push(key, base);
    key_push(key, name);
    dade_metal_pipeline_with_params res;
    // A hit fills in only the pipeline. The launch parameters are not remembered with the key, so
    // getters that need them set them after this call, on a hit as well as on a miss.
    res.pipeline = dade_metal_library_find_key(lib, key);
    if (res.pipeline) {
        return res;
    }
    return keyed_miss(lib, key, base, name, fill);
}

// Compares only the first two strides: a tensor whose elements lie further apart than its rows
// counts as transposed.
bool transposed(const dade_tensor * t) { return t->nb[0] > t->nb[1]; }

// Number of 8-row tiles the activations need: 1 to 8 rows take one tile, 9 and more take two. The
// few-row path stops at 16 rows, so two are enough there.
int mma_rt(const dade_tensor * op) { return op->src[1]->ne[1] >= 9 ? 2 : 1; }

// Elements of a weight row taken per step, or 0 when the type has no such kernel. Q8_0 depends on
// the tile count: 32 with one tile, 64 with two. The same rule is written out in use_mma in terms
// of rows (8 or fewer means one tile), and the two must stay in step.
int mma_k_step(enum dade_type type, int rt) {
    if ((int)type > 42) {
        return 0;
    }
    if (type == DADE_TYPE_Q4_0) {
        return 32;
    }
    if (is_mma_type(type)) {
        return (type == DADE_TYPE_Q8_0 && rt == 1) ? 32 : 64;
    }
    return 0;
}

// Kind 0 covers exactly the cases whose step is 32, kind 1 is Q5_K and kind 2 is everything else.
// The first two make the pipeline depend on the row length, as mv_mma_pipeline shows.
int mma_kind(enum dade_type type, int rt) {
    if (type == DADE_TYPE_Q4_0 || (type == DADE_TYPE_Q8_0 && rt == 1)) {
        return 0;
    }
    if (type == DADE_TYPE_Q5_K) {
        return 1;
    }
    return 2;
}

// The transform needs an operator marked for it, F32 output, packed tensors and equal input and
// output shapes. Only the power-of-two lengths from 64 to 8192 qualify; any other length falls
// through to the ordinary product.
bool use_fwht(const dade_tensor * op, size_t max_theadgroup_memory_size) {
    const dade_tensor * src1 = op->src[1];
    if (dade_get_op_params_i32(op, 1) != 1 || op->type != DADE_TYPE_F32) {
        return false;
    }
    if (src1->type != DADE_TYPE_F32 && src1->type != DADE_TYPE_F16) {
        return false;
    }
    if (!dade_is_contiguous_inline(src1) || !dade_is_contiguous_inline(op) || !dade_are_same_shape(src1, op)) {
        return false;
    }
    const int64_t n = src1->ne[0];
    if (n == 64 || n == 128 || n == 256 || n == 512) {
        return true;
    }
    if (n == 1024 || n == 2048 || n == 4096 || n == 8192) {
        // The longer lengths need a whole row of 4-byte values in threadgroup memory: 4096
        // elements take 16384 bytes and 8192 take 32768. A device with less turns the transform
        // down for that length. Lengths up to 512 are accepted without this test.
        return size_t(4 * n) <= max_theadgroup_memory_size;
    }
    return false;
}

// Decides from type, shape and layout alone. Whether the device has simdgroup matrices is not
// looked at here, so the caller has to test that first, as the plan does.
bool use_mma(const dade_tensor * op) {
    const dade_tensor * src0 = op->src[0];
    const dade_tensor * src1 = op->src[1];
    const enum dade_type t   = src0->type;
    const int64_t ne11       = src1->ne[1];

    int k_step = 0;
    if (t == DADE_TYPE_Q4_0) {
        k_step = 32;
    } else if (is_mma_type(t)) {
        k_step = (t == DADE_TYPE_Q8_0 && ne11 <= 8) ? 32 : 64;
    } else {
        return false;
    }
    // Rows must be made of whole steps, since there is no path for a remainder: an F16 row of 96
    // is refused because 96 % 64 is 32, while a Q4_0 row of 96 passes with its step of 32.
    if (src0->ne[0] % k_step != 0 || src0->nb[0] != dade_type_size_inline(t)) {
        return false;
    }
    // These are the three values mv_broadcast_of asserts to fit 16 bits. Refusing them here lets a
    // large batch fall through to another path before that assert could stop the program on this
    // one.
    if (src1->ne[2] > 32767 || src1->ne[2] / src0->ne[2] > 32767 || src1->ne[3] / src0->ne[3] > 32767) {
        return false;
    }
    if (src1->type != DADE_TYPE_F32) {
        return false;
    }
    // Fewest activation rows at which this path is chosen over the others, by weight type. F32
    // with 5 rows is left to the later paths, while Q4_K is taken from 3 rows and Q4_0 from 2.
    int min_rows = 2;
    if (t == DADE_TYPE_F32) {
        min_rows = 6;
    } else if (t == DADE_TYPE_TQ2_0) {
        min_rows = 5;
    } else if (t == DADE_TYPE_BF16) {
        min_rows = 4;
    } else if (dade_metal_type_in(t, k_mma_three_rows)) {
        min_rows = 3;
    }
    if (ne11 < min_rows || ne11 > 16) {
        return false;
    }
    if (transposed(src0) || transposed(src1)) {
        return false;
    }
    // The activations must be packed floats, with every row, matrix and batch starting a multiple
    // of 16 bytes after the one before. A row stride of 4 * 66 = 264 bytes fails, since 264 % 16
    // is 8.
    return src1->nb[0] == 4 && src1->nb[1] % 16 == 0 && src1->nb[2] % 16 == 0 && src1->nb[3] % 16 == 0;
}

// How the activations' matrices broadcast over the weights' (their count
// and the two ratios), which the vector kernels' names carry in 16 bits.
struct mv_broadcast {
    int64_t ne12, r2, r3;
};

mv_broadcast mv_broadcast_of(const dade_tensor * op) {
    const dade_tensor * src0 = op->src[0];
    const dade_tensor * src1 = op->src[1];
    // With 8 activation matrices over 2 weight matrices r2 is 4; a ratio of 1 means no broadcast
    // in that dimension. The divisions assume the activation counts are multiples of the weight
    // counts, which the plan asserts only on its later paths.
    const mv_broadcast  b    = {src1->ne[2], src1->ne[2] / src0->ne[2], src1->ne[3] / src0->ne[3]};
    DADE_ASSERT(b.ne12 <= INT16_MAX && b.r2 <= INT16_MAX && b.r3 <= INT16_MAX);
    return b;
}

// Two 32-bit values in one key word (each keeps its own bits, so equal
// words are equal pairs).
uint64_t key_pair(int64_t lo, int64_t hi) { return uint64_t(uint32_t(lo)) | (uint64_t(uint32_t(hi)) << 32); }

// The few-row simdgroup-matrix pipeline, asked for by every such product a
// plan meets: its key is six words (the kernel's format, then the values
// its names are written from, two to a word) rather than the generic key's
// one per value, and the names are put together only on a miss.
dade_metal_pipeline_with_params mv_mma_pipeline(dade_metal_library * lib, const dade_tensor * op, int nsg, int nt,
                                                int rt, bool add) {
    const dade_tensor * src0  = op->src[0];
    const dade_tensor * src1  = op->src[1];
    const auto [ne12, r2, r3] = mv_broadcast_of(op);
    // the whole-block and q5_K kinds index rows by a baked-in row length
    const int32_t ne00 = mma_kind(src0->type, rt) == 2 ? 0 : int32_t(src0->ne[0]);

    static constexpr const char * k_base = "kernel_mul_mv_mma_%s_%s_nt%d_rt%d";
    dade_metal_pipeline_key       key;
    // Every value that goes into the names or the constants below must also be in this key. One
    // left out would let two different products find the same pipeline.
    key.v[0] = uint64_t(uintptr_t(k_base));
    key.v[1] = key_pair(src0->type, src1->type);
    key.v[2] = key_pair(nt, rt);
    key.v[3] = key_pair(nsg, int(ne12));
    key.v[4] = key_pair(int(r2), int(r3));
    key.v[5] = key_pair(ne00, add ? 1 : 0);
    key.n    = 6;

    dade_metal_pipeline_with_params res;
    res.pipeline = dade_metal_library_find_key(lib, key);
    if (!res.pipeline) {
        res = keyed_miss(
            lib, key, {k_base, {dade_type_name(src0->type), dade_type_name(src1->type), nt, rt}},
            {"%s_nsg=%d_ne12=%d_r2=%d_r3=%d_ne00=%d_add=%d", {nsg, int(ne12), int(r2), int(r3), ne00, add ? 1 : 0}},
            [&](dade_metal_cv * cv) {
                dade_metal_cv_set_int16(cv, int16_t(nsg), FC_MUL_MV_MMA + 0);
                dade_metal_cv_set_int16(cv, int16_t(ne12), FC_MUL_MV_MMA + 1);
                dade_metal_cv_set_int16(cv, int16_t(r2), FC_MUL_MV_MMA + 2);
                dade_metal_cv_set_int16(cv, int16_t(r3), FC_MUL_MV_MMA + 3);
                dade_metal_cv_set_int32(cv, ne00, FC_MUL_MV_MMA + 4);
                dade_metal_cv_set_bool(cv, add, FC_MUL_MV_MMA + 5);
            });
    }
    // One simdgroup handles 8 * nt weight rows against 8 * rt activation rows. The memory grows
    // with the tiles and the simdgroups alike: nsg 16, nt 4 and rt 1 need 256 * 16 * 4 = 16384
    // bytes.
    res.nsg  = nsg;
    res.nr0  = 8 * nt;
    res.nr1  = 8 * rt;
    res.smem = size_t(256) * nsg * nt * rt;
    return res;
}

// Picks the simdgroups and the row tiles, then corrects them by what the compiled pipeline allows.
// For F16 weights of 2048 by 4096 and 4 activation rows, a row has 2048 / 64 = 32 steps, nsg
// starts at 16, tile_cap is 16384 / (16 * 256) = 4, c is min(4, 4) and nt becomes 4.
dade_metal_pipeline_with_params mv_mma_auto(dade_metal_library * lib, const dade_tensor * op, bool add) {
    const dade_tensor * src0 = op->src[0];
    const int           rt   = mma_rt(op);
    const int           step = mma_k_step(src0->type, rt);
    DADE_ASSERT(step > 0);
    const int64_t nbk  = src0->ne[0] / step;
    const int64_t ne01 = src0->ne[1];

    // Few weight rows get many simdgroups and many rows get few. The count is then limited to the
    // steps along a row, so that none is left without work: 12 steps bring 16 down to 8.
    int nsg = ne01 <= 64 ? 32 : ne01 <= 6144 ? 16 : 8;
    if (nbk < nsg) {
        // halved until it is at most the blocks along a row (and at least 1)
        nsg = nbk <= 1 ? 1 : int(std::bit_floor(uint64_t(nbk)));
    }
    // the cross-simdgroup reduction buffer stays within 16 KiB
    const int64_t tile_cap = 16384 / (int64_t(rt) * nsg * 256);
    // Tiles grow with the weight rows, one per 1024, up to what the buffer allows, and are rounded
    // down to 1, 2 or 4. With 32 simdgroups and two activation tiles the cap is 16384 / (2 * 32 *
    // 256) = 1.
    const int64_t c        = std::min<int64_t>(ne01 / 1024, tile_cap);
    const int     nt       = c >= 4 ? 4 : c >= 2 ? 2 : 1;

    dade_metal_pipeline_with_params res = mv_mma_pipeline(lib, op, nsg, nt, rt, add);
    // The thread limit is known only once the pipeline exists, and nsg is baked into it, so each
    // halving asks for another pipeline. The tile count can stay as it is, because fewer
    // simdgroups only shrink the reduction buffer.
    while (nsg > 1 && dade_metal_pipeline_max_theads_per_threadgroup(res) < 32 * nsg) {
        nsg /= 2;
        res = mv_mma_pipeline(lib, op, nsg, nt, rt, add);
    }
    return res;
}

}  // namespace

bool dade_metal_op_mul_mat_use_fwht(const dade_tensor * op, size_t max_theadgroup_memory_size) {
    return use_fwht(op, max_theadgroup_memory_size);
}

bool dade_metal_op_mul_mat_use_mma(const dade_tensor * op) { return use_mma(op); }

// Looks only at the types, so it is cheaper and looser than use_mma: a false answer rules the path
// out, while a true one still needs the full test.
bool dade_metal_op_mul_mat_may_use_mma(const dade_tensor * op) {
    const enum dade_type t = op->src[0]->type;
    return (is_mma_type(t) || t == DADE_TYPE_Q4_0) && op->src[1]->type == DADE_TYPE_F32;
}

// Matrix-matrix kernels start at 9 activation rows and weight rows of 32 elements. The tensors'
// types are not tested here, and the plan asks this only after the few-row paths have turned the
// product down.
bool dade_metal_op_mul_mat_use_mm(const dade_tensor * op, bool has_simdgroup_mm) {
    return !transposed(op->src[0]) && !transposed(op->src[1]) && has_simdgroup_mm && op->src[1]->ne[1] >= 9 &&
           op->src[0]->ne[0] >= 32;
}

bool dade_metal_op_mul_mat_id_use_mm(const dade_tensor * op, bool has_simdgroup_mm, size_t max_theadgroup_memory_size) {
    const dade_tensor * src0 = op->src[0];
    const dade_tensor * ids  = op->src[2];
    // Below these sizes the map is not built. The second source holds one row of ids per token, so
    // a batch of 31 tokens stays on the matrix-vector road whatever the size of the experts.
    if (!has_simdgroup_mm || src0->ne[0] < 64 || src0->ne[2] > 1024 || ids->ne[1] < 32) {
        return false;
    }
    // the id map needs its kernel instance and room for every expert's counts
    return has_map0_instance(ids->ne[0]) && map0_smem(src0->ne[2], ids->ne[0]) <= max_theadgroup_memory_size;
}

int dade_metal_mul_mv_mma_rt(const dade_tensor * op) { return mma_rt(op); }

int dade_metal_mul_mv_mma_k_step(enum dade_type type, int rt) { return mma_k_step(type, rt); }

int dade_metal_mul_mv_mma_kind(enum dade_type type, int rt) { return mma_kind(type, rt); }

dade_metal_pipeline_with_params dade_metal_library_get_pipeline_mul_mv(dade_metal_library * lib, const dade_tensor * op) {
    const dade_tensor * src0 = op->src[0];
    const dade_tensor * src1 = op->src[1];
    // The counts are passed to the kernel as 16-bit constants, and the casts below would cut a
    // larger value without notice.
    DADE_ASSERT(src1->ne[2] <= INT16_MAX && src1->ne[3] <= INT16_MAX);
    const mv_params p  = mv_params_for(op, false);
    const int ne12     = int(src1->ne[2]);
    const int r2       = int(src1->ne[2] / src0->ne[2]);
    const int r3       = int(src1->ne[3] / src0->ne[3]);

    dade_metal_pipeline_with_params res = named_pipeline(
        lib, {"kernel_mul_mv_%s_%s%s", {dade_type_name(src0->type), dade_type_name(src1->type), p.suffix}},
        {"%s_nsg=%d_ne12=%d_r2=%d_r3=%d_split=%d", {p.nsg, ne12, r2, r3, p.split ? 1 : 0}}, [&](dade_metal_cv * cv) {
            // Index 1 is skipped on purpose of the layout: the plain and the multi-row vector
            // kernels number their constants from the same base, index 1 is set only for the
            // multi-row ones and index 5 only for the plain ones. Renumbering one getter has to
            // take the other into account.
            dade_metal_cv_set_int16(cv, int16_t(p.nsg), FC_MUL_MV + 0);
            dade_metal_cv_set_int16(cv, int16_t(ne12), FC_MUL_MV + 2);
            dade_metal_cv_set_int16(cv, int16_t(r2), FC_MUL_MV + 3);
            dade_metal_cv_set_int16(cv, int16_t(r3), FC_MUL_MV + 4);
            dade_metal_cv_set_bool(cv, p.split, FC_MUL_MV + 5);
        });
    res.nsg  = p.nsg;
    res.nr0  = p.nr0;
    res.nr1  = p.nr1;
    res.smem = p.smem;
    return res;
}

// The caller chooses the simdgroups and the two block counts, so unlike the other getters this one
// returns no launch parameters. The plan keeps nxpsg and r1ptg in its own fields for that reason.
dade_metal_pipeline_with_params dade_metal_library_get_pipeline_mul_mv_ext(dade_metal_library * lib, const dade_tensor * op,
                                                                           int nsg, int nxpsg, int r1ptg) {
    const dade_tensor * src0 = op->src[0];
    const dade_tensor * src1 = op->src[1];
    const auto [ne12, r2, r3] = mv_broadcast_of(op);

    return named_pipeline(
        lib, {"kernel_mul_mv_ext_%s_%s_r1_%d", {dade_type_name(src0->type), dade_type_name(src1->type), r1ptg}},
        {"%s_nsg=%d_nxpsg=%d_ne12=%d_r2=%d_r3=%d", {nsg, nxpsg, int(ne12), int(r2), int(r3)}}, [&](dade_metal_cv * cv) {
            dade_metal_cv_set_int16(cv, int16_t(nsg), FC_MUL_MV + 0);
            dade_metal_cv_set_int16(cv, int16_t(nxpsg), FC_MUL_MV + 1);
            dade_metal_cv_set_int16(cv, int16_t(ne12), FC_MUL_MV + 2);
            dade_metal_cv_set_int16(cv, int16_t(r2), FC_MUL_MV + 3);
            dade_metal_cv_set_int16(cv, int16_t(r3), FC_MUL_MV + 4);
        });
}

dade_metal_pipeline_with_params dade_metal_library_get_pipeline_mul_mv_mma(dade_metal_library * lib, const dade_tensor * op,
                                                                           int nsg, int nt, int rt, bool add) {
    return mv_mma_pipeline(lib, op, nsg, nt, rt, add);
}

dade_metal_pipeline_with_params dade_metal_library_get_pipeline_mul_mv_mma_auto(dade_metal_library * lib,
                                                                                const dade_tensor * op, bool add) {
    return mv_mma_auto(lib, op, add);
}

dade_metal_pipeline_with_params dade_metal_library_get_pipeline_mul_mm(dade_metal_library * lib, const dade_tensor * op,
                                                                       bool has_tensor) {
    const dade_tensor * src0 = op->src[0];
    const dade_tensor * src1 = op->src[1];
    DADE_ASSERT(op->src[1]->ne[2] <= INT16_MAX && op->src[1]->ne[3] <= INT16_MAX);
    // The output tile is 64 by nr1, and nr1 depends on the device's tensor support. An output of
    // 128 by 32 fills whole tiles without that support but not with it, where a tile has 128 rows;
    // bc_out and the pipeline's name change accordingly.
    const int  nr1    = has_tensor ? 128 : 32;
    const bool bc_inp = src0->ne[0] % 32 != 0;
    const bool bc_out = op->ne[0] % 64 != 0 || op->ne[1] % nr1 != 0;
    const int  ne12   = int(src1->ne[2]);
    const int  ne13   = int(src1->ne[3]);
    const int  r2     = int(src1->ne[2] / src0->ne[2]);
    const int  r3     = int(src1->ne[3] / src0->ne[3]);

    dade_metal_pipeline_with_params res = named_pipeline(
        lib, {"kernel_mul_mm_%s_%s", {dade_type_name(src0->type), dade_type_name(src1->type)}},
        {"%s_bci=%d_bco=%d_ne12=%d_ne13=%d_r2=%d_r3=%d", {bc_inp ? 1 : 0, bc_out ? 1 : 0, ne12, ne13, r2, r3}},
        [&](dade_metal_cv * cv) {
            dade_metal_cv_set_bool(cv, bc_inp, FC_MUL_MM + 0);
            dade_metal_cv_set_bool(cv, bc_out, FC_MUL_MM + 1);
            dade_metal_cv_set_int16(cv, int16_t(ne12), FC_MUL_MM + 2);
            dade_metal_cv_set_int16(cv, int16_t(ne13), FC_MUL_MM + 3);
            dade_metal_cv_set_int16(cv, int16_t(r2), FC_MUL_MM + 4);
            dade_metal_cv_set_int16(cv, int16_t(r3), FC_MUL_MM + 5);
        });
    res.nsg  = 4;
    res.nr0  = 64;
    res.nr1  = nr1;
    // An output with partial tiles needs 8192 bytes of threadgroup memory instead of 6144. The
    // tensor path uses 4096 in both cases.
    res.smem = has_tensor ? 4096 : (bc_out ? 8192 : 6144);
    return res;
}

dade_metal_pipeline_with_params dade_metal_library_get_pipeline_mul_mv_id(dade_metal_library * lib, const dade_tensor * op) {
    const dade_tensor * src0 = op->src[0];
    const dade_tensor * src1 = op->src[1];
    const mv_params     p    = mv_params_for(op, true);

    dade_metal_pipeline_with_params res = named_pipeline(
        lib, {"kernel_mul_mv_id_%s_%s%s", {dade_type_name(src0->type), dade_type_name(src1->type), p.suffix}},
        {"%s_nsg=%d_split=%d", {p.nsg, p.split ? 1 : 0}}, [&](dade_metal_cv * cv) {
            dade_metal_cv_set_int16(cv, int16_t(p.nsg), FC_MUL_MV + 0);
            // The three batch constants are fixed at 1, since the plan launches each slot of each
            // token as a product of its own and nothing is broadcast. The pipeline's name needs no
            // batch values for the same reason.
            dade_metal_cv_set_int16(cv, 1, FC_MUL_MV + 2);
            dade_metal_cv_set_int16(cv, 1, FC_MUL_MV + 3);
            dade_metal_cv_set_int16(cv, 1, FC_MUL_MV + 4);
            dade_metal_cv_set_bool(cv, p.split, FC_MUL_MV + 5);
        });
    res.nsg  = p.nsg;
    res.nr0  = p.nr0;
    res.nr1  = 1;
    res.smem = p.smem;
    return res;
}

dade_metal_pipeline_with_params dade_metal_library_get_pipeline_mul_mm_id(dade_metal_library * lib, const dade_tensor * op) {
    const dade_tensor * src0 = op->src[0];
    const dade_tensor * src1 = op->src[1];
    const bool bc_inp        = src0->ne[0] % 32 != 0;

    // Kept in a variable because both branches below use it; the argument list stays alive as long
    // as the variable does.
    const name_spec base = {"kernel_mul_mm_id_%s_%s", {dade_type_name(src0->type), dade_type_name(src1->type)}};
#if DADE_HAS_METAL_MUL_MAT_ID_AMAX
    const bool                      amax = dade_metal_op_mul_mat_id_prescaled(op);
    dade_metal_pipeline_with_params res =
        named_pipeline(lib, base, {"%s_bci=%d_amax=%d", {bc_inp ? 1 : 0, amax ? 1 : 0}}, [&](dade_metal_cv * cv) {
            dade_metal_cv_set_bool(cv, bc_inp, FC_MUL_MM + 0);
            dade_metal_cv_set_bool(cv, amax, FC_MUL_MM + 6);
        });
#else
    dade_metal_pipeline_with_params res =
        named_pipeline(lib, base, {"%s_bci=%d", {bc_inp ? 1 : 0}},
                       [&](dade_metal_cv * cv) { dade_metal_cv_set_bool(cv, bc_inp, FC_MUL_MM + 0); });
#endif
    res.smem = 8192;
    return res;
}

bool dade_metal_op_mul_mat_id_prescaled(const dade_tensor * op) {
#if DADE_HAS_METAL_MUL_MAT_ID_AMAX
    return op->op == DADE_OP_MUL_MAT_ID && int(dade_prec_get_src(op, 1)) == 10;
#else
    (void) op;
    return false;
#endif
}

// Comes to 8 + 1024 = 1032 bytes when the feature is built in. The size does not depend on the
// operator, so a tensor's allocation stays the same whether or not its product is prescaled.
size_t dade_metal_op_mul_mat_id_extra_amax(const dade_tensor *) {
    // inverse scale, scale and 256 partial maxima, reserved on every expert product
    return DADE_HAS_METAL_MUL_MAT_ID_AMAX ? 2 * 4 + 256 * 4 : 0;
}

dade_metal_pipeline_with_params dade_metal_library_get_pipeline_mul_mm_id_amax_part(dade_metal_library * lib) {
    const char *                    name = "kernel_mul_mm_id_amax_part_f32";
    // Without function constants there is nothing to tell variants apart, so the kernel's name
    // also serves as the pipeline's name.
    dade_metal_pipeline_with_params res  = cached_or_compiled(lib, name, name, [](dade_metal_cv *) {});
    res.smem                             = 128;
    return res;
}

dade_metal_pipeline_with_params dade_metal_library_get_pipeline_mul_mm_id_amax(dade_metal_library * lib) {
    const char *                    name = "kernel_mul_mm_id_amax_f32";
    dade_metal_pipeline_with_params res  = cached_or_compiled(lib, name, name, [](dade_metal_cv *) {});
    res.smem                             = 128;
    return res;
}

// One group's share of the absolute maximum. Rows are counted across all matrices and each group
// takes every 256th: with 300 rows in each of 2 matrices, group 10 reads rows 10, 266 and 522, the
// last being row 222 of the second matrix. A group past the last row returns 0, which does not
// affect the overall maximum.
float dade_metal_mul_mm_id_partial_max(const float * x, int64_t ne00, int64_t ne01, int64_t ne02, size_t nb01,
                                       size_t nb02, int group) {
    float best = 0.0f;
    for (int64_t ir = group; ir < ne01 * ne02; ir += 256) {
        const int64_t i01 = ir % ne01;
        const int64_t i02 = ir / ne01;
        const float * row = reinterpret_cast<const float *>(reinterpret_cast<const char *>(x) + i01 * nb01 + i02 * nb02);
        for (int64_t i = 0; i < ne00; ++i) {
            // The order of the arguments matters for NaN: std::max keeps its first argument when
            // the comparison is false, so a NaN element is passed over, while an infinity becomes
            // the result.
            best = std::max(best, std::fabs(row[i]));
        }
    }
    return best;
}

// Expects exactly 256 partial maxima, so groups without rows must have written their 0. The
// divisor brings the largest value down to at most 32768: for 100000 the rounded-up logarithm is
// 17, the scale is 2^2 = 4 and the value becomes 25000. An infinite maximum gives no usable
// logarithm and leaves the scale at 1.
float dade_metal_mul_mm_id_scale(const float * partial_max) {
    float m = 0.0f;
    for (int g = 0; g < 256; ++g) {
        m = std::max(m, partial_max[g]);
    }
    // a power of two keeps the pre-division and the re-multiplication exact
    if (std::isfinite(m) && m > 32768.0f) {
        return std::ldexp(1.0f, int(std::ceil(std::log2(m))) - 15);
    }
    return 1.0f;
}

// Lists the launches of one expert product in the order they are to run. The matrix-vector road is
// a single launch; the matrix-matrix road first builds the map of ids, optionally finds a scale
// for the activations, and then runs the product. The barrier flags mark where a later launch
// reads what an earlier one wrote.
std::vector<dade_metal_dispatch> dade_metal_op_mul_mat_id_plan(dade_metal_library * lib,
                                                               const dade_metal_device_props * props,
                                                               const dade_tensor * op) {
    const dade_tensor * src0 = op->src[0];
    const dade_tensor * src1 = op->src[1];
    const dade_tensor * ids  = op->src[2];
    DADE_ASSERT(op->src[2]->type == DADE_TYPE_I32);
    DADE_ASSERT(!dade_is_transposed(op->src[0]));
    DADE_ASSERT(!dade_is_transposed(op->src[1]));
    DADE_ASSERT(src0->ne[3] == 1);
    DADE_ASSERT(src1->ne[3] == 1);
    std::vector<dade_metal_dispatch> plan;
    auto name_of = [](const dade_metal_pipeline_with_params & p) { return p.pipeline ? p.pipeline->name : ""; };
    const int64_t ne01 = src0->ne[1], ne02 = src0->ne[2];
    const int64_t ne20 = ids->ne[0], ne21 = ids->ne[1];

    if (!dade_metal_op_mul_mat_id_use_mm(op, props->has_simdgroup_mm, props->max_theadgroup_memory_size)) {
        dade_metal_pipeline_with_params p = dade_metal_library_get_pipeline_mul_mv_id(lib, op);
        // For these types nr0 is what a whole threadgroup covers, for the others it is what each
        // simdgroup covers. With 4096 weight rows F32 needs 4096 / 2 = 2048 groups, and Q4_K needs
        // 4096 / (2 * 2) = 1024. The last grid dimension runs over every slot of every token.
        const bool     per_row = src0->type == DADE_TYPE_F32 || src0->type == DADE_TYPE_F16 ||
                             src0->type == DADE_TYPE_Q8_0 || src0->type == DADE_TYPE_BF16;
        const int64_t  rows    = per_row ? p.nr0 : int64_t(p.nr0) * p.nsg;
        dade_metal_dispatch d;
        d.kernel  = name_of(p);
        d.grid    = { (ne01 + rows - 1) / rows, 1, ne20 * ne21 };
        d.threads = { 32, p.nsg, 1 };
        d.smem    = p.smem;
        plan.push_back(d);
        return plan;
    }
    const bool prescaled = dade_metal_op_mul_mat_id_prescaled(op);
    // Finding the scale takes two launches: 256 threads each leave a partial maximum here, and a
    // later launch reduces them. That one is placed after the map's barrier, so a single barrier
    // covers both the map and the partial maxima.
    if (prescaled) {
        dade_metal_pipeline_with_params p = dade_metal_library_get_pipeline_mul_mm_id_amax_part(lib);
        DADE_ASSERT(p.smem <= props->max_theadgroup_memory_size);
        dade_metal_dispatch d;
        d.kernel  = name_of(p);
        d.args    = { src1->ne[0], src1->ne[1], src1->ne[2], int64_t(src1->nb[1]), int64_t(src1->nb[2]) };
        d.grid    = { 256, 1, 1 };
        d.threads = { 256, 1, 1 };
        d.smem    = p.smem;
        plan.push_back(d);  // reads only the input: no barrier before the map
    }
    {
        dade_metal_pipeline_with_params p = dade_metal_library_get_pipeline_mul_mm_id_map0(lib, int(ne02), int(ne20));
        // The map kernel runs as one threadgroup with one thread per expert, so the number of
        // experts cannot exceed the pipeline's thread limit.
        DADE_ASSERT(ne02 <= dade_metal_pipeline_max_theads_per_threadgroup(p));
        DADE_ASSERT(p.smem <= props->max_theadgroup_memory_size);
        dade_metal_dispatch d;
        d.kernel  = name_of(p);
        d.grid    = { 1, 1, 1 };
        d.threads = { ne02, 1, 1 };
        d.smem    = p.smem;
        plan.push_back(d);
        dade_metal_pipeline_with_params z = dade_metal_library_get_pipeline_mul_mm_id_zero(lib);
        dade_metal_dispatch             dz;
        dz.kernel        = name_of(z);
        dz.grid          = { ne20, ne21, 1 };
        dz.threads       = { 32, 1, 1 };
        // The map and the zeroing launch have no barrier between them, so neither may depend on
        // the other's result. This flag closes the group for both.
        dz.barrier_after = true;  // the product reads the map
        plan.push_back(dz);
    }
    if (prescaled) {
        dade_metal_pipeline_with_params p = dade_metal_library_get_pipeline_mul_mm_id_amax(lib);
        dade_metal_dispatch             d;
        d.kernel        = name_of(p);
        d.grid          = { 1, 1, 1 };
        d.threads       = { 32, 1, 1 };
        d.smem          = p.smem;
        d.barrier_after = true;  // the product reads the scale
        plan.push_back(d);
    }
    size_t tpe = 0;
    const uint64_t n_all = uint64_t(ne20) * uint64_t(ne21);
    // Upper bound on the tiles of up to 32 entries, each tile belonging to one expert. With 64
    // experts and 4 slots for 32 tokens there are 128 entries, so min(128, 64 + 4 - 1) = 67. The
    // same formula sizes the buffer in dade_metal_op_mul_mat_id_extra_tpe, and the two must be
    // changed together or the launch and the reserved space disagree.
    const uint64_t tiles = n_all ? std::min(n_all, std::min(uint64_t(ne02), n_all) + (n_all + 31) / 32 - 1) : 0;
    (void) dade_metal_op_mul_mat_id_extra_tpe(op, &tpe);
    dade_metal_pipeline_with_params p = dade_metal_library_get_pipeline_mul_mm_id(lib, op);
    DADE_ASSERT(p.smem <= props->max_theadgroup_memory_size);
    dade_metal_dispatch d;
    d.kernel  = name_of(p);
    // One threadgroup per tile and per 64 weight rows. Since the tile count is a bound, the grid
    // can hold more groups than the ids turn out to need.
    d.grid    = { int64_t(tiles), (ne01 + 63) / 64, 1 };
    d.threads = { 128, 1, 1 };
    d.smem    = 8192;
    d.buffers = DADE_HAS_METAL_MUL_MAT_ID_AMAX ? 6 : 5;  // the scale block bound after dst
    plan.push_back(d);
    return plan;
}

// The slot count selects the kernel and the expert count is a constant of it. A slot count must
// have passed has_map0_instance before it is used here.
dade_metal_pipeline_with_params dade_metal_library_get_pipeline_mul_mm_id_map0(dade_metal_library * lib, int ne02, int ne20) {
    dade_metal_pipeline_with_params res =
        named_pipeline(lib, {"kernel_mul_mm_id_map0_ne20_%d", {ne20}}, {"%s_ne02=%d", {ne02}},
                       [&](dade_metal_cv * cv) { dade_metal_cv_set_int32(cv, ne02, FC_MUL_MM + 7); });
    res.smem = map0_smem(ne02, ne20);
    return res;
}

dade_metal_pipeline_with_params dade_metal_library_get_pipeline_mul_mm_id_zero(dade_metal_library * lib) {
    const char * base = "kernel_mul_mm_id_zero";
    return cached_or_compiled(lib, base, base, [](dade_metal_cv *) {});
}

// The order of the tests is the order of preference, and the first path that accepts wins. Each
// test relies on the earlier ones having declined: F32 weights with 4 rows miss the few-row
// minimum of 6 and go on to the multi-row kernels if the row length is a multiple of 128,
// otherwise to the plain vector kernel.
dade_metal_mul_mat_plan dade_metal_op_mul_mat_plan(dade_metal_library * lib, const dade_metal_device_props * props,
                                                   const dade_tensor * op) {
    const dade_tensor *     src0 = op->src[0];
    const dade_tensor *     src1 = op->src[1];
    dade_metal_mul_mat_plan plan;

    if (use_fwht(op, props->max_theadgroup_memory_size)) {
        // This path returns without a pipeline, so the caller has to look at the path before using
        // the pipeline field.
        plan.path = DADE_METAL_MUL_MAT_FWHT;
        return plan;
    }
    if (props->has_simdgroup_mm && use_mma(op)) {
        plan.path     = DADE_METAL_MUL_MAT_MMA;
        plan.pipeline = mv_mma_auto(lib, op, false);
        return plan;
    }

    const int64_t ne00 = src0->ne[0];
    const int64_t ne11 = src1->ne[1];
    DADE_ASSERT(ne00 == src1->ne[0]);
    DADE_ASSERT(src1->ne[2] % src0->ne[2] == 0);
    DADE_ASSERT(src1->ne[3] % src0->ne[3] == 0);

    const bool ext_rows = (is_ext2_type(src0->type) && ne11 >= 2 && ne11 <= 8) ||
                          (is_ext4_type(src0->type) && ne11 >= 4 && ne11 <= 8);
    if (ne00 % 128 == 0 && src1->type == DADE_TYPE_F32 && ext_rows) {
        // Indexed by the number of activation rows, which ext_rows has already limited to 2
        // through 8; the first two entries only fill the table. Counts up to 5 are taken in one
        // go, 6 rows use the kernel for 3, and 7 and 8 use the one for 4.
        static const int k_r1ptg[9] = { 0, 0, 2, 3, 4, 5, 3, 4, 4 };
        plan.path     = DADE_METAL_MUL_MAT_MV_EXT;
        // The wider setting needs rows that are a multiple of 256 and exactly 2 activation rows,
        // since ext_rows rules out fewer. A row of 384 passes the test for 128 but stays at 8.
        plan.nxpsg    = (ne00 % 256 == 0 && ne11 < 3) ? 16 : 8;
        plan.r1ptg    = k_r1ptg[ne11];
        plan.pipeline = dade_metal_library_get_pipeline_mul_mv_ext(lib, op, 2, plan.nxpsg, plan.r1ptg);
        return plan;
    }
    if (dade_metal_op_mul_mat_use_mm(op, props->has_simdgroup_mm)) {
        plan.path     = DADE_METAL_MUL_MAT_MM;
        plan.pipeline = dade_metal_library_get_pipeline_mul_mm(lib, op, props->has_tensor);
        return plan;
    }
    plan.path     = DADE_METAL_MUL_MAT_MV;
    plan.pipeline = dade_metal_library_get_pipeline_mul_mv(lib, op);
    return plan;
}

// -- scratch sizes, in checked 64-bit arithmetic --

namespace {

// Returns false on overflow. The builtin stores the wrapped result in that case too, so out must
// not be used without looking at the return value. Callers may pass the same variable as input and
// output, because the operands are taken by value.
bool mul_u64(uint64_t a, uint64_t b, uint64_t * out) {
    return !__builtin_mul_overflow(a, b, out);
}

bool add_u64(uint64_t a, uint64_t b, uint64_t * out) {
    return !__builtin_add_overflow(a, b, out);
}

bool to_size(uint64_t v, size_t * out) {
    // Can only fail where size_t is narrower than 64 bits. The output is left untouched then, so
    // the size functions below write no result when this step fails.
    if (v > SIZE_MAX) {
        return false;
    }
    *out = size_t(v);
    return true;
}

}  // namespace

bool dade_metal_op_mul_mat_id_extra_tpe(const dade_tensor * op, size_t * bytes) {
    const uint64_t ne02 = uint64_t(op->src[0]->ne[2]);
    uint64_t       n_all;
    if (!mul_u64(uint64_t(op->src[2]->ne[0]), uint64_t(op->src[2]->ne[1]), &n_all)) {
        return false;
    }
    // one tile per expert and one per further 32 entries bounds the tiles
    uint64_t tiles = 0;
    if (n_all > 0) {
        tiles = std::min(n_all, std::min(ne02, n_all) + (n_all + 31) / 32 - 1);
    }
    uint64_t v;
    // Three 32-bit words per tile and one more in front of the total: 67 tiles take (67 * 3 + 1) *
    // 4 = 808 bytes. Without any ids the size is still 4 bytes.
    if (!mul_u64(tiles, 3, &v) || !add_u64(v, 1, &v) || !mul_u64(v, 4, &v)) {
        return false;
    }
    return to_size(v, bytes);
}

// One 32-bit word per entry and one per expert: 128 entries and 64 experts take 192 * 4 = 768
// bytes.
bool dade_metal_op_mul_mat_id_extra_ids(const dade_tensor * op, size_t * bytes) {
    uint64_t n_all;
    uint64_t v;
    if (!mul_u64(uint64_t(op->src[2]->ne[0]), uint64_t(op->src[2]->ne[1]), &n_all) ||
        !add_u64(n_all, uint64_t(op->src[0]->ne[2]), &v) || !mul_u64(v, 4, &v)) {
        return false;
    }
    return to_size(v, bytes);
}

// Rows of up to 4096 elements need no scratch. Longer ones are cut into parts, and each part of
// each row keeps 8 bytes: two rows of 10000 elements have 3 parts each and take 3 * 2 * 8 = 48
// bytes.
bool dade_metal_op_argmax_extra(const dade_tensor * op, size_t * bytes) {
    const dade_tensor * src0 = op->src[0];
    const uint64_t      ne00 = uint64_t(src0->ne[0]);
    if (ne00 <= 4096) {
        *bytes = 0;
        return true;
    }
    // Beyond 256 parts the count stays fixed, so from 256 * 4096 = 1048576 elements on the scratch
    // per row stops growing and the parts get longer instead.
    const uint64_t npart = std::min<uint64_t>((ne00 + 4095) / 4096, 256);
    // every row of the source keeps its parts' candidates (a matrix: ne01 rows)
    uint64_t rows = uint64_t(src0->ne[1]);
    uint64_t v;
    if (!mul_u64(rows, uint64_t(src0->ne[2]), &rows) || !mul_u64(rows, uint64_t(src0->ne[3]), &rows) ||
        !mul_u64(npart, rows, &v) || !mul_u64(v, 8, &v)) {
        return false;
    }
    return to_size(v, bytes);
}

// Scratch for a convolution whose kernel is worked through in several pieces, each with 4 bytes
// for every output element. A kernel handled in one piece needs none.
bool dade_metal_op_conv_2d_extra_tmp(const dade_tensor * op, size_t * bytes) {
    const dade_tensor * w = op->src[0];
    uint64_t            k;
    if (!mul_u64(uint64_t(w->ne[0]), uint64_t(w->ne[1]), &k) || !mul_u64(k, uint64_t(w->ne[2]), &k)) {
        return false;
    }
    const uint64_t nel = uint64_t(dade_nelements(op));
    *bytes             = 0;
    // Has to come before the divisions: an empty output would make the cap divide by zero, and an
    // empty kernel would give per the value 0, by which nsplit is divided.
    if (nel == 0 || k == 0) {
        return true;
    }
    const uint64_t nblk    = (k + 31) / 32;
    // Limits the pieces by output size so that the scratch stays moderate: with 65536 output
    // elements at most 16 pieces are allowed, and from 2^20 elements on only one, which means no
    // scratch at all.
    const uint64_t cap     = ((uint64_t(1) << 20) + nel - 1) / nel;
    uint64_t       nsplit0 = std::max<uint64_t>(1, std::min((k + 31) / 96, cap));
    nsplit0                = std::min<uint64_t>(nsplit0, 32);
    const uint64_t per     = (nblk + nsplit0 - 1) / nsplit0;
    // The count is taken again from the rounded-up blocks per piece, because rounding can leave
    // fewer pieces than asked for. A kernel of 512 elements with 65536 outputs has 16 blocks and
    // asks for 5 pieces; per is 4, so only 4 pieces are used and the size is 4 * 4 * 65536 =
    // 1048576 bytes.
    const uint64_t nsplit  = (nblk + per - 1) / per;
    if (nsplit < 2) {
        return true;
    }
    uint64_t v;
    if (!mul_u64(nsplit, 4, &v) || !mul_u64(v, nel, &v)) {
        return false;
    }
    return to_size(v, bytes);
}

// Full allocation of a tensor on this backend: its data and the scratch its operator keeps with
// it. Returns false if the size does not fit, and bytes is not written then. An operator that
// needs scratch has to be known to dade_metal_op_keeps_scratch as well as to the switch, since the
// first test returns early for the rest.
bool dade_metal_alloc_size(const dade_tensor * tensor, size_t * bytes) {
    if (!dade_metal_op_keeps_scratch(tensor->op)) {
        *bytes = dade_nbytes(tensor);
        return true;
    }
    using extra_fn        = bool (*)(const dade_tensor *, size_t *);
    const uint64_t nbytes = uint64_t(dade_nbytes(tensor));
    uint64_t       total  = nbytes;
    // the scratch regions an operator keeps behind its output, in their order
    auto behind = [&](std::initializer_list<extra_fn> extras) {
        for (extra_fn f : extras) {
            size_t extra = 0;
            if (!f(tensor, &extra) || !add_u64(total, extra, &total)) {
                return false;
            }
        }
        return true;
    };
    bool ok = true;
    switch (tensor->op) {
        case DADE_OP_CUMSUM:
        case DADE_OP_ARGSORT:
            // Room for a second buffer as large as the output.
            ok = mul_u64(nbytes, 2, &total);
            break;
        case DADE_OP_ARGMAX:
            ok = behind({ dade_metal_op_argmax_extra });
            break;
        case DADE_OP_MUL_MAT_ID:
            // The regions are the tile table, the ids and then the scale block. The last has a
            // fixed size and cannot fail on its own, so it is added outside the list, whose
            // functions all report success or failure.
            ok = behind({ dade_metal_op_mul_mat_id_extra_tpe, dade_metal_op_mul_mat_id_extra_ids }) &&
                 add_u64(total, dade_metal_op_mul_mat_id_extra_amax(tensor), &total);
            break;
        case DADE_OP_CONV_2D:
            ok = behind({ dade_metal_op_conv_2d_extra_tmp });
            break;
        case DADE_OP_TOP_K:
            // Replaces the total instead of adding to it: the size follows the whole source, at 8
            // bytes per element, and not the shorter list of results. A source of 1000 elements
            // takes 8000 bytes whatever the number of results asked for.
            ok = mul_u64(uint64_t(dade_nelements(tensor->src[0])), 8, &total);
            break;
        case DADE_OP_FLASH_ATTN_EXT:
            ok = behind({ dade_metal_op_flash_attn_ext_extra });
            break;
        default:
            break;
    }
    return ok && to_size(total, bytes);
}
