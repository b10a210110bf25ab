// Checkpoint placement. The oldest checkpoint always stays (a rewind far
// back still has a base), the second oldest gives way first, and the newest
// checkpoint at or below the anchor (the position before the first short
// evaluation after a long one) is skipped once, so a rewind to the anchor
// keeps its checkpoint.

#include "stage_checkpoint_policy.h"

int dudavo_checkpoint_to_evict(const int * positions, int count, int anchor) {
    if (count < 2) {
        return 0;
    }
    int p = -1;
    if (anchor > 0) {
        for (int i = count - 1; i >= 0; --i) {
            if (positions[i] <= anchor) {
                p = i;
                break;
            }
        }
    }
    int j = 1;
    if (j == p) {
        j = 2;
    }
    return j < count ? j : 0;
}

int dudavo_checkpoint_place(const int * positions, int count, int pos, int capacity, int spacing, int anchor) {
    if (count > 0) {
        const int  last      = positions[count - 1];
        const bool too_close = pos == last || (int32_t) ((uint32_t) pos - (uint32_t) last) < spacing;
        const bool crossed   = anchor > 0 && last <= anchor && pos > anchor;
        if (too_close && !crossed) {
            return -1;
        }
    }
    if (count < capacity) {
        return -2;
    }
    if (count < 2) {
        return 0;
    }
    return dudavo_checkpoint_to_evict(positions, count, anchor);
}

int dudavo_checkpoint_anchor_after_eval(int anchor, int n_past, int n_eval, int min_eval_tokens) {
    if (anchor > 0 || n_eval >= min_eval_tokens) {
        return anchor;
    }
    const int a = n_past - n_eval - 1;
    return a > 0 ? a : 0;
}

int dudavo_checkpoint_anchor_after_rewind(int anchor, int count, int newest_pos, int n_keep) {
    return count > 0 && n_keep < newest_pos ? n_keep : anchor;
}

int dudavo_checkpoint_payload_capacity(int max, uint64_t bytes, uint64_t budget) {
    if (max <= 0 || bytes == 0) {
        return 0;
    }
    const uint64_t fit = budget / bytes;
    return fit < (uint64_t) max ? (int) fit : max;
}
