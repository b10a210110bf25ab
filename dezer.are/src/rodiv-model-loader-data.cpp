// Weight data loading: the bytes stored in the files reach the tensors that
// tensor creation placed.
//
// Three roads: a tensor is bound to a read-only file mapping (no copy); its
// bytes are read straight into its host buffer; or they go through a staging
// area to a device buffer, optionally through a ring of four pinned buffers
// whose events keep a buffer from being overwritten before its upload ended.
// Validation of the data runs on a small bounded pool beside the reads, and
// so do the copies out of a mapping into host or re-laying buffers, after
// which the copied pages are dropped from the resident memory. The ranges
// left bound to a mapping are asked to be held in huge pages at the end.
#include "rodiv-model-loader.h"

#include "dade-backend-reg.h"
#include "dade-backend.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

// Moves stored weight bytes into the tensors, one context per call, with the shared state held in
// the loader object. init_mappings comes first: it opens the mappings and totals the bytes that
// load_all_data measures its progress against. load_all_data picks a road for each tensor, hands
// validations and CPU copies to the pool, and joins the pool before it reports bad data. The done
// counter and the used ranges live on between calls, so the unused ends of the mappings are
// released once the total is reached. The other methods serve single weights or contexts outside
// that pass.
static const char * const k_la = "load_all_data";

// ---------------------------------------------------------------------------
// Mappings
// ---------------------------------------------------------------------------

void rodiv_model_loader::init_mappings(bool prefetch, std::vector<std::unique_ptr<rodiv_mlock>> * mlock_mmaps) {
    // Lazy ranges need a mapping even when use_mmap is off, so either condition opens one for each
    // file. A mapping has the same index as its file, which the lookups by w->idx rely on.
    if (use_mmap || !lazy_reads.ranges.empty()) {
        mappings.reserve(files.size());
        mmaps_used.reserve(files.size());
        for (size_t idx = 0; idx < files.size(); ++idx) {
            bool is_numa = false;
            dade_backend_dev_t cpu = dade_backend_dev_by_type(DADE_BACKEND_DEVICE_TYPE_CPU);
            if (cpu) {
                auto * reg = dade_backend_dev_backend_reg(cpu);
                // The NUMA query is looked up by name, so a CPU backend that does not offer it
                // leaves is_numa false instead of failing the load.
                auto * is_numa_fn = (bool (*)(void)) dade_backend_reg_get_proc_address(reg, "dade_backend_cpu_is_numa");
                if (is_numa_fn) {
                    is_numa = is_numa_fn();
                }
            }
            // A mapping opened just for lazy ranges gets no read-ahead even when prefetch is set,
            // because without use_mmap the other weights are read through the file and not through
            // the mapping.
            const size_t read_ahead = (prefetch && use_mmap) ? (size_t) -1 : 0;
            std::unique_ptr<rodiv_mmap> mapping(
                new rodiv_mmap(files[idx].get(), read_ahead, is_numa, lazy_reads.for_file(uint16_t(idx))));
            // The used range starts inverted, first at the mapping size and second at 0, so that
            // min and max in load_all_data work from the first bound tensor on. For a 1000-byte
            // mapping, (1000, 0) becomes (200, 600) after a 400-byte tensor at offset 200.
            mmaps_used.emplace_back(mapping->size(), 0);
            mmaps_bound.emplace_back();
            if (mlock_mmaps) {
                std::unique_ptr<rodiv_mlock> lock(new rodiv_mlock());
                // The lock gets just the start address here; load_all_data extends it with grow_to
                // as tensors are bound. One lock is appended per file, in file order, because that
                // call indexes the vector by file.
                lock->init(mapping->addr());
                mlock_mmaps->emplace_back(std::move(lock));
            }
            mappings.emplace_back(std::move(mapping));
        }
    }
    // Runs without any mapping too, since load_all_data divides by this total and asserts that it
    // is not zero. The sum is added to the member, so one load calls this once.
    for (const auto & it : weights_map) {
        size_data += dade_nbytes(it.second.tensor);
    }
}

