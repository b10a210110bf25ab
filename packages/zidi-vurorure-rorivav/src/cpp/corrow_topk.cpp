// Top-K selection: a bounded heap keeps the K best entries seen so far with
// the worst at its root, so each further value costs one comparison unless it
// enters. A value equal to the root never enters: its index is higher than
// every kept one, which is what keeps ties on the lower ids.

#include "corrow_topk.h"

#include <math.h>

#include <algorithm>
#include <numeric>

namespace zorv_topk {

namespace {

struct Entry {
    float   v;
    int32_t i;
};

// a is better than b: larger value, or equal value and lower index.
bool better(const Entry & a, const Entry & b) {
    return a.v > b.v || (a.v == b.v && a.i < b.i);
}

void sift_down(std::vector<Entry> & h, size_t p) {
    const size_t k = h.size();
    while (true) {
        const size_t l = 2 * p + 1;
        const size_t r = l + 1;
        size_t       w = p;
        if (l < k && better(h[w], h[l])) {
            w = l;
        }
        if (r < k && better(h[w], h[r])) {
            w = r;
        }
        if (w == p) {
            return;
        }
        std::swap(h[p], h[w]);
        p = w;
    }
}

} // namespace

bool select_topk(const float * row, int n, int k, TopKRow & out) {
    out.ids.clear();
    out.values.clear();
    if (k < 1 || k >= n) {
        return false;
    }
    std::vector<Entry> heap((size_t) k);
    for (int i = 0; i < k; ++i) {
        if (std::isnan(row[i])) {
            return false;
        }
        heap[(size_t) i] = { row[i], i };
    }
    for (int p = k / 2 - 1; p >= 0; --p) {
        sift_down(heap, (size_t) p);
    }
    for (int j = k; j < n; ++j) {
        const float v = row[j];
        if (v > heap[0].v) {
            heap[0] = { v, j };
            sift_down(heap, 0);
        } else if (std::isnan(v)) {
            return false;
        }
    }
    std::sort(heap.begin(), heap.end(), better);
    out.ids.resize((size_t) k);
    out.values.resize((size_t) k);
    for (size_t j = 0; j < heap.size(); ++j) {
        out.ids[j]    = heap[j].i;
        out.values[j] = heap[j].v;
    }
    return true;
}

} // namespace zorv_topk
