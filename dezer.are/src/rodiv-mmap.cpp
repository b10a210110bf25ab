// Files, memory maps and memory locks over the operating-system layer.
//
// The read-ahead advice of a mapping covers the prefetched prefix of the file
// minus the ranges the loader will read in random order; those get random
// access advice instead, so the kernel does not read around them.
#include "rodiv-mmap.h"

#include "rodiv-impl.h"
#include "rodiv-os.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <system_error>
#include <thread>

#ifndef MADV_COLLAPSE
#    define MADV_COLLAPSE 25 // Linux 6.1 on; older kernels refuse it with EINVAL
#endif

// ---------------------------------------------------------------------------
// rodiv_file
// ---------------------------------------------------------------------------

FILE * rodiv_fopen_regular(const char * fname, std::string & reason) {
    // The path is looked at before it is opened, so that no device is opened
    // at all; the descriptor is checked again, as the path may have changed
    // in between. Opening without blocking returns at once on a FIFO.
    struct stat st {};
    if (stat(fname, &st) != 0) {
        reason = strerror(errno);
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        reason = "not a regular file";
        return nullptr;
    }
    const int fd = open(fname, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        reason = strerror(errno);
        return nullptr;
    }
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        reason = "not a regular file";
        close(fd);
        return nullptr;
    }
    // Reads of a regular file never wait; the stream reads as usual.
    const int flags = fcntl(fd, F_GETFL);
    FILE *    fp    = flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 ? nullptr : fdopen(fd, "rb");
    if (!fp) {
        reason = strerror(errno);
        close(fd);
    }
    return fp;
}

struct rodiv_file::impl {
    FILE *      fp    = nullptr;
    std::string fname;
    size_t      size  = 0;
    bool        owned = false;

    void measure() {
        seek(0, SEEK_END);
        size = tell();
        seek(0, SEEK_SET);
    }

    size_t tell() const {
        const long ret = std::ftell(fp);
        if (ret == -1) {
            throw std::runtime_error(format("ftell error: %s", strerror(errno)));
        }
        return size_t(ret);
    }

    void seek(size_t offset, int whence) const {
        if (std::fseek(fp, long(offset), whence) != 0) {
            throw std::runtime_error(format("seek error: %s", strerror(errno)));
        }
    }

    void read_raw(void * ptr, size_t len) const {
        if (len == 0) {
            return;
        }
        errno = 0;
        const size_t ret = std::fread(ptr, len, 1, fp);
        if (ferror(fp)) {
            throw std::runtime_error(format("read error: %s", strerror(errno)));
        }
        if (ret != 1) {
            // Also at the end of the file: a caller must never go on with
            // bytes the file did not deliver.
            throw std::runtime_error("unexpectedly reached end of file");
        }
    }

    void write_raw(const void * ptr, size_t len) const {
        if (len == 0) {
            return;
        }
        errno = 0;
        const size_t ret = std::fwrite(ptr, len, 1, fp);
        if (ret != 1) {
            throw std::runtime_error(format("write error: %s", strerror(errno)));
        }
    }
};

rodiv_file::rodiv_file(const char * fname, const char * mode, bool /*use_direct_io*/) : pimpl(new impl) {
    const bool read_only = mode[0] == 'r' && strchr(mode, '+') == nullptr;
    std::string reason;
    pimpl->fp = read_only ? rodiv_fopen_regular(fname, reason) : dade_fopen(fname, mode);
    if (pimpl->fp == nullptr) {
        throw std::runtime_error(format("failed to open %s: %s", fname, read_only ? reason.c_str() : strerror(errno)));
    }
    pimpl->fname = fname;
    pimpl->owned = true;
    pimpl->measure();
}

rodiv_file::rodiv_file(FILE * file) : pimpl(new impl) {
    pimpl->fp    = file;
    pimpl->fname = "(file*)";
    pimpl->owned = false;
    pimpl->measure();
}

rodiv_file::~rodiv_file() {
    if (pimpl->owned && pimpl->fp) {
        std::fclose(pimpl->fp);
    }
}