// Sorts half-open ranges by start and joins those that overlap or touch, which leaves them
// ascending and disjoint: [300, 400), [0, 100), [100, 200) becomes [0, 200), [300, 400). The max
// keeps the longer end when one range lies inside another.
static void merge_ranges(std::vector<rodiv_model_loader::mapping_range> & r) {
    std::sort(r.begin(), r.end(), [](const auto & a, const auto & b) { return a.first < b.first; });
    std::vector<rodiv_model_loader::mapping_range> out;
    for (const auto & x : r) {
        if (!out.empty() && x.first <= out.back().last) {
            out.back().last = std::max(out.back().last, x.last);
        } else {
            out.push_back(x);
        }
    }
    r.swap(out);
}

// Gives the parts of file idx that the weights of ctx occupy, minus the parts occupied by weights
// of other contexts. With own [100, 500) and other [200, 300) the result is [100, 200) and [300,
// 500).
std::vector<rodiv_model_loader::mapping_range> rodiv_model_loader::get_mapping_ranges(uint32_t idx,
                                                                                      dade_context * ctx) const {
    DADE_ASSERT(idx < mappings.size());
    std::vector<mapping_range> own;
    std::vector<mapping_range> other;
    std::set<const rodiv_tensor_weight *> mine;
    for (dade_tensor * t = dade_get_first_tensor(ctx); t; t = dade_get_next_tensor(ctx, t)) {
        const rodiv_tensor_weight * w = get_weight(dade_get_name(t));
        if (w && w->idx == idx) {
            own.push_back({ w->offs, w->offs + dade_nbytes(w->tensor) });
            // Weights are remembered by address because one weight may back tensors in two
            // contexts. Such a shared weight stays among the own ranges and is kept out of the
            // others below, or it would cut itself away.
            mine.insert(w);
        }
    }
    for (const auto & [key, c] : ctx_map) {
        if (!c || c.get() == ctx) {
            continue;
        }
        for (dade_tensor * t = dade_get_first_tensor(c.get()); t; t = dade_get_next_tensor(c.get(), t)) {
            const rodiv_tensor_weight * w = get_weight(dade_get_name(t));
            if (w && w->idx == idx && !mine.count(w)) {
                other.push_back({ w->offs, w->offs + dade_nbytes(w->tensor) });
            }
        }
    }
    merge_ranges(own);
    merge_ranges(other);

    std::vector<mapping_range> result;
    for (const auto & r : own) {
        // c is the first byte of r not yet dealt with. As the other ranges are ascending, one
        // forward walk is enough: a gap before a cut becomes a result, then c moves past the cut.
        // If c reaches r.last, no tail is left.
        size_t c = r.first;
        for (const auto & o : other) {
            if (o.last <= c || o.first >= r.last) {
                continue;
            }
            if (o.first > c) {
                result.push_back({ c, o.first });
            }
            c = std::max(c, o.last);
        }
        if (c < r.last) {
            result.push_back({ c, r.last });
        }
    }
    return result;
}

// Unmaps the bytes of one weight, so pointers that load_data_range gave into it must no longer be
// used. Without use_mmap this does nothing, even if lazy ranges caused mappings to exist.
void rodiv_model_loader::unmap_weight(const rodiv_tensor_weight & w) {
    if (!use_mmap) {
        return;
    }
    mappings.at(w.idx)->unmap_fragment(w.offs, w.offs + dade_nbytes(w.tensor));
}

// With use_mmap the result points straight into the mapping and buf is ignored, so it may be null.
// Otherwise buf must hold size bytes, is filled from the file and is returned. Callers therefore
// read through the returned pointer, not through buf. offs counts from the start of the weight:
// offs 64 of a weight stored at 1000 reads from byte 1064.
void * rodiv_model_loader::load_data_range(const rodiv_tensor_weight & w, size_t offs, size_t size, void * buf) const {
    DADE_ASSERT(offs + size <= dade_nbytes(w.tensor));
    void * data;
    if (use_mmap) {
        data = static_cast<uint8_t *>(mappings.at(w.idx)->addr()) + w.offs + offs;
    } else {
        DADE_ASSERT(buf != nullptr);
        DADE_ASSERT(w.idx < files.size());
        files[w.idx]->seek(w.offs + offs, SEEK_SET);
        files[w.idx]->read_raw(buf, size);
        data = buf;
    }
    // Checks just the requested piece, on the calling thread, and throws before the pointer
    // reaches the caller.
    if (check_tensors && !dade_validate_row_data(w.tensor->type, data, size)) {
        throw std::runtime_error(format("tensor '%s' has invalid data", dade_get_name(w.tensor)));
    }
    return data;
}

