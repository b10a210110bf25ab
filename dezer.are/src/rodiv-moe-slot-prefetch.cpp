// Reading the next layer's predicted experts ahead. Two workers read queued
// entries into an arena of two halves (layer il uses half il & 1) while the
// device computes; the slot operation of that layer takes what is ready and
// reads the rest itself. A worker's read failure is stored and ends the
// process at the next call of the consumer, so no data of a failed entry is
// ever used.
#include "rodiv-moe-slot-impl.h"

#include "rodiv-impl.h"

#include <stdlib.h>
#include <string.h>

#include <stdexcept>

// Leaves pf_active false whenever prefetch is not wanted or not possible, and the other prefetch
// functions then return early. Any failure during the setup releases what was built and is
// rethrown.
void rodiv_moe_slot_runtime::impl::start_prefetch() {
    const int k = lookahead_k;
    if (lookahead_mode != 2 || k < 1) {
        return;
    }
    // The same bound limits the entries filled per half in prefetch_enqueue.
    if (k > 64) {
        throw std::runtime_error("MoE prefetch k is above 64");
    }
    const char * force = getenv("DUDAVO_MOE_PREFETCH_HOST");
    const bool   host  = force && strcmp(force, "1") == 0;
    if (stages.empty() && !host) {
        RODIV_LOG_INFO("MoE prefetch: host slots keep direct pread (DUDAVO_MOE_PREFETCH_HOST=1 exercises the arena)\n");
        return;
    }
    try {
        pf_align = stages.empty() ? 64 : std::max<uint64_t>(stages[0].align, 1);
        uint64_t m = 0;
        // Finds the largest expert over all active layers, as both halves serve layers of
        // different sizes. With alignment 64 and tensors of 100 and 50 bytes, the second starts at
        // 128, the sum is 178 and the entry stride becomes 192; k = 4 then makes a half of 768
        // bytes.
        for (const auto & layer : layers) {
            if (!layer.active) {
                continue;
            }
            uint64_t s = 0;
            for (const auto & b : layer.bindings) {
                s = moe_align_up(s, pf_align) + b.span->expert_bytes;
            }
            m = std::max(m, s);
        }
        if (m == 0) {
            throw std::runtime_error("MoE prefetch found no expert bytes");
        }
        pf_entry_stride = moe_align_up(m, pf_align);
        pf_half_bytes   = uint64_t(k) * pf_entry_stride;
        if (!stages.empty()) {
            dade_backend_dev_t         dev  = dade_backend_get_device(stages[0].backend);
            dade_backend_buffer_type_t buft = dev ? dade_backend_dev_host_buffer_type(dev) : nullptr;
            if (!buft) {
                throw std::runtime_error("MoE prefetch device has no pinned host buffer");
            }
            pf_backend = stages[0].backend;
            dade_backend_buffer_t bufs[2] = { nullptr, nullptr };
            for (int h = 0; h < 2; ++h) {
                bufs[h] = dade_backend_buft_alloc_buffer(buft, pf_half_bytes);
                if (!bufs[h] || !dade_backend_buffer_get_base(bufs[h]) || dade_backend_buffer_get_type(bufs[h]) != buft) {
                    dade_backend_buffer_free(bufs[1]);
                    dade_backend_buffer_free(bufs[0]);
                    throw std::runtime_error("MoE prefetch pinned arena allocation failed");
                }
            }
            // Handed over only when both buffers exist. The failure branch above frees them
            // itself, and stop_prefetch, which runs in the handler, frees whatever pf_halves
            // holds, so an earlier handover would free them twice.
            for (int h = 0; h < 2; ++h) {
                pf_halves[h].buffer = bufs[h];
                pf_halves[h].base   = static_cast<uint8_t *>(dade_backend_buffer_get_base(bufs[h]));
            }
        } else {
            pf_host = true;
            for (int h = 0; h < 2; ++h) {
                void * mem = nullptr;
                // posix_memalign wants an alignment of at least the pointer size, hence the lower
                // bound of 8.
                if (posix_memalign(&mem, std::max<uint64_t>(pf_align, 8), pf_half_bytes) != 0 || !mem) {
                    throw std::runtime_error("MoE prefetch arena allocation failed");
                }
                pf_halves[h].base  = static_cast<uint8_t *>(mem);
                // Tells stop_prefetch to release this memory with free. It is set per half, so the
                // first half is released too if the second allocation fails.
                pf_halves[h].owned = true;
            }
        }
        // Set after the arena is complete and before the threads start, since a worker writes
        // through the base pointers as soon as it finds an entry.
        pf_active = true;
        for (int i = 0; i < 2; ++i) {
            pf_threads.emplace_back([this] { prefetch_loop(); });
        }
        RODIV_LOG_INFO("MoE prefetch: workers %d queue %d half %zu bytes x 2 k %d %s\n", 2, 2, size_t(pf_half_bytes), k,
                       pf_host ? "host-force" : "device");
    } catch (...) {
        stop_prefetch();
        throw;
    }
}

