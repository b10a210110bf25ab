# The image worker's block layers: a 3×3 Conv2d block of 320 channels beside
# the F32 product of the same operations.
add_executable(bench_dv_blocks ${CMAKE_CURRENT_SOURCE_DIR}/bench_dv_blocks.cpp)
target_link_libraries(bench_dv_blocks PRIVATE bench_cpu_graph dv_blocks benchmark::benchmark)
