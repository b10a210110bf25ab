// Quantisation of whole tensors and validation of raw tensor data.
#pragma once

#include "dade.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

// Builds the search tables that `type` needs, if not built yet.
DADE_API void dade_quantize_init(enum dade_type type);
// Releases all search tables; no quantisation may be running.
DADE_API void dade_quantize_free(void);
// True for the types that cannot be quantised without importance weights
// (iq2_xxs, iq2_xs, iq1_s).
DADE_API bool dade_quantize_requires_imatrix(enum dade_type type);

// Quantises rows start / n_per_row .. + nrows - 1 of the float tensor `src`
// into `dst`. Both are whole-tensor buffers: the chunk reads src from element
// `start` and writes dst from byte (start / n_per_row) * row size, so chunks
// of one tensor may run on several threads at once. `imatrix` holds
// n_per_row importance weights or is null. Returns the bytes written; misuse
// ends the process.
DADE_API size_t dade_quantize_chunk(enum dade_type type, const float * src, void * dst, int64_t start,
                                    int64_t nrows, int64_t n_per_row, const float * imatrix);

// Checks nbytes of raw data of `type`: a whole number of elements or blocks
// and no infinite or NaN value or block scale. Prints the first problem on
// standard error and answers false; never changes the data.
DADE_API bool dade_validate_row_data(enum dade_type type, const void * data, size_t nbytes);