// The order matters: raise the flag, wake all waiters, join, and only then release the arena,
// because a worker in the middle of a read still writes into it. Pointers and flags are reset, so
// a second call finds nothing left to release.
void rodiv_moe_slot_runtime::impl::stop_prefetch() {
    {
        std::lock_guard<std::mutex> lock(pf_mutex);
        pf_stop   = true;
        pf_active = false;
    }
    pf_work_cv.notify_all();
    pf_done_cv.notify_all();
    for (auto & t : pf_threads) {
        if (t.joinable()) {
            t.join();
        }
    }
    pf_threads.clear();
    for (auto & h : pf_halves) {
        if (h.buffer) {
            dade_backend_buffer_free(h.buffer);
            h.buffer = nullptr;
        }
        if (h.owned) {
            free(h.base);
        }
        h.base  = nullptr;
        h.owned = false;
    }
}

// Does not return: each path ends in an abort. It takes pf_mutex itself, so callers holding that
// lock must release it first or they would deadlock.
void rodiv_moe_slot_runtime::impl::prefetch_raise() {
    std::exception_ptr e;
    {
        std::lock_guard<std::mutex> lock(pf_mutex);
        e = pf_error;
    }
    if (!e) {
        DADE_ABORT("MoE prefetch read failed");
    }
    try {
        std::rethrow_exception(e);
    } catch (const std::exception & ex) {
        DADE_ABORT("MoE prefetch read failed: %s", ex.what());
    } catch (...) {
        DADE_ABORT("MoE prefetch read failed");
    }
}

