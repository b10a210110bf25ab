// Tensor allocators: linear allocator, dynamic allocator and virtual
// buffers, the graph allocator, and the allocation of a context's tensors.

#include "dade-alloc-impl.h"
#include "dade-impl.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

// A build's configuration header may set this (with the name of the
// environment variable that turns the spare room off again,
// DADE_GALLOCR_NO_HEADROOM_ENV): compute buffers the graph allocator
// re-allocates then keep their chunks' sizes and, from 256 MiB, get 1/32
// spare room. The shared library sizes them exactly.
#ifndef DADE_HAS_GALLOCR_HEADROOM
#  define DADE_HAS_GALLOCR_HEADROOM 0
#endif
#if DADE_HAS_GALLOCR_HEADROOM
#include <atomic>
#endif

// ---------------------------------------------------------------------------
// Linear allocator
// ---------------------------------------------------------------------------

struct dade_tallocr dade_tallocr_new(dade_backend_buffer_t buffer) {
    // Reads what the linear allocator needs once and copies it into the record, so later calls
    // work from these values. The record is returned by value and does not free the buffer.
    void * base = dade_backend_buffer_get_base(buffer);
    const size_t alignment = dade_backend_buffer_get_alignment(buffer);
    DADE_ASSERT(alignment && !(alignment & (alignment - 1))); // power of 2

    // the first tensor lands on an aligned address even when the base is not
    const size_t offset = (alignment - (uintptr_t) base % alignment) % alignment;

    // With base 4112 and alignment 32 the remainder is 16, so offset starts at 16 and the first
    // address is 4128. The outer modulo turns a full alignment into 0 when the base is already
    // aligned.
    struct dade_tallocr talloc = {
        /* .buffer    = */ buffer,
        /* .base      = */ base,
        /* .alignment = */ alignment,
        /* .offset    = */ offset,
    };
    return talloc;
}

// Hands out memory by moving a single offset forward; there is no way to give a piece back.
// Running out of room aborts the program, so the returned status reports just the outcome of
// dade_backend_tensor_alloc.
enum dade_status dade_tallocr_alloc(struct dade_tallocr * talloc, struct dade_tensor * tensor) {
    // The size comes from the buffer, not from the tensor alone, and is then padded. As the first
    // address is aligned and the offset moves by multiples of the alignment, later addresses stay
    // aligned too: with alignment 32, a tensor of 100 bytes takes 128.
    size_t size = dade_backend_buffer_get_alloc_size(talloc->buffer, tensor);
    size = DADE_PAD(size, talloc->alignment);

    const size_t buffer_size = dade_backend_buffer_get_size(talloc->buffer);
    // The offset is compared first because the sizes are unsigned: the initial alignment offset
    // can exceed a very small buffer, and buffer_size - offset would then wrap to a huge value and
    // let the request through.
    if (talloc->offset > buffer_size || size > buffer_size - talloc->offset) {
        DADE_LOG_ERROR("%s: not enough space in the buffer to allocate %s (needed %zu, available %zu)\n",
                       "dade_tallocr_alloc", tensor->name, size,
                       talloc->offset > buffer_size ? (size_t) 0 : buffer_size - talloc->offset);
        DADE_ABORT("not enough space in the buffer");
    }

    void * addr = (char *) talloc->base + talloc->offset;
    // The offset moves before the tensor is attached, so the bytes stay used even if the next call
    // returns an error status.
    talloc->offset += size;
    return dade_backend_tensor_alloc(talloc->buffer, tensor, addr);
}

// ---------------------------------------------------------------------------
// Dynamic allocator
// ---------------------------------------------------------------------------

static size_t aligned_size(size_t size, size_t alignment) {
    // Rounds up for any nonzero alignment, power of two or not. For 100 and 32: 100 % 32 is 4, 32
    // - 4 is 28, giving 128. The second modulo keeps 128 at 128 rather than adding another 32, and
    // 0 stays 0.
    return size + (alignment - size % alignment) % alignment;
}

// Creates a planner that holds no chunks yet; dade_dyn_tallocr_alloc adds them on demand. It deals
// in chunk indices and offsets and never touches backend memory itself.
struct dade_dyn_tallocr * dade_dyn_tallocr_new(size_t alignment, size_t max_chunk_size) {
    // Zeroed memory matters: dade_dyn_tallocr_reset passes all the chunk pointers to free,
    // including those that were never filled.
    auto * alloc = (struct dade_dyn_tallocr *) calloc(1, sizeof(struct dade_dyn_tallocr));
    if (alloc == NULL) {
        DADE_LOG_ERROR("%s: failed to allocate the allocator record\n", __func__);
        DADE_ABORT("%s: out of memory", __func__);
    }
    // The alignment is a divisor in aligned_size, so zero cannot be accepted.
    DADE_ASSERT(alignment > 0);
    alloc->alignment      = alignment;
    // With this cap, the end of a block in a chunk of this capacity fits in int64_t, which the
    // signed arithmetic of the tail search below depends on.
    alloc->max_chunk_size = std::min(max_chunk_size, (size_t) DADE_DYN_TALLOCR_MAX_CAPACITY);
    alloc->n_chunks       = 0;
    return alloc;
}

// Chunks are added at index n_chunks and are not removed one by one, so the first n_chunks
// pointers are all there is to free.
void dade_dyn_tallocr_free(struct dade_dyn_tallocr * alloc) {
    if (alloc == NULL) {
        return;
    }
    for (int i = 0; i < alloc->n_chunks; i++) {
        free(alloc->chunks[i]);
    }
    free(alloc);
}

// Drops every chunk with its high-water mark, so addresses from the former plan mean nothing
// afterwards. A second reset in a row does nothing more, which the graph allocator uses when
// several buffer indices share one allocator.
void dade_dyn_tallocr_reset(struct dade_dyn_tallocr * alloc) {
    for (int i = 0; i < DADE_VBUFFER_MAX_CHUNKS; i++) {
        free(alloc->chunks[i]);
        alloc->chunks[i] = NULL;
    }
    alloc->n_chunks = 0;
}

// Shifts the later blocks down by one to keep the list sorted by offset. If the last block is
// removed, the one before it takes its place and is from then on treated as the tail.
static void remove_block(struct dade_dyn_tallocr_chunk * chunk, int i) {
    for (int j = i; j < chunk->n_free_blocks - 1; j++) {
        chunk->free_blocks[j] = chunk->free_blocks[j + 1];
    }
    chunk->n_free_blocks--;
}

// Searches in three stages: inner free blocks, then chunk tails, then a new chunk. Holes are
// filled first because that cannot raise the size of the real buffer. The size is rounded here,
// and dade_dyn_tallocr_free_bytes rounds in the same way, so callers pass the plain size both
// times.
struct dade_buffer_address dade_dyn_tallocr_alloc(struct dade_dyn_tallocr * alloc, size_t size) {
    size = aligned_size(size, alloc->alignment);

    int    best_chunk = -1;
    int    best_block = -1;
    // Largest block met during the search, kept for the error message.
    size_t max_avail  = 0;

