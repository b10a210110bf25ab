// Linked into every benchmark program of a compile-check build
// (RUNTIME_BENCH_COMPILE_CHECK): its code is unoptimised, so the figures it
// prints measure nothing, and it says so before it starts.
#include <cstdio>

namespace {

struct CheckNotice {
    CheckNotice() {
        std::fputs("warning: this benchmark program was built as a compile check (unoptimised code); its figures "
                   "are not measurements. Build it in a tree configured without RUNTIME_BENCH_COMPILE_CHECK.\n",
                   stderr);
    }
};

const CheckNotice notice;

}  // namespace
