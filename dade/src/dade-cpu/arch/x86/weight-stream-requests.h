// How the matrix-vector kernels that stream their weights (each weight
// line read once a token, hundreds of megabytes a token) ask for those
// lines ahead: with the non-temporal hint. A line so asked for is kept out
// of the shared last-level cache when the core's own caches let it go, so
// a token's stream no longer pushes out what the token reads many times
// (the activations, the cache rows, the graph's and the plan's records,
// the code). On the Zen 5 machine, after a 600 MB stream asked for this
// way, 16 MiB read eight times before it came back at 56-64 GB/s against
// 40 (from memory) after the same stream asked for into every level; one
// thread's 1.1B q4_0 decode came to 0.90-0.92 of its read bound against
// 0.88, the plan's check at the start of a token 41-45 µs against 49-53.
// The requests into the second- or third-level cache only (T1, T2) were
// slower than either. The f16 one-row pair (vec_avx2.cpp) keeps T0: on four
// threads its products read slower with this hint.
//
// Internal linkage, like repack_stream.h, so each instruction set's file
// keeps its own copy.
#pragma once

#include <immintrin.h>

namespace dade_weight_stream {

namespace {

inline void ask_line(const void * p) {
    _mm_prefetch((const char *) p, _MM_HINT_NTA);
}

} // namespace

} // namespace dade_weight_stream