    // the smallest fitting inner block (every block but a chunk's tail)
    for (int c = 0; c < alloc->n_chunks; c++) {
        struct dade_dyn_tallocr_chunk * chunk = alloc->chunks[c];
        // The best size starts afresh in each chunk, so sizes are compared within a chunk, and a
        // fit found in a later chunk replaces one from an earlier chunk. Among equal sizes the
        // later block is taken, because of the <= below.
        size_t best_size = SIZE_MAX;
        for (int i = 0; i < chunk->n_free_blocks - 1; i++) {
            const struct dade_dyn_tallocr_free_block * block = &chunk->free_blocks[i];
            max_avail = std::max(max_avail, block->size);
            if (block->size >= size && block->size <= best_size) {
                best_chunk = c;
                best_block = i;
                best_size  = block->size;
            }
        }
    }

    // otherwise a tail: prefer one that fits under its chunk's high-water
    // mark (tightest first), else the one that grows the mark least
    if (best_block == -1) {
        // Lower than any reuse value computed below, so the first tail that is large enough is
        // accepted whatever its sign.
        int64_t best_reuse = INT64_MIN;
        for (int c = 0; c < alloc->n_chunks; c++) {
            struct dade_dyn_tallocr_chunk * chunk = alloc->chunks[c];
            // A chunk that is completely taken has no blocks left, since a block that reaches size
            // zero is removed.
            if (chunk->n_free_blocks <= 0) {
                continue;
            }
            const struct dade_dyn_tallocr_free_block * block = &chunk->free_blocks[chunk->n_free_blocks - 1];
            max_avail = std::max(max_avail, block->size);
            if (block->size < size) {
                continue;
            }
            // Room left under the high-water mark after placing the request; negative when the
            // mark must rise. With a mark of 1000 and a tail at 600, a request of 300 gives 100,
            // and one of 500 gives -100, that is, 100 more bytes of real buffer.
            const int64_t reuse = (int64_t) chunk->max_size - (int64_t) (block->offset + size);
            // While the best value is negative, any larger one wins; once it is zero or more, just
            // a smaller non-negative one does. Tails giving -100, -40, 200, 50 and -10 are picked
            // in turn up to 50, and -10 is then refused.
            if ((best_reuse < 0 && reuse > best_reuse) || (reuse >= 0 && reuse < best_reuse)) {
                best_chunk = c;
                best_block = chunk->n_free_blocks - 1;
                best_reuse = reuse;
            }
        }
    }

    // otherwise a new chunk; the last possible one is practically unbounded
    if (best_block == -1 && alloc->n_chunks < DADE_VBUFFER_MAX_CHUNKS) {
        // The chunk record is just a list of free ranges. The real memory comes later, in the size
        // of the high-water mark, so a large capacity costs nothing by itself.
        auto * chunk = (struct dade_dyn_tallocr_chunk *) calloc(1, sizeof(struct dade_dyn_tallocr_chunk));
        if (chunk == NULL) {
            DADE_LOG_ERROR("%s: failed to allocate a chunk record\n", "dade_dyn_tallocr_alloc");
            DADE_ABORT("%s: out of memory", "dade_dyn_tallocr_alloc");
        }
        // A request larger than max_chunk_size gets a chunk of exactly its own size instead of
        // failing. The last index must take whatever follows, hence its large fixed capacity.
        const size_t capacity = alloc->n_chunks == DADE_VBUFFER_MAX_CHUNKS - 1
            ? (size_t) DADE_DYN_TALLOCR_MAX_CAPACITY
            : std::max(size, alloc->max_chunk_size);
        chunk->free_blocks[0].offset = 0;
        chunk->free_blocks[0].size   = capacity;
        chunk->n_free_blocks = 1;
        chunk->max_size      = 0;
        alloc->chunks[alloc->n_chunks] = chunk;
        // This can be false just for the last chunk, as the others are made at least as large as
        // the request. The search then ends in the abort below.
        if (capacity >= size) {
            best_chunk = alloc->n_chunks;
            best_block = 0;
        }
        alloc->n_chunks++;
    }

    if (best_block == -1) {
        DADE_LOG_ERROR("%s: not enough space in the buffer to allocate %zu bytes, largest block available %zu bytes\n",
                       "dade_dyn_tallocr_alloc", size, max_avail);
        DADE_ABORT("graph allocation: failed to reserve memory");
    }

    // The request is cut from the front of the block, so the rest keeps its place in the sorted
    // list. A block at 128 of size 512 that serves 64 bytes returns offset 128 and becomes a block
    // at 192 of size 448.
    struct dade_dyn_tallocr_chunk * chunk = alloc->chunks[best_chunk];
    struct dade_dyn_tallocr_free_block * block = &chunk->free_blocks[best_block];
    struct dade_buffer_address addr = { best_chunk, block->offset };
    block->offset += size;
    block->size   -= size;
    if (block->size == 0) {
        // Empty blocks are not kept: they would use up entries of the fixed-size list.
        remove_block(chunk, best_block);
    }
    // The mark rises and is not lowered when bytes are freed, because the real buffer has to hold
    // the plan at its fullest moment.
    chunk->max_size = std::max(chunk->max_size, addr.offset + size);
    return addr;
}

// Gives a range back to its chunk. The range must be one that was handed out and not yet returned,
// or the aligned end part of one, as dade_gallocr_free_extra_space passes; neither is checked
// here.
void dade_dyn_tallocr_free_bytes(struct dade_dyn_tallocr * alloc, int c, size_t offset, size_t size) {
    DADE_ASSERT(c >= 0 && c < alloc->n_chunks);
    size = aligned_size(size, alloc->alignment);
    struct dade_dyn_tallocr_chunk * chunk = alloc->chunks[c];

    // merge with a direct neighbour, and through it with the next one
    for (int i = 0; i < chunk->n_free_blocks; i++) {
        struct dade_dyn_tallocr_free_block * block = &chunk->free_blocks[i];
        // The freed range begins where this block ends. With free blocks 0-64 and 128-192, freeing
        // 64 bytes at 64 grows the first to 0-128, which now touches the second, so both become
        // 0-192 and one entry is removed.
        if (block->offset + block->size == offset) {
            block->size += size;
            if (i < chunk->n_free_blocks - 1 && block->offset + block->size == chunk->free_blocks[i + 1].offset) {
                block->size += chunk->free_blocks[i + 1].size;
                remove_block(chunk, i + 1);
            }
            return;
        }
        // The freed range ends where this block begins, so the block is extended downwards. Its
        // position in the list does not change, as nothing free lies in between.
        if (offset + size == block->offset) {
            block->offset = offset;
            block->size  += size;
            if (i > 0 && chunk->free_blocks[i - 1].offset + chunk->free_blocks[i - 1].size == offset) {
                chunk->free_blocks[i - 1].size += block->size;
                remove_block(chunk, i);
            }
            return;
        }
    }

    // No neighbour touches the range, so it needs an entry of its own. The list has a fixed size,
    // and a plan with too many separate holes stops here.
    DADE_ASSERT(chunk->n_free_blocks < MAX_FREE_BLOCKS && "out of free blocks");
    int insert_pos = 0;
    while (insert_pos < chunk->n_free_blocks && chunk->free_blocks[insert_pos].offset < offset) {
        insert_pos++;
    }
    // Copies from the end towards the insert position, so that no entry is overwritten before it
    // has been moved.
    for (int j = chunk->n_free_blocks; j > insert_pos; j--) {
        chunk->free_blocks[j] = chunk->free_blocks[j - 1];
    }
    chunk->free_blocks[insert_pos].offset = offset;
    chunk->free_blocks[insert_pos].size   = size;
    chunk->n_free_blocks++;
}

