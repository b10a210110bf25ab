# CPU operator kernels: normalisation, rotary embedding, copies and the
# lightning indexer's scores.
add_executable(bench_kernels ${CMAKE_CURRENT_SOURCE_DIR}/bench_kernels.cpp)
target_link_libraries(bench_kernels PRIVATE dade_cpu_ops dade_cpu_ops_misc benchmark::benchmark)
