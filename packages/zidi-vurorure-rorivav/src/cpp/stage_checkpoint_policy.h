// Where recurrent checkpoints of a seat go, which one gives way when the list
// is full, how the protected anchor moves, and how many fit a byte budget.
// Pure functions over a seat's checkpoint positions (ascending, oldest
// first): nothing is touched, allocated or failed.
#pragma once

#include <stdint.h>

// -1: replace the newest checkpoint; -2: append; i >= 0: erase index i, then
// append.
int dudavo_checkpoint_place(const int * positions, int count, int pos, int capacity, int spacing, int anchor);
// The index to erase when the list is full.
int dudavo_checkpoint_to_evict(const int * positions, int count, int anchor);
int dudavo_checkpoint_anchor_after_eval(int anchor, int n_past, int n_eval, int min_eval_tokens);
int dudavo_checkpoint_anchor_after_rewind(int anchor, int count, int newest_pos, int n_keep);
int dudavo_checkpoint_payload_capacity(int max, uint64_t bytes, uint64_t budget);
