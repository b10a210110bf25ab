// What the image worker's library interface tells about the machine: the
// physical core count (the default thread count of the worker pools) and
// the list of compute devices.
#pragma once

#include <stddef.h>
#include <stdint.h>

extern "C" {

// Distinct (package, core) pairs of the CPUs under /sys/devices/system/cpu;
// without that topology, the hardware thread count halved above 4 (4 when
// unknown).
int32_t dv_get_num_physical_cores(void);

// "name\tdescription\n" per device in registry order (backends loaded first
// when none is registered); writes at most buffer_size - 1 bytes and a zero
// byte, and returns the full length, so a null buffer asks for the size.
size_t dv_list_devices(char * buffer, size_t buffer_size);

}

// The largest block of host memory this process could still be given: the
// physical memory, and under an address-space limit (RLIMIT_AS) what the
// limit leaves beside what the process maps now. An allocation above it
// cannot succeed, so it is refused before it is tried. UINT64_MAX when
// neither figure can be read.
uint64_t dv_host_memory_obtainable();

// Faults in the whole pages of [p, p + bytes) from up to `writers` threads
// (one per 4 MiB at least): the first touch of new memory is the kernel
// finding and zeroing each page, which it does for distinct pages side by
// side, where one writer meets them one at a time. Advice only: a kernel
// that refuses it leaves the faults to the first writes.
void dv_populate_pages(void * p, size_t bytes, int writers);

// Asks for huge pages over the whole 2 MiB pages of [p, p + bytes) before
// the range is first touched: a fresh buffer of hundreds of megabytes then
// costs a hundred faults rather than tens of thousands. Advice only (a
// kernel without it, or a range under 4 MiB, is left as it is).
void dv_advise_huge_pages(const void * p, size_t bytes);