size_t dade_dyn_tallocr_total_size(const struct dade_dyn_tallocr * alloc) {
    // Sums what the real buffers must hold, not the chunk capacities. The result is 0 when nothing
    // has been planned.
    size_t total = 0;
    for (int c = 0; c < alloc->n_chunks; c++) {
        total += alloc->chunks[c]->max_size;
    }
    return total;
}

// ---------------------------------------------------------------------------
// Virtual buffers
// ---------------------------------------------------------------------------

struct dade_vbuffer * dade_vbuffer_alloc(dade_backend_buffer_type_t buft, const struct dade_dyn_tallocr * alloc,
                                         enum dade_backend_buffer_usage usage) {
    // Turns a finished plan into real buffers. The zeroed record leaves unused handles null, which
    // marks the end of the prefix and lets dade_vbuffer_free clean up a half-filled record.
    auto * vbuf = (struct dade_vbuffer *) calloc(1, sizeof(struct dade_vbuffer));
    if (vbuf == NULL) {
        return NULL;
    }
    for (int c = 0; c < alloc->n_chunks; c++) {
        // Chunk c of the plan becomes buffer c, so the chunk index in a planned address selects
        // the buffer directly.
        vbuf->chunks[c] = dade_backend_buft_alloc_buffer(buft, alloc->chunks[c]->max_size);
        if (vbuf->chunks[c] == NULL) {
            dade_vbuffer_free(vbuf);
            return NULL;
        }
        dade_backend_buffer_set_usage(vbuf->chunks[c], usage);
    }
    return vbuf;
}

// Also serves as the clean-up path of a failed allocation, so it does not rely on the number of
// chunks that were planned.
void dade_vbuffer_free(struct dade_vbuffer * vbuf) {
    if (vbuf == NULL) {
        return;
    }
    for (int c = 0; c < DADE_VBUFFER_MAX_CHUNKS; c++) {
        dade_backend_buffer_free(vbuf->chunks[c]);
    }
    free(vbuf);
}

void dade_vbuffer_reset(struct dade_vbuffer * vbuf) {
    // Handles in use come first, so the first null one ends the walk.
    for (int c = 0; c < DADE_VBUFFER_MAX_CHUNKS && vbuf->chunks[c] != NULL; c++) {
        dade_backend_buffer_reset(vbuf->chunks[c]);
    }
}

size_t dade_vbuffer_chunk_size(const struct dade_vbuffer * vbuf, int chunk) {
    // A missing buffer or chunk has size 0, so a caller can compare the result with a planned size
    // without testing the handles first.
    if (vbuf == NULL || vbuf->chunks[chunk] == NULL) {
        return 0;
    }
    return dade_backend_buffer_get_size(vbuf->chunks[chunk]);
}

size_t dade_vbuffer_size(const struct dade_vbuffer * vbuf) {
    size_t total = 0;
    for (int c = 0; c < DADE_VBUFFER_MAX_CHUNKS && vbuf->chunks[c] != NULL; c++) {
        total += dade_backend_buffer_get_size(vbuf->chunks[c]);
    }
    return total;
}

enum dade_status dade_vbuffer_tensor_alloc(struct dade_vbuffer * vbuf, struct dade_tensor * tensor,
                                           struct dade_buffer_address addr) {
    // Rejects the chunk index -1 that stands for no address before it is used to index the array.
    DADE_ASSERT(addr.chunk >= 0 && addr.chunk < DADE_VBUFFER_MAX_CHUNKS);
    dade_backend_buffer_t buffer = vbuf->chunks[addr.chunk];
    // Planned offsets are relative to the start of the chunk. The real address can be formed just
    // now, once the backend buffer exists and has a base.
    void * base = dade_backend_buffer_get_base(buffer);
    return dade_backend_tensor_alloc(buffer, tensor, (char *) base + addr.offset);
}

// ---------------------------------------------------------------------------
// Graph allocator
// ---------------------------------------------------------------------------

struct dade_gallocr_tensor_state {
    // Counted per source slot: a node that uses the same tensor twice adds two.
    int  n_children;  // consumers not yet executed
    int  n_views;     // views among the graph's nodes not yet released
    // Names the allocator that the address belongs to. It can differ from the index requested for
    // the tensor when the memory was taken over from a parent.
    int  buffer_id;
    // Not cleared when the bytes are released, because the assignments are recorded after the
    // whole walk and still read it.
    struct dade_buffer_address address;
    bool allocated;   // memory currently taken from this plan
};

struct dade_gallocr_tensor_alloc {
    // -1 when the tensor needs no memory from the plan: a view, a tensor with its own data, or an
    // empty source slot.
    int    buffer_id;
    struct dade_buffer_address address;
    // Size needed when the plan was made. A later tensor in the same slot can use the address as
    // long as it needs no more than this.
    size_t size_max;
};

struct dade_gallocr_node_alloc {
    struct dade_gallocr_tensor_alloc dst;
    // Sources are recorded next to the node, so that dade_gallocr_alloc_graph can place them just
    // before the node itself.
    struct dade_gallocr_tensor_alloc src[DADE_MAX_SRC];
};

struct dade_gallocr_leaf_alloc {
    struct dade_gallocr_tensor_alloc leaf;
};

struct dade_gallocr {
    // The three arrays below have n_buffers entries with matching indices. Entries of buffers and
    // buf_tallocs can repeat, since indices of one buffer type share them; code that frees or sums
    // must allow for that.
    dade_backend_buffer_type_t * bufts;
    struct dade_vbuffer **       buffers;
    struct dade_dyn_tallocr **   buf_tallocs;
    int                          n_buffers;

    // hash_values runs parallel to the slots of hash_set: the slot index of a tensor is also the
    // index of its state. The two must be replaced and cleared together.
    struct dade_hash_set               hash_set;
    struct dade_gallocr_tensor_state * hash_values;

    // Holds the plan of the last reserve, by position in the graph. The array can be longer than
    // n_nodes after a smaller graph was planned; the same goes for the leafs.
    struct dade_gallocr_node_alloc * node_allocs;
    int                              n_nodes;

    struct dade_gallocr_leaf_alloc * leaf_allocs;
    int                              n_leafs;
};

