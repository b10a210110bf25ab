// Internal interface of the dade tensor library: shared by the components of
// the library (operator constructors, backends, quantisers), not by its users.
#pragma once

#include "dade.h"
#include "dade-float-bits.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

// ---------------------------------------------------------------------------
// Logging helpers
// ---------------------------------------------------------------------------

#define DADE_LOG(...)       dade_log_internal(DADE_LOG_LEVEL_NONE,  __VA_ARGS__)
#define DADE_LOG_INFO(...)  dade_log_internal(DADE_LOG_LEVEL_INFO,  __VA_ARGS__)
#define DADE_LOG_WARN(...)  dade_log_internal(DADE_LOG_LEVEL_WARN,  __VA_ARGS__)
#define DADE_LOG_ERROR(...) dade_log_internal(DADE_LOG_LEVEL_ERROR, __VA_ARGS__)
#define DADE_LOG_DEBUG(...) dade_log_internal(DADE_LOG_LEVEL_DEBUG, __VA_ARGS__)

#define DADE_LOG_CONT(...)  dade_log_internal(DADE_LOG_LEVEL_CONT,  __VA_ARGS__)

#define DADE_UNREACHABLE() DADE_ABORT("unreachable code reached")

// ---------------------------------------------------------------------------
// Names
// ---------------------------------------------------------------------------

// Names the tensor head followed by tail, or head followed by the decimal
// digits of n, cut to the name's room as dade_format_name cuts it. A graph
// build names thousands of tensors (views, copies, unnamed nodes), and each
// through printf cost a rebuilt decode graph about a third of its building.
// head and tail may be the tensor's own name.
struct dade_tensor * dade_name_joined(struct dade_tensor * tensor, const char * head, const char * tail);
struct dade_tensor * dade_name_numbered(struct dade_tensor * tensor, const char * head, int n);

// ---------------------------------------------------------------------------
// Sizes
// ---------------------------------------------------------------------------

#if !defined(DADE_CHECKED_OBJECT) // (reads a switch: not for the objects the builds share)
// Whether the type is f8_e4m3; false in a build without that type.
static inline bool dade_type_is_f8_e4m3(enum dade_type type) {
#if DADE_HAS_TYPES_Q2_0_F8_E4M3
    return type == DADE_TYPE_F8_E4M3;
#else
    (void) type;
    return false;
#endif
}
#endif

#if !defined(DADE_CHECKED_OBJECT)  // (reads the build's type count: not for the objects the builds share)
// The type table, one row per id of this build, and the row an id outside
// it reads. The inline forms below give exactly the answers of
// dade_get_type_traits and of the size and layout functions of dade.cpp,
// without a call each: the planners ask them several times for every node.
extern const struct dade_type_traits dade_type_traits_rows[DADE_TYPE_COUNT];
extern const struct dade_type_traits dade_type_traits_unknown;

#if defined(__GNUC__)
#    define DADE_INLINE_ALWAYS __attribute__((always_inline)) inline
#else
#    define DADE_INLINE_ALWAYS inline
#endif

static DADE_INLINE_ALWAYS const struct dade_type_traits * dade_type_traits_inline(enum dade_type type) {
    const uint32_t id = (uint32_t) type;
    return id < (uint32_t) DADE_TYPE_COUNT ? &dade_type_traits_rows[id] : &dade_type_traits_unknown;
}

static DADE_INLINE_ALWAYS int64_t dade_blck_size_inline(enum dade_type type) {
    return dade_type_traits_inline(type)->blck_size;
}

static DADE_INLINE_ALWAYS size_t dade_type_size_inline(enum dade_type type) {
    return dade_type_traits_inline(type)->type_size;
}

static DADE_INLINE_ALWAYS bool dade_is_empty_inline(const struct dade_tensor * t) {
    return t->ne[0] == 0 || t->ne[1] == 0 || t->ne[2] == 0 || t->ne[3] == 0;
}

// ne[0] equals the block size or nb[0] the block byte size (dade_is_contiguous_rows)
static DADE_INLINE_ALWAYS bool dade_is_contiguous_rows_inline(const struct dade_tensor * t) {
    const struct dade_type_traits * tt = dade_type_traits_inline(t->type);
    return t->ne[0] == tt->blck_size || t->nb[0] == tt->type_size;
}

// dade_is_contiguous: dense rows, each dimension right behind the one before
static DADE_INLINE_ALWAYS bool dade_is_contiguous_inline(const struct dade_tensor * t) {
    const struct dade_type_traits * tt = dade_type_traits_inline(t->type);
    if (t->ne[0] != tt->blck_size && t->nb[0] != tt->type_size) {
        return false;
    }
    const size_t next = tt->type_size * (size_t) (t->ne[0] / tt->blck_size);
    return (t->ne[1] == 1 || t->nb[1] == next) && (t->ne[2] == 1 || t->nb[2] == next * (size_t) t->ne[1]) &&
           (t->ne[3] == 1 || t->nb[3] == next * (size_t) t->ne[1] * (size_t) t->ne[2]);
}

