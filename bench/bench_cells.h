// Decode steps after a long history, for the benchmarks that compare
// memories at a given cell count: the cells are taken through the memory
// alone (what they hold does not change the work a step does), then
// single-token steps are timed and their cells dropped again where the
// memory can, so every iteration starts from the same history (a recurrent
// memory goes on from where the last steps ended).
#pragma once

#include "memory_harness.h"
#include "rodiv-memory.h"
#include "rodiv.h"

#include "bench_rodiv_model.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

// cells positions of sequence 0 in ctx's memory, 1024 at a time; aborts,
// naming what, when the memory refuses them.
inline void bench_fill_cells(rodiv_context * ctx, int cells, const char * what) {
    rodiv_memory_i & mem = *rodiv_get_memory(ctx);
    for (int p0 = 0; p0 < cells; p0 += 1024) {
        std::vector<runtime_test::HarnessToken> toks;
        for (int p = p0; p < std::min(cells, p0 + 1024); ++p) {
            toks.push_back({ rodiv_token(p % 997), rodiv_pos(p), { 0 } });
        }
        if (runtime_test::decode(mem, toks, 512, 1, nullptr) != 0) {
            fprintf(stderr, "cannot fill the %s cache\n", what);
            abort();
        }
    }
}

// The model at path (named by name in a failure) with a context of cells +
// 256 cells for one sequence on the given threads, every node timed by clock
// when it is set, and its first cells taken as above; swa_full false gives a
// window cache of its own size. Aborts when either cannot be made.
inline std::unique_ptr<BenchLoaded> bench_load_filled(const std::string & path, const char * name, int cells,
                                                      int threads, bool swa_full, BenchNodeClock * clock) {
    rodiv_context_params cp = bench_ctx_params(threads);
    cp.n_ctx                = uint32_t(cells + 256);
    cp.swa_full             = swa_full;
    if (clock) {
        cp.cb_eval           = BenchNodeClock::eval;
        cp.cb_eval_user_data = clock;
    }
    std::unique_ptr<BenchLoaded> r = bench_load_ctx(path, name, cp);
    bench_fill_cells(r->ctx, cells, name);
    return r;
}

// Seconds of steps single-token steps from position pos on. The steps'
// cells are dropped again where the memory allows it; a memory with
// recurrent state keeps them, and pos moves past them. A failed decode
// clears ok.
inline double bench_timed_steps(rodiv_context * ctx, int & pos, int steps, bool & ok) {
    const std::vector<rodiv_token> t  = bench_tokens(steps);
    const auto                     t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < steps; ++i) {
        rodiv_batch b  = rodiv_batch_init(1, 0, 1);
        b.token[0]     = t[size_t(i)];
        b.pos[0]       = rodiv_pos(pos + i);
        b.n_seq_id[0]  = 1;
        b.seq_id[0][0] = 0;
        b.logits[0]    = 1;
        b.n_tokens     = 1;
        ok             = rodiv_decode(ctx, b) == 0 && ok;
        rodiv_batch_free(b);
        rodiv_synchronize(ctx);
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!rodiv_memory_seq_rm(rodiv_get_memory(ctx), 0, rodiv_pos(pos), -1)) {
        pos += steps;
    }
    return s;
}