// ---------------------------------------------------------------------------
// Validation pool
// ---------------------------------------------------------------------------

namespace {

// Runs the load's tasks beside the reads on at most a fixed number of
// threads: validations of tensor data, and copies out of the mapping (a
// re-laid weight is re-laid there, the costly part of its load). Validation
// results are kept in start order.
class validation_pool {
  public:
    // No thread starts here; submit adds them one by one, so a load without tasks starts none.
    explicit validation_pool(size_t n_threads) : n_threads_(n_threads) {}
    // Joining here covers early returns and exceptions: queued tasks hold pointers to tensors and
    // mapped bytes, and must end before the caller can free those.
    ~validation_pool() { finish(); }

    void submit(dade_tensor * t, const void * data, size_t n) { submit(t, data, n, true, {}); }

    // Validates the bytes first when validate is set, then runs then: a
    // copy that reads the same bytes, so that they are read while they
    // are still resident.
    void submit(dade_tensor * t, const void * data, size_t n, bool validate, std::function<void()> then) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            // The slot is taken under the lock at submit time, which fixes the result order
            // whichever thread finishes first. Without validate no entry is added and the slot
            // goes unused.
            const size_t slot = results_.size();
            if (validate) {
                results_.emplace_back(t, true);
            }
            queue_.push_back([this, slot, t, data, n, validate, then = std::move(then)] {
                if (validate) {
                    // The slow check runs outside the lock. Its result is stored by index and
                    // under the lock, because a later submit may have reallocated results_ in the
                    // meantime.
                    const bool ok = dade_validate_row_data(t->type, data, n);
                    std::lock_guard<std::mutex> l(mu_);
                    results_[slot].second = ok;
                }
                // Runs even if the validation failed; the load is rejected later, when the results
                // are collected.
                if (then) {
                    then();
                }
            });
        }
        // With a limit of 4, the first four tasks start a thread each and a fifth waits in the
        // queue for a free one. workers_ is used without the lock, so submit and finish must be
        // called from the same thread.
        if (workers_.size() < n_threads_) {
            workers_.emplace_back([this] { run(); });
        }
        cv_.notify_one();
    }

    // Waits for every task; returns the results in start order.
    std::vector<std::pair<dade_tensor *, bool>> finish() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            closing_ = true;
        }
        cv_.notify_all();
        for (auto & w : workers_) {
            w.join();
        }
        // With the joined threads removed, the destructor can call finish again without joining
        // twice.
        workers_.clear();
        return results_;
    }

  private:
    void run() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock<std::mutex> lock(mu_);
                cv_.wait(lock, [this] { return closing_ || !queue_.empty(); });
                // closing_ alone does not end a worker: it leaves when the queue is empty as well,
                // so tasks queued before finish still run.
                if (queue_.empty()) {
                    return;
                }
                task = std::move(queue_.front());
                queue_.pop_front();
            }
            // Runs with the lock released, so that tasks proceed side by side and can take mu_
            // themselves.
            task();
        }
    }

    size_t                                      n_threads_;
    std::mutex                                  mu_;
    std::condition_variable                     cv_;
    std::deque<std::function<void()>>           queue_;
    std::vector<std::thread>                    workers_;
    std::vector<std::pair<dade_tensor *, bool>> results_;
    bool                                        closing_ = false;
};

// The temporary resources of one load_all_data call, released on every exit.
struct upload_set {
    // Created as the last step of the asynchronous setup, so a non-null value means the whole ring
    // is ready.
    dade_backend_t                     backend = nullptr;
    std::vector<dade_backend_buffer_t> host_buffers;
    std::vector<void *>                host_ptrs;
    // Event i guards host_buffers[i].
    std::vector<dade_backend_event_t>  events;
    dade_backend_buffer_t              staging = nullptr;