// Sets up one allocator per distinct buffer type and no real buffers; those appear with the first
// reserve. The bufts array is copied, so the caller's may go away.
dade_gallocr_t dade_gallocr_new_n(dade_backend_buffer_type_t * bufts, int n_bufs) {
    DADE_ASSERT(n_bufs > 0);
    auto * galloc = (struct dade_gallocr *) calloc(1, sizeof(struct dade_gallocr));
    DADE_ASSERT(galloc != NULL);

    galloc->bufts = (dade_backend_buffer_type_t *) calloc(n_bufs, sizeof(dade_backend_buffer_type_t));
    DADE_ASSERT(galloc->bufts != NULL);
    galloc->buffers = (struct dade_vbuffer **) calloc(n_bufs, sizeof(struct dade_vbuffer *));
    DADE_ASSERT(galloc->buffers != NULL);
    galloc->buf_tallocs = (struct dade_dyn_tallocr **) calloc(n_bufs, sizeof(struct dade_dyn_tallocr *));
    DADE_ASSERT(galloc->buf_tallocs != NULL);

    for (int i = 0; i < n_bufs; i++) {
        galloc->bufts[i]   = bufts[i];
        galloc->buffers[i] = NULL;

        // indices with the same buffer type share one dynamic allocator
        for (int j = 0; j < i; j++) {
            if (bufts[i] == bufts[j]) {
                galloc->buf_tallocs[i] = galloc->buf_tallocs[j];
                break;
            }
        }
        // Still null when no earlier index has the same type. The type's largest buffer size
        // becomes the chunk size limit, so a plan larger than one buffer is split over several.
        if (galloc->buf_tallocs[i] == NULL) {
            const size_t alignment = dade_backend_buft_get_alignment(bufts[i]);
            const size_t max_size  = dade_backend_buft_get_max_size(bufts[i]);
            galloc->buf_tallocs[i] = dade_dyn_tallocr_new(alignment, max_size);
        }
    }
    galloc->n_buffers = n_bufs;
    return galloc;
}

dade_gallocr_t dade_gallocr_new(dade_backend_buffer_type_t buft) {
    return dade_gallocr_new_n(&buft, 1);
}

void dade_gallocr_free(dade_gallocr_t galloc) {
    if (galloc == NULL) {
        return;
    }
    // Shared pointers are freed at the first index that holds them; without the comparison with
    // earlier indices, two indices of the same type would free the same object twice.
    for (int i = 0; i < galloc->n_buffers; i++) {
        bool vbuf_seen   = false;
        bool talloc_seen = false;
        for (int j = 0; j < i; j++) {
            vbuf_seen   = vbuf_seen   || galloc->buffers[j] == galloc->buffers[i];
            talloc_seen = talloc_seen || galloc->buf_tallocs[j] == galloc->buf_tallocs[i];
        }
        if (!vbuf_seen) {
            dade_vbuffer_free(galloc->buffers[i]);
        }
        if (!talloc_seen) {
            dade_dyn_tallocr_free(galloc->buf_tallocs[i]);
        }
    }
    dade_hash_set_free(&galloc->hash_set);
    free(galloc->hash_values);
    free(galloc->bufts);
    free(galloc->buffers);
    free(galloc->buf_tallocs);
    free(galloc->node_allocs);
    free(galloc->leaf_allocs);
    free(galloc);
}

static struct dade_gallocr_tensor_state * dade_gallocr_hash_get(dade_gallocr_t galloc, struct dade_tensor * t) {
    // a tensor seen for the first time claims a slot whose state is zero
    const size_t i = dade_hash_find_or_insert(&galloc->hash_set, t);
    // The pointer stays usable while other tensors are looked up, as hash_values is replaced just
    // at the start of a reserve. Callers hold two states at once and depend on this.
    return &galloc->hash_values[i];
}

bool dade_op_can_inplace(enum dade_op op) {
    // This is the first of several conditions. dade_gallocr_allocate_node also requires equal
    // layouts and that no other consumer or view needs the input. An op that is not listed gets
    // memory of its own.
    switch (op) {
        case DADE_OP_ADD:
        case DADE_OP_ADD_ID:
        case DADE_OP_SUB:
        case DADE_OP_MUL:
        case DADE_OP_DIV:
        case DADE_OP_SQR:
        case DADE_OP_SQRT:
        case DADE_OP_LOG:
        case DADE_OP_SILU_BACK:
        case DADE_OP_RMS_NORM:
        case DADE_OP_RMS_NORM_BACK:
        case DADE_OP_SCALE:
        case DADE_OP_SOFT_MAX:
        case DADE_OP_SOFT_MAX_BACK:
        case DADE_OP_ROPE:
        case DADE_OP_ROPE_BACK:
        case DADE_OP_CLAMP:
        case DADE_OP_FILL:
        case DADE_OP_UNARY:
            return true;
        default:
            return false;
    }
}

// After node took over parent's memory: return the bytes the node does not need.
static void dade_gallocr_free_extra_space(dade_gallocr_t galloc, struct dade_tensor * node, struct dade_tensor * parent) {
    // Both states must already name the same memory, so the caller copies the parent's buffer
    // index and address into the node's state first.
    struct dade_gallocr_tensor_state * p_state = dade_gallocr_hash_get(galloc, parent);
    struct dade_gallocr_tensor_state * n_state = dade_gallocr_hash_get(galloc, node);

    size_t parent_size = dade_backend_buft_get_alloc_size(galloc->bufts[p_state->buffer_id], parent);
    size_t node_size   = dade_backend_buft_get_alloc_size(galloc->bufts[n_state->buffer_id], node);
    DADE_ASSERT(parent_size >= node_size);

    struct dade_dyn_tallocr * alloc = galloc->buf_tallocs[p_state->buffer_id];
    // Sizes are rounded as the allocator rounded them, so the returned range starts and ends on
    // its boundaries. With alignment 32, a parent of 300 bytes holds 320 and a node of 200 needs
    // 224, so 96 bytes at offset 224 of the parent's range go back.
    parent_size = aligned_size(parent_size, alloc->alignment);
    node_size   = aligned_size(node_size, alloc->alignment);
    if (node_size < parent_size) {
        dade_dyn_tallocr_free_bytes(alloc, p_state->address.chunk, p_state->address.offset + node_size,
                                    parent_size - node_size);
    }
}

// Plans a place for t, either over a parent that is used for the last time or through the dynamic
// allocator. Calling it again for a tensor that is already placed does nothing, so the walk calls
// it freely for sources and nodes.
static void dade_gallocr_allocate_node(dade_gallocr_t galloc, struct dade_tensor * t, int buffer_id) {
    DADE_ASSERT(buffer_id >= 0);
    DADE_ASSERT(buffer_id < galloc->n_buffers);
    struct dade_gallocr_tensor_state * state = dade_gallocr_hash_get(galloc, t);

    // external memory, already planned, or a view (placed on its source)
    if (t->data != NULL || t->buffer != NULL || state->allocated || t->view_src != NULL) {
        return;
    }
    state->allocated = true;

    if (dade_op_can_inplace(t->op)) {
        // Sources are tried in order and the first suitable one is taken.
        for (int i = 0; i < DADE_MAX_SRC; i++) {
            struct dade_tensor * parent = t->src[i];
            if (parent == NULL) {
                continue;
            }
            struct dade_gallocr_tensor_state * p_state = dade_gallocr_hash_get(galloc, parent);
            // A parent whose memory is not held by this plan, such as external data or a view,
            // cannot be handed over, and an output must survive the run.
            if (!p_state->allocated || (parent->flags & DADE_TENSOR_FLAG_OUTPUT) ||
                !dade_are_same_layout(parent, t)) {
                continue;
            }
            // The count still includes t's own use, because the walk lowers it after placing t. A
            // node that adds a tensor to itself sees 2 here and therefore gets separate memory.
            if (p_state->n_children == 1 && p_state->n_views == 0) {
                // t is the parent's last and only consumer: take its bytes
                state->buffer_id  = p_state->buffer_id;
                state->address    = p_state->address;
                // Ownership moves to t. With the flag cleared, the walk does not release the
                // parent's bytes when its count reaches zero, which would free memory that t is
                // using.
                p_state->allocated = false;
                dade_gallocr_free_extra_space(galloc, t, parent);
                return;
            }
        }
    }

    // The requested buffer index matters just here; a tensor placed over a parent keeps the
    // parent's.
    const size_t size = dade_backend_buft_get_alloc_size(galloc->bufts[buffer_id], t);
    state->buffer_id = buffer_id;
    state->address   = dade_dyn_tallocr_alloc(galloc->buf_tallocs[buffer_id], size);
}

