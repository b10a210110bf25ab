// The token-run helpers of the families on the Z-Image trunk (Z-Image L2P,
// LLaDA-Image, Ming-Image): runs padded with a learned token to a multiple
// of 32, token slices of a stream and row slices of a rotary table, all as
// views where the layout allows, and a model's child block by name.
#pragma once

#include "core/dade_extend.h"
#include "model/common/dade_block.h"

#include <cstdint>
#include <string>

namespace dv::token_runs {

inline constexpr int64_t kTokenMultiple = 32;

// How many tokens pad n to a multiple of 32.
inline int64_t pad_count(int64_t n) {
    return (kTokenMultiple - n % kTokenMultiple) % kTokenMultiple;
}

// The stream x [hidden, n, B] with copies of token [hidden] appended up to a
// multiple of 32 tokens (x itself when it is one).
inline dade_tensor * padded(dade_context * c, dade_tensor * x, dade_tensor * token) {
    const int64_t n = pad_count(x->ne[1]);
    if (n == 0) {
        return x;
    }
    dade_tensor * t = dade_repeat_4d(c, dade_reshape_3d(c, token, token->ne[0], 1, 1), token->ne[0], n, x->ne[2], 1);
    return dade_concat(c, x, t, 1);
}

// Tokens [begin, begin + n) of a stream [C, L, B].
inline dade_tensor * tokens_of(dade_context * c, dade_tensor * x, int64_t begin, int64_t n) {
    return dade_view_3d(c, x, x->ne[0], n, x->ne[2], x->nb[1], x->nb[2], size_t(begin) * x->nb[1]);
}

// Rows [begin, begin + n) of a rotary table [2, 2, d/2, L].
inline dade_tensor * pe_rows(dade_context * c, dade_tensor * pe, int64_t begin, int64_t n) {
    return dade_view_4d(c, pe, pe->ne[0], pe->ne[1], pe->ne[2], n, pe->nb[1], pe->nb[2], pe->nb[3],
                        size_t(begin) * pe->nb[3]);
}

// The child block `name` of a model, which its constructor made.
template <typename T> T * child(DADEBlock & block, const std::string & name) {
    const auto it = block.blocks.find(name);
    DADE_ASSERT(it != block.blocks.end());
    return static_cast<T *>(it->second.get());
}

} // namespace dv::token_runs
