// The writers and readers of saved state. Host and device forms record
// tensor ranges and move them in one batched call; the device forms group
// the ranges by buffer type and copy them into (or out of) one buffer of
// that type per sequence, reusing a stored buffer of the same total size.
#include "rodiv-state-io.h"

#include "dade-alloc.h"

#include <string.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

// Compares against the bytes left instead of adding to a position, so a huge size cannot wrap
// around; size equal to left still passes. Callers run it before they touch cursor, count or
// pending, so a refused call leaves the stream position as it was.
static void need(size_t left, size_t size) {
    if (size > left) {
        throw std::runtime_error("unexpectedly reached end of buffer");
    }
}

// ---------------------------------------------------------------------------
// Counter
// ---------------------------------------------------------------------------

void rodiv_io_write_dummy::write(const void * src, size_t size) {
    (void) src;
    count += size;
}

void rodiv_io_write_dummy::write_tensor(const dade_tensor * tensor, size_t offset, size_t size) {
    (void) tensor;
    (void) offset;
    // Matches rodiv_io_write_device::write_tensor, which moves neither its cursor nor its count.
    // Counting here would make the announced size larger than the stream that the device writer
    // produces.
    if (!device) {
        count += size;
    }
}

// ---------------------------------------------------------------------------
// Host buffer
// ---------------------------------------------------------------------------

struct transfer_arrays {
    // Entry i of all four vectors describes the same range, because the batched backend calls take
    // one array per property.
    std::vector<dade_tensor *> tensors;
    std::vector<size_t>        tensor_offsets, sizes, buf_offsets;

    explicit transfer_arrays(const std::vector<rodiv_io_transfer> & pending) {
        for (const rodiv_io_transfer & t : pending) {
            tensors.push_back(t.tensor);
            tensor_offsets.push_back(t.tensor_offset);
            sizes.push_back(t.size);
            buf_offsets.push_back(t.buf_offset);
        }
    }
};

void rodiv_io_write_host::write(const void * src, size_t size) {
    need(left, size);
    memcpy(cursor, src, size);
    cursor += size;
    count += size;
    left -= size;
}

void rodiv_io_write_host::write_tensor(const dade_tensor * tensor, size_t offset, size_t size) {
    need(left, size);
    // Leaves a gap in the buffer that flush fills later. After 8 plain bytes, a range of 100 bytes
    // is recorded with buf_offset 8 and the cursor moves to 108, so later plain values land behind
    // it. The braces follow the member order of rodiv_io_transfer, which puts the tensor offset
    // last.
    pending.push_back({ const_cast<dade_tensor *>(tensor), size_t(cursor - start), size, offset });
    cursor += size;
    count += size;
    left -= size;
}

// Large ranges of host tensors are copied at once with streaming stores;
// the pending ranges left for the batched backend call.
template <typename Copy> std::vector<rodiv_io_transfer> copy_host_ranges(const std::vector<rodiv_io_transfer> & pending,
                                                                        Copy copy) {
    std::vector<rodiv_io_transfer> rest;
    for (const rodiv_io_transfer & t : pending) {
        // A null address means the range cannot be copied directly; it then goes to rest in its
        // original order.
        if (uint8_t * at = rodiv_tensor_bulk_address(t.tensor, t.tensor_offset, t.size)) {
            copy(t, at);
        } else {
            rest.push_back(t);
        }
    }
    return rest;
}

void rodiv_io_write_host::flush() {
    // The buffer is the destination here, so it has to stay alive until this has run, at the
    // latest in the destructor. The result replaces pending, so what was copied directly is not
    // sent to the backend again.
    pending = copy_host_ranges(pending, [&](const rodiv_io_transfer & t, const uint8_t * at) {
        rodiv_copy_bulk(start + t.buf_offset, at, t.size);
    });
    if (pending.empty()) {
        return;
    }
    const transfer_arrays a(pending);
    dade_backend_tensor_get_n(a.tensors.data(), start, a.tensor_offsets.data(), a.sizes.data(), a.buf_offsets.data(),
                              a.tensors.size());
    pending.clear();
}

