// The buffer owner shared by every sequence memory: allocation (or a
// placeholder under no_alloc), zeroing, release order and the per-buffer-type
// byte counts a memory reports; the seam through which memory updates reach
// the inference context; and the lists of a memory's saved tensors.
#include "rodiv-memory.h"

#include "dade-alloc.h"
#include "dade.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace {
// Until rodiv_context_set_services runs, every pointer in here is null. The setter overwrites the
// whole struct, and the getter returns a reference to this one object, so a reference taken
// earlier sees later installs too.
rodiv_context_services g_context_services;
}  // namespace

void rodiv_context_set_services(const rodiv_context_services & services) { g_context_services = services; }

const rodiv_context_services & rodiv_context_get_services() { return g_context_services; }

void rodiv_memory_bufs::context_deleter::operator()(dade_context * ctx) const { dade_free(ctx); }
void rodiv_memory_bufs::buffer_deleter::operator()(dade_backend_buffer_t buf) const { dade_backend_buffer_free(buf); }

// The explicit loop fixes the order across entries, which destroying the vector would leave open.
// A moved-from owner has no entries and releases nothing.
rodiv_memory_bufs::~rodiv_memory_bufs() {
    // Last entry first; within an entry the buffer goes before its context.
    while (!entries.empty()) {
        entries.back().second.reset();
        entries.back().first.reset();
        entries.pop_back();
    }
}

rodiv_memory_bufs::buffer_ptr rodiv_memory_bufs::alloc_buf(dade_context * ctx, dade_backend_buffer_type_t buft,
                                                           bool no_alloc, const char * name) {
    buffer_ptr buf;
    if (no_alloc) {
        // A size of 0 yields a handle that carries the buffer type without reserving memory for
        // the tensors.
        buf.reset(dade_backend_buft_alloc_buffer(buft, 0));
        if (buf) {
            // Each tensor is pointed at the placeholder by hand, so code that reads t->buffer,
            // such as rodiv_memory_get_buffers, finds a buffer here as well.
            for (dade_tensor * t = dade_get_first_tensor(ctx); t != nullptr; t = dade_get_next_tensor(ctx, t)) {
                t->buffer = buf.get();
            }
        }
    } else {
        buf.reset(dade_backend_alloc_ctx_tensors_from_buft(ctx, buft));
    }
    if (!buf) {
        throw std::runtime_error(std::string("failed to allocate buffer for ") + name);
    }
    return buf;
}

// If alloc_buf throws, ctx is still owned by the parameter and is freed on unwinding, with entries
// unchanged. The returned handle is borrowed: the buffer lives as long as its entry.
dade_backend_buffer_t rodiv_memory_bufs::emplace(context_ptr ctx, dade_backend_buffer_type_t buft, const char * name) {
    buffer_ptr buf = alloc_buf(ctx.get(), buft, no_alloc, name);
    dade_backend_buffer_clear(buf.get(), 0);
    dade_backend_buffer_t res = buf.get();
    entries.emplace_back(std::move(ctx), std::move(buf));
    return res;
}

std::map<dade_backend_buffer_type_t, size_t> rodiv_memory_bufs::memory_breakdown() const {
    std::map<dade_backend_buffer_type_t, size_t> res;
    for (const auto & [ctx, buf] : entries) {
        dade_backend_buffer_type_t buft = dade_backend_buffer_get_type(buf.get());
        if (no_alloc) {
            // A placeholder has no base address; a non-null one would mean real memory that the
            // computed size below does not describe.
            DADE_ASSERT(dade_backend_buffer_get_base(buf.get()) == nullptr);
            res[buft] += dade_backend_alloc_ctx_tensors_from_buft_size(ctx.get(), buft);
        } else {
            // Entries may share a buffer type, hence the sum: two of 4096 and 1024 bytes report
            // 5120.
            res[buft] += dade_backend_buffer_get_size(buf.get());
        }
    }
    return res;
}

bool rodiv_memory_ctx_map::buft_name_less::operator()(dade_backend_buffer_type_t a,
                                                      dade_backend_buffer_type_t b) const {
    // Compares the text of the names, not the handles, so two types with equal names count as one
    // key and share a context.
    return std::string(dade_backend_buft_name(a)) < std::string(dade_backend_buft_name(b));
}

dade_context * rodiv_memory_ctx_map::get(dade_backend_buffer_type_t buft) {
    auto it = ctxs.find(buft);
    if (it != ctxs.end()) {
        return it->second.get();
    }
    dade_init_params params = {
        /*.mem_size   =*/mem_size,
        /*.mem_buffer =*/nullptr,
        /*.no_alloc   =*/true,
    };
    dade_context * ctx = dade_init(params);
    // A failed creation is not stored, so the next call for this type tries again. On success the
    // map owns the context and the caller gets a borrowed pointer.
    if (ctx) {
        ctxs.emplace(buft, rodiv_memory_bufs::context_ptr(ctx));
    }
    return ctx;
}

void rodiv_memory_breakdown_merge(std::map<dade_backend_buffer_type_t, size_t> &       acc,
                                  const std::map<dade_backend_buffer_type_t, size_t> & part) {
    for (const auto & [buft, n] : part) {
        // A type missing from acc starts at 0: {A: 10} merged with {A: 5, B: 7} gives {A: 15, B:
        // 7}.
        acc[buft] += n;
    }
}

// -- tensors and buffers of a memory's state --

void rodiv_memory_tensors_writer::write(const void * src, size_t size) {
    (void) src;
    total += size;
}

void rodiv_memory_tensors_writer::write_tensor(const dade_tensor * tensor, size_t offset, size_t size) {
    (void) offset;
    // A tensor saved in pieces is listed once while its bytes add up: two writes of 64 bytes leave
    // one tensor and a total of 128.
    tensors.insert(tensor);
    total += size;
}

namespace {

rodiv_memory_tensors_writer list_state(const rodiv_memory_i * mem) {
    rodiv_memory_tensors_writer w;
    if (mem != nullptr) {
        // A dry run of the memory's own save code, with flags 0 so the state is not a partial one.
        mem->state_write(w, -1, 0);
    }
    return w;
}

}  // namespace

std::vector<dade_tensor *> rodiv_memory_get_tensors(const rodiv_memory_i * mem) {
    std::vector<dade_tensor *> res;
    // The loop's reference to the member keeps the temporary writer alive. The set orders by
    // pointer, so the order of the result can differ between runs.
    for (const dade_tensor * t : list_state(mem).tensors) {
        // The writer sees the tensors read-only; the caller gets the handles.
        res.push_back(const_cast<dade_tensor *>(t));
    }
    return res;
}

std::vector<dade_backend_buffer_t> rodiv_memory_get_buffers(const rodiv_memory_i * mem) {
    std::vector<dade_backend_buffer_t> res;
    for (const dade_tensor * t : list_state(mem).tensors) {
        // Keeps the first sighting of each buffer: tensors in X, Y, X give {X, Y}.
        if (std::find(res.begin(), res.end(), t->buffer) == res.end()) {
            res.push_back(t->buffer);
        }
    }
    return res;
}