void rodiv_moe_slot_runtime::impl::prefetch_enqueue(int il, const std::vector<int32_t> & ids) {
    if (il < 0 || !pf_active || size_t(il) >= layers.size()) {
        return;
    }
    if (pf_failed) {
        prefetch_raise();
    }
    const layer_state & layer = layers[size_t(il)];
    if (!layer.active) {
        return;
    }
    uint64_t per_expert = 0;
    for (const auto & b : layer.bindings) {
        per_expert += b.span->expert_bytes;
    }
    std::vector<uint8_t> seen(size_t(n_expert), 0);
    std::vector<int32_t> picked;
    int64_t              predicted = 0;
    // Keeps the order of the prediction and drops repeats and ids out of range. With k = 2, ids 4,
    // 9, 4, 1 and expert 9 resident, predicted is 3 and picked is 4, 1. Resident experts count as
    // predicted but are not read.
    for (int32_t id : ids) {
        if (id < 0 || id >= n_expert || seen[size_t(id)]) {
            continue;
        }
        seen[size_t(id)] = 1;
        predicted++;
        if (layer.expert_slot[size_t(id)] == -1 && int(picked.size()) < lookahead_k) {
            picked.push_back(id);
        }
    }
    predicted_experts += predicted;
    predicted_bytes += predicted * int64_t(per_expert);
    if (picked.empty()) {
        return;
    }
    // Each entry has a fixed number of reads, and the local arrays in prefetch_loop and
    // prefetch_take have the same size.
    if (layer.bindings.size() > 4) {
        DADE_ABORT("MoE prefetch expert has more than 4 tensors");
    }
    {
        std::lock_guard<std::mutex> lock(pf_mutex);
        pf_half & half = pf_halves[il & 1];
        // busy covers a worker still writing into the half, taken covers a layer still consuming
        // it. Refilling in either case would overwrite bytes in use; a dropped prediction only
        // means that layer reads its experts itself.
        if (half.busy != 0 || half.taken) {
            return;  // the half is in use: the prediction is dropped
        }
        for (auto & e : half.entries) {
            e = pf_entry{};
        }
        half.count = 0;
        half.layer = il;
        half.taken = 0;
        for (size_t n = 0; n < picked.size() && n < 64 && int(n) < lookahead_k; ++n) {
            pf_entry & e = half.entries[n];
            e            = pf_entry{};
            e.expert     = picked[n];
            // States of an entry: 0 empty or withdrawn, 1 queued, 2 being read, 3 finished,
            // whether the read succeeded or failed.
            e.state      = 1;
            // Entry n starts at n strides. With a stride of 192 and alignment 64, entry 2 starts
            // at 384; after a tensor of 100 bytes the next one goes to 512, not 484.
            uint64_t at  = moe_align_up(uint64_t(n) * pf_entry_stride, pf_align);
            for (const auto & b : layer.bindings) {
                pf_read & r     = e.reads[e.n_reads++];
                // Points into the layer's bindings, which therefore must not be moved while
                // entries are queued or being read.
                r.bind          = &b;
                r.arena_offset  = at;
                r.nbytes        = b.span->expert_bytes;
                r.file_offset   = b.span->offs + uint64_t(picked[n]) * b.span->expert_stride;
                e.nbytes += r.nbytes;
                at = moe_align_up(at + r.nbytes, pf_align);
            }
            half.count = int32_t(n + 1);
            enqueued_experts += 1;
            enqueued_bytes += int64_t(e.nbytes);
        }
    }
    pf_work_cv.notify_all();
}

void rodiv_moe_slot_runtime::impl::prefetch_loop() {
    for (;;) {
        pf_entry * entry = nullptr;
        pf_read    reads[4];
        int        n_reads = 0;
        uint8_t *  base    = nullptr;
        pf_half *  half    = nullptr;
        {
            std::unique_lock<std::mutex> lock(pf_mutex);
            // Called with pf_mutex held. Entries go in prediction order within a half, and the
            // first half is searched before the second. A taken half is skipped, because its
            // consumer reads entries that were not started by itself.
            auto find = [&]() -> bool {
                for (auto & h : pf_halves) {
                    if (h.taken) {
                        continue;
                    }
                    for (int i = 0; i < h.count; ++i) {
                        if (h.entries[i].state == 1) {
                            entry = &h.entries[i];
                            half  = &h;
                            return true;
                        }
                    }
                }
                return false;
            };
            pf_work_cv.wait(lock, [&] { return pf_stop || find(); });
            if (pf_stop) {
                return;
            }
            // Claimed under the same lock that found it, so the other worker cannot pick it too.
            // busy keeps the half from being refilled while the read runs unlocked.
            entry->state = 2;
            half->busy++;
            n_reads = entry->n_reads;
            for (int i = 0; i < n_reads; ++i) {
                reads[i] = entry->reads[i];
            }
            base = half->base;
        }
        // An exception leaving the thread function would end the process without a message, so it
        // is stored for the consumer.
        std::exception_ptr failed;
        const int64_t      t0 = moe_now_ns();
        try {
            for (int i = 0; i < n_reads; ++i) {
                files.read(reads[i].bind->span->path, reads[i].file_offset, base + reads[i].arena_offset,
                           reads[i].nbytes);
            }
        } catch (...) {
            failed = std::current_exception();
        }
        const int64_t dt = moe_now_ns() - t0;
        {
            std::lock_guard<std::mutex> lock(pf_mutex);
            entry->read_ns = dt;
            // Set to 3 even after a failure so that a waiting consumer wakes. pf_failed is set
            // under the same lock, and the consumer tests it before it uses the entry.
            entry->state   = 3;
            half->busy--;
            if (failed && !pf_error) {
                pf_error  = failed;
                pf_failed = true;
            }
        }
        pf_done_cv.notify_all();
    }
}