void rodiv_io_read_host::read(void * dst, size_t size) {
    need(left, size);
    memcpy(dst, cursor, size);
    cursor += size;
    count += size;
    left -= size;
}

void rodiv_io_read_host::read_tensor(dade_tensor * tensor, size_t offset, size_t size) {
    need(left, size);
    // Nothing reaches the tensor yet. Until flush runs, the tensor keeps its old contents and the
    // caller's buffer must stay valid; discard() drops the record and with it the write.
    pending.push_back({ tensor, size_t(cursor - start), size, offset });
    cursor += size;
    count += size;
    left -= size;
}

void rodiv_io_read_host::flush() {
    // Same split as in the writer with source and destination swapped: from the buffer into the
    // tensor's memory.
    pending = copy_host_ranges(pending, [&](const rodiv_io_transfer & t, uint8_t * at) {
        rodiv_copy_bulk(at, start + t.buf_offset, t.size);
    });
    if (pending.empty()) {
        return;
    }
    const transfer_arrays a(pending);
    dade_backend_tensor_set_n(a.tensors.data(), start, a.tensor_offsets.data(), a.sizes.data(), a.buf_offsets.data(),
                              a.tensors.size());
    pending.clear();
}

// ---------------------------------------------------------------------------
// File
// ---------------------------------------------------------------------------

void rodiv_io_write_file::write(const void * src, size_t size) {
    file->write_raw(src, size);
    // Counted after the file call, so a write that throws is not included in n_bytes().
    count += size;
}

void rodiv_io_write_file::write_tensor(const dade_tensor * tensor, size_t offset, size_t size) {
    // The scratch vector is kept between calls; shrinking it does not give memory back, so it
    // settles at the largest range seen.
    scratch.resize(size);
    dade_backend_tensor_get(tensor, scratch.data(), offset, size);
    // Goes through write() so that the range is also added to count.
    write(scratch.data(), size);
}

void rodiv_io_read_file::read(void * dst, size_t size) {
    file->read_raw(dst, size);
    count += size;
}

void rodiv_io_read_file::read_tensor(dade_tensor * tensor, size_t offset, size_t size) {
    scratch.resize(size);
    // Read completely before the tensor is touched: if the file throws, the tensor keeps its old
    // data.
    read(scratch.data(), size);
    dade_backend_tensor_set(tensor, scratch.data(), offset, size);
}

// ---------------------------------------------------------------------------
// Device storage
// ---------------------------------------------------------------------------

rodiv_memory_buffer & rodiv_memory_buffer::operator=(rodiv_memory_buffer && o) noexcept {
    // Without this test a self-assignment would free the very context and buffer it is about to
    // keep.
    if (this != &o) {
        // Frees what this object owned before taking over the other's handles. The move
        // constructor also comes through here, where the members still hold their null defaults
        // and nothing is freed.
        reset();
        n    = o.n;
        size = o.size;
        buf  = o.buf;
        ctx  = o.ctx;
        org  = std::move(o.org);
        cpy  = std::move(o.cpy);
        // The source must give up its handles, or its destructor would free the context and buffer
        // now owned here.
        o.n    = 0;
        o.size = 0;
        o.buf  = nullptr;
        o.ctx  = nullptr;
        o.org.clear();
        o.cpy.clear();
    }
    return *this;
}

void rodiv_memory_buffer::reset() {
    if (ctx) {
        dade_free(ctx);
    }
    if (buf) {
        dade_backend_buffer_free(buf);
    }
    ctx  = nullptr;
    buf  = nullptr;
    n    = 0;
    size = 0;
    // The tensors in org and cpy were created in ctx, so the pointers are dropped together with
    // it.
    org.clear();
    cpy.clear();
}

static dade_backend_buffer_type_t buft_of(const dade_tensor * t) {
    // A view is judged by the buffer of the tensor it looks into. A tensor without a buffer gives
    // null, which both flush functions treat as a refusal.
    const dade_tensor * base = t->view_src ? t->view_src : t;
    return base->buffer ? dade_backend_buffer_get_type(base->buffer) : nullptr;
}