static DADE_INLINE_ALWAYS size_t dade_nbytes_inline(const struct dade_tensor * t) {
    if (t->ne[0] <= 0 || t->ne[1] <= 0 || t->ne[2] <= 0 || t->ne[3] <= 0) {
        return 0;
    }
    const struct dade_type_traits * tt        = dade_type_traits_inline(t->type);
    const size_t                    blck_size = (size_t) tt->blck_size;
    size_t                          nbytes;
    if (blck_size == 1) {
        nbytes = tt->type_size + (size_t) (t->ne[0] - 1) * t->nb[0];
    } else {
        nbytes = (size_t) t->ne[0] * t->nb[0] / blck_size;
    }
    for (int i = 1; i < DADE_MAX_DIMS; ++i) {
        nbytes += (size_t) (t->ne[i] - 1) * t->nb[i];
    }
    // types with an in-band trailer after their elements own it
    return nbytes + dade_type_extra_bytes(t->type);
}
#endif

// ---------------------------------------------------------------------------
// Memory
// ---------------------------------------------------------------------------

// Page-aligned, zero-filled memory from the system; null (with a log message)
// on failure or for a size of 0. Free with the same size.
void * dade_aligned_malloc(size_t size);
void   dade_aligned_free(void * ptr, size_t size);

// Process-heap allocation that aborts ("fatal error") when the heap refuses;
// a size of 0 logs a warning and returns null.
void * dade_malloc(size_t size);
void * dade_calloc(size_t num, size_t size);

// ---------------------------------------------------------------------------
// Context arena
// ---------------------------------------------------------------------------

enum dade_object_type {
    DADE_OBJECT_TYPE_TENSOR      = 0,
    DADE_OBJECT_TYPE_GRAPH       = 1,
    DADE_OBJECT_TYPE_WORK_BUFFER = 2,
};

// Header in front of every item of an arena.
struct dade_object {
    size_t offs; // payload offset from mem_buffer
    size_t size; // payload size, a multiple of DADE_MEM_ALIGN

    struct dade_object * next;

    enum dade_object_type type;

    char padding[4];
};

static const size_t DADE_OBJECT_SIZE = sizeof(struct dade_object);

struct dade_context {
    size_t mem_size;
    void * mem_buffer;
    bool   mem_buffer_owned;
    bool   no_alloc;

    int    n_objects;

    struct dade_object * objects_begin;
    struct dade_object * objects_end;
};

// Header of a new object with a payload of `size` bytes (rounded up to 16), or
// null with a warning when the arena has no room.
struct dade_object * dade_new_object(struct dade_context * ctx, enum dade_object_type type, size_t size);

// Every tensor is created here. `nb` (all four strides) and `view_src` are
// optional; a view of a view is resolved to the tensor that owns the data.
struct dade_tensor * dade_new_tensor_impl(struct dade_context * ctx, enum dade_type type, int n_dims,
                                          const int64_t * ne, const size_t * nb,
                                          struct dade_tensor * view_src, size_t view_offs);

void dade_print_object(const struct dade_object * obj);

// Whether t0's matrices can be multiplied with t1's, repeated over t1's
// batch: rows of the same length, and t1's heads and streams whole
// multiples of t0's (grouped-query attention shares k's heads so).
static inline bool dade_can_mul_mat(const struct dade_tensor * t0, const struct dade_tensor * t1) {
    return t0->ne[0] == t1->ne[0] && (t1->ne[2] % t0->ne[2] == 0) && (t1->ne[3] % t0->ne[3] == 0);
}

// ---------------------------------------------------------------------------
// Operator parameters: sixteen 32-bit slots, floats stored by their bits
// ---------------------------------------------------------------------------

static inline void dade_set_op_params(struct dade_tensor * tensor, const void * params, size_t params_size) {
    DADE_ASSERT(tensor != NULL);
    DADE_ASSERT(params_size <= DADE_MAX_OP_PARAMS);
    memcpy(tensor->op_params, params, params_size);
}

static inline int32_t dade_get_op_params_i32(const struct dade_tensor * tensor, uint32_t i) {
    return tensor->op_params[i];
}

static inline float dade_get_op_params_f32(const struct dade_tensor * tensor, uint32_t i) {
    float v;
    memcpy(&v, &tensor->op_params[i], sizeof(v));
    return v;
}

static inline void dade_set_op_params_i32(struct dade_tensor * tensor, uint32_t i, int32_t value) {
    tensor->op_params[i] = value;
}

static inline void dade_set_op_params_f32(struct dade_tensor * tensor, uint32_t i, float value) {
    memcpy(&tensor->op_params[i], &value, sizeof(value));
}

