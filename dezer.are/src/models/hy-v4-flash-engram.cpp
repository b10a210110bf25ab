// Engram part files: mounting, readiness, n-gram ids, clearing, and the row
// gather and read-ahead over the mounted parts.
//
// A mounted part in tier 0 keeps its file open and, unless direct reads are
// asked for, maps it read-only; in tier 1 its table is read into locked RAM
// at mount. The gather sorts its jobs by head and row so that each part is
// read in file order, coalesces the mapped rows into page ranges, asks for
// read-ahead when a timed probe finds the pages cold, faults them in on the
// pool and then decodes the rows in parallel chunks.
#include "hy-v4-flash-engram.h"

#include "hy-v4-flash-pool.h"
#include "rodiv-model.h"

#include "gguf.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <new>
#include <utility>

// Mounting, id setting, read-ahead, clearing and the getters take this mutex before they touch the
// map. Mount and set_ids insert under the view's key, while clear and the getters search with the
// model pointer, so the two must be the same address or a mounted state is not found again.
std::mutex                                         g_hyf_mtx;
std::unordered_map<const void *, hyf_engram_state> g_hyf_engram;

namespace {

std::string        g_hyf_engram_error;
// While this is null, view_of fails for any model: mount and set_ids return -1, and the refusal
// call returns null as if nothing were missing.
hyf_engram_view_fn g_view_fn = nullptr;
// Atomic because hyf_prefetch_posted_ranges reads it without taking g_hyf_mtx.
std::atomic<uint64_t> g_posted_ranges{ 0 };

// Range rounding, page touching and the alignment of direct reads share this size, so changing it
// moves all three together.
constexpr uint64_t kPage = 4096;

// The architecture test runs before the callback, and a view without metadata counts as a failure.
// Callers can therefore dereference v.meta as soon as this returns true.
bool view_of(const rodiv_model * model, hyf_engram_view & v) {
    if (model == nullptr || model->arch != LLM_ARCH_HY_V4_FLASH || g_view_fn == nullptr) {
        return false;
    }
    return g_view_fn(model, v) && v.meta != nullptr;
}

// Compares the first character alone: "1" and "10" both match '1', and an unset variable matches
// nothing.
bool env_starts(const char * name, char c) {
    const char * v = getenv(name);
    return v != nullptr && v[0] == c;
}

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double ms_since(int64_t t0) { return double(now_ns() - t0) / 1e6; }

// A key as a signed value: u32 zero-extended, i32 sign-extended, 64-bit as
// stored; -1 when missing or of another type.
int64_t hyf_gguf_u64(const gguf_context * ctx, const char * key) {
    const int64_t id = gguf_find_key(ctx, key);
    if (id < 0) {
        return -1;
    }
    switch (gguf_get_kv_type(ctx, id)) {
        case GGUF_TYPE_UINT32: return int64_t(gguf_get_val_u32(ctx, id));
        case GGUF_TYPE_INT32:  return int64_t(gguf_get_val_i32(ctx, id));
        // A value above the signed range wraps to a negative number, 2^64 - 1 to -1 for instance,
        // and mount_one then rejects it just as it rejects a missing key.
        case GGUF_TYPE_UINT64: return int64_t(gguf_get_val_u64(ctx, id));
        case GGUF_TYPE_INT64:  return gguf_get_val_i64(ctx, id);
        default:               return -1;
    }
}

// Also works on a half-built part, as mount_one uses it on its error paths: each resource is
// tested or reset on its own and its field put back to empty, so a second call does nothing.
// Dropping ram_owner frees the buffer once no other copy of the shared pointer is left.
void release_part(hyf_engram_part & p) {
    if (p.map_addr != nullptr) {
        munmap(p.map_addr, p.map_len);
        p.map_addr = nullptr;
    }
    if (p.fd >= 0) {
        close(p.fd);
        p.fd = -1;
    }
    p.ram_owner.reset();
    p.ram     = nullptr;
    p.mounted = false;
}

// Marks the modules that at least one consumer layer reads. With three modules and consumers that
// map to 0 and 2 the result is {true, false, true}; mount_one skips the parts of module 1.
std::vector<bool> stage_modules(const hyf_engram_view & v) {
    std::vector<bool> set(v.meta->n_module, false);
    for (uint32_t il : v.consumers) {
        const int m = v.meta->module_of(il);
        if (m >= 0 && size_t(m) < set.size()) {
            set[size_t(m)] = true;
        }
    }
    return set;
}

// Mounts one path into st; empty on success, else the failure text.
std::string mount_one(const hyf_engram_view & v, hyf_engram_state & st, const std::vector<bool> & modules,
                      const char * path, int tier) {
    if (path == nullptr || path[0] == '\0') {
        return "hyflash-engram-part-bad-path: empty path";
    }
    const std::string p = path;
    // A FIFO or device would block or stream under the metadata read.
    struct stat sb;
    // A path that stat cannot reach passes this test and is left for the GGUF open below to
    // refuse.
    if (stat(path, &sb) == 0 && !S_ISREG(sb.st_mode)) {
        return "hyflash-engram-part-unreadable: " + p;
    }
    const hyf_engram_meta & meta = *v.meta;
    const int64_t T = meta.n_heads_total();
    const int64_t H = meta.n_head;

    // With no_alloc the open reads the metadata but not the table, which is reached later through
    // the part's own descriptor.
    gguf_init_params gp = { /*no_alloc =*/true, /*ctx =*/nullptr };
    gguf_context *   ctx = gguf_init_from_file(path, gp);
    if (ctx == nullptr) {
        return "hyflash-engram-part-not-gguf: " + p;
    }
    // Holds a reference to ctx, not a copy, so the early free further down can set ctx to null and
    // keep this destructor from freeing it a second time.
    struct ctx_closer {
        gguf_context *& c;
        ~ctx_closer() {
            if (c != nullptr) {
                gguf_free(c);
            }
        }
    } closer{ ctx };

    const int64_t tid = gguf_find_tensor(ctx, "per_layer_token_embd.weight");
    if (tid < 0) {
        return "hyflash-engram-part-no-tensor: " + p;
    }
    if (gguf_get_tensor_type(ctx, tid) != DADE_TYPE_F8_E4M3) {
        return "hyflash-engram-part-bad-dtype (want f8_e4m3): " + p;
    }
    const int64_t * ne        = gguf_get_tensor_ne(ctx, tid);
    const int64_t   head      = hyf_gguf_u64(ctx, "hy_v4_flash.engram.part.head");
    const int64_t   row_start = hyf_gguf_u64(ctx, "hy_v4_flash.engram.part.row_start");
    const int64_t   row_count = hyf_gguf_u64(ctx, "hy_v4_flash.engram.part.row_count");
    const int64_t   module    = hyf_gguf_u64(ctx, "hy_v4_flash.engram.part.module");
    if (ne[0] != int64_t(meta.row_width)) {
        return "hyflash-engram-part-bad-width: " + p;
    }
    // These tests must come before head is used as an index into head_offset and head_size. A
    // missing key arrives as -1: it fails the sign tests for head and row_start, and as a
    // row_count it cannot equal the tensor's row number.
    if (head < 0 || row_start < 0 || head >= T || row_count != ne[1]) {
        return "hyflash-engram-part-bad-header: " + p;
    }
    // Heads are numbered through all modules, H to a module: with H = 8, head 19 has to name
    // module 2.
    if (module != head / H) {
        return "hyflash-engram-part-module-mismatch: " + p;
    }
    // A part must hold its head's whole range as this model lays it out, since readers turn a
    // table row into a part row by subtracting row_start alone.
    if (row_start != meta.head_offset[size_t(head)] || row_count != meta.head_size[size_t(head)]) {
        return "hyflash-engram-part-table-mismatch (head range differs from this model): " + p;
    }
    // Tested after the header checks, so a malformed part fails the mount even on a stage that
    // would not read it.
    if (!modules[size_t(module)]) {
        return {};  // valid, but no layer of this stage reads it
    }

    hyf_engram_part part;
    // Start of the data section plus the tensor's place in it, which makes an absolute file
    // offset. The same number serves positioned reads and the mapping, because the mapping begins
    // at file offset 0.
    part.data_offset = uint64_t(gguf_get_data_offset(ctx) + gguf_get_tensor_offset(ctx, tid));
    part.row_count   = row_count;
    part.row_start   = row_start;
    // F8 elements take one byte, so the row width in elements is also the row size in bytes.
    part.row_bytes   = meta.row_width;
    gguf_free(ctx);
    ctx = nullptr;

    const uint64_t table = uint64_t(part.row_count) * uint64_t(part.row_bytes);
    part.direct = env_starts("RODIV_HYF_ENGRAM_DIRECT", '1');
    part.fd     = open(path, O_RDONLY | O_CLOEXEC);
    if (part.fd < 0) {
        return "hyflash-engram-part-unreadable: " + p;
    }
    // The path was opened by name a second time, so the file type is tested again, now on the
    // descriptor that the rows will be read from.
    struct stat fsb;
    if (fstat(part.fd, &fsb) != 0 || !S_ISREG(fsb.st_mode)) {
        release_part(part);
        return "hyflash-engram-part-unreadable: " + p;
    }
    uint8_t last = 0;
    // Reading the table's last byte shows that the file is long enough; touching a mapped page
    // beyond the end of a file would raise SIGBUS in the gather. With data_offset 4096 and 1000
    // rows of 256 bytes it is byte 260095. An empty table is refused first, as it has no last
    // byte.
    if (table == 0 || !hyf_pread(part, part.data_offset + table - 1, &last, 1)) {
        release_part(part);
        return "hyflash-engram-part-truncated: " + p;
    }
    bool locked = true;
    if (tier == 0 && !part.direct) {
        // mmap needs a page-aligned file offset and data_offset may not be one, so the mapping
        // starts at 0 and its length includes everything before the table.
        part.map_len = part.data_offset + table;
        void * a     = mmap(nullptr, part.map_len, PROT_READ, MAP_SHARED, part.fd, 0);
        if (a != MAP_FAILED) {
            part.map_addr = a;
        } else {
            // A failed mapping does not fail the mount. map_addr stays null, hyf_ranges passes
            // over the part, and the gather reads its rows with hyf_pread.
            part.map_len = 0;
        }
    }
    if (tier == 1) {
        // The nothrow form turns a lack of memory into a failure text; an exception would travel
        // out through the extern "C" mount call.
        uint8_t * buf = new (std::nothrow) uint8_t[table];
        if (buf == nullptr) {
            release_part(part);
            return "hyflash-engram-ram-insufficient: cannot allocate a part in RAM: " + p;
        }
        // The deleter captures the size because munlock needs it, and it unlocks the pages before
        // the memory goes back to the allocator.
        part.ram_owner = std::shared_ptr<uint8_t>(buf, [table](uint8_t * b) {
            munlock(b, table);
            delete[] b;
        });
        part.ram = buf;
        if (!hyf_pread(part, part.data_offset, buf, table)) {
            release_part(part);
            return "hyflash-engram-part-read-failed: " + p;
        }
        // A refused lock, for example under a low memlock limit, leaves the part usable; it shows
        // up as ram_locked turning false.
        locked = mlock(buf, table) == 0;
    }
    hyf_engram_part & slot = st.parts[size_t(head)];
    // The part mounted earlier stays as it is and the new one is released. Overwriting the slot
    // would lose the old descriptor and mapping.
    if (slot.mounted) {
        release_part(part);
        return "hyflash-engram-part-duplicate-head: " + p;
    }
    part.mounted = true;
    // The struct has no destructor, so the move copies the descriptor and the mapping pointer, and
    // the local going out of scope closes nothing. From here on the slot holds them until
    // release_part.
    slot         = std::move(part);
    if (tier == 1) {
        st.ram_bytes += table;
        // One failed lock keeps this false for the rest of the state's life, whatever later parts
        // report.
        st.ram_locked = st.ram_locked && locked;
    }
    return {};
}

// Reading one byte in each page is enough to fault the page in. The volatile access and the
// returned sum keep the reads from being optimized away; the sum itself means nothing and may
// wrap.
uint32_t touch_ranges(const std::vector<hyf_range> & ranges, size_t first, size_t last) {
    uint32_t sum = 0;
    for (size_t r = first; r < last; ++r) {
        const volatile uint8_t * base = reinterpret_cast<const volatile uint8_t *>(ranges[r].addr);
        for (uint64_t off = 0; off < ranges[r].len; off += kPage) {
            sum += base[off];
        }
    }
    return sum;
}

} // namespace