static void dade_gallocr_free_node(dade_gallocr_t galloc, struct dade_tensor * t) {
    // outputs stay valid after the graph has run
    if (t->flags & DADE_TENSOR_FLAG_OUTPUT) {
        // The allocated flag stays set, so the bytes remain taken until the end of the plan and no
        // later result is placed there.
        return;
    }
    struct dade_gallocr_tensor_state * state = dade_gallocr_hash_get(galloc, t);
    const int buffer_id = state->buffer_id;
    // The size must match what the tensor still holds. That is so for one placed over a larger
    // parent too, since the surplus was given back at that moment.
    const size_t size = dade_backend_buft_get_alloc_size(galloc->bufts[buffer_id], t);
    dade_dyn_tallocr_free_bytes(galloc->buf_tallocs[buffer_id], state->address.chunk, state->address.offset, size);
    state->allocated = false;
}

// The activation operand whose consumers still to come hold product t's
// result taken, or null: another product of the same activation placed
// over t's bytes would keep the two from running side by side.
static struct dade_tensor * dade_gallocr_held_by(dade_gallocr_t galloc, struct dade_tensor * t) {
    // Matrix products are the results that can be held, and src[1] is the operand whose use count
    // decides how long.
    struct dade_tensor * act = t->op == DADE_OP_MUL_MAT ? t->src[1] : NULL;
    if (act == NULL || t->view_src != NULL || (t->flags & DADE_TENSOR_FLAG_OUTPUT)) {
        return NULL;
    }
    // The answer changes as the walk lowers the count, so a held tensor is asked about again after
    // each node.
    return dade_gallocr_hash_get(galloc, act)->n_children > 0 ? act : NULL;
}

static int buffer_id_of(const int * ids, int i) {
    // Without an array of ids every tensor goes to buffer 0.
    return ids ? ids[i] : 0;
}

static void dade_gallocr_record(dade_gallocr_t galloc, struct dade_tensor * t, struct dade_gallocr_tensor_alloc * rec) {
    // A view gets its address from its source, and a tensor with data already has one; an empty
    // source slot is marked in the same way.
    if (t == NULL || t->view_src != NULL || t->data != NULL) {
        rec->buffer_id      = -1;
        rec->address.chunk  = -1;
        rec->address.offset = SIZE_MAX;
        rec->size_max       = 0;
        return;
    }
    const struct dade_gallocr_tensor_state * state = dade_gallocr_hash_get(galloc, t);
    // The state is read after the walk, when most tensors may be released again; their last
    // address is still in it.
    rec->buffer_id = state->buffer_id;
    rec->address   = state->address;
    rec->size_max  = dade_backend_buft_get_alloc_size(galloc->bufts[state->buffer_id], t);
}

#if DADE_HAS_GALLOCR_HEADROOM
// Re-allocating a compute buffer: each chunk keeps at least its former size,
// so a plan that alternates between sizes re-allocates once per growth; a
// chunk of 256 MiB or more that grows gets 1/32 spare room as well, so that
// a plan up to that much larger fits without another free-and-allocate
// cycle. The spare is a wish: when it cannot be had, the exact size is.
static const size_t kHeadroomThreshold = (size_t) 256 << 20;

// Whether the spare room is given: the environment is read once per process
// (any value of the variable, the empty one included, turns it off).
static bool dade_gallocr_headroom_allowed(void) {
    // -1 means the variable has not been looked up yet. Threads that get here together read the
    // same environment and store the same value, so relaxed ordering is enough.
    static std::atomic<int> no_headroom{ -1 };
    int v = no_headroom.load(std::memory_order_relaxed);
    if (v < 0) {
        v = getenv(DADE_GALLOCR_NO_HEADROOM_ENV) != NULL ? 1 : 0;
        no_headroom.store(v, std::memory_order_relaxed);
    }
    return v == 0;
}

// The chunks of a re-allocated buffer for the plan's chunks, given the
// sizes of the former buffer's n_old chunks; null when one cannot be had.
static struct dade_vbuffer * dade_gallocr_regrow(dade_backend_buffer_type_t buft, const struct dade_dyn_tallocr * alloc,
                                                 const size_t * old_sizes, int n_old) {
    auto * vbuf = (struct dade_vbuffer *) calloc(1, sizeof(struct dade_vbuffer));
    if (vbuf == NULL) {
        return NULL;
    }
    const bool   headroom = dade_gallocr_headroom_allowed();
    const size_t max_size = dade_backend_buft_get_max_size(buft);
    // Covers the former chunks as well as the planned ones: a smaller plan keeps chunks it does
    // not use, so that a return to the larger plan finds them in place.
    const int    n        = std::max(n_old, alloc->n_chunks);
    for (int c = 0; c < n; c++) {
        const size_t needed = c < alloc->n_chunks ? alloc->chunks[c]->max_size : 0;
        const size_t old    = c < n_old ? old_sizes[c] : 0;
        dade_backend_buffer_t chunk = NULL;
        // A chunk whose former size suffices is made in that size again, without spare room.
        if (headroom && needed >= kHeadroomThreshold && needed > old) {
            // A chunk needing 512 MiB asks for 528 MiB. The limit is the type's largest buffer,
            // but not less than needed; where the need already reaches that limit, spare equals
            // needed and no attempt is made.
            const size_t spare = std::min(needed + needed / 32, std::max(max_size, needed));
            if (spare > needed) {
                chunk = dade_backend_buft_alloc_buffer(buft, spare);
            }
        }
        // Reached when no spare room was wanted or the larger request failed. Taking the greater
        // of the two sizes keeps the chunk from shrinking.
        if (chunk == NULL) {
            chunk = dade_backend_buft_alloc_buffer(buft, std::max(needed, old));
        }
        if (chunk == NULL) {
            dade_vbuffer_free(vbuf);
            return NULL;
        }
        dade_backend_buffer_set_usage(chunk, DADE_BACKEND_BUFFER_USAGE_COMPUTE);
        vbuf->chunks[c] = chunk;
    }
    return vbuf;
}
#endif

// Frees buffer index i's virtual buffer and forgets it at every index that
// shares it, so that no index keeps a dangling handle.
static void dade_gallocr_drop_buffer(dade_gallocr_t galloc, int i) {
    // The pointer is kept in a local variable because the loop clears the entry it came from.
    struct dade_vbuffer * vbuf = galloc->buffers[i];
    if (vbuf == NULL) {
        return;
    }
    for (int j = 0; j < galloc->n_buffers; j++) {
        if (galloc->buffers[j] == vbuf) {
            galloc->buffers[j] = NULL;
        }
    }
    dade_vbuffer_free(vbuf);
}