// Elements of size bytes of t's type, or -1 when the bytes are no whole
// number of elements.
static int64_t elements_of(const dade_tensor * t, size_t size) {
    const size_t ts = dade_type_size(t->type);
    // The zero test comes first because the remainder would divide by it.
    if (ts == 0 || size % ts != 0) {
        return -1;
    }
    // Blocked types hold several elements per unit. With 18 bytes for a block of 32 elements, 36
    // bytes give 2 * 32 = 64, while 20 bytes give -1 above. Zero bytes are zero elements, not an
    // error.
    return int64_t(size / ts) * dade_blck_size(t->type);
}

static dade_context * records_context(size_t n_tensors) {
    // The size is counted in tensor records, so the caller states how many tensors it will create.
    // At least one is reserved to keep the size above zero.
    dade_init_params ip = { std::max<size_t>(n_tensors, 1) * dade_tensor_overhead(), nullptr, true };
    dade_context *   c  = dade_init(ip);
    if (!c) {
        throw std::runtime_error("failed to create a context for state tensors");
    }
    return c;
}

void rodiv_io_write_device::write(const void * src, size_t size) {
    need(left, size);
    memcpy(cursor, src, size);
    cursor += size;
    count += size;
    left -= size;
}

void rodiv_io_write_device::write_tensor(const dade_tensor * tensor, size_t offset, size_t size) {
    // tensor data stays on the device: it takes no room in the stream
    pending.push_back({ const_cast<dade_tensor *>(tensor), size_t(cursor - start), size, offset });
}

// The stored views name the same ranges as the new ones.
static bool same_layout(const rodiv_memory_buffer & a, const rodiv_memory_buffer & b) {
    if (a.org.size() != b.org.size()) {
        return false;
    }
    for (size_t i = 0; i < a.org.size(); ++i) {
        const dade_tensor * x = a.org[i];
        const dade_tensor * y = b.org[i];
        // Compared by position, so the same ranges recorded in another order do not match. The
        // views are one-dimensional, so type and ne[0] settle the length.
        if (x->type != y->type || x->ne[0] != y->ne[0] || x->view_src != y->view_src || x->view_offs != y->view_offs) {
            return false;
        }
    }
    return true;
}

// The copies, placed one after the other, fit into buf.
static bool copies_fit(dade_backend_buffer_t buf, const std::vector<dade_tensor *> & cpy) {
    const size_t align = dade_backend_buffer_get_alignment(buf);
    size_t       off   = 0;
    for (const dade_tensor * t : cpy) {
        size_t s = dade_backend_buffer_get_alloc_size(buf, t);
        // Rounds up to the buffer's alignment, since each copy occupies whole alignment steps:
        // with 32, a copy of 100 bytes takes 131 / 32 * 32 = 128.
        s        = (s + align - 1) / align * align;
        off += s;
    }
    return off <= dade_backend_buffer_get_size(buf);
}

