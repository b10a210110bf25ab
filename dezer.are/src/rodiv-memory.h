// The sequence-memory interface every memory (the key/value caches, the
// recurrent, hybrid and compressed memories) implements, and the per-batch
// context a memory hands back. The batch layer reads only the position
// queries; the inference context drives the rest, and serves memory updates
// the few context services they need. Also the buffer owner of every
// memory and the listing of the tensors a memory's state holds.
#pragma once

#include "dade-backend-sched.h"
#include "dade-backend.h"
#include "rodiv-impl.h"
#include "rodiv.h"

#include <stdint.h>

#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

struct rodiv_batch_allocr;
struct rodiv_ubatch;
struct rodiv_context;
struct rodiv_cparams;
class llm_graph_result;

enum rodiv_memory_status {
    RODIV_MEMORY_STATUS_SUCCESS        = 0,
    RODIV_MEMORY_STATUS_NO_UPDATE      = 1,
    RODIV_MEMORY_STATUS_FAILED_PREPARE = 2,
    RODIV_MEMORY_STATUS_FAILED_COMPUTE = 3,
};

// One pass over the micro-batches of a batch (or one pending update).
struct rodiv_memory_context_i {
    virtual ~rodiv_memory_context_i() = default;

    // Advances to the next micro-batch; false when none is left.
    virtual bool next() = 0;
    // Commits the current micro-batch's placement, or performs the update.
    virtual bool apply() = 0;

    virtual const rodiv_ubatch & get_ubatch() const = 0;
    virtual rodiv_memory_status  get_status() const = 0;
};

using rodiv_memory_context_ptr = std::unique_ptr<rodiv_memory_context_i>;

// What a memory update asks of the inference context that applies it: its
// parameters, scheduler and reserve graph result, a graph computation, and
// a wait for its pending device work. The context installs these; until it
// does, an update context cannot be applied.
struct rodiv_context_services {
    const rodiv_cparams & (*get_cparams)(rodiv_context * lctx)                                = nullptr;
    dade_backend_sched_t (*get_sched)(rodiv_context * lctx)                                   = nullptr;
    llm_graph_result * (*get_gf_res_reserve)(rodiv_context * lctx)                            = nullptr;
    dade_status (*graph_compute)(rodiv_context * lctx, dade_cgraph * graph, bool batched)     = nullptr;
    void (*synchronize)(rodiv_context * lctx)                                                 = nullptr;
};
void                           rodiv_context_set_services(const rodiv_context_services & services);
const rodiv_context_services & rodiv_context_get_services();

struct rodiv_memory_i {
    virtual ~rodiv_memory_i() = default;

    // Splits the allocator's batch and places every micro-batch on trial.
    virtual rodiv_memory_context_ptr init_batch(rodiv_batch_allocr & balloc, uint32_t n_ubatch, bool embd_all) = 0;
    virtual rodiv_memory_context_ptr init_full()                                              = 0;
    virtual rodiv_memory_context_ptr init_update(rodiv_context * lctx, bool optimize)         = 0;

    virtual bool get_can_shift() const = 0;

    virtual void clear(bool data) = 0;

    virtual bool seq_rm(rodiv_seq_id seq_id, rodiv_pos p0, rodiv_pos p1)                              = 0;
    virtual void seq_cp(rodiv_seq_id seq_id_src, rodiv_seq_id seq_id_dst, rodiv_pos p0, rodiv_pos p1) = 0;
    virtual void seq_keep(rodiv_seq_id seq_id)                                                        = 0;
    virtual void seq_add(rodiv_seq_id seq_id, rodiv_pos p0, rodiv_pos p1, rodiv_pos shift)            = 0;
    virtual void seq_div(rodiv_seq_id seq_id, rodiv_pos p0, rodiv_pos p1, int d)                      = 0;

    // Smallest / largest position stored for the sequence, -1 when empty.
    virtual rodiv_pos seq_pos_min(rodiv_seq_id seq_id) const = 0;
    virtual rodiv_pos seq_pos_max(rodiv_seq_id seq_id) const = 0;

    virtual std::map<dade_backend_buffer_type_t, size_t> memory_breakdown() const = 0;

    // flags: 1 marks a partial state.
    virtual void state_write(rodiv_io_write_i & io, rodiv_seq_id seq_id, uint32_t flags) const = 0;
    virtual void state_read(rodiv_io_read_i & io, rodiv_seq_id seq_id, uint32_t flags)        = 0;
};