// Returns true once the expert's bytes are in host slots or queued in uploads. False means nothing
// was delivered and the caller must read the expert itself.
bool rodiv_moe_slot_runtime::impl::prefetch_take(int il, int32_t expert, int32_t slot, std::vector<pf_upload> & uploads,
                                                 uint64_t & out_bytes) {
    out_bytes = 0;
    if (il < 0 || !pf_active) {
        return false;
    }
    if (pf_failed) {
        prefetch_raise();
    }
    struct dest {
        uint8_t *     src;
        dade_tensor * t;
        uint64_t      offset;
        uint64_t      nbytes;
        bool          host;
    };
    dest                  dests[4];
    int                   n_dests = 0;
    uint64_t              nbytes  = 0;
    int64_t               rns     = 0;
    dade_backend_buffer_t buffer  = nullptr;
    {
        std::unique_lock<std::mutex> lock(pf_mutex);
        pf_half & half = pf_halves[il & 1];
        // The half may hold the experts of another layer of the same parity, for instance layer 3
        // when layer 5 asks, or none at all.
        if (half.layer != il) {
            return false;
        }
        // Besides stopping the workers, this keeps the entry pointer valid during the wait below,
        // where the lock is released: prefetch_enqueue leaves a taken half alone.
        half.taken = 1;
        pf_entry * e = nullptr;
        for (int i = 0; i < half.count; ++i) {
            if (half.entries[i].expert == expert && half.entries[i].state != 0) {
                e = &half.entries[i];
                break;
            }
        }
        if (!e) {
            return false;
        }
        if (e->state == 1) {
            e->state = 0;  // not started: the caller reads it itself
            return false;
        }
        // Waiting for a read already under way avoids reading the same bytes twice. The condition
        // variable fires for every finished entry, so the predicate tests this one.
        if (e->state == 2) {
            const int64_t t0 = moe_now_ns();
            pf_done_cv.wait(lock, [&] { return e->state != 2 || pf_stop; });
            waits += 1;
            wait_ns += moe_now_ns() - t0;
        }
        if (pf_failed) {
            lock.unlock();
            prefetch_raise();
        }
        if (e->state != 3) {
            return false;
        }
        // All tensors are checked before any is copied, so an expert is never delivered in part.
        // An entry refused here stays untaken and prefetch_release counts it as wasted.
        for (int i = 0; i < e->n_reads; ++i) {
            dade_tensor * t    = e->reads[i].bind->tensor;
            const bool    host = moe_tensor_is_host(t);
            if (pf_host && !host) {
                return false;
            }
            if (!pf_host && !host) {
                if (!t->buffer) {
                    return false;
                }
                const device_stage * st = nullptr;
                for (const auto & s : stages) {
                    if (dade_backend_supports_buft(s.backend, dade_backend_buffer_get_type(t->buffer))) {
                        st = &s;
                        break;
                    }
                }
                if (!st || st->backend != pf_backend) {
                    return false;
                }
            }
        }
        e->taken = 1;
        nbytes   = e->nbytes;
        rns      = e->read_ns;
        buffer   = half.buffer;
        for (int i = 0; i < e->n_reads; ++i) {
            dade_tensor * t = e->reads[i].bind->tensor;
            // Expert slices lie along the third dimension of the slot tensor: slot 3 with nb[2] =
            // 4096 gives offset 12288.
            dests[n_dests++] = { half.base + e->reads[i].arena_offset, t, uint64_t(slot) * uint64_t(t->nb[2]),
                                 e->reads[i].nbytes, moe_tensor_is_host(t) };
        }
    }
    // Runs without the lock. The source bytes stay in place because the half remains taken until
    // prefetch_release.
    for (int i = 0; i < n_dests; ++i) {
        const dest & d = dests[i];
        if (d.host) {
            memcpy(static_cast<uint8_t *>(d.t->data) + d.offset, d.src, d.nbytes);
        } else {
            uploads.push_back({ pf_backend, buffer, d.src, d.t, d.offset, d.nbytes });
        }
    }
    hits_experts += 1;
    hits_bytes += int64_t(nbytes);
    read_ns_saved += rns;
    out_bytes = nbytes;
    return true;
}