std::vector<uint32_t> hyf_stage_consumers(const hyf_engram_meta & meta, int start, int end, uint32_t n_layer,
                                          size_t n_layer_records) {
    std::vector<uint32_t> out;
    // Clamps both ends: start -1 and end 100 with 48 layers and 49 records give layers 0 to 47. An
    // end below 1, or one not above start, gives an empty list.
    const int64_t lo = std::max(start, 0);
    const int64_t hi = std::min<int64_t>({ int64_t(end), int64_t(n_layer), int64_t(n_layer_records) });
    for (int64_t il = lo; il < hi; ++il) {
        if (meta.module_of(uint32_t(il)) >= 0) {
            out.push_back(uint32_t(il));
        }
    }
    return out;
}

void hyf_engram_set_view_fn(hyf_engram_view_fn fn) { g_view_fn = fn; }

bool hyf_pread(const hyf_engram_part & part, uint64_t offset, void * dst, uint64_t n) {
    if (n == 0) {
        return true;
    }
    if (!part.direct) {
        uint8_t * d = static_cast<uint8_t *>(dst);
        // pread may return fewer bytes than asked, so the loop goes on from where it stopped. End
        // of file and an error both give false, and dst may then be partly written.
        while (n > 0) {
            const ssize_t got = pread(part.fd, d, n, off_t(offset));
            if (got <= 0) {
                return false;
            }
            d += got;
            offset += uint64_t(got);
            n -= uint64_t(got);
        }
        return true;
    }
    // One buffer per thread lets gather chunks on the pool read at the same time without sharing
    // it. It grows and is kept for later reads.
    thread_local std::vector<uint8_t> bounce;
    // Widens the request to whole pages: offset 8000 with 256 bytes reads from 4096 to 12288, and
    // the wanted bytes begin 3904 into the buffer.
    const uint64_t start = offset / kPage * kPage;
    const uint64_t end   = (offset + n + kPage - 1) / kPage * kPage;
    // The extra page leaves room to round the buffer address up to a page boundary. The resize may
    // move the data, so the aligned address is computed after it.
    if (bounce.size() < end - start + kPage) {
        bounce.resize(end - start + kPage, 0);
    }
    uint8_t *     at  = reinterpret_cast<uint8_t *>((reinterpret_cast<uintptr_t>(bounce.data()) + kPage - 1) / kPage * kPage);
    const ssize_t got = pread(part.fd, at, end - start, off_t(start));
    // A short read passes if it still covers the wanted bytes, which happens in a file's last page
    // when the file does not end on a page boundary.
    if (got < 0 || uint64_t(got) < (offset - start) + n) {
        return false;
    }
    memcpy(dst, at + (offset - start), n);
    return true;
}

