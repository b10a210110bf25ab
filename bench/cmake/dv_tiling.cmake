# Identity tiling of a 4096 x 4096 x 3 image (tiles of 64, overlap 0.5) with
# the asynchronous and the inline merge, against a plain copy of the output
# bytes in the same iteration.
add_executable(bench_dv_tiling ${CMAKE_CURRENT_SOURCE_DIR}/bench_dv_tiling.cpp)
target_link_libraries(bench_dv_tiling PRIVATE dv_tiling benchmark::benchmark)
