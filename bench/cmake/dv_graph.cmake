# The image worker's graph plumbing: 3×3 convolution beside the product of
# the same operations, attention in 512 MiB blocks beside one block, and
# graph layout with a plan-cache hit at two graph sizes.
add_executable(bench_dv_graph ${CMAKE_CURRENT_SOURCE_DIR}/bench_dv_graph.cpp)
target_link_libraries(bench_dv_graph PRIVATE bench_cpu_graph dv_graph benchmark::benchmark)