hyf_chunking hyf_copy_chunking(size_t rows, bool positioned_reads) {
    // From memory, 10000 rows give 10000 >> 12 = 2 chunks on the pool, while 8191 rows stay one
    // chunk on the calling thread. With positioned reads 100 rows give 12 chunks, and 200 rows
    // would give 25 but are capped at 16. Zero rows still give one chunk.
    const unsigned shift = positioned_reads ? 3 : 12;
    const size_t   cap   = positioned_reads ? 16 : 8;
    hyf_chunking   c;
    c.chunks  = std::max<size_t>(1, std::min(rows >> shift, cap));
    // False implies a single chunk, and hyf_gather depends on that when it runs chunk 0 alone.
    c.on_pool = (rows >> shift) >= 2;
    return c;
}

void hyf_sort_jobs(std::vector<hyf_job> & jobs) {
    // dst travels with its job, so sorting changes the order of the reads but not where a row
    // lands in the output.
    std::sort(jobs.begin(), jobs.end(), [](const hyf_job & a, const hyf_job & b) {
        return a.head != b.head ? a.head < b.head : a.row < b.row;
    });
}

std::vector<hyf_range> hyf_ranges(const hyf_engram_state & st, const std::vector<hyf_job> & jobs) {
    std::vector<hyf_range> out;
    for (const hyf_job & j : jobs) {
        // Bad heads and rows are passed over here without an error, as ranges serve read-ahead
        // alone; hyf_gather checks the same jobs again and reports them.
        if (j.head < 0 || size_t(j.head) >= st.parts.size()) {
            continue;
        }
        const hyf_engram_part & p = st.parts[size_t(j.head)];
        if (p.map_addr == nullptr || j.row < 0 || j.row >= p.row_count) {
            continue;
        }
        const uint64_t a  = reinterpret_cast<uint64_t>(p.map_addr) + p.data_offset + uint64_t(j.row) * uint64_t(p.row_bytes);
        const uint64_t p0 = a / kPage * kPage;
        // The page of the row's last byte, since a row may cross a page boundary: 256 bytes at
        // address 8064 end at 8319, so pages 4096 and 8192 are both needed.
        const uint64_t p1 = (a + uint64_t(p.row_bytes) - 1) / kPage * kPage;
        if (out.empty() || out.back().addr + out.back().len < p0) {
            out.push_back({ p0, p1 - p0 + kPage });
        } else {
            const uint64_t end = std::max(out.back().addr + out.back().len, p1 + kPage);
            out.back().len     = end - out.back().addr;
        }
    }
    return out;
}

