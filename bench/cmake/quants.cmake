# Matrix-vector products of the quantised weight types against memcpy bandwidth.
add_executable(bench_quants ${CMAKE_CURRENT_SOURCE_DIR}/bench_quants.cpp)
target_link_libraries(bench_quants PRIVATE dade_cpu_quants dade_cpu dade_core benchmark::benchmark Threads::Threads)
