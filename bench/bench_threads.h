// Thread counts of the benchmark arguments: 0 stands for all the threads
// the process may run (its affinity mask and CPU quota, not the machine's
// processor count: under `taskset -c 0,1` "all" is two).
#pragma once

#include "dade-cpu.h"

#include <stdint.h>

inline int bench_all_threads() {
    return dade_cpu_usable_count();
}

inline int bench_threads_arg(int64_t a) {
    return a == 0 ? bench_all_threads() : (int) a;
}
