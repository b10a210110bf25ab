// The thin operating-system layer under file mappings, read-ahead advice and
// memory locks. Every such call goes through one table of functions so that
// tests can put a recording fake in place of the system.
#pragma once

#include <stddef.h>
#include <sys/types.h>

struct rodiv_os_ops {
    // As mmap(2): MAP_FAILED and errno on failure.
    void * (*map)(void * addr, size_t length, int prot, int flags, int fd, off_t offset);
    // As munmap(2), madvise(2), mlock(2), munlock(2): -1 and errno on failure.
    int (*unmap)(void * addr, size_t length);
    int (*madvise)(void * addr, size_t length, int advice);
    int (*mlock)(const void * addr, size_t length);
    int (*munlock)(const void * addr, size_t length);
    // As posix_madvise(3): the error number on failure, 0 on success.
    int (*posix_madvise)(void * addr, size_t length, int advice);
};

// The table in use: the system's unless a test installed its own.
const rodiv_os_ops & rodiv_os();
// The system's table.
const rodiv_os_ops & rodiv_os_system();
// Installs a table (null restores the system's) and returns the previous one.
const rodiv_os_ops * rodiv_os_set(const rodiv_os_ops * ops);

// The system's page size.
size_t rodiv_os_page_size();
