// Files, memory maps and memory locks of the language-model layer.
//
// rodiv_file reads and writes through a buffered stream; every read of n > 0
// bytes delivers exactly n bytes or throws, so no caller ever continues with
// stale bytes. rodiv_mmap maps a whole model file read-only, advises read-ahead
// around the ranges that will be read at random, and gives back page-aligned
// fragments once their data has been copied elsewhere. rodiv_mlock keeps a
// growing prefix of a mapping resident and unlocks it when destroyed.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

// Opens a file for binary reading only when it is a regular file, without
// ever waiting: a FIFO, a directory or a device given as a model path is
// refused at once instead of blocking the caller until a writer appears.
// Null with the reason (the system's error text or "not a regular file")
// otherwise.
FILE * rodiv_fopen_regular(const char * fname, std::string & reason);

struct rodiv_file {
    // Opens path with the stream mode; direct asks for unbuffered reads and
    // has no effect. A read-only mode opens regular files only
    // (rodiv_fopen_regular). Throws "failed to open %s: %s".
    rodiv_file(const char * fname, const char * mode, bool use_direct_io = false);
    // Wraps a stream the caller opened and keeps open; rewinds it.
    explicit rodiv_file(FILE * file);
    ~rodiv_file();

    rodiv_file(const rodiv_file &) = delete;
    rodiv_file & operator=(const rodiv_file &) = delete;

    size_t tell() const;
    size_t size() const;

    int  file_id() const;
    bool has_direct_io() const { return false; }
    size_t read_alignment() const { return 1; }

    void seek(size_t offset, int whence) const;

    void     read_raw(void * ptr, size_t len) const;
    void     read_raw_unsafe(void * ptr, size_t len) const;
    uint32_t read_u32() const;

    void write_raw(const void * ptr, size_t len) const;
    void write_u32(uint32_t val) const;

    struct impl;

  private:
    std::unique_ptr<impl> pimpl;
};

struct rodiv_mmap {
    static constexpr bool SUPPORTED = true;

    // Maps the whole file. prefetch bytes from the start are advised for
    // read-ahead except the random-access ranges (file byte pairs [begin,
    // end)), which are advised random instead. Throws "mmap failed: %s".
    rodiv_mmap(struct rodiv_file * file, size_t prefetch = (size_t) -1, bool numa = false,
               const std::vector<std::pair<size_t, size_t>> & random_ranges = {});
    ~rodiv_mmap();

    rodiv_mmap(const rodiv_mmap &) = delete;
    rodiv_mmap & operator=(const rodiv_mmap &) = delete;

    size_t size() const;
    void * addr() const;

    // Gives back the whole pages inside [first, last) of the mapping.
    void unmap_fragment(size_t first, size_t last);

    // Drops the whole pages inside [first, last) from the process's
    // resident memory while the range stays mapped: a later read faults
    // them in again from the file. For bytes copied out (a re-laid weight)
    // whose neighbours in the file stay in use through the mapping. Safe
    // from several threads at once; a failure is logged, not fatal.
    void release_pages(size_t first, size_t last) const;

    // Asks the kernel to hold the whole 2 MiB pages inside the byte ranges
    // (file byte pairs [begin, end), in any order, overlapping or not) in
    // huge pages, now and whenever it reads them in again: the ranges the
    // loader left bound to the mapping, which become resident. Takes a few
    // threads while the file's cached pages are copied (up to about a
    // second per GB, once while the file stays cached). Advice only: a
    // refusal leaves the pages as they are. Nothing under NUMA.
    void prefer_huge_pages(std::vector<std::pair<size_t, size_t>> ranges) const;

    // The still-mapped byte ranges, in order.
    const std::vector<std::pair<size_t, size_t>> & fragments() const;

    struct impl;

  private:
    std::unique_ptr<impl> pimpl;
};

struct rodiv_mlock {
    static constexpr bool SUPPORTED = true;

    rodiv_mlock();
    // Unlocks the locked range; the memory it covers must still be mapped.
    ~rodiv_mlock();

    rodiv_mlock(const rodiv_mlock &) = delete;
    rodiv_mlock & operator=(const rodiv_mlock &) = delete;

    void init(void * ptr);
    // Locks up to target bytes from the base, in whole pages. After the first
    // refusal (logged once) nothing more is locked.
    void grow_to(size_t target_size);

    struct impl;

  private:
    std::unique_ptr<impl> pimpl;
};

struct rodiv_memory_range {
    uint64_t start;
    uint64_t size;
};

// Merges the ranges into page spans and advises the kernel to read them ahead.
void rodiv_prefetch(std::vector<rodiv_memory_range> ranges);
