// What the evaluation files share: the width of one output row and a batch
// released on every path.
#pragma once

#include "rodiv.h"
#include "stage_context.h"

#include <string>

// Floats in one output row: logits on the last stage, hidden rows otherwise.
inline int32_t output_width(const dudavo_context * stage) {
    return stage->is_last_stage ? stage->vocab_size : stage->hidden_size;
}

// rodiv_decode; on a failure `reason` gets what the library logged about it
// (a batch whose positions clash with the seat's, with the sequence and the
// positions), ": " and the text, or stays empty when it logged nothing.
int32_t decode_with_reason(rodiv_context * ctx, rodiv_batch & batch, std::string & reason);

// Releases a batch on every path.
struct batch_guard {
    rodiv_batch b;
    explicit batch_guard(rodiv_batch batch) : b(batch) {}
    ~batch_guard() { rodiv_batch_free(b); }
    batch_guard(const batch_guard &)             = delete;
    batch_guard & operator=(const batch_guard &) = delete;
};
