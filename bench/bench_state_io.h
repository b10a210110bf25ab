// The save, restore and memcpy loops that the memories' state benchmarks
// share: each memory's whole state written to a buffer, read back from its
// saved bytes, and the anchor, the same bytes copied by memcpy.
#pragma once

#include "rodiv_test_io.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace bench_state_io {

template <class Memory> void save(benchmark::State & st, Memory & mem, size_t bytes) {
    std::vector<uint8_t> buf(bytes, 1);
    for (auto _ : st) {
        rodiv_test::SpanWriter w(buf.data(), buf.size());
        mem.state_write(w, -1, 0);
        benchmark::DoNotOptimize(buf.data());
    }
    st.SetBytesProcessed((int64_t) st.iterations() * (int64_t) bytes);
}

template <class Memory> void restore(benchmark::State & st, Memory & mem, const std::vector<uint8_t> & state) {
    rodiv_test::MemReader r(state);
    for (auto _ : st) {
        r.pos = 0;
        r.transfers.clear();
        mem.state_read(r, -1, 0);
    }
    st.SetBytesProcessed((int64_t) st.iterations() * (int64_t) state.size());
}

inline void copy(benchmark::State & st, const std::vector<uint8_t> & state) {
    std::vector<uint8_t> dst(state.size(), 1);
    for (auto _ : st) {
        memcpy(dst.data(), state.data(), state.size());
        benchmark::DoNotOptimize(dst.data());
    }
    st.SetBytesProcessed((int64_t) st.iterations() * (int64_t) state.size());
}

}  // namespace bench_state_io
