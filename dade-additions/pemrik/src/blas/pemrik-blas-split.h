// How one weight plane's rows are shared out for conversion to f32: each
// part holds at least max(4096 / columns, 1) rows (about 4096 values), at
// most n_threads parts. Part 0 stays on the calling thread; parts 1 and on
// each go to a task of their own.
#pragma once

#include <stdint.h>

#include <vector>

struct pemrik_blas_rows {
    int64_t begin;
    int64_t end;
};

// The parts in order, part 0 first; empty parts are kept so that part i
// always starts at floor(i * rows / n).
std::vector<pemrik_blas_rows> pemrik_blas_conversion_parts(int64_t columns, int64_t rows, int n_threads);