bool hyf_gather(hyf_engram_state & st, std::vector<hyf_job> & jobs, float * out, int64_t W, std::string & err,
                hyf_gather_stats * stats) {
    const dade_to_float_t to_float = dade_get_type_traits(DADE_TYPE_F8_E4M3)->to_float;
    // Sorts the caller's vector in place, so its order has changed when the call returns.
    hyf_sort_jobs(jobs);
    const size_t rows  = jobs.size();
    const bool   trace = getenv("RODIV_HYF_ENGRAM_TRACE") != nullptr;
    const int64_t t_total = now_ns();
    hyf_gather_stats s;
    s.rows = rows;

    // Tier 1 rows are already in RAM, so that tier goes straight to the copy.
    if (st.tier == 0) {
        const std::vector<hyf_range> ranges = hyf_ranges(st, jobs);
        const int64_t t_pre = now_ns();
        s.ranges            = ranges.size();
        if (!ranges.empty()) {
            // unset: probe; "1...": always advise; anything else: never
            static const int mode = [] {
                const char * v = getenv("RODIV_HYF_ENGRAM_PREFETCH");
                return v == nullptr ? 0 : (v[0] == '1' ? 1 : 2);
            }();
            bool advise = mode == 1;
            if (mode == 0) {
                const size_t c  = ranges.size();
                // Probes up to four ranges spread over the list: with 10 ranges, numbers 0, 2, 5
                // and 7. The first byte of each is read and the whole loop is timed.
                const size_t n  = std::min<size_t>(c, 4);
                const int64_t t0 = now_ns();
                uint32_t sink   = 0;
                for (size_t i = 0; i < n; ++i) {
                    sink += *reinterpret_cast<const volatile uint8_t *>(ranges[i * c / n].addr);
                }
                (void) sink;
                s.probed = true;
                // Advises when a probe took more than 25 microseconds on average. Four probes in
                // 200 microseconds average 50 and start read-ahead; four in 40 average 10 and are
                // taken as pages already in memory.
                advise   = double(now_ns() - t0) / 1000.0 / double(n) > 25.0;
            }
            if (advise) {
                for (const hyf_range & r : ranges) {
                    // The result is ignored because this is a hint: if it fails, the touch below
                    // still faults the pages in, with more waiting.
                    madvise(reinterpret_cast<void *>(r.addr), r.len, MADV_WILLNEED);
                }
                s.advised = ranges.size();
            }
            s.prefetch_ms = ms_since(t_pre);

            const int64_t t_touch = now_ns();
            std::atomic<uint32_t> touched{ 0 };
            const size_t c = ranges.size();
            auto slice = [&](uint64_t i) {
                // Splits the ranges into 64 nearly equal slices: with 100 ranges slice 0 takes
                // range 0 and slice 1 takes ranges 1 and 2. With fewer than 64 ranges some slices
                // are empty. The total is atomic because slices may run at the same time.
                touched.fetch_add(touch_ranges(ranges, size_t(i * c / 64), size_t((i + 1) * c / 64)));
            };
            // The pool is used when pages are expected to be cold, where threads mostly wait, or
            // when there is at least one range for each slice. Otherwise the touch stays on this
            // thread.
            s.touch_on_pool = advise || c >= 64;
            if (s.touch_on_pool) {
                const hyf_pool::job_fn job = slice;
                hyf_get_pool().run(64, job);
            } else {
                for (uint64_t i = 0; i < 64; ++i) {
                    slice(i);
                }
            }
            s.touch_ms = ms_since(t_touch);
        }
    }

    const int64_t t_copy = now_ns();
    bool positioned = false;
    if (st.tier == 0) {
        for (const hyf_engram_part & p : st.parts) {
            // One mounted part without a mapping switches the whole gather to the finer chunking,
            // even if no job reads that part.
            positioned = positioned || (p.mounted && p.map_addr == nullptr && p.ram == nullptr);
        }
    }
    const hyf_chunking plan = hyf_copy_chunking(rows, positioned);
    s.chunks       = plan.chunks;
    s.copy_on_pool = plan.on_pool;
    // One slot per chunk lets parallel chunks report failures without a lock.
    std::vector<std::string> errors(plan.chunks);
    auto chunk = [&](uint64_t c) {
        std::vector<uint8_t> scratch(size_t(W), 0);
        const size_t first = size_t(c * rows / plan.chunks);
        const size_t last  = size_t((c + 1) * rows / plan.chunks);
        for (size_t i = first; i < last; ++i) {
            const hyf_job & j = jobs[i];
            // Must precede the use of the part. A slot that was never mounted has row_count 0, so
            // any row asked of it fails here too.
            if (j.head < 0 || size_t(j.head) >= st.parts.size() || j.row < 0 ||
                j.row >= st.parts[size_t(j.head)].row_count) {
                errors[c] = "hyflash-engram-row-out-of-range: head " + std::to_string(j.head);
                return;
            }
            const hyf_engram_part & p   = st.parts[size_t(j.head)];
            // Rows are W bytes apart in the file and W floats apart in out, so W has to equal the
            // part's row_bytes.
            const uint64_t          off = uint64_t(j.row) * uint64_t(W);
            const uint8_t *         src;
            if (p.ram != nullptr) {
                src = p.ram + off;
            } else if (p.map_addr != nullptr) {
                src = static_cast<const uint8_t *>(p.map_addr) + p.data_offset + off;
            } else {
                if (!hyf_pread(p, p.data_offset + off, scratch.data(), uint64_t(W))) {
                    errors[c] = "hyflash-engram-read-failed: head " + std::to_string(j.head) + " row " +
                                std::to_string(j.row);
                    // Ends this chunk but not the others, so on failure out may be filled in part.
                    return;
                }
                src = scratch.data();
            }
            to_float(src, out + j.dst * W, W);
        }
    };
    if (plan.on_pool) {
        const hyf_pool::job_fn job = chunk;
        // The job refers to locals of this call, so it relies on run not returning before the last
        // chunk is done.
        hyf_get_pool().run(plan.chunks, job);
    } else {
        chunk(0);
    }
    s.copy_ms  = ms_since(t_copy);
    s.total_ms = ms_since(t_total);
    if (trace) {
        fprintf(stderr, "hyf-gather rows=%zu ranges=%zu prefetch=%.2f ms touch=%.2f ms copy=%.2f ms total=%.2f ms\n",
                s.rows, s.ranges, s.prefetch_ms, s.touch_ms, s.copy_ms, s.total_ms);
    }
    if (stats != nullptr) {
        *stats = s;
    }
    // The error reported is the one from the lowest-numbered failing chunk, which does not depend
    // on which thread failed first. On success err keeps its old content.
    for (const std::string & e : errors) {
        if (!e.empty()) {
            err = e;
            return false;
        }
    }
    return true;
}