// Plans the whole graph and, unless no_alloc is set, makes the buffers match. The steps depend on
// their order: the counts must be complete before the walk, and the records are taken from the
// states the walk leaves behind.
static bool dade_gallocr_reserve_n_impl(dade_gallocr_t galloc, struct dade_cgraph * graph,
                                        const int * node_buffer_ids, const int * leaf_buffer_ids, bool no_alloc) {
    // 1. a tensor table with room for every node and leaf, plus a quarter
    size_t min_hash_size = (size_t) graph->n_nodes + (size_t) graph->n_leafs;
    // 1000 nodes and 200 leafs ask for 1500 entries. The table is replaced when it is too small
    // and otherwise kept, so repeated plans of similar graphs reuse it.
    min_hash_size += min_hash_size / 4;
    if (galloc->hash_set.size < min_hash_size) {
        dade_hash_set_free(&galloc->hash_set);
        galloc->hash_set = dade_hash_set_new(min_hash_size);
        DADE_ASSERT(galloc->hash_set.keys != NULL);

        free(galloc->hash_values);
        // Sized by the table that was made, not by the size asked for, because slot indices run
        // over the former. The contents are undefined until step 2 clears them.
        galloc->hash_values = (struct dade_gallocr_tensor_state *)
            malloc(sizeof(struct dade_gallocr_tensor_state) * galloc->hash_set.size);
        DADE_ASSERT(galloc->hash_values != NULL);
    }

    // 2. forget the previous plan
    for (int i = 0; i < galloc->n_buffers; i++) {
        // Indices that share an allocator reset it more than once, which is harmless as nothing
        // has been planned yet.
        dade_dyn_tallocr_reset(galloc->buf_tallocs[i]);
    }
    if (galloc->hash_set.size > 0) {
        dade_hash_set_reset(&galloc->hash_set);
        // States must be cleared together with the keys: a tensor entering a slot counts on zero
        // counters and an allocated flag that is off.
        memset(galloc->hash_values, 0, sizeof(struct dade_gallocr_tensor_state) * galloc->hash_set.size);
    }

    // 3. leafs
    for (int i = 0; i < graph->n_leafs; i++) {
        // Leafs take memory before any node does. Those placed by the plan give it up after their
        // last use like other tensors, unless flagged as outputs.
        dade_gallocr_allocate_node(galloc, graph->leafs[i], buffer_id_of(leaf_buffer_ids, i));
    }

    // 4. count consumers and views; inputs are placed before any result
    for (int i = 0; i < graph->n_nodes; i++) {
        struct dade_tensor * node = graph->nodes[i];
        const int buffer_id = buffer_id_of(node_buffer_ids, i);

        // a NONE node only carries dependencies
        if (dade_is_view(node) && node->op != DADE_OP_NONE) {
            // The view is counted at the tensor that owns the bytes, so that tensor is kept as
            // long as a view of it is in use.
            dade_gallocr_hash_get(galloc, node->view_src)->n_views += 1;
        }
        // Inputs are filled before the graph runs. If one were placed when its first consumer
        // comes up, it could get bytes that an earlier node writes to, and its contents would be
        // lost.
        if (node->flags & DADE_TENSOR_FLAG_INPUT) {
            dade_gallocr_allocate_node(galloc, node, buffer_id);
        }
        for (int j = 0; j < DADE_MAX_SRC; j++) {
            struct dade_tensor * src = node->src[j];
            if (src == NULL) {
                continue;
            }
            // Adds one per source slot; the walk in step 5 subtracts in the same way, so the
            // counts end at zero.
            dade_gallocr_hash_get(galloc, src)->n_children += 1;
            if (src->flags & DADE_TENSOR_FLAG_INPUT) {
                dade_gallocr_allocate_node(galloc, src, buffer_id);
            }
        }
    }

    // 5. walk the graph in execution order, freeing after last use. A
    // product's result is kept until every consumer of its activation
    // operand is placed (see dade_gallocr_held_by), so that the products of
    // one activation (a layer's query, key and value) never share bytes and
    // may run side by side, even where a consumer of the first frees its
    // result before the others come.
    std::vector<struct dade_tensor *> held;
    // Single exit for tensors after their last use: the bytes either go back at once or stay
    // taken, with the tensor noted in held.
    const auto release = [&](struct dade_tensor * t) {
        if (dade_gallocr_held_by(galloc, t) != NULL) {
            held.push_back(t);
        } else {
            dade_gallocr_free_node(galloc, t);
        }
    };
    for (int i = 0; i < graph->n_nodes; i++) {
        struct dade_tensor * node = graph->nodes[i];
        const int buffer_id = buffer_id_of(node_buffer_ids, i);

        // Places sources that are in neither list or have not come up yet; for those already
        // placed the call returns at once.
        for (int j = 0; j < DADE_MAX_SRC; j++) {
            if (node->src[j] != NULL) {
                dade_gallocr_allocate_node(galloc, node->src[j], buffer_id);
            }
        }
        // The node is placed while its sources still hold their memory. Lowering the counts first
        // could free a source and put the result over it, although the node still has to read it.
        dade_gallocr_allocate_node(galloc, node, buffer_id);

        for (int j = 0; j < DADE_MAX_SRC; j++) {
            struct dade_tensor * parent = node->src[j];
            if (parent == NULL) {
                continue;
            }
            struct dade_gallocr_tensor_state * p_state = dade_gallocr_hash_get(galloc, parent);
            p_state->n_children -= 1;
            // Another consumer is still to come, or a view still refers to these bytes.
            if (p_state->n_children != 0 || p_state->n_views != 0) {
                continue;
            }
            // A view holds no memory itself, so its last use counts for the tensor it looks into.
            // Take x with one view v that lists x as a source: placing v brings x to zero
            // consumers but one view, and the consumer of v then drops that view and releases x.
            if (dade_is_view(parent)) {
                struct dade_tensor * view_src = parent->view_src;
                struct dade_gallocr_tensor_state * v_state = dade_gallocr_hash_get(galloc, view_src);
                v_state->n_views -= 1;
                // The flag is off for external memory and for bytes that an in-place result took
                // over; neither may be returned to the allocator here.
                if (v_state->n_views == 0 && v_state->n_children == 0 && v_state->allocated) {
                    release(view_src);
                }
            } else if (p_state->allocated) {
                release(parent);
            }
        }
        // the results held for an activation whose consumers are all placed
        for (size_t k = 0; k < held.size();) {
            struct dade_tensor * t = held[k];
            if (dade_gallocr_held_by(galloc, t) != NULL) {
                ++k;
                continue;
            }
            if (dade_gallocr_hash_get(galloc, t)->allocated) {
                dade_gallocr_free_node(galloc, t);
            }
            // The last entry fills the gap, and k is not advanced, so the entry moved here is
            // examined next.
            held[k] = held.back();
            held.pop_back();
        }
    }

    // 6. record every node's assignment
    if (galloc->n_nodes < graph->n_nodes) {
        free(galloc->node_allocs);
        galloc->node_allocs = (struct dade_gallocr_node_alloc *)
            calloc(graph->n_nodes, sizeof(struct dade_gallocr_node_alloc));
        DADE_ASSERT(galloc->node_allocs != NULL);
    }
    galloc->n_nodes = graph->n_nodes;
    for (int i = 0; i < graph->n_nodes; i++) {
        struct dade_tensor * node = graph->nodes[i];
        struct dade_gallocr_node_alloc * rec = &galloc->node_allocs[i];
        dade_gallocr_record(galloc, node, &rec->dst);
        for (int j = 0; j < DADE_MAX_SRC; j++) {
            // Empty source slots are written too, so no assignment from a former graph remains in
            // them.
            dade_gallocr_record(galloc, node->src[j], &rec->src[j]);
        }
    }

    // 7. and every leaf's
    if (galloc->n_leafs < graph->n_leafs) {
        free(galloc->leaf_allocs);
        galloc->leaf_allocs = (struct dade_gallocr_leaf_alloc *)
            calloc(graph->n_leafs, sizeof(struct dade_gallocr_leaf_alloc));
        DADE_ASSERT(galloc->leaf_allocs != NULL);
    }
    galloc->n_leafs = graph->n_leafs;
    for (int i = 0; i < graph->n_leafs; i++) {
        dade_gallocr_record(galloc, graph->leafs[i], &galloc->leaf_allocs[i].leaf);
    }

    // 8. grow the buffers that are too small for the plan; never shrink
    for (int i = 0; i < galloc->n_buffers; i++) {
        bool shared = false;
        for (int j = 0; j < i; j++) {
            if (galloc->buf_tallocs[j] == galloc->buf_tallocs[i]) {
                // The earlier index has been dealt with already, so this copies the final handle,
                // or null if that buffer was dropped or is not allocated.
                galloc->buffers[i] = galloc->buffers[j];
                shared = true;
                break;
            }
        }
        if (shared) {
            continue;
        }

        const struct dade_dyn_tallocr * alloc = galloc->buf_tallocs[i];
        bool needed = galloc->buffers[i] == NULL;
        for (int c = 0; c < alloc->n_chunks && !needed; c++) {
            // The missing chunk is tested first and counts as too small even for a planned size of
            // 0, so that every planned chunk index has a buffer behind it.
            needed = galloc->buffers[i]->chunks[c] == NULL ||
                     dade_vbuffer_chunk_size(galloc->buffers[i], c) < alloc->chunks[c]->max_size;
        }
        if (!needed) {
            continue;
        }

        // Used for the error message.
        const size_t new_size = dade_dyn_tallocr_total_size(alloc);
#if DADE_HAS_GALLOCR_HEADROOM
        // The former sizes have to be read before the buffer is dropped below, since regrowing
        // starts from them.
        size_t old_sizes[DADE_VBUFFER_MAX_CHUNKS] = {};
        int    n_old                              = 0;
        while (n_old < DADE_VBUFFER_MAX_CHUNKS && galloc->buffers[i] != NULL &&
               galloc->buffers[i]->chunks[n_old] != NULL) {
            old_sizes[n_old] = dade_vbuffer_chunk_size(galloc->buffers[i], n_old);
            n_old++;
        }
#endif
        // The old buffer is freed before the new one is requested, so that the two need not fit in
        // memory together. Its contents are lost.
        dade_gallocr_drop_buffer(galloc, i);
        // When just measuring, the outdated buffer stays dropped and its entry null, which
        // dade_gallocr_needs_realloc looks for later.
        if (no_alloc) {
            continue;
        }
#if DADE_HAS_GALLOCR_HEADROOM
        galloc->buffers[i] = dade_gallocr_regrow(galloc->bufts[i], alloc, old_sizes, n_old);
#else
        galloc->buffers[i] = dade_vbuffer_alloc(galloc->bufts[i], alloc, DADE_BACKEND_BUFFER_USAGE_COMPUTE);
#endif
        if (galloc->buffers[i] == NULL) {
            DADE_LOG_ERROR("%s: failed to allocate %s buffer of size %zu\n", "dade_gallocr_reserve_n_impl",
                           dade_backend_buft_name(galloc->bufts[i]), new_size);
            // The new plan is already recorded at this point, but the entry for this buffer is
            // null, so the next dade_gallocr_alloc_graph plans again if this plan needs memory.
            return false;
        }
    }
    return true;
}

