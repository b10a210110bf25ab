// Thread counts of the benchmark arguments: 0 stands for all the processor's
// threads.
#pragma once

#include <stdint.h>

#include <thread>

inline int bench_all_threads() {
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? (int) n : 1;
}

inline int bench_threads_arg(int64_t a) {
    return a == 0 ? bench_all_threads() : (int) a;
}