bool rodiv_io_write_device::flush() {
    const char * tag = "~rodiv_io_write_device";
    if (flushed) {
        return true;
    }
    // Set before the work, so the destructor does not repeat an explicit flush, whether that one
    // succeeded or failed. All ranges have to be recorded before the first call, as later ones are
    // not copied.
    flushed = true;
    if (pending.empty()) {
        return true;
    }
    std::map<dade_backend_buffer_type_t, std::vector<const rodiv_io_transfer *>> by_buft;
    for (const rodiv_io_transfer & r : pending) {
        if (elements_of(r.tensor, r.size) < 0 || !buft_of(r.tensor)) {
            RODIV_LOG_ERROR("%s: range of %zu bytes of '%s' is not whole elements of a placed tensor\n", tag, r.size,
                            r.tensor->name);
            pending.clear();
            return false;
        }
        // The groups point into pending, which therefore must not change until the copies are set
        // up.
        by_buft[buft_of(r.tensor)].push_back(&r);
    }
    try {
        // Contexts and views for every buffer type are built here first. If that throws, no stored
        // entry has been replaced.
        std::map<dade_backend_buffer_type_t, rodiv_memory_buffer> made;
        for (const auto & [buft, recs] : by_buft) {
            rodiv_memory_buffer & mb = made[buft];
            mb.n   = int32_t(recs.size());
            // Two tensors per range: the view of the source and its copy.
            mb.ctx = records_context(2 * recs.size());
            mb.org.reserve(recs.size());
            mb.cpy.reserve(recs.size());
            for (const rodiv_io_transfer * r : recs) {
                const int64_t ne = elements_of(r->tensor, r->size);
                mb.size += r->size;
                mb.org.push_back(dade_view_1d(mb.ctx, r->tensor, ne, r->tensor_offset));
                mb.cpy.push_back(dade_new_tensor_1d(mb.ctx, r->tensor->type, ne));
            }
        }
        for (auto & [buft, mb] : made) {
            // Creates an empty entry for a type not stored before; its null buf leads to the
            // allocating branch.
            rodiv_memory_buffer & entry = storage[buft];
            if (entry.buf && entry.n == mb.n && entry.size == mb.size && same_layout(entry, mb)) {
                // the stored views name the same ranges: copy into them
            } else if (entry.buf && entry.size == mb.size && copies_fit(entry.buf, mb.cpy)) {
                dade_backend_buffer_t buf = entry.buf;
                // The buffer is taken out of the entry first, because the move assignment below
                // calls reset(), which would free it.
                entry.buf                 = nullptr;
                entry                     = std::move(mb);
                dade_tallocr ta           = dade_tallocr_new(buf);
                // The total is equal but the ranges differ, for example one of 128 bytes where two
                // of 64 were stored, so each copy gets a new place from the start of the kept
                // buffer.
                for (size_t i = 0; i < entry.cpy.size(); ++i) {
                    dade_backend_view_init(entry.org[i]);
                    dade_tallocr_alloc(&ta, entry.cpy[i]);
                }
                entry.buf = buf;
            } else {
                // The assignment frees the old buffer before the new one is allocated, so the two
                // never take device memory together.
                entry     = std::move(mb);
                entry.buf = dade_backend_alloc_ctx_tensors_from_buft(entry.ctx, buft);
                if (!entry.buf) {
                    RODIV_LOG_ERROR("%s: failed to allocate '%s' buffer of %zu bytes\n", tag,
                                    dade_backend_buft_name(buft), entry.size);
                    // Removes the entry that has no buffer, so a later reader finds nothing for
                    // this type. It comes after the log line, which still reads entry.
                    storage.erase(buft);
                    pending.clear();
                    return false;
                }
                RODIV_LOG_INFO("%s: allocated '%s' buffer %.3f MiB\n", tag, dade_backend_buft_name(buft),
                               entry.size / 1024.0 / 1024.0);
            }
            dade_backend_tensor_copy_n(entry.org.data(), entry.cpy.data(), entry.org.size());
        }
    } catch (const std::exception & e) {
        // Errors end here as a false result: the destructor calls flush, and an exception leaving
        // a destructor would end the program.
        RODIV_LOG_ERROR("%s: %s\n", tag, e.what());
        pending.clear();
        return false;
    }
    pending.clear();
    return true;
}

void rodiv_io_read_device::read(void * dst, size_t size) {
    need(left, size);
    memcpy(dst, cursor, size);
    cursor += size;
    count += size;
    left -= size;
}

void rodiv_io_read_device::read_tensor(dade_tensor * tensor, size_t offset, size_t size) {
    pending.push_back({ tensor, size_t(cursor - start), size, offset });
}