// ---------------------------------------------------------------------------
// Bit set and hash set of tensor pointers
// ---------------------------------------------------------------------------

typedef uint32_t dade_bitset_t;

#define BITSET_SHR 5 // log2(sizeof(dade_bitset_t) * 8)
#define BITSET_MASK (sizeof(dade_bitset_t) * 8 - 1)

static inline size_t dade_bitset_size(size_t n) {
    return (n + BITSET_MASK) >> BITSET_SHR;
}

static inline bool dade_bitset_get(const dade_bitset_t * bitset, size_t i) {
    return !!(bitset[i >> BITSET_SHR] & (UINT32_C(1) << (i & BITSET_MASK)));
}

static inline void dade_bitset_set(dade_bitset_t * bitset, size_t i) {
    bitset[i >> BITSET_SHR] |= (UINT32_C(1) << (i & BITSET_MASK));
}

static inline void dade_bitset_clear(dade_bitset_t * bitset, size_t i) {
    bitset[i >> BITSET_SHR] &= ~(UINT32_C(1) << (i & BITSET_MASK));
}

#define DADE_HASHSET_FULL           ((size_t) -1)
#define DADE_HASHSET_ALREADY_EXISTS ((size_t) -2)

struct dade_hash_set {
    size_t               size;
    dade_bitset_t *      used; // whether each slot is occupied
    struct dade_tensor ** keys;
};

// Smallest prime of the slot-count table that is at least min_sz.
size_t               dade_hash_size(size_t min_sz);
struct dade_hash_set dade_hash_set_new(size_t size);
void                 dade_hash_set_free(struct dade_hash_set * hash_set);
void                 dade_hash_set_reset(struct dade_hash_set * hash_set);

static inline size_t dade_hash(const struct dade_tensor * p) {
    // the low 4 bits of an arena record address are always zero
    return (size_t) (uintptr_t) p >> 4;
}

static inline size_t dade_hash_find(const struct dade_hash_set * hash_set, const struct dade_tensor * key) {
    size_t h = dade_hash(key) % hash_set->size;
    size_t i = h;
    while (dade_bitset_get(hash_set->used, i) && hash_set->keys[i] != key) {
        i = (i + 1) % hash_set->size;
        if (i == h) {
            return DADE_HASHSET_FULL;
        }
    }
    return i;
}

static inline bool dade_hash_contains(const struct dade_hash_set * hash_set, struct dade_tensor * key) {
    const size_t i = dade_hash_find(hash_set, key);
    return i != DADE_HASHSET_FULL && dade_bitset_get(hash_set->used, i);
}

// Probes from the key's home slot: stops at the slot that already holds the
// key (*found set) or claims the first free one for it (*found cleared).
static inline size_t dade_hash_claim(struct dade_hash_set * hash_set, struct dade_tensor * key, bool * found) {
    const size_t h = dade_hash(key) % hash_set->size;
    size_t i = h;
    do {
        if (!dade_bitset_get(hash_set->used, i)) {
            dade_bitset_set(hash_set->used, i);
            hash_set->keys[i] = key;
            *found = false;
            return i;
        }
        if (hash_set->keys[i] == key) {
            *found = true;
            return i;
        }
        i = (i + 1) % hash_set->size;
    } while (i != h);
    DADE_ABORT("fatal error");
}

static inline size_t dade_hash_insert(struct dade_hash_set * hash_set, struct dade_tensor * key) {
    bool found;
    const size_t i = dade_hash_claim(hash_set, key, &found);
    return found ? DADE_HASHSET_ALREADY_EXISTS : i;
}

static inline size_t dade_hash_find_or_insert(struct dade_hash_set * hash_set, struct dade_tensor * key) {
    bool found;
    return dade_hash_claim(hash_set, key, &found);
}

// ---------------------------------------------------------------------------
// Compute graph record
// ---------------------------------------------------------------------------

struct dade_cgraph {
    int size;    // capacity of nodes and of leafs
    int n_nodes;
    int n_leafs;

    struct dade_tensor ** nodes;     // tensors to compute, in evaluation order
    struct dade_tensor ** grads;     // per hash slot; null without gradients
    struct dade_tensor ** grad_accs; // per hash slot; null without gradients
    struct dade_tensor ** leafs;     // tensors read but not computed
    int32_t *             use_counts; // per hash slot: consumers of the tensor

    struct dade_hash_set visited_hash_set;

    enum dade_cgraph_eval_order order;

    uint64_t uid; // stamped by the scheduler; 0 for a graph made here
};

// Gives node i of dst the gradient and accumulator of node i of src; both
// graphs have gradient arrays and list corresponding nodes in one order.
void dade_graph_cpy_grads(const struct dade_cgraph * src, struct dade_cgraph * dst);

// A record over nodes i0 .. i1-1 of cgraph that shares its arrays.
struct dade_cgraph dade_graph_view(struct dade_cgraph * cgraph, int i0, int i1);