    ~upload_set() { release(); }

    void release_uploads() {
        // The order matters: events are waited for before the pinned buffers are freed, since a
        // running upload may still read from them, and the backend goes last. A half-built set,
        // with one buffer more than events, works too. Emptied lists and a null backend let the
        // destructor call this again.
        for (auto * ev : events) {
            dade_backend_event_synchronize(ev);
            dade_backend_event_free(ev);
        }
        events.clear();
        for (auto * b : host_buffers) {
            dade_backend_buffer_free(b);
        }
        host_buffers.clear();
        host_ptrs.clear();
        if (backend) {
            dade_backend_free(backend);
            backend = nullptr;
        }
    }

    void release() {
        release_uploads();
        if (staging) {
            dade_backend_buffer_free(staging);
            staging = nullptr;
        }
    }
};

// Whether a tensor of this buffer is filled by a copy from host memory that
// may run beside other copies: a buffer of the CPU device (its host memory,
// or a type that re-lays weights on upload), whose uploads of different
// tensors touch nothing shared.
bool copies_out_of_mapping(dade_backend_buffer_t buf) {
    if (buf == nullptr) {
        return false;
    }
    // Looked up once per process. A tensor in a buffer of another device is filled on the loading
    // thread instead.
    static const dade_backend_dev_t cpu = dade_backend_dev_by_type(DADE_BACKEND_DEVICE_TYPE_CPU);
    return cpu != nullptr && dade_backend_buft_get_device(dade_backend_buffer_get_type(buf)) == cpu;
}

// With a = 4096, 5000 goes down to 4096 and up to 8192, and exact multiples stay as they are. a
// must not be 0.
size_t align_down(size_t x, size_t a) { return x / a * a; }
size_t align_up(size_t x, size_t a) { return (x + a - 1) / a * a; }
// Moves p forward by at most a - 1 bytes, so a buffer needs that much spare room.
uint8_t * align_ptr(void * p, size_t a) {
    return reinterpret_cast<uint8_t *>(align_up(reinterpret_cast<uintptr_t>(p), a));
}

} // namespace

// ---------------------------------------------------------------------------
// load_all_data
// ---------------------------------------------------------------------------