size_t rodiv_file::tell() const { return pimpl->tell(); }
size_t rodiv_file::size() const { return pimpl->size; }
int rodiv_file::file_id() const { return fileno(pimpl->fp); }
void rodiv_file::seek(size_t offset, int whence) const { pimpl->seek(offset, whence); }
void rodiv_file::read_raw(void * ptr, size_t len) const { pimpl->read_raw(ptr, len); }
void rodiv_file::read_raw_unsafe(void * ptr, size_t len) const { pimpl->read_raw(ptr, len); }

uint32_t rodiv_file::read_u32() const {
    uint32_t v;
    pimpl->read_raw(&v, sizeof(v));
    return v;
}

void rodiv_file::write_raw(const void * ptr, size_t len) const { pimpl->write_raw(ptr, len); }
void rodiv_file::write_u32(uint32_t val) const { pimpl->write_raw(&val, sizeof(val)); }

// ---------------------------------------------------------------------------
// rodiv_mmap
// ---------------------------------------------------------------------------

// [first, last) widened to whole pages and clipped to the mapping.
static std::pair<size_t, size_t> page_span(size_t first, size_t last, size_t page, size_t limit) {
    const size_t b = first & ~(page - 1);
    size_t e = (last + page - 1) & ~(page - 1);
    return { b, std::min(e, limit) };
}

static void advise(uint8_t * base, size_t first, size_t last, int advice, const char * advice_name) {
    if (first >= last) {
        return;
    }
    const int err = rodiv_os().posix_madvise(base + first, last - first, advice);
    if (err != 0) {
        RODIV_LOG_WARN("warning: posix_madvise(.., %s) failed: %s\n", advice_name, strerror(err));
    }
}

struct rodiv_mmap::impl {
    uint8_t *                              addr = nullptr;
    size_t                                 size = 0;
    bool                                   numa = false;
    std::vector<std::pair<size_t, size_t>> mapped_fragments;

    impl(rodiv_file * file, size_t prefetch, bool numa_, const std::vector<std::pair<size_t, size_t>> & random_ranges) {
        numa = numa_;
        size = file->size();
        const int fd = file->file_id();
        void * p = rodiv_os().map(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) {
            throw std::runtime_error(format("mmap failed: %s", strerror(errno)));
        }
        addr = static_cast<uint8_t *>(p);
        if (numa) {
            prefetch = 0;
        }

        const size_t page = rodiv_os_page_size();
        if (prefetch > 0) {
            const size_t limit = std::min(prefetch, size);
            std::vector<std::pair<size_t, size_t>> sorted = random_ranges;
            std::sort(sorted.begin(), sorted.end());
            size_t cursor = 0;
            auto read_ahead = [&](size_t first, size_t last) {
                const auto span = page_span(first, last, page, size);
                advise(addr, span.first, span.second, POSIX_MADV_WILLNEED, "POSIX_MADV_WILLNEED");
            };
            for (const auto & r : sorted) {
                const size_t gap_end = std::min(r.first, limit);
                if (cursor < gap_end) {
                    read_ahead(cursor, gap_end);
                }
                cursor = std::max(cursor, std::min(r.second, limit));
            }
            if (cursor < limit) {
                read_ahead(cursor, limit);
            }
        }
        for (const auto & r : random_ranges) {
            const auto span = page_span(r.first, r.second, page, size);
            advise(addr, span.first, span.second, POSIX_MADV_RANDOM, "POSIX_MADV_RANDOM");
        }
        if (numa) {
            advise(addr, 0, size, POSIX_MADV_RANDOM, "POSIX_MADV_RANDOM");
        }
        mapped_fragments.emplace_back(0, size);
    }

    static void unmap(uint8_t * p, size_t n) {
        if (rodiv_os().unmap(p, n) != 0) {
            RODIV_LOG_WARN("warning: munmap failed: %s\n", strerror(errno));
        }
    }

    void unmap_fragment(size_t first, size_t last) {
        const size_t page = rodiv_os_page_size();
        first = (first + page - 1) & ~(page - 1);
        last  = last & ~(page - 1);
        if (first >= last) {
            return;
        }
        unmap(addr + first, last - first);

        std::vector<std::pair<size_t, size_t>> kept;
        for (const auto & frag : mapped_fragments) {
            if (frag.first < first && frag.second > last) {
                kept.emplace_back(frag.first, first);
                kept.emplace_back(last, frag.second);
            } else if (frag.first < first && frag.second > first) {
                kept.emplace_back(frag.first, first);
            } else if (frag.first < last && frag.second > last) {
                kept.emplace_back(last, frag.second);
            } else if (frag.first >= first && frag.second <= last) {
                // given back whole
            } else {
                kept.push_back(frag);
            }
        }
        mapped_fragments = std::move(kept);
    }

