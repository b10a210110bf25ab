# The image worker's host tensors: same-shape, scalar and broadcast
# arithmetic and a latent permute beside memcpy of the same bytes, the
# bicubic and lanczos resizes in Mpixel/s, and the dispatch cost of an empty
# parallel loop, each on an executor of 1, 2 or 8 threads.
add_executable(bench_dv_core ${CMAKE_CURRENT_SOURCE_DIR}/bench_dv_core.cpp)
target_link_libraries(bench_dv_core PRIVATE dv_core benchmark::benchmark)
