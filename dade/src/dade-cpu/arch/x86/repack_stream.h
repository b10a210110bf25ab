// The requests ahead of the repacked matrix-vector kernels that read their
// weights as one stream (one column group after another, each along its
// blocks), shared by their AVX2 and AVX-512 forms: how far ahead a kernel
// asks for lines, where its requests stop, and what the thread's call
// before asked for already.
//
// Each line is asked for once, PREFETCH_BYTES ahead of the block that reads
// it. Where the call's rows end the requests stop, unless the thread goes on
// reading the rows that follow (dade_repack_stream_end): claimed in turn,
// another thread's chunk follows, and lines asked past the end would be read
// twice or not at all. The lines past the end a call asked for are the next
// call's first ones, which it then does not ask again; a call that starts a
// stream asks for its first PREFETCH_BYTES at once, which no block would.
//
// Everything here has internal linkage, so that each file compiles its own
// copy for its own instruction set: an out-of-line copy of an inline
// function of external linkage, compiled for AVX-512, could be the one the
// linker keeps for the AVX2 form too. Each form so keeps its own record of
// the thread's last call.
#pragma once

#include "dade-cpu/arch/x86/weight-stream-requests.h"
#include "dade-cpu/repack/repack-kernels.h"

#include <algorithm>
#include <immintrin.h>
#include <stddef.h>
#include <stdint.h>

namespace dade_repack_stream {

namespace {

// The processor's own prefetcher picks a stream up late. At 8 KiB ahead one
// thread read 20-30% faster than at 4 KiB (the AVX-512 form) and 5-10% on
// four threads; 12, 16 and 24 KiB read 0.94-0.98 of 8 KiB's rate on one
// thread (calls of 2,048 and 5,632 rows, the two in turns in one process).
constexpr size_t PREFETCH_BYTES = 8192;

// This thread's last call: where its rows ended and the first line its
// requests had not reached.
thread_local const uint8_t * call_end_before = nullptr;
thread_local const uint8_t * asked_before    = nullptr;

inline const uint8_t * line_up(const uint8_t * p) {
    return (const uint8_t *) (((uintptr_t) p + 63) & ~(uintptr_t) 63);
}

// A call over the weights [w, end): asks for its first lines (but those the
// call before asked for when it went on into this one) and returns where its
// requests may run to.
inline const uint8_t * begin_call(const uint8_t * w, const uint8_t * end) {
    const uint8_t * fetch_end = end;
    if (dade_repack_stream_end != nullptr && (const uint8_t *) dade_repack_stream_end > end) {
        fetch_end = std::min((const uint8_t *) dade_repack_stream_end, end + PREFETCH_BYTES);
    }
    const uint8_t * head  = line_up(std::min(fetch_end, w + PREFETCH_BYTES));
    const uint8_t * asked = w == call_end_before && asked_before > w ? asked_before : w;
    for (const uint8_t * p = asked; p < head; p += 64) {
        dade_weight_stream::ask_line(p);
    }
    asked_before = std::max(asked, head);
    return fetch_end;
}

inline void end_call(const uint8_t * end) {
    call_end_before = end;
}

// Of n steps of `step` bytes from p, how many may ask for their lines ahead:
// step j asks for the lines below p + step·(j + 1) + PREFETCH_BYTES, and
// none at or past `end`.
inline int steps_fetching(const uint8_t * p, const uint8_t * end, ptrdiff_t step, int n) {
    const ptrdiff_t room = (end - p) - (ptrdiff_t) PREFETCH_BYTES - step;
    return room < 0 ? 0 : (int) std::min<ptrdiff_t>(room / step + 1, n);
}

} // namespace

} // namespace dade_repack_stream
