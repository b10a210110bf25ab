// The entry point of the benchmark programs: Google Benchmark's own, but an
// option left over that neither the program nor the library knows ends the
// program with status 2, the option named (the library's main returns 1,
// and a program that took its own options first used to run every
// benchmark over a mistyped one).
#pragma once

#include <benchmark/benchmark.h>

// Takes the library's options out of the arguments; false when one is left
// that nobody knows (named on standard error by the library).
inline bool bench_initialize(int * argc, char ** argv) {
    benchmark::Initialize(argc, argv);
    return !benchmark::ReportUnrecognizedArguments(*argc, argv);
}

inline int bench_main(int argc, char ** argv) {
    if (!bench_initialize(&argc, argv)) {
        return 2;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// In place of BENCHMARK_MAIN() (the trailing declaration takes the
// semicolon after it).
#define RUNTIME_BENCHMARK_MAIN()                                      \
    int main(int argc, char ** argv) { return bench_main(argc, argv); } \
    int main(int, char **)
