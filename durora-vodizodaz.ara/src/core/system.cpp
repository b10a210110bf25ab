// Core count from the kernel's CPU topology, and the device listing from
// the tensor library's backend registry.
#include "core/system.h"

#include "dade-backend-reg.h"
#include "dade-backend.h"
#include "dade-cpu.h"

#include <dirent.h>
#include <sched.h>
#include <stdint.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Answers questions about the machine and gives the kernel advice about memory pages. The core
// count flows from read_long through count_topology_cores into dv_get_num_physical_cores, where a
// count of 0 means the topology gave nothing and an estimate is used. The device listing, the
// memory limit and the two page functions stand alone and keep no state here. If both page
// functions are used on one range, the huge-page advice has to come first, since populating
// already touches the pages.
bool read_long(const std::string & path, long & out) {
    FILE * f = fopen(path.c_str(), "r");
    if (f == nullptr) {
        return false;
    }
    const bool ok = fscanf(f, "%ld", &out) == 1;
    fclose(f);
    return ok;
}

// The cores of the processors the calling thread may run on: a process
// started under a narrowed mask (taskset, a container's cpuset) counts only
// the cores it can use.
int count_topology_cores() {
    const std::string root = "/sys/devices/system/cpu";
    cpu_set_t allowed;
    // If the mask cannot be read, masked is false and no processor is filtered out.
    const bool masked = sched_getaffinity(0, sizeof allowed, &allowed) == 0;
    DIR * dir = opendir(root.c_str());
    if (dir == nullptr) {
        return 0;
    }
    std::set<std::pair<long, long>> cores;
    while (const struct dirent * e = readdir(dir)) {
        const char * name = e->d_name;
        // Keeps names such as cpu7 and drops entries such as cpufreq, which also start with cpu.
        if (strncmp(name, "cpu", 3) != 0 || name[3] == '\0' || strspn(name + 3, "0123456789") != strlen(name + 3)) {
            continue;
        }
        const long cpu = strtol(name + 3, nullptr, 10);
        if (masked && (cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &allowed))) {
            continue;
        }
        const std::string topo = root + "/" + name + "/topology/";
        long package = 0, core = 0;
        // Hardware threads of one core share the same pair, so the set counts them once: 8
        // processors with two threads per core give 4. The package id is needed because core ids
        // can repeat between packages. A processor whose files cannot be read is left out.
        if (read_long(topo + "physical_package_id", package) && read_long(topo + "core_id", core)) {
            cores.emplace(package, core);
        }
    }
    closedir(dir);
    return (int) cores.size();
}

} // namespace

// Never more than the processors the process may run (a CPU quota can
// allow fewer than the mask's cores).
extern "C" int32_t dv_get_num_physical_cores(void) {
    const int usable = dade_cpu_usable_count();
    const int cores  = count_topology_cores();
    if (cores > 0) {
        return cores < usable ? cores : usable;
    }
    // The estimate assumes two threads per core only above 4: 16 gives 8, while 4 stays 4.
    return (int32_t) (usable > 4 ? usable / 2 : usable);
}

extern "C" size_t dv_list_devices(char * buffer, size_t buffer_size) {
    if (dade_backend_dev_count() == 0) {
        dade_backend_load_all();
    }
    std::string text;
    for (size_t i = 0; i < dade_backend_dev_count(); ++i) {
        dade_backend_dev_t dev = dade_backend_dev_get(i);
        const char * name = dade_backend_dev_name(dev);
        const char * desc = dade_backend_dev_description(dev);
        text += name != nullptr ? name : "";
        text += '\t';
        text += desc != nullptr ? desc : "";
        text += '\n';
    }
    if (buffer != nullptr && buffer_size > 0) {
        // Leaves room for the zero byte. A returned length of buffer_size or more tells the caller
        // that the text was cut.
        const size_t n = text.size() < buffer_size - 1 ? text.size() : buffer_size - 1;
        memcpy(buffer, text.data(), n);
        buffer[n] = '\0';
    }
    return text.size();
}

uint64_t dv_host_memory_obtainable() {
    uint64_t     limit = UINT64_MAX;
    const long   pages = sysconf(_SC_PHYS_PAGES);
    const long   page  = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page > 0) {
        limit = (uint64_t) pages * (uint64_t) page;
    }
    struct rlimit as;
    if (getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY && page > 0) {
        // the first figure of statm is the pages the process maps
        unsigned long long mapped = 0;
        FILE *             f      = fopen("/proc/self/statm", "r");
        const bool         read   = f != nullptr && fscanf(f, "%llu", &mapped) == 1;
        if (f != nullptr) {
            fclose(f);
        }
        const uint64_t used = read ? (uint64_t) mapped * (uint64_t) page : 0;
        // The comparison keeps the unsigned subtraction from wrapping when more is mapped than the
        // limit allows. A limit of 8 GiB with 3 GiB mapped leaves 5 GiB; an unreadable statm
        // counts as nothing mapped.
        const uint64_t room = (uint64_t) as.rlim_cur > used ? (uint64_t) as.rlim_cur - used : 0;
        limit               = room < limit ? room : limit;
    }
    return limit;
}

void dv_populate_pages(void * p, size_t bytes, int writers) {
#ifdef MADV_POPULATE_WRITE
    const long page_size = sysconf(_SC_PAGESIZE);
    if (page_size <= 0 || p == nullptr) {
        return;
    }
    const uintptr_t page  = uintptr_t(page_size);
    const uintptr_t begin = (uintptr_t(p) + page - 1) / page * page;
    const uintptr_t end   = (uintptr_t(p) + bytes) / page * page;
    if (end <= begin) {
        return;
    }
    const uintptr_t pages = (end - begin) / page;
    // The shift counts whole 4 MiB units: 10 MiB gives 2 parts even with 8 writers, and 40 MiB
    // with 8 writers gives 8.
    const uintptr_t parts = std::clamp<uintptr_t>((end - begin) >> 22, 1, uintptr_t(std::max(writers, 1)));
    auto            part  = [&](uintptr_t k) {
        // Multiplying before dividing makes neighbouring parts meet on a page boundary without
        // gaps: 10 pages in 3 parts split at 0, 3, 6 and 10.
        const uintptr_t a = begin + pages * k / parts * page, b = begin + pages * (k + 1) / parts * page;
        madvise(reinterpret_cast<void *>(a), b - a, MADV_POPULATE_WRITE);
    };
    std::vector<std::thread> others;
    for (uintptr_t k = 1; k < parts; ++k) {
        try {
            others.emplace_back(part, k);
        } catch (const std::system_error &) {
            part(k);  // no thread to be had: in turn
        }
    }
    part(0);
    // The threads use this function's locals by reference, so they must finish before it returns.
    for (std::thread & t : others) {
        t.join();
    }
#else
    (void) p;
    (void) bytes;
    (void) writers;
#endif
}

void dv_advise_huge_pages(const void * p, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr uintptr_t kHuge = uintptr_t(2) << 20;
    // From 4 MiB up, at least one whole 2 MiB page fits inside the range however p is aligned.
    if (p == nullptr || bytes < 2 * kHuge) {
        return;
    }
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t end   = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(kHuge - 1);
    if (end > begin) {
        madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);  // advice only: ignore a refusal
    }
#else
    (void) p;
    (void) bytes;
#endif
}
