// Extended batches made for a context, and the classic batch converted
// into one for decoding and encoding.
#pragma once

#include "rodiv-batch.h"

struct rodiv_context;

// A batch with the context's limits and widths.
rodiv_batch_ext * rodiv_batch_ext_new(const rodiv_context & ctx);

// Owns the extended form of a classic batch; ok is false (after an error
// line) when the classic batch cannot be read. Decoding passes n_embd 0,
// encoding the model's encoder input width.
struct rodiv_batch_compat {
    rodiv_batch_compat(const rodiv_context & ctx, const rodiv_batch & batch, uint64_t n_embd);
    ~rodiv_batch_compat();
    rodiv_batch_compat(const rodiv_batch_compat &)             = delete;
    rodiv_batch_compat & operator=(const rodiv_batch_compat &) = delete;

    rodiv_batch_ext * ext;
    bool              ok = false;
};
