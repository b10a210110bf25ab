# Prompt emphasis parsing per byte at 64 KiB and 1 MiB (with their ratio in
# one run) and the regular-expression wrapper's MB/s on 1 MB of text.
add_executable(bench_dv_support ${CMAKE_CURRENT_SOURCE_DIR}/bench_dv_support.cpp)
target_link_libraries(bench_dv_support PRIVATE dv_support benchmark::benchmark)