    ~impl() {
        for (const auto & frag : mapped_fragments) {
            unmap(addr + frag.first, frag.second - frag.first);
        }
    }
};

rodiv_mmap::rodiv_mmap(rodiv_file * file, size_t prefetch, bool numa,
                       const std::vector<std::pair<size_t, size_t>> & random_ranges)
    : pimpl(new impl(file, prefetch, numa, random_ranges)) {}

rodiv_mmap::~rodiv_mmap() = default;

size_t rodiv_mmap::size() const { return pimpl->size; }
void * rodiv_mmap::addr() const { return pimpl->addr; }
void rodiv_mmap::unmap_fragment(size_t first, size_t last) { pimpl->unmap_fragment(first, last); }

void rodiv_mmap::release_pages(size_t first, size_t last) const {
    const size_t page = rodiv_os_page_size();
    first             = (first + page - 1) & ~(page - 1);
    last              = std::min(last, pimpl->size) & ~(page - 1);
    if (first >= last) {
        return;
    }
    // the mapping is shared and read-only: dropped pages hold no changes
    if (rodiv_os().madvise(pimpl->addr + first, last - first, MADV_DONTNEED) != 0) {
        RODIV_LOG_WARN("warning: madvise(.., MADV_DONTNEED) failed: %s\n", strerror(errno));
    }
}
const std::vector<std::pair<size_t, size_t>> & rodiv_mmap::fragments() const { return pimpl->mapped_fragments; }

// A page of the file's cache held as one 2 MiB block is mapped by one entry
// of the page tables instead of 512: a decode step streams every weight
// once, and in 4 KiB pages its reads of a 1.2 GB model ran 10-14% slower
// than the same reads of memory in huge pages (one thread, q8_0). The kernel
// puts the file's cache into such blocks on request (copying the pages that
// are not yet), once for as long as the file stays cached; a later mapping
// of it by any process gets the large entries by itself.
static const size_t k_huge_page = size_t(2) << 20;
// Spans given to each request: a few threads share the copying, which is
// bound by the kernel's locks more than by the processor.
static const size_t k_huge_chunk = size_t(64) << 20;
static const unsigned k_huge_threads = 4;

void rodiv_mmap::prefer_huge_pages(std::vector<std::pair<size_t, size_t>> ranges) const {
    if (pimpl->numa || ranges.empty()) {
        // under NUMA the pages stay where the threads that read first put them
        return;
    }
    std::sort(ranges.begin(), ranges.end());
    std::vector<std::pair<uintptr_t, uintptr_t>> spans;  // whole huge pages, by address
    const uintptr_t base = uintptr_t(pimpl->addr);
    auto add = [&](size_t first, size_t last) {
        const uintptr_t b = (base + first + k_huge_page - 1) & ~uintptr_t(k_huge_page - 1);
        const uintptr_t e = (base + std::min(last, pimpl->size)) & ~uintptr_t(k_huge_page - 1);
        if (b < e) {
            spans.emplace_back(b, e);
        }
    };
    // Ranges apart by less than a small page (the padding between tensors)
    // are one: that page is resident anyway. Wider gaps (a weight copied out
    // and given back) stay out, so that no huge page brings them back.
    const size_t page  = rodiv_os_page_size();
    size_t       first = ranges[0].first, last = ranges[0].second;
    for (const auto & r : ranges) {
        if (r.first >= last + page) {
            add(first, last);
            first = r.first;
        }
        last = std::max(last, r.second);
    }
    add(first, last);
    if (spans.empty()) {
        return;
    }
    // Advice on the mapping first: the pages read in again after the cache
    // dropped them come in huge pages too. A kernel without huge pages for
    // files refuses it, and then the copying is not asked for.
    for (const auto & s : spans) {
        if (rodiv_os().madvise(reinterpret_cast<void *>(s.first), size_t(s.second - s.first), MADV_HUGEPAGE) != 0) {
            RODIV_LOG_DEBUG("rodiv_mmap: huge pages refused: %s\n", strerror(errno));
            return;
        }
    }
    std::vector<std::pair<uintptr_t, uintptr_t>> chunks;
    for (const auto & s : spans) {
        for (uintptr_t b = s.first; b < s.second; b += k_huge_chunk) {
            chunks.emplace_back(b, std::min(s.second, b + k_huge_chunk));
        }
    }
    // A refusal (no free huge page, or a kernel that cannot copy file pages
    // into them) leaves those pages as they are: they read the same bytes.
    std::atomic<size_t> next{ 0 }, refused{ 0 };
    auto work = [&] {
        for (size_t i = next++; i < chunks.size(); i = next++) {
            const auto & c = chunks[i];
            if (rodiv_os().madvise(reinterpret_cast<void *>(c.first), size_t(c.second - c.first), MADV_COLLAPSE) != 0) {
                ++refused;
            }
        }
    };
    const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
    const size_t   n  = std::min<size_t>({ k_huge_threads, hw, chunks.size() });
    std::vector<std::thread> helpers;
    try {
        for (size_t t = 1; t < n; ++t) {
            helpers.emplace_back(work);
        }
    } catch (const std::system_error &) {
        // no thread to spare: advice never fails a load, this thread asks alone
    }
    work();
    for (auto & t : helpers) {
        t.join();
    }
    if (refused > 0) {
        RODIV_LOG_DEBUG("rodiv_mmap: %zu of %zu spans of the mapping stay in small pages\n", refused.load(),
                        chunks.size());
    }
}