void rodiv_moe_slot_runtime::impl::prefetch_flush(const std::vector<pf_upload> & uploads, int64_t & upload_ns_acc,
                                                  int64_t & sync_ns_acc, int64_t & syncs_acc) {
    if (uploads.empty()) {
        return;
    }
    const int64_t t0 = moe_now_ns();
    for (const pf_upload & u : uploads) {
        // Describes the bytes as a flat one-dimensional tensor, so the copy moves exactly nbytes
        // whatever the element type of the destination is. The destination takes over the same
        // shape and differs in buffer, address and view offset.
        dade_tensor src = {};
        src.type        = DADE_TYPE_I8;
        src.buffer      = u.src_buffer;
        src.data        = u.src;
        src.ne[0]       = int64_t(u.nbytes);
        src.ne[1] = src.ne[2] = src.ne[3] = 1;
        src.nb[0]                         = 1;
        src.nb[1] = src.nb[2] = src.nb[3] = size_t(u.nbytes);
        dade_tensor dst                   = src;
        dst.buffer                        = u.dst->buffer;
        dst.data                          = static_cast<uint8_t *>(u.dst->data) + u.dst_offset;
        dst.view_offs                     = u.dst->view_offs;
        dade_backend_tensor_copy_async(u.backend, u.backend, &src, &dst);
    }
    const int64_t t1 = moe_now_ns();
    // One wait is enough: prefetch_take queues every upload on pf_backend. Until it returns, the
    // copies may still be reading from the arena.
    dade_backend_synchronize(uploads[0].backend);
    const int64_t t2 = moe_now_ns();
    sync_ns_acc += t2 - t1;
    syncs_acc += 1;
    // Includes the wait, so the synchronization time is part of the upload time and the two must
    // not be added.
    upload_ns_acc += t2 - t0;
}

// Gives the half back for a later layer of the same parity. Call it after prefetch_flush, when
// nothing refers to the arena bytes of this layer any more.
void rodiv_moe_slot_runtime::impl::prefetch_release(int il) {
    if (il < 0 || !pf_active) {
        return;
    }
    std::unique_lock<std::mutex> lock(pf_mutex);
    pf_half & half = pf_halves[il & 1];
    if (half.layer != il) {
        return;
    }
    half.taken = 1;
    // A worker may still be reading an entry this layer never asked for; clearing the half before
    // that would let new reads write over the same memory.
    pf_done_cv.wait(lock, [&] { return half.busy == 0 || pf_stop; });
    if (pf_failed) {
        lock.unlock();
        prefetch_raise();
    }
    for (int i = 0; i < half.count; ++i) {
        pf_entry & e = half.entries[i];
        // Wasted are entries read to the end but not delivered. Entries withdrawn or never started
        // cost no read and are not counted.
        if (e.state == 3 && !e.taken) {
            wasted_experts += 1;
            wasted_bytes += int64_t(e.nbytes);
        }
        e = pf_entry{};
    }
    half.layer = -1;
    half.taken = 0;
    half.busy  = 0;
    half.count = 0;
}