inline bool rodiv_memory_status_is_fail(rodiv_memory_status status) {
    return status == RODIV_MEMORY_STATUS_FAILED_PREPARE || status == RODIV_MEMORY_STATUS_FAILED_COMPUTE;
}

// A failure wins (the first one); two "no update" stay "no update".
inline rodiv_memory_status rodiv_memory_status_combine(rodiv_memory_status a, rodiv_memory_status b) {
    if (rodiv_memory_status_is_fail(a)) {
        return a;
    }
    if (rodiv_memory_status_is_fail(b)) {
        return b;
    }
    if (a == RODIV_MEMORY_STATUS_NO_UPDATE && b == RODIV_MEMORY_STATUS_NO_UPDATE) {
        return RODIV_MEMORY_STATUS_NO_UPDATE;
    }
    return RODIV_MEMORY_STATUS_SUCCESS;
}

// Owner of a memory's tensor contexts and their backend buffers: one context
// and one buffer per buffer type, released last-first (buffer before its
// context). Under no_alloc the buffers are zero-size placeholders and the
// breakdown reports what allocating the tensors would take.
struct rodiv_memory_bufs {
    struct context_deleter {
        void operator()(dade_context * ctx) const;
    };
    struct buffer_deleter {
        void operator()(dade_backend_buffer_t buf) const;
    };
    using context_ptr = std::unique_ptr<dade_context, context_deleter>;
    using buffer_ptr  = std::unique_ptr<dade_backend_buffer, buffer_deleter>;

    explicit rodiv_memory_bufs(bool no_alloc = false) : no_alloc(no_alloc) {}
    rodiv_memory_bufs(rodiv_memory_bufs &&) = default;
    rodiv_memory_bufs & operator=(rodiv_memory_bufs &&) = default;
    ~rodiv_memory_bufs();

    // Throws "failed to allocate buffer for <name>" when no buffer results.
    static buffer_ptr alloc_buf(dade_context * ctx, dade_backend_buffer_type_t buft, bool no_alloc, const char * name);

    // Takes the context, allocates and zeroes its buffer, keeps both.
    dade_backend_buffer_t emplace(context_ptr ctx, dade_backend_buffer_type_t buft, const char * name);

    std::map<dade_backend_buffer_type_t, size_t> memory_breakdown() const;

    std::vector<std::pair<context_ptr, buffer_ptr>> entries;
    bool                                            no_alloc = false;
};

// The tensor contexts of a memory being built: one per buffer type, each
// without data and with room for mem_size bytes of tensor records, visited
// in order of buffer-type name so buffers are made in a fixed order.
struct rodiv_memory_ctx_map {
    struct buft_name_less {
        bool operator()(dade_backend_buffer_type_t a, dade_backend_buffer_type_t b) const;
    };

    explicit rodiv_memory_ctx_map(size_t mem_size) : mem_size(mem_size) {}

    // The context of buft, created on first use; null when creation fails.
    dade_context * get(dade_backend_buffer_type_t buft);

    std::map<dade_backend_buffer_type_t, rodiv_memory_bufs::context_ptr, buft_name_less> ctxs;
    size_t                                                                           mem_size;
};

// Adds the counts of part into acc, per buffer type.
void rodiv_memory_breakdown_merge(std::map<dade_backend_buffer_type_t, size_t> &       acc,
                                  const std::map<dade_backend_buffer_type_t, size_t> & part);

// A state writer that records the tensors a memory would save instead of
// reading their data, and counts the bytes the state would take.
struct rodiv_memory_tensors_writer : rodiv_io_write_i {
    void   write(const void * src, size_t size) override;
    void   write_tensor(const dade_tensor * tensor, size_t offset, size_t size) override;
    size_t n_bytes() override { return total; }

    std::set<const dade_tensor *> tensors;
    uint64_t                      total = 0;
};

// The tensors a memory's full state passes as tensor data (its occupied
// contents, not its allocation), and the distinct buffers holding them; empty
// for a null memory.
std::vector<dade_tensor *>          rodiv_memory_get_tensors(const rodiv_memory_i * mem);
std::vector<dade_backend_buffer_t>  rodiv_memory_get_buffers(const rodiv_memory_i * mem);
