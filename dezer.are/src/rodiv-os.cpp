// The system's side of the operating-system layer and the switch that lets a
// test replace it.
#include "rodiv-os.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

static int sys_mlock(const void * addr, size_t length) { return ::mlock(addr, length); }
static int sys_munlock(const void * addr, size_t length) { return ::munlock(addr, length); }

static const rodiv_os_ops k_system_ops = {
    ::mmap, ::munmap, ::madvise, sys_mlock, sys_munlock, ::posix_madvise,
};

static std::atomic<const rodiv_os_ops *> g_ops{&k_system_ops};

// The acquire pairs with the release in rodiv_os_set, so a table filled before its installation is
// seen complete. Tables are not copied and must outlive their use.
const rodiv_os_ops & rodiv_os() {
    return *g_ops.load(std::memory_order_acquire);
}

const rodiv_os_ops & rodiv_os_system() {
    return k_system_ops;
}

// The returned pointer is never null and can be passed back to restore the earlier table.
const rodiv_os_ops * rodiv_os_set(const rodiv_os_ops * ops) {
    return g_ops.exchange(ops ? ops : &k_system_ops, std::memory_order_acq_rel);
}

// Gives 0 if sysconf fails.
size_t rodiv_os_page_size() {
    const long p = sysconf(_SC_PAGESIZE);
    return p > 0 ? size_t(p) : 0;
}