bool dade_gallocr_reserve_n(dade_gallocr_t galloc, struct dade_cgraph * graph,
                            const int * node_buffer_ids, const int * leaf_buffer_ids) {
    // The caller's ids select a buffer for each node and leaf by position in the graph.
    return dade_gallocr_reserve_n_impl(galloc, graph, node_buffer_ids, leaf_buffer_ids, false);
}

bool dade_gallocr_reserve(dade_gallocr_t galloc, struct dade_cgraph * graph) {
    return dade_gallocr_reserve_n(galloc, graph, NULL, NULL);
}

void dade_gallocr_reserve_n_size(dade_gallocr_t galloc, struct dade_cgraph * graph,
                                 const int * node_buffer_ids, const int * leaf_buffer_ids, size_t * sizes) {
    // Measuring is a full reserve without the buffer allocation: it replaces the recorded plan and
    // drops buffers too small for it. With no_alloc set, the call has no path that returns false.
    DADE_ASSERT(dade_gallocr_reserve_n_impl(galloc, graph, node_buffer_ids, leaf_buffer_ids, true));
    for (int i = 0; i < galloc->n_buffers; i++) {
        // Indices that share an allocator each receive its full total, so adding up the entries
        // would count shared memory more than once.
        sizes[i] = dade_dyn_tallocr_total_size(galloc->buf_tallocs[i]);
    }
}

// Whether a tensor's recorded assignment still holds it.
static bool dade_gallocr_record_valid(dade_gallocr_t galloc, const struct dade_tensor * t,
                                      const struct dade_gallocr_tensor_alloc * rec) {
    // Neither kind takes memory from the plan, so whatever was recorded for the slot does not
    // matter.
    if (t->data != NULL || t->view_src != NULL) {
        return true;
    }
    // The slot held a view, external data or nothing when the plan was made, but this tensor needs
    // memory.
    if (rec->buffer_id < 0) {
        return false;
    }
    // A slot planned for 1024 bytes accepts a tensor needing 900 and refuses one needing 1100.
    // This lets graphs of varying size run on one plan made for the largest.
    return rec->size_max >= dade_backend_buft_get_alloc_size(galloc->bufts[rec->buffer_id], t);
}

static bool dade_gallocr_needs_realloc(dade_gallocr_t galloc, struct dade_cgraph * graph) {
    // Records are matched by position, so the counts have to agree before the arrays can be
    // indexed with this graph. After that the check looks at sizes, not at ops or at how nodes are
    // linked.
    if (galloc->n_nodes != graph->n_nodes || galloc->n_leafs != graph->n_leafs) {
        return true;
    }
    for (int i = 0; i < graph->n_nodes; i++) {
        struct dade_tensor * node = graph->nodes[i];
        const struct dade_gallocr_node_alloc * rec = &galloc->node_allocs[i];
        if (!dade_gallocr_record_valid(galloc, node, &rec->dst)) {
            return true;
        }
        for (int j = 0; j < DADE_MAX_SRC; j++) {
            if (node->src[j] != NULL && !dade_gallocr_record_valid(galloc, node->src[j], &rec->src[j])) {
                return true;
            }
        }
    }
    // a measuring reserve may have dropped a buffer the plan needs
    for (int i = 0; i < galloc->n_buffers; i++) {
        // A planned total of 0 needs no buffer, so null is accepted there.
        if (galloc->buffers[i] == NULL && dade_dyn_tallocr_total_size(galloc->buf_tallocs[i]) > 0) {
            return true;
        }
    }
    return false;
}