int hyf_prefetch_locked(const hyf_engram_view & view, hyf_engram_state & st, int n, const int32_t * ids) {
    if (n < 1 || st.tier != 0 || st.clearing) {
        return 0;
    }
    const hyf_engram_meta & meta = *view.meta;
    const uint32_t N = meta.n_gram;
    const uint32_t H = meta.n_head;
    std::vector<hyf_job> jobs;
    std::vector<int32_t> rows(H);
    std::vector<float>   weights(H);
    for (uint32_t il : view.consumers) {
        const int m = meta.module_of(il);
        if (m < 0) {
            continue;
        }
        for (int t = 0; t < n; ++t) {
            // Each token owns N consecutive ids, so token t starts at t * N. The weights are
            // filled because the hash call yields them with the rows; read-ahead has no use for
            // them.
            hyf_engram_hash_window(meta, m, ids + size_t(t) * N, rows.data(), weights.data());
            for (uint32_t k = 0; k < H; ++k) {
                const size_t g = size_t(m) * H + k;
                if (g >= st.parts.size() || !st.parts[g].mounted) {
                    // One missing head drops the whole request, including the jobs collected so
                    // far.
                    return 0;
                }
                // The hash gives rows of the full table, while jobs count within the part: with
                // row_start 5000, row 5123 becomes 123. Nothing is decoded, so dst stays 0.
                jobs.push_back({ int32_t(g), int32_t(rows[k] - st.parts[g].row_start), 0 });
            }
        }
    }
    hyf_sort_jobs(jobs);
    std::vector<hyf_range> ranges = hyf_ranges(st, jobs);
    if (ranges.empty()) {
        return 0;
    }
    const int count = int(ranges.size());
    g_posted_ranges.fetch_add(uint64_t(count));
    // The ranges are moved into the task because it may run after this call has returned and the
    // mutex is free. The mappings must outlive it, and the idle wait in the clear call sees to
    // that.
    hyf_get_async().post([r = std::move(ranges)] {
        for (const hyf_range & x : r) {
            madvise(reinterpret_cast<void *>(x.addr), x.len, MADV_WILLNEED);
        }
    });
    return count;
}

