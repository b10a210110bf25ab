// The loading threads. Each worker owns its read and conversion buffers and
// its own file descriptor or zip handle; what the workers share is the
// next-tensor index, the failure flag, the timing and byte counters, and
// one mutex that serialises copies into backend memory. Host destinations
// are written without locking, each by the worker that took the tensor.
//
// Where the bytes go: a same-type host destination receives the stored
// bytes directly (8-bit floats are then widened in place, which is why the
// 8-bit decoders run backwards); 64-bit storage is narrowed from the read
// buffer; any other combination reads into the read buffer, widens there,
// and converts into the destination (or, for device memory, into the
// conversion buffer that is then copied through the backend).
#include "model_io/tensor_load.h"

#include "core/file_open.h"

#include "core/log.h"
#include "model_io/element_convert.h"
#include "model_io/zip_reader.h"
#include "name_conversion.h"
#include "runtime/imatrix/imatrix.h"

#include "dade-backend.h"
#include "dade.h"

#include <errno.h>
#include <string.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

namespace {

// One instance serves a whole load_model_file_tensors call: next restarts for each file, the
// counters add up over all of them, and failed is never cleared once set.
struct LoadShared {
    std::atomic<bool>     failed{ false };
    std::atomic<size_t>   next{ 0 };
    std::mutex            backend_mutex;
    std::atomic<int64_t>  read_ms{ 0 };
    std::atomic<int64_t>  memcpy_ms{ 0 };
    std::atomic<int64_t>  convert_ms{ 0 };
    std::atomic<int64_t>  copy_ms{ 0 };
    // Counts stored bytes read from the files, not the size of the destinations; tensors that are
    // skipped or already mapped add nothing.
    std::atomic<uint64_t> bytes{ 0 };
    // workers of the current file still running; the polling thread waits
    // on `finished` so that it wakes when the last one ends, not at the
    // next polling interval
    std::mutex              finish_mutex;
    std::condition_variable finished;
    // Guarded by finish_mutex and raised before a thread starts, so the polling thread cannot see
    // zero while a worker is still on its way up.
    size_t                  running = 0;