// ---------------------------------------------------------------------------
// rodiv_mlock
// ---------------------------------------------------------------------------

struct rodiv_mlock::impl {
    void * addr         = nullptr;
    size_t size         = 0;
    bool   failed_already = false;

    ~impl() {
        if (addr && size > 0) {
            rodiv_os().munlock(addr, size);
        }
    }

    void init(void * ptr) {
        DADE_ASSERT(addr == NULL && size == 0);
        addr = ptr;
    }

    void grow_to(size_t target) {
        DADE_ASSERT(addr);
        if (failed_already) {
            return;
        }
        const size_t page = rodiv_os_page_size();
        target = (target + page - 1) & ~(page - 1);
        if (target <= size) {
            return;
        }
        if (rodiv_os().mlock(static_cast<uint8_t *>(addr) + size, target - size) == 0) {
            size = target;
            return;
        }
        const char * hint = "";
        RODIV_LOG_WARN("warning: failed to mlock %zu-byte buffer (after previously locking %zu bytes): %s\n%s",
                       target - size, size, strerror(errno), hint);
        failed_already = true;
    }
};

rodiv_mlock::rodiv_mlock() : pimpl(new impl) {}
rodiv_mlock::~rodiv_mlock() = default;
void rodiv_mlock::init(void * ptr) { pimpl->init(ptr); }
void rodiv_mlock::grow_to(size_t target_size) { pimpl->grow_to(target_size); }

// ---------------------------------------------------------------------------
// Read-ahead of memory ranges
// ---------------------------------------------------------------------------

void rodiv_prefetch(std::vector<rodiv_memory_range> ranges) {
    if (ranges.empty()) {
        return;
    }
    static const size_t page = rodiv_os_page_size();
    if (page < 1) {
        return;
    }
    std::sort(ranges.begin(), ranges.end(),
              [](const rodiv_memory_range & a, const rodiv_memory_range & b) { return a.start < b.start; });

    std::vector<std::pair<uint64_t, uint64_t>> spans;
    for (const auto & r : ranges) {
        if (r.start == 0 || r.size == 0) {
            continue;
        }
        const uint64_t b = r.start & ~uint64_t(page - 1);
        const uint64_t e = (r.start + r.size + page - 1) & ~uint64_t(page - 1);
        if (!spans.empty() && b <= spans.back().second) {
            spans.back().second = std::max(spans.back().second, e);
        } else {
            spans.emplace_back(b, e);
        }
    }
    for (const auto & s : spans) {
        if (rodiv_os().madvise(reinterpret_cast<void *>(uintptr_t(s.first)), size_t(s.second - s.first), MADV_WILLNEED) != 0) {
            RODIV_LOG_WARN("rodiv_prefetch: madvise(MADV_WILLNEED) failed: %s\n", strerror(errno));
            return;
        }
    }
}