static void dade_gallocr_init_tensor(dade_gallocr_t galloc, struct dade_tensor * t,
                                     const struct dade_gallocr_tensor_alloc * rec) {
    if (t->view_src != NULL) {
        // A view can be set up once its source has a buffer. One that already has a buffer is left
        // as it is.
        if (t->buffer == NULL && t->view_src->buffer != NULL) {
            dade_backend_view_init(t);
        }
        return;
    }
    // Set either by the caller or earlier in the same pass: a tensor can appear as a source of
    // several nodes and as a node itself, and is placed the first time.
    if (t->data != NULL) {
        return;
    }
    // Catches a tensor with no planned address before -1 is used as an index.
    DADE_ASSERT(rec->buffer_id >= 0 && rec->buffer_id < galloc->n_buffers);
    struct dade_vbuffer * vbuf = galloc->buffers[rec->buffer_id];
    DADE_ASSERT(vbuf != NULL);
    dade_vbuffer_tensor_alloc(vbuf, t, rec->address);
}

// Gives the tensors of a graph their real addresses from the recorded plan, planning anew when the
// plan does not fit. On false, no tensor of the graph has been placed by this call.
bool dade_gallocr_alloc_graph(dade_gallocr_t galloc, struct dade_cgraph * graph) {
    if (dade_gallocr_needs_realloc(galloc, graph)) {
        // Planning needs to know which tensor goes to which buffer. With one buffer the answer is
        // 0 throughout; with more, the ids are not available here, so the caller has to run
        // dade_gallocr_reserve_n and try again.
        if (galloc->n_buffers != 1) {
            return false;
        }
        if (!dade_gallocr_reserve_n_impl(galloc, graph, NULL, NULL, false)) {
            return false;
        }
    }

    // Resets the backend buffers before tensors are placed in them again; doing so afterwards
    // would act on the new placement.
    for (int i = 0; i < galloc->n_buffers; i++) {
        if (galloc->buffers[i] != NULL) {
            dade_vbuffer_reset(galloc->buffers[i]);
        }
    }

    for (int i = 0; i < graph->n_leafs; i++) {
        dade_gallocr_init_tensor(galloc, graph->leafs[i], &galloc->leaf_allocs[i].leaf);
    }
    for (int i = 0; i < graph->n_nodes; i++) {
        struct dade_tensor * node = graph->nodes[i];
        const struct dade_gallocr_node_alloc * rec = &galloc->node_allocs[i];
        // Sources come before the node so that a node that is a view finds its source already
        // placed.
        for (int j = 0; j < DADE_MAX_SRC; j++) {
            if (node->src[j] != NULL) {
                dade_gallocr_init_tensor(galloc, node->src[j], &rec->src[j]);
            }
        }
        dade_gallocr_init_tensor(galloc, node, &rec->dst);
    }
    return true;
}

size_t dade_gallocr_get_buffer_size(dade_gallocr_t galloc, int buffer_id) {
    DADE_ASSERT(buffer_id >= 0 && buffer_id < galloc->n_buffers);
    // Also the state after a measuring reserve that dropped the buffer.
    if (galloc->buffers[buffer_id] == NULL) {
        return 0;
    }
    // a shared buffer counts once, at its first index
    for (int i = 0; i < buffer_id; i++) {
        if (galloc->buffers[i] == galloc->buffers[buffer_id]) {
            return 0;
        }
    }
    return dade_vbuffer_size(galloc->buffers[buffer_id]);
}

// ---------------------------------------------------------------------------
// All tensors of a context
// ---------------------------------------------------------------------------

struct dade_tensor ** dade_backend_alloc_ctx_tensors_from_buft_collect(struct dade_context * ctx, int * n) {
    *n = 0;
    // The list is walked twice, first to count and then to fill, so the context must not gain
    // tensors in between.
    for (struct dade_tensor * t = dade_get_first_tensor(ctx); t != NULL; t = dade_get_next_tensor(ctx, t)) {
        (*n)++;
    }
    // Returns before malloc, so that an empty context is not reported as a failed allocation. The
    // caller can tell neither case from the null pointer, as the count is 0 in both.
    if (*n == 0) {
        return NULL;
    }
    const size_t bytes = sizeof(struct dade_tensor *) * (size_t) *n;
    auto ** tensors = (struct dade_tensor **) malloc(bytes);
    if (tensors == NULL) {
        DADE_LOG_ERROR("%s: failed to allocate %zu bytes\n", "dade_backend_alloc_ctx_tensors_from_buft_collect", bytes);
        *n = 0;
        return NULL;
    }
    int i = 0;
    for (struct dade_tensor * t = dade_get_first_tensor(ctx); t != NULL; t = dade_get_next_tensor(ctx, t)) {
        tensors[i++] = t;
    }
    return tensors;
}

dade_backend_buffer_t dade_backend_alloc_ctx_tensors_from_buft(struct dade_context * ctx, dade_backend_buffer_type_t buft) {
    // The context must have been created without data of its own, since its tensors receive their
    // memory from the buffer made here.
    DADE_ASSERT(dade_get_no_alloc(ctx) == true);
    int n = 0;
    struct dade_tensor ** tensors = dade_backend_alloc_ctx_tensors_from_buft_collect(ctx, &n);
    // No tensors, or no memory for the array: there is nothing to place, and null is returned
    // without asking the backend.
    if (tensors == NULL) {
        return NULL;
    }
    dade_backend_buffer_t buffer = dade_backend_buft_alloc_buffer_n(buft, tensors, n);
    // Just the array of pointers is released; the tensors belong to the context, and the buffer
    // passes to the caller.
    free(tensors);
    return buffer;
}

// Goes through the same collected list as the allocating function, but asks the buffer type for a
// size instead of a buffer. The result is 0 when there are no tensors or the array cannot be
// allocated.
size_t dade_backend_alloc_ctx_tensors_from_buft_size(struct dade_context * ctx, dade_backend_buffer_type_t buft) {
    DADE_ASSERT(dade_get_no_alloc(ctx) == true);
    int n = 0;
    struct dade_tensor ** tensors = dade_backend_alloc_ctx_tensors_from_buft_collect(ctx, &n);
    if (tensors == NULL) {
        return 0;
    }
    const size_t size = dade_backend_buft_get_alloc_size_n(buft, tensors, n);
    free(tensors);
    return size;
}

dade_backend_buffer_t dade_backend_alloc_ctx_tensors(struct dade_context * ctx, dade_backend_t backend) {
    // The backend is used just to look up its default buffer type; the rules for null and for the
    // context are those of the function called.
    return dade_backend_alloc_ctx_tensors_from_buft(ctx, dade_backend_get_default_buffer_type(backend));
}