bool rodiv_io_read_device::flush() {
    const char * tag = "~rodiv_io_read_device";
    if (flushed) {
        return true;
    }
    flushed = true;
    // Unread stream bytes count as a mismatch even when no range was recorded. After discard()
    // both conditions hold, and flush ends quietly.
    if (pending.empty() && left == 0) {
        return true;
    }
    // everything is checked before the first byte is written
    std::map<dade_backend_buffer_type_t, std::vector<const rodiv_io_transfer *>> by_buft;
    std::map<dade_backend_buffer_type_t, size_t>                               total;
    bool                                                                       ok = left == 0;
    for (const rodiv_io_transfer & r : pending) {
        if (elements_of(r.tensor, r.size) < 0 || !buft_of(r.tensor)) {
            ok = false;
            // Totals may be incomplete after this, but ok stays false because the loop below only
            // ever narrows it.
            break;
        }
        by_buft[buft_of(r.tensor)].push_back(&r);
        total[buft_of(r.tensor)] += r.size;
    }
    for (const auto & [buft, size] : total) {
        auto it = storage.find(buft);
        // The tests run left to right, so the iterator is read only when the entry exists. Just
        // the total has to agree; differing boundaries are handled below.
        ok      = ok && it != storage.end() && it->second.buf && it->second.size == size;
    }
    if (!ok) {
        RODIV_LOG_ERROR("%s: memory buffer mismatch\n", tag);
        pending.clear();
        return false;
    }
    try {
        for (const auto & [buft, recs] : by_buft) {
            const rodiv_memory_buffer & mbuf = storage.at(buft);
            // Owns the temporary views of this pass and frees them at its end or when something
            // throws, so they must not be used beyond it.
            std::unique_ptr<dade_context, void (*)(dade_context *)> ctx(
                records_context(2 * (recs.size() + mbuf.cpy.size())), dade_free);
            std::vector<dade_tensor *> org;
            for (const rodiv_io_transfer * r : recs) {
                dade_tensor * v = dade_view_1d(ctx.get(), r->tensor, elements_of(r->tensor, r->size), r->tensor_offset);
                dade_backend_view_init(v);
                org.push_back(v);
            }
            bool same = mbuf.cpy.size() == org.size();
            for (size_t i = 0; same && i < org.size(); ++i) {
                // Equal sizes and types pair by pair let the stored copies be used directly,
                // without cutting views.
                same = dade_nbytes(mbuf.cpy[i]) == dade_nbytes(org[i]) && mbuf.cpy[i]->type == org[i]->type;
            }
            if (same) {
                dade_backend_tensor_copy_n(const_cast<dade_tensor * const *>(mbuf.cpy.data()), org.data(), org.size());
                continue;
            }
            // other boundaries: walk both sides, one piece per overlap
            std::vector<dade_tensor *> srcs, dsts;
            size_t                     si = 0, di = 0, s_off = 0, d_off = 0;
            while (si < mbuf.cpy.size() && di < org.size()) {
                dade_tensor * s = mbuf.cpy[si];
                dade_tensor * d = org[di];
                // Takes the smaller remainder of the two sides. Stored ranges of 64 and 64 bytes
                // read into ranges of 96 and 32 give pieces of 64, 32 and 32.
                const size_t  n = std::min(dade_nbytes(s) - s_off, dade_nbytes(d) - d_off);
                // An empty range gives n of 0 and needs no view, but the index steps below still
                // move past it, so the loop goes on.
                if (n > 0) {
                    const int64_t ne_s = elements_of(s, n), ne_d = elements_of(d, n);
                    if (ne_s < 0 || ne_d < 0 || s->type != d->type) {
                        // Thrown while pieces are still being collected, before the copy call for
                        // this buffer type.
                        throw std::runtime_error("stored and restored ranges split an element");
                    }
                    dade_tensor * vs = dade_view_1d(ctx.get(), s, ne_s, s_off);
                    dade_tensor * vd = dade_view_1d(ctx.get(), d, ne_d, d_off);
                    dade_backend_view_init(vs);
                    dade_backend_view_init(vd);
                    srcs.push_back(vs);
                    dsts.push_back(vd);
                }
                s_off += n;
                d_off += n;
                if (s_off == dade_nbytes(s)) {
                    ++si;
                    s_off = 0;
                }
                if (d_off == dade_nbytes(d)) {
                    ++di;
                    d_off = 0;
                }
            }
            // The totals were found equal, so both sides run out of bytes together and the pieces
            // cover every requested range.
            dade_backend_tensor_copy_n(srcs.data(), dsts.data(), srcs.size());
        }
    } catch (const std::exception & e) {
        RODIV_LOG_ERROR("%s: %s\n", tag, e.what());
        pending.clear();
        return false;
    }
    pending.clear();
    return true;
}