    void worker_done() {
        std::lock_guard<std::mutex> lock(finish_mutex);
        --running;
        finished.notify_all();
    }
};

// Grows a buffer (new bytes zero-filled) and gives its start.
uint8_t * grow(std::vector<uint8_t> & buf, uint64_t size) {
    // Never shrinks, so one buffer settles at the largest tensor a worker meets. Growing may move
    // the storage, so a pointer from an earlier call must not be used after the next one.
    if (buf.size() < size) {
        buf.resize((size_t) size);
    }
    return buf.data();
}

// A tensor without a buffer counts as host memory and is written through its data pointer.
bool in_device_memory(const dade_tensor * t) {
    return t->buffer != nullptr && !dade_backend_buffer_is_host(t->buffer);
}

// Loads tensors of one file on one thread. It holds references to the file, list, callback and
// shared state, so all of them must outlive the thread running it.
class FileWorker {
  public:
    FileWorker(const ModelFileData & file, const std::vector<const TensorStorage *> & list,
               const TensorLoadCallback & callback, ModelVersion version, LoadShared & shared) :
        file_(file),
        list_(list),
        callback_(callback),
        version_(version),
        shared_(shared) {}
    // The open entry is closed before the archive it belongs to.
    ~FileWorker() {
        close_entry();
        zip_close(zip_);
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    // A copy would close the same descriptor and zip handle a second time.
    FileWorker(const FileWorker &)             = delete;
    FileWorker & operator=(const FileWorker &) = delete;

    void run() {
        load_all();
        // Reached on every path because load_all lets no exception out; a missed call would leave
        // running above zero and the progress loop waiting.
        shared_.worker_done();
    }

  private:
    void load_all() {
        // An exception leaving a thread's function would terminate the process, so everything is
        // caught here and becomes the shared failure flag.
        try {
            if (!open_file()) {
                shared_.failed = true;
                return;
            }
            // fetch_add hands each index to exactly one worker. Each worker also takes one index
            // past the end before it stops, so 10 tensors and 4 workers leave next at 14.
            for (size_t i = shared_.next.fetch_add(1); i < list_.size(); i = shared_.next.fetch_add(1)) {
                // Checked between tensors only: after another worker fails, the tensor in hand is
                // still finished.
                if (shared_.failed) {
                    return;
                }
                if (!load_one(*list_[i])) {
                    shared_.failed = true;
                    return;
                }
            }
        } catch (const std::exception & e) {
            LOG_ERROR("loading tensors from '%s' failed: %s", file_.path.c_str(), e.what());
            shared_.failed = true;
        } catch (...) {
            LOG_ERROR("loading tensors from '%s' failed", file_.path.c_str());
            shared_.failed = true;
        }
    }

    // Opens a zip handle or a descriptor; a mapped file needs neither, and read_bytes then copies
    // from the mapping.
    bool open_file() {
        if (file_.is_zip) {
            zip_ = zip_open(file_.path.c_str(), 0, 'r');
            if (zip_ == nullptr) {
                LOG_ERROR("failed to open zip '%s'", file_.path.c_str());
                return false;
            }
        } else if (!file_.mmap) {
            fd_ = open_regular_file(file_.path);
            if (fd_ < 0) {
                LOG_ERROR("failed to open '%s'", file_.path.c_str());
                return false;
            }
        }
        return true;
    }

    void close_entry() {
        if (zip_ != nullptr && entry_ >= 0) {
            zip_entry_close(zip_);
        }
        entry_ = -1;
    }

    // True for memory that already is the file: the host view of the mapping or one of the device
    // buffers made over it by bind_mapped_tensors. Loading such a tensor would copy the file onto
    // itself.
    bool is_mapping_buffer(dade_backend_buffer_t buffer) const {
        if (buffer == nullptr) {
            return false;
        }
        if (file_.mmap_buffer.get() == buffer) {
            return true;
        }
        for (const auto & kv : file_.device_buffers) {
            if (kv.second.get() == buffer) {
                return true;
            }
        }
        return false;
    }

    // The stored bytes of ts into target.
    bool read_bytes(const TensorStorage & ts, void * target, uint64_t n) {
        if (n == 0) {
            return true;
        }
        if (zip_ != nullptr) {
            return read_zip(ts, target, n);
        }
        if (file_.mmap) {
            if (!file_.mmap->copy_data(target, (size_t) n, (size_t) ts.offset)) {
                LOG_ERROR("read tensor data failed: '%s'", file_.path.c_str());
                return false;
            }
            return true;
        }
        uint8_t * out  = (uint8_t *) target;
        uint64_t  done = 0;
        while (done < n) {
            // A single read may transfer less than asked, and the system limits its size, so
            // requests are capped at 1 GiB and repeated from where the last one ended: 2.5 GiB
            // takes at least three.
            const size_t  piece = (size_t) std::min<uint64_t>(n - done, uint64_t(1) << 30);
            const ssize_t r     = pread(fd_, out + done, piece, (off_t) (ts.offset + done));
            if (r < 0 && errno == EINTR) {
                continue;
            }
            // Zero means the file ended before the tensor did, which is as much a failure as a
            // read error.
            if (r <= 0) {
                LOG_ERROR("read tensor data failed: '%s'", file_.path.c_str());
                return false;
            }
            done += (uint64_t) r;
        }
        return true;
    }

    // A piece of one zip entry. The entry stays current while consecutive
    // tensors lie in it, so a deflated storage is inflated once as a stream
    // for all the tensors it holds.
    bool read_zip(const TensorStorage & ts, void * target, uint64_t n) {
        const char * name = ts.name.c_str();
        if (entry_ != ts.index_in_zip) {
            close_entry();
            // A negative index is refused before the cast, which would turn it into a huge
            // position.
            if (ts.index_in_zip < 0 || zip_entry_openbyindex(zip_, (size_t) ts.index_in_zip) != 0) {
                LOG_ERROR("failed to open zip entry for tensor '%s'", name);
                return false;
            }
            entry_ = ts.index_in_zip;
        }
        const uint64_t size = zip_entry_size(zip_);
        // Subtracting after the first test avoids the overflow that offset + n could have. With
        // size 100, offset 90 and n 20, only 10 bytes remain and the read is refused.
        if (size < ts.offset || size - ts.offset < n) {
            LOG_ERROR("tensor '%s' exceeds its zip storage entry", name);
            close_entry();
            return false;
        }
        const ssize_t r = zip_entry_read_range(zip_, ts.offset, target, (size_t) n);
        if (r < 0 || (uint64_t) r != n) {
            LOG_ERROR("failed to read zip entry for tensor '%s'", name);
            close_entry();
            return false;
        }
        return true;
    }

    // Stored types the library lacks, widened in place at data.
    static void widen(const TensorStorage & ts, uint8_t * data, void * out) {
        // out may be the same address as data. Types with none of the four flags are left
        // untouched, so callers can run this on every tensor.
        const int64_t count = ts.nelements();
        if (ts.is_f64) {
            f64_to_f32_vec((const double *) data, (float *) out, count);
        } else if (ts.is_i64) {
            i64_to_i32_vec((const int64_t *) data, (int32_t *) out, count);
        } else if (ts.is_f8_e4m3) {
            f8_e4m3_to_f16_vec(data, (uint16_t *) out, count);
        } else if (ts.is_f8_e5m2) {
            f8_e5m2_to_f16_vec(data, (uint16_t *) out, count);
        }
    }

    // Asks the callback for a destination, reads the stored bytes, widens them, converts if the
    // types differ and, for device memory, copies the result over. False stops the whole load.
    bool load_one(const TensorStorage & ts) {
        const char * name  = ts.name.c_str();
        const int64_t t0   = dade_time_ms();
        dade_tensor * dst  = nullptr;
        // No lock is held here, so the callback must stand being called by several workers at
        // once.
        if (!callback_(ts, &dst)) {
            LOG_WARN("process tensor failed: '%s'", name);
            return false;
        }
        // The callback accepted the tensor but wants no data; this counts as loaded, not as a
        // failure.
        if (dst == nullptr) {
            shared_.read_ms += dade_time_ms() - t0;
            return true;
        }
        if (dst->data == nullptr) {
            LOG_ERROR("process tensor data failed: '%s'", name);
            return false;
        }
        if (is_mapping_buffer(dst->buffer)) {
            return true;  // bound into the mapping already
        }
        // n is the size in the file and loaded the size after widening: 1000 8-bit floats are 1000
        // bytes read and 2000 loaded, 1000 64-bit floats 8000 and 4000.
        const uint64_t n         = (uint64_t) ts.nbytes_to_read();
        const uint64_t loaded    = ts.nbytes();
        const uint64_t dst_bytes = dade_nbytes(dst);
        const bool     device    = in_device_memory(dst);
        const bool     same_type = ts.type == dst->type;
        const bool     widened   = ts.is_f64 || ts.is_i64 || ts.is_f8_e4m3 || ts.is_f8_e5m2;

        // A same-type destination takes the loaded bytes as they are: any
        // other size would be written past or left short.
        if (same_type && dst_bytes != loaded) {
            LOG_ERROR("process tensor data failed: '%s' needs %llu bytes, its destination holds %llu", name,
                      (unsigned long long) loaded, (unsigned long long) dst_bytes);
            return false;
        }
        uint64_t conv_bytes = 0;
        int64_t  nrows = 0, n_per_row = 0;
        if (!same_type) {
            n_per_row = ts.ne[0];
            // Conversion works on rows of ne[0] elements: 320 by 10 gives 3200 / 320 = 10 rows. An
            // empty first dimension gives no rows instead of dividing by zero.
            nrows     = n_per_row > 0 ? ts.nelements() / n_per_row : 0;
            conv_bytes = (uint64_t) nrows * dade_row_size(dst->type, n_per_row);
            // Unlike the same-type case, a destination larger than the converted data is accepted;
            // a smaller or empty one is not.
            if (dst_bytes == 0 || dst_bytes < conv_bytes) {
                LOG_ERROR("read tensor data failed: too less memory for conversion");
                return false;
            }
        }

        // where the stored bytes land, and where the loaded ones end up
        uint8_t * read_target;
        uint8_t * loaded_data;
        // Reading straight into the destination needs room for the stored bytes. 64-bit storage is
        // excluded because it is twice the loaded size and would run past the end.
        if (!device && same_type && (!widened || ts.is_f8_e4m3 || ts.is_f8_e5m2)) {
            read_target = (uint8_t *) dst->data;
            loaded_data = read_target;
        } else {
            // Sized for the larger of the two forms, since widening may happen in this same
            // buffer: 8-bit floats grow there, 64-bit values shrink.
            read_target = grow(read_buf_, std::max<uint64_t>(n, loaded));
            // A same-type host destination reaches this branch only with 64-bit storage, which
            // widen then narrows directly from the read buffer into it.
            loaded_data = (!device && same_type) ? (uint8_t *) dst->data : read_target;
        }

        const int64_t t_read = dade_time_ms();
        if (!read_bytes(ts, read_target, n)) {
            return false;
        }
        const int64_t t_conv = dade_time_ms();
        shared_.read_ms += t_conv - t_read;

        widen(ts, read_target, loaded_data);
        const uint8_t * deliver = loaded_data;
        if (!same_type) {
            // The device case takes a buffer of the full dst_bytes, because that is how much the
            // backend copy below reads from it.
            uint8_t * out = device ? grow(convert_buf_, dst_bytes) : (uint8_t *) dst->data;
            try {
                // The importance weights are looked up under the converted tensor name, not the
                // one stored in the file; version_ serves only this lookup.
                convert_tensor(loaded_data, ts.type, out, dst->type, nrows, n_per_row,
                               imatrix_weights_for(convert_tensor_name(ts.name, version_)));
            } catch (const std::exception & e) {
                LOG_ERROR("convert tensor failed: '%s': %s", name, e.what());
                return false;
            }
            deliver = out;
        }
        const int64_t t_copy = dade_time_ms();
        shared_.convert_ms += t_copy - t_conv;

        if (device) {
            // Held for the copy alone, so other workers keep reading and converting meanwhile. The
            // time spent waiting for the lock is counted in copy_ms too.
            std::lock_guard<std::mutex> lock(shared_.backend_mutex);
            dade_backend_tensor_set(dst, deliver, 0, (size_t) dst_bytes);
            shared_.copy_ms += dade_time_ms() - t_copy;
        }
        shared_.bytes += n;
        return true;
    }

    const ModelFileData &                    file_;
    const std::vector<const TensorStorage *> & list_;
    const TensorLoadCallback &               callback_;
    ModelVersion                             version_;
    LoadShared &                             shared_;

    // Kept between tensors so that a worker does not allocate for each one; their contents are
    // only meaningful within one load_one call.
    std::vector<uint8_t> read_buf_;
    std::vector<uint8_t> convert_buf_;
    int                  fd_    = -1;
    zip_handle *         zip_   = nullptr;
    int32_t              entry_ = -1;
};

// A null set selects everything, while an empty one selects nothing.
bool wanted(const TensorStorage & ts, const std::set<std::string> * names) {
    return names == nullptr || names->count(ts.name) != 0;
}

void show_progress(size_t done, size_t total, uint64_t bytes, int64_t start_ms) {
    // only through an installed progress callback: without one the bar
    // would go to standard output, which carries the worker's reply frames
    if (dv_get_progress_callback() != nullptr) {
        pretty_bytes_progress((int) done, (int) total, bytes, (float) (dade_time_ms() - start_ms) / 1000.0f);
    }
}

} // namespace

// Groups the catalogue's records by file and maps the files where asked. Files without records are
// dropped, so positions in the result need not match file_index, which refers to file_paths.
std::vector<ModelFileData> build_model_file_data(const std::vector<std::string> & file_paths,
                                                 const TensorStorageMap & catalogue, bool use_mmap, bool writable) {
    std::vector<ModelFileData> files;
    for (size_t i = 0; i < file_paths.size(); ++i) {
        ModelFileData fd;
        fd.path = file_paths[i];
        for (const auto & kv : catalogue) {
            if (kv.second.file_index == i) {
                fd.tensors.push_back(kv.second);
                // One record with a zip index makes the whole file a zip, which rules out mapping
                // and limits loading to one worker.
                fd.is_zip = fd.is_zip || kv.second.index_in_zip >= 0;
            }
        }
        if (fd.tensors.empty()) {
            continue;
        }
        if (use_mmap && !fd.is_zip) {
            LOG_DEBUG("using mmap for I/O");
            fd.mmap = MmapWrapper::create(fd.path, writable);
            if (fd.mmap) {
                // If no buffer can be made over the mapping, the mapping itself is kept: tensors
                // cannot be bound to it, but read_bytes still copies from it.
                dade_backend_buffer_t buf = dade_backend_cpu_buffer_from_ptr(fd.mmap->data, (size_t) fd.mmap->size);
                if (buf != nullptr) {
                    LOG_INFO("using mmap for '%s'", fd.path.c_str());
                    fd.mmap_buffer = make_backend_buffer_handle(buf);
                } else {
                    LOG_WARN("mmap: failed to create backend buffer for file %s", fd.path.c_str());
                }
            } else {
                LOG_WARN("failed to memory-map '%s' (falling back to read())", fd.path.c_str());
            }
        }
        files.push_back(std::move(fd));
    }
    return files;
}

// Takes the files one after another and splits each among threads; all of a file's threads are
// joined before the next file starts. The first failing file ends the load, and the destinations
// filled until then stay filled.
bool load_model_file_tensors(const std::vector<ModelFileData> & files, const TensorLoadCallback & callback,
                             const TensorLoadOptions & options) {
    size_t total = 0;
    for (const ModelFileData & fd : files) {
        for (const TensorStorage & ts : fd.tensors) {
            total += wanted(ts, options.names);
        }
    }
    const int64_t start     = dade_time_ms();
    const bool    progress  = options.verbose && total != 0;
    // Sets how often progress is redrawn, not how long the end is waited for: worker_done wakes
    // the wait at once.
    const auto    poll      = std::chrono::milliseconds(total < 5 ? 10 : 200);
    LoadShared    shared;
    size_t        done          = 0;
    size_t        last_workers  = 1;
    bool          ok            = true;

    for (const ModelFileData & fd : files) {
        std::vector<const TensorStorage *> list;
        for (const TensorStorage & ts : fd.tensors) {
            if (wanted(ts, options.names)) {
                list.push_back(&ts);
            }
        }
        if (list.empty()) {
            continue;
        }
        if (options.verbose) {
            LOG_DEBUG("loading %zu/%zu tensors from %s", list.size(), fd.tensors.size(), fd.path.c_str());
        }
        // At least one worker and never more than there are tensors: 8 threads for 3 tensors gives
        // 3, and 0 threads gives 1. A zip gets one worker, so its current entry can be streamed
        // across consecutive tensors.
        const size_t workers =
            fd.is_zip ? 1 : std::max<size_t>(1, std::min<size_t>((size_t) std::max(options.n_threads, 1), list.size()));
        last_workers = workers;
        // Resetting the shared index is sound only because the previous file's workers have all
        // been joined.
        shared.next  = 0;

        std::vector<std::unique_ptr<FileWorker>> state;
        std::vector<std::thread>                 threads;
        for (size_t w = 0; w < workers; ++w) {
            // All workers are built before the first thread starts, and each sits behind its own
            // pointer, so the address a thread runs on does not move.
            state.push_back(std::make_unique<FileWorker>(fd, list, callback, options.version, shared));
        }
        try {
            for (size_t w = 0; w < workers; ++w) {
                {
                    std::lock_guard<std::mutex> lock(shared.finish_mutex);
                    // Counted before the start: a quick worker could otherwise finish first and
                    // take the unsigned count below zero.
                    ++shared.running;
                }
                try {
                    threads.emplace_back(&FileWorker::run, state[w].get());
                } catch (...) {
                    std::lock_guard<std::mutex> lock(shared.finish_mutex);
                    // Takes back the count for a thread that never started, as no worker_done will
                    // come for it, then lets the outer handler decide whether to go on.
                    --shared.running;
                    throw;
                }
            }
        } catch (const std::exception & e) {
            // no further thread could be started: the ones running finish the file
            LOG_WARN("loading '%s' with %zu of %zu threads: %s", fd.path.c_str(), threads.size(), workers, e.what());
            // With at least one thread running the file still gets loaded, since workers take
            // tensors from the shared index until none are left.
            if (threads.empty()) {
                LOG_ERROR("cannot start a loading thread for '%s'", fd.path.c_str());
                ok = false;
                break;
            }
        }
        if (progress) {
            std::unique_lock<std::mutex> lock(shared.finish_mutex);
            while (shared.running != 0 && !shared.failed) {
                // The lock is released around the progress callback so that a slow one does not
                // hold up workers that are finishing.
                lock.unlock();
                // next can pass the end of the list, hence the limit: with 20 tensors done before,
                // a list of 10 and next at 14, 30 is shown rather than 34.
                show_progress(done + std::min(shared.next.load(), list.size()), total, shared.bytes, start);
                lock.lock();
                shared.finished.wait_for(lock, poll, [&] { return shared.running == 0 || shared.failed; });
            }
        }
        // Joined after a failure as well: the threads use list and state, which go out of scope
        // with this iteration. It also makes the failure test below see every worker's outcome.
        for (std::thread & t : threads) {
            t.join();
        }
        if (shared.failed) {
            ok = false;
            break;
        }
        done += list.size();
        if (progress) {
            show_progress(done, total, shared.bytes, start);
        }
    }

    if (options.verbose) {
        // The counters sum milliseconds over all workers, so they are divided by the last file's
        // worker count to approximate elapsed time: 8000 ms across 4 workers prints as 2.00s.
        const double div = (double) last_workers * 1000.0;
        LOG_INFO("loading tensors completed, taking %.2fs (read: %.2fs, memcpy: %.2fs, convert: %.2fs, "
                 "copy_to_backend: %.2fs)",
                 (double) (dade_time_ms() - start) / 1000.0, (double) shared.read_ms / div,
                 (double) shared.memcpy_ms / div, (double) shared.convert_ms / div, (double) shared.copy_ms / div);
    }
    return ok;
}

// Collects the buffers that bind_mapped_tensors made for devices; the host views of the mappings
// are not among them.
std::vector<BackendBufferHandle> device_mmap_buffers(const std::vector<ModelFileData> & files) {
    std::vector<BackendBufferHandle> out;
    for (const ModelFileData & fd : files) {
        for (const auto & kv : fd.device_buffers) {
            out.push_back(kv.second);
        }
    }
    return out;
}