uint64_t hyf_prefetch_posted_ranges() { return g_posted_ranges.load(); }

extern "C" {

int rodiv_hy_v4_flash_engram_mount(const rodiv_model * model, const char * const * paths, int n_paths, int tier) {
    g_hyf_engram_error.clear();
    hyf_engram_view v;
    if (!view_of(model, v) || v.meta->n_head == 0 || n_paths < 0 || (paths == nullptr && n_paths > 0) ||
        (tier != 0 && tier != 1)) {
        g_hyf_engram_error = "hyflash-engram-bad-arguments: not a hy_v4_flash model with Engram metadata, or no paths";
        return -1;
    }
    std::lock_guard<std::mutex> lock(g_hyf_mtx);
    hyf_engram_state & st = g_hyf_engram[v.key];
    // set_ids can create the entry before any mount, so an empty part list marks the first mount.
    // That mount also fixes the tier, and the tier holds until clear even if no part gets mounted.
    if (st.parts.empty()) {
        st.parts.assign(v.meta->n_heads_total(), hyf_engram_part{});
        st.tier = tier;
    } else if (st.tier != tier) {
        g_hyf_engram_error = "hyflash-engram-mixed-tiers: parts are already mounted in the other tier";
        return -1;
    }
    const std::vector<bool> modules = stage_modules(v);
    for (int i = 0; i < n_paths; ++i) {
        // Stops at the first bad path, but the parts mounted before it stay. Passing the same list
        // again then fails with duplicate-head unless the model is cleared first.
        std::string e = mount_one(v, st, modules, paths[i], tier);
        if (!e.empty()) {
            g_hyf_engram_error = std::move(e);
            return -1;
        }
    }
    return 0;
}

const char * rodiv_hy_v4_flash_engram_error(void) { return g_hyf_engram_error.c_str(); }

void rodiv_hy_v4_flash_engram_clear(const rodiv_model * model) {
    {
        std::lock_guard<std::mutex> lock(g_hyf_mtx);
        auto it = g_hyf_engram.find(model);
        if (it != g_hyf_engram.end()) {
            it->second.clearing = true;
        }
    }
    // Posted tasks may still advise these mappings, so the unmapping below waits for them. The
    // mutex is free during the wait.
    hyf_get_async().wait_idle();
    std::lock_guard<std::mutex> lock(g_hyf_mtx);
    // Looked up again because the map may have changed while the mutex was free; the earlier
    // iterator could be stale.
    auto it = g_hyf_engram.find(model);
    if (it == g_hyf_engram.end()) {
        return;
    }
    for (hyf_engram_part & p : it->second.parts) {
        release_part(p);
    }
    // Removes the ids, the run error and the timings with the parts, and the clearing flag too, so
    // a later mount starts from a fresh state.
    g_hyf_engram.erase(it);
}

// Null means that nothing stands in the way: another kind of model, no heads, a table of its own,
// or all needed parts mounted. Otherwise the text names the first layer that lacks parts and stays
// valid until this thread's next refusal.
const char * rodiv_hy_v4_flash_engram_refusal(const rodiv_model * model) {
    thread_local std::string text;
    hyf_engram_view v;
    if (!view_of(model, v) || v.meta->n_head == 0 || v.own_table) {
        return nullptr;
    }
    const uint32_t H = v.meta->n_head;
    std::lock_guard<std::mutex> lock(g_hyf_mtx);
    auto it = g_hyf_engram.find(v.key);
    const hyf_engram_state * st = it == g_hyf_engram.end() ? nullptr : &it->second;
    for (uint32_t il : v.consumers) {
        const int m = v.meta->module_of(il);
        if (m < 0) {
            continue;
        }
        uint32_t    mounted = 0;
        std::string missing;
        // Module m owns heads m * H up to m * H + H - 1. With H = 4, module 1 covers 4 to 7; if 5
        // and 7 are absent the text says 2/4 and lists 5,7. Without any state all of them count as
        // missing.
        for (uint32_t g = uint32_t(m) * H; g < uint32_t(m) * H + H; ++g) {
            if (st != nullptr && g < st->parts.size() && st->parts[g].mounted) {
                ++mounted;
            } else {
                missing += (missing.empty() ? "" : ",") + std::to_string(g);
            }
        }
        if (mounted < H) {
            text = "hyflash-engram-parts-missing: layer " + std::to_string(il) + " (module " + std::to_string(m) +
                   ") has " + std::to_string(mounted) + "/" + std::to_string(H) + " head parts, missing heads " +
                   missing;
            return text.c_str();
        }
    }
    return nullptr;
}

int rodiv_hy_v4_flash_engram_consumer(const rodiv_model * model) {
    hyf_engram_view v;
    if (!view_of(model, v) || v.meta->n_head == 0 || v.own_table || !v.has_layers) {
        return 0;
    }
    return v.consumers.empty() ? 0 : 1;
}

int rodiv_hy_v4_flash_engram_ngram(const rodiv_model * model) {
    hyf_engram_view v;
    return view_of(model, v) ? int(v.meta->n_gram) : 0;
}

int rodiv_hy_v4_flash_engram_set_ids(const rodiv_model * model, int n, const int32_t * seq_ids,
                                     const int32_t * positions, const int32_t * ngram_ids) {
    hyf_engram_view v;
    if (!view_of(model, v) || n < 0 ||
        (n > 0 && (seq_ids == nullptr || positions == nullptr || ngram_ids == nullptr))) {
        return -1;
    }
    const uint32_t N = v.meta->n_gram;
    // Ids are stored in arrays of four, so a larger N would write past the end. With N = 3 the
    // last element stays -1.
    if (N < 2 || N > 4) {
        return -1;
    }
    static const bool prefetch_on_set = !env_starts("RODIV_HYF_ENGRAM_PREFETCH_ON_SET", '0');
    std::lock_guard<std::mutex> lock(g_hyf_mtx);
    hyf_engram_state & st = g_hyf_engram[v.key];
    // The new ids replace the whole previous set, and n = 0 simply empties it. The error of the
    // last run goes too, so it cannot be taken for one of the coming run.
    st.ids.clear();
    st.run_error.clear();
    for (int i = 0; i < n; ++i) {
        std::array<int32_t, 4> val = { -1, -1, -1, -1 };
        for (uint32_t k = 0; k < N; ++k) {
            val[k] = ngram_ids[size_t(i) * N + k];
        }
        // If a sequence and position pair occurs twice, the later entry wins.
        st.ids[hyf_ids_key(seq_ids[i], positions[i])] = val;
    }
    if (n > 0 && prefetch_on_set) {
        // The count is ignored: the ids are stored already, and a run without read-ahead still
        // finds its rows.
        hyf_prefetch_locked(v, st, n, ngram_ids);
    }
    return 0;
}

int rodiv_hy_v4_flash_engram_prefetch(const rodiv_model * model, int n, const int32_t * ngram_ids) {
    hyf_engram_view v;
    if (!view_of(model, v) || n < 0 || (ngram_ids == nullptr && n > 0)) {
        return -1;
    }
    if (v.meta->n_gram < 2 || v.meta->n_gram > 4) {
        return -1;
    }
    std::lock_guard<std::mutex> lock(g_hyf_mtx);
    auto it = g_hyf_engram.find(v.key);
    // Uses find, so asking for read-ahead on a model without state creates no entry and reports 0
    // ranges.
    if (it == g_hyf_engram.end()) {
        return 0;
    }
    return hyf_prefetch_locked(v, it->second, n, ngram_ids);
}

const char * rodiv_hy_v4_flash_engram_run_error(const rodiv_model * model) {
    thread_local std::string text;
    std::lock_guard<std::mutex> lock(g_hyf_mtx);
    auto it = g_hyf_engram.find(model);
    // Copied under the mutex into the thread's own string, so the returned pointer survives a
    // clear or a new run on another thread.
    text    = it == g_hyf_engram.end() ? std::string() : it->second.run_error;
    return text.c_str();
}

double rodiv_hy_v4_flash_engram_gather_ms(const rodiv_model * model) {
    std::lock_guard<std::mutex> lock(g_hyf_mtx);
    auto it = g_hyf_engram.find(model);
    return it == g_hyf_engram.end() ? 0.0 : it->second.gather_ms;
}

double rodiv_hy_v4_flash_engram_read_ms(const rodiv_model * model) {
    std::lock_guard<std::mutex> lock(g_hyf_mtx);
    auto it = g_hyf_engram.find(model);
    return it == g_hyf_engram.end() ? 0.0 : it->second.read_ms;
}

uint64_t rodiv_hy_v4_flash_engram_gather_rows(const rodiv_model * model) {
    std::lock_guard<std::mutex> lock(g_hyf_mtx);
    auto it = g_hyf_engram.find(model);
    return it == g_hyf_engram.end() ? 0 : it->second.gather_rows;
}

uint64_t rodiv_hy_v4_flash_engram_ram_bytes(const rodiv_model * model, int * locked) {
    std::lock_guard<std::mutex> lock(g_hyf_mtx);
    auto it = g_hyf_engram.find(model);
    if (locked != nullptr) {
        *locked = it != g_hyf_engram.end() && it->second.ram_locked ? 1 : 0;
    }
    return it == g_hyf_engram.end() ? 0 : it->second.ram_bytes;
}

} // extern "C"