bool rodiv_model_loader::load_all_data(dade_context * ctx, const std::vector<dade_backend_buffer_t> & bufs,
                                       std::vector<std::unique_ptr<rodiv_mlock>> * lmlocks,
                                       rodiv_progress_callback progress_callback, void * progress_callback_user_data) {
    // Without files the callback fills each tensor of the context. Progress is not reported on
    // this path and init_mappings is not needed.
    if (files.empty()) {
        for (dade_tensor * t = dade_get_first_tensor(ctx); t; t = dade_get_next_tensor(ctx, t)) {
            set_tensor_data(t, set_tensor_data_ud);
        }
        return true;
    }
    DADE_ASSERT(size_data != 0 && "call init_mappings() first");

    size_t max_alignment = 1;
    for (const auto & f : files) {
        max_alignment = std::max(max_alignment, f->read_alignment());
    }
    // 1 MiB is enough when reads need no alignment. Otherwise the buffer holds 64 MiB plus two
    // alignments, which leaves room for moving its start to an aligned address: an alignment of
    // 4096 gives 67117056 bytes.
    const size_t buffer_size = max_alignment == 1 ? size_t(1) << 20 : 2 * max_alignment + (size_t(64) << 20);

    // Declared before the pool, so that on any exit the pool is joined first and these resources
    // are freed after it.
    upload_set up;
    validation_pool pool(validation_threads());

    // Asynchronous uploads need a device with events and pinned host memory.
    if (!use_mmap && !check_tensors) {
        // Gives false at the first missing capability or failed allocation. What was created by
        // then stays in up for release_uploads below, and the load goes on through the staging
        // buffer.
        auto try_async = [&]() -> bool {
            if (bufs.empty() || !bufs[0]) {
                RODIV_LOG_DEBUG("%s: no buffer found for async uploads\n", k_la);
                return false;
            }
            dade_backend_buffer_type_t buft = dade_backend_buffer_get_type(bufs[0]);
            dade_backend_dev_t dev = dade_backend_buft_get_device(buft);
            if (!dev) {
                RODIV_LOG_DEBUG("%s: no device found for buffer type %s for async uploads\n", k_la,
                                dade_backend_buft_name(buft));
                return false;
            }
            if (buft != dade_backend_dev_buffer_type(dev)) {
                RODIV_LOG_DEBUG("%s: buffer type %s is not the default buffer type for device %s for async uploads\n",
                                k_la, dade_backend_buft_name(buft), dade_backend_dev_name(dev));
                return false;
            }
            dade_backend_dev_props props;
            dade_backend_dev_get_props(dev, &props);
            if (!props.caps.async || !props.caps.host_buffer || !props.caps.events) {
                RODIV_LOG_DEBUG("%s: device %s does not support async, host buffers or events\n", k_la,
                                dade_backend_dev_name(dev));
                return false;
            }
            dade_backend_buffer_type_t host_buft = dade_backend_dev_host_buffer_type(dev);
            if (!host_buft) {
                RODIV_LOG_DEBUG("%s: no host buffer type found for device %s\n", k_la, dade_backend_dev_name(dev));
                return false;
            }
            for (int i = 0; i < 4; ++i) {
                dade_backend_buffer_t b = dade_backend_buft_alloc_buffer(host_buft, buffer_size);
                if (!b) {
                    RODIV_LOG_DEBUG("%s: failed to allocate host buffer for async uploads for device %s\n", k_la,
                                    dade_backend_dev_name(dev));
                    return false;
                }
                up.host_buffers.push_back(b);
                up.host_ptrs.push_back(dade_backend_buffer_get_base(b));
                dade_backend_event_t ev = dade_backend_event_new(dev);
                if (!ev) {
                    RODIV_LOG_DEBUG("%s: failed to create event for async uploads for device %s\n", k_la,
                                    dade_backend_dev_name(dev));
                    return false;
                }
                up.events.push_back(ev);
            }
            up.backend = dade_backend_dev_init(dev, nullptr);
            if (!up.backend) {
                RODIV_LOG_DEBUG("%s: failed to initialize backend for device %s for async uploads\n", k_la,
                                dade_backend_dev_name(dev));
                return false;
            }
            RODIV_LOG_DEBUG("%s: using async uploads for device %s, buffer type %s, backend %s\n", k_la,
                            dade_backend_dev_name(dade_backend_get_device(up.backend)), dade_backend_buft_name(buft),
                            dade_backend_name(up.backend));
            return true;
        };
        if (!try_async()) {
            up.release_uploads();
        }
    }
    const bool upload = up.backend != nullptr;

    std::vector<dade_tensor *> order;
    for (dade_tensor * t = dade_get_first_tensor(ctx); t; t = dade_get_next_tensor(ctx, t)) {
        order.push_back(t);
    }
    // With use_mmap the order of the context is kept. Here device tensors of 5, 9 and 5 MiB load
    // as 9, 5, 5, with ties in context order.
    if (!use_mmap) {
        // Device tensors first, the largest first, so the big uploads start early.
        auto on_device = [](const dade_tensor * t) { return t->buffer && !dade_backend_buffer_is_host(t->buffer); };
        std::vector<dade_tensor *> dev_ts;
        std::vector<dade_tensor *> rest;
        for (auto * t : order) {
            (on_device(t) ? dev_ts : rest).push_back(t);
        }
        std::stable_sort(dev_ts.begin(), dev_ts.end(),
                         [](const dade_tensor * a, const dade_tensor * b) { return dade_nbytes(a) > dade_nbytes(b); });
        order = std::move(dev_ts);
        order.insert(order.end(), rest.begin(), rest.end());
    }

    size_t ring = 0;  // the next pinned buffer, continued across tensors
    for (dade_tensor * cur : order) {
        const rodiv_tensor_weight * w = get_weight(dade_get_name(cur));
        // A tensor with no stored weight is skipped without an error and does not count as
        // progress.
        if (w == nullptr) {
            continue;
        }
        if (progress_callback) {
            // Reports the share done before this tensor, so the first report of a load is 0. A
            // false answer cancels the load; tasks already queued are still finished by the pool's
            // destructor.
            if (!progress_callback(float(size_done) / float(size_data), progress_callback_user_data)) {
                return false;
            }
        }
        const size_t n = dade_nbytes(cur);
        const bool lazy = lazy_reads.has(cur);

        if (use_mmap || lazy) {
            const rodiv_mmap & mapping = *mappings.at(w->idx);
            uint8_t * addr = static_cast<uint8_t *>(mapping.addr()) + w->offs;
            dade_backend_buffer_t buf_mmap = nullptr;
            for (auto * b : bufs) {
                uint8_t * base = static_cast<uint8_t *>(dade_backend_buffer_get_base(b));
                // The whole tensor must lie inside the buffer, not just its first byte, before it
                // may be bound there.
                if (base && addr >= base && addr + n <= base + dade_backend_buffer_get_size(b)) {
                    buf_mmap = b;
                    break;
                }
            }
            if (!buf_mmap && cur->data && use_mmap && !lazy && copies_out_of_mapping(cur->buffer)) {
                // Copied (and re-laid) on the pool's threads; afterwards its
                // pages of the mapping leave the resident memory, unless the
                // mapping is locked. Tensors that stay bound to the mapping
                // keep theirs.
                const bool release = lmlocks == nullptr;
                // The captured mapping reference stays valid because the loader owns the mapping
                // and the pool is joined before this function ends. The release comes after the
                // copy, which still reads those pages.
                pool.submit(cur, addr, n, check_tensors, [cur, addr, n, release, &mapping, offs = w->offs] {
                    dade_backend_tensor_set(cur, addr, 0, n);
                    if (release) {
                        mapping.release_pages(offs, offs + n);
                    }
                });
                // Counted when queued, not when copied, so progress can run ahead of the work. The
                // pool is joined before the total is acted on.
                size_done += n;
                continue;
            }
            if (check_tensors) {
                pool.submit(cur, addr, n);
            }
            if (buf_mmap) {
                // A tensor that already has memory gets a copy. One without is bound to its
                // address in the mapping, and its range is recorded so that the final unmapping
                // spares it.
                if (cur->data) {
                    dade_backend_tensor_set(cur, addr, 0, n);
                } else {
                    dade_backend_tensor_alloc(buf_mmap, cur, addr);
                    if (lmlocks && !lazy) {
                        (*lmlocks)[w->idx]->grow_to(w->offs + n);
                    }
                    auto & used = mmaps_used[w->idx];
                    used.first  = std::min(used.first, w->offs);
                    used.second = std::max(used.second, w->offs + n);
                    mmaps_bound[w->idx].emplace_back(w->offs, w->offs + n);
                }
            } else {
                DADE_ASSERT(buf_mmap || cur->data);
                dade_backend_tensor_set(cur, addr, 0, n);
            }
        } else if (dade_backend_buffer_is_host(cur->buffer)) {
            files[w->idx]->seek(w->offs, SEEK_SET);
            files[w->idx]->read_raw(cur->data, n);
            if (check_tensors) {
                // The memory belongs to this tensor and later reads do not reuse it, so the check
                // can run in the background.
                pool.submit(cur, cur->data, n);
            }
        } else {
            const rodiv_file & file = *files[w->idx];
            const size_t a     = file.read_alignment();
            // Widens the read to the alignment of the file. For a = 4096, a weight of 10000 bytes
            // at 5000 is read from 4096 to 16384.
            const size_t first = align_down(w->offs, a);
            const size_t last  = align_up(w->offs + n, a);
            if (upload) {
                size_t pos = first;
                size_t tensor_off = 0;
                while (pos < last) {
                    const size_t piece = std::min(buffer_size - (a - 1), last - pos);
                    // Waits until the upload that last used this buffer has ended; with four
                    // buffers, the fifth piece waits for the first.
                    dade_backend_event_synchronize(up.events[ring]);
                    uint8_t * dst = align_ptr(up.host_ptrs[ring], a);
                    file.seek(pos, SEEK_SET);
                    file.read_raw_unsafe(dst, piece);
                    // The part of this piece that belongs to the tensor.
                    const size_t lo = std::max(pos, w->offs);
                    // Cuts off the padding read for alignment. In a single piece from 4096 to
                    // 16384, a weight of 10000 bytes at 5000 gives lo = 5000 and hi = 15000, so
                    // the upload starts 904 bytes into the buffer.
                    const size_t hi = std::min(pos + piece, w->offs + n);
                    if (hi > lo) {
                        dade_backend_tensor_set_async(up.backend, cur, dst + (lo - pos), tensor_off, hi - lo);
                        tensor_off += hi - lo;
                    }
                    dade_backend_event_record(up.events[ring], up.backend);
                    ring = (ring + 1) % up.host_buffers.size();
                    pos += piece;
                }
            } else {
                const size_t need = (last - first) + a - 1;
                if (up.staging) {
                    const size_t have = dade_backend_buffer_get_size(up.staging);
                    // The staging buffer is reused while it is large enough but not over twice the
                    // need: one of 10 MiB serves a need of 6 MiB and is replaced for a need of 4
                    // MiB, so one huge tensor does not hold its memory for the rest.
                    if (have < need || have > 2 * need) {
                        dade_backend_buffer_free(up.staging);
                        up.staging = nullptr;
                    }
                }
                if (!up.staging) {
                    up.staging = dade_backend_buft_alloc_buffer(dade_backend_cpu_buffer_type(), need);
                    if (!up.staging) {
                        throw std::runtime_error(format("failed to allocate a %zu-byte staging buffer", need));
                    }
                }
                uint8_t * base = align_ptr(dade_backend_buffer_get_base(up.staging), a);
                if (last > first) {
                    file.seek(first, SEEK_SET);
                    file.read_raw_unsafe(base, last - first);
                }
                const uint8_t * data = base + (w->offs - first);
                dade_backend_tensor_set(cur, data, 0, n);
                // Checked at once and not in the pool, because the next tensor may overwrite or
                // free the staging buffer.
                if (check_tensors && !dade_validate_row_data(cur->type, data, n)) {
                    throw std::runtime_error(format("tensor '%s' has invalid data", dade_get_name(cur)));
                }
            }
        }
        size_done += n;
    }

    // Waits for the uploads still running, so that a return of true means the data has arrived.
    up.release_uploads();

    bool invalid = false;
    for (const auto & [t, ok] : pool.finish()) {
        if (!ok) {
            RODIV_LOG_ERROR("%s: tensor '%s' has invalid data\n", k_la, dade_get_name(t));
            invalid = true;
        }
    }
    if (invalid) {
        // Thrown after the loop, so that the log names each bad tensor the pool found and not just
        // the first.
        throw std::runtime_error("found tensors with invalid data");
    }

    // A weight that backs two tensors is counted twice in size_done but once in size_data, hence
    // >= and not ==.
    if (size_done >= size_data) {
        if (use_mmap) {
            for (size_t i = 0; i < mappings.size(); ++i) {
                auto & mapping = mappings[i];
                // Of a 1000-byte mapping used from 200 to 600, [0, 200) and [600, 1000) are
                // unmapped. If nothing was bound, first still equals the size, so this line covers
                // the whole mapping and the second call is skipped.
                mapping->unmap_fragment(0, mmaps_used[i].first);
                if (mmaps_used[i].second != 0) {
                    mapping->unmap_fragment(mmaps_used[i].second, mapping->size());
                }
                mapping->prefer_huge_pages(std::move(mmaps_bound[i]));
            }
        }
        if (progress_callback) {
            // The answer to the final report becomes the result, so a callback can still cancel at
            // this point.
            return progress_callback(1.0f, progress_callback_user_data);
        }
    }
    return true;
}
