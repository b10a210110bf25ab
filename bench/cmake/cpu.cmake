# CPU executor: float matrix products and quantised matrix-vector products.
add_executable(bench_cpu ${CMAKE_CURRENT_SOURCE_DIR}/bench_cpu.cpp)
target_link_libraries(bench_cpu PRIVATE dade_cpu dade_ops_basic dade_ops_model benchmark::benchmark)
