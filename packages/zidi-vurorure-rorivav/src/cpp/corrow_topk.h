// Top-K selection over one float row: the K best (value, index) pairs, best
// first, where a larger value is better and equal values go to the lower
// index. One pass over the row with a heap of K entries whose root is the
// worst kept entry; a NaN anywhere refuses the row.
#pragma once

#include <stdint.h>

#include <vector>

namespace zorv_topk {

struct TopKRow {
    std::vector<int32_t> ids;
    std::vector<float>   values;
};

// True with exactly k entries; false (out empty) when k < 1, k >= n or the
// row holds a NaN.
bool select_topk(const float * row, int n, int k, TopKRow & out);

} // namespace zorv_topk
