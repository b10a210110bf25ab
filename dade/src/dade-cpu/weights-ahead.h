// The next weight product's first lines, asked for a few at a time by the
// thread that will stream them, while it waits or runs work that leaves
// the memory idle.
//
// The weights of a decode's products do not depend on the activations, so
// the lines a thread streams first can be in its caches before its task of
// the product starts. On 2 to 4 threads a product's task begins on the
// share of its thread's place (dade_cpu_thread_place), on more threads on
// its place's first chunk (place_claims in repack/repack.h), so a thread
// knows those lines before it takes the task: the executor points the thread's
// cursor at them before it runs a task that reads no weights, and while it
// waits for the product's unit to open, and each look at the unit asks for
// a few lines, so that the requests are spread out (asked for at once,
// thousands of requests fill the miss buffers and hold a unit's own loads
// up). The cursor never runs past its end, which lies inside the weight's
// data, and the executor clears it before a task that streams weights and
// at the end of every compute.
#pragma once

#include <algorithm>
#include <stddef.h>
#include <stdint.h>

struct dade_tensor;

// The weights that the task starting on share `place` of the repacked
// matrix-vector product op over nth tasks streams while it claims from
// its own share (dade_cpu_thread_place), or, on more than four tasks, the
// first chunk of that place (dade_cpu_thread_place_wide): false where op's
// plan has neither.
bool dade_repack_share_head(const struct dade_tensor * op, int nth, int place, const char ** from, size_t * bytes);

struct dade_cpu_lines_ahead {
    const char * next   = nullptr; // the first line not asked for yet
    const char * end    = nullptr; // where the requests stop (inside the weight's data)
    const void * target = nullptr; // the weight's data, while the cursor is set
};

extern thread_local struct dade_cpu_lines_ahead dade_cpu_ahead;

// Asks for up to n of the cursor's lines and moves it past them; returns
// how many it asked for.
inline int dade_cpu_ask_ahead(int n) {
    dade_cpu_lines_ahead & a = dade_cpu_ahead;
    const char *           p = a.next;
    if (p == nullptr || p >= a.end) {
        return 0;
    }
    const size_t left  = (size_t) (a.end - p);
    const size_t bytes = n > 0 ? std::min<size_t>(left, (size_t) n * 64) : 0;
    const char * stop  = p + bytes;
    int          asked = 0;
    for (; p < stop; p += 64, ++asked) {
        __builtin_prefetch(p, 0, 2);
    }
    a.next = p;
    return asked;
}

// Points the cursor at the first `bytes` of the weight data at `w` (bytes
// no more than the weight holds), unless it points at that weight already.
inline void dade_cpu_set_ahead(const void * w, size_t bytes) {
    dade_cpu_lines_ahead & a = dade_cpu_ahead;
    if (a.target == w) {
        return;
    }
    a.target = w;
    a.next   = (const char *) w;
    a.end    = (const char *) w + bytes;
}

inline void dade_cpu_clear_ahead(void) {
    dade_cpu_ahead = dade_cpu_lines_ahead{};
}
