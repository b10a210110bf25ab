// How the BLAS backend widens weights to f32, plane by plane: a plane's
// rows are shared out in parts of at least max(4096 / columns, 1) rows
// (about 4096 values), at most n_threads parts. Part 0 stays on the calling
// thread; parts 1 and on each go to a task of their own, and every task of a
// plane is joined before the next plane starts.
#pragma once

#include "dade.h"

#include <stddef.h>
#include <stdint.h>

#include <future>
#include <vector>

struct pemrik_blas_rows {
    int64_t begin;
    int64_t end;
};

// The parts in order, part 0 first; empty parts are kept so that part i
// always starts at floor(i * rows / n).
std::vector<pemrik_blas_rows> pemrik_blas_conversion_parts(int64_t columns, int64_t rows, int n_threads);

// Widens planes (i02, i03) of ne01 rows of ne00 values each (row, plane byte
// strides nb01, nb02, nb03 from src) into work, plane after plane, densely;
// tasks holds the current plane's tasks and is empty on return.
void pemrik_blas_widen_planes(dade_to_float_t to_float, const char * src, int64_t ne00, int64_t ne01, int64_t ne02,
                              int64_t ne03, size_t nb01, size_t nb02, size_t nb03, float * work, int n_threads,
                              std::vector<std::future<void>> & tasks);
